# A short seeded fuzz run of both native routines and of the exported R functions; `make fuzz`
# runs the long one.

test_that("malformed calls return a well-formed result or raise an R error, classed from R", {
  skip_on_cran()  # long-running or signals a child process; `make test` runs it
  res <- run_fuzz(n = 300, seed = 20, helper = test_path("helper-fuzz.R"), chunk = 150)
  failed <- res[!res$outcome %in% fuzz_allowed_outcomes, ]
  expect_identical(nrow(failed), 0L,
                   info = paste(utils::capture.output(print(failed)), collapse = "\n"))
  expect_identical(attr(res, "stray"), character(0))
  expect_identical(res$id, 1:300)
  # The cases get past the argument checks into the numerical code, too.
  for (routine in c("fit", "mse", "bhf_fit", "bhf_mse", "bhf_ebp")) {
    outcomes <- res$outcome[res$routine == routine]
    expect_true(all(c("list", "error") %in% outcomes), info = routine)
  }
})

test_that("a fuzz case depends on its seed and number only", {
  first <- fuzz_case(31, 20)
  runif(5)
  invisible(fuzz_case(32, 20))
  again <- fuzz_case(31, 20)
  expect_identical(again$label, first$label)
  expect_identical(deparse(again$args), deparse(first$args))
  expect_false(identical(deparse(fuzz_case(31, 21)$args), deparse(first$args)))
})
