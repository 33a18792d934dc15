\name{rivulet}
\alias{rivulet}
\alias{print.rivulet}
\alias{summary.rivulet}
\alias{print.summary.rivulet}
\alias{fitted.rivulet}
\alias{logLik.rivulet}
\alias{nobs.rivulet}
\title{Cluster Rows with Known Measurement Variances}
\description{
  Clusters the rows of a data matrix with a Gaussian mixture model in which
  every data element carries its own known measurement variance.  In cluster
  \eqn{j} the value in column \eqn{k} of row \eqn{i} is normal with mean
  \eqn{\mu_{jk}}{mu[j, k]} and variance
  \eqn{\sigma^2_j + v_{ik}}{sigma2[j] + var[i, k]}, the columns being
  independent: precise measurements count for more, noisy ones for less.
}
\usage{
rivulet(x, var = 0, k, centers = NULL, sigma2 = NULL, tol = 1e-8,
        maxit = 500L, rule = c("loglik", "objective"), del0 = 1e-4,
        nstart = 5L, start = NULL, init = c("screen", "kmeans", "hclust"),
        verbose = TRUE, se = NULL, assay = NULL, var_assay = NULL,
        se_assay = NULL, threads = NULL, model = "VII", BPPARAM = NULL,
        blocks = NULL, accelerate = TRUE, start_jobs = FALSE)

\method{print}{rivulet}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{rivulet}(object, \dots)
\method{print}{summary.rivulet}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{fitted}{rivulet}(object, method = c("centers", "classes", "membership"), \dots)
\method{logLik}{rivulet}(object, per_row = FALSE, \dots)
\method{nobs}{rivulet}(object, \dots)
}
\arguments{
  \item{x}{the data, one row per object to cluster (a gene, say) and one
    column per condition: a numeric matrix; a data frame (see \sQuote{Data
    frames} in Details); a numeric vector, taken as one column; a
    \code{SummarizedExperiment} or \code{ExpressionSet}; the result of
    \code{\link{replicate_summary}}; or a \pkg{limma} \code{EList} (see
    \sQuote{Containers} in Details).  Logical data (other than all
    \code{NA}) are refused.  \code{NA} marks a missing element (see
    \sQuote{Missing values}); infinite values are not allowed.  For the
    methods, a fit returned by \code{rivulet}, or its summary.}
  \item{var}{the known measurement variances of the elements of \code{x},
    not negative, in one of these shapes:
    \itemize{
      \item one number, used for every element;
      \item a matrix (or data frame) of the shape of \code{x};
      \item a vector of \code{ncol(x)} values, one per column, the same in
        every row;
      \item a vector of \code{nrow(x)} values, one per row, the same in
        every column.
    }
    When \code{x} is square, a vector is taken per column, unless its names
    are the row names of \code{x}; give per-row variances of square data as
    a named vector or as a matrix.  When both \code{x} and \code{var} have
    row (or column) names, they must not be the same names in another
    order.  \code{Inf} marks a missing element; \code{NA} is allowed only
    where \code{x} is missing.  With \code{var = 0} the model is the
    spherical Gaussian mixture with one variance per cluster.}
  \item{k}{the number of clusters, a whole number between 1 and
    \code{nrow(x)}.  May be left out when \code{centers} is given.}
  \item{centers}{optional start centres: a \code{k} x \code{ncol(x)} matrix.
    When given, one fit is made from them and \code{nstart} is not used.}
  \item{sigma2}{optional start values of the variance parameters: one
    positive number or as many as the model has (\code{k} for
    \code{"VII"}, 1 for \code{"EII"}, \code{ncol(x)} for \code{"EEI"},
    \code{k * ncol(x)} for \code{"VVI"}, cluster by cluster; not for the
    full models).  Start values below the lower
    bound (see Details) are moved just above it.  Start values above ten
    times the variance of the data (the mean of its column variances) are
    brought down to that, with a message: from far above the spread of the
    data every cluster covers all rows alike at the first pass, and the fit
    stays where the clusters coincide.}
  \item{tol}{convergence tolerance, not negative.  With \code{rule =
    "loglik"} the fit stops when a pass changes the log-likelihood by no
    more than \code{tol} relative (the log-likelihood of the data as
    fitted, see \sQuote{Scale} in Details).  With \code{rule = "objective"} it stops
    when a pass lowers the objective (below) by no more than the whole part
    of \eqn{|objective \times tol|}{|objective * tol|}.}
  \item{maxit}{the largest number of passes, a whole number of at least 1.}
  \item{rule}{the stopping rule: \code{"loglik"} (the default) or
    \code{"objective"}; see Details.}
  \item{del0}{a positive number handed to the optimizer of the variance
    parameters: the largest distance from its lower bound at which a
    variance parameter is treated as lying on the bound.}
  \item{nstart}{the number of starts (see \code{init}).  A whole number of
    at least 1.  With \code{k = 1}, or when \code{x} has just \code{k}
    distinct rows, every start is the same and one fit is made.}
  \item{start}{optional start: a partition of the rows (a vector of one
    cluster label per row, \code{k} distinct labels), a membership matrix
    (one row per row of \code{x}, one column per cluster, non-negative;
    its rows are scaled to sum to 1), or a tree of the rows from
    \code{\link[stats]{hclust}}, which is cut into \code{k} groups for the
    agglomerative start of \code{init}.  A partition or a membership
    matrix gives one fit, from the (weighted) means of the clusters, their
    variance parameters computed as below (unless \code{sigma2} is given)
    and their mixing weights; \code{k} follows from it.  Not together with
    \code{centers}.}
  \item{init}{how the starts are made when neither \code{centers} nor a
    partition or membership matrix is given: \code{"screen"} (the
    default), \code{"kmeans"} or \code{"hclust"}; see \sQuote{Start
    values} in Details.}
  \item{verbose}{\code{TRUE} or \code{FALSE}: report progress by
    \code{\link{message}}s (which \code{\link{suppressMessages}} silences
    and \pkg{knitr} shows as messages): one line when each fit ends, with
    its number of passes, its log-likelihood and the change of its last
    pass, and, for fits that run longer than two seconds, a line with the
    pass count and the change of the log-likelihood every two seconds (the
    interval is the option \code{rivulet.progress_interval}, in seconds).
    A screening run that \code{init = "screen"} ends on purpose is reported
    as \dQuote{stopped after N passes (screening)}; with several starts, a
    last line says which start was kept and why.}
  \item{se}{standard errors of the elements of \code{x}, in place of
    \code{var}: any shape that \code{var} takes; they are squared.  Give
    \code{var} or \code{se}, not both.}
  \item{assay, var_assay, se_assay}{for \code{x} a
    \code{SummarizedExperiment}: the names (or numbers) of the assays that
    hold the data (by default the first), their measurement variances and
    their standard errors (at most one of the last two; they replace
    \code{var} and \code{se}).  For an \code{ExpressionSet}, names of
    elements of its \code{assayData}: the data are \code{exprs} by
    default.  Not used for other data.}
  \item{threads}{the number of threads of the fit; \code{NULL} (the
    default) takes it from \code{options(rivulet.threads = )} and the
    environment as described in \link{rivulet-package} (section Threads).
    The results are the same for any number of threads.  The threads are
    tried before the fit: when the system cannot give them all (a memory or
    process limit), the fit runs on those it can have, with a warning.
    For a fit on workers (\code{BPPARAM}) it is the number of threads of
    each worker, one by default.}
  \item{model}{the shape of the clusters, named as mclust names its
    models; in cluster \eqn{j} row \eqn{i} is normal with mean
    \code{mu[j, ]} and covariance \eqn{\Sigma_j + S_i}{Sigma_j + S_i},
    \eqn{S_i}{S_i} the row's error covariance (the diagonal of its
    measurement variances):
    \code{"EII"} one spherical variance for all clusters, \code{"VII"}
    (the default) one per cluster, \code{"EEI"} one diagonal matrix for
    all clusters, \code{"VVI"} one per cluster, \code{"EEE"} one full
    covariance matrix for all clusters, \code{"VVV"} one per cluster.  With
    \code{var = 0} each is mclust's model of that name.  The spherical and
    diagonal models fit their variance parameters as \code{"VII"} does
    (centres in closed form, one optimizer run per pass); the full models
    by the deconvolution EM (per row and cluster, the conditional mean and
    covariance of the error-free point; at \code{var = 0} the usual EM),
    whose passes are cheap but may be many when the clusters overlap; a
    full model starts from the fit of its diagonal counterpart
    (\code{"EEI"} for \code{"EEE"}, \code{"VVI"} for \code{"VVV"}) made
    with the usual starts, so that it fits at least as well.
    Every covariance is kept positive definite: its eigenvalues (and the
    variance parameters) are at least \code{1e-05} on the fitted scale,
    reported through \code{degeneracy}.  The full models also take
    \code{var} as an \code{n x p x p} array, one error covariance matrix
    per row (an infinite diagonal element, or \code{NA} in \code{x}, marks a
    missing value; for the centred means of
    \code{\link{replicate_summary}(..., center = TRUE)} see its help); \code{sigma2} and
    \code{rule = "objective"} serve the other models only.  See
    \code{\link{rivulet_select}} to compare models.}
  \item{BPPARAM}{workers that hold the rows of the fit (see
    \sQuote{Data on disk and workers}): a \pkg{BiocParallel}
    \code{SerialParam}, \code{SnowParam} or \code{MulticoreParam} (started
    for the fit and stopped after it unless it is already started), a
    cluster of the \pkg{parallel} package, or the MPI ranks of
    \code{\link{rivulet_mpi_workers}()}; \code{NULL} (the default) for this
    session.}
  \item{blocks}{for fits block by block, a list of some of the entries
    \code{rows} (rows per block; 65536 by default), \code{keep} (whether the
    workers keep their blocks in memory for the whole fit, rather than read
    them again at every sweep; by default they do, except this session
    when it reads data on disk itself), \code{retry} (\code{TRUE}: the
    blocks of a worker lost during the fit are dealt to the workers left;
    \code{FALSE}, the default, stops the fit with an error naming them) and
    \code{membership} (the path of an HDF5 file, or \code{list(file = , name = )}
    with the dataset name, \code{"membership"} by default, into which the
    memberships are written instead of being returned in memory; a fit of
    data in memory refuses it) and \code{per_row} (\code{"memory"}, the
    default: the clusters and uncertainties are returned in memory;
    \code{"file"}: they are written to the file of \code{membership} too,
    as the datasets \code{"cluster"} and \code{"uncertainty"} in the group
    of the memberships, and returned as \code{HDF5Array}s; see
    \sQuote{Per-row results on disk} in Details).}
  \item{accelerate}{\code{TRUE} (the default) for the accelerated loop,
    \code{FALSE} for plain passes; see \sQuote{Acceleration} in Details.}
  \item{start_jobs}{\code{TRUE} or \code{FALSE} (the default): whether the
    fits of the starts run as futures on the user's
    \code{\link[future]{plan}} (package \pkg{future.apply} needed), on
    local workers or, through \pkg{future.batchtools}, as jobs of a batch
    scheduler such as Slurm; see \sQuote{Starts as jobs}.}
  \item{digits}{the number of significant digits to print.}
  \item{object}{a fit returned by \code{rivulet}.}
  \item{per_row}{for \code{logLik}: \code{TRUE} for the log density of
    every row (a named vector, from \code{\link[=predict.rivulet]{predict}}
    at the fit's parameters), for screening outliers.}
  \item{method}{what \code{fitted} returns: \code{"centers"}, the centre of
    each row's cluster (a matrix like \code{x}); \code{"classes"}, the
    cluster of each row; \code{"membership"}, the membership matrix.}
  \item{\dots}{further arguments, passed to \code{\link{print}} of the
    centres by the print method; not used by the others.}
}
\details{
  The model is fitted by an alternating (expectation-maximisation) loop.
  Each pass computes the membership probabilities of every row and the
  mixing weights from the current parameters, then maximises the expected
  complete-data log-likelihood over the variance parameters (bounded below,
  see \sQuote{Scale}) with a sequential quadratic programming solver, the
  centres being the precision-weighted cluster means for every trial value.

  \strong{Missing values.}  An element that is \code{NA} in \code{x} or
  whose variance is \code{Inf} is missing.  Under the model a missing
  element is one measured with infinite variance: its terms drop out of the
  likelihood, the centres, the memberships and the score, while the number
  of parameters counted in the score stays that of the model.  A value of
  \code{x} under an infinite variance is not used.  A row without any
  observed element carries no information about its cluster and is refused
  with an error naming it: remove such rows (their memberships would be the
  mixing weights, as \code{\link[=predict.rivulet]{predict}} gives them).
  A column without any observed element, which could have no centre, is
  refused in the same way.

  \strong{Data frames.}  Every column of a data frame is data and must be
  numeric, but for one identifier column: a single character or factor
  column whose values are unique and not missing (and not numbers stored
  as text) becomes the row names, when the frame has no row names of its
  own.  Any other column is named in an error that says how to convert it
  (numbers stored as text: \code{as.numeric()}; factors of numbers:
  \code{as.numeric(as.character())}; logical columns), so that nothing is
  left out without a word.  A column that is all \code{NA} is a column of
  missing elements.  Tibbles and data tables are read as data frames.

  \strong{Containers.}  A \code{SummarizedExperiment} (package
  \pkg{SummarizedExperiment}) or an \code{ExpressionSet} (package
  \pkg{Biobase}) is read with its rows as the features (genes) and its
  columns as the conditions; the result keeps the feature names, and
  \code{\link{add_clusters}} writes it back onto the container.  The
  measurement variances come from the assay named by \code{var_assay} or
  \code{se_assay}, or from \code{var} or \code{se}.  Assays held in other
  matrix classes (sparse) are converted with \code{as.matrix}; assays on
  disk are read block by block (below).
  The result of \code{\link{replicate_summary}} is read as its means
  \code{$x} with their variances \code{$var}.  A \pkg{limma} \code{EList}
  (the output of \code{voom}) is read as its expression values \code{$E}
  with the variances \code{1 / $weights} (its weights are inverse
  variances; a weight 0 is a missing element), or without variances when
  it has no weights.  Variances held in these objects cannot be given as
  \code{var} or \code{se} as well.

  \strong{Data on disk and workers.}  Data or variances held on disk (a
  \code{DelayedArray} such as an \code{HDF5Array}, or such assays of a
  \code{SummarizedExperiment}), and fits given \code{BPPARAM}, are fitted
  block by block, with any model: the rows are cut into blocks of \code{blocks$rows} rows
  (a grid fixed by the number of rows alone), the blocks are dealt to the
  workers in contiguous runs, and every worker reads its own blocks (from
  the file, which it must see under the same path; blocks of data in
  memory are sent to it) and keeps them for the whole fit.  Every pass
  sends the parameters to the workers and adds the sums of every block in
  the order of the grid, so that the fit is the same, bit for bit, for any
  number and placement of workers and any backend, and agrees with the
  fit of the same data in memory to the accuracy of the arithmetic
  (1e-10; in blocks of 512 rows, the engine's own, the sums are added as
  in memory and the fit from the same start values is the in-memory fit
  bit for bit).  A full model (\code{"EEE"}, \code{"VVV"}) starts, as in
  memory, from the block-wise fit of its diagonal counterpart; error
  covariance matrices per row (an \code{n x p x p} \code{var}) are fitted
  in memory only.  Workers that keep their blocks keep their memberships too
  (\code{k} numbers per row) between the sweeps of a pass.  Each worker
  runs \code{threads} threads (one by default; the workers of a
  \code{MulticoreParam}, forks of this session, one).  A cluster or
  \code{BiocParallel} param started by the caller is left started and
  usable after the fit.  This session holds the parameters and one block at a time,
  beside the clusters and uncertainties (one number per row) and the
  memberships, unless those go to an HDF5 file (\code{blocks$membership};
  the result then holds them as an \code{HDF5Array}).  Start values come
  from the fit of up to 20000 evenly spaced rows, made with
  \code{init} and \code{nstart} as usual, unless \code{centers} are given;
  \code{start} can then only be a tree.  The result has an entry
  \code{blocks} (rows per block, number of blocks and of workers, backend,
  whether the blocks were kept, the number of sweeps).  With \code{blocks =
  list(membership = file, per_row = "file")} nothing of the size of the
  data is held here: the clusters and uncertainties are written beside the
  memberships (see \sQuote{Per-row results on disk}).  A worker lost during a fit stops it with
  an error naming the blocks whose sums were lost; nothing of the fit is
  kept.  With \code{blocks = list(retry = TRUE)} those blocks are read
  again by the workers left and the fit goes on, with the same result.

  \strong{Per-row results on disk.}  A fit of \eqn{10^9} rows returns 12
  GB of clusters and uncertainties in memory; with \code{blocks =
  list(membership = list(file = f, name = "fit1/membership"), per_row =
  "file")} they go to the datasets \code{"fit1/cluster"} (integer) and
  \code{"fit1/uncertainty"} of \code{f} as the final membership step
  makes them, and the result holds them as one-dimensional
  \code{HDF5Array}s (\code{as.vector(fit$cluster[rows])} reads some of
  them, with the package \pkg{HDF5Array} attached: a fit read back with
  \code{readRDS()} in a new session needs \code{library(HDF5Array)}
  first), with the same values as in memory.  A group of its own for each
  fit keeps their datasets apart; a dataset that exists already is refused
  before the fit, and a fit that fails leaves none of its datasets.  The
  methods read such results block by block: \code{print},
  \code{summary}, \code{tidy}, \code{glance}, \code{logLik},
  \code{BIC}, \code{predict} and the plots (evenly spaced rows) work as
  usual, \code{as.data.frame} reads them all into its frame, and
  \code{fitted(fit, "centers")}, \code{residuals} and \code{augment} of
  all rows, which would hold a value of every row of the data in memory,
  refuse with an error that says how to take them for some rows.

  \strong{Starts as jobs.}  With \code{start_jobs = TRUE} the fits of the
  starts (every round of the screening of \code{init = "screen"} that
  holds more than one start, or the \code{nstart} complete fits of
  \code{init = "kmeans"}) run as futures, one per start, on the plan set by
  \code{future::plan()}: \code{multisession} workers, or jobs of a batch
  scheduler through \pkg{future.batchtools} (a Slurm template is in
  \code{system.file("batchtools", "slurm.tmpl", package = "rivulet")}).
  The start values are made in this session as usual, the fits draw no
  random numbers, and the choice among them is made here by the same rule,
  so that the result is \code{identical()} to that of the fit made in this
  session (but for \code{call}), and the session's random numbers go on
  as after it.  A round with one fit (the last fit of the screening, or a
  single start) runs in this session.  Each job receives the data; on a
  scheduler every round costs the start-up of its jobs, so that
  \code{init = "kmeans"} (a single round) suits it best.  The plan
  \code{sequential} runs the futures in this session.

  \strong{Start values.}  Three methods make the starts when neither
  \code{centers} nor a partition or membership matrix is given as
  \code{start}:
  \describe{
    \item{\code{"hclust"}}{one start, reproducible without
      \code{\link{set.seed}} (no random numbers are drawn): Ward's
      agglomeration (\code{\link[stats]{hclust}}, \code{method =
      "ward.D2"}) of \eqn{5\sqrt{n}}{5 sqrt(n)} evenly spaced rows (at
      least 500, at most 2000), cut into \code{k} groups, whose means start
      a k-means run (\code{\link[stats]{kmeans}}) on the start rows
      (below).}
    \item{\code{"kmeans"}}{\code{nstart} complete fits, the first from the
      best of 10 k-means runs, each further one from a single k-means run
      from random rows.}
    \item{\code{"screen"}}{\code{nstart} starts: that of \code{"hclust"},
      that of the best of 10 k-means runs and single k-means runs for the
      rest.  Every start is fitted for 10 passes; the better half of them
      (rounded up; by log-likelihood, sound fits first) go on for 20 more
      passes, the better half of those for 40 more, and so on until one is
      left, which is fitted to convergence.  A start whose fit converges on
      the way competes with that fit.  Starts that lead nowhere then cost a
      few passes instead of a complete fit.  With more rows than the start
      rows, this screening is made on the start rows, and the fit it keeps
      is then fitted on all rows from its parameters.}
  }
  Of several fits (or short fits) the one kept is that of the highest
  log-likelihood among those that are not degenerate (see below), or of
  the highest log-likelihood when all are.  The start variance parameter
  of a cluster is the mean squared deviation of its elements from their
  start centre less their mean measurement variance, floored at the lower
  bound; with \code{centers} given, each row counts for its nearest given
  centre.  With more than 2000 rows the start values are computed on a
  subsample, the start rows: \eqn{n/5} rows, at least 2000 and at most
  5000 (random for \code{"kmeans"} and \code{"screen"}, evenly spaced
  for \code{"hclust"}), which keeps their cost in time and memory small
  against that of a fit; the fits use all rows.  Set the seed
  (\code{\link{set.seed}}) for reproducible starts of \code{"kmeans"}
  and \code{"screen"}.  A missing element (an infinite measurement
  variance) takes no part in the start values: the k-means runs and the
  agglomeration see it as the mean of the observed elements of its
  column, and the start variance parameters leave it out.

  \strong{Degenerate fits.}  A fit is degenerate when a cluster's variance
  parameter lies on its lower bound (or below twice it) while the measurement variances of its
  rows (their membership-weighted harmonic mean) are below 10 times that
  bound, so that only the bound keeps the cluster's variances from 0 (the
  likelihood grows without bound as a cluster shrinks onto one row), or
  when a cluster's memberships sum to less than half a row.  Such a fit is
  marked in the result and \code{rivulet} warns; \code{\link{rivulet_select}}
  does not choose it.

  \strong{Scale.}  The fit is made on data whose spread (the root of the
  mean of the column variances of \code{x}, measured on at most 1000 evenly
  spaced rows) is near 1.  Data whose spread
  is between about 0.18 and 5.7 are fitted as they are; others are divided
  by the power of 2 nearest to their spread (and \code{var} by its square),
  which is exact, and the centres, variance parameters, log-likelihood and
  score are converted back, so that the fit does not depend on the units of
  the data.  The factor is kept as \code{scale} in the result; rescaled
  data take a copy of \code{x} and \code{var} during the fit.  The
  variance parameters are bounded below by \code{1e-05} on the fitted
  scale, that is by \code{1e-05 * scale^2} in the units of \code{x}.
  Data whose spread is beyond about \eqn{2^{\pm 500}}{2^(+-500)} (about
  \eqn{10^{\pm 150}}{10^(+-150)}), where the variances of the model leave
  the range of double precision numbers, are refused with an error, and
  so are standard errors whose squares leave it (\code{se} is squared
  after the check, not to \code{Inf} or 0 without a word).

  \strong{Stopping rules.}  Each pass of the loop does not decrease the
  observed-data log-likelihood, so \code{rule = "loglik"} stops a fit when
  the likelihood has settled: when a pass changes it by no more than
  \code{tol} relative.  \code{rule = "objective"} is the rule of the
  package's low-level routine: it compares the minimised objective (the
  negative expected complete-data log-likelihood) of successive passes and
  stops as soon as it does not fall by more than a threshold.  That objective
  does not fall steadily from pass to pass (it often rises at the second
  pass, when the mixing weights first leave \eqn{1/k}), so this rule can stop
  far from the maximum-likelihood fit; it is kept for comparison with
  earlier results.  When a fit reaches \code{maxit} passes without meeting
  its rule, \code{rivulet} warns, naming \code{k}, and records
  \code{converged = FALSE}.

  \strong{Acceleration.}  A plain pass is one step of the EM algorithm,
  whose steps become short where clusters overlap (an over-fitted
  \code{k}, the full models): such fits took hundreds of passes.  With
  \code{accelerate = TRUE} the loop makes its passes in pairs and, after
  each pair, a jump along their path (a squared extrapolation of the
  parameters: the centres, the logarithms of the variance parameters or
  the covariance matrices, the logarithms of the mixing weights, as far as
  the length of the two steps and their change of direction suggest),
  which it keeps only when the log-likelihood there is at least that after
  the pair; otherwise it goes on from the pair's end.  Every pass is still
  a plain pass, so the log-likelihood never falls from pass to pass, the
  fit ends at a point where a plain pass changes nothing (the same fixed
  points), and the stopping rules keep their meaning: a fit stops when a
  plain pass changes the log-likelihood (or the objective, whose rule skips
  the pass after a jump) by no more than \code{tol}.  The passes counted,
  the trace and \code{maxit} are those plain passes (the jumps cost one
  membership step each).  On fits that needed 100 to 1500 passes it saved
  70 to 90 percent of them.  The fit ends near the plain loop's, not at
  the same bits: where the plain passes crawl, the rule stops them earlier
  and lower, so that the accelerated fit often has the higher
  log-likelihood; \code{accelerate = FALSE} gives the fits of versions
  before the acceleration bit for bit.

  \strong{Score.}  The score of a fit is
  \deqn{2 Q + \log(n) (k (p + 2) - 1),}{2 * Q + log(n) * (k * (p + 2) - 1),}
  where \eqn{Q} is the minimised objective of the last pass, \eqn{n} the
  number of rows and \eqn{p} the number of columns; \eqn{k (p + 2) - 1}{k * (p
  + 2) - 1} counts the centres, the variance parameters and the free mixing
  weights.  Once the memberships have settled, \eqn{Q} is minus the
  log-likelihood plus the entropy of the memberships, and the score is the
  Bayesian information criterion plus twice that entropy: a criterion that
  also penalises poorly separated clusters (before that it lies above;
  the exact relation is in \code{\link{rivulet_select}}).  Lower is
  better; \code{\link{rivulet_select}} uses it by default to choose
  \code{k}.

  \strong{Defaults.}  \code{tol = 1e-8}: a pass of the loop is cheap, and
  at this tolerance (about the square root of the double precision) the
  memberships have settled to about four decimals.  (Whatever the
  tolerance, the memberships returned are those at the returned
  parameters, as \code{\link[=predict.rivulet]{predict}} computes them.)
  \code{maxit = 500}: ample for
  clusters that are separated at all, and a bound on the time spent on
  heavily overlapping ones, which the warning then reports.
  \code{rule = "loglik"}: see above.  \code{del0 = 1e-4}: the activity
  threshold should be small against the variance parameters, which cannot
  fall below \code{1e-05} on the fitted scale; in trials on
  data of several scales values from \code{1e-6} to \code{0.01} gave the
  same fits in the same time, while values of 0.1 and more slowed the
  optimizer down many times over when the variance parameters were small.
  \code{nstart = 5}: the likelihood of a mixture has local maxima, and a
  few starts from different solutions guard against a poor one; with
  \code{init = "screen"} they cost a few passes each.
}
\value{
  \code{rivulet} returns an object of class \code{"rivulet"}, a list with
  \item{cluster}{the cluster of each row (1 to \code{k}), that of its largest
    membership, named by the row names of \code{x} (an \code{HDF5Array}
    with \code{blocks$per_row = "file"}; so are \code{membership} and
    \code{uncertainty}).}
  \item{centers}{the \code{k} x \code{ncol(x)} matrix of cluster centres,
    with the column names of \code{x}.}
  \item{sigma2}{the \code{k} variance parameters of \code{"VII"}; for the
    other models each cluster's variance (\code{"EII"}) or the mean of its
    column variances.}
  \item{membership}{the \code{nrow(x)} x \code{k} matrix of membership
    probabilities, rows named as those of \code{x}.}
  \item{mixweight}{the mixing weights of the last pass, those at which the
    memberships were computed (they differ from the column means of
    \code{membership}, the next pass's mixing weights, by about the change
    of the last pass).}
  \item{uncertainty}{the uncertainty of each row's classification, 1 minus
    its largest membership, named by the row names of \code{x}.}
  \item{score}{the score of the fit (see Details; lower is better).}
  \item{loglik}{the observed-data log-likelihood at the final parameters.}
  \item{passes}{the number of passes made.}
  \item{converged}{whether the stopping rule was met within \code{maxit}
    passes.}
  \item{loglik_trace}{the log-likelihood after every pass.}
  \item{call}{the matched call.}
  \item{rule, tol}{the stopping rule and tolerance used.}
  \item{scale}{the factor by which the data were divided for the fit (1
    when they were fitted as they are; see \sQuote{Scale} in Details).}
  \item{data, var}{the data and the measurement variances (a matrix with
    \code{Inf} at the missing elements, or the one number given when no
    element is missing), used by the \code{plot} and \code{predict}
    methods.}
  \item{degenerate}{whether the fit is degenerate (see Details).}
  \item{degeneracy}{a list: \code{floor}, the clusters whose variance
    parameter lies on the bound without measurement variances to keep it
    off; \code{empty}, the (near-)empty clusters; \code{note}, a
    description (\code{""} for a sound fit).}
  \item{model}{the model fitted.}
  \item{variance}{(models other than \code{"VII"}) the model's variance
    parameters as the fit holds them.}
  \item{covariance}{the \code{p x p x k} array of the cluster covariances
    (\eqn{\Sigma_j}{Sigma_j}, without the measurement errors).}
  \item{error_covariance}{the error covariance matrices when \code{var}
    gave them.}
  \item{start_scores}{a data frame with one row per start: its method,
    the number of passes, the log-likelihood and the score after its last
    pass (for a start that \code{init = "screen"} left behind, an early
    pass), whether that fit was degenerate, whether it was the one
    kept, and the number of rows that fit was made on (\code{rows}): with
    more rows than the start values are chosen from, the screening runs on
    those rows, and only the start it keeps is fitted on all of them.}
  \item{n, p, k, df}{the numbers of rows, columns and clusters, and the
    number of free parameters (as in \code{logLik}).}
  \item{nstart, init}{the number of starts fitted and how they were made:
    \code{"screen"}, \code{"kmeans"}, \code{"hclust"}, or \code{"start"}
    and \code{"centers"} for starts given.}
  \item{rng}{the random number generator at the start of the call:
    \code{kind}, its \code{RNGkind()}, and \code{seed}, the value of
    \code{.Random.seed} (\code{NULL} when no random number had been drawn
    in the session).  Setting \code{RNGkind(...)} and \code{.Random.seed}
    (in the global environment) to them and repeating the call repeats the
    fit.}
  \item{version}{the version of \pkg{rivulet} that made the fit.}

  The memberships, the clusters and the log-likelihood are those at the
  returned parameters (centres, variance parameters and mixing weights):
  \code{predict} computes them again for the fitted rows with the same
  arithmetic, and gives the same numbers, after any number of passes.

  \code{summary} returns an object of class \code{"summary.rivulet"} with a
  table of the clusters (size, mixing weight, variance parameter and
  certainty, the mean largest membership of the rows assigned to the
  cluster), the number of rows whose largest membership is below 0.9, the
  centres, the log-likelihood, the number of parameters, the score and the
  convergence.  \code{logLik} returns the log-likelihood with its number of
  parameters and observations, so that \code{\link{AIC}} and
  \code{\link{BIC}} apply (with \code{per_row = TRUE} the log density of
  every row); \code{nobs} returns the number of rows.
  \code{print} says when the fit is degenerate.  \code{\link{coef.rivulet}}
  and its page list the further methods (\code{coef}, \code{residuals},
  \code{as.data.frame}, and \code{tidy}, \code{glance}, \code{augment}).
}
\seealso{
  \code{\link{predict.rivulet}} for memberships of new rows,
  \code{\link{plot.rivulet}} for the cluster profiles,
  \code{\link{rivulet_select}} for choosing the number of clusters,
  \code{\link{rivulet_bootstrap}} for standard errors and intervals of the
  parameters, \code{\link{simulate.rivulet}} for data from a fit,
  \code{\link{noisy_profiles}} for the example data.
}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
fit
summary(fit)
table(fit$cluster, noisy_profiles$truth)
head(fitted(fit, "membership"))
BIC(fit)

## Ignoring the measurement variances: the noisy genes end up in a cluster
## of their own
fit0 <- rivulet(noisy_profiles$x, var = 0, k = 4, nstart = 1, verbose = FALSE)
table(fit0$cluster, noisy_profiles$truth)

## Missing values: a tenth of the elements removed
x <- noisy_profiles$x
x[sample(length(x), length(x) \%/\% 10)] <- NA
fit_na <- rivulet(x, noisy_profiles$var, k = 4, nstart = 1, verbose = FALSE)
table(fit_na$cluster, noisy_profiles$truth)

## Standard errors per column (one number per condition)
fit_se <- rivulet(noisy_profiles$x, se = rep(0.2, 8), k = 4, nstart = 1,
                  verbose = FALSE)
}
\keyword{cluster}
\keyword{multivariate}
