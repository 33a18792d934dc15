# Adds up the C++ (ctest) and R (testthat) results and prints the total as
# "N passed, N failed" on the last line.  A suite that did not report counts
# as one failure.
args <- commandArgs(trailingOnly = TRUE)
passed <- 0; failed <- 0; skipped <- 0
ctest <- if (file.exists(args[1])) readLines(args[1], warn = FALSE) else character()
line <- grep("tests passed, [0-9]+ tests failed out of [0-9]+", ctest, value = TRUE)
if (length(line)) {
  line <- line[length(line)]
  total <- as.integer(sub(".*out of ([0-9]+).*", "\\1", line))
  nfail <- as.integer(sub(".*tests passed, ([0-9]+) tests failed.*", "\\1", line))
  passed <- passed + total - nfail
  failed <- failed + nfail
} else {
  cat("C++ suite: no ctest summary\n"); failed <- failed + 1
}
if (file.exists(args[2])) {
  v <- scan(args[2], quiet = TRUE)
  passed <- passed + v[1]; failed <- failed + v[2]; skipped <- skipped + v[3]
} else {
  cat("R suite: no testthat summary\n"); failed <- failed + 1
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
