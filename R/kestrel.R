# kestrel(): the SQP optimizer as a general nonlinear-programming solver.
#
# The optimizer is handed the problem in its own units: variables divided by
# xsc, the objective by fnscale and each constraint by consc, all three
# measured at the start unless given (src/host/kestrel_problem.cpp says how),
# so that its absolute tolerances are relative to the problem's sizes.  Its
# end point is accepted as a solution only where a first-order test in those
# units holds at a feasible point; the constraints are declared infeasible
# only after a phase-one problem (kestrel_phase_one) found no feasible point.

# The control entries, one row each: the default and the check, a function
# of the value and of k (kestrel_control's checkers and the problem's
# context), returning the value in the form the compiled code reads.  The
# rows are checked in this order (del0 reads tau0, trace_dir reads
# trace_files).  A new entry is a row here, a row in src/host/
# kestrel_controls.h (or a read of its own in kestrel_r.cpp, as xsc, consc
# and fnscale) and an item on the help page.
kestrel_controls <- list(
  # The optimizer keeps a table row per iteration and the sides hit by each
  # trial step, so both limits size memory.
  maxit = list(4000L, function(v, k) k$whole(v, 1, 1e6)),
  # A step-size search needs at least two trial steps (the full step and one
  # reduction); fewer is refused rather than quietly raised.
  nstep = list(20L, function(v, k) k$whole(v, 2, 1000)),
  epsx = list(1e-5, function(v, k) k$positive(v, below = 1)),
  tau0 = list(1, function(v, k) k$positive(v, below = 1e10)),
  del0 = list(NULL, function(v, k) kestrel_check_del0(v, k)),
  difftype = list(1L, function(v, k) k$whole(v, 1, 3)),
  # Smaller accuracies make the difference steps vanish in rounding, so that
  # every difference gradient is zero; so do smaller taubnd (which is in
  # units of the variables' scale factors).
  epsfcn = list(1e-16, function(v, k) k$positive(v, below = 1, at_least = 1e-20)),
  taubnd = list(1, function(v, k) k$positive(v, at_least = 1e-10)),
  epsdif = list(1e-8, function(v, k) k$positive(v, below = 1)),
  # NULL: measured at the start (the sizes of the variables, of the
  # objective's gradient, of the constraints' gradients).
  xsc = list(NULL, function(v, k) if (is.null(v)) NULL else kestrel_check_xsc(v, k)),
  fnscale = list(NULL, function(v, k) if (is.null(v)) NULL else k$nonzero(v)),
  consc = list(NULL, function(v, k) if (is.null(v)) NULL else kestrel_check_consc(v, k)),
  trace = list(0L, function(v, k) k$whole(if (is.logical(v) && length(v) == 1L && !is.na(v))
                                             as.integer(v) else v, 0, 1)),
  REPORT = list(1L, function(v, k) k$whole(v, 1, 1e6)),
  trace_files = list(FALSE, function(v, k) k$flag(v)),
  trace_dir = list(NULL, function(v, k) kestrel_check_dir(v, k)),
  name = list("kestrel", function(v, k) k$text(v)),
  te1 = list(FALSE, function(v, k) k$flag(v)),
  te2 = list(FALSE, function(v, k) k$flag(v)),
  te3 = list(FALSE, function(v, k) k$flag(v)),
  intakt = list(FALSE, function(v, k) k$flag(v)))

kestrel_control_defaults <- function() lapply(kestrel_controls, `[[`, 1L)

# The argument names of the entries in the checkers' messages.
kestrel_control_args <- stats::setNames(paste0("control$", names(kestrel_controls)),
                                        names(kestrel_controls))

# tau0 only decides when the restoration phase ends; the activity thresholds
# derive from del0, and the smallest of them (about 1e-6 del0) decides when
# the optimizer takes a point for feasible.  del0 above 1 would let it stop
# at points that violate the constraints by more than the feasibility
# tolerance, so it is refused, and its default (tau0 / 2) is capped.
kestrel_check_del0 <- function(v, k) {
  v <- if (is.null(v)) min(k$ctl$tau0, 2) / 2 else k$positive(v)
  if (v > 1)
    k$fail(sprintf(
      "must be at most 1 (larger activity thresholds let points that violate the constraints pass for feasible); it is %s",
      format(v)))
  v
}

# Given scale factors are taken as they are, within a range: a factor far
# below the size of the variable shrinks its gradient so much that the
# optimizer's tests pass at the start, and beyond 1e20 the scaled point
# overflows.  The size of a variable is |par|, or the width of its range
# when that is below 1.  (Measured factors, the default, need no check.)
kestrel_check_xsc <- function(xsc, k) {
  n <- length(k$par)
  if (!is.numeric(xsc) || !(length(xsc) %in% c(1L, n)))
    k$fail(sprintf("must be one number or %d numbers (one per parameter)", n))
  if (!all(is.finite(xsc)) || any(xsc <= 0))
    k$fail("must contain positive finite scale factors only")
  xsc <- rep_len(as.double(xsc), n)
  width <- pmin(1, k$upper - k$lower)
  bad <- which(xsc < 1e-100 | xsc > 1e100 | xsc < 1e-6 * pmax(abs(k$par), width))
  if (length(bad))
    k$fail(sprintf(
      "must be of the size of the variables: parameter %d is %s with scale factor %s (a scale factor must lie in 1e-100..1e100 and be at least 1e-6 times the larger of |par| and the width of the variable's range, or 1 for a range of width 1 or more)",
      bad[1], format(k$par[bad[1]]), format(xsc[bad[1]])))
  xsc
}

# Divisors of the constraints, the rows of A first, then the values of con.
kestrel_check_consc <- function(v, k) {
  m <- k$m
  if (m == 0L) k$fail("is given for a problem without constraints")
  if (!is.numeric(v) || !(length(v) %in% c(1L, m)))
    k$fail(sprintf("must be one number or %d numbers (one per constraint: the rows of 'A', then the values of 'con')", m))
  if (!all(is.finite(v)) || any(v <= 0) || any(v < 1e-100 | v > 1e100))
    k$fail("must contain positive finite scale factors in 1e-100..1e100 only")
  rep_len(as.double(v), m)
}

kestrel_check_dir <- function(v, k) {
  if (is.null(v)) v <- tempdir()
  if (!is.character(v) || length(v) != 1L || is.na(v) || !nzchar(v))
    k$fail("must be a single character string (a directory)")
  if (k$ctl$trace_files && !dir.exists(v))
    k$fail(sprintf("is not an existing directory: '%s'", v))
  v
}

# Fixed limits of kestrel() (documented on the help page).
# A restriction is met when its violation is at most this times the larger
# of its size and |bound| (src/host/kestrel_problem.cpp); no control entry
# changes it.
kestrel_feasibility_tol <- 1e-6
# The run ends when the objective falls below -kestrel_unbounded times the
# size of the objective (in the optimizer's units): the largest of 1, |f0|
# (f0 the first value the run computed) and |grad f| (at the first accepted
# point) times max(1, |par / xsc|).
kestrel_unbounded <- 1e12

# The checked defaults, made once per session (trace_dir is tempdir()).
kestrel_defaults_cache <- new.env(parent = emptyenv())

kestrel_checked_defaults <- function() {
  d <- kestrel_defaults_cache$ctl
  if (is.null(d)) {
    d <- kestrel_control_defaults()
    d$del0 <- min(d$tau0, 2) / 2
    d$trace_dir <- tempdir()
    d["unbounded"] <- list(kestrel_unbounded)
    d["hessian"] <- list(FALSE)
    d["texts"] <- list(kestrel_code_texts)
    kestrel_defaults_cache$ctl <- d
  }
  d
}

# A control list with every entry checked and in the form the compiled code
# reads (xsc recycled to n, consc to m).  Only the entries given are checked
# (the defaults are sound), and those that depend on them (del0 on tau0,
# trace_dir on trace_files).
kestrel_control <- function(control, n, par, lower, upper, call, m = 0L) {
  ctl <- kestrel_checked_defaults()
  if (!length(control)) {
    if (is.null(control) || is.list(control)) return(ctl)
    arg_error("control", "must be a list", call)
  }
  if (!is.list(control))
    arg_error("control", "must be a list", call)
  nms <- names(control)
  if (is.null(nms) || any(!nzchar(nms) | is.na(nms)))
    arg_error("control", "must be a list with a name for every entry", call)
  unknown <- nms[!(nms %in% names(kestrel_controls))]
  if (length(unknown))
    arg_error("control", sprintf("has unknown entr%s %s; known entries are %s",
                                 if (length(unknown) == 1L) "y" else "ies",
                                 paste0("'", unknown, "'", collapse = ", "),
                                 paste(names(kestrel_controls), collapse = ", ")), call)
  if (anyDuplicated(nms))
    arg_error("control", sprintf("names '%s' more than once", nms[anyDuplicated(nms)]), call)
  check <- nms
  if ("tau0" %in% nms && !("del0" %in% nms)) {
    check <- c(check, "del0")
    control["del0"] <- list(NULL)
  }
  if ("trace_files" %in% nms && !("trace_dir" %in% nms)) {
    check <- c(check, "trace_dir")
    control["trace_dir"] <- list(NULL)
  }
  ctl[names(control)] <- control
  # The checkers of the rows, for the entry named in k$arg.
  k <- new.env(parent = emptyenv())
  k$par <- par
  k$lower <- lower
  k$upper <- upper
  k$m <- m
  k$fail <- function(msg) arg_error(k$arg, msg, call)
  k$positive <- function(v, below = Inf, at_least = 0) {
    if (!is_number(v) || !is.finite(v) || v <= 0) k$fail("must be a single positive finite number")
    if (v >= below) k$fail(sprintf("must be less than %s", format(below)))
    if (v < at_least) k$fail(sprintf("must be at least %s; it is %s", format(at_least), format(v)))
    as.double(v)
  }
  k$whole <- function(v, lo, hi) check_whole(v, k$arg, lo, hi, call)
  k$flag <- function(v) check_flag(v, k$arg, call)
  k$text <- function(v) {
    if (!is.character(v) || length(v) != 1L || is.na(v))
      k$fail("must be a single character string")
    v
  }
  k$nonzero <- function(v) {
    if (!is_number(v) || !is.finite(v) || v == 0) k$fail("must be a single finite nonzero number")
    as.double(v)
  }
  # In the order of the table (del0 after tau0, trace_dir after trace_files).
  for (name in names(kestrel_controls)[names(kestrel_controls) %in% check]) {
    k$arg <- kestrel_control_args[[name]]
    k$ctl <- ctl
    ctl[name] <- list(kestrel_controls[[name]][[2L]](ctl[[name]], k))
  }
  if (!ctl$trace_files && any(unlist(ctl[c("te1", "te2", "te3", "intakt")])))
    warning(simpleWarning(
      "control entries te1, te2, te3 and intakt have an effect only with trace_files = TRUE",
      call))
  ctl
}

# The message and protocol files of a run named `name` in directory dir:
# the first word of the name, its first eight bytes with every byte that is
# not an ASCII letter or digit replaced by "x", padded with "x" to eight.
kestrel_trace_files <- function(name, dir) {
  word <- sub(" .*$", "", sub("^ +", "", name))
  bytes <- charToRaw(enc2utf8(word))
  bytes <- bytes[seq_len(min(8L, length(bytes)))]
  ok <- (bytes >= charToRaw("a") & bytes <= charToRaw("z")) |
    (bytes >= charToRaw("A") & bytes <= charToRaw("Z")) |
    (bytes >= charToRaw("0") & bytes <= charToRaw("9"))
  bytes[!ok] <- charToRaw("x")
  stem <- paste0(rawToChar(bytes), strrep("x", 8L - length(bytes)))
  path <- file.path(normalizePath(dir, mustWork = TRUE), stem)
  c(message = paste0(path, ".mes"), protocol = paste0(path, ".pro"))
}

# The trace files of the runs in progress in this session, so that a traced
# run inside a function of another does not write into the same files.
kestrel_runs <- new.env(parent = emptyenv())
kestrel_runs$files <- character()

# A bound given for a constraint that is absent: only its default value
# (-Inf for a lower, Inf for an upper bound), NULL or a length-0 vector.
kestrel_no_bound <- function(x, default, arg, needs, call) {
  if (length(x) == 0L) return(invisible())
  if (!is.numeric(x) || anyNA(x) || any(x != default))
    arg_error(arg, sprintf("is given without '%s' (only %s, the default, may be given without it)",
                           needs, format(default)), call)
}

# Bounds: numbers, one (recycled) or len of them; NA and NaN are refused.
# NULL or a length-0 vector stands for the default (no bound).
kestrel_bounds <- function(x, len, arg, what, call, default) {
  if (length(x) == 0L) x <- default
  if (is.logical(x) && length(x) && all(is.na(x))) x <- as.double(x)
  if (!is.numeric(x) || !(length(x) %in% c(1L, len)))
    arg_error(arg, if (len == 1L) sprintf("must be one number (one per %s)", what)
                   else sprintf("must be one number or %d numbers (one per %s)", len, what),
              call)
  if (anyNA(x)) arg_error(arg, "must not contain NA or NaN (use -Inf or Inf for no bound)",
                          call)
  rep_len(as.double(x), len)
}

# The optimizer's infinity: a bound at or beyond it in magnitude is no bound.
kestrel_big <- NA_real_  # set from the compiled code at load (R/zzz.R)

kestrel_bound_pair <- function(lo, hi, arg_lo, arg_hi, what, call) {
  if (any(lo == Inf)) arg_error(arg_lo, "must not be Inf", call)
  if (any(hi == -Inf)) arg_error(arg_hi, "must not be -Inf", call)
  # A lower bound of 1e20 or more (an upper one of -1e20 or less) would be
  # taken as no bound at all, or as a bound at 1e20, not as the value given.
  if (any(lo >= kestrel_big))
    arg_error(arg_lo, "must be less than 1e20 (bounds of 1e20 or more in magnitude mean no bound)",
              call)
  if (any(hi <= -kestrel_big))
    arg_error(arg_hi, "must be greater than -1e20 (bounds of 1e20 or more in magnitude mean no bound)",
              call)
  bad <- which(lo > hi)
  if (length(bad))
    arg_error(arg_lo, sprintf("is greater than '%s' for %s %d (%s > %s)", arg_hi, what, bad[1],
                              format(lo[bad[1]]), format(hi[bad[1]])), call)
}

kestrel <- function(par, fn, gr = NULL, ..., lower = -Inf, upper = Inf,
                    A = NULL, lin_lower = -Inf, lin_upper = Inf,
                    con = NULL, con_jac = NULL, con_lower = -Inf, con_upper = Inf,
                    hessian = FALSE, control = list()) {
  call <- sys.call()
  if (missing(par)) arg_error("par", "is missing", call)
  if (missing(fn)) arg_error("fn", "is missing", call)
  if (!is.numeric(par) || length(par) < 1L)
    arg_error("par", "must be a numeric vector with at least one element", call)
  n <- length(par)
  if (n > 1e6)
    arg_error("par", "must have at most 1e6 elements", call)
  if (!all(is.finite(par)))
    arg_error("par", "must contain finite numbers only (no NA, NaN or Inf)", call)
  if (any(abs(par) >= kestrel_big))
    arg_error("par", "must be less than 1e20 in absolute value", call)
  par_names <- names(par)
  at <- attributes(par)
  if (!is.double(par) || (!is.null(at) && !identical(names(at), "names"))) {
    par <- as.double(par)
    if (!is.null(par_names)) names(par) <- par_names
  }
  if (!is.function(fn)) arg_error("fn", "must be a function", call)
  if (!is.null(gr) && !is.function(gr)) arg_error("gr", "must be a function or NULL", call)
  if (!is.null(con) && !is.function(con)) arg_error("con", "must be a function or NULL", call)
  if (!is.null(con_jac) && !is.function(con_jac))
    arg_error("con_jac", "must be a function or NULL", call)
  if (!identical(hessian, FALSE)) hessian <- check_flag(hessian, "hessian", call)
  if (...length()) {
    kestrel_check_dots(list(...), list(fn, gr, con, con_jac), call)
    # The optimizer's functions take x only; further arguments are bound here.
    wrap <- function(f) if (is.null(f)) NULL else function(x) f(x, ...)
    fn1 <- wrap(fn)
    gr1 <- wrap(gr)
    con1 <- wrap(con)
    jac1 <- wrap(con_jac)
  } else {
    fn1 <- fn
    gr1 <- gr
    con1 <- con
    jac1 <- con_jac
  }
  # Bounds at their defaults (or NULL) are accepted without their
  # constraints, so that a wrapper can pass every argument through; a bound
  # that would constrain something is an error without its constraint.
  if (is.null(con)) {
    if (!is.null(con_jac)) arg_error("con_jac", "is given without 'con'", call)
    if (!identical(con_lower, -Inf)) kestrel_no_bound(con_lower, -Inf, "con_lower", "con", call)
    if (!identical(con_upper, Inf)) kestrel_no_bound(con_upper, Inf, "con_upper", "con", call)
  }
  if (is.null(A)) {
    if (!identical(lin_lower, -Inf)) kestrel_no_bound(lin_lower, -Inf, "lin_lower", "A", call)
    if (!identical(lin_upper, Inf)) kestrel_no_bound(lin_upper, Inf, "lin_upper", "A", call)
  }

  free_lo <- identical(lower, -Inf)
  free_hi <- identical(upper, Inf)
  lower <- if (free_lo) rep.int(-Inf, n)
           else kestrel_bounds(lower, n, "lower", "parameter", call, -Inf)
  upper <- if (free_hi) rep.int(Inf, n)
           else kestrel_bounds(upper, n, "upper", "parameter", call, Inf)
  if (!free_lo || !free_hi)
    kestrel_bound_pair(lower, upper, "lower", "upper", "parameter", call)

  lin_names <- NULL
  nlin <- 0L
  if (!is.null(A)) {
    if (is.data.frame(A) || inherits(A, "Matrix")) A <- as.matrix(A)
    if (!is.numeric(A))
      arg_error("A", "must be a numeric matrix with one column per parameter", call)
    if (is.null(dim(A))) {
      if (length(A) != n)
        arg_error("A", sprintf("must be a matrix with %d columns (one per parameter) or, for one constraint, a vector of length %d; it has length %d",
                               n, n, length(A)), call)
      A <- matrix(A, nrow = 1L)
    }
    if (length(dim(A)) != 2L || ncol(A) != n)
      arg_error("A", sprintf("must have %d columns (one per parameter); it has %s", n,
                             if (length(dim(A)) == 2L) ncol(A) else "another shape"), call)
    if (!all(is.finite(A))) arg_error("A", "must contain finite numbers only", call)
    storage.mode(A) <- "double"
    lin_names <- rownames(A)
    A <- unname(A)
    if (nrow(A) == 0L) A <- NULL else nlin <- nrow(A)
  }
  if (nlin) {
    lin_lower <- kestrel_bounds(lin_lower, nlin, "lin_lower", "row of 'A'", call, -Inf)
    lin_upper <- kestrel_bounds(lin_upper, nlin, "lin_upper", "row of 'A'", call, Inf)
    kestrel_bound_pair(lin_lower, lin_upper, "lin_lower", "lin_upper", "linear constraint",
                       call)
  } else {
    lin_lower <- lin_upper <- numeric(0)
  }

  nonlin <- 0L
  con_names <- NULL
  c0 <- NULL
  if (!is.null(con)) {
    # At par brought into its bounds, so that a con defined only within them
    # can be called (the optimizer moves such a start inside as well); the
    # values serve the optimizer's first evaluation.
    c0 <- con1(pmin(pmax(par, lower), upper))
    if (is.logical(c0) && length(c0) && all(is.na(c0))) c0 <- as.double(c0)
    if (!is.numeric(c0) || length(c0) < 1L)
      arg_error("con", sprintf("must return a numeric vector with at least one value; at 'par' it returned %s",
                               if (is.numeric(c0)) "no value" else
                                 sprintf("an object of class '%s'", class(c0)[1])), call)
    nonlin <- length(c0)
    con_names <- names(c0)
    c0 <- as.double(c0)
  }
  if (nonlin) {
    con_lower <- kestrel_bounds(con_lower, nonlin, "con_lower", "value of 'con'", call, -Inf)
    con_upper <- kestrel_bounds(con_upper, nonlin, "con_upper", "value of 'con'", call, Inf)
    kestrel_bound_pair(con_lower, con_upper, "con_lower", "con_upper", "nonlinear constraint",
                       call)
  } else {
    con_lower <- con_upper <- numeric(0)
  }
  named <- function(nm) !is.null(nm) && all(!is.na(nm) & nzchar(nm))
  lin_labels <- if (nlin) { if (named(lin_names)) lin_names else paste0("lin", seq_len(nlin)) }
  con_labels <- if (nonlin) { if (named(con_names)) con_names else paste0("con", seq_len(nonlin)) }
  if (nlin || nonlin) {
    free <- c(if (nlin) lin_labels[lin_lower <= -kestrel_big & lin_upper >= kestrel_big],
              if (nonlin) con_labels[con_lower <= -kestrel_big & con_upper >= kestrel_big])
    if (length(free))
      warning(simpleWarning(sprintf(
        "constraint%s %s %s no finite bound and constrain%s nothing",
        if (length(free) > 1L) "s" else "", paste0("'", free, "'", collapse = ", "),
        if (length(free) > 1L) "have" else "has", if (length(free) > 1L) "" else "s"), call))
  }

  ctl <- kestrel_control(control, n, par, lower, upper, call, nlin + nonlin)
  if (hessian) ctl$hessian <- TRUE

  files <- NULL
  if (ctl$trace_files) {
    files <- kestrel_trace_files(ctl$name, ctl$trace_dir)
    if (any(files %in% kestrel_runs$files))
      stop(simpleError(sprintf(
        "the trace files '%s' are being written by a kestrel() run in progress (a traced run inside a function of a traced run?); give this run another 'name' or 'trace_dir' in 'control'",
        files[["protocol"]]), call))
    kestrel_runs$files <- c(kestrel_runs$files, files)
    on.exit(kestrel_runs$files <- setdiff(kestrel_runs$files, files), add = TRUE)
  }

  # The checked problem, for kestrel_solve: this frame itself (no copy).
  labels <- c(if (named(par_names)) par_names else kestrel_x_labels(n), lin_labels, con_labels)
  bounded <- nlin > 0L || nonlin > 0L || !free_lo || !free_hi
  bounds <- list(lower = lower, upper = upper, lin_lower = lin_lower, lin_upper = lin_upper,
                 con_lower = con_lower, con_upper = con_upper, con0 = c0, labels = labels,
                 lin_names = lin_names)
  res <- kestrel_solve(environment(), par)
  # Which restrictions are equalities (both sides at one value), for the
  # reading of their multipliers.
  eq <- c(rep_len(lower == upper, n), lin_lower == lin_upper, con_lower == con_upper)
  res$equality <- stats::setNames(eq, rownames(res$multipliers))
  res
}

# One kestrel() run of the checked problem p from par (the compiled code runs
# the optimizer, and again from its end point when the first-order test
# fails there), and the result object.  An end at a point that is not
# feasible is followed by a phase-one problem (kestrel_phase_one) unless
# phase_one is FALSE: the feasible point it finds is a new start, or it shows
# that the constraints admit none.
kestrel_solve <- function(p, par, phase_one = TRUE, bounds = p$bounds) {
  ctl <- p$ctl
  n <- p$n
  nlin <- p$nlin
  nonlin <- p$nonlin
  out <- .Call(rivulet_kestrel_c, par, p$fn1, p$gr1, p$con1, p$jac1, bounds, p$A, ctl)
  # A plain success comes back complete (the compiled code builds the
  # result); everything else is completed here.
  if (out[[3L]]) return(out[[1L]])
  res <- out[[1L]]
  r <- out[[2L]]

  x <- res$par
  stop_kind <- r$stop
  if (!all(is.finite(x))) {
    # Not expected from a finite start; the start is returned rather than a
    # point that is not one.
    x <- par
    res$par <- x
    r$value_known <- FALSE
    stop_kind <- 3L
  }
  # In a run that ended in the restoration phase (or before the first
  # evaluation, or after a derivative failed) fn was not evaluated at the
  # final point; a failure there must not lose the result.
  if (!r$value_known) res$value <- kestrel_final_value(p$fn1, x)
  labels <- p$labels
  if (stop_kind == 1L) res$multipliers[] <- NA_real_
  feasible <- r$feasible
  has_constraints <- nlin > 0L || nonlin > 0L
  bounded <- p$bounded
  infeasible <- NULL
  if (!feasible && phase_one && has_constraints && stop_kind == 0L &&
      !(r$code %in% c(-9L, -10L)) && is.finite(r$viol[1])) {
    infeasible <- kestrel_phase_one(p, x, r)
    if (isTRUE(infeasible$feasible)) {
      # A feasible point: the problem from there (once; con0 belongs to the
      # first start).
      b <- p$bounds
      b["con0"] <- list(NULL)
      res2 <- kestrel_solve(p, infeasible$par, phase_one = FALSE, bounds = b)
      res2$counts <- res2$counts + r$counts + infeasible$counts
      res2$iterations <- res2$iterations + r$iterations
      return(res2)
    }
    res$counts <- res$counts + infeasible$counts
    if (infeasible$violation < r$viol[1]) {
      # The point of the smallest violation is returned (the multipliers of
      # the run belong to its end point, not to this one).
      z <- infeasible$par
      names(z) <- p$par_names
      x <- res$par <- z
      r$value_known <- FALSE
      res$value <- kestrel_final_value(p$fn1, z)
      if (nlin) res$constraints$linear[] <- drop(p$A %*% z)
      if (nonlin) res$constraints$nonlinear <- infeasible$values[nlin + seq_len(nonlin)]
      res$multipliers[] <- NA_real_
      v <- kestrel_violation(z, p$bounds$lower, p$bounds$upper, res$constraints$linear,
                             p$bounds$lin_lower, p$bounds$lin_upper,
                             res$constraints$nonlinear, p$bounds$con_lower,
                             p$bounds$con_upper, labels, size = c(r$xsc, r$consc))
      res$violation <- v$sum
      viol_text <- v$text
    } else {
      infeasible$violation <- r$viol[1]
    }
  }
  if (is.null(infeasible) || infeasible$violation >= r$viol[1])
    viol_text <- if (feasible) "" else kestrel_violation_text(r, labels)
  outcome <- kestrel_outcome(r$code, stop_kind, feasible, viol_text, r, ctl, bounded,
                             infeasible)
  res$convergence <- outcome$convergence
  res$success <- outcome$convergence == 0L
  res$status <- outcome$status
  res$message <- outcome$message
  value <- res$value
  if (!is.null(infeasible)) res$least_violation <- infeasible$violation
  if (ctl$hessian) {
    h <- matrix(r$hessian, n, n)
    if (!is.null(p$par_names)) dimnames(h) <- list(p$par_names, p$par_names)
    if (!isTRUE(r$hessian_ok) && stop_kind != 1L)
      warning(simpleWarning("the Hessian could not be computed at the solution (a gradient or a difference of gradients was not finite)", p$call))
    res$hessian <- h
  }
  if (!is.null(p$files)) res$files <- p$files
  if (ctl$trace > 0L)
    cat(sprintf("final value %s\n%s\n", format(value, digits = 8), outcome$message))
  if (!feasible)
    warning(simpleWarning(paste("kestrel() ended at a point that is not feasible:",
                                viol_text), p$call))
  class(res) <- "kestrel"
  res
}

# The phase-one problem of a run that ended at x, not feasible: the least
# squared violation of the general constraints, each divided by the scale of
# its constraint (the bounds stay bounds), from x.  With linear constraints
# only it is convex, and its minimum decides whether a feasible point exists;
# with nonlinear ones its end is a local minimum of the violation.  Returns
# feasible (a feasible point was found), par, the violation there (sum of
# the violations, as kestrel()'s violation) and the counts of the user's
# functions.
kestrel_phase_one <- function(p, x, r) {
  b <- p$bounds
  nlin <- p$nlin
  nonlin <- p$nonlin
  lo <- c(b$lin_lower, b$con_lower)
  hi <- c(b$lin_upper, b$con_upper)
  lo[lo <= -kestrel_big] <- -Inf
  hi[hi >= kestrel_big] <- Inf
  # The divisors of the constraints and the sizes of the variables of the
  # run (the optimizer's units).
  size <- r$consc
  ncalls <- c(fn = 0L, gr = 0L, con = 0L, con_jac = 0L)
  values <- function(z) {
    v <- NULL
    if (nlin) v <- drop(p$A %*% z)
    if (nonlin) {
      ncalls[["con"]] <<- ncalls[["con"]] + 1L
      v <- c(v, p$con1(z))
    }
    v
  }
  jac <- if (nonlin == 0L || !is.null(p$jac1)) function(z) {
    J <- if (nlin) p$A
    if (nonlin) {
      ncalls[["con_jac"]] <<- ncalls[["con_jac"]] + 1L
      J <- rbind(J, matrix(p$jac1(z), nrow = nonlin))
    }
    J
  }
  f1 <- function(z) {
    v <- values(z)
    below <- pmax(lo - v, 0)
    above <- pmax(v - hi, 0)
    0.5 * sum(((below + above) / size)^2)
  }
  g1 <- if (!is.null(jac)) function(z) {
    v <- values(z)
    w <- (pmax(v - hi, 0) - pmax(lo - v, 0)) / size^2
    drop(crossprod(jac(z), w))
  }
  ctl <- p$ctl[c("maxit", "nstep", "difftype", "epsfcn", "taubnd", "epsdif")]
  ctl$epsx <- min(p$ctl$epsx, 1e-8)
  r1 <- suppressWarnings(kestrel(x, f1, g1, lower = b$lower, upper = b$upper,
                                 control = ctl))
  z <- r1$par
  v <- values(z)
  total <- sum(pmax(lo - v, 0) + pmax(v - hi, 0))
  ok <- kestrel_met(z, v, b, lo, hi, r$xsc, size)
  counts <- ncalls
  list(feasible = ok, par = z, violation = total, counts = counts, values = v,
       local = nonlin > 0L || r1$convergence != 0L)
}

# Every restriction met at z to the feasibility tolerance, each violation
# against the larger of the restriction's size (xs for the variables, size
# for the constraints) and |bound|.
kestrel_met <- function(z, v, b, lo, hi, xs, size) {
  met <- function(val, l, h, s) {
    below <- pmax(l - val, 0)
    above <- pmax(val - h, 0)
    bound <- ifelse(below >= above, l, h)
    bound[!is.finite(bound)] <- 0
    all(is.finite(val)) && all(pmax(below, above) <= kestrel_feasibility_tol * pmax(s, abs(bound)))
  }
  isTRUE(met(z, b$lower, b$upper, xs) && (!length(v) || met(v, lo, hi, size)))
}

# Named arguments in ... go to the user functions; one that none of them
# takes (optim's 'method', say) is an error of kestrel(), not of fn.
kestrel_check_dots <- function(dots, funs, call) {
  nms <- names(dots)
  if (is.null(nms)) return(invisible())
  nms <- nms[nzchar(nms)]
  if (!length(nms)) return(invisible())
  takes <- function(f, nm) {
    if (is.null(f)) return(FALSE)
    a <- names(formals(args(f)))
    is.null(a) || "..." %in% a || nm %in% a
  }
  funs <- Filter(Negate(is.null), funs)
  for (nm in nms) {
    if (!any(vapply(funs, takes, logical(1), nm = nm)))
      stop(simpleError(sprintf(
        "kestrel() has no argument '%s', and none of fn, gr, con and con_jac takes it (further arguments are passed to them); see ?kestrel for the arguments and control entries",
        nm), call))
  }
}

# Violations at x of every restriction (the bounds, the rows of A, the
# nonlinear constraints), each against the bound it violates.  A restriction
# is met when its violation is at most kestrel_feasibility_tol times the
# larger of its size (size: one per restriction, 1 by default) and |bound|.
# Constraints that could not be evaluated (NA) are not met.  kestrel() has
# the same verdict from the compiled code (with the measured sizes); this is
# its R form.
kestrel_violation <- function(x, lower, upper, lin, lin_lower, lin_upper, cval, con_lower,
                              con_upper, labels, size = 1) {
  val <- c(x, lin, cval)
  lo <- c(lower, if (length(lin)) lin_lower, if (length(cval)) con_lower)
  hi <- c(upper, if (length(lin)) lin_upper, if (length(cval)) con_upper)
  below <- pmax(lo - val, 0)
  above <- pmax(val - hi, 0)
  v <- pmax(below, above)
  bound <- ifelse(below >= above, lo, hi)
  bound[!is.finite(bound)] <- 0
  scaled <- v / pmax(size, abs(bound))
  unknown <- !is.finite(val)
  v[unknown] <- NA_real_
  scaled[unknown] <- Inf
  worst <- which.max(scaled)
  feasible <- length(val) == 0L || all(scaled <= kestrel_feasibility_tol)
  text <- if (feasible) "" else if (unknown[worst])
    sprintf("the constraint '%s' could not be evaluated at the final point", labels[worst])
  else sprintf("'%s' is violated by %s (sum of the violations %s)", labels[worst],
               format(v[worst], digits = 3), format(sum(v), digits = 3))
  list(sum = if (any(unknown)) NA_real_ else sum(v), feasible = feasible, text = text)
}

# The text of the worst violation of a run (r from the compiled code).
kestrel_violation_text <- function(r, labels) {
  w <- r$worst
  if (w < 1L) return("")
  if (is.na(r$viol[3]))
    sprintf("the constraint '%s' could not be evaluated at the final point", labels[w])
  else sprintf("'%s' is violated by %s (sum of the violations %s)", labels[w],
               format(r$viol[3], digits = 3), format(r$viol[1], digits = 3))
}

# The termination texts of the optimizer's codes, in plain words; code 2
# speaks of feasibility only where there are constraints.
kestrel_code_text <- function(code, has_constraints) {
  switch(as.character(code),
    "0" = "the optimality conditions hold (no further correction was computed)",
    "1" = "the optimality conditions hold (the last correction was small)",
    "2" = if (has_constraints)
      "the point is (almost) feasible and the directional derivative is very small"
      else "the directional derivative is very small",
    "3" = "the relaxed optimality conditions hold at a singular point",
    "4" = "the iterates progress very slowly: the problem seems singular or ill-conditioned",
    "5" = "the iterates progress very slowly: the problem seems singular",
    "6" = "the correction is very small at an almost feasible but singular point",
    "7" = "the penalty function has hardly changed over the last max(n, 10) iterations",
    "8" = "the run was stopped on request",
    "-1" = "the step-size search failed: the directional derivative is very small at an infeasible point",
    "-2" = "the step-size search found no acceptable step size",
    "-3" = "the iteration limit (control$maxit) was reached",
    "-4" = "the computed direction is not a direction of descent",
    "-5" = "the quadratic subproblem gave only a small correction at an infeasible point",
    "-6" = "the quadratic subproblem gave no direction of descent, even with the largest penalty",
    "-7" = "the quadratic subproblem seems infeasible",
    "-8" = "the working set of the quadratic subproblem is singular",
    "-9" = "the objective could not be evaluated at the current point",
    "-10" = "the constraints could not be evaluated at the current point",
    "the optimizer ended with an undefined code")
}

# convergence, status and message of a run (the table is on the help page):
# 0 success (codes 0 to 7 at a feasible point where the first-order test
# holds), 1 iteration limit, 2 end at a point that is not feasible (with the
# phase-one verdict), 3 no further progress (among them a stop where the
# first-order test fails), 4 functions not evaluable at the current point,
# 5 a derivative not finite, 6 objective unbounded.
kestrel_outcome <- function(code, stop_kind, feasible, viol_text, r, ctl, has_constraints,
                            infeasible = NULL) {
  k <- r$kkt
  if (stop_kind == 0L && feasible && !is.na(code) && code >= 0L && code <= 7L && !anyNA(k) &&
      all(k <= 100 * ctl$epsx))
    return(list(convergence = 0L, status = if (code <= 1L) "solution" else "probable solution",
                message = kestrel_code_texts[[if (has_constraints) 2L else 1L]][code + 1L]))
  kkt_text <- function() {
    k <- r$kkt
    if (anyNA(k))
      return("the objective's gradient is not known there (the run ended in the restoration phase)")
    parts <- c(if (k[1] > 100 * ctl$epsx) sprintf("the Lagrangian's gradient is %s", format(k[1], digits = 2)),
               if (k[2] > 100 * ctl$epsx) sprintf("a multiplier of the wrong sign is %s", format(k[2], digits = 2)),
               if (k[3] > 100 * ctl$epsx) sprintf("a multiplier times its slack is %s", format(k[3], digits = 2)))
    sprintf("%s relative to the sizes of the objective's and the constraints' gradients (at most %s would pass)",
            paste(parts, collapse = ", "), format(100 * ctl$epsx))
  }
  if (stop_kind == 1L) {
    what <- if (r$stop_function == 0L) {
      if (r$stop_analytic) "the gradient 'gr'" else "the difference gradient of 'fn'"
    } else {
      sprintf("%s of constraint %d", if (r$stop_analytic) "the Jacobian 'con_jac'"
              else "the difference gradient", r$stop_function)
    }
    pt <- r$stop_point
    shown <- paste(vapply(pt[seq_len(min(6L, length(pt)))], format, "", digits = 6),
                   collapse = ", ")
    if (length(pt) > 6L) shown <- paste0(shown, ", ...")
    msg <- sprintf("%s is not finite at x = (%s)%s; the last point with finite derivatives is returned",
                   what, shown,
                   if (r$stop_variable > 0L) sprintf(" (in variable %d)", r$stop_variable) else "")
    conv <- 5L
  } else if (stop_kind == 2L) {
    up <- r$fnscale > 0
    msg <- sprintf("the objective seems unbounded %s: it passed %s1e12 times its size at the start (see ?kestrel)",
                   if (up) "below" else "above", if (up) "-" else "")
    conv <- 6L
  } else if (stop_kind == 3L) {
    msg <- "the run produced a point that is not finite; the start point is returned"
    conv <- 3L
  } else if (code %in% c(-9L, -10L)) {
    msg <- kestrel_code_text(code, has_constraints)
    conv <- 4L
  } else if (code == -3L) {
    msg <- kestrel_code_text(code, has_constraints)
    conv <- 1L
  } else if (!feasible) {
    conv <- 2L
    if (!is.null(infeasible)) {
      msg <- sprintf("the constraints admit no feasible point%s: the smallest violation found is %s (the sum of the violations at the point returned; %s)",
                     if (infeasible$local) " (locally)" else "",
                     format(infeasible$violation, digits = 3),
                     if (infeasible$local) "a local minimum of the violation" else
                       "a phase-one problem over the linear constraints decides it")
    } else {
      msg <- paste0("the optimizer stopped at a point that is not feasible (",
                    kestrel_code_text(code, has_constraints), ")")
    }
  } else if (code >= 0L && code <= 7L) {
    k <- r$kkt
    if (!anyNA(k) && all(k <= 100 * ctl$epsx)) {
      msg <- kestrel_code_text(code, has_constraints)
      conv <- 0L
    } else {
      msg <- sprintf("the optimizer stopped (%s) at a feasible point where the first-order conditions do not hold: %s%s",
                     kestrel_code_text(code, has_constraints), kkt_text(),
                     if (r$restarts > 0L) sprintf("; %d restart%s from the end point did not mend it",
                                                 r$restarts, if (r$restarts > 1L) "s" else "")
                     else "")
      conv <- 3L
    }
  } else {
    msg <- kestrel_code_text(code, has_constraints)
    conv <- 3L
  }
  if (!feasible) msg <- paste0(msg, "; the point is NOT feasible: ", viol_text)
  status <- if (conv != 0L) "failure" else if (code %in% 0:1) "solution" else "probable solution"
  list(convergence = conv, status = status, message = msg)
}

kestrel_all_measured <- c(xsc = TRUE, fnscale = TRUE, consc = TRUE)

# The texts of codes 0 to 7 without and with restrictions (the fast path of
# kestrel_outcome).
kestrel_code_texts <- list(vapply(0:7, kestrel_code_text, "", has_constraints = FALSE),
                           vapply(0:7, kestrel_code_text, "", has_constraints = TRUE))

# "x1", ..., "xn", kept for the last n asked for.
kestrel_x_labels <- function(n) {
  lab <- kestrel_defaults_cache$labels
  if (length(lab) != n) {
    lab <- paste0("x", seq_len(n))
    kestrel_defaults_cache$labels <- lab
  }
  lab
}

# fn at the final point x, one number; NA (with a warning) when fn fails.
kestrel_final_value <- function(fn1, x) {
  v <- tryCatch(fn1(x), error = function(e) {
    warning(sprintf("'fn' could not be evaluated at the final point: %s",
                    conditionMessage(e)), call. = FALSE)
    NA_real_
  })
  if ((is.numeric(v) || is.logical(v)) && length(v) == 1L) as.double(v) else NA_real_
}

print.kestrel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("kestrel: %s (convergence %d, optimizer code %s)\n", x$status, x$convergence,
              if (is.na(x$code)) "none" else x$code))
  cat(strwrap(x$message, prefix = "  "), sep = "\n")
  feas <- if (isTRUE(x$feasible)) "feasible" else if (is.na(x$violation))
    "NOT feasible: the constraints could not be evaluated" else
    sprintf("NOT feasible: constraint violation %s", format(x$violation, digits = digits))
  cat(sprintf("objective value: %s [%s]\n", format(x$value, digits = digits), feas))
  cat(if (isTRUE(x$success)) "solution:\n" else "point returned:\n")
  print(x$par, digits = digits)
  cnt <- x$counts
  cat(sprintf("iterations: %d; evaluations: %s\n", x$iterations,
              paste(names(cnt), cnt, sep = " ", collapse = ", ")))
  invisible(x)
}

# summary() of a kestrel() result: the status, the objective, the violation,
# the active restrictions with their multipliers, the scaling used and the
# counts.  A restriction is listed as active when one of its multipliers is
# nonzero; its multiplier is that of the side at its bound (not negative at
# a solution, for an equality of either sign).
summary.kestrel <- function(object, ...) {
  x <- object
  u <- x$multipliers
  n <- length(x$par)
  val <- c(x$par, x$constraints$linear, x$constraints$nonlinear)
  active <- which(rowSums(abs(u) > 0, na.rm = TRUE) > 0)
  tab <- if (length(active)) {
    lower_side <- u[active, "lower"] != 0
    eq <- if (is.null(x$equality)) rep(FALSE, length(active)) else unname(x$equality[active])
    data.frame(restriction = rownames(u)[active],
               kind = ifelse(active <= n, "bound",
                             ifelse(active <= n + length(x$constraints$linear), "linear",
                                    "nonlinear")),
               value = unname(val[active]),
               side = ifelse(eq, "equality", ifelse(lower_side, "lower", "upper")),
               multiplier = unname(ifelse(lower_side, u[active, "lower"], u[active, "upper"])),
               row.names = NULL, stringsAsFactors = FALSE)
  } else {
    data.frame(restriction = character(), kind = character(), value = numeric(),
               side = character(), multiplier = numeric(), stringsAsFactors = FALSE)
  }
  structure(list(status = x$status, convergence = x$convergence, code = x$code,
                 message = x$message, value = x$value, violation = x$violation,
                 feasible = x$feasible, kkt = x$kkt, active = tab, scaling = x$scaling,
                 iterations = x$iterations, counts = x$counts, restarts = x$restarts),
            class = "summary.kestrel")
}

print.summary.kestrel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("kestrel: %s (convergence %d, optimizer code %s)\n", x$status, x$convergence,
              if (is.na(x$code)) "none" else x$code))
  cat(strwrap(x$message, prefix = "  "), sep = "\n")
  cat(sprintf("objective: %s\n", format(x$value, digits = digits)))
  cat(sprintf("violation: %s (%s)\n", format(x$violation, digits = digits),
              if (isTRUE(x$feasible)) "feasible" else "NOT feasible"))
  if (!anyNA(x$kkt))
    cat(sprintf("first-order test (relative): stationarity %s, sign %s, complementarity %s\n",
                format(x$kkt[[1]], digits = 2), format(x$kkt[[2]], digits = 2),
                format(x$kkt[[3]], digits = 2)))
  if (nrow(x$active)) {
    cat("active restrictions:\n")
    print(x$active, digits = digits, row.names = FALSE)
  } else cat("active restrictions: none\n")
  s <- x$scaling
  m <- s$measured
  rng <- function(v) if (length(unique(v)) == 1L) format(v[1], digits = 3) else
    sprintf("%s .. %s", format(min(v), digits = 3), format(max(v), digits = 3))
  cat(sprintf("scaling: xsc %s (%s), fnscale %s (%s)%s\n", rng(s$xsc),
              if (m[["xsc"]]) "measured" else "given", format(s$fnscale, digits = 3),
              if (m[["fnscale"]]) "measured" else "given",
              if (length(s$consc)) sprintf(", consc %s (%s)", rng(s$consc),
                                           if (m[["consc"]]) "measured" else "given") else ""))
  cnt <- x$counts
  cat(sprintf("iterations: %d%s; evaluations: %s\n", x$iterations,
              if (x$restarts > 0L) sprintf(" (%d restart%s)", x$restarts,
                                           if (x$restarts > 1L) "s" else "") else "",
              paste(names(cnt), cnt, sep = " ", collapse = ", ")))
  invisible(x)
}
