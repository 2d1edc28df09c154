library(testthat)
library(tavren)

test_check("tavren")
