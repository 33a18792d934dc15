# rivulet: build, test and check targets.  Every target does its own set-up on
# a fresh machine (see tools/setup.sh).
#
#   make test      C++ unit tests (ctest) and R tests (testthat); last line
#                  "N passed, N failed" over both suites
#   make check     R CMD build (which builds the vignette) + R CMD check --as-cran
#                  on the tarball
#   make sanitize  C++ unit tests under AddressSanitizer and UBSan
#   make demo      fit the bundled example data and draw the cluster profiles
#   make bench     benchmark tables of the optimizer (C++ and through kestrel())
#   make bench-scaling  time and memory of rivulet() fits for 1e3..1e5 rows
#   make bench-engine   the fitting engine against mclust's EM, side by side
#                  (LARGE=1 adds n = 1e6)
#   make bench-starts   the default start strategy against complete fits
#   make bench-select   rivulet_select() sequential and on future workers
#   make bench-models   every cluster model beside mclust's EM and astroML's XDGMM
#   make bench-choosek  choosing k (cv, lrt, BIC, ICL, Mclust) and bootstrap coverage
#   make bench-distributed  block-wise fits from HDF5 on local workers
#   make bench-blockmodels  every model block-wise beside in memory; starts as futures

R       ?= R
RSCRIPT ?= Rscript
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
RLIB    := $(CURDIR)/.rlib
BUILD   := $(CURDIR)/build

.PHONY: all setup cpp-build cpp-test r-install r-test test check sanitize demo bench bench-scaling bench-engine bench-starts bench-select bench-models bench-choosek bench-distributed bench-blockmodels clean

all: test

setup:
	@bash tools/setup.sh

cpp-build: setup
	@cmake -S . -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo > $(BUILD)/cmake-configure.log 2>&1 || (cat $(BUILD)/cmake-configure.log; exit 1)
	@cmake --build $(BUILD)/cpp -j $(JOBS)

cpp-test: cpp-build
	@cd $(BUILD)/cpp && ctest -j $(JOBS) --output-on-failure | tee $(BUILD)/ctest.log

r-install: setup
	@mkdir -p $(RLIB)
	@$(R) CMD INSTALL --preclean --no-test-load --library=$(RLIB) . > $(BUILD)/r-install.log 2>&1 || (cat $(BUILD)/r-install.log; exit 1)
	@echo "rivulet installed into $(RLIB)"

r-test: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) tools/run-testthat.R $(BUILD)/testthat-counts.txt

# Runs both suites even when the first fails, prints the combined count as the
# last line and fails when any test failed.
test: setup
	@mkdir -p $(BUILD)
	@rm -f $(BUILD)/ctest.log $(BUILD)/testthat-counts.txt
	@status=0; \
	$(MAKE) --no-print-directory cpp-test || status=1; \
	$(MAKE) --no-print-directory r-test || status=1; \
	$(RSCRIPT) tools/count-tests.R $(BUILD)/ctest.log $(BUILD)/testthat-counts.txt || status=1; \
	exit $$status

check: setup
	@mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && rm -rf rivulet_*.tar.gz rivulet.Rcheck && \
	  $(R) CMD build $(CURDIR) && \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
	  _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --as-cran --no-manual rivulet_*.tar.gz; \
	  status=$$?; \
	  bash $(CURDIR)/tools/check-verdict.sh rivulet.Rcheck/00check.log || status=1; \
	  exit $$status

sanitize: setup
	@cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON > $(BUILD)/cmake-asan.log 2>&1 || (cat $(BUILD)/cmake-asan.log; exit 1)
	@cmake --build $(BUILD)/asan -j $(JOBS)
	@cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

demo: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) tools/demo.R

bench: cpp-build r-install
	@for b in $(BUILD)/cpp/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@bash bench/install-peers.sh $(BUILD)/bench-lib
	@R_LIBS=$(RLIB):$(BUILD)/bench-lib $(RSCRIPT) bench/hs.R

bench-scaling: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/rivulet-scaling.R

bench-engine: cpp-build r-install
	@R_LIBS=$(RLIB) LARGE=$(LARGE) TRIAD=$(BUILD)/cpp/bench_triad SWEEP_COST=$(BUILD)/cpp/bench_sweep_cost $(RSCRIPT) bench/rivulet-engine.R

bench-starts: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/starts.R

bench-select: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/select.R

bench-models: r-install
	@bash bench/install-peers.sh $(BUILD)/bench-lib
	@R_LIBS=$(RLIB):$(BUILD)/bench-lib $(RSCRIPT) bench/models.R

bench-choosek: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/choosek.R

bench-distributed: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/distributed.R

bench-blockmodels: r-install
	@R_LIBS=$(RLIB) $(RSCRIPT) bench/blockmodels.R

clean:
	rm -rf $(BUILD) $(RLIB)
