# kestrel(): the SQP optimizer as a general nonlinear-programming solver.

# The control entries with their defaults; del0 = NULL stands for tau0 / 2.
kestrel_control_defaults <- function() {
  list(maxit = 4000L, nstep = 20L, epsx = 1e-5, del0 = NULL, tau0 = 1,
       difftype = 3L, epsfcn = 1e-16, taubnd = 1, epsdif = 1e-8, xsc = 1,
       trace = FALSE, name = "kestrel", te1 = FALSE, te2 = FALSE, te3 = FALSE,
       intakt = FALSE)
}

# A control list with every entry checked and in the form the compiled code
# reads (xsc recycled to n).
kestrel_control <- function(control, n, call) {
  if (is.null(control)) control <- list()
  if (!is.list(control))
    arg_error("control", "must be a list", call)
  nms <- names(control)
  if (length(control) && (is.null(nms) || any(!nzchar(nms) | is.na(nms))))
    arg_error("control", "must be a list with a name for every entry", call)
  defaults <- kestrel_control_defaults()
  unknown <- setdiff(nms, names(defaults))
  if (length(unknown))
    arg_error("control", sprintf("has unknown entr%s %s; known entries are %s",
                                 if (length(unknown) == 1L) "y" else "ies",
                                 paste0("'", unknown, "'", collapse = ", "),
                                 paste(names(defaults), collapse = ", ")), call)
  if (anyDuplicated(nms))
    arg_error("control", sprintf("names '%s' more than once", nms[anyDuplicated(nms)]), call)
  ctl <- defaults
  ctl[nms] <- control
  arg <- function(name) sprintf("control$%s", name)
  positive <- function(name, below = Inf) {
    v <- ctl[[name]]
    if (!is_number(v) || !is.finite(v) || v <= 0)
      arg_error(arg(name), "must be a single positive finite number", call)
    if (v >= below)
      arg_error(arg(name), sprintf("must be less than %s", format(below)), call)
    as.double(v)
  }
  # The optimizer keeps a table row per iteration and the sides hit by each
  # trial step, so both limits size memory.
  ctl$maxit <- check_whole(ctl$maxit, arg("maxit"), 1, 1e6, call)
  # A step-size search needs at least two trial steps (the full step and one
  # reduction); fewer is refused rather than quietly raised.
  ctl$nstep <- check_whole(ctl$nstep, arg("nstep"), 2, 1000, call)
  ctl$epsx <- positive("epsx", below = 1)
  ctl$tau0 <- positive("tau0")
  ctl$del0 <- if (is.null(ctl$del0)) ctl$tau0 / 2 else positive("del0")
  ctl$difftype <- check_whole(ctl$difftype, arg("difftype"), 1, 3, call)
  ctl$epsfcn <- positive("epsfcn", below = 1)
  ctl$taubnd <- positive("taubnd")
  ctl$epsdif <- positive("epsdif", below = 1)
  xsc <- ctl$xsc
  if (!is.numeric(xsc) || !(length(xsc) %in% c(1L, n)))
    arg_error(arg("xsc"), sprintf("must be one number or %d numbers (one per parameter)", n),
              call)
  if (!all(is.finite(xsc)) || any(xsc <= 0))
    arg_error(arg("xsc"), "must contain positive finite scale factors only", call)
  ctl$xsc <- rep_len(as.double(xsc), n)
  for (flag in c("trace", "te1", "te2", "te3", "intakt"))
    ctl[[flag]] <- check_flag(ctl[[flag]], arg(flag), call)
  if (!is.character(ctl$name) || length(ctl$name) != 1L || is.na(ctl$name))
    arg_error(arg("name"), "must be a single character string", call)
  if (!ctl$trace && any(unlist(ctl[c("te1", "te2", "te3", "intakt")])))
    warning(simpleWarning(
      "control entries te1, te2, te3 and intakt have an effect only with trace = TRUE",
      call))
  ctl
}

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
kestrel_big <- 1e20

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
                    control = list()) {
  call <- sys.call()
  if (missing(par)) arg_error("par", "is missing", call)
  if (missing(fn)) arg_error("fn", "is missing", call)
  if (!is.numeric(par) || length(par) < 1L)
    arg_error("par", "must be a numeric vector with at least one element", call)
  if (!all(is.finite(par)))
    arg_error("par", "must contain finite numbers only (no NA, NaN or Inf)", call)
  if (any(abs(par) >= kestrel_big))
    arg_error("par", "must be less than 1e20 in absolute value", call)
  n <- length(par)
  par_names <- names(par)
  par <- as.double(par)
  if (!is.null(par_names)) names(par) <- par_names
  if (!is.function(fn)) arg_error("fn", "must be a function", call)
  for (f in c("gr", "con", "con_jac")) {
    v <- get(f)
    if (!is.null(v) && !is.function(v)) arg_error(f, "must be a function or NULL", call)
  }
  # Bounds at their defaults (or NULL) are accepted without their
  # constraints, so that a wrapper can pass every argument through; a bound
  # that would constrain something is an error without its constraint.
  if (is.null(con)) {
    if (!is.null(con_jac)) arg_error("con_jac", "is given without 'con'", call)
    kestrel_no_bound(con_lower, -Inf, "con_lower", "con", call)
    kestrel_no_bound(con_upper, Inf, "con_upper", "con", call)
  }
  if (is.null(A)) {
    kestrel_no_bound(lin_lower, -Inf, "lin_lower", "A", call)
    kestrel_no_bound(lin_upper, Inf, "lin_upper", "A", call)
  }

  lower <- kestrel_bounds(lower, n, "lower", "parameter", call, -Inf)
  upper <- kestrel_bounds(upper, n, "upper", "parameter", call, Inf)
  kestrel_bound_pair(lower, upper, "lower", "upper", "parameter", call)

  lin_names <- NULL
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
    if (nrow(A) == 0L) A <- NULL
  }
  nlin <- if (is.null(A)) 0L else nrow(A)
  lin_lower <- kestrel_bounds(lin_lower, nlin, "lin_lower", "row of 'A'", call, -Inf)
  lin_upper <- kestrel_bounds(lin_upper, nlin, "lin_upper", "row of 'A'", call, Inf)
  kestrel_bound_pair(lin_lower, lin_upper, "lin_lower", "lin_upper", "linear constraint", call)

  wrap <- function(f) if (is.null(f)) NULL else function(x) f(x, ...)
  fn1 <- wrap(fn)
  gr1 <- wrap(gr)
  con1 <- wrap(con)
  jac1 <- wrap(con_jac)

  nonlin <- 0L
  con_names <- NULL
  if (!is.null(con)) {
    # At par brought into its bounds, so that a con defined only within them
    # can be called (the optimizer moves such a start inside as well).
    c0 <- con1(pmin(pmax(par, lower), upper))
    if (is.logical(c0) && length(c0) && all(is.na(c0))) c0 <- as.double(c0)
    if (!is.numeric(c0) || length(c0) < 1L)
      arg_error("con", sprintf("must return a numeric vector with at least one value; at 'par' it returned %s",
                               if (is.numeric(c0)) "no value" else
                                 sprintf("an object of class '%s'", class(c0)[1])), call)
    nonlin <- length(c0)
    con_names <- names(c0)
  }
  con_lower <- kestrel_bounds(con_lower, nonlin, "con_lower", "value of 'con'", call, -Inf)
  con_upper <- kestrel_bounds(con_upper, nonlin, "con_upper", "value of 'con'", call, Inf)
  kestrel_bound_pair(con_lower, con_upper, "con_lower", "con_upper", "nonlinear constraint",
                     call)

  ctl <- kestrel_control(control, n, call)
  bounds <- list(lower = lower, upper = upper, lin_lower = lin_lower, lin_upper = lin_upper,
                 con_lower = con_lower, con_upper = con_upper)
  r <- .Call(rivulet_kestrel_c, par, fn1, gr1, con1, jac1, bounds, A, ctl)

  x <- r$par
  names(x) <- par_names
  # In a run that ended in the restoration phase (or before the first
  # evaluation) fn was not evaluated at the final point; a failure there
  # must not lose the result.
  value <- if (r$value_known) r$value else kestrel_final_value(fn1, x)
  named <- function(nm) !is.null(nm) && all(!is.na(nm) & nzchar(nm))
  labels <- c(if (named(par_names)) par_names else paste0("x", seq_len(n)),
              if (nlin) { if (named(lin_names)) lin_names else paste0("lin", seq_len(nlin)) },
              if (nonlin) {
                if (named(con_names)) con_names
                else paste0("con", seq_len(nonlin))
              })
  multipliers <- matrix(r$u, ncol = 2L, byrow = TRUE,
                        dimnames = list(labels, c("lower", "upper")))
  constraints <- NULL
  if (nlin || nonlin) {
    constraints <- list()
    if (nlin) constraints$linear <- stats::setNames(drop(A %*% x), lin_names)
    if (nonlin) constraints$nonlinear <- con1(x)
  }
  names(r$counts) <- c("fn", "gr", "con", "con_jac")
  if (identical(r$convergence, -10L)) {
    # The constraints could not be evaluated at par: its violation is unknown.
    r$violation <- NA_real_
    r$feasible <- FALSE
  }
  structure(list(par = x, value = value, convergence = r$convergence,
                 message = r$message, iterations = r$iterations,
                 counts = r$counts, multipliers = multipliers, constraints = constraints,
                 lagrangian_norm = r$lagrangian_norm, violation = r$violation,
                 feasible = r$feasible),
            class = "kestrel")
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
  feas <- if (isTRUE(x$feasible)) "feasible" else if (is.na(x$violation))
    "NOT feasible: the constraints could not be evaluated" else
    sprintf("NOT feasible: constraint violation %s", format(x$violation, digits = digits))
  cat(sprintf("kestrel: code %d, %s [%s]\n", x$convergence, trimws(x$message), feas))
  cat("objective value:", format(x$value, digits = digits), "\n")
  cat("solution:\n")
  print(x$par, digits = digits)
  cnt <- x$counts
  cat(sprintf("iterations: %d; evaluations: %s\n", x$iterations,
              paste(names(cnt), cnt, sep = " ", collapse = ", ")))
  invisible(x)
}
