# How far the fits of two installed builds differ, on the cases of
# tools/compare-builds.R: for every case and field, identical or the largest
# relative difference (numbers), or the count of labels that differ
# (clusters).  For changes that are meant to move results in their last bits
# only (tools/compare-builds.R requires identical results).
#
#   Rscript tools/compare-last-bits.R OLD_LIB NEW_LIB
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript tools/compare-last-bits.R OLD_LIB NEW_LIB")
cases <- file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)))),
                   "compare-builds.R")
run <- function(lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(cases, "--child", lib, out))
  if (status != 0) stop("the fits with the library ", lib, " failed")
  readRDS(out)
}
old <- run(args[1])
new <- run(args[2])
rel <- function(a, b) {
  a <- unname(unlist(a))
  b <- unname(unlist(b))
  if (length(a) != length(b) || !is.numeric(a)) return(NA_real_)
  ok <- is.finite(a) & is.finite(b)
  max(0, abs(a[ok] - b[ok]) / pmax(abs(a[ok]), abs(b[ok]), 1e-300))
}
rows <- list()
for (name in names(old)) {
  a <- old[[name]]
  b <- new[[name]]
  fields <- if (is.list(a) && !is.data.frame(a) && !is.null(names(a))) names(a) else ""
  for (f in fields) {
    va <- if (nzchar(f)) a[[f]] else a
    vb <- if (nzchar(f)) b[[f]] else b
    what <- if (identical(va, vb)) "identical"
            else if (f %in% c("cluster", "predict clusters") || name == "predict clusters")
              sprintf("%d labels differ", sum(unlist(va) != unlist(vb)))
            else if (is.data.frame(va))
              sprintf("max rel. difference %.2g", rel(Filter(is.numeric, va), Filter(is.numeric, vb)))
            else sprintf("max rel. difference %.2g", rel(va, vb))
    rows[[length(rows) + 1L]] <- data.frame(case = name, field = f, result = what)
  }
}
tab <- do.call(rbind, rows)
print(tab[tab$result != "identical", ], row.names = FALSE, right = FALSE)
cat(sprintf("%d of %d fields identical\n", sum(tab$result == "identical"), nrow(tab)))
