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
                    se_assay = NULL, threads = NULL, BPPARAM = NULL, blocks = NULL) {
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
  x <- as_data_matrix(held$x, "x", ecall)
  held <- NULL
  n <- nrow(x)
  p <- ncol(x)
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
  missing_elements <- max(var) == Inf
  if (missing_elements) {
    observed <- var < Inf
    n_obs <- sum(observed)
    empty <- which(rowSums(observed) == 0L)
    # Nor can a column without any observed element have a centre.
    blank <- which(colSums(observed) == 0L)
    observed <- NULL
    if (length(blank))
      arg_error("x", sprintf(
        "has %d column%s without any observed element (the first is column %d%s); remove %s",
        length(blank), if (length(blank) == 1L) "" else "s", blank[1],
        if (is.null(colnames(x))) "" else sprintf(", '%s'", colnames(x)[blank[1]]),
        if (length(blank) == 1L) "it" else "them"), ecall)
    if (length(empty))
      arg_error("x", sprintf(paste(
        "has %d row%s without any observed element (the first is row %d%s); remove",
        "%s or give %s values"), length(empty), if (length(empty) == 1L) "" else "s",
        empty[1], if (is.null(rownames(x))) "" else sprintf(", '%s'", rownames(x)[empty[1]]),
        if (length(empty) == 1L) "it" else "them", if (length(empty) == 1L) "its" else "their"),
        ecall)
  } else {
    n_obs <- as.double(n) * p
  }
  if (!is.null(start) && !is.null(centers))
    arg_error("start", "and 'centers' cannot both be given", ecall)
  if (missing(k)) {
    if (is.null(centers) && (is.null(start) || inherits(start, "hclust")))
      arg_error("k", "is missing: give the number of clusters (or start 'centers')", ecall)
    k <- if (is.null(centers)) ncol(start_weights(start, n, NULL, ecall)) else NROW(centers)
  }
  k <- check_whole(k, "k", 1, n, ecall, what = " (the number of rows of x)")
  if (!is.null(centers)) centers <- check_centers(centers, k, p, ecall)
  if (!is.null(sigma2)) sigma2 <- check_sigma2(sigma2, k, ecall)
  tol <- check_real(tol, "tol", ecall)
  maxit <- check_whole(maxit, "maxit", 1, .Machine$integer.max, ecall)
  rule <- check_choice(rule, c("loglik", "objective"), "rule", ecall)
  del0 <- check_real(del0, "del0", ecall, positive = TRUE)
  nstart <- check_whole(nstart, "nstart", 1, .Machine$integer.max, ecall)
  init <- check_choice(init, start_methods, "init", ecall)
  verbose <- check_flag(verbose, "verbose", ecall)

  # Rescaling (see scale_band): xf, vf and the start values are in units of
  # 'scale'; x and var keep the user's data for the result.  The fitted copy
  # has NA at every missing element, so that values given with an infinite
  # variance count nowhere (the rescaling and the starts included).
  xf <- x
  if (missing_elements && !identical(is.na(x), var == Inf)) xf[var == Inf] <- NA
  vf <- var
  e <- scale_exponent(xf)
  if (abs(e) > scale_limit)
    arg_error("x", sprintf(paste(
      "is on a scale (spread about 2^%d) whose squares are beyond the range of",
      "double precision numbers; rescale it"), e), ecall)
  scale <- if (abs(e) <= scale_band) 1 else 2^e
  if (scale != 1) {
    xf <- xf / scale
    vf <- var / scale / scale
    if (!is.finite(if (missing_elements) max(vf[var < Inf]) else max(vf)))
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
  sp <- if (is.null(sigma2)) NULL else spread_parts(xf)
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
  fits <- fit_starts(xf, vf, k, centers, sigma2, start, init, nstart, tol, del0, rule, maxit,
                     progress = if (verbose) function(label) progress_reporter(label, shift),
                     report = if (verbose) function(label, fit) report_fit(label, fit, shift),
                     call = ecall)
  best <- fits$best
  fits$best <- NULL
  xf <- vf <- NULL

  if (!isTRUE(best$converged))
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
  sigma2 <- best$sigma2 * scale * scale
  names(sigma2) <- labels
  structure(list(
    cluster = cluster,
    centers = centers,
    sigma2 = sigma2,
    membership = membership,
    # The mixing weights of the last membership step: the memberships and
    # the log-likelihood are those at these parameters (predict() gives them
    # again).
    mixweight = stats::setNames(best$mixweight, labels),
    uncertainty = uncertainty,
    score = best$score + 2 * shift,
    loglik = best$loglik - shift,
    passes = best$passes,
    converged = best$converged,
    loglik_trace = best$loglik_trace - shift,
    call = call,
    rule = rule,
    tol = tol,
    scale = scale,
    data = x,
    var = var,
    degenerate = nzchar(best$degeneracy$note),
    degeneracy = best$degeneracy,
    start_scores = fits$start_scores
  ), class = "rivulet")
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

# The closing message of a fit: its outcome, passes, log-likelihood and the
# change made by its last pass.
report_fit <- function(label, fit, shift) {
  tr <- fit$loglik_trace
  change <- if (length(tr) > 1L) format(tr[length(tr)] - tr[length(tr) - 1L], digits = 3)
            else "none, one pass"
  message(sprintf("%s: %s after %s, log-likelihood %s (last change %s)", label,
                  if (isTRUE(fit$converged)) "converged" else "not converged",
                  passes_text(fit$passes), format(fit$loglik - shift, digits = 10), change))
}

# Exponent of the power of 2 nearest to the spread of x (the root of the mean
# of its column variances), computed without overflow; 0 when the spread is
# 0 or undefined (one row).  Large data are measured on evenly spaced rows,
# one column at a time, so that the measurement needs little memory (and no
# random numbers).
scale_exponent <- function(x) {
  sp <- spread_parts(x)
  if (is.null(sp)) return(0L)
  as.integer(round(log2(sp[1]) + 0.5 * log2(sp[2])))
}

# The spread of x as c(m, v): the largest magnitude m of its values and the
# mean v of the column variances of x / m (so that the squared spread is
# m^2 v without overflow); NULL when the spread is 0 or undefined.  Missing
# elements (NA) are left out.
spread_parts <- function(x) {
  n <- nrow(x)
  # min() and max() look at the values in place (abs() would copy them).
  m <- max(-min(x, na.rm = TRUE), max(x, na.rm = TRUE))
  if (!is.finite(m) || m == 0 || n < 2L) return(NULL)
  rows <- even_rows(n, scale_rows)
  v <- mean(vapply(seq_len(ncol(x)), function(j) stats::var(x[rows, j] / m, na.rm = TRUE),
                   numeric(1)), na.rm = TRUE)
  if (!isTRUE(v > 0)) return(NULL)
  c(m, v)
}
