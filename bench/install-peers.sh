#!/bin/sh
# Installs the peer solvers that the benchmarks (bench/hs.R, bench/maxent.R,
# bench/portfolio.R, bench/kestrel-scale.R) compare kestrel() with, for the
# benchmarks only (the package does not need them): nloptr, Rsolnp and
# quadprog from Debian's r-cran-* packages when apt-get can be used, the
# others (alabama, NlcOptim, and whatever Debian lacks) from CRAN into
# build/bench-lib.  Failures are reported and skipped: the benchmarks leave
# out the solvers that are missing.  Also mclust and astroML's XDGMM
# (Debian's python3-astroml), the deconvolution EM that bench/models.R
# compares the full models with.
lib="${1:-build/bench-lib}"
mkdir -p "$lib"
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  for p in r-cran-nloptr r-cran-rsolnp r-cran-quadprog r-cran-mclust python3-astroml; do
    dpkg -s "$p" >/dev/null 2>&1 ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$p" >/dev/null 2>&1 ||
      echo "bench: could not install $p with apt-get"
  done
fi
R_LIBS="$lib" Rscript -e '
  lib <- commandArgs(TRUE)[1]
  want <- c("nloptr", "alabama", "Rsolnp", "NlcOptim", "quadprog")
  miss <- want[!vapply(want, requireNamespace, logical(1), quietly = TRUE)]
  if (length(miss)) {
    message("bench: installing ", paste(miss, collapse = ", "), " from CRAN into ", lib)
    try(utils::install.packages(miss, lib = lib, repos = "https://cloud.r-project.org",
                                quiet = TRUE))
  }' "$lib"
