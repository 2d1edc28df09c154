# The native fit against nlme, the dense likelihood and the closed-form predictors.

fit_scenarios <- list(
  balanced_p3      = list(sizes = rep(5, 20), p = 3, seed = 1),
  unbalanced_p1    = list(sizes = rep(1:8, 4), p = 1, seed = 2),
  unbalanced_p2    = list(sizes = c(1, 2, 2, 3, 7, 9, 12, 4, 1, 6), p = 2, seed = 1),
  empty_areas_p4   = list(sizes = c(3, 0, 5, 2, 0, 8, 4, 1, 6, 0, 3, 5, 7), p = 4, seed = 3),
  unbalanced_p5    = list(sizes = rep(c(2, 4, 9, 15), 6), p = 5, seed = 5),
  large_effect_p3  = list(sizes = rep(c(3, 6), 10), p = 3, seed = 6, sigma2_u = 9)
)

for (name in names(fit_scenarios)) for (reml in c(TRUE, FALSE)) {
  sc <- fit_scenarios[[name]]
  label <- paste(name, if (reml) "REML" else "ML")

  test_that(paste("the fit agrees with nlme and maximises the likelihood:", label), {
    skip_if_not_installed("nlme")
    args <- simulate_sample(sc$sizes, sc$p, sigma2_u = if (is.null(sc$sigma2_u)) 1 else sc$sigma2_u,
                            seed = sc$seed)
    args$reml <- reml
    fit <- native_fit(args)
    ref <- nlme_fit(args, reml)

    expect_equal(fit$sigma2_u, ref$sigma2_u, tolerance = 1e-5)
    expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-5)
    expect_equal(drop(fit$beta), ref$beta, tolerance = 1e-5)
    expect_true(fit$convergence)

    ours <- dense_loglik(args, drop(fit$beta), fit$sigma2_u, fit$sigma2_e, reml)
    theirs <- dense_loglik(args, ref$beta, ref$sigma2_u, ref$sigma2_e, reml)
    expect_gte(ours, theirs - 1e-10 * abs(theirs))
  })

  test_that(paste("u, eblup and vcov follow from the estimated components:", label), {
    args <- simulate_sample(sc$sizes, sc$p, seed = sc$seed)
    args$reml <- reml
    fit <- native_fit(args)
    beta <- drop(fit$beta)
    expected <- closed_form_eblup(args, beta, fit$sigma2_u, fit$sigma2_e)
    expect_equal(drop(fit$u), expected$u, tolerance = 1e-10)
    expect_equal(drop(fit$eblup), expected$eblup, tolerance = 1e-10)

    # GLS: beta = (X'V^-1 X)^-1 X'V^-1 y and vcov = (X'V^-1 X)^-1.
    Z <- outer(args$area, sort(unique(args$area)), "==") * 1
    V_inv <- solve(fit$sigma2_e * diag(length(args$y)) + fit$sigma2_u * tcrossprod(Z))
    A <- crossprod(args$X, V_inv %*% args$X)
    expect_equal(fit$vcov, solve(A), tolerance = 1e-10)
    expect_equal(beta, drop(solve(A, crossprod(args$X, V_inv %*% args$y))), tolerance = 1e-10)
  })
}

test_that("the estimates solve the score equation evaluated area by area, to 1e-10", {
  # Repeated unit counts in interleaved areas, and responses far from zero, where sums of squares
  # formed from the responses rather than from residuals would lose digits.
  unbalanced <- simulate_sample(rep(c(1, 2, 3, 5, 8, 13), 10), p = 4, seed = 12)
  cases <- list(corn = corn_args(), unbalanced = unbalanced,
                large_mean = modifyList(unbalanced, list(y = unbalanced$y + 1e4)))
  for (name in names(cases)) for (reml in c(TRUE, FALSE)) {
    args <- modifyList(cases[[name]], list(reml = reml))
    label <- paste(name, if (reml) "REML" else "ML")
    fit <- native_fit(args)
    gamma <- fit$sigma2_u / fit$sigma2_e
    expect_gt(straightforward_profile(args, gamma * (1 - 1e-10))$score, 0, label = label)
    expect_lt(straightforward_profile(args, gamma * (1 + 1e-10))$score, 0, label = label)
    at <- straightforward_profile(args, gamma)
    expect_equal(drop(fit$beta), at$beta, tolerance = 1e-10, info = label)
    expect_equal(fit$sigma2_e, at$sigma2_e, tolerance = 1e-10, info = label)
  }
})

test_that("the corn model reproduces nlme's REML and ML fits", {
  skip_if_not_installed("nlme")
  for (reml in c(TRUE, FALSE)) {
    args <- corn_args(reml)
    fit <- native_fit(args)
    ref <- nlme_fit(args, reml)
    expect_equal(c(fit$sigma2_u, fit$sigma2_e), c(ref$sigma2_u, ref$sigma2_e), tolerance = 1e-5)
    expect_equal(drop(fit$beta), ref$beta, tolerance = 1e-5)
  }
})

test_that("the fit agrees with lme4 as well", {
  skip_if_not_installed("lme4")
  args <- simulate_sample(rep(c(2, 5, 11), 8), p = 3, seed = 11)
  fit <- native_fit(args)
  d <- data.frame(y = args$y, x1 = args$X[, 2], x2 = args$X[, 3], area = factor(args$area))
  ref <- lme4::lmer(y ~ x1 + x2 + (1 | area), data = d, REML = TRUE,
                    control = lme4::lmerControl(optimizer = "bobyqa",
                                                optCtrl = list(rhobeg = 1e-2, rhoend = 1e-12)))
  vc <- as.data.frame(lme4::VarCorr(ref))$vcov
  expect_equal(c(fit$sigma2_u, fit$sigma2_e), vc, tolerance = 1e-5)
  expect_equal(drop(fit$beta), unname(lme4::fixef(ref)), tolerance = 1e-5)
})

test_that("area means spread less than the unit noise implies give sigma2_u = 0 exactly", {
  # Every area holds the same responses, so the area means do not vary at all around the fit.
  m <- 15
  area <- rep(seq_len(m) - 1L, each = 4)
  args <- list(X = matrix(1, 4 * m, 1), y = rep(c(-1.5, 0.2, 0.9, 2.4), m), area = area, m = m,
               reml = TRUE, Xmean = matrix(1, m, 1), Npop = rep(Inf, m))
  for (reml in c(TRUE, FALSE)) {
    args$reml <- reml
    fit <- native_fit(args)
    expect_identical(fit$sigma2_u, 0)
    expect_identical(drop(fit$u), rep(0, m))
    expect_true(fit$convergence)
    expect_equal(drop(fit$eblup), rep(mean(args$y), m))
  }
  # A simulated sample without area effect whose likelihood falls from zero: nlme can only
  # creep towards the boundary there.
  skip_if_not_installed("nlme")
  args <- simulate_sample(rep(4, 12), p = 2, sigma2_u = 0, seed = 1)
  fit <- native_fit(args)
  expect_identical(fit$sigma2_u, 0)
  ref <- nlme_fit(args, TRUE)
  expect_lt(ref$sigma2_u, 1e-4 * ref$sigma2_e)
  expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-5)
})

test_that("unsampled, fully sampled and infinite-population areas get their own predictors", {
  args <- corn_args()
  args$m <- 14L                                   # two counties without segments
  args$Xmean <- rbind(args$Xmean, c(1, 300, 200), c(1, 250, 250), c(1, 280, 210))
  args$Npop <- c(args$Npop, 100, 100)
  args$Npop[1] <- 1                               # Cerro Gordo: its one segment is the county
  args$Npop[5] <- Inf                             # Franklin: no finite-population correction
  args$Npop[6] <- NA
  fit <- native_fit(args)
  beta <- drop(fit$beta)
  synthetic <- drop(args$Xmean %*% beta)

  expect_equal(dim(fit$u), c(14L, 1L))
  expect_equal(dim(fit$eblup), c(15L, 1L))        # one per row of Xmean
  expect_identical(is.na(drop(fit$u)), rep(c(FALSE, TRUE), c(12, 2)))
  expect_equal(drop(fit$eblup)[13:15], synthetic[13:15])
  xbar1 <- c(1, 374, 55)
  expect_equal(fit$eblup[1], synthetic[1] + 165.76 - sum(xbar1 * beta))
  expect_equal(fit$eblup[5], synthetic[5] + fit$u[5])
  expect_equal(fit$eblup[6], synthetic[6] + fit$u[6])
})

test_that("an intercept-only fit has vcov sigma2_e / sum(w)", {
  args <- simulate_sample(c(2, 3, 5, 8), p = 1, seed = 9)
  fit <- native_fit(args)
  n_a <- tabulate(args$area + 1L)
  w <- n_a / (fit$sigma2_u / fit$sigma2_e * n_a + 1)
  expect_equal(drop(fit$vcov), fit$sigma2_e / sum(w), tolerance = 1e-12)
})

test_that("a likelihood still rising at the top of the grid is reported as not converged", {
  # Identical units within each area: all the variation lies between areas.
  area <- rep(0:5, each = 3)
  args <- list(X = matrix(1, 18, 1), y = rep(c(1, 4, 2, 8, 5, 7), each = 3), area = area, m = 6L,
               reml = TRUE, Xmean = matrix(1, 6, 1), Npop = rep(Inf, 6))
  fit <- native_fit(args)
  expect_false(fit$convergence)
  expect_equal(fit$sigma2_u / fit$sigma2_e, 1e8)
  expect_named(fit, c("beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence"))
})

test_that("a response whose squares leave the range of doubles is refused, saying why", {
  d <- corn_fit_args()
  fit_scaled <- function(k, ...) {
    data <- transform(cornsoy, corn_hectares = corn_hectares * k)
    do.call(bhf_fit, modifyList(d, list(data = data, ...)))
  }
  expect_error(fit_scaled(1e200), "is too large for the fit: its sum of squares overflows",
               class = "tavren_error_input")
  expect_error(fit_scaled(1e-200), "varies too little for the fit", class = "tavren_error_input")
  # Within the range the fit is equivariant in the unit of the response.
  base <- do.call(bhf_fit, d)
  for (k in c(1e140, 1e-150)) {
    scaled <- fit_scaled(k)
    expect_equal(scaled$areas$eblup / k, base$areas$eblup, tolerance = 1e-12, info = k)
    expect_equal(c(scaled$sigma2_u, scaled$sigma2_e) / k^2, c(base$sigma2_u, base$sigma2_e),
                 tolerance = 1e-10, info = k)
  }
  # bhf_ebp() checks the response it fits: large incomes under the log are fine, untransformed not.
  pop <- simulate_population()
  big <- transform(pop$sample, income = income * 1e200)
  expect_error(bhf_ebp(income ~ x, big, "area", pop$census, L = 2),
               "The response of `formula` is too large", class = "tavren_error_input")
  expect_s3_class(bhf_ebp(income ~ x, big, "area", pop$census, L = 2, transformation = "log"),
                  "tavren_ebp")
})
