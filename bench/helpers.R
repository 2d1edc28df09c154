# Helpers of the benchmark scripts: child processes, timing jobs, samples on disk, formatting.
# The sourcing script defines `root` (the repository) and `time_limit` (seconds per child).

say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
load_average <- function() {
  if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "n/a"
}

# The allocator of a memory child returns every block over 64 KiB to the system when freed, so
# that the resident size follows the call's own allocations.
peak_env <- c(callr::rcmd_safe_env(), MALLOC_MMAP_THRESHOLD_ = "65536",
              MALLOC_TRIM_THRESHOLD_ = "65536", MALLOC_TOP_PAD_ = "0")

# Runs `fun` in a child process; a failure or a run past the time limit becomes a short note.
in_child <- function(fun, args, env = callr::rcmd_safe_env()) {
  tryCatch(callr::r(fun, args, env = env, timeout = time_limit),
           callr_timeout_error = function(e) sprintf("stopped after %d s", time_limit),
           error = function(e) paste("failed:", conditionMessage(e)))
}

# Times the methods of `jobs` (see time_methods()) in one child, taking turns; a stopped or
# failed child leaves its note for each of them.
timed <- function(data_path, jobs, reps) {
  say("  time ", paste(names(jobs), collapse = ", "), " (", reps, " runs)")
  times <- in_child(time_methods, list(root, data_path, jobs, reps))
  if (is.list(times)) times else lapply(jobs, function(x) times)
}
job <- function(method, B = NA, ncores = NA) list(method = method, B = B, ncores = ncores)

peaked <- function(data_path, method, ...) {
  say("  peak memory ", method)
  in_child(peak_method, list(root, data_path, method, ...), env = peak_env)
}

save_sample <- function(n, m = n / 10) {
  s <- simulate_bhf(n, m)
  path <- tempfile(sprintf("sample-%g-", n), fileext = ".rds")
  saveRDS(s, path, compress = FALSE)
  list(path = path, m = s$m, X_mib = as.numeric(object.size(s$X)) / 2^20)
}

is_measured <- function(x) is.list(x) && is.numeric(x$median)
seconds <- function(x) if (is_measured(x)) x$median else NA_real_
note <- function(x) if (is.character(x)) x else ""

format_time <- function(x) {
  if (!is_measured(x)) return(if (is.character(x)) x else "n/a")
  s <- x$median
  if (s >= 1) sprintf("%.2f s", s) else if (s >= 1e-3) sprintf("%.1f ms", s * 1e3)
  else sprintf("%.0f µs", s * 1e6)
}
format_ratio <- function(a, b) if (is.na(a) || is.na(b)) "n/a" else sprintf("%.1f", a / b)
format_mib <- function(x) if (is.numeric(x) && !is.na(x)) sprintf("%.2f", x) else "n/a"

table_md <- function(header, rows) {
  c(paste("|", paste(header, collapse = " | "), "|"),
    paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
    vapply(rows, function(r) paste("|", paste(r, collapse = " | "), "|"), ""))
}

verdict <- function(ok) if (is.na(ok)) "not measured" else if (ok) "met" else "not met"

# Median seconds of each call of `calls` (functions without arguments) taking turns `reps` times,
# after one run each.
take_turns <- function(calls, reps) {
  for (f in calls) f()
  times <- matrix(NA_real_, reps, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(reps)) {
    for (k in seq_along(calls)) {
      start <- bench::hires_time()
      calls[[k]]()
      times[r, k] <- bench::hires_time() - start
    }
  }
  apply(times, 2, stats::median)
}

# Seconds as format_time() writes a measured median.
secs <- function(seconds) format_time(list(median = seconds))
