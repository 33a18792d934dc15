# Fits on workers: a pool of persistent workers, each owning a share of the
# row blocks of a block source (R/ondisk.R), kept in its memory between
# sweeps (or read again at every sweep), and the sweep that sends every
# worker the parameters and adds the per-block sums it gets back in the
# order of the block grid.
#
# The seam is the socket cluster under BiocParallel's SnowParam and
# MulticoreParam (the cluster that bpstart() starts, bpbackend()), which
# parallel's makeCluster() clusters share: every message goes to one node
# and its answer is read from that node, so that a worker keeps the same
# blocks from sweep to sweep and a lost worker is known by its node.
# bplapply() and bpiterate() cannot say which worker runs which element,
# nor which one was lost.  MPI ranks (Rmpi, started by mpirun or srun) take
# the same messages through rivulet_mpi_workers().
#
# A pool is list(size, send(w, fun, args), recv(w), close()): recv(w)
# returns the value of fun(args) run on worker w, or an object of class
# "rivulet_lost" when the worker can no longer be reached.

# What every worker of this R session holds: per fit (token) its blocks and
# the source to read others from.  In the driver's session it serves the
# in-process pool.
worker_state <- new.env(parent = emptyenv())

# A task's outcome as the workers send it: errors are caught on the worker
# and come back as list(ok = FALSE, message), so that they read the same on
# every backend.
run_task <- function(fun, args) {
  # A worker that cannot load this package gets its functions without
  # their namespace (R puts the global environment in its place).
  if (!identical(environmentName(topenv(environment(fun))), "rivulet"))
    return(list(ok = FALSE, message = sprintf(
      "the worker on %s cannot load the rivulet package (its library paths: %s)",
      Sys.info()[["nodename"]], paste(.libPaths(), collapse = ", "))))
  tryCatch(list(ok = TRUE, value = do.call(fun, args)),
           error = function(e) list(ok = FALSE, message = conditionMessage(e)))
}

# Worker side: holds the source and the scale of fit 'token' and reads (and,
# with keep, holds) blocks 'blocks' of grid 'grid'; data: the blocks
# themselves for a source that is not on disk (the driver reads them);
# threads: the engine threads of this worker's block sums.  Returns the scan
# of every block read (block_stats()).
worker_load <- function(token, src, grid, blocks, keep, scale, data = NULL, threads = 1L) {
  st <- worker_state[[token]]
  if (is.null(st)) {
    st <- new.env(parent = emptyenv())
    st$src <- src
    st$grid <- grid
    st$keep <- keep
    st$scale <- scale
    st$threads <- threads
    st$blocks <- list()
    # Per held block its buffer of memberships and whether it holds those
    # of the membership step at the parameters st$at (share_engine_sums()).
    st$member <- list()
    st$member_ok <- logical(0)
    assign(token, st, envir = worker_state)
  }
  stats <- vector("list", length(blocks))
  for (i in seq_along(blocks)) {
    b <- blocks[i]
    d <- if (!is.null(data)) data[[i]]
         else source_rows(src, grid$start[b], grid$end[b], st$scale)
    stats[[i]] <- block_stats(d, grid$start[b])
    if (keep) {
      st$blocks[[as.character(b)]] <- d
      st$member_ok[as.character(b)] <- FALSE
    }
    d <- NULL
    # What the read left behind (the reader's buffers) is young garbage: a
    # collection of the young generation frees it before the next read
    # (cheap, and it leaves the pages of a forked worker's parent alone),
    # so that the worker's memory stays its blocks and one block more.
    if (keep) gc(verbose = FALSE, full = FALSE)
  }
  # Freed blocks of the C heap below the held ones go back to the system.
  if (keep) .Call(rivulet_release_memory_c)
  names(stats) <- blocks
  stats
}

# Worker side: block b of fit token, from memory or read again.
worker_block <- function(st, b) {
  d <- st$blocks[[as.character(b)]]
  if (!is.null(d)) return(d)
  source_rows(st$src, st$grid$start[b], st$grid$end[b], st$scale)
}

# Worker side: sets the scale of the data of fit token (the held blocks are
# divided by it).
worker_rescale <- function(token, scale) {
  st <- worker_state[[token]]
  if (scale != 1) for (b in names(st$blocks)) {
    d <- st$blocks[[b]]
    d$x <- d$x / scale
    d$var <- d$var / scale / scale
    st$blocks[[b]] <- d
  }
  st$scale <- st$scale * scale
  TRUE
}

# Worker side: fun(block, params) for every block of 'blocks', as a list
# named by the block numbers, with params$threads the worker's engine
# threads; with share, fun(st, blocks, params) on the worker's state st
# makes that list for all of them at once.
worker_apply <- function(token, blocks, fun, params, share = FALSE) {
  st <- worker_state[[token]]
  if (is.null(st)) stop("this worker holds no blocks of the fit (was it restarted?)")
  if (share) return(fun(st, blocks, params))
  if (is.list(params) || is.null(params)) params$threads <- st$threads
  out <- lapply(blocks, function(b) fun(worker_block(st, b), params))
  names(out) <- blocks
  out
}

# Worker side: forgets fit token.
worker_drop <- function(token) {
  if (exists(token, envir = worker_state, inherits = FALSE))
    rm(list = token, envir = worker_state)
  invisible(gc(verbose = FALSE))
  TRUE
}

# Fits started by this session (their names).
driver_state <- new.env(parent = emptyenv())
driver_state$fits <- 0L

lost <- function(w, why) structure(list(worker = w, why = why), class = "rivulet_lost")

# The pool of the in-process "worker" (no BPPARAM, or SerialParam).
serial_pool <- function() {
  pending <- list()
  list(size = 1L, kind = "serial",
       send = function(w, fun, args) pending[[1L]] <<- run_task(fun, args),
       recv = function(w) {
         r <- pending[[1L]]
         pending[[1L]] <<- NULL
         r
       },
       close = function() NULL)
}

# Frames on a worker's connection while it serves a fit (worker_serve()):
# the length of the serialised object (8 bytes, a double) and its bytes.
# A frame of up to 1 MB goes in one write: serialize() to the connection
# writes 4 kB pieces, and a piece sent while the one before is
# unacknowledged waits for the receiver's delayed acknowledgement (Nagle's
# algorithm; 40 ms on Linux).  A larger frame (the memberships of the
# final step) goes as its length and then its bytes, in pieces of at most
# 2^30 bytes, without a copy of it joined to its length (the receiver
# acknowledges its many full segments at once).
send_frame <- function(con, obj) {
  b <- serialize(obj, NULL, xdr = FALSE)
  piece <- 2^30
  head <- writeBin(as.double(length(b)), raw())
  if (length(b) <= 2^20) return(writeBin(c(head, b), con))
  writeBin(head, con)
  if (length(b) <= piece) return(writeBin(b, con))
  for (at in seq(1, length(b), by = piece))
    writeBin(b[at:min(length(b), at + piece - 1)], con)
}

# Reads n bytes (a socket read can return fewer than asked for); an error
# when the connection ends first.
read_bytes <- function(con, n) {
  got <- readBin(con, "raw", n)
  if (length(got) == n) return(got)
  parts <- list(got)
  have <- length(got)
  while (have < n) {
    more <- readBin(con, "raw", n - have)
    if (!length(more)) stop("the connection was closed")
    parts[[length(parts) + 1L]] <- more
    have <- have + length(more)
  }
  do.call(c, parts)
}

recv_frame <- function(con) {
  n <- readBin(con, "double", 1L)
  if (length(n) != 1L || !is.finite(n) || n < 0) stop("the connection was closed")
  unserialize(read_bytes(con, n))
}

# Worker side: the connection to the driver of this worker (the node
# object of BiocParallel's or parallel's worker loop that runs this task),
# or NULL.
worker_connection <- function() {
  fr <- sys.frames()
  for (i in rev(seq_along(fr))) for (v in c("worker", "master", "node")) {
    if (!exists(v, envir = fr[[i]], inherits = FALSE)) next
    o <- get(v, envir = fr[[i]], inherits = FALSE)
    if (is.list(o) && inherits(o$con, "sockconn")) return(o$con)
  }
  NULL
}

# Worker side: whether this worker can serve a fit by frames.
worker_can_serve <- function() !is.null(worker_connection())

# Worker side: serves the tasks of a fit by frames on the connection until
# the driver sends NULL: list(fun, args) in, run_task()'s outcome out.  One
# task of the cluster's own loop (BiocParallel's or parallel's), which then
# answers it as usual; between the frames it costs nothing of that loop
# (output capture, logs, timing) at every sweep.
worker_serve <- function() {
  con <- worker_connection()
  repeat {
    msg <- recv_frame(con)
    if (is.null(msg)) break
    send_frame(con, run_task(msg$fun, msg$args))
  }
  TRUE
}

# The pool of a socket cluster (the nodes of a cluster of the parallel
# package, or of a started SnowParam or MulticoreParam); stop: what stops it
# (for a cluster this pool started), NULL for one the caller keeps.  A
# worker's first task makes it serve the pool by frames (worker_serve()),
# when it can find its connection; close() ends that, after reading the
# answers still owed (a fit stopped by an error leaves some), so that the
# cluster is left as it was given.
socket_pool <- function(cl, stop = NULL, kind = "socket") {
  size <- length(cl)
  serving <- rep(NA, size)   # NA: not asked yet
  owed <- integer(size)
  gone <- rep(FALSE, size)
  # The cluster's own message: run fun(args) on worker w; its answer.
  exec <- function(w, fun, args) {
    msg <- list(type = "EXEC",
                data = list(fun = run_task, args = list(fun, args), return = TRUE, tag = w),
                static.fun = FALSE, static.args = NULL)
    writeBin(serialize(msg, NULL, xdr = FALSE), cl[[w]]$con)
  }
  value <- function(w) {
    r <- unserialize(cl[[w]]$con)
    if (!identical(r$type, "VALUE")) stop("an answer out of turn")
    r <- r$value
    # BiocParallel gives a failed task as a list holding the error.
    if (!is.list(r) || is.null(r$ok))
      r <- list(ok = FALSE, message = paste(format(r), collapse = " "))
    r
  }
  failed <- function(w, e) {
    gone[w] <<- TRUE
    lost(w, conditionMessage(e))
  }
  list(size = size, kind = kind,
       send = function(w, fun, args) {
         tryCatch({
           if (is.na(serving[w])) {
             exec(w, worker_can_serve, list())
             r <- value(w)
             serving[w] <<- isTRUE(r$ok) && isTRUE(r$value)
             if (serving[w]) exec(w, worker_serve, list())
           }
           if (serving[w]) send_frame(cl[[w]]$con, list(fun = fun, args = args))
           else exec(w, fun, args)
           owed[w] <<- owed[w] + 1L
           NULL
         }, error = function(e) failed(w, e))
       },
       recv = function(w) {
         tryCatch({
           r <- if (isTRUE(serving[w])) recv_frame(cl[[w]]$con) else value(w)
           owed[w] <<- owed[w] - 1L
           r
         }, error = function(e) failed(w, e))
       },
       close = function() {
         for (w in which(!gone & (is.na(serving) | serving))) try({
           frames <- isTRUE(serving[w])
           while (owed[w] > 0L) {
             if (frames) recv_frame(cl[[w]]$con) else value(w)
             owed[w] <- owed[w] - 1L
           }
           if (frames) {
             send_frame(cl[[w]]$con, NULL)
             value(w)
           }
         }, silent = TRUE)
         serving[] <<- NA
         owed[] <<- 0L
         if (!is.null(stop)) try(stop(), silent = TRUE)
       })
}

# A pool from what the caller gives as BPPARAM: NULL or SerialParam (this
# session), a SnowParam or MulticoreParam (started here unless it is
# already; stopped at the end only when started here), a cluster of the
# parallel package, or MPI ranks from rivulet_mpi_workers().
worker_pool <- function(BPPARAM, call) {
  check_bpparam(BPPARAM, call)
  if (is.null(BPPARAM) || methods::is(BPPARAM, "SerialParam")) return(serial_pool())
  if (inherits(BPPARAM, "rivulet_mpi_workers")) return(mpi_pool(BPPARAM))
  if (inherits(BPPARAM, "cluster")) return(socket_pool(BPPARAM))
  # A SnowParam or MulticoreParam.
  started <- !BiocParallel::bpisup(BPPARAM)
  if (started) BiocParallel::bpstart(BPPARAM)
  cl <- BiocParallel::bpbackend(BPPARAM)
  if (!inherits(cl, "cluster"))
    arg_error("BPPARAM", "has a backend that is not a socket cluster", call)
  socket_pool(cl, stop = if (started) function() BiocParallel::bpstop(BPPARAM),
              kind = class(BPPARAM)[1])
}

# That BPPARAM is one of the workers worker_pool() takes (nothing started).
check_bpparam <- function(BPPARAM, call) {
  if (is.null(BPPARAM) || inherits(BPPARAM, c("rivulet_mpi_workers", "cluster")) ||
      methods::is(BPPARAM, "SerialParam") || methods::is(BPPARAM, "SnowParam"))
    return(invisible())
  if (methods::is(BPPARAM, "BiocParallelParam"))
    arg_error("BPPARAM", sprintf(paste(
      "is a %s; block-wise fits run on SerialParam, SnowParam, MulticoreParam,",
      "a cluster of the parallel package or rivulet_mpi_workers()"), class(BPPARAM)[1]),
      call)
  arg_error("BPPARAM", paste(
    "must be NULL, a BiocParallel SerialParam, SnowParam or MulticoreParam, a cluster of",
    "the parallel package or rivulet_mpi_workers()"), call)
}

# The blocks of a grid of nb blocks dealt to 'workers' (their numbers):
# contiguous runs of blocks, as even as whole blocks allow.  list(worker ->
# blocks).
deal_blocks <- function(nb, workers) {
  m <- length(workers)
  cut <- floor(seq(0, nb, length.out = m + 1L))
  shares <- lapply(seq_len(m), function(i) if (cut[i + 1L] > cut[i])
    seq.int(cut[i] + 1L, cut[i + 1L]) else integer(0))
  names(shares) <- workers
  shares
}

# Text of a set of blocks and their rows, for the error of a lost worker.
blocks_text <- function(blocks, grid) {
  runs <- split(blocks, cumsum(c(1L, diff(blocks) != 1L)))
  paste(vapply(runs, function(r) sprintf("%s (rows %d to %d)",
    if (length(r) == 1L) sprintf("block %d", r) else sprintf("blocks %d-%d", r[1], r[length(r)]),
    grid$start[r[1]], grid$end[r[length(r)]]), ""), collapse = ", ")
}

# A fit's workers: the pool, the block grid, who holds which blocks, and the
# calls of one sweep.  new_cluster_fit() deals the blocks and loads them
# (every worker reads its own blocks of an on-disk source; the driver sends
# the blocks of an in-memory one); $map(fun, params) runs fun(block, params)
# for every block and returns the results as a list in block order, each
# block's result the same whichever worker made it (share = TRUE: fun(st,
# blocks, params) makes the results of all of a worker's blocks at once).  A worker lost during a
# call stops the fit with an error naming its blocks, unless retry is TRUE:
# its blocks are then dealt to the workers left, read again there, and the
# call is made again for them.
new_cluster_fit <- function(pool, src, grid, keep, retry, call, threads = 1L) {
  # A name of the fit that draws no random numbers.
  driver_state$fits <- driver_state$fits + 1L
  token <- sprintf("fit%d.%d.%s", Sys.getpid(), driver_state$fits,
                   format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  nb <- length(grid$start)
  live <- seq_len(pool$size)
  shares <- deal_blocks(nb, live)
  stats <- vector("list", nb)
  scale <- 1
  ondisk <- is_ondisk(src$x) || (src$form == "matrix" && is_ondisk(src$var))
  # The source sent to workers: an in-memory one goes as blocks instead,
  # except to this session's own pool, which reads it where it is.
  wsrc <- if (ondisk || pool$kind == "serial") src else NULL
  if (is.null(wsrc)) keep <- TRUE
  sweep_count <- 0L

  fail <- function(dead, blocks) {
    stop(simpleError(sprintf(paste(
      "%s lost during the fit (sweep %d): %s, whose sums were not received; the fit was",
      "stopped and nothing of it is kept (retry = TRUE deals lost blocks to the workers",
      "left)"),
      if (length(dead) == 1L) sprintf("worker %d of %d was", dead, pool$size)
      else sprintf("workers %s of %d were", paste(dead, collapse = ", "), pool$size),
      sweep_count, blocks_text(sort(blocks), grid)), call))
  }
  # Sends fun to workers ws with per-worker args; returns the answers, and
  # the workers found lost.
  exchange <- function(ws, args_of, fun) {
    answers <- vector("list", length(ws))
    gone <- integer(0)
    for (i in seq_along(ws)) {
      s <- pool$send(ws[i], fun, args_of(ws[i]))
      if (inherits(s, "rivulet_lost")) gone <- c(gone, ws[i])
    }
    for (i in seq_along(ws)) {
      if (ws[i] %in% gone) next
      r <- pool$recv(ws[i])
      if (inherits(r, "rivulet_lost")) {
        gone <- c(gone, ws[i])
        next
      }
      if (!isTRUE(r$ok)) stop(simpleError(r$message, call))
      answers[[i]] <- r$value
    }
    names(answers) <- ws
    list(answers = answers, gone = gone)
  }
  load_args <- function(blocks) {
    list(token = token, src = wsrc, grid = grid, blocks = blocks, keep = keep, scale = scale,
         data = if (is.null(wsrc)) lapply(blocks, function(b)
           source_rows(src, grid$start[b], grid$end[b], scale, call)),
         threads = threads)
  }
  # Deals the blocks of lost workers 'gone' to the workers left and loads
  # them there (a worker lost on the way passes its blocks on in turn), or
  # stops the fit (no retry, or no worker left).  Returns list(blocks, the
  # blocks moved; answers, their scans).
  redeal <- function(gone) {
    moved <- unlist(shares[as.character(gone)], use.names = FALSE)
    if (!retry || length(gone) == length(live)) fail(gone, moved)
    live <<- setdiff(live, gone)
    shares[as.character(gone)] <<- NULL
    extra <- deal_blocks(length(moved), live)
    extra <- lapply(extra, function(i) moved[i])
    extra <- extra[lengths(extra) > 0L]
    for (w in names(extra)) shares[[w]] <<- sort(c(shares[[w]], extra[[w]]))
    ex <- exchange(as.integer(names(extra)), function(w) load_args(extra[[as.character(w)]]),
                   worker_load)
    answers <- ex$answers[!names(ex$answers) %in% ex$gone]
    if (length(ex$gone)) {
      more <- redeal(ex$gone)
      moved <- c(moved, more$blocks)
      answers <- c(answers, more$answers)
    }
    list(blocks = moved, answers = answers)
  }
  # Runs fun on the workers holding the blocks 'want' (all by default) with
  # args_of_blocks(their blocks among want); the blocks of a worker lost on
  # the way are dealt again (retry) and the call repeated for them.
  run <- function(fun, args_of_blocks, want = NULL) {
    ws <- live[vapply(live, function(w) {
      b <- shares[[as.character(w)]]
      length(b) > 0L && (is.null(want) || any(b %in% want))
    }, TRUE)]
    ex <- exchange(ws, function(w) {
      b <- shares[[as.character(w)]]
      args_of_blocks(if (is.null(want)) b else intersect(b, want))
    }, fun)
    got <- ex$answers[!names(ex$answers) %in% ex$gone]
    if (!length(ex$gone)) return(got)
    moved <- redeal(ex$gone)
    if (identical(fun, worker_load)) return(c(got, moved$answers))
    c(got, run(fun, args_of_blocks,
               want = if (is.null(want)) moved$blocks else intersect(want, moved$blocks)))
  }
  # The results of all answers, one per block, in block order.
  in_block_order <- function(answers) {
    out <- vector("list", nb)
    for (a in answers) for (b in names(a)) out[[as.integer(b)]] <- a[[b]]
    out
  }

  # A load that fails (a block's bad values, a lost worker) leaves the
  # workers as they were given: the fit's blocks dropped, the pool closed.
  loaded <- tryCatch(run(worker_load, load_args), error = function(e) {
    try(exchange(live, function(w) list(token = token), worker_drop), silent = TRUE)
    pool$close()
    stop(e)
  })
  stats <- in_block_order(loaded)
  list(
    token = token,
    stats = stats,
    pool = pool,
    workers = function() length(live),
    sweeps = function() sweep_count,
    kept = function() keep,
    owners = function() shares,
    rescale = function(s) {
      scale <<- scale * s
      run(worker_rescale, function(blocks) list(token = token, scale = s))
      invisible(TRUE)
    },
    # count: whether the call is a sweep of its own (FALSE for the further
    # rounds of one sweep).
    map = function(fun, params, want = NULL, count = TRUE, share = FALSE) {
      if (count) sweep_count <<- sweep_count + 1L
      in_block_order(run(worker_apply, function(blocks)
        list(token = token, blocks = blocks, fun = fun, params = params, share = share),
        want = want))
    },
    close = function() {
      try(exchange(live, function(w) list(token = token), worker_drop), silent = TRUE)
      pool$close()
    })
}

# Adds the per-block sums (vectors of one length) in block order.
block_total <- function(parts) {
  total <- parts[[1L]]
  for (b in seq_along(parts)[-1L]) total <- total + parts[[b]]
  total
}

# ---- MPI -------------------------------------------------------------------

mpi_task_tag <- 71L
mpi_answer_tag <- 72L

rivulet_mpi_workers <- function() {
  if (!requireNamespace("Rmpi", quietly = TRUE))
    stop("the Rmpi package is needed for MPI workers")
  size <- Rmpi::mpi.comm.size(0L)
  if (Rmpi::mpi.comm.rank(0L) != 0L)
    stop("rivulet_mpi_workers() is called on rank 0; the other ranks call rivulet_mpi_serve()")
  if (size < 2L)
    stop("MPI runs one rank only: start R with mpirun -np N (or srun) and N >= 2")
  structure(list(ranks = seq_len(size - 1L)), class = "rivulet_mpi_workers")
}

# Waits for a message from rank 'source' with 'tag' by probing, with short
# sleeps: a blocking receive of Open MPI spins at full load while it waits,
# which workers do between all sweeps.
mpi_wait <- function(source, tag) {
  pause <- 1e-4
  while (!Rmpi::mpi.iprobe(source, tag, comm = 0L)) {
    Sys.sleep(pause)
    pause <- min(2 * pause, 0.002)
  }
}

# Sends obj to rank dest: as mpi.send.Robj() does, without the full garbage
# collection it makes after every message (a third of a second in a session
# with the Bioconductor packages loaded, at every sweep).
mpi_send <- function(obj, dest, tag)
  Rmpi::mpi.send(x = serialize(obj, NULL), type = 4L, dest = dest, tag = tag, comm = 0L)

mpi_pool <- function(workers) {
  ranks <- workers$ranks
  list(size = length(ranks), kind = "MPI",
       send = function(w, fun, args) {
         mpi_send(list(fun = fun, args = args), ranks[w], mpi_task_tag)
         NULL
       },
       recv = function(w) {
         mpi_wait(ranks[w], mpi_answer_tag)
         Rmpi::mpi.recv.Robj(source = ranks[w], tag = mpi_answer_tag, comm = 0L)
       },
       close = function() NULL)
}

rivulet_mpi_serve <- function() {
  if (!requireNamespace("Rmpi", quietly = TRUE))
    stop("the Rmpi package is needed for MPI workers")
  repeat {
    mpi_wait(0L, mpi_task_tag)
    msg <- Rmpi::mpi.recv.Robj(source = 0L, tag = mpi_task_tag, comm = 0L)
    if (is.null(msg$fun)) break
    mpi_send(run_task(msg$fun, msg$args), 0L, mpi_answer_tag)
  }
  invisible(NULL)
}

rivulet_mpi_stop <- function(workers) {
  for (r in workers$ranks)
    mpi_send(list(fun = NULL), r, mpi_task_tag)
  invisible(NULL)
}
