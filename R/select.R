# rivulet_select(): fits over a range of cluster numbers, chosen by a
# criterion.

select_criteria <- c("score", "BIC", "ICL")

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
  zmax <- own_membership(fit$membership, fit$cluster)
  c(score = fit$score, BIC = bic, ICL = bic - 2 * sum(log(zmax)))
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
apply_streams <- function(X, FUN, seeds,
                          use_future = requireNamespace("future.apply", quietly = TRUE)) {
  if (use_future)
    return(future.apply::future_lapply(X, FUN, future.seed = seeds, future.scheduling = Inf))
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  lapply(seq_along(X), function(i) {
    assign(".Random.seed", seeds[[i]], envir = globalenv())
    FUN(X[[i]])
  })
}

rivulet_select <- function(x, var = 0, k, criterion = c("score", "BIC", "ICL"), ...) {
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
  if (!is.null(dots$start) && !inherits(dots$start, "hclust"))
    arg_error("start", paste(
      "cannot be a partition or a membership matrix in rivulet_select(): they depend",
      "on k (a tree from hclust() can be given)"), ecall)
  criterion <- check_choice(criterion, select_criteria, "criterion", ecall)
  # Data in a SummarizedExperiment or an ExpressionSet are read once, here:
  # the fits get the matrices.
  held <- container_data(x, dots$assay, dots$var_assay, dots$se_assay, ecall)
  v <- held_variances(held, var, !missing(var), dots$se, ecall)
  if (!is.null(v$var)) var <- v$var
  dots$se <- v$se
  v <- NULL
  x <- held$x
  held <- NULL
  dots$assay <- dots$var_assay <- dots$se_assay <- NULL
  # Data on disk (or fits on workers) are checked by each block-wise fit,
  # which makes its own start values (R/blockfit.R).
  blocks <- blockwise(x, var, dots$se, dots$BPPARAM)
  if (blocks) {
    if (!is.null(dots$blocks$membership))
      arg_error("blocks", "cannot name a membership file in rivulet_select() (one per k)", ecall)
    if (missing(k)) k <- seq_len(min(8L, nrow(x)))
  } else x <- as_data_matrix(x, "x", ecall)
  # Checked here as well, so that a bad value stops before the first fit;
  # the variances of the shared start tree (standard errors squared).
  vm <- if (blocks) NULL
        else if (is.null(dots$se)) as_var_matrix(var, x, "var", ecall, keep_scalar = TRUE)
        else as_var_matrix(dots$se, x, "se", ecall, se = TRUE, keep_scalar = TRUE)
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
  if (!is.null(dots$verbose)) check_flag(dots$verbose, "verbose", ecall)
  init <- if (is.null(dots$init)) start_methods[1]
          else check_choice(dots$init, start_methods, "init", ecall)
  # The agglomerative start does not depend on k: one tree serves every fit.
  # It is made on the data as given (the fits rescale their copy), which
  # gives the same tree, Ward's method being equivariant under scaling.
  if (is.null(dots$start) && init != "kmeans" && !blocks)
    dots$start <- start_tree(x, vm)
  vm <- NULL

  fcall <- call
  fcall[[1L]] <- quote(rivulet)
  fcall$criterion <- NULL
  # Fits on parallel workers use one thread each unless the option
  # rivulet.threads is set: workers times threads would oversubscribe the
  # cores.  (The results do not depend on the number of threads.)
  use_future <- requireNamespace("future.apply", quietly = TRUE)
  threads <- getOption("rivulet.threads")
  if (is.null(threads) && use_future && !inherits(future::plan(), "sequential"))
    threads <- 1L
  one_fit <- function(kk) {
    if (!is.null(threads)) {
      op <- options(rivulet.threads = threads)
      on.exit(options(op))
    }
    # One warning about the degenerate fits is given at the end.
    fit <- withCallingHandlers(
      do.call(rivulet, c(if (is.null(dots$se)) list(x, var, k = kk) else list(x, k = kk),
                         dots)),
      rivulet_degenerate = function(w) invokeRestart("muffleWarning"))
    fit$call <- fcall
    fit$call$k <- kk
    fit
  }
  # The larger k, the longer the fit: they are started first, so that
  # parallel workers end together.  Every k keeps its own random number
  # stream, so that the order does not change the results.
  seeds <- rng_streams(length(k))
  first <- rev(seq_along(k))
  fits <- vector("list", length(k))
  fits[first] <- apply_streams(as.list(k)[first], one_fit, seeds[first], use_future)
  names(fits) <- k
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
  # Degenerate fits are not chosen while a sound one is there.
  eligible <- !table$degenerate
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
  values <- table[[criterion]]
  values[!eligible | !is.finite(values)] <- Inf
  best <- which.min(values)
  if (!length(best) || !is.finite(values[best])) best <- which(eligible)[1]
  structure(list(fits = fits, table = table, criterion = criterion, k = k[best],
                 best = fits[[best]], call = call),
            class = "rivulet_select")
}

print.rivulet_select <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  crit <- if (is.null(x$criterion)) "score" else x$criterion
  cat(sprintf("Number of clusters chosen by the %s (lower is better)\n\n",
              if (crit == "score") "score" else crit))
  tab <- x$table
  tab$chosen <- ifelse(tab$k == x$k, "<--", "")
  names(tab)[names(tab) == "chosen"] <- ""
  print(tab, digits = digits + 3L, row.names = FALSE)
  cat(sprintf("\nChosen: k = %d\n", x$k))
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
    plot(x$best, main = main, ...)
    return(invisible(x))
  }
  if (is.null(criterion)) criterion <- if (is.null(x$criterion)) "score" else x$criterion
  criterion <- check_choice(criterion, select_criteria, "criterion", ecall)
  tab <- x$table
  y <- tab[[criterion]]
  if (is.null(ylab)) ylab <- sprintf("%s (lower is better)", criterion)
  deg <- if (is.null(tab$degenerate)) rep(FALSE, nrow(tab)) else tab$degenerate
  graphics::plot(tab$k, y, type = "b", pch = ifelse(deg, 4, 1), xlab = xlab, ylab = ylab,
                 main = main, xaxt = "n", ...)
  graphics::axis(1, at = tab$k)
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
