# Compares the fits of two installed builds of rivulet with identical():
# the default rivulet() on the demo data (several seeds, threads 1 and 4,
# var = 0, missing elements, the objective rule), a larger simulated set
# whose sweeps run on several threads, predict(), rivulet_select() and the
# reference routine rivulet_c.
#
#   Rscript tools/compare-builds.R OLD_LIB NEW_LIB
#   PLAIN=1 Rscript tools/compare-builds.R OLD_LIB NEW_LIB
#
# With PLAIN=1 the fits of a build that has them are made with plain passes
# (accelerate = FALSE) and without rivulet_select()'s early stop (option
# rivulet.early_stop = FALSE), the fits of builds before them.  A field that
# differs is shown with its largest difference when it is numeric.
#
# e.g. the build of main installed with
#   git archive main | tar -x -C /tmp/oldbuild && R CMD INSTALL --library=/tmp/oldlib /tmp/oldbuild
# Fields listed in 'changed' (with the reason) are compared to tolerance and
# reported instead; every other field must be identical.  Exits with status
# 1 when any comparison fails.
args <- commandArgs(trailingOnly = TRUE)

changed <- c(mixweight = paste(
  "the fit returns the mixing weights of its last membership step (those its",
  "memberships and log-likelihood belong to), not the column means of the memberships"))

cases <- function() {
  library(rivulet)
  d <- noisy_profiles
  set.seed(7)
  x_na <- d$x
  x_na[sample(length(x_na), 200)] <- NA
  set.seed(11)
  big_n <- 6000
  truth <- sample.int(3, big_n, replace = TRUE)
  big <- matrix(rnorm(big_n * 6, sd = 0.4), big_n, 6) + c(-1, 0, 1.5)[truth]
  big_var <- matrix(rexp(big_n * 6, 10), big_n, 6)
  plain <- nzchar(Sys.getenv("PLAIN")) && "accelerate" %in% names(formals(rivulet))
  if (plain) options(rivulet.early_stop = FALSE)
  extra <- if (plain) list(accelerate = FALSE)
  fit <- function(seed, ...) {
    set.seed(seed)
    f <- suppressWarnings(suppressMessages(do.call(rivulet, c(list(...), verbose = FALSE,
                                                              extra))))
    f$call <- NULL
    f
  }
  out <- list()
  for (s in 1:3) for (th in c(1L, 4L))
    out[[sprintf("default seed %d threads %d", s, th)]] <- fit(s, d$x, d$var, k = 4, threads = th)
  out[["var = 0"]] <- fit(1, d$x, 0, k = 4)
  out[["missing"]] <- fit(2, x_na, d$var, k = 4)
  out[["missing threads 4"]] <- fit(2, x_na, d$var, k = 4, threads = 4L)
  out[["objective rule"]] <- fit(3, d$x, d$var, k = 3, rule = "objective")
  out[["hclust k = 5"]] <- fit(1, d$x, d$var, k = 5, init = "hclust")
  for (th in c(1L, 4L))
    out[[sprintf("6000 rows threads %d", th)]] <- fit(5, big, big_var, k = 3, threads = th)
  out[["6000 rows var = 0"]] <- fit(5, big, 0, k = 3, threads = 4L)
  f1 <- fit(1, d$x, d$var, k = 4)
  out[["predict clusters"]] <- predict(f1, d$x[1:50, ], d$var[1:50, ])$cluster
  set.seed(3)
  sel <- suppressWarnings(suppressMessages(do.call(rivulet_select, c(
    list(d$x, d$var, k = 2:5, verbose = FALSE), extra))))
  out[["select table"]] <- sel$table
  out[["rivulet_c"]] <- .Call("rivulet_c", d$x, d$var, 4L, d$x[c(1, 80, 160, 240), ],
                              rep(0.1, 4), 1e-6, 1e-4, PACKAGE = "rivulet")
  out
}

if (length(args) == 3L && args[1] == "--child") {
  .libPaths(c(args[2], .libPaths()))
  saveRDS(cases(), args[3])
  quit(save = "no")
}
if (length(args) != 2L) stop("usage: Rscript tools/compare-builds.R OLD_LIB NEW_LIB")
me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
run <- function(lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(me, "--child", lib, out))
  if (status != 0) stop("the fits with the library ", lib, " failed")
  readRDS(out)
}
old <- run(args[1])
new <- run(args[2])
failed <- 0L
for (name in names(old)) {
  a <- old[[name]]
  b <- new[[name]]
  fields <- if (is.list(a) && !is.data.frame(a) && !is.null(names(a))) names(a) else NA
  for (f in fields) {
    va <- if (is.na(f)) a else a[[f]]
    vb <- if (is.na(f)) b else b[[f]]
    if (!is.na(f) && f %in% names(changed)) {
      d <- max(abs(unname(unlist(va)) - unname(unlist(vb))))
      cat(sprintf("%-28s %-14s changed (max difference %.2g): %s\n", name, f, d, changed[[f]]))
      next
    }
    same <- identical(va, vb)
    if (!same) failed <- failed + 1L
    if (!same || is.na(f)) {
      num <- function(v) if (is.data.frame(v)) unlist(v[vapply(v, is.numeric, TRUE)])
                         else if (is.list(v)) unlist(v) else v
      d <- if (!same && is.numeric(num(va)) && length(num(va)) == length(num(vb)))
        sprintf(" (max difference %.3g, relative %.3g)", max(abs(num(va) - num(vb))),
                max(abs(num(va) - num(vb)) / pmax(abs(num(va)), 1e-300)))
        else ""
      cat(sprintf("%-28s %-14s %s%s\n", name, if (is.na(f)) "" else f,
                  if (same) "identical" else "DIFFERENT", d))
    }
  }
  if (!is.na(fields[1]) && all(vapply(setdiff(fields, names(changed)), function(f)
    identical(a[[f]], b[[f]]), logical(1))))
    cat(sprintf("%-28s all other fields identical\n", name))
}
cat(if (failed) sprintf("%d comparisons differ\n", failed) else "every comparison identical\n")
quit(status = if (failed) 1L else 0L, save = "no")
