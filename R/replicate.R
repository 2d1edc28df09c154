# The one home of the bootstrap replicates: every bootstrap on the native replicate engine
# (src/replicate.h) runs its B replicates through run_replicates().
#
# The meaning of `ncores` and `use_future` for every bootstrap on the engine. Replicate b
# (0-based) draws all its random numbers from its own counter-based stream, keyed by a seed that
# run_replicates() takes once from R's generator and by b alone. `ncores` is the number of the
# engine's threads; `use_future = TRUE` sends contiguous ranges of replicates to the workers of
# the current future plan (future::plan()), each running the engine on its range with `ncores`
# threads. The values of the replicates are summed in blocks of replicate_block consecutive
# replicates, each block in replicate order, and the blocks in block order, so that one
# set.seed() gives the same result to the bit for any `ncores`, with or without the future
# framework, and whatever its plan and number of workers.

# Replicates per block of the sums: kReplicateBlock of src/replicate.h, where a range of
# replicates must start at a multiple of it.
replicate_block <- 32L

# Runs replicates 0, ..., B - 1 of a bootstrap: run_range(seed, first, count) runs the `count`
# replicates from `first` (a multiple of replicate_block) under the two-number `seed` and returns
# the native engine's block totals, list(sums = width x blocks matrix, used = blocks counts).
# run_range travels to the future workers with its environment, which should hold what it needs
# and no more. Returns `sums`, the sum of the successful replicates' values (width entries), and
# `used`, their number.
run_replicates <- function(run_range, B, use_future = FALSE, progress = FALSE) {
  totals <- run_ranges(run_range, B, use_future, progress)
  sums <- do.call(cbind, lapply(totals, `[[`, "sums"))
  total <- numeric(nrow(sums))
  for (j in seq_len(ncol(sums))) total <- total + sums[, j]
  list(sums = total, used = sum(vapply(totals, function(t) sum(t$used), 0L)))
}

# run_replicates() for a bootstrap that needs every replicate's values: run_range returns the
# engine's per-replicate values of its range, list(values = width x count matrix, ok = count
# logicals). Returns them for replicates 0, ..., B - 1, gathered in replicate order: `values`,
# width x B, and `ok`, B logicals.
run_replicate_values <- function(run_range, B, use_future = FALSE) {
  parts <- run_ranges(run_range, B, use_future)
  list(values = do.call(cbind, lapply(parts, `[[`, "values")),
       ok = unlist(lapply(parts, `[[`, "ok")))
}

# The results of run_range() for the ranges of replicate_ranges(), in replicate order: on this
# process, or with `use_future` one future per range, under one seed from R's generator. With
# `progress` (on this process only), a progress bar moves after each of up to
# progress_ranges ranges; the block totals, hence the result, are the same.
run_ranges <- function(run_range, B, use_future, progress = FALSE) {
  seed <- floor(stats::runif(2L) * 2^32)  # the streams' seed, from R's generator
  progress <- progress && !use_future
  ranges <- replicate_ranges(B, if (use_future) future::nbrOfWorkers()
                                else if (progress) progress_ranges else 1L)
  if (progress) {
    bar <- utils::txtProgressBar(max = B, style = 3)
    on.exit(close(bar))
    return(lapply(ranges, function(range) {
      out <- run_range(seed, range[["first"]], range[["count"]])
      utils::setTxtProgressBar(bar, range[["first"]] + range[["count"]])
      out
    }))
  }
  if (use_future) {
    futures <- lapply(ranges, function(range) {
      future::future(run_range(seed, range[["first"]], range[["count"]]),
                     globals = list(run_range = run_range, seed = seed, range = range),
                     packages = "tavren", seed = FALSE)
    })
    lapply(futures, future::value)
  } else {
    lapply(ranges, function(range) run_range(seed, range[["first"]], range[["count"]]))
  }
}

# Ranges of replicates, at most, behind a progress bar.
progress_ranges <- 50L

# Replicates 0, ..., B - 1 in at most `workers` contiguous ranges of whole blocks of about equal
# size: a list of c(first =, count =).
replicate_ranges <- function(B, workers) {
  blocks <- ceiling(B / replicate_block)
  groups <- max(1L, min(workers, blocks))
  bounds <- round(seq(0, blocks, length.out = groups + 1L)) * replicate_block
  lapply(seq_len(groups), function(g) {
    first <- bounds[g]
    c(first = as.integer(first), count = as.integer(min(bounds[g + 1L], B) - first))
  })
}
