# A fit through the block interface (see src/host/models/model.h): the rows
# cut into the engine's fixed grid of blocks (block_rows rows each), each
# block's sums made by block_sums() wherever its rows are, the totals added
# in block order and handed to the driver (rivulet_fit_driver_c), which runs
# the engine's loop on them.  With every block made in this session it
# gives the engine's fit bit for bit (given start values within the
# engine's start limit); a distributed driver replaces the lapply() over
# the blocks by workers that hold the rows.

# Rows per block of the engine's grid (src/host/models/model.h).
block_rows <- 512L

# The sums of the rows x (a whole number of grid blocks, from a block
# boundary) with variances var (one number, or n x p with Inf for a missing
# element): a matrix with one column per block (what "estep", "moments",
# "trial"), or the memberships (what "membership").  params: list(centers,
# sigma2, log_mixweight, reference, trial), as the driver passes them.
# member: TRUE with "estep" gives the memberships of the step as well (the
# attribute "membership" of the result); with "moments" and "trial" the
# memberships kept from the membership step at params, which are then not
# made again (the same bits).  threads: the engine's threads over the grid
# blocks of x (the sums are the same for any number).
block_sums <- function(model, x, var, params, what, member = NULL, threads = 1L) {
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.double(var)) storage.mode(var) <- "double"
  .Call(rivulet_block_sums_c, model, x, var, params, what, member, as.integer(threads))
}

# The row ranges of the grid blocks of n rows, in block order.
block_grid <- function(n) {
  starts <- seq(1L, n, by = block_rows)
  lapply(starts, function(s) s:min(n, s + block_rows - 1L))
}

# fit_engine()'s fit, block by block: the same arguments (var one number or
# n x p) and result; the memberships and clusters are made by blocks at the
# end.  blocks: the row ranges of the pieces (each a run of whole grid
# blocks), one piece per worker, say.
fit_blocks <- function(x, var, k, centers, sigma2, mixweight = NULL, tol, del0,
                       rule = "loglik", maxit, progress = NULL, model = "VII",
                       blocks = block_grid(nrow(x)), accelerate = FALSE) {
  n <- nrow(x)
  p <- ncol(x)
  piece <- function(r) list(x = x[r, , drop = FALSE],
                            var = if (length(var) == 1L) var else var[r, , drop = FALSE])
  pieces <- lapply(blocks, piece)
  observed <- if (length(var) == 1L) var else var[var < Inf]
  vmin <- min(observed)
  v0 <- if (length(var) == 1L || (all(var == var[1]) && var[1] < Inf)) var[1] else NA_real_
  # Missing elements anywhere: every block takes their kernels, as in the
  # engine's fit of all rows.
  missing <- length(var) > 1L && any(var == Inf)
  sums <- function(what, params) {
    params$missing <- missing
    parts <- lapply(pieces, function(b) block_sums(model, b$x, b$var, params, what))
    total <- numeric(nrow(parts[[1L]]))
    for (part in parts)
      for (b in seq_len(ncol(part))) total <- total + part[, b]
    total
  }
  fit <- .Call(rivulet_fit_driver_c, model, c(n, p), c(vmin, v0), as.integer(k), centers,
               sigma2, mixweight, as.double(tol), as.double(del0), as.character(rule),
               as.integer(maxit), progress, sums, isTRUE(accelerate))
  params <- list(centers = fit$centers, sigma2 = fit$sigma2,
                 log_mixweight = log(fit$mixweight), missing = missing)
  z <- do.call(rbind, lapply(pieces, function(b)
    block_sums(model, b$x, b$var, params, "membership")))
  fit$membership <- z
  fit$cluster <- max.col(z, ties.method = "first")
  fit
}
