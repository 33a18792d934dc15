# rivulet_select(): fits over a range of cluster numbers, chosen by the score.

rivulet_select <- function(x, var = 0, k = 1:8, ...) {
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
  x <- as_data_matrix(x, "x", ecall)
  # The default range stops at the number of rows of small data.
  if (missing(k)) k <- seq_len(min(8L, nrow(x)))
  # Checked here as well, so that a bad value stops before the first fit.
  as_var_matrix(var, x, "var", ecall)
  if (!is.numeric(k) || !length(k) || anyNA(k) || any(!is.finite(k)) || any(k != round(k)))
    arg_error("k", "must be a vector of whole numbers", ecall)
  if (any(k < 1)) arg_error("k", "must contain numbers of at least 1", ecall)
  if (any(k > nrow(x)))
    arg_error("k", sprintf("must not exceed the number of rows of x (%d)", nrow(x)), ecall)
  k <- sort(unique(as.integer(k)))
  verbose <- if (is.null(dots$verbose)) TRUE else check_flag(dots$verbose, "verbose", ecall)

  fits <- lapply(k, function(kk) {
    fit <- rivulet(x, var, k = kk, ...)
    fcall <- call
    fcall[[1L]] <- quote(rivulet)
    fcall$k <- kk
    fit$call <- fcall
    fit
  })
  names(fits) <- k
  p <- ncol(x)
  table <- data.frame(
    k = k,
    score = vapply(fits, function(f) f$score, numeric(1)),
    loglik = vapply(fits, function(f) f$loglik, numeric(1)),
    df = fit_df(k, p),
    passes = vapply(fits, function(f) f$passes, integer(1)),
    converged = vapply(fits, function(f) isTRUE(f$converged), logical(1)),
    row.names = NULL)
  best <- which.min(table$score)
  if (!length(best)) best <- 1L
  structure(list(fits = fits, table = table, k = k[best], best = fits[[best]], call = call),
            class = "rivulet_select")
}

print.rivulet_select <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Number of clusters chosen by the score (lower is better)\n\n")
  tab <- x$table
  tab$chosen <- ifelse(tab$k == x$k, "<--", "")
  names(tab)[names(tab) == "chosen"] <- ""
  print(tab, digits = digits + 3L, row.names = FALSE)
  cat(sprintf("\nChosen: k = %d\n", x$k))
  if (nrow(tab) > 1L && x$k == max(tab$k) && x$k < nrow(x$best$membership))
    cat("The chosen k is the largest tried; larger numbers of clusters may score better.\n")
  invisible(x)
}

plot.rivulet_select <- function(x, xlab = "number of clusters k",
                                ylab = "score (lower is better)", main = NULL, ...) {
  tab <- x$table
  graphics::plot(tab$k, tab$score, type = "b", pch = 1, xlab = xlab, ylab = ylab,
                 main = main, xaxt = "n", ...)
  graphics::axis(1, at = tab$k)
  i <- which(tab$k == x$k)
  graphics::points(tab$k[i], tab$score[i], pch = 19, col = "firebrick", cex = 1.4)
  invisible(x)
}
