# Box-Cox parameter and profile likelihood against nlme on a fine grid.

test_that("the Box-Cox profile likelihood matches nlme's plus the Jacobian, and its maximum is found", {
  skip_if_not_installed("nlme")
  pop <- simulate_population()
  d <- pop$sample
  X <- cbind(1, d$x)
  codes <- match(d$area, unique(d$area)) - 1L
  m <- length(unique(d$area))
  for (reml in c(TRUE, FALSE)) {
    grid <- seq(-0.6, 0.6, by = 0.01)
    brute <- vapply(grid, function(lambda) {
      d$z <- tavren:::box_cox(d$income, lambda)
      fit <- nlme::lme(z ~ x, random = ~ 1 | area, data = d, method = if (reml) "REML" else "ML",
                       control = nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12))
      as.numeric(logLik(fit)) + (lambda - 1) * sum(log(d$income))
    }, numeric(1))
    ours <- vapply(grid, function(lambda) {
      tavren:::box_cox_profile(lambda, d$income, X, codes, m, reml)
    }, numeric(1))
    # Equal up to a constant (nlme's REML likelihood adds a term in X alone).
    expect_lt(diff(range(ours - brute)), 1e-5)
    lambda <- tavren:::estimate_box_cox(d$income, X, codes, m, reml)
    expect_lt(abs(lambda - grid[which.max(brute)]), 0.01, label = paste("reml =", reml))
    expect_gte(tavren:::box_cox_profile(lambda, d$income, X, codes, m, reml), max(ours) - 1e-9)
  }
})

test_that("the shift and the transformation are validated and resolved", {
  y <- c(-2.5, 0, 3)
  resolve <- function(...) tavren:::resolve_transform(..., y = y, reml = TRUE)
  expect_equal(resolve("log", "auto", NULL)$shift, 4)
  expect_equal(resolve("log", 3, NULL)$shift, 3)
  expect_equal(resolve("none", 0, NULL), list(type = "none", shift = 0, lambda = 1))
  expect_equal(resolve("box_cox", 3, 0.5)$lambda, 0.5)
  bad <- list(list(args = list("log", 0, NULL), msg = "must be positive after the shift"),
              list(args = list("box_cox", 2.5, NULL), msg = "must be positive after the shift"),
              list(args = list("log", "large", NULL), msg = "`shift` must be one finite number"),
              list(args = list("box_cox", 3, NA), msg = "`lambda` must be NULL"),
              list(args = list("sqrt", 0, NULL), msg = "`transformation` must be one of"))
  for (case in bad) {
    expect_error(do.call(resolve, case$args), case$msg, class = "tavren_error_input", fixed = TRUE)
  }
})
