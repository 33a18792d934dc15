# rivulet_select(): fits over a range of cluster numbers, chosen by a
# criterion.

select_criteria <- c("score", "BIC", "ICL", "cv", "lrt")
# The criteria that are values of every fit, drawn by plot(sel).
fit_value_criteria <- c("score", "BIC", "ICL")

# The criteria of a fit, all on the scale "lower is better":
#   BIC    -2 loglik + df log(n);
#   ICL    BIC + 2 sum_i -log z[i, c(i)], the hard-classification entropy of
#          the memberships z at the cluster c(i) of every row;
#   score  the fit's own score, 2 Q + df log(n), Q the minimised objective of
#          the last pass (see ?rivulet_select for its relation to BIC).
fit_criteria <- function(fit) {
  n <- nrow(fit$membership)
  df <- fit_df(nclusters(fit), ncol(fit$centers), fit_model(fit))
  bic <- -2 * fit$loglik + df * log(n)
  # Per-row results on disk are summed block by block.
  log_sum <- if (per_row_ondisk(fit)) own_membership_sums(fit)$log_sum
             else sum(log(own_membership(fit$membership, fit$cluster)))
  c(score = fit$score, BIC = bic, ICL = bic - 2 * log_sum)
}

# One L'Ecuyer-CMRG stream per fit, derived from one draw of the session's
# generator, whose state is left as after that draw: the fits get the same
# random numbers whether they run in this session or on workers, in any
# order.
rng_streams <- function(m) {
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- vector("list", m)
  s[[1L]] <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(m - 1L)) s[[i + 1L]] <- parallel::nextRNGStream(s[[i]])
  s
}

# lapply() of FUN over X, element i with the random number stream seeds[[i]]:
# through future.apply's future_lapply() when it is installed, so that the
# user's plan() decides where the elements run, and in this session
# otherwise.  The session's generator is left as it was.
# 'scheduling' is future.apply's future.scheduling: Inf (one future per
# element, for few long jobs started in order) or the number of chunks per
# worker (for many short ones, whose one future each would cost more than
# the job); the streams make the results the same either way.
# With 'tolerant', a job that fails gives a "rivulet_failure" in its place
# (see job_failure()) and the others their results: on the future plan every
# element is a future of its own, whose value is asked for alone, so that
# a worker lost under one job (future's FutureError) costs that job only.
apply_streams <- function(X, FUN, seeds,
                          use_future = requireNamespace("future.apply", quietly = TRUE),
                          scheduling = Inf, tolerant = FALSE) {
  if (use_future && tolerant) {
    # The elements go in futures of one element each (scheduling Inf) or
    # in as many chunks as 'scheduling' asks per worker, each element with
    # its own stream in either case.  Starting a future waits for a free
    # worker, and a worker lost under an earlier future is found there:
    # that future's error is raised by the start of the next one, which is
    # then tried again.  A worker lost under a chunk costs that chunk.
    chunks <- if (is.finite(scheduling))
      parallel::splitIndices(length(X), max(1L, min(length(X),
                                                    ceiling(plan_workers(TRUE) * scheduling))))
    else as.list(seq_along(X))
    futures <- vector("list", length(chunks))
    for (c in seq_along(chunks)) {
      part <- X[chunks[[c]]]
      streams <- seeds[chunks[[c]]]
      for (attempt in 1:3) {
        f <- tryCatch(future::future(lapply(seq_along(part), function(i) {
                                       assign(".Random.seed", streams[[i]], envir = globalenv())
                                       FUN(part[[i]])
                                     }), seed = streams[[1L]],
                                     globals = list(FUN = FUN, part = part, streams = streams),
                                     packages = "rivulet"),
                      FutureError = function(e) e)
        if (!inherits(f, "FutureError")) break
      }
      futures[[c]] <- f
    }
    out <- vector("list", length(X))
    for (c in seq_along(chunks)) {
      f <- futures[[c]]
      v <- if (inherits(f, "FutureError")) f
           else tryCatch(future::value(f), FutureError = function(e) e)
      out[chunks[[c]]] <- if (inherits(v, "FutureError"))
        rep(list(job_failure(v)), length(chunks[[c]])) else v
    }
    return(out)
  }
  if (use_future)
    return(future.apply::future_lapply(X, FUN, future.seed = seeds,
                                       future.scheduling = scheduling))
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  lapply(seq_along(X), function(i) {
    assign(".Random.seed", seeds[[i]], envir = globalenv())
    FUN(X[[i]])
  })
}

# The number of engine threads of every fit run on the user's future plan:
# NULL (the engine's default, see engine_threads()) when the fits run one at
# a time in this session or the option rivulet.threads is set; otherwise the
# cores shared among the workers that run at once, at least 1 and at most 8
# each, so that workers times threads use the cores without oversubscribing
# them.  (The results do not depend on the number of threads.)  Workers on
# other machines may have other cores: the option rivulet.threads then says
# how many threads each fit takes.
worker_threads <- function(jobs, use_future) {
  if (!is.null(getOption("rivulet.threads")) || !use_future ||
      inherits(future::plan(), "sequential")) return(getOption("rivulet.threads"))
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (!length(workers) || !is.finite(workers) || workers < 1) return(1L)
  busy <- min(workers, jobs)
  cores <- core_count()
  if (!is.numeric(cores) || !is.finite(cores)) return(1L)
  as.integer(max(1L, min(8L, cores %/% busy)))
}

# The number of workers of the user's future plan that runs the jobs (1 in
# this session).
plan_workers <- function(use_future) {
  if (!use_future || inherits(future::plan(), "sequential")) return(1L)
  w <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(w) == 1L && is.finite(w) && w >= 1) as.integer(w) else 1L
}

# An order of m jobs, given longest first, whose contiguous chunks (those
# into which future.apply splits them for w workers, parallel's
# splitIndices()) share the work: the jobs are dealt to the chunks back and
# forth (1, 2, ..., w, w, ..., 1, ...).
dealt_order <- function(m, w) {
  sizes <- lengths(parallel::splitIndices(m, w))
  chunks <- vector("list", length(sizes))
  turn <- c(seq_along(sizes), rev(seq_along(sizes)))
  j <- 0L
  for (i in seq_len(m)) {
    repeat {
      j <- j + 1L
      ch <- turn[(j - 1L) %% length(turn) + 1L]
      if (length(chunks[[ch]]) < sizes[ch]) break
    }
    chunks[[ch]] <- c(chunks[[ch]], i)
  }
  unlist(chunks)
}

# A closure with an environment of its own that holds only the variables of
# its defining frame that its body names (its parent the frame's parent):
# a closure sent to a worker carries its environment along, and the frame
# of the caller may hold large objects (the fits, with their data and
# memberships) that the job does not need.
own_variables <- function(f) {
  env <- environment(f)
  if (is.null(env) || isNamespace(env) || identical(env, globalenv())) return(f)
  used <- intersect(all.names(body(f)), ls(env, all.names = TRUE))
  environment(f) <- list2env(mget(used, envir = env), parent = parent.env(env))
  f
}

# Runs FUN over the jobs X (each with its random number stream, see
# apply_streams()) with the threads of worker_threads() set in each job, and
# with progress: one step per job through the progressr package when it is
# installed (the future ecosystem's way of showing progress from workers as
# it happens; the user turns it on with progressr::handlers(global = TRUE)
# or progressr::with_progress()), labelled by label(job, result).  Warnings
# and errors of a job are raised on 'call', the user's call, rather than on
# the internal function that ran the job.
# With 'tolerant', a job whose FUN fails, or whose worker is lost, gives a
# "rivulet_failure" (job_failure()) in place of its result.
run_jobs <- function(X, FUN, seeds, use_future, call, label, scheduling = Inf,
                     tolerant = FALSE) {
  FUN <- own_variables(FUN)
  label <- own_variables(label)
  threads <- worker_threads(length(X), use_future)
  step <- if (requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = length(X))
  job <- function(j) {
    if (!is.null(threads)) {
      op <- options(rivulet.threads = threads)
      on.exit(options(op))
    }
    run <- function() withCallingHandlers(
      FUN(j),
      warning = function(w) {
        if (inherits(w, "rivulet_degenerate") || identical(w$call, call)) return()
        w$call <- call
        warning(w)
        invokeRestart("muffleWarning")
      },
      error = function(e) {
        if (identical(e$call, call)) return()
        e$call <- call
        stop(e)
      })
    out <- if (tolerant) tryCatch(run(), error = job_failure) else run()
    if (!is.null(step)) step(if (inherits(out, "rivulet_failure"))
      paste("failed:", out$message) else label(j, out))
    out
  }
  apply_streams(X, job, seeds, use_future, scheduling, tolerant)
}

# A job that failed: its error's message (a lost worker's included).
job_failure <- function(e)
  structure(list(message = conditionMessage(e)), class = "rivulet_failure")

# Many short jobs (the folds, the simulated and resampled data sets) run in
# this many chunks per worker.
short_jobs <- 2

rivulet_select <- function(x, var = 0, k, criterion = c("score", "BIC", "ICL", "cv", "lrt"),
                           folds = 10L, B = 99L, alpha = 0.05, ..., model = "VII") {
  call <- match.call()
  ecall <- sys.call()
  dots <- list(...)
  given <- intersect(c("centers", "sigma2"), names(dots))
  if (length(given))
    arg_error(given[1], "cannot be given to rivulet_select(): start values depend on k",
              ecall)
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == "")))
    arg_error("...", "must be named arguments of rivulet()", ecall)
  unknown <- setdiff(names(dots), names(formals(rivulet)))
  if (length(unknown))
    arg_error(unknown[1], "is not an argument of rivulet()", ecall)
  if (!is.null(dots[["start"]]) && !inherits(dots[["start"]], "hclust"))
    arg_error("start", paste(
      "cannot be a partition or a membership matrix in rivulet_select(): they depend",
      "on k (a tree from hclust() can be given)"), ecall)
  # Several models are compared by BIC unless a criterion is given: their
  # scores are not on one scale (see ?rivulet_select).
  by_model <- !missing(model)
  if (!is.character(model) || !length(model) || anyNA(model))
    arg_error("model", "must be a vector of model names", ecall)
  bad <- setdiff(model, model_names())
  if (length(bad))
    arg_error("model", sprintf("has '%s', which is not one of %s", bad[1],
                               paste(model_names(), collapse = ", ")), ecall)
  model <- unique(model)
  if (missing(criterion) && length(model) > 1L) criterion <- "BIC"
  criterion <- check_choice(criterion, select_criteria, "criterion", ecall)
  if (criterion %in% c("cv", "lrt") && length(model) > 1L)
    arg_error("criterion", sprintf(paste(
      "\"%s\" compares numbers of clusters of one model: give one model, or compare",
      "models by \"BIC\" or \"ICL\""), criterion), ecall)
  B <- check_whole(B, "B", 1, 1e6, ecall)
  alpha <- check_real(alpha, "alpha", ecall, positive = TRUE)
  if (alpha >= 1) arg_error("alpha", "must be below 1", ecall)
  # The smallest p-value of B simulated sets is 1 / (B + 1): with fewer,
  # no step could be significant, and the smallest k would always be chosen.
  if (criterion == "lrt" && 1 / (B + 1) > alpha)
    arg_error("B", sprintf(paste(
      "is %d, too few simulated sets for alpha = %s: the smallest p-value is 1 / (B + 1);",
      "give at least %d"), B, format(alpha), ceiling(1 / alpha - 1)), ecall)
  # Data in a SummarizedExperiment or an ExpressionSet are read once, here:
  # the fits get the matrices.
  held <- container_data(x, dots$assay, dots$var_assay, dots$se_assay, ecall)
  v <- held_variances(held, var, !missing(var), dots[["se"]], ecall)
  if (!is.null(v$var)) var <- v$var
  dots[["se"]] <- v$se
  v <- NULL
  x <- held$x
  held <- NULL
  dots$assay <- dots$var_assay <- dots$se_assay <- NULL
  # Data on disk (or fits on workers) are checked by each block-wise fit,
  # which makes its own start values (R/blockfit.R).
  blocks <- blockwise(x, var, dots[["se"]], dots$BPPARAM)
  if (blocks) {
    check_bpparam(dots$BPPARAM, ecall)
    if (!is.null(dots$blocks$membership))
      arg_error("blocks", "cannot name a membership file in rivulet_select() (one per k)", ecall)
    if (missing(k)) k <- seq_len(min(8L, nrow(x)))
    if (criterion %in% c("cv", "lrt"))
      arg_error("criterion", sprintf(
        "\"%s\" needs the data in memory; data on disk are compared by \"score\", \"BIC\" or \"ICL\"",
        criterion), ecall)
  } else x <- as_data_matrix(x, "x", ecall)
  # Checked here as well, so that a bad value stops before the first fit;
  # the variances of the shared start tree (standard errors squared), and
  # of the fits of the folds and of the simulated data.
  # Error covariance matrices (an n x p x p array, for the full models)
  # give the tree their diagonals.
  cov_given <- !blocks && is.null(dots[["se"]]) && length(dim(var)) == 3L
  if (cov_given && criterion %in% c("cv", "lrt"))
    arg_error("criterion", sprintf(paste(
      "\"%s\" takes the variances as a matrix; with error covariance matrices compare",
      "by \"score\", \"BIC\" or \"ICL\""), criterion), ecall)
  vm <- if (blocks) NULL
        else if (cov_given) as_error_covariance(var, x, ecall)$diag
        else if (is.null(dots[["se"]])) as_var_matrix(var, x, "var", ecall, keep_scalar = TRUE)
        else as_var_matrix(dots[["se"]], x, "se", ecall, se = TRUE, keep_scalar = TRUE)
  # (The number of folds is bounded by the rows only when they are made.)
  folds <- check_whole(folds, "folds", 2, if (criterion == "cv") nrow(x) else Inf, ecall,
                       what = " (the number of rows of x)")
  # The default range stops at the number of distinct rows (at least 8 are
  # usually among the first rows, and the whole data need not be compared).
  if (missing(k)) {
    head_rows <- nrow(unique(x[seq_len(min(nrow(x), 1000L)), , drop = FALSE]))
    k <- seq_len(min(8L, if (head_rows >= 8L) head_rows else nrow(unique(x))))
  }
  if (!is.numeric(k) || !length(k) || anyNA(k) || any(!is.finite(k)) || any(k != round(k)))
    arg_error("k", "must be a vector of whole numbers", ecall)
  if (any(k < 1)) arg_error("k", "must contain numbers of at least 1", ecall)
  if (any(k > nrow(x)))
    arg_error("k", sprintf("must not exceed the number of rows of x (%d)", nrow(x)), ecall)
  k <- sort(unique(as.integer(k)))
  if (criterion == "lrt" && length(k) < 2L)
    arg_error("k", "must hold at least two numbers of clusters for criterion = \"lrt\"", ecall)
  if (!is.null(dots$verbose)) check_flag(dots$verbose, "verbose", ecall)
  init <- if (is.null(dots$init)) start_methods[1]
          else check_choice(dots$init, start_methods, "init", ecall)
  # The arguments of the fits of the folds and of the simulated data: those
  # of the user without the shared tree (of these data) and the standard
  # errors (given to them as variances).
  fold_args <- dots[setdiff(names(dots), c("start", "se", "verbose"))]
  if (!identical(model, "VII")) fold_args$model <- model
  # The agglomerative start does not depend on k: one tree serves every fit.
  # It is made on the data as given (the fits rescale their copy), which
  # gives the same tree, Ward's method being equivariant under scaling.
  if (is.null(dots[["start"]]) && init != "kmeans" && !blocks)
    dots[["start"]] <- start_tree(x, vm)
  if (!criterion %in% c("cv", "lrt")) vm <- NULL

  fcall <- call
  fcall[[1L]] <- quote(rivulet)
  fcall$criterion <- fcall$folds <- fcall$B <- fcall$alpha <- fcall$model <- NULL
  use_future <- requireNamespace("future.apply", quietly = TRUE)
  # The function that makes each fit: rivulet(), or a stand-in that the
  # tests of failing fits set (it travels to the workers with the jobs).
  select_fit <- getOption("rivulet.select_fit", rivulet)
  # The fits: every k for every model, model by model.
  grid <- data.frame(model = rep(model, each = length(k)), k = rep(k, length(model)),
                     stringsAsFactors = FALSE)
  # Over-fitted k take most of the time: with a criterion that is a value of
  # every fit, the fits are made in two rounds.  In the first every fit
  # that has not converged after look_passes passes (on all rows) is
  # paused; the second continues the paused fits, each with a look every
  # look_passes passes that stops it when even an optimistic bound on its
  # criterion is above the best criterion of the fits converged in the
  # first round (reach_bound()).  The rounds depend on the fits alone, so
  # that the results are the same for any plan of workers.
  early_opt <- getOption("rivulet.early_stop", TRUE)
  if (!isTRUE(early_opt) && !isFALSE(early_opt))
    stop(simpleError("option 'rivulet.early_stop' must be TRUE or FALSE", ecall))
  early <- criterion %in% fit_value_criteria && !blocks && early_opt
  one_fit <- function(g, look = NULL, resume = NULL) {
    # One warning about the degenerate fits is given at the end; a fit whose
    # screening runs all end degenerate stops there (see fit_starts()).
    op <- options(rivulet.stop_degenerate = TRUE, rivulet.look = look,
                  rivulet.resume = resume)
    on.exit(options(op))
    kk <- g$k
    mm <- list(model = g$model)
    fit <- withCallingHandlers(
      do.call(select_fit, c(if (is.null(dots[["se"]])) list(x, var, k = kk) else list(x, k = kk),
                         dots, if (g$model != "VII") mm)),
      rivulet_degenerate = function(w) invokeRestart("muffleWarning"))
    fit$call <- fcall
    fit$call$k <- kk
    if (g$model != "VII") fit$call$model <- g$model
    # A fit made on a worker comes back without its copies of the data and
    # variances when they are those given here (see with_data()).
    same <- c(data = identical(fit$data, x), var = identical(fit$var, var))
    for (part in names(same)[same]) fit[part] <- list(NULL)
    attr(fit, "given") <- names(same)[same]
    fit
  }
  one_fit <- own_variables(one_fit)
  # The copies put back (in their places, so that the fit is as rivulet()
  # made it).
  with_data <- function(fit) {
    given <- attr(fit, "given")
    if ("data" %in% given) fit["data"] <- list(x)
    if ("var" %in% given) fit["var"] <- list(var)
    attr(fit, "given") <- NULL
    fit
  }
  # The larger k, the longer the fit: they are started first, so that
  # parallel workers end together.  Every fit keeps its own random number
  # stream, so that the order does not change the results.
  nfit <- nrow(grid)
  seeds <- rng_streams(nfit)
  first <- order(-grid$k, seq_len(nfit))
  # On parallel workers every job carries the data (a copy per future):
  # with more fits than workers they go in one chunk per worker, the
  # largest k dealt to the chunks back and forth so that the chunks share
  # the work.
  workers <- plan_workers(use_future)
  scheduling <- Inf
  if (workers > 1L && nfit > workers) {
    first <- first[dealt_order(nfit, workers)]
    scheduling <- 1
  }
  fits <- vector("list", nfit)
  # (The closures sent to workers hold only what they use, not the fits
  # of this frame: see own_variables().)
  label <- own_variables(function(g, fit) sprintf("%sk = %d: %s",
    if (length(model) > 1L) paste0("model ", g$model, ", ") else "", g$k, fit_outcome(fit)))
  pause <- if (early) pause_look
  fits[first] <- lapply(run_jobs(lapply(first, function(i) grid[i, ]),
                                 function(g) one_fit(g, look = pause), seeds[first],
                                 use_future, ecall, label = label, scheduling = scheduling,
                                 tolerant = TRUE),
                        function(f) if (inherits(f, "rivulet_failure")) f else with_data(f))
  # The fits that went on after their look (those that failed are left
  # out of it, and the fits go on with the random streams they began with).
  failed <- vapply(fits, inherits, TRUE, "rivulet_failure")
  if (early && !all(failed)) {
    ok <- which(!failed)
    fits[ok] <- finish_paused(fits[ok], grid[ok, , drop = FALSE], criterion, nrow(x), ncol(x),
                              if (is.null(dots$maxit)) formals(rivulet)$maxit else dots$maxit,
                              one_fit, seeds[ok], use_future, ecall, label, with_data)
    failed <- vapply(fits, inherits, TRUE, "rivulet_failure")
  }
  # The fits that failed (an error, or a worker lost) are listed, and the
  # choice is made among the others; an error when none is left.
  failures <- NULL
  if (any(failed)) {
    failures <- data.frame(model = grid$model[failed], k = grid$k[failed],
                           message = vapply(fits[failed], `[[`, "", "message"),
                           row.names = NULL, stringsAsFactors = FALSE)
    if (!by_model) failures$model <- NULL
    what <- sprintf("%sk = %d: %s", if (by_model) paste0("model ", grid$model[failed], ", ")
                    else "", grid$k[failed], failures$message)
    # (One message of every fit, a bad argument of rivulet() say, is given
    # once.)
    if (all(failed))
      stop(simpleError(if (length(unique(failures$message)) == 1L)
                         paste("every fit failed:", failures$message[1])
                       else paste0("every fit failed:\n", paste0("  ", what, collapse = "\n")),
                       ecall))
    warning(simpleWarning(sprintf(
      "%d of the %d fits failed and %s left out of the choice:\n%s", sum(failed), nfit,
      if (sum(failed) == 1L) "is" else "are", paste0("  ", what, collapse = "\n")), ecall))
    fits <- fits[!failed]
    grid <- grid[!failed, , drop = FALSE]
  }
  names(fits) <- if (length(model) > 1L) paste(grid$model, grid$k) else grid$k
  k <- grid$k
  crit <- vapply(fits, fit_criteria, numeric(3))
  table <- data.frame(
    k = k,
    score = crit["score", ],
    BIC = crit["BIC", ],
    ICL = crit["ICL", ],
    loglik = vapply(fits, function(f) f$loglik, numeric(1)),
    df = vapply(fits, function(f) fit_df(nclusters(f), ncol(x), fit_model(f)), numeric(1)),
    passes = vapply(fits, function(f) f$passes, integer(1)),
    converged = vapply(fits, function(f) isTRUE(f$converged), logical(1)),
    degenerate = vapply(fits, function(f) isTRUE(f$degenerate), logical(1)),
    row.names = NULL)
  stopped <- vapply(fits, function(f) !is.null(f$degeneracy$stopped) || !is.null(f$stopped),
                    logical(1))
  if (any(stopped)) table$stopped <- unname(stopped)
  # Degenerate fits are not chosen while a sound one is there; fits stopped
  # by their bound never (their criterion could not come near the best).
  bounded <- vapply(fits, function(f) !is.null(f$stopped), logical(1))
  eligible <- !table$degenerate & !bounded
  if (!any(eligible)) {
    eligible[] <- TRUE
    warning(simpleWarning(
      "every fit is degenerate (see the 'degenerate' column); the choice is among them",
      ecall))
  } else if (any(table$degenerate)) {
    warning(simpleWarning(sprintf(paste(
      "the fit%s with k = %s %s degenerate (clusters with the variance parameter on its",
      "lower bound, or (near-)empty clusters) and %s not considered"),
      if (sum(table$degenerate) == 1L) "" else "s",
      paste(k[table$degenerate], collapse = ", "),
      if (sum(table$degenerate) == 1L) "is" else "are",
      if (sum(table$degenerate) == 1L) "was" else "were"), ecall))
  }
  extra <- list()
  if (criterion == "cv") {
    cv <- cv_scores(fits, x, vm, folds, fold_args, use_future, ecall)
    table$cv <- cv$table$cv
    table$cv_se <- cv$table$cv_se
    best <- one_se_choice(table$cv, table$cv_se, eligible)
    extra$cv <- cv
  } else if (criterion == "lrt") {
    lrt <- lrt_steps(fits, vm, B, alpha, eligible, fold_args, use_future, ecall,
                     shared_tree = init != "kmeans")
    table$lrt_p <- lrt$p
    best <- lrt$chosen
    extra$lrt <- lrt
  } else {
    values <- table[[criterion]]
    values[!eligible | !is.finite(values)] <- Inf
    best <- which.min(values)
    if (!length(best) || !is.finite(values[best])) best <- which(eligible)[1]
  }
  # With a model given, the table names each fit's model and the result the
  # chosen one.
  if (by_model) table <- cbind(model = grid$model, table, stringsAsFactors = FALSE)
  structure(c(list(fits = fits, table = table, criterion = criterion, k = k[best],
                   model = if (by_model) grid$model[best], best = fits[[best]], call = call),
              extra, if (!is.null(failures)) list(failed = failures)),
            class = "rivulet_select")
}

# An optimistic bound on the criterion (score, BIC or ICL) that a fit not
# yet converged could reach by maxit passes, from its values[1], values[2], ...
# 'step' passes apart, the last after 'passes' passes: the criterion goes
# on changing by no more than its last change d per step passes until
# maxit, and once two changes are known and the last is the smaller (ratio
# r < 1), for no more than reach_safety times as long as the geometric
# series r / (1 - r) of shrinking changes would take.  -Inf (no bound)
# before two values are known.
reach_bound <- function(values, passes, maxit, step) {
  m <- length(values)
  if (m < 2L || any(!is.finite(values))) return(-Inf)
  d <- abs(diff(values))
  left <- max(0, maxit - passes) / step
  last <- d[m - 1L]
  r <- if (m >= 3L && d[m - 2L] > 0) min(last / d[m - 2L], 1) else 1
  values[m] - last * if (r < 1) min(left, reach_safety * r / (1 - r)) else left
}
reach_safety <- 10

# The second round of the fits of rivulet_select() (see 'early' there):
# fits holds the fits of the first round, some paused (stopped =
# "paused"), of the grid's rows; the target is the best criterion of the
# converged sound fits.  A paused fit whose bound (reach_bound() on the
# criterion after every third pass: the score and BIC are known after every
# pass, ICL only at the pause and the looks) is above the target is stopped
# where it is; the others go on from their last pass (jobs of one_fit(),
# largest k first), with a look every look_passes passes that stops them
# by the same bound.  Returns the fits, the stopped ones with their reason
# in $stopped.
finish_paused <- function(fits, grid, criterion, n, p, maxit, one_fit, seeds, use_future,
                          call, label, with_data) {
  paused <- which(vapply(fits, function(f) identical(f$stopped, "paused"), logical(1)))
  if (!length(paused)) return(fits)
  done <- vapply(fits, function(f) isTRUE(f$converged) && is.null(f$stopped) &&
                   !isTRUE(f$degenerate), logical(1))
  values <- vapply(fits, function(f) fit_criteria(f)[[criterion]], numeric(1))
  finals <- values
  finals[!done | !is.finite(finals)] <- Inf
  target <- min(finals)
  lead <- if (is.finite(target)) grid$k[which.min(finals)]
  why <- function(passes) stop_reason(passes, criterion, target, lead)
  jobs <- list()
  for (i in paused) {
    f <- fits[[i]]
    df <- fit_df(nclusters(f), p, fit_model(f))
    shift <- f$resume$loglik - f$loglik
    tr <- passes_criterion(f$resume, criterion, df, shift, n)
    if (is.finite(target) && !is.null(tr) && reach_bound(tr, f$passes, maxit, 3L) > target) {
      f$stopped <- why(f$passes)
      f$resume <- NULL
      fits[[i]] <- f
      next
    }
    jobs[[length(jobs) + 1L]] <- list(i = i, g = grid[i, ], state = f$resume, shift = shift,
                                      df = df, value = values[i])
  }
  if (!length(jobs)) return(fits)
  order_k <- order(-vapply(jobs, function(j) j$g$k, numeric(1)), seq_along(jobs))
  jobs <- jobs[order_k]
  # One fit left goes on in this session, with all its threads: a future
  # would cost more to start (it carries the data) than it saves.
  again <- run_jobs(jobs, resume_job(one_fit, criterion, n, maxit, target, lead),
                    seeds[vapply(jobs, `[[`, 0L, "i")], use_future && length(jobs) > 1L,
                    call, label = function(r, fit) label(r$g, fit), tolerant = TRUE)
  for (j in seq_along(jobs)) {
    i <- jobs[[j]]$i
    # (A fit whose worker was lost is listed with the failures.)
    if (inherits(again[[j]], "rivulet_failure")) {
      fits[[i]] <- again[[j]]
      next
    }
    f <- with_data(again[[j]])
    # The table of starts of the first round, with the fit on all rows as
    # it ended, and how the fit was made.
    sc <- fits[[i]]$start_scores
    kept <- which(sc$kept)
    sc[kept, c("passes", "loglik", "score", "degenerate")] <-
      list(f$passes, f$loglik, f$score, isTRUE(f$degenerate))
    f$start_scores <- sc
    f[c("rng", "nstart", "init")] <- fits[[i]][c("rng", "nstart", "init")]
    f$resume <- NULL
    fits[[i]] <- f
  }
  fits
}

# The look of the first round of rivulet_select(): every fit not finished
# at its first look pauses.
pause_look <- function(fit) "paused"

# The job of a paused fit r (see finish_paused()): one_fit() going on from
# its state with a look that stops it by its bound.  Made here, so that the
# closures sent to workers hold no more than they use.
resume_job <- function(one_fit, criterion, n, maxit, target, lead) {
  force(one_fit)
  function(r) {
    seen <- r$value
    look <- if (is.finite(target)) function(fit) {
      tr <- passes_criterion(fit, criterion, r$df, r$shift, n)
      if (is.null(tr)) {
        seen <<- c(seen, look_criterion(fit, criterion, r$df, n, r$shift))
        b <- reach_bound(seen, fit$passes, maxit, look_passes)
      } else {
        b <- reach_bound(tr, fit$passes, maxit, 3L)
      }
      if (b > target) stop_reason(fit$passes, criterion, target, lead)
    }
    one_fit(r$g, look = look, resume = r$state)
  }
}

stop_reason <- function(passes, criterion, target, lead)
  sprintf("stopped after %s: its %s cannot come near the best (%s, k = %d)",
          passes_text(passes), criterion, format(target, digits = 10), lead)

# The criterion of a fit on the fitted scale (shift: its log-likelihood's
# shift above the user's) after every third pass up to the last, from its
# traces; NULL for ICL, which needs the memberships.
passes_criterion <- function(fit, criterion, df, shift, n) {
  tr <- switch(criterion,
    score = fit$score_trace + 2 * shift,
    BIC = -2 * (fit$loglik_trace - shift) + df * log(n))
  if (is.null(tr)) NULL else tr[rev(seq(length(tr), 1L, by = -3L))]
}

# The criterion of a fit on the fitted scale that a look of fit_starts()
# sees (shift: its log-likelihood's shift above the user's): as
# fit_criteria() gives it, without the memberships for ICL when the fit
# has none (then its BIC, which ICL is never below).
look_criterion <- function(fit, criterion, df, n, shift) {
  bic <- -2 * (fit$loglik - shift) + df * log(n)
  switch(criterion,
    score = fit$score + 2 * shift,
    BIC = bic,
    ICL = if (is.null(fit$membership)) bic
          else bic - 2 * sum(log(own_membership(fit$membership, fit$cluster))))
}

# The criterion of every fit as a k x model matrix (lower is better).
criterion_matrix <- function(tab, criterion) {
  ks <- sort(unique(tab$k))
  ms <- unique(tab$model)
  m <- matrix(NA_real_, length(ks), length(ms), dimnames = list(k = ks, model = ms))
  m[cbind(match(tab$k, ks), match(tab$model, ms))] <- tab[[criterion]]
  m
}

# One line on how a fit of rivulet_select() ended, for its progress.
fit_outcome <- function(fit) {
  sprintf("%s, %s, log-likelihood %s",
          if (!is.null(fit$degeneracy$stopped)) fit$degeneracy$stopped
          else if (identical(fit$stopped, "paused")) "paused for a look at its bound"
          else if (!is.null(fit$stopped)) fit$stopped
          else if (isTRUE(fit$converged)) "converged" else "not converged",
          passes_text(fit$passes), format(fit$loglik, digits = 10))
}

print.rivulet_select <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  crit <- if (is.null(x$criterion)) "score" else x$criterion
  cat(switch(crit,
    cv = sprintf(paste0(
      "Number of clusters chosen by %d-fold cross-validation: cv is -2 times the\n",
      "log-likelihood of held-out rows (lower is better), cv_se its standard error\n",
      "over the folds\n\n"), nrow(x$cv$heldout)),
    lrt = sprintf(paste0(
      "Number of clusters chosen by bootstrap likelihood-ratio tests (B = %d):\n",
      "lrt_p is the p-value of k against the next k\n\n"), x$lrt$B),
    sprintf("Number of clusters chosen by the %s (lower is better)\n\n", crit)))
  tab <- x$table
  chosen <- tab$k == x$k
  if (!is.null(tab$model)) {
    cat(sprintf("%s by model and number of clusters (lower is better):\n\n", crit))
    print(criterion_matrix(tab, crit), digits = digits + 3L)
    cat(sprintf("\nChosen: model %s, k = %d\n\n", x$model, x$k))
    chosen <- chosen & tab$model == x$model
  }
  # The mark of the chosen k goes first, so that it stays beside k when a
  # wide table is wrapped.
  tab <- cbind(" " = ifelse(chosen, "-->", ""), tab)
  print(tab, digits = digits + 3L, row.names = FALSE)
  cat(sprintf("\nChosen: %sk = %d", if (is.null(tab$model)) "" else
              sprintf("model %s, ", x$model), x$k))
  if (crit == "cv") {
    ok <- is.finite(tab$cv) & !tab$degenerate
    low <- tab$k[ok][which.min(tab$cv[ok])]
    cat(if (length(low) && low == x$k) ", the lowest cv\n"
        else sprintf(paste0(", the smallest k within one standard error of the lowest cv ",
                            "(k = %d)\n"), low))
  } else if (crit == "lrt") {
    i <- which(tab$k == x$k)
    cat(if (i < nrow(tab) && is.finite(tab$lrt_p[i]))
          sprintf(", the first k not rejected against k = %d at level %s (p = %s)\n",
                  tab$k[i + 1L], format(x$lrt$alpha), format(tab$lrt_p[i], digits = 3))
        else if (i < nrow(tab)) sprintf(", as the fit with k = %d is degenerate\n",
                                        tab$k[i + 1L])
        else ", every step being significant\n")
  } else cat("\n")
  if (!is.null(x$failed)) {
    cat("Failed, left out of the choice:\n")
    f <- x$failed
    cat(sprintf("  %sk = %d: %s\n", if (is.null(f$model)) "" else paste0("model ", f$model, ", "),
                f$k, f$message), sep = "")
  }
  if (!is.null(tab$stopped) && any(tab$stopped)) {
    bounded <- unname(vapply(x$fits, function(f) !is.null(f$stopped), logical(1)))
    which_k <- function(i) paste(if (is.null(tab$model)) tab$k[i]
                                 else paste(tab$model[i], tab$k[i]), collapse = ", ")
    if (any(tab$stopped & !bounded))
      cat(sprintf("Stopped early as degenerate after a few passes: k = %s\n",
                  which_k(tab$stopped & !bounded)))
    if (any(bounded))
      writeLines(strwrap(sprintf(paste(
        "Stopped early, not converged: k = %s, whose %s could not come near the best even",
        "at an optimistic bound on the value they could reach by maxit passes; their",
        "values are those at the stop, and they were not considered."), which_k(bounded), crit),
        width = 0.9 * getOption("width")))
  }
  deg <- tab$degenerate
  if (any(deg))
    writeLines(strwrap(sprintf(paste(
      "Not considered: k = %s, degenerate fits (clusters whose variance parameter lies on",
      "its lower bound with measurement variances too small to keep it off, or clusters",
      "of less than half a row's membership): they follow single rows, not groups."),
      paste(tab$k[deg], collapse = ", ")), width = 0.9 * getOption("width")))
  if (nrow(tab) > 1L && x$k == max(tab$k) && x$k < nrow(x$best$membership))
    cat("The chosen k is the largest tried; larger numbers of clusters may score better.\n")
  invisible(x)
}

plot.rivulet_select <- function(x, what = c("criterion", "profiles"), criterion = NULL,
                                xlab = "number of clusters k", ylab = NULL, main = NULL,
                                ...) {
  ecall <- sys.call()
  what <- check_choice(what, c("criterion", "profiles"), "what", ecall)
  if (what == "profiles") {
    plot(x$best, main = main, xlab = if (missing(xlab)) NULL else xlab, ylab = ylab, ...)
    return(invisible(x))
  }
  if (is.null(criterion)) criterion <- if (is.null(x$criterion)) "score" else x$criterion
  tab <- x$table
  # Cross-validated values and p-values are drawn when the selection has them.
  drawn <- c(fit_value_criteria, if (!is.null(tab$cv)) "cv", if (!is.null(tab$lrt_p)) "lrt")
  criterion <- check_choice(criterion, drawn, "criterion", ecall)
  y <- if (criterion == "lrt") tab$lrt_p else tab[[criterion]]
  if (is.null(ylab))
    ylab <- switch(criterion, lrt = "p-value of k against the next k",
                   cv = "cross-validated -2 log-likelihood (lower is better)",
                   sprintf("%s (lower is better)", criterion))
  deg <- if (is.null(tab$degenerate)) rep(FALSE, nrow(tab)) else tab$degenerate
  if (!is.null(tab$model)) {
    # One line per model.
    m <- criterion_matrix(tab, criterion)
    ks <- as.numeric(rownames(m))
    graphics::matplot(ks, m, type = "b", lty = 1, pch = seq_len(ncol(m)),
                      col = seq_len(ncol(m)), xlab = xlab, ylab = ylab, main = main,
                      xaxt = "n", ...)
    graphics::axis(1, at = ks)
    i <- which(tab$k == x$k & tab$model == x$model)
    graphics::points(tab$k[i], y[i], pch = 19, col = "firebrick", cex = 1.4)
    graphics::legend("topright", bty = "n", lty = 1, pch = seq_len(ncol(m)),
                     col = seq_len(ncol(m)),
                     legend = paste0(colnames(m), ifelse(colnames(m) == x$model,
                                                         sprintf(" (chosen: k = %d)", x$k), "")))
    return(invisible(x))
  }
  ylim <- if (criterion == "cv") range(y - tab$cv_se, y + tab$cv_se, finite = TRUE)
          else if (criterion == "lrt") c(0, 1)
  graphics::plot(tab$k, y, type = "b", pch = ifelse(deg, 4, 1), xlab = xlab, ylab = ylab,
                 main = main, xaxt = "n", ylim = ylim, ...)
  graphics::axis(1, at = tab$k)
  if (criterion == "cv") {
    # Error bars of one standard error, and the line under which the
    # one-standard-error rule chooses.
    ok <- is.finite(y) & is.finite(tab$cv_se) & tab$cv_se > 0
    graphics::arrows(tab$k[ok], (y - tab$cv_se)[ok], tab$k[ok], (y + tab$cv_se)[ok],
                     angle = 90, code = 3, length = 0.04, col = "grey40")
    low <- which(!deg & is.finite(y))[which.min(y[!deg & is.finite(y)])]
    if (length(low)) graphics::abline(h = y[low] + tab$cv_se[low], lty = 2, col = "grey40")
  } else if (criterion == "lrt") {
    graphics::abline(h = x$lrt$alpha, lty = 2, col = "grey40")
  }
  i <- which(tab$k == x$k)
  graphics::points(tab$k[i], y[i], pch = 19, col = "firebrick", cex = 1.4)
  graphics::legend("topright", bty = "n", pch = c(19, if (any(deg)) 4),
                   col = c("firebrick", if (any(deg)) "black"),
                   legend = c(sprintf("chosen: k = %d", x$k),
                              if (any(deg)) "degenerate (not considered)"))
  invisible(x)
}

# The chosen fit stands for the selection in the usual methods.
summary.rivulet_select <- function(object, ...) summary(object$best, ...)
predict.rivulet_select <- function(object, ...) predict(object$best, ...)
logLik.rivulet_select <- function(object, ...) logLik(object$best, ...)
fitted.rivulet_select <- function(object, ...) fitted(object$best, ...)
nobs.rivulet_select <- function(object, ...) nobs(object$best, ...)
