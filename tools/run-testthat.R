# Runs the package's testthat suite against the installed package and writes
# "passed failed skipped" to the file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else ""
library(testthat)
library(rivulet)
res <- testthat::test_dir("tests/testthat", package = "rivulet",
                          load_package = "installed", reporter = "summary",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
if (nzchar(out)) writeLines(paste(passed, failed, skipped), out)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
