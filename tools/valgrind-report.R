# Summarises memcheck's XML reports in a folder and fails on what `make valgrind` forbids:
# invalid reads, writes and frees anywhere, uninitialised values in tavren's code, and blocks
# definitely lost with tavren's code in their allocation stack.
dir <- commandArgs(trailingOnly = TRUE)[1]
files <- list.files(dir, pattern = "^memcheck-.*\\.xml$", full.names = TRUE)
if (!length(files)) stop("no memcheck report in ", dir)

errors <- do.call(rbind, lapply(files, function(f) {
  xml <- paste(readLines(f, warn = FALSE), collapse = "\n")
  blocks <- regmatches(xml, gregexpr("<error>.*?</error>", xml))[[1]]
  if (!length(blocks)) return(NULL)
  tag <- function(b, name) sub(sprintf(".*?<%s>(.*?)</%s>.*", name, name), "\\1", b)
  data.frame(kind = tag(blocks, "kind"),
             bytes = as.numeric(ifelse(grepl("<leakedbytes>", blocks), tag(blocks, "leakedbytes"), 0)),
             tavren = grepl("tavren\\.so", blocks),
             what = gsub("\\s+", " ", ifelse(grepl("<text>", blocks), tag(blocks, "text"), tag(blocks, "what"))),
             stringsAsFactors = FALSE)
}))
if (is.null(errors)) errors <- data.frame(kind = character(), bytes = numeric(), tavren = logical(), what = character())

cat("memcheck reports:", length(files), "process(es)\n")
if (nrow(errors)) {
  cat("Errors by kind (all code / with tavren in the stack):\n")
  print(table(errors$kind, factor(errors$tavren, c(FALSE, TRUE), c("elsewhere", "tavren"))))
}
lost <- errors$kind == "Leak_DefinitelyLost"
cat(sprintf("definitely lost: %.0f bytes in all, %.0f bytes with tavren in the stack\n",
            sum(errors$bytes[lost]), sum(errors$bytes[lost & errors$tavren])))

bad <- grepl("^Invalid|^Mismatched|^Overlap|^Fishy", errors$kind) |
  (grepl("^Uninit|^SyscallParam", errors$kind) & errors$tavren) |
  (lost & errors$tavren)
if (any(bad)) {
  cat("\nFORBIDDEN\n")
  print(errors[bad, ], row.names = FALSE)
  quit(status = 1)
}
cat("valgrind: no invalid access, no uninitialised value in tavren, nothing lost by tavren\n")
