# County corn hectares in Iowa (Battese, Harter and Fuller, 1988): the nested-error model of the
# corn hectares of a segment on its corn and soybean pixel counts, fitted by REML; the EBLUP of
# every county's mean corn hectares per segment, with its parametric bootstrap RMSE and CV.
library(tavren)

segments <- merge(cornsoy, cornsoy_counties[c("county", "county_name")], by = "county")
pop_means <- data.frame(county_name = cornsoy_counties$county_name,
                        corn_pixels = cornsoy_counties$mean_corn_pixels,
                        soybean_pixels = cornsoy_counties$mean_soybean_pixels)
pop_sizes <- setNames(cornsoy_counties$population_segments, cornsoy_counties$county_name)

fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = segments,
               area = "county_name", pop_means = pop_means, pop_sizes = pop_sizes)
print(fit)

set.seed(20261216)
fit <- bhf_mse(fit, B = 200, ncores = 2, quiet = TRUE)
cat("\nCounty means of corn hectares per segment (bootstrap with", fit$bootstrap$used, "replicates):\n")
table <- as.data.frame(fit)
table[c("direct", "eblup", "rmse")] <- round(table[c("direct", "eblup", "rmse")], 2)
table$cv <- round(table$cv, 1)
print(table[c("area", "n", "direct", "eblup", "rmse", "cv")], row.names = FALSE)

plot_file <- "tavren-corn.png"
grDevices::png(plot_file, width = 900, height = 450)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlot of EBLUPs against direct estimates and of CVs against sample sizes:", plot_file, "\n")
