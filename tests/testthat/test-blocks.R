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

test_that("block sums on threads and from kept memberships are the sums made again, bit for bit", {
  set.seed(5)
  n <- 1800
  x <- matrix(rnorm(n * 3), n, 3) + rep(c(0, 3), length.out = n)
  v <- matrix(rexp(n * 3, 4), n, 3)
  v[sample(length(v), 60)] <- Inf
  x[v == Inf] <- NA
  cen <- rbind(c(0, 0, 0), c(3, 3, 3))
  for (model in c("VII", "EEI", "VVI")) {
    nv <- rivulet:::model_info(model, 2, 3)$nvar
    for (missing in c(FALSE, TRUE)) {
      vv <- if (missing) v else replace(v, v == Inf, 0.1)
      xx <- if (missing) x else replace(x, is.na(x), 0)
      par <- list(centers = cen, sigma2 = seq(0.5, 1, length.out = nv),
                  log_mixweight = log(c(0.4, 0.6)), missing = missing)
      bs <- function(...) rivulet:::block_sums(model, xx, vv, ...)
      e1 <- bs(par, "estep")
      e3 <- bs(par, "estep", member = TRUE, threads = 3L)
      z <- attr(e3, "membership")
      expect_identical(z, bs(par, "membership"), ignore_attr = "vmax")
      attr(e3, "membership") <- NULL
      expect_identical(e3, e1)
      tp <- c(par, list(reference = cen + 0.1, trial = seq(0.7, 0.9, length.out = nv)))
      t1 <- bs(tp, "trial")
      expect_identical(bs(tp, "trial", threads = 4L), t1, info = model)
      expect_identical(bs(tp, "trial", member = z, threads = 2L), t1, info = model)
      # A worker's share: blocks of uneven sizes (not whole grid blocks),
      # summed in one call, are each block's grid sums added in order; the
      # memberships go into the caller's buffers and serve the trial sums.
      cuts <- list(1:700, 701:1200, 1201:n)
      ds <- lapply(cuts, function(r) list(x = xx[r, , drop = FALSE], var = vv[r, , drop = FALSE]))
      added <- function(what, p, r) {
        m <- rivulet:::block_sums(model, xx[r, , drop = FALSE], vv[r, , drop = FALSE], p, what)
        total <- numeric(nrow(m))
        for (b in seq_len(ncol(m))) total <- total + m[, b]
        total
      }
      ws <- function(..., scratch = NULL) {
        r <- .Call(rivulet:::rivulet_worker_sums_c, model, ds, ..., scratch)
        # A call without scratch enough says how much it needs.
        expect_equal(is.null(attr(r, "scratch")), length(scratch) > 1e4)
        attr(r, "scratch") <- NULL
        r
      }
      bufs <- lapply(cuts, function(r) rivulet:::membership_buffer(length(r), 2L))
      e_share <- ws(par, "estep", bufs, 3L)
      expect_identical(e_share, lapply(cuts, function(r) added("estep", par, r)), info = model)
      expect_identical(do.call(rbind, bufs), bs(par, "membership"), ignore_attr = "vmax")
      t_share <- lapply(cuts, function(r) added("trial", tp, r))
      expect_identical(ws(tp, "trial", NULL, 1L), t_share, info = model)
      expect_identical(ws(tp, "trial", bufs, 4L, scratch = rnorm(1e5)), t_share, info = model)
      expect_identical(ws(tp, "trial", list(bufs[[1]], NULL, bufs[[3]]), 2L), t_share)
      # The membership step with the trial sums at its own parameters, from
      # one pass: each part as its own call gives it.
      et <- ws(par, "estep_trial", NULL, 2L)
      e <- seq_len(attr(et, "estep"))
      at_own <- c(par, list(reference = cen, trial = par$sigma2))
      expect_identical(lapply(et, function(s) s[e]), e_share)
      expect_identical(lapply(et, function(s) s[-e]),
                       lapply(cuts, function(r) added("trial", at_own, r)), info = model)
    }
  }
  expect_error(ws(tp, "trial", bufs[-1], 1L), "member: must be NULL or a list")
  expect_error(ws(tp, "trial", list(z, NULL, NULL), 1L), "member: element 1 must be")
  expect_error(ws(tp, "membership", NULL, 1L), "what: must be one of")
  expect_error(.Call(rivulet:::rivulet_worker_sums_c, "VII", list(ds[[1]], list(x = x[1:5, 1:2], var = 1)),
                     tp, "trial", NULL, 1L, NULL), "block 2 differs")
  expect_error(rivulet:::block_sums("VVI", x, v, tp, "trial", member = z[-1, ]), "member: must be")
  expect_error(rivulet:::block_sums("VII", x, v, par, "estep", threads = 0L), "threads: must be")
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
