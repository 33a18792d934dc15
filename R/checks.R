# Argument checks shared by the user-level functions.  Every error names the
# argument it is about and is raised on the call of the user-level function.

arg_error <- function(arg, msg, call) {
  stop(simpleError(sprintf("'%s' %s", arg, msg), call))
}

# A numeric matrix (or a data frame of numeric columns) with at least one row
# and one column and only finite values, returned as a double matrix.  A double
# matrix is returned as it is, without a copy.
as_data_matrix <- function(x, arg, call) {
  if (is.data.frame(x)) {
    if (ncol(x) < 1L) arg_error(arg, "has no columns", call)
    num <- vapply(x, is.numeric, logical(1))
    if (!all(num))
      arg_error(arg, sprintf("must have numeric columns only; column '%s' is not numeric",
                             names(x)[!num][1]), call)
    x <- as.matrix(x)
  }
  if (is.logical(x) && length(x) && all(is.na(x)))
    arg_error(arg, "contains missing values (NA or NaN)", call)
  if (!is.matrix(x) || !is.numeric(x))
    arg_error(arg, "must be a numeric matrix or a data frame of numeric columns", call)
  if (nrow(x) < 1L) arg_error(arg, "has no rows", call)
  if (ncol(x) < 1L) arg_error(arg, "has no columns", call)
  if (anyNA(x)) arg_error(arg, "contains missing values (NA or NaN)", call)
  # min() and max() look at the values in place (range() would copy them).
  if (!is.finite(min(x)) || !is.finite(max(x)))
    arg_error(arg, "contains infinite values", call)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# Measurement variances for the data matrix x: one number (recycled) or a
# matrix (or data frame) of the same shape; finite and not negative.  Returns a
# double matrix of the shape of x.
as_var_matrix <- function(var, x, arg, call) {
  if (is.data.frame(var)) {
    if (!all(vapply(var, is.numeric, logical(1))))
      arg_error(arg, "must have numeric columns only", call)
    var <- as.matrix(var)
  }
  if (is.logical(var) && length(var) && all(is.na(var)))
    arg_error(arg, "contains missing values (NA or NaN)", call)
  if (!is.numeric(var))
    arg_error(arg, "must be one number or a numeric matrix of the shape of the data", call)
  scalar <- length(var) == 1L && is.null(dim(var))
  if (!scalar) {
    if (!is.matrix(var) || !identical(dim(var), dim(x)))
      arg_error(arg, sprintf(
        "must be one number or a matrix of the shape of the data (%d x %d); it is %s",
        nrow(x), ncol(x),
        if (is.matrix(var)) sprintf("%d x %d", nrow(var), ncol(var))
        else sprintf("a vector of length %d", length(var))), call)
    # The same names in another order mean that the variances belong to
    # other elements than those they stand against.
    for (a in 1:2) {
      nx <- dimnames(x)[[a]]
      nv <- dimnames(var)[[a]]
      if (!is.null(nx) && !is.null(nv) && !identical(nx, nv) &&
          !anyDuplicated(nx) && setequal(nx, nv))
        arg_error(arg, sprintf(
          "has the %s names of the data in another order; put them in the order of the data",
          c("row", "column")[a]), call)
    }
  }
  if (anyNA(var)) arg_error(arg, "contains missing values (NA or NaN)", call)
  r <- c(min(var), max(var))
  if (!all(is.finite(r))) arg_error(arg, "contains infinite values", call)
  if (r[1] < 0) arg_error(arg, "must not be negative (they are variances)", call)
  if (scalar) return(matrix(as.double(var), nrow(x), ncol(x)))
  if (!is.double(var)) storage.mode(var) <- "double"
  var
}

is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)

check_whole <- function(x, arg, lower, upper, call, what = "") {
  if (!is_number(x) || !is.finite(x) || x != round(x))
    arg_error(arg, "must be a single whole number", call)
  if (x < lower)
    arg_error(arg, sprintf("must be at least %s; it is %s", format(lower), format(x)), call)
  if (x > upper)
    arg_error(arg, sprintf("must be at most %s%s; it is %s", format(upper), what,
                           format(x)), call)
  as.integer(x)
}

check_real <- function(x, arg, call, positive = FALSE) {
  if (!is_number(x) || !is.finite(x))
    arg_error(arg, "must be a single finite number", call)
  if (positive && x <= 0) arg_error(arg, "must be positive", call)
  if (!positive && x < 0) arg_error(arg, "must not be negative", call)
  as.double(x)
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    arg_error(arg, "must be TRUE or FALSE", call)
  x
}

check_choice <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1L || is.na(x))
    arg_error(arg, sprintf("must be one of %s", paste0('"', choices, '"', collapse = ", ")),
              call)
  i <- pmatch(x, choices)
  if (is.na(i))
    arg_error(arg, sprintf("must be one of %s; it is \"%s\"",
                           paste0('"', choices, '"', collapse = ", "), x), call)
  choices[i]
}

# Start centres: NULL or a k x ncol(x) finite numeric matrix.
check_centers <- function(centers, k, p, call) {
  if (is.data.frame(centers)) centers <- as.matrix(centers)
  if (!is.matrix(centers) || !is.numeric(centers))
    arg_error("centers", "must be NULL or a numeric matrix with one row per cluster", call)
  if (nrow(centers) != k)
    arg_error("centers", sprintf("must have k = %d rows; it has %d", k, nrow(centers)), call)
  if (ncol(centers) != p)
    arg_error("centers", sprintf("must have ncol(x) = %d columns; it has %d", p,
                                 ncol(centers)), call)
  if (!all(is.finite(centers)))
    arg_error("centers", "must not contain NA, NaN or infinite values", call)
  storage.mode(centers) <- "double"
  unname(centers)
}

# Start variance parameters: NULL or k (or one, recycled) positive numbers.
check_sigma2 <- function(sigma2, k, call) {
  if (!is.numeric(sigma2) || !(length(sigma2) %in% c(1L, k)))
    arg_error("sigma2", sprintf("must be NULL, one number or k = %d numbers", k), call)
  if (!all(is.finite(sigma2)))
    arg_error("sigma2", "must not contain NA, NaN or infinite values", call)
  if (any(sigma2 <= 0))
    arg_error("sigma2", "must be positive", call)
  rep_len(as.double(sigma2), k)
}
