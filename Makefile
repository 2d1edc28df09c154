# Set-up, build and checks of tavren. `make demo` and `make test` work on a fresh Debian machine.
R ?= R
RSCRIPT ?= Rscript
# Library that receives the package; empty means R's default library.
LIB ?=

RUN_R = $(if $(LIB),R_LIBS="$(LIB)" ,)$(RSCRIPT)

# Instrumented builds and the checks' reports go here, the sanitizer build to a library of its own.
CHECK_DIR ?= $(CURDIR)/.check
SANITIZE_LIB ?= $(CHECK_DIR)/lib-sanitize
FUZZ_CALLS ?= 2400
FUZZ_SEED ?= 1

.PHONY: deps install demo test native-test docs check sanitize valgrind fuzz bench

deps:
	sh tools/install-deps.sh

# The package's sources: an install is current while none of them is newer than its stamp (one
# stamp per target library), so `make test` right after `make demo` does not build again.
PACKAGE_SOURCES := DESCRIPTION NAMESPACE $(shell find R src man data demo vignettes inst -type f \
  ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -path 'inst/doc/*' 2>/dev/null)
INSTALL_STAMP = $(CHECK_DIR)/installed$(if $(LIB),-$(subst /,_,$(abspath $(LIB))),).stamp

install: $(INSTALL_STAMP)

# Installs, builds the vignette with the installed package into inst/doc, and installs again to
# add it (the compiled objects of the first pass are reused), so that vignette("tavren") works.
# --preclean because R's build of src/ does not follow header dependencies.
$(INSTALL_STAMP): $(PACKAGE_SOURCES) | deps
	$(if $(LIB),mkdir -p "$(LIB)" && ,)$(R) CMD INSTALL --preclean --no-multiarch $(if $(LIB),--library="$(LIB)",) .
	$(RUN_R) tools/build-vignettes.R
	$(R) CMD INSTALL --no-multiarch $(if $(LIB),--library="$(LIB)",) .
	mkdir -p "$(CHECK_DIR)" && touch "$@"

# The demo writes its plots, map and spreadsheets to DEMO_DIR, by default a folder "tavren-demo"
# beside R's temporary folder; it prints which.
demo: install
	$(if $(DEMO_DIR),TAVREN_DEMO_DIR="$(DEMO_DIR)" ,)$(RUN_R) -e 'demo("corn", package = "tavren", ask = FALSE, echo = FALSE)'

test: install native-test
	NOT_CRAN=true $(RUN_R) -e 'testthat::test_dir("tests/testthat", package = "tavren", load_package = "installed", stop_on_failure = TRUE)'

# The numeric core built and run without R, by the driver tests/native/driver.cpp.
native-test: deps
	sh tools/native-test.sh "$(CHECK_DIR)/native"

# Regenerates NAMESPACE and man/ from the roxygen comments of the installed sources.
docs: install
	$(RUN_R) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# CRAN's checks of the built package, without the PDF manual.
check: deps
	rm -rf "$(CHECK_DIR)/cran" && mkdir -p "$(CHECK_DIR)/cran" && cd "$(CHECK_DIR)/cran" && \
	  $(R) CMD build "$(CURDIR)" && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual tavren_*.tar.gz

# The whole test suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer; its flags
# stay in a private Makevars file and SANITIZE_LIB. Fails on any sanitizer report.
sanitize: deps
	sh tools/sanitize.sh "$(SANITIZE_LIB)" "$(CHECK_DIR)/sanitize"

# The fit, the bootstrap on two threads and the failure paths under valgrind's memcheck.
valgrind: install
	sh tools/valgrind.sh "$(LIB)" "$(CHECK_DIR)/valgrind"

# FUZZ_CALLS seeded malformed calls of the native fit and bootstrap and of bhf_fit() (with the
# methods of its fit) and bhf_mse(), in child R processes.
fuzz: install
	$(RUN_R) tools/fuzz.R $(FUZZ_CALLS) $(FUZZ_SEED) "$(CHECK_DIR)/fuzz/results.tsv"

# Times the fit and the bootstrap against lme4, nlme, crossprod(X) and rnorm(); writes
# bench/results.md. Takes about ten minutes.
bench: install
	$(RUN_R) bench/run.R
