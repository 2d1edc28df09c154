# Set-up, build and checks of tavren. `make demo` and `make test` work on a fresh Debian machine.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test docs check

deps:
	sh tools/install-deps.sh

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) -e 'demo("corn", package = "tavren", ask = FALSE, echo = FALSE)'

test: install
	$(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "tavren", load_package = "installed", stop_on_failure = TRUE)'

# Regenerates NAMESPACE and man/ from the roxygen comments of the installed sources.
docs: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
