# Fuzzes both native routines and the exported R functions (bhf_fit() with the methods of its
# fit, bhf_mse()) with seeded malformed calls in child R processes, and fails unless every call
# returned a well-formed result, raised an R error (of class "tavren_error" from the R
# functions), or took the harness's interrupt.
#
#   Rscript tools/fuzz.R [CALLS [SEED [RESULTS.tsv]]]
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[1]) else 2400L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
results_file <- if (length(args) >= 3) args[3] else ""

suppressPackageStartupMessages(library(tavren))
helper <- "tests/testthat/helper-fuzz.R"
source(helper)

started <- proc.time()[["elapsed"]]
res <- run_fuzz(calls, seed, helper)
took <- proc.time()[["elapsed"]] - started
if (nzchar(results_file)) {
  dir.create(dirname(results_file), showWarnings = FALSE, recursive = TRUE)
  utils::write.table(res, results_file, sep = "\t", quote = FALSE, row.names = FALSE)
}

cat(sprintf("fuzz: %d calls, seed %d, %.0f s\n\n", nrow(res), seed, took))
cat("Outcomes by routine:\n")
print(addmargins(table(res$routine, factor(res$outcome, unique(c(fuzz_allowed_outcomes, res$outcome))))))
cat("\nCalls that warned (R's coercion warnings):", sum(res$warned %in% "TRUE"), "\n")
errors <- res$outcome == "error"
cat("\nError messages (numbers replaced by N):\n")
print(sort(table(gsub("[0-9]+", "N", res$detail[errors])), decreasing = TRUE))
cat("\nSlowest calls:\n")
print(utils::head(res[order(-res$elapsed), c("id", "routine", "outcome", "elapsed", "label")], 5),
      row.names = FALSE)

failed <- res[!res$outcome %in% fuzz_allowed_outcomes, ]
stray <- attr(res, "stray")
if (nrow(failed) || length(stray)) {
  cat("\nFAILURES\n")
  print(failed, row.names = FALSE)
  if (length(stray)) cat("Output outside the calls:", stray, sep = "\n")
  quit(status = 1)
}
cat("\nfuzz: every call ended as allowed\n")
