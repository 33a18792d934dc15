# rivulet(): the user-level clustering function.

# Lower bound of the variance parameters in the compiled fit; start values
# are floored there.  Its value comes from the compiled code when the
# package is loaded (see R/zzz.R).
sigma2_floor <- NA_real_

# The fit is made on data whose spread is near 1: the lower bound of the
# variance parameters is absolute, and the compiled optimizer of the variance
# parameters stops short of their optimum when they are large (from some
# hundreds on).  Data whose spread is within 2^-2.5 to 2^2.5 are fitted as
# they are; others are divided by the power of 2 nearest to their spread
# (exactly, so that the fit does not depend on their scale) and the results
# multiplied back.
scale_band <- 2L
scale_limit <- 500L
# Largest number of rows on which the spread is measured.
scale_rows <- 1000L

rivulet <- function(x, var = 0, k, centers = NULL, sigma2 = NULL, tol = 1e-8,
                    maxit = 500L, rule = c("loglik", "objective"), del0 = 1e-4,
                    nstart = 5L, start = NULL, init = c("screen", "kmeans", "hclust"),
                    verbose = TRUE, se = NULL, assay = NULL, var_assay = NULL,
                    se_assay = NULL, threads = NULL, model = "VII", BPPARAM = NULL,
                    blocks = NULL, accelerate = TRUE, start_jobs = FALSE) {
  call <- match.call()
  ecall <- sys.call()
  held <- container_data(x, assay, var_assay, se_assay, ecall)
  v <- held_variances(held, var, !missing(var), se, ecall)
  var <- v$var
  se <- v$se
  v <- NULL
  # Data on disk, or workers: the fit block by block (R/blockfit.R).
  if (blockwise(held$x, var, se, BPPARAM))
    return(fit_blockwise(held$x, var, se, given_arguments(environment()), call, ecall))
  # Data in memory are fitted in memory: 'blocks' is checked as for a
  # block-wise fit, and a membership file, which only a block-wise fit
  # writes, is refused rather than left unwritten.
  if (!is.null(check_blocks(blocks, ecall)$membership))
    arg_error("blocks", paste(
      "names a membership file, which only a block-wise fit writes (data on disk, or",
      "workers given by BPPARAM); a fit of data in memory returns its memberships"), ecall)
  x <- as_data_matrix(held$x, "x", ecall)
  held <- NULL
  n <- nrow(x)
  p <- ncol(x)
  # One error covariance matrix per row (an n x p x p array, for the full
  # models): its diagonal stands for var in the checks, the rescaling and
  # the starts, and the fit takes the matrices.
  vcov <- NULL
  if (is.null(se) && length(dim(var)) == 3L) {
    valid <- is.character(model) && length(model) == 1L && model %in% model_names()
    full <- valid && model_info(model, 1L, 1L)$family == "full"
    shaped <- identical(as.integer(dim(var)), c(n, p, p))
    if (full || (shaped && isTRUE(attr(var, "centred_means")))) {
      vcov <- as_error_covariance(var, x, ecall)
      # The spherical and diagonal models take the variances of the centred
      # means of a replicate summary, the diagonals of their covariances.
      if (!full) vcov$cov <- NULL
      var <- vcov$diag
      vcov <- vcov$cov
    } else if (valid && shaped) {
      arg_error("var", sprintf(paste(
        "given as error covariance matrices serves the full models (\"EEE\", \"VVV\");",
        "for model \"%s\" give the variances (their diagonals) as a matrix"), model), ecall)
    }
  }
  if (is.null(se)) {
    var <- as_var_matrix(var, x, "var", ecall, keep_scalar = TRUE)
  } else {
    var <- as_var_matrix(se, x, "se", ecall, se = TRUE, keep_scalar = TRUE)
    se <- NULL
  }
  # Elements with infinite variance (NA in x among them) are missing: they
  # drop out of every term of the fit.  A row without any observed element
  # would carry no information about its cluster; it is refused rather than
  # given the mixing weights as memberships, so that every row of the result
  # was fitted.
  # One threaded pass over x and var gives what the checks and the
  # rescaling below need (see src/host/scan.cpp).
  s <- scan_data(x, if (length(var) == 1L) NULL else var)
  missing_elements <- s[["var_max"]] == Inf
  if (missing_elements) {
    n_obs <- s[["observed"]]
    n_empty <- s[["empty_rows"]]
    empty1 <- s[["first_empty_row"]]
    # Nor can a column without any observed element have a centre.
    n_blank <- s[["blank_cols"]]
    blank1 <- s[["first_blank_col"]]
    if (n_blank)
      arg_error("x", sprintf(
        "has %d column%s without any observed element (the first is column %d%s); remove %s",
        n_blank, if (n_blank == 1) "" else "s", blank1,
        if (is.null(colnames(x))) "" else sprintf(", '%s'", colnames(x)[blank1]),
        if (n_blank == 1) "it" else "them"), ecall)
    if (n_empty)
      arg_error("x", sprintf(paste(
        "has %d row%s without any observed element (the first is row %d%s); remove",
        "%s or give %s values"), n_empty, if (n_empty == 1) "" else "s",
        empty1, if (is.null(rownames(x))) "" else sprintf(", '%s'", rownames(x)[empty1]),
        if (n_empty == 1) "it" else "them", if (n_empty == 1) "its" else "their"),
        ecall)
  } else {
    n_obs <- as.double(n) * p
  }
  centers_given <- !is.null(centers)
  start_given <- !is.null(start) && !inherits(start, "hclust")
  if (inherits(start, "hclust")) init <- "hclust"
  if (!is.null(start) && !is.null(centers))
    arg_error("start", "and 'centers' cannot both be given", ecall)
  if (missing(k)) {
    if (is.null(centers) && (is.null(start) || inherits(start, "hclust")))
      arg_error("k", "is missing: give the number of clusters (or start 'centers')", ecall)
    k <- if (is.null(centers)) ncol(start_weights(start, n, NULL, ecall)) else NROW(centers)
  }
  k <- check_whole(k, "k", 1, n, ecall, what = " (the number of rows of x)")
  if (!is.null(centers)) centers <- check_centers(centers, k, p, ecall)
  model <- check_choice(model, model_names(), "model", ecall)
  info <- model_info(model, k, p)
  if (!is.null(vcov) && info$family != "full")
    arg_error("var", sprintf(paste(
      "given as one error covariance matrix per row serves the full models (EEE, VVV),",
      "not %s"), model), ecall)
  if (info$family == "full") {
    if (!is.null(sigma2))
      arg_error("sigma2", sprintf(
        "cannot be given for model %s (its start covariances come from the start partition)",
        model), ecall)
  }
  if (!is.null(sigma2))
    sigma2 <- check_sigma2(sigma2, info$nvar, ecall,
                           what = if (model == "VII") "k"
                                  else sprintf("the %d variance parameters of model %s",
                                               info$nvar, model))
  tol <- check_real(tol, "tol", ecall)
  maxit <- check_whole(maxit, "maxit", 1, .Machine$integer.max, ecall)
  rule <- check_choice(rule, c("loglik", "objective"), "rule", ecall)
  if (rule == "objective" && info$family == "full")
    arg_error("rule", sprintf(paste(
      "\"objective\" is the variance step's objective, which model %s (fitted by the",
      "deconvolution EM, without that step) does not have; use \"loglik\""), model), ecall)
  del0 <- check_real(del0, "del0", ecall, positive = TRUE)
  nstart <- check_whole(nstart, "nstart", 1, .Machine$integer.max, ecall)
  init <- check_choice(init, start_methods, "init", ecall)
  verbose <- check_flag(verbose, "verbose", ecall)
  accelerate <- check_flag(accelerate, "accelerate", ecall)
  start_jobs <- check_start_jobs(start_jobs, ecall)

  # Rescaling (see scale_band): xf, vf and the start values are in units of
  # 'scale'; x and var keep the user's data for the result.  The fitted copy
  # has NA at every missing element, so that values given with an infinite
  # variance count nowhere (the rescaling and the starts included).
  xf <- x
  if (missing_elements && s[["var_inf_observed_x"]] == 1) xf[var == Inf] <- NA
  vf <- var
  # The largest magnitude of the fitted values, and the largest variance of
  # an observed element.
  xf_max <- max(-s[["obs_x_min"]], s[["obs_x_max"]])
  vf_max <- if (length(var) == 1L) var else s[["obs_var_max"]]
  s <- NULL
  e <- scale_exponent(xf, xf_max)
  if (abs(e) > scale_limit)
    arg_error("x", sprintf(paste(
      "is on a scale (spread about 2^%d) whose squares are beyond the range of",
      "double precision numbers; rescale it"), e), ecall)
  scale <- if (abs(e) <= scale_band) 1 else 2^e
  if (scale != 1) {
    xf <- xf / scale
    vf <- var / scale / scale
    if (!is.finite(vf_max / scale / scale))
      arg_error("var", "is too large against the spread of 'x' (rescale both)", ecall)
    if (!is.null(centers)) centers <- centers / scale
    if (!is.null(sigma2)) {
      sigma2 <- sigma2 / scale / scale
      if (!all(is.finite(sigma2)))
        arg_error("sigma2", "is too large against the spread of 'x'", ecall)
    }
  }
  # Start variances far above the spread of the data make every cluster
  # cover all rows alike at the first pass, and the fit stays where the
  # clusters coincide; no variance parameter of a fit exceeds the variance
  # of the data by much.  Larger starts are brought down to ten times it.
  sp <- if (is.null(sigma2)) NULL else spread_parts(xf, xf_max / scale)
  if (!is.null(sp)) {
    cap <- 10 * sp[1] * sp[1] * sp[2]
    if (any(sigma2 > cap)) {
      message(sprintf(paste(
        "Start values of 'sigma2' above %s, ten times the variance of the data,",
        "are brought down to it"), format(cap * scale * scale, digits = 3)))
      sigma2 <- pmin(sigma2, cap)
    }
  }
  # Every element's density in the user's units is that in the fitted units
  # divided by the scale.
  shift <- n_obs * log(scale)
  # The start values leave missing elements out (see R/starts.R).
  # The engine reads its number of threads from the option (see
  # engine_threads()); a given 'threads' sets it for this fit only.
  if (!is.null(threads)) {
    threads <- check_whole(threads, "threads", 1, 1024, ecall)
    old_threads <- options(rivulet.threads = threads)
    on.exit(options(old_threads), add = TRUE)
  }
  # The state of the random number generator at the start, with which
  # set.seed()-free reruns give the same fit (see ?rivulet, Value).
  rng <- list(kind = RNGkind(),
              seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
                get(".Random.seed", envir = globalenv()))
  progress <- if (verbose) function(label) progress_reporter(label, shift)
  report <- if (verbose) function(label, fit, screening = FALSE)
    report_fit(label, fit, shift, screening)
  prepared <- NULL
  if (info$family == "full" && is.null(getOption("rivulet.resume"))) {
    # A full model starts from the fit of its diagonal counterpart (VVI for
    # VVV, EEI for EEE), made with the usual starts: the deconvolution EM
    # rises from there, so that the full fit is at least as good as the
    # diagonal one, where from the starts' partitions it could stop below
    # it (its passes crawl when the clusters overlap).
    diagonal <- if (info$nvar == p * p) "EEI" else "VVI"
    # (rivulet_select()'s looks are at the full fit, not at this one.)
    op <- options(rivulet.look = NULL)
    d <- fit_starts(xf, vf, k, centers, NULL, start, init, nstart, tol, del0, "loglik", maxit,
                    progress = progress, report = report, call = ecall, model = diagonal,
                    accelerate = accelerate, jobs = start_jobs)$best
    options(op)
    prepared <- list(list(centers = d$centers,
                          sigma2 = diagonal_covariances(d$sigma2, diagonal, k, p),
                          mixweight = d$mixweight, method = sprintf("the %s fit", diagonal)))
    d <- NULL
  }
  fits <- fit_starts(xf, vf, k, centers, sigma2, start, init, nstart, tol, del0, rule, maxit,
                     progress = progress, report = report, call = ecall, model = model,
                     vcov = if (!is.null(vcov)) vcov / scale / scale, prepared = prepared,
                     accelerate = accelerate, jobs = start_jobs)
  best <- fits$best
  fits$best <- NULL
  xf <- vf <- NULL

  # (A fit stopped early as degenerate says so in its degeneracy.)
  if (!isTRUE(best$converged) && is.null(best$degeneracy$stopped) && is.null(best$stopped))
    warning(simpleWarning(sprintf(
      "the fit with k = %d did not converge in %s ('maxit'); the result is that of the last pass",
      k, passes_text(maxit)), ecall))

  labels <- as.character(seq_len(k))
  rn <- rownames(x)
  # Take the parts out of the routine's list one by one, so that naming them
  # does not copy them.
  membership <- best$membership
  best$membership <- NULL
  dimnames(membership) <- list(rn, labels)
  cluster <- best$cluster
  best$cluster <- NULL
  names(cluster) <- rn
  uncertainty <- 1 - own_membership(membership, cluster)
  names(uncertainty) <- rn
  centers <- best$centers * scale
  dimnames(centers) <- list(labels, colnames(x))
  variance <- best$sigma2 * scale * scale
  shape <- fit_shape(model, variance, k, p, labels, colnames(x))
  sigma2 <- shape$sigma2
  names(sigma2) <- labels
  fit <- fit_result(best, shift, labels, cluster, centers, sigma2, membership, uncertainty,
                    call, rule, tol, scale, x, var, fits$start_scores,
                    n = n,
                    p = p,
                    k = k,
                    df = fit_df(k, p, model),
                    nstart = nrow(fits$start_scores),
                    init = if (centers_given) "centers" else if (start_given) "start" else init,
                    rng = rng,
                    version = getNamespaceVersion("rivulet")[[1L]])
  # The model and the cluster covariances (for VII these only add to the
  # fields above, which stay as they were).
  fit$model <- model
  if (model != "VII") fit$variance <- variance
  if (!is.null(vcov)) fit$error_covariance <- vcov
  fit$covariance <- shape$covariance
  # A fit stopped by rivulet_select()'s look (see fit_starts()), with what
  # it needs to go on.
  if (!is.null(best$stopped)) {
    fit$stopped <- best$stopped
    fit$resume <- best[c("centers", "sigma2", "mixweight", "passes", "loglik_trace",
                         "score_trace", "evaluations", "loglik")]
  }
  fit
}

# The "rivulet" object of a fit: the engine's result 'engine' (on the fitted
# scale; shift the log-density shift of the rescaling) with the fit's
# clusters, parameters (user's scale) and memberships, how it was made, and
# the further entries in '...' (in their order).
fit_result <- function(engine, shift, labels, cluster, centers, sigma2, membership,
                       uncertainty, call, rule, tol, scale, data, var, start_scores, ...) {
  structure(c(list(
    cluster = cluster,
    centers = centers,
    sigma2 = sigma2,
    membership = membership,
    # The mixing weights of the last membership step: the memberships and
    # the log-likelihood are those at these parameters (predict() gives them
    # again).
    mixweight = stats::setNames(engine$mixweight, labels),
    uncertainty = uncertainty,
    score = engine$score + 2 * shift,
    loglik = engine$loglik - shift,
    passes = engine$passes,
    converged = engine$converged,
    loglik_trace = engine$loglik_trace - shift,
    call = call,
    rule = rule,
    tol = tol,
    scale = scale,
    data = data,
    var = var,
    degenerate = nzchar(engine$degeneracy$note),
    degeneracy = engine$degeneracy,
    start_scores = start_scores), list(...)), class = "rivulet")
}

# The error covariance matrices of the rows, an n x p x p array: numeric,
# of the shape of x, symmetric on every row's observed columns (those with
# a finite diagonal; the other entries are not used), as list(cov, diag).
as_error_covariance <- function(var, x, call) {
  n <- nrow(x)
  p <- ncol(x)
  if (!is.numeric(var) || !identical(as.integer(dim(var)), c(n, p, p)))
    arg_error("var", sprintf(
      "given as an array must be n x p x p (%d x %d x %d), one error covariance matrix per row",
      n, p, p), call)
  storage.mode(var) <- "double"
  attr(var, "centred_means") <- NULL
  # An element missing in x (NA) is missing from its row's matrix too.
  for (c in seq_len(p)) {
    na <- which(is.na(x[, c]))
    if (length(na)) {
      var[na, c, ] <- 0
      var[na, , c] <- 0
      var[na, c, c] <- Inf
    }
  }
  d <- matrix(0, n, p, dimnames = dimnames(x))
  for (c in seq_len(p)) d[, c] <- var[, c, c]
  if (anyNA(d) || any(d < 0))
    arg_error("var", "has a negative or NA variance on the diagonal of an error covariance", call)
  obs <- d < Inf
  for (a in seq_len(p)) for (b in seq_len(p)) {
    both <- obs[, a] & obs[, b]
    if (any(!is.finite(var[both, a, b])) || any(var[both, a, b] != var[both, b, a]))
      arg_error("var", sprintf(paste(
        "has error covariance matrices that are not finite and symmetric on their observed",
        "columns (columns %d and %d)"), a, b), call)
    var[!both, a, b] <- if (a == b) Inf else 0
  }
  list(cov = var, diag = d)
}

# sigma2 and the p x p x k covariance array of a fit from its model's
# variance parameters (user's scale).  sigma2 is each cluster's variance
# for the spherical models and the mean of its column variances otherwise.
fit_shape <- function(model, variance, k, p, labels, columns) {
  info <- model_info(model, k, p)
  if (info$family == "full") {
    ncov <- info$nvar / (p * p)
    cov <- array(variance, c(p, p, ncov))[, , info$param[, 1], drop = FALSE]
    dimnames(cov) <- list(columns, columns, labels)
    return(list(sigma2 = apply(cov, 3, function(s) mean(diag(s))), covariance = cov))
  }
  diag_var <- matrix(variance[info$param], k, p)
  cov <- array(0, c(p, p, k), dimnames = list(columns, columns, labels))
  for (j in seq_len(k)) cov[, , j][cbind(seq_len(p), seq_len(p))] <- diag_var[j, ]
  list(sigma2 = if (info$spherical) diag_var[, 1] else rowMeans(diag_var), covariance = cov)
}

# "1 pass", "2 passes".
passes_text <- function(n) sprintf("%d pass%s", n, if (n == 1L) "" else "es")

# Progress of a fit, for fit_engine(): a message with the pass count and the
# change of the log-likelihood (in the user's units: 'shift' is subtracted)
# at most every 'every' seconds (option rivulet.progress_interval, 2 by
# default), so that short fits stay quiet until report_fit() and long ones
# show that they are moving.
progress_reporter <- function(label, shift,
                              every = getOption("rivulet.progress_interval", 2)) {
  last <- proc.time()[[3L]]
  previous <- NA_real_
  function(pass, loglik) {
    now <- proc.time()[[3L]]
    if (now - last >= every) {
      message(sprintf("%s: pass %d, log-likelihood %s (change %s)", label, pass,
                      format(loglik - shift, digits = 10),
                      format(loglik - previous, digits = 3)))
      last <<- now
    }
    previous <<- loglik
  }
}

# The closing message of a fit: its outcome ("stopped ... (screening)" for
# a run that the screening of the starts ended on purpose), passes,
# log-likelihood and the change made by its last pass; without a fit, the
# label is the message (the choice among the starts).
report_fit <- function(label, fit, shift, screening = FALSE) {
  if (is.null(fit)) return(message(label))
  tr <- fit$loglik_trace
  change <- if (length(tr) > 1L) format(tr[length(tr)] - tr[length(tr) - 1L], digits = 3)
            else "none, one pass"
  message(sprintf("%s: %s after %s%s, log-likelihood %s (last change %s)", label,
                  if (isTRUE(fit$converged)) "converged"
                  else if (screening) "stopped" else "not converged",
                  passes_text(fit$passes), if (screening) " (screening)" else "",
                  format(fit$loglik - shift, digits = 10), change))
}

# Exponent of the power of 2 nearest to the spread of x (the root of the mean
# of its column variances), computed without overflow; 0 when the spread is
# 0 or undefined (one row).  Large data are measured on evenly spaced rows,
# one column at a time, so that the measurement needs little memory (and no
# random numbers).  m is the largest magnitude of the values of x, when known.
scale_exponent <- function(x, m = NULL) {
  sp <- spread_parts(x, m)
  if (is.null(sp)) return(0L)
  as.integer(round(log2(sp[1]) + 0.5 * log2(sp[2])))
}

# The spread of x as c(m, v): the largest magnitude m of its values and the
# mean v of the column variances of x / m (so that the squared spread is
# m^2 v without overflow); NULL when the spread is 0 or undefined.  Missing
# elements (NA) are left out.  m is the largest magnitude, when known.
spread_parts <- function(x, m = NULL) {
  n <- nrow(x)
  # min() and max() look at the values in place (abs() would copy them).
  if (is.null(m)) m <- suppressWarnings(max(-min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
  if (!is.finite(m) || m == 0 || n < 2L) return(NULL)
  rows <- even_rows(n, scale_rows)
  v <- mean(vapply(seq_len(ncol(x)), function(j) stats::var(x[rows, j] / m, na.rm = TRUE),
                   numeric(1)), na.rm = TRUE)
  if (!isTRUE(v > 0)) return(NULL)
  c(m, v)
}
