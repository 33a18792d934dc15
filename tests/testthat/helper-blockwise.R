# Data on disk shared by the tests of block-wise fits: 1e5 rows in three
# clusters over 4 columns, heterogeneous measurement variances and a few
# missing elements, written once per session to an HDF5 file in blocks of
# 1e4 rows.

have_blocks <- function()
  all(vapply(c("HDF5Array", "DelayedArray", "rhdf5", "BiocParallel"), requireNamespace,
             TRUE, quietly = TRUE))

skip_without_blocks <- function() {
  if (!have_blocks()) skip("HDF5Array, DelayedArray, rhdf5 or BiocParallel not installed")
}

block_fixture <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    set.seed(24)
    n <- 1e5
    p <- 4
    cl <- sample(3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
    centres <- rbind(c(0, 0, 0, 0), c(3, -2, 1, 0), c(-2, 2, 3, -3))
    s2 <- c(0.5, 1, 0.3)
    v <- matrix(rexp(n * p, 1 / 0.4), n, p)
    x <- centres[cl, ] + matrix(rnorm(n * p), n, p) * sqrt(s2[cl] + v)
    x[sample(length(x), 200)] <- NA
    file <- tempfile("blocks", fileext = ".h5")
    X <- HDF5Array::writeHDF5Array(x, file, "x", chunkdim = c(1e4, p))
    V <- HDF5Array::writeHDF5Array(v, file, "var", chunkdim = c(1e4, p))
    made <<- list(x = x, v = v, X = X, V = V, file = file, k = 3L,
                  centers = centres[c(1, 2, 3), ] + 0.3, sigma2 = c(1, 1, 1))
    made
  }
})

# The parts of two fits that must agree.
fit_parts <- function(f)
  f[c("cluster", "centers", "sigma2", "membership", "mixweight", "uncertainty", "loglik",
      "score", "passes", "loglik_trace")]
