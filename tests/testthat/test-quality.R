# The quality table: direct estimates and EBLUPs side by side, and the spread of the CV gain.

test_that("the quality table puts direct estimate and EBLUP side by side with their CVs", {
  d <- corn_fit_args()
  d$pop_sizes[["3"]] <- Inf
  fit <- do.call(bhf_fit, d)
  expect_named(as.data.frame(fit),
               c("area", "n", "N", "direct", "direct_se", "direct_cv", "eblup"))
  boot <- withr::with_seed(1, bhf_mse(fit, B = 20, ncores = 1))
  table <- as.data.frame(boot)
  expect_named(table, c("area", "n", "N", "direct", "direct_se", "direct_cv", "eblup", "mse",
                        "rmse", "cv", "cv_gain"))
  expect_identical(table$N, unname(ifelse(is.finite(d$pop_sizes), d$pop_sizes, NA)))
  expect_equal(table$cv_gain, table$direct_cv / table$cv)
  expect_identical(is.na(table$cv_gain), table$n == 1L)
})

test_that("summary() gives the spread of the CV gain and why direct CVs are missing", {
  fit <- withr::with_seed(1, bhf_mse(do.call(bhf_fit, corn_fit_args()), B = 20, ncores = 1))
  gain <- as.data.frame(fit)$cv_gain
  out <- capture.output(summary(fit))
  expect_true(any(grepl("3 with one sample unit: no variance estimate", out, fixed = TRUE)))
  median_text <- format(signif(stats::median(gain, na.rm = TRUE), 4))
  expect_true(any(grepl(paste0("over 9 areas:"), out, fixed = TRUE)))
  expect_true(any(grepl(paste("median", median_text), out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("smaller CV in %d of them", sum(gain > 1, na.rm = TRUE)), out)))
})
