# County corn hectares in Iowa (Battese, Harter and Fuller, 1988): the nested-error model of
# corn hectares on the corn and soybean pixel counts, fitted by REML, and the EBLUP of the mean
# corn hectares per segment in each of the 12 counties, with its parametric bootstrap RMSE.
library(tavren)

X <- cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels)
Xmean <- cbind(1, cornsoy_counties$mean_corn_pixels, cornsoy_counties$mean_soybean_pixels)
fit <- tavren:::bhf_fit_cpp(X, cornsoy$corn_hectares, cornsoy$county - 1L, 12L, TRUE, Xmean,
                            as.double(cornsoy_counties$population_segments))

cat("Coefficients:\n")
print(setNames(round(drop(fit$beta), 4), c("(Intercept)", "corn_pixels", "soybean_pixels")))
cat(sprintf("\nVariance components: sigma2_u = %.2f, sigma2_e = %.2f\n\n", fit$sigma2_u,
            fit$sigma2_e))
set.seed(20261216)
boot <- tavren:::pbmse_bhf_cpp(X, cornsoy$county - 1L, 12L, Xmean,
                               as.double(cornsoy_counties$population_segments), drop(fit$beta),
                               fit$sigma2_u, fit$sigma2_e, 200L, TRUE, 2L)
cat(sprintf("Bootstrap: %d of 200 replicates used\n\n", boot$B))
print(data.frame(county = cornsoy_counties$county_name,
                 segments = cornsoy_counties$sample_segments,
                 eblup = round(drop(fit$eblup), 2),
                 rmse = round(sqrt(drop(boot$mse)), 2)), row.names = FALSE)
