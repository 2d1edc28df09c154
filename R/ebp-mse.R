# Parametric bootstrap MSE of the EBPs (Gonzalez-Manteiga, Lombardia, Molina, Morales and
# Santamaria 2008, Section 4), on the scale of the transformed response with the transformation
# and the poverty line held fixed.

# Mean over B bootstrap populations of the squared error of every EBP (areas x standard
# indicators). Population b draws, from R's generator: area effects u*_a ~ N(0, sigma2_u) for
# every census area; the sample's transformed responses x_i'beta + u*_a + e*_i; and the seeds of
# its census and of its EBP's Monte Carlo censuses. Its true indicators are those of one census
# x_j'beta + u*_a + e*_j, transformed back; its EBPs are those of the model refitted to its
# sample. Replicates whose refit fails are left out. The census is read chunk by chunk, once.
ebp_bootstrap_mse <- function(fit, sample, codes, census, model, pop_data, tr, line, L, B, ncores) {
  m <- census$m
  sd_e <- sqrt(fit$sigma2_e)
  eta_sample <- drop(sample$X %*% fit$coefficients)
  replicates <- lapply(seq_len(B), function(b) {
    u <- stats::rnorm(m, 0, sqrt(fit$sigma2_u))
    z <- eta_sample + u[codes + 1L] + stats::rnorm(length(eta_sample), 0, sd_e)
    list(u = u, z = z, seed_census = floor(stats::runif(2L) * 2^32),
         seed_ebp = floor(stats::runif(2L) * 2^32))
  })
  refits <- lapply(replicates, function(r) refit_sample(sample$X, r$z, codes, m, fit$method))
  ok <- which(!vapply(refits, is.null, logical(1)))

  simulate <- function(eta, start, mean, sd, sd_e, L, seed, first_area) {
    ebp_point_cpp(eta, start, mean, sd, sd_e, transform_codes[[tr$type]], tr$shift, tr$lambda,
                  line, L, seed, first_area, ncores)
  }
  sum_sq <- matrix(0, m, length(indicator_names))
  for (areas in census_chunks(census, census_chunk_rows)) {
    units <- chunk_rows(census, areas)
    X <- census_unit_matrix(model, pop_data, census$order[units])
    start <- census$start[c(areas, areas[length(areas)] + 1L)] - census$start[areas[1L]]
    eta <- drop(X %*% fit$coefficients)
    for (b in ok) {
      r <- replicates[[b]]
      refit <- refits[[b]]
      # One census with the drawn effects themselves: a zero spread around u*_a.
      truth <- simulate(eta, start, r$u[areas], numeric(length(areas)), sd_e, 1L, r$seed_census,
                        areas[1L] - 1L)
      ebp <- simulate(drop(X %*% refit$beta), start, refit$effects$mean[areas],
                      refit$effects$sd[areas], sqrt(refit$sigma2_e), L, r$seed_ebp,
                      areas[1L] - 1L)
      sum_sq[areas, ] <- sum_sq[areas, ] + (ebp - truth)^2
    }
  }
  colnames(sum_sq) <- indicator_names
  list(mse = if (length(ok)) sum_sq / length(ok) else sum_sq * NA_real_, used = length(ok))
}

# The native fit of the transformed responses z of a bootstrap sample: coefficients, sigma2_e
# and the conditional distributions of the area effects; NULL when the fit fails.
refit_sample <- function(X, z, codes, m, method) {
  res <- tryCatch(fit_sample_native(X, z, codes, m, method == "REML"), error = function(e) NULL)
  if (is.null(res)) return(NULL)
  list(beta = drop(res$beta), sigma2_e = res$sigma2_e,
       effects = area_effect_distributions(res$sigma2_u, res$sigma2_e, drop(res$u),
                                           tabulate(codes + 1L, m)))
}
