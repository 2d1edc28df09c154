# Set-up, build and checks of tavren. `make demo` and `make test` work on a fresh Debian machine.
R ?= R
RSCRIPT ?= Rscript
# Library that receives the package; empty means R's default library.
LIB ?=

RUN_R = $(if $(LIB),R_LIBS="$(LIB)" ,)$(RSCRIPT)

.PHONY: deps install demo test docs check

deps:
	sh tools/install-deps.sh

install: deps
	$(if $(LIB),mkdir -p "$(LIB)" && ,)$(R) CMD INSTALL --preclean --no-multiarch $(if $(LIB),--library="$(LIB)",) .

demo: install
	$(RUN_R) -e 'demo("corn", package = "tavren", ask = FALSE, echo = FALSE)'

test: install
	NOT_CRAN=true $(RUN_R) -e 'testthat::test_dir("tests/testthat", package = "tavren", load_package = "installed", stop_on_failure = TRUE)'

# Regenerates NAMESPACE and man/ from the roxygen comments of the installed sources.
docs: install
	$(RUN_R) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# CRAN's checks of the built package, without the PDF manual.
check: deps
	rm -rf check && mkdir check && cd check && $(R) CMD build .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual tavren_*.tar.gz
