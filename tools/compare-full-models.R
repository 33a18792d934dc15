# How far the fits of the full models (EEE, VVV) of two installed builds
# differ: from the same start on simulated correlated clusters, with one
# common variance (var = 0 and var = 0.05), per-element variances, missing
# elements, and per-row error covariance matrices (n x p x p), for p = 2, 5
# and 9; for every case identical or the largest relative difference of the
# log-likelihood, centres, covariances and memberships, and the passes of
# each build.
#
#   Rscript tools/compare-full-models.R OLD_LIB NEW_LIB
args <- commandArgs(trailingOnly = TRUE)

cases <- function() {
  library(rivulet)
  sim <- function(n, p, k, seed) {
    set.seed(seed)
    cl <- sample.int(k, n, replace = TRUE)
    x <- matrix(0, n, p)
    for (j in seq_len(k)) {
      a <- matrix(rnorm(p * p), p) / sqrt(p)
      i <- which(cl == j)
      x[i, ] <- matrix(rnorm(length(i) * p), length(i)) %*% (crossprod(a) + diag(0.1, p)) +
        rep(rnorm(p, sd = 2), each = length(i))
    }
    v <- matrix(rexp(n * p, 10), n, p)
    list(x = x + matrix(rnorm(n * p), n) * sqrt(v), v = v, cl = cl)
  }
  out <- list()
  for (p in c(2L, 5L, 9L)) {
    s <- sim(3000, p, 3, p)
    xm <- s$x
    vm <- s$v
    set.seed(p + 100)
    gone <- sample(length(xm), length(xm) %/% 20)
    xm[gone] <- NA
    vm[gone] <- Inf
    empty <- rowSums(is.finite(vm)) == 0  # keep an element of every row
    xm[empty, 1] <- s$x[empty, 1]
    vm[empty, 1] <- s$v[empty, 1]
    arr <- array(0, c(nrow(s$x), p, p))
    for (a in seq_len(p)) for (b in seq_len(p))
      arr[, a, b] <- if (a == b) s$v[, a] else 0.3 * sqrt(s$v[, a] * s$v[, b])
    for (m in c("EEE", "VVV")) {
      fit <- function(x, v) suppressWarnings(rivulet(x, v, k = 3, start = s$cl, nstart = 1,
                                                     model = m, verbose = FALSE, threads = 2))
      keep <- function(f) list(loglik = f$loglik, centers = f$centers, covariance = f$covariance,
                               membership = f$membership, passes = f$passes)
      tag <- sprintf("%s p = %d", m, p)
      out[[paste(tag, "var = 0")]] <- keep(fit(s$x, 0))
      out[[paste(tag, "var = 0.05")]] <- keep(fit(s$x, 0.05))
      out[[paste(tag, "per element")]] <- keep(fit(s$x, s$v))
      out[[paste(tag, "missing")]] <- keep(fit(xm, vm))
      out[[paste(tag, "n x p x p")]] <- keep(fit(s$x, arr))
    }
  }
  out
}

if (length(args) == 3L && args[1] == "--child") {
  .libPaths(c(args[2], .libPaths()))
  saveRDS(cases(), args[3])
  quit(save = "no")
}
if (length(args) != 2L) stop("usage: Rscript tools/compare-full-models.R OLD_LIB NEW_LIB")
me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
run <- function(lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(me, "--child", lib, out))
  if (status != 0) stop("the fits with the library ", lib, " failed")
  readRDS(out)
}
old <- run(args[1])
new <- run(args[2])
rel <- function(a, b) {
  a <- unname(unlist(a))
  b <- unname(unlist(b))
  ok <- is.finite(a) & is.finite(b)
  max(0, abs(a[ok] - b[ok]) / pmax(abs(a[ok]), abs(b[ok]), 1e-300))
}
rows <- lapply(names(old), function(name) {
  a <- old[[name]]
  b <- new[[name]]
  f <- c("loglik", "centers", "covariance", "membership")
  d <- vapply(f, function(e) if (identical(a[[e]], b[[e]])) 0 else rel(a[[e]], b[[e]]), 0)
  data.frame(case = name, identical = identical(a, b), loglik = d[["loglik"]],
             centers = d[["centers"]], covariance = d[["covariance"]],
             membership = d[["membership"]], passes_old = a$passes, passes_new = b$passes)
})
tab <- do.call(rbind, rows)
options(width = 200)
cat("Largest relative differences, old build against new (0: identical)\n")
print(tab, digits = 3, row.names = FALSE)
