# The parametric bootstrap test of k clusters against more: data simulated
# from the fit with k clusters, every row with its own measurement variances,
# fitted with both numbers of clusters; the p-value is the share of
# simulated likelihood ratios at least as large as the observed one.

# The fits of one simulated data set, as rivulet() fits data: its default
# starts (or those of 'args', the further arguments of the user), quietly.
lrt_refit <- function(x, var, k, args) {
  withCallingHandlers(
    do.call(rivulet, c(list(x, var, k = k), args, list(verbose = FALSE))),
    warning = function(w) invokeRestart("muffleWarning"))
}

# The bootstrap of one step: B data sets from fit0 (with the variances v),
# each fitted with the numbers of clusters of fit0 and fit1; with
# shared_tree, both from one agglomerative start tree of the set, as
# rivulet_select() fits the data.  Returns
# list(statistic, replicates, p.value, failed): the observed likelihood
# ratio statistic 2 (loglik1 - loglik0), the B simulated ones (NA where a
# fit failed), the p-value (1 + #{replicates >= statistic}) / (1 + B') over
# the B' replicates that were fitted, and the number of failures.
lrt_bootstrap <- function(fit0, fit1, v, B, args, use_future, call, shared_tree = FALSE) {
  k0 <- nclusters(fit0)
  k1 <- nclusters(fit1)
  n <- nrow(fit0$membership)
  stat <- 2 * (fit1$loglik - fit0$loglik)
  # A job needs the parameters, not the fits with their data (see run_jobs()).
  model <- fit0[intersect(names(fit0), c("centers", "sigma2", "mixweight", "covariance"))]
  one <- function(b) {
    sim <- simulate_rows(model, v, n)
    attr(sim, "cluster") <- NULL
    if (shared_tree) args$start <- start_tree(sim, v)
    tryCatch(2 * (lrt_refit(sim, v, k1, args)$loglik - lrt_refit(sim, v, k0, args)$loglik),
             error = function(e) NA_real_)
  }
  reps <- unlist(run_jobs(as.list(seq_len(B)), one, rng_streams(B), use_future, call,
                          label = function(b, r) sprintf(
                            "k = %d against %d, simulated set %d of %d", k0, k1, b, B),
                          scheduling = short_jobs))
  ok <- is.finite(reps)
  if (!all(ok))
    warning(simpleWarning(sprintf(paste(
      "%d of the %d simulated sets of the test of k = %d against %d could not be fitted;",
      "the p-value is over the other %d"), sum(!ok), B, k0, k1, sum(ok)), call))
  list(statistic = stat, replicates = reps,
       p.value = (1 + sum(reps[ok] >= stat)) / (1 + sum(ok)), failed = sum(!ok))
}

# The steps of criterion = "lrt" in rivulet_select(): k[i] against k[i + 1]
# in turn, from the smallest k, until the first step whose p-value is
# above alpha; that k is chosen (the largest when every step is
# significant).  A step towards a degenerate fit is not tested: its extra
# clusters fit single rows, and the smaller k is chosen.  Steps after the
# choice are not run (their p-values are NA).
lrt_steps <- function(fits, v, B, alpha, eligible, args, use_future, call, shared_tree) {
  m <- length(fits)
  p <- rep(NA_real_, m)
  steps <- list()
  chosen <- m
  for (i in seq_len(m - 1L)) {
    if (!eligible[i + 1L]) {
      chosen <- i
      break
    }
    if (!eligible[i]) next
    st <- lrt_bootstrap(fits[[i]], fits[[i + 1L]], v, B, args, use_future, call, shared_tree)
    p[i] <- st$p.value
    steps[[as.character(nclusters(fits[[i]]))]] <- st
    if (p[i] > alpha) {
      chosen <- i
      break
    }
  }
  if (!eligible[chosen]) chosen <- which(eligible)[1]
  list(p = p, chosen = chosen, steps = steps, B = B, alpha = alpha)
}

rivulet_lrt <- function(fit0, fit1, B = 99L, ...) {
  ecall <- sys.call()
  for (a in c("fit0", "fit1")) {
    f <- get(a)
    if (!inherits(f, "rivulet")) arg_error(a, "must be a fit of rivulet()", ecall)
    if (is.null(f$data))
      arg_error(a, "must hold its data (a fit of rivulet() does)", ecall)
  }
  if (!identical(dim(fit0$data), dim(fit1$data)) ||
      !isTRUE(all.equal(fit0$data, fit1$data)) || !isTRUE(all.equal(fit0$var, fit1$var)))
    arg_error("fit1", "must be a fit of the same data and variances as 'fit0'", ecall)
  if (nclusters(fit1) <= nclusters(fit0))
    arg_error("fit1", "must have more clusters than 'fit0'", ecall)
  B <- check_whole(B, "B", 1, 1e6, ecall)
  args <- list(...)
  if (length(args) && (is.null(names(args)) || any(names(args) == "")))
    arg_error("...", "must be named arguments of rivulet()", ecall)
  bad <- setdiff(names(args), setdiff(names(formals(rivulet)),
                                      c("x", "var", "k", "se", "verbose", "centers",
                                        "sigma2", "start")))
  if (length(bad)) arg_error(bad[1], "is not an argument of rivulet() that applies here", ecall)
  st <- lrt_bootstrap(fit0, fit1, fit0$var, B, args,
                      requireNamespace("future.apply", quietly = TRUE), ecall)
  k0 <- nclusters(fit0)
  k1 <- nclusters(fit1)
  structure(list(
    statistic = c(LR = st$statistic), parameter = c(B = sum(is.finite(st$replicates))),
    p.value = st$p.value,
    method = "Parametric bootstrap likelihood-ratio test of the number of clusters",
    data.name = sprintf("fits with k = %d and k = %d", k0, k1),
    null.value = c("number of clusters" = k0), alternative = "greater",
    replicates = st$replicates, failed = st$failed), class = "htest")
}
