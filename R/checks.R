# Argument checks shared by the user-level functions.  Every error names the
# argument it is about and is raised on the call of the user-level function.

arg_error <- function(arg, msg, call) {
  stop(simpleError(sprintf("'%s' %s", arg, msg), call))
}

# The data matrix from what users hold: a numeric matrix; a data frame (see
# frame_columns()); or a numeric vector, taken as one column (its names as
# the row names).  NA and NaN are missing elements, kept as NA; infinite
# values are refused, and so are logical data (TRUE/FALSE are no
# measurements; all NA is a column of missing elements).  Returns a double
# matrix with at least one row and one column; a double matrix comes back
# as it is, without a copy.  A frame whose identifier column gave the row
# names has that column's name as the attribute "id_column" (the shape
# errors of the variances mention it).
as_data_matrix <- function(x, arg, call) {
  id_column <- NULL
  if (is.data.frame(x)) {
    x <- frame_columns(x, arg, call)
    id_column <- attr(x, "id_column")
    auto_names <- .row_names_info(x) < 0L
    x <- as.matrix(x)
    # as.matrix() gives automatic row names as "1", "2", ...; they name
    # nothing, so they are dropped.
    if (auto_names) rownames(x) <- NULL
  } else if (is.null(dim(x)) && (is.numeric(x) || is.logical(x)) && length(x)) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  }
  if (is.logical(x) && is.matrix(x)) {
    if (!all(is.na(x)))
      arg_error(arg, paste("is logical (TRUE/FALSE); give measurements as numbers",
                           "(as.numeric() converts TRUE/FALSE to 1/0)"), call)
    storage.mode(x) <- "double"
  }
  if (!is.matrix(x) || !is.numeric(x))
    arg_error(arg, paste("must be a numeric matrix, a data frame with numeric columns or",
                         "a numeric vector"), call)
  if (nrow(x) < 1L) arg_error(arg, "has no rows", call)
  if (ncol(x) < 1L) arg_error(arg, "has no columns", call)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.null(id_column)) attr(x, "id_column") <- id_column
  if (scan_data(x)[["x_inf"]] == 1)
    arg_error(arg, "contains infinite values (give missing elements as NA)", call)
  x
}

# The numeric columns of a data frame, every one of which is data.  Nothing
# is dropped without a word: the one exception is the identifier column,
# when the frame has exactly one character or factor column of identifiers
# (unique, not missing, not numbers stored as text; whole numbers as text
# count as identifiers) and no row names of its own: it becomes the row
# names (its name is kept as the attribute "id_column").  Any other
# non-numeric column is named in an error that says how to convert it:
# numbers stored as text or as factor levels, logical columns, or further
# identifier columns.  Tibbles and data tables are taken as plain data
# frames (whose row names can be set).
frame_columns <- function(x, arg, call) {
  if (!identical(class(x), "data.frame")) x <- as.data.frame(x)
  if (ncol(x) < 1L) arg_error(arg, "has no columns", call)
  num <- vapply(x, is.numeric, logical(1))
  other <- which(!num)
  if (!length(other)) return(x)
  cols <- names(x)
  if (is.null(cols)) cols <- rep("", ncol(x))
  label <- function(i) ifelse(nzchar(cols[i]), sprintf("'%s'", cols[i]), sprintf("%d", i))
  # How each non-numeric column could become data.
  kind <- vapply(other, function(i) {
    v <- x[[i]]
    if (is.logical(v)) return(if (all(is.na(v))) "blank" else "logical")
    if (!is.character(v) && !is.factor(v)) return("other")
    s <- as.character(v)
    s <- s[!is.na(s) & nzchar(trimws(s))]
    num_text <- length(s) && !anyNA(suppressWarnings(as.numeric(s)))
    ids <- !anyNA(v) && !anyDuplicated(as.character(v))
    if (num_text && (!ids || any(suppressWarnings(as.numeric(s)) %% 1 != 0)))
      return(if (is.factor(v)) "factor_numbers" else "text_numbers")
    if (ids) "ids" else "labels"
  }, "")
  # An all-NA logical column is a column of missing elements.
  for (i in other[kind == "blank"]) x[[i]] <- as.double(x[[i]])
  other <- other[kind != "blank"]
  kind <- kind[kind != "blank"]
  id <- integer(0)
  if (sum(kind == "ids") == 1L) {
    id <- other[kind == "ids"]
    if (.row_names_info(x) >= 0L)
      arg_error(arg, sprintf(paste(
        "has row names of its own and the identifier column %s, which would be left",
        "out; remove the column or the row names"), label(id)), call)
  }
  bad <- setdiff(other, id)
  if (length(bad)) {
    advice <- c(
      text_numbers = "numbers stored as text (convert with as.numeric())",
      factor_numbers = "factors of numbers (convert with as.numeric(as.character()))",
      logical = "logical (convert with as.numeric() if they are data, else remove them)",
      ids = "identifiers (give at most one identifier column: it names the rows)",
      labels = "labels that repeat or are missing, neither data nor identifiers (remove them)",
      other = "not numeric (convert them to numbers or remove them)")
    kinds <- kind[match(bad, other)]
    lines <- vapply(unique(kinds), function(kd) sprintf("%s %s: %s",
      if (sum(kinds == kd) == 1L) "column" else "columns",
      paste(label(bad[kinds == kd]), collapse = ", "), advice[[kd]]), "")
    arg_error(arg, sprintf(paste(
      "has %d column%s that would not be used (every column of a data frame is data,",
      "but for one identifier column): %s"), length(bad), if (length(bad) == 1L) "" else "s",
      paste(lines, collapse = "; ")), call)
  }
  if (!any(num))
    arg_error(arg, "has no numeric columns", call)
  rownames(x) <- as.character(x[[id]])
  x <- x[-id]
  attr(x, "id_column") <- if (nzchar(cols[id])) cols[id] else sprintf("column %d", id)
  x
}

# A data frame whose columns are chosen by name (predict() takes the fitted
# columns): without row names of its own, it takes them from its one
# identifier column among the others (character or factor, unique, not
# missing), if it has exactly one.  The frame keeps all its columns.
frame_id_rows <- function(x, chosen) {
  if (!identical(class(x), "data.frame")) x <- as.data.frame(x)
  if (.row_names_info(x) >= 0L) return(x)
  ids <- vapply(names(x), function(nm) {
    v <- x[[nm]]
    !nm %in% chosen && (is.character(v) || is.factor(v)) && !anyNA(v) &&
      !anyDuplicated(as.character(v))
  }, logical(1))
  if (sum(ids) == 1L) rownames(x) <- as.character(x[[which(ids)]])
  x
}

# Measurement variances for the data matrix x, from 'var': variances, or
# standard errors (squared here) when se is TRUE; 'arg' names the argument.
#   one number          every element;
#   a matrix            of the shape of x (a data frame is taken as a matrix);
#   a vector of ncol(x) one value per column, the same in every row;
#   a vector of nrow(x) one value per row, the same in every column.
# A vector whose length is both is taken per column, unless its names are the
# row names of x.  Inf marks a missing element; NA is allowed only where x is
# missing.  Returns a double matrix of the shape of x in which every missing
# element (NA in x, Inf in the variances) has variance Inf; with keep_scalar,
# one finite number for data without NA is returned as that number.
as_var_matrix <- function(var, x, arg, call, se = FALSE, keep_scalar = FALSE) {
  n <- nrow(x)
  p <- ncol(x)
  # A frame of variances is read as the data are (an identifier column
  # names its rows).
  if (is.data.frame(var)) {
    var <- as_data_matrix(var, arg, call)
    attr(var, "id_column") <- NULL
  }
  if (is.logical(var) && length(var) && all(is.na(var))) storage.mode(var) <- "double"
  shape_error <- function(what)
    arg_error(arg, sprintf(paste(
      "must be one number, a matrix of the shape of the data (%d x %d%s), or a vector of",
      "one value per column (%d) or per row (%d); it is %s"), n, p,
      if (is.null(attr(x, "id_column"))) ""
      else sprintf(": the numeric columns, the identifier column '%s' naming the rows",
                   attr(x, "id_column")), p, n, what), call)
  if (!is.numeric(var) || !length(var))
    shape_error(if (is.numeric(var)) "empty" else sprintf("of type %s", typeof(var)))
  # The same names in another order mean that the variances belong to other
  # elements than those they stand against.
  check_order <- function(nx, nv, what) {
    if (!is.null(nx) && !is.null(nv) && !identical(nx, nv) && !anyDuplicated(nx) &&
        setequal(nx, nv))
      arg_error(arg, sprintf(
        "has the %s names of the data in another order; put them in the order of the data",
        what), call)
  }
  if (is.null(dim(var)) && length(var) > 1L) {
    nv <- names(var)
    per_row <- length(var) == n && (length(var) != p ||
                                     (!is.null(nv) && identical(nv, rownames(x)) &&
                                      !identical(nv, colnames(x))))
    if (!per_row && length(var) != p)
      shape_error(sprintf("a vector of length %d", length(var)))
    check_order(if (per_row) rownames(x) else colnames(x), nv,
                if (per_row) "row" else "column")
    var <- if (per_row) matrix(as.double(var), n, p)
           else matrix(as.double(var), n, p, byrow = TRUE)
  } else if (length(var) == 1L && is.null(dim(var))) {
    # One finite variance for complete data stays one number when the caller
    # can take it (the fit does): an n x p matrix of it would cost as much
    # memory as the data.
    if (keep_scalar && is.finite(var) && var >= 0 && !anyNA(x)) {
      if (se) square_range(var, arg, call)
      return(if (se) as.double(var) * as.double(var) else as.double(var))
    }
    var <- matrix(as.double(var), n, p)
  } else {
    if (!is.matrix(var) || !identical(dim(var), dim(x)))
      shape_error(if (is.matrix(var)) sprintf("%d x %d", nrow(var), ncol(var))
                  else "an array")
    for (a in 1:2) check_order(dimnames(x)[[a]], dimnames(var)[[a]], c("row", "column")[a])
  }
  if (!is.double(var)) storage.mode(var) <- "double"
  s <- scan_data(x, var)
  xna <- s[["x_na"]] == 1
  if (s[["var_stray"]] > 0) {
    at <- arrayInd(s[["var_stray"]], dim(x))
    arg_error(arg, sprintf(paste(
      "is NA or NaN where the data are not missing (the first at row %d, column %d);",
      "give Inf to leave an element out"), at[1, 1], at[1, 2]), call)
  }
  lo <- s[["var_min"]]
  if (is.na(lo) || lo < 0)
    arg_error(arg, sprintf("must not be negative (they are %s)",
                           if (se) "standard errors" else "variances"), call)
  if (se) {
    square_range(var, arg, call)
    var <- var * var
  }
  if (xna) var[is.na(x)] <- Inf
  var
}

# Standard errors whose squares, the variances, leave the range of double
# precision numbers (overflow to Inf, which would mark them missing, or
# underflow to 0, measured exactly) are refused.
square_range <- function(se, arg, call) {
  lo <- suppressWarnings(min(se[se > 0], na.rm = TRUE))
  hi <- suppressWarnings(max(se[is.finite(se)], na.rm = TRUE))
  if ((is.finite(hi) && !is.finite(hi * hi)) || (is.finite(lo) && lo * lo == 0))
    arg_error(arg, sprintf(paste(
      "has standard errors (%s) whose squares, the variances, are beyond the range of",
      "double precision numbers; rescale the data and their standard errors"),
      format(if (is.finite(hi) && !is.finite(hi * hi)) hi else lo, digits = 3)), call)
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
check_sigma2 <- function(sigma2, k, call, what = "k") {
  if (!is.numeric(sigma2) || !(length(sigma2) %in% c(1L, k)))
    arg_error("sigma2", sprintf("must be NULL, one number or %s = %d numbers", what, k), call)
  if (!all(is.finite(sigma2)))
    arg_error("sigma2", "must not contain NA, NaN or infinite values", call)
  if (any(sigma2 <= 0))
    arg_error("sigma2", "must be positive", call)
  rep_len(as.double(sigma2), k)
}

# The measurement variances of data read by container_data(): those its
# container holds (var_assay or se_assay), which cannot be given besides
# as 'var' or 'se' as well, else the variances or standard errors given,
# which are one or the other.  var_given: whether the caller's 'var' was
# given; names: the callers' names of var and se.  Returns list(var, se),
# se NULL unless standard errors are used.
held_variances <- function(held, var, var_given, se, call, names = c("var", "se")) {
  if (!is.null(held$var) || !is.null(held$se)) {
    if (var_given || !is.null(se))
      arg_error(if (!is.null(se)) names[2] else names[1], sprintf(
        "cannot be given together with %s",
        if (!is.null(held$source)) held$source
        else if (!is.null(held$var)) "'var_assay'" else "'se_assay'"), call)
    return(list(var = held$var, se = held$se))
  }
  if (!is.null(se) && var_given)
    arg_error(names[2], sprintf("cannot be given together with '%s' (give one of the two)",
                                names[1]), call)
  list(var = var, se = se)
}

# The data and measurement variances held by a Bioconductor container: a
# SummarizedExperiment (assays named or numbered by 'assay', 'var_assay',
# 'se_assay'; the first assay by default) or an ExpressionSet (exprs() by
# default; the arguments name elements of its assayData).  The rows are the
# features.  Returns list(x, var, se); var and se are NULL unless an assay
# gives them.  Other data come back as they are.
container_data <- function(x, assay, var_assay, se_assay, call) {
  kind <- if (inherits(x, "SummarizedExperiment")) "SummarizedExperiment"
          else if (inherits(x, "ExpressionSet")) "Biobase"
          else ""
  given <- c(assay = !is.null(assay), var_assay = !is.null(var_assay),
             se_assay = !is.null(se_assay))
  if (kind == "") {
    # Lists that carry their own variances: replicate_summary()'s result
    # and limma's EList (see R/bioc.R).
    listed <- variance_list_data(x, call)
    if (!is.null(listed)) {
      if (any(given))
        arg_error(names(given)[given][1],
                  "is for data held in a SummarizedExperiment or an ExpressionSet", call)
      return(listed)
    }
    if (any(given))
      arg_error(names(given)[given][1],
                "is for data held in a SummarizedExperiment or an ExpressionSet", call)
    return(list(x = x, var = NULL, se = NULL))
  }
  if (given[["var_assay"]] && given[["se_assay"]])
    arg_error("se_assay", "cannot be given together with 'var_assay'", call)
  if (!requireNamespace(kind, quietly = TRUE))
    stop(simpleError(sprintf("the %s package is needed to read '%s'", kind, class(x)[1]),
                     call))
  if (kind == "SummarizedExperiment") {
    available <- SummarizedExperiment::assayNames(x)
    count <- length(SummarizedExperiment::assays(x))
    get <- function(i) SummarizedExperiment::assay(x, i, withDimnames = TRUE)
  } else {
    available <- Biobase::assayDataElementNames(x)
    count <- length(available)
    get <- function(i) {
      if (is.numeric(i)) i <- available[i]
      Biobase::assayDataElement(x, i)
    }
  }
  pick <- function(a, arg) {
    if (is.null(a)) return(NULL)
    ok <- (is.character(a) && length(a) == 1L && !is.na(a) && a %in% available) ||
      (is.numeric(a) && length(a) == 1L && !is.na(a) && a == round(a) && a >= 1 && a <= count)
    if (!ok)
      arg_error(arg, sprintf("must name or number an assay of 'x'; it has %s",
                             if (length(available))
                               paste0('"', available, '"', collapse = ", ")
                             else sprintf("%d unnamed", count)), call)
    m <- get(a)
    # Assays may be held in other matrix classes (sparse or on disk); those
    # on disk stay there and are read block by block (R/ondisk.R).
    if (!is.matrix(m) && !is_ondisk(m)) m <- as.matrix(m)
    m
  }
  if (count < 1L) arg_error("x", sprintf("is a %s without assays", class(x)[1]), call)
  default <- if (kind == "Biobase") "exprs" else 1L
  data <- pick(if (is.null(assay)) default else assay, "assay")
  list(x = data, var = pick(var_assay, "var_assay"), se = pick(se_assay, "se_assay"))
}

# rivulet()'s start_jobs: TRUE or FALSE, TRUE only with future.apply there.
check_start_jobs <- function(start_jobs, call) {
  start_jobs <- check_flag(start_jobs, "start_jobs", call)
  if (start_jobs && !requireNamespace("future.apply", quietly = TRUE))
    arg_error("start_jobs", "is TRUE, which needs the future.apply package (not installed)", call)
  start_jobs
}
