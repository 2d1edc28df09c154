# Builds data/cornsoy.rda from the Iowa corn and soybean survey of Battese, Harter and Fuller (1988).
# Run from the package root: Rscript data-raw/make-example.R path/to/csv-folder
args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args)) args[[1]] else "data-raw"
cornsoy <- read.csv(file.path(src, "iowa_cornsoy_units.csv"))
cornsoy_counties <- read.csv(file.path(src, "iowa_cornsoy_counties.csv"))
cornsoy$county <- as.integer(cornsoy$county)
cornsoy_counties$county <- as.integer(cornsoy_counties$county)
save(cornsoy, cornsoy_counties, file = "data/cornsoy.rda", compress = "xz")
