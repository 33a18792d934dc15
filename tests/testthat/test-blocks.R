# The block interface: a fit made block by block through the driver (sums
# made per block, added in block order) is the engine's fit, bit for bit.

test_that("a fit through the block sums and the driver is the engine's fit", {
  set.seed(2)
  n <- 1400
  x <- matrix(rnorm(n * 4), n, 4) + rep(c(0, 2, 4), length.out = n)
  v <- matrix(rexp(n * 4, 5), n, 4)
  v[sample(length(v), 150)] <- Inf
  x[v == Inf] <- NA
  cen <- rbind(c(0, 0, 0, 0), c(2, 2, 2, 2), c(4, 4, 4, 4))
  grid <- rivulet:::block_grid(n)
  # Missing elements in the first piece only: the other pieces take the
  # same kernels as the engine's fit of all rows.
  v1 <- matrix(rexp(n * 4, 5), n, 4)
  v1[sample(1024 * 4, 40)] <- Inf
  cases <- list(list(v = v, blocks = grid),                          # per element, missing
                list(v = v1, blocks = list(1:1024, 1025:n)),         # missing in one piece
                list(v = v, blocks = list(1:1024, 1025:n)),          # pieces of two blocks
                list(v = 0.05, blocks = grid, x = x[, ]))            # one common variance
  xc <- x
  xc[is.na(xc)] <- 0
  # (Plain passes and the accelerated loop alike.)
  for (cs in cases) for (acc in c(FALSE, TRUE)) {
    xx <- if (length(cs$v) == 1L) xc else replace(xc, cs$v == Inf, NA)
    e <- rivulet:::fit_engine(xx, cs$v, 3, cen, c(0.5, 0.5, 0.5), tol = 1e-10, del0 = 1e-4,
                              maxit = 60L, threads = 4L, accelerate = acc)
    b <- rivulet:::fit_blocks(xx, cs$v, 3, cen, c(0.5, 0.5, 0.5), tol = 1e-10, del0 = 1e-4,
                              maxit = 60L, blocks = cs$blocks, accelerate = acc)
    expect_gt(e$passes, 2)
    for (nm in setdiff(names(e), "threads")) expect_identical(b[[nm]], e[[nm]], info = nm)
  }
})

test_that("the block entry points refuse bad input", {
  x <- matrix(rnorm(20), 10, 2)
  par <- list(centers = x[1:2, ], sigma2 = c(1, 1), log_mixweight = log(c(0.5, 0.5)))
  bs <- function(...) rivulet:::block_sums("VII", ...)
  expect_error(bs(x, 0.1, par, "nonsense"), "what: must be one of")
  expect_error(bs(x, 0.1, par["centers"], "estep"), "params: lacks 'sigma2'")
  expect_error(bs(x, 0.1, par, "trial"), "params: lacks 'reference'")
  expect_error(rivulet:::block_sums("XYZ", x, 0.1, par, "estep"), "model: \"XYZ\" is not")
  expect_equal(sum(bs(x, 0.1, par, "membership")), 10)
  expect_error(.Call(rivulet:::rivulet_fit_driver_c, "VII", c(10, 2), c(0.1, NA), 2L, x[1:2, ],
                     c(1, 1), NULL, 1e-8, 1e-4, "loglik", 5L, NULL,
                     function(what, params) 1, FALSE), "sums: must return")
})
