# How sure the parameters of a fit are: the nonparametric bootstrap (rows
# resampled with their measurement variances), standard errors and
# percentile intervals of the centres, variance parameters and mixing
# weights.

# The assignment that maximises the total of a square matrix m: perm[i] is
# the column given to row i (Hungarian method, O(k^3), on the costs
# max(m) - m).
best_assignment <- function(m) {
  k <- nrow(m)
  cost <- max(m) - m
  u <- numeric(k + 1L)
  v <- numeric(k + 1L)
  owner <- integer(k + 1L)      # owner[j + 1]: row given column j (0: none)
  way <- integer(k + 1L)
  for (i in seq_len(k)) {
    owner[1L] <- i
    j0 <- 0L
    minv <- rep(Inf, k + 1L)
    used <- logical(k + 1L)
    repeat {
      used[j0 + 1L] <- TRUE
      i0 <- owner[j0 + 1L]
      delta <- Inf
      j1 <- 0L
      for (j in seq_len(k)) {
        if (used[j + 1L]) next
        cur <- cost[i0, j] - u[i0 + 1L] - v[j + 1L]
        if (cur < minv[j + 1L]) {
          minv[j + 1L] <- cur
          way[j + 1L] <- j0
        }
        if (minv[j + 1L] < delta) {
          delta <- minv[j + 1L]
          j1 <- j
        }
      }
      for (j in 0:k) {
        if (used[j + 1L]) {
          u[owner[j + 1L] + 1L] <- u[owner[j + 1L] + 1L] + delta
          v[j + 1L] <- v[j + 1L] - delta
        } else {
          minv[j + 1L] <- minv[j + 1L] - delta
        }
      }
      j0 <- j1
      if (owner[j0 + 1L] == 0L) break
    }
    repeat {
      j1 <- way[j0 + 1L]
      owner[j0 + 1L] <- owner[j1 + 1L]
      j0 <- j1
      if (j0 == 0L) break
    }
  }
  perm <- integer(k)
  perm[owner[-1L]] <- seq_len(k)
  perm
}

# The labels of a fit of resampled rows matched to those of the full fit:
# the clusters that the resampled fit gives to all rows of the data are
# cross-tabulated against the full fit's clusters, and the assignment of
# most agreement is taken.  Returns the order in which to take the
# resampled fit's clusters (element j: the cluster that stands for the full
# fit's cluster j).
match_labels <- function(full, fit) {
  k <- nclusters(full)
  cl <- predict(fit, full$data, full$var)$cluster
  tab <- table(factor(vector_rows(full$cluster), levels = seq_len(k)),
               factor(cl, levels = seq_len(k)))
  best_assignment(unclass(tab))
}

# One fit of resampled rows, started from the full fit's parameters (so
# that it finds the same clusters when they are there), with its labels
# matched to those of the full fit.  Returns its parameters in that order
# and whether the matching changed the order.
bootstrap_one <- function(fit, args) {
  n <- nrow(fit$data)
  idx <- sample.int(n, n, replace = TRUE)
  r <- rows_of(fit$data, fit$var, idx)
  b <- withCallingHandlers(
    do.call(rivulet, c(list(r$x, r$var, centers = fit$centers, sigma2 = fit$sigma2),
                       args, list(verbose = FALSE))),
    warning = function(w) invokeRestart("muffleWarning"))
  o <- match_labels(fit, b)
  list(centers = b$centers[o, , drop = FALSE], sigma2 = unname(b$sigma2[o]),
       mixweight = unname(b$mixweight[o]), relabelled = !identical(o, seq_along(o)),
       converged = isTRUE(b$converged))
}

rivulet_bootstrap <- function(fit, B = 99L, ...) {
  ecall <- sys.call()
  if (!inherits(fit, "rivulet")) arg_error("fit", "must be a fit of rivulet()", ecall)
  if (is.null(fit$data)) arg_error("fit", "must hold its data (a fit of rivulet() does)", ecall)
  B <- check_whole(B, "B", 2, 1e6, ecall)
  args <- list(...)
  if (length(args) && (is.null(names(args)) || any(names(args) == "")))
    arg_error("...", "must be named arguments of rivulet()", ecall)
  bad <- intersect(names(args), c("x", "var", "k", "se", "verbose", "centers", "sigma2",
                                  "start"))
  if (length(bad)) arg_error(bad[1], "is set by the bootstrap and cannot be given", ecall)
  bad <- setdiff(names(args), names(formals(rivulet)))
  if (length(bad)) arg_error(bad[1], "is not an argument of rivulet()", ecall)
  if (is.null(args$tol)) args$tol <- fit$tol
  if (is.null(args$rule)) args$rule <- fit$rule
  use_future <- requireNamespace("future.apply", quietly = TRUE)
  # A job needs what a resample needs, not the whole fit (see run_jobs()).
  light <- fit[c("data", "var", "centers", "sigma2", "cluster")]
  reps <- run_jobs(as.list(seq_len(B)), function(b) bootstrap_one(light, args),
                   rng_streams(B), use_future, ecall,
                   label = function(b, r) sprintf("bootstrap fit %d of %d", b, B),
                   scheduling = short_jobs)
  k <- nclusters(fit)
  p <- ncol(fit$centers)
  centers <- array(vapply(reps, function(r) r$centers, matrix(0, k, p)), c(k, p, B),
                   dimnames = c(dimnames(fit$centers), list(NULL)))
  sigma2 <- matrix(vapply(reps, function(r) r$sigma2, numeric(k)), k, B,
                   dimnames = list(names(fit$sigma2), NULL))
  mixweight <- matrix(vapply(reps, function(r) r$mixweight, numeric(k)), k, B,
                      dimnames = list(names(fit$sigma2), NULL))
  structure(list(fit = fit, B = B, centers = centers, sigma2 = sigma2, mixweight = mixweight,
                 relabelled = sum(vapply(reps, `[[`, TRUE, "relabelled")),
                 unconverged = sum(!vapply(reps, `[[`, TRUE, "converged"))),
            class = "rivulet_bootstrap")
}

# One row per parameter: its name, the full fit's estimate and the B
# bootstrap values.
bootstrap_table <- function(object) {
  fit <- object$fit
  k <- nclusters(fit)
  cn <- colnames(fit$centers)
  if (is.null(cn)) cn <- as.character(seq_len(ncol(fit$centers)))
  cen <- matrix(object$centers, k * ncol(fit$centers))
  names_c <- sprintf("centers[%d, %s]", rep(seq_len(k), ncol(fit$centers)),
                     rep(cn, each = k))
  list(names = c(names_c, sprintf("sigma2[%d]", seq_len(k)), sprintf("mixweight[%d]", seq_len(k))),
       group = rep(c("centers", "sigma2", "mixweight"), c(length(names_c), k, k)),
       estimate = c(as.vector(fit$centers), unname(fit$sigma2), unname(fit$mixweight)),
       values = rbind(cen, object$sigma2, object$mixweight))
}

confint.rivulet_bootstrap <- function(object, parm, level = 0.95, ...) {
  ecall <- sys.call()
  if (!is_number(level) || !(level > 0 && level < 1))
    arg_error("level", "must be a number between 0 and 1", ecall)
  t <- bootstrap_table(object)
  keep <- if (missing(parm)) rep(TRUE, length(t$names)) else {
    if (!is.character(parm) || !all(parm %in% c(t$group, t$names)))
      arg_error("parm", paste("must name parameters (\"centers\", \"sigma2\", \"mixweight\"",
                              "or single ones as in rownames(confint(object)))"), ecall)
    t$group %in% parm | t$names %in% parm
  }
  a <- (1 - level) / 2
  ci <- t(apply(t$values[keep, , drop = FALSE], 1L, stats::quantile, probs = c(a, 1 - a),
                na.rm = TRUE, names = FALSE))
  dimnames(ci) <- list(t$names[keep], sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                               digits = 3)))
  ci
}

confint.rivulet <- function(object, parm, level = 0.95, B = 99L, ...) {
  b <- rivulet_bootstrap(object, B = B, ...)
  if (missing(parm)) confint(b, level = level) else confint(b, parm, level = level)
}

summary.rivulet_bootstrap <- function(object, level = 0.95, ...) {
  t <- bootstrap_table(object)
  ci <- confint(object, level = level)
  structure(data.frame(estimate = t$estimate, se = apply(t$values, 1L, stats::sd, na.rm = TRUE),
                       lower = ci[, 1L], upper = ci[, 2L], row.names = t$names),
            B = object$B, level = level, relabelled = object$relabelled,
            unconverged = object$unconverged,
            class = c("summary.rivulet_bootstrap", "data.frame"))
}

print.summary.rivulet_bootstrap <- function(x, digits = max(3L, getOption("digits") - 3L),
                                            ...) {
  cat(sprintf(paste0("Bootstrap of the fit (%d resamples of the rows): standard errors and ",
                     "%s%% percentile intervals\n\n"), attr(x, "B"),
              format(100 * attr(x, "level"))))
  print(as.data.frame(unclass(x), row.names = attr(x, "row.names")), digits = digits)
  notes <- c(if (attr(x, "relabelled")) sprintf(
    "%d resample fits had their clusters relabelled to match the fit", attr(x, "relabelled")),
    if (attr(x, "unconverged")) sprintf("%d resample fits did not converge",
                                        attr(x, "unconverged")))
  if (length(notes)) cat("\n", paste(notes, collapse = "; "), "\n", sep = "")
  invisible(x)
}

print.rivulet_bootstrap <- function(x, ...) {
  print(summary(x), ...)
  invisible(x)
}

# The centres of the fit with their percentile intervals: one panel per
# cluster, the centre against the columns and the interval of every
# element as a bar.
plot.rivulet_bootstrap <- function(x, level = 0.95, which = NULL, col = "firebrick",
                                   xlab = "", ylab = "centre", main = NULL, ...) {
  ecall <- sys.call()
  fit <- x$fit
  k <- nclusters(fit)
  if (is.null(which)) which <- seq_len(k)
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(!which %in% seq_len(k)))
    arg_error("which", sprintf("must be cluster numbers between 1 and %d", k), ecall)
  ci <- confint(x, "centers", level = level)
  p <- ncol(fit$centers)
  lo <- matrix(ci[, 1L], k, p)
  hi <- matrix(ci[, 2L], k, p)
  labels <- colnames(fit$centers)
  if (is.null(labels)) labels <- as.character(seq_len(p))
  nr <- floor(sqrt(length(which)))
  op <- graphics::par(mfrow = c(nr, ceiling(length(which) / nr)), mar = c(4, 4, 2.5, 1),
                      oma = c(0, 0, 1.5, 0))
  on.exit(graphics::par(op))
  ylim <- range(lo, hi, fit$centers, na.rm = TRUE)
  for (j in which) {
    graphics::plot(seq_len(p), fit$centers[j, ], type = "b", pch = 19, col = col, ylim = ylim,
                   xaxt = "n", xlab = xlab, ylab = ylab,
                   main = if (is.null(main)) sprintf("cluster %d (%d rows)", j,
                                                     cluster_sizes(fit)[j]) else main, ...)
    graphics::axis(1, at = seq_len(p), labels = labels)
    graphics::arrows(seq_len(p), lo[j, ], seq_len(p), hi[j, ], angle = 90, code = 3,
                     length = 0.04, col = col)
  }
  graphics::mtext(sprintf("%s%% bootstrap intervals of the centres (B = %d)",
                          format(100 * level), x$B), side = 3, line = 0.2, outer = TRUE,
                  cex = 0.8)
  invisible(x)
}
