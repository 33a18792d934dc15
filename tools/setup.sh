#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: cmake, a C++
# compiler and Debian's googletest (as root with apt-get; otherwise it says
# what to install), the R package testthat (from CRAN into the R library),
# and the suggested packages that the vignette, the examples and the optional
# tests use (Debian's builds as root; without them those parts are skipped).
set -u
mkdir -p build

need_deb=()
command -v cmake >/dev/null 2>&1 || need_deb+=(cmake)
command -v g++ >/dev/null 2>&1 || need_deb+=(g++)
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -d /usr/src/googletest ]; then
  need_deb+=(googletest libgtest-dev)
fi
if [ ${#need_deb[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing ${need_deb[*]} with apt-get"
    if ! apt-get install -y --no-install-recommends "${need_deb[@]}" >build/apt.log 2>&1; then
      apt-get update >>build/apt.log 2>&1
      apt-get install -y --no-install-recommends "${need_deb[@]}" >>build/apt.log 2>&1 || {
        cat build/apt.log; echo "setup: apt-get failed"; exit 1; }
    fi
  else
    echo "setup: please install the Debian packages: ${need_deb[*]}"
    exit 1
  fi
fi

if ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  echo "setup: installing the R package testthat"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y --no-install-recommends r-cran-testthat >build/apt-r.log 2>&1 || true
  fi
  Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1 ||
    Rscript -e 'install.packages("testthat", repos = "https://cloud.r-project.org")' || {
      echo "setup: could not install testthat"; exit 1; }
fi

# Suggested packages: Bioconductor containers and limma, the ALL arrays of the
# real-data example, knitr/rmarkdown/pandoc for the vignette, future.apply for
# parallel model selection (progressr for its live progress), mclust for the
# comparisons and generics for the tidy(), glance() and augment() methods.
# Optional: when they cannot be installed, the parts that use them are skipped.
suggests_deb=(r-bioc-summarizedexperiment r-bioc-biobase r-bioc-limma r-bioc-all
              r-cran-knitr r-cran-rmarkdown r-cran-future.apply r-cran-progressr r-cran-mclust
              r-cran-generics pandoc qpdf)
suggests_r='c("SummarizedExperiment", "S4Vectors", "Biobase", "limma", "ALL", "knitr", "rmarkdown", "future.apply", "progressr", "mclust", "generics")'
# Installs optional Debian packages as root (with one apt-get update when the
# first try fails), or says what to install: optional_debs LOG WHAT PACKAGES...
optional_debs() {
  local log=$1 what=$2
  shift 2
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing the packages of $what with apt-get"
    if ! apt-get install -y --no-install-recommends "$@" >"$log" 2>&1; then
      apt-get update >>"$log" 2>&1
      apt-get install -y --no-install-recommends "$@" >>"$log" 2>&1 ||
        echo "setup: some packages of $what could not be installed (see $log); the parts that use them are skipped"
    fi
  else
    echo "setup: optional: install $* for $what"
  fi
}
if ! Rscript -e "quit(status = !all(vapply($suggests_r, requireNamespace, TRUE, quietly = TRUE)))" >/dev/null 2>&1 ||
   ! command -v pandoc >/dev/null 2>&1 || ! command -v qpdf >/dev/null 2>&1; then
  optional_debs build/apt-suggests.log "the vignette, the real-data example and the optional tests" \
    "${suggests_deb[@]}"
fi
# Block-wise and distributed fits: on-disk matrices (HDF5Array, DelayedArray,
# rhdf5), workers (BiocParallel, Rmpi with Open MPI), scheduler jobs
# (future.batchtools) and a local single-node Slurm for their tests
# (slurm-wlm, munge).  Optional as well: the tests that need them skip.
# (Looked up, not loaded: loading Rmpi starts MPI.)
distrib_deb=(r-bioc-hdf5array r-bioc-delayedarray r-bioc-rhdf5 r-bioc-biocparallel
             r-cran-rmpi libopenmpi-dev openmpi-bin r-cran-future.batchtools
             slurm-wlm munge iproute2)
distrib_r='c("HDF5Array", "DelayedArray", "rhdf5", "BiocParallel", "Rmpi", "future.batchtools")'
if ! Rscript -e "quit(status = !all(nzchar(vapply($distrib_r, function(p) system.file(package = p), ''))))" >/dev/null 2>&1 ||
   ! command -v mpirun >/dev/null 2>&1 || ! [ -x /usr/sbin/slurmctld ]; then
  optional_debs build/apt-distrib.log "on-disk data, workers and scheduler jobs" "${distrib_deb[@]}"
fi
exit 0
