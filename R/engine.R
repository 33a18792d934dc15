# The fitting engine behind rivulet(), predict() and rivulet_select().
#
# fit_engine(x, var, k, centers, sigma2, mixweight, tol, del0, rule, maxit,
#            progress, threads, model, accelerate)
#   x          n x p double matrix; an element whose measurement variance is
#              Inf is missing (its value is not used and may be NA).
#   var        one non-negative number for every element, or an n x p double
#              matrix of non-negative values, Inf for a missing element.
#   k          number of clusters; centers k x p; sigma2 the model's
#              variance parameters (start values; one per cluster for VII,
#              see model_info()); mixweight length k or NULL (equal weights).
#   tol, del0  relative tolerance of the stopping rule; the optimizer's del0.
#   rule       "loglik" or "objective" (see ?rivulet).
#   maxit      largest number of passes; 0 gives the memberships, clusters
#              and log-likelihood at the given parameters, with mixweight
#              (of the fit that made them) taken exactly as given, and no
#              pass (score NaN, passes 0).
#   progress   NULL or function(pass, loglik) called after every pass.
#   threads    number of threads.
#   model      a name from the model table (model_names()).
#   accelerate TRUE: the accelerated loop (jumps along the path of the
#              passes, each kept only where the log-likelihood is at least
#              that of the pass before it; see src/host/engine/loop.cpp),
#              FALSE: plain passes.
# Returns list(cluster, centers, sigma2, membership, mixweight, score, loglik,
#              loglik_trace, passes, converged), and also score_trace (the
#              score after every pass, as loglik_trace has the
#              log-likelihood), evaluations (the
#              evaluation points of the variance step, one count per pass),
#              threads (the number of threads used) and start_sigma2 (the
#              start variances used: a start above 100 times the mean
#              squared deviation of the data from their column means is
#              brought down to that spread, since from there every first
#              membership would be 1/k).
#
# The compiled engine fits the same model with the same optimizer as
# rivulet_c, faster (see src/host/engine/loop.h); its results agree with
# rivulet_c's to the accuracy of the fit, not bit for bit.  The memberships,
# mixing weights and log-likelihood returned are those at the final
# parameters.  converged is FALSE for a fit whose variance parameters never
# moved from their start values (unless those are on the lower bound 1e-5).
# Results do not depend on the number of threads; small fits run serially.
fit_engine <- function(x, var, k, centers, sigma2, mixweight = NULL, tol, del0,
                       rule = "loglik", maxit, progress = NULL,
                       threads = engine_threads(), model = "VII", accelerate = FALSE) {
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(rivulet_engine_c, x, var, model, as.integer(k), centers, sigma2, mixweight,
        as.double(tol), as.double(del0), as.character(rule), as.integer(maxit),
        progress, as.integer(threads), isTRUE(accelerate))
}

# The number of logical cores, counted once per session: on Linux the count
# starts a shell, which costs a small fit of several starts more than its
# fits.
core_count <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) cores <<- parallel::detectCores(logical = TRUE)
    cores
  }
})

# Default number of threads of the engine, after the convention of threaded
# R packages: the option rivulet.threads when set, else the environment
# variable RIVULET_NUM_THREADS, else half of the logical cores, at most 8 and
# at most the option mc.cores when it is set (parallel workers, for example
# those of the future framework, set it to 1, so that fits run there do not
# each take several cores); never more than OMP_THREAD_LIMIT or
# OMP_NUM_THREADS when they are set, and at most 2 under R CMD check's core
# limit (_R_CHECK_LIMIT_CORES_).
engine_threads <- function() {
  as_count <- function(v) {
    v <- suppressWarnings(as.integer(v))
    if (length(v) == 1L && !is.na(v) && v >= 1L) v else NA_integer_
  }
  n <- as_count(getOption("rivulet.threads"))
  if (is.na(n)) n <- as_count(Sys.getenv("RIVULET_NUM_THREADS"))
  if (is.na(n)) {
    cores <- as_count(core_count())
    n <- if (is.na(cores)) 1L else min(8L, max(1L, cores %/% 2L))
    mc <- as_count(getOption("mc.cores"))
    if (!is.na(mc)) n <- min(n, mc)
  }
  for (limit in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    l <- as_count(Sys.getenv(limit))
    if (!is.na(l)) n <- min(n, l)
  }
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "false"))
    n <- min(n, 2L)
  usable_threads(n)
}

# The number of threads, at most n, that the engine can have: the OpenMP
# runtime ends the process when it cannot create the threads of a parallel
# region, so they are tried first (rivulet_usable_threads_c, which makes
# and joins them as the runtime would).  With fewer, the fit runs on those
# with a warning; without even one further thread, serially with a
# warning; an error when not even the attributes of a thread can be set
# up; one in a fork of a session.  The runtime keeps the threads of a
# region for the next ones, so a number once had is not tried again in the
# session.
usable_threads <- local({
  had <- 1L
  function(n, call = NULL) {
    if (n <= had) return(n)
    got <- .Call(rivulet_usable_threads_c, as.integer(n))
    # A fork of this session (a forked worker) runs on one thread: the
    # OpenMP runtime's threads do not survive fork() (src/host/threads.h).
    if (got == -1L) return(1L)
    if (got < 1L)
      stop(simpleError(sprintf(
        "no thread can be created for the fit (%d wanted); check the system's limits", n),
        call))
    if (got < n)
      warning(simpleWarning(sprintf(paste(
        "only %d of the %d threads wanted could be created (a memory or process",
        "limit); the fit runs on %d (set fewer with threads = or",
        "options(rivulet.threads =))"), got, n, got), call))
    else had <<- n
    got
  }
})
