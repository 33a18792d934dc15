# Simulated clusters shared by the tests of the compiled fits.

# Clusters of 30 rows in 4 columns with zero, constant or heteroscedastic
# measurement variances; the start centres are one row of each cluster,
# shifted.
sim <- function(seed, vtype = c("zero", "const", "het"), sep = 3,
                n = c(30, 30, 30), p = 4) {
  vtype <- match.arg(vtype)
  set.seed(seed)
  k <- length(n)
  centres <- matrix(rnorm(k * p, 0, sep), k, p)
  s2 <- runif(k, 0.3, 1.5)
  cl <- rep(seq_len(k), n)
  N <- sum(n)
  v <- switch(vtype, zero = matrix(0, N, p), const = matrix(0.5, N, p),
              het = matrix(rexp(N * p, 1 / 0.8), N, p))
  x <- centres[cl, ] + matrix(rnorm(N * p), N, p) * sqrt(s2[cl] + v)
  first <- cumsum(c(1, n))[seq_len(k)]
  list(x = x, v = v, k = k, centres = x[first, , drop = FALSE] + 0.5,
       sigma = rep(1, k), truth = cl)
}
