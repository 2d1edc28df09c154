# The random streams of the Monte Carlo EBP: Threefry-4x64-20 against its published known-answer
# vectors, the distribution and independence of the normal deviates, and streams that start in
# constant time wherever the area is.

test_that("Threefry-4x64-20 gives the published known answers", {
  # Salmon et al. (2011), Random123's kat_vectors: counter, key, output.
  cases <- list(
    list(counter = rep("0000000000000000", 4), key = rep("0000000000000000", 4),
         out = c("09218ebde6c85537", "55941f5266d86105", "4bd25e16282434dc", "ee29ec846bd2e40b")),
    list(counter = rep("ffffffffffffffff", 4), key = rep("ffffffffffffffff", 4),
         out = c("29c24097942bba1b", "0371bbfb0f6f4e11", "3c231ffa33f83a1c", "cd29113fde32d168")),
    list(counter = c("243f6a8885a308d3", "13198a2e03707344", "a4093822299f31d0", "082efa98ec4e6c89"),
         key = c("452821e638d01377", "be5466cf34e90c6c", "be5466cf34e90c6c", "c0ac29b7c97c50dd"),
         out = c("a7e8fde591651bd9", "baafd0c30138319b", "84a5c1a729e685b9", "901d406ccebc1ba4")))
  for (case in cases) {
    expect_identical(tavren:::threefry4x64_cpp(case$key, case$counter), case$out)
  }
  expect_error(tavren:::threefry4x64_cpp(rep("0", 3), rep("0", 4)), "Four hexadecimal words")
})

# n x L standard normal deviates of the streams of area `area`: a census of zeros, with no area
# effect and unit errors, untransformed; replicate l in column l.
stream_normals <- function(n, L, area = 0L, seed = c(17, 4)) {
  do.call(cbind, tavren:::ebp_draw_area_cpp(numeric(n), numeric(0), 0, 0, 1, 0L, 0, 1,
                                            as.integer(L), seed, as.integer(area)))
}

test_that("the normal deviates follow N(0, 1) in the body, the wedges and the tail", {
  z <- as.vector(stream_normals(2000, 500))
  # Equiprobable bins, with bins of their own for the outer layers, where a wrong wedge test
  # shows most (beyond 2.5 and 3), the ziggurat's tail beyond r = 3.654 (1.3e-4 on each side) and
  # the region beyond 4.
  r <- 3.6541528853610088
  breaks <- sort(c(-Inf, qnorm(seq(1, 63) / 64), c(-1, 1) %o% c(2.5, 3, r, 4), Inf))
  observed <- tabulate(findInterval(z, breaks), length(breaks) - 1L)
  expected <- length(z) * diff(pnorm(breaks))
  expect_gt(pchisq(sum((observed - expected)^2 / expected), length(observed) - 1L,
                   lower.tail = FALSE), 1e-3)
})

test_that("consecutive deviates, replicates and areas are independent", {
  z <- stream_normals(1000, 400)
  cells <- function(x) findInterval(x, qnorm(seq(1, 7) / 8))
  pairs <- list(within = list(z[-1000, ], z[-1, ]),                  # neighbours in a stream
                replicates = list(z[, -400], z[, -1]),                # replicate l and l + 1
                areas = list(z, stream_normals(1000, 400, area = 1L)))  # area 0 and area 1
  for (name in names(pairs)) {
    counts <- table(cells(pairs[[name]][[1]]), cells(pairs[[name]][[2]]))
    expect_gt(suppressWarnings(chisq.test(counts))$p.value, 1e-3, label = name)
  }
})

test_that("a stream depends on its area and replicate only, and starts in constant time", {
  # The first replicates do not depend on how many follow; distinct seeds, areas and replicates
  # give distinct streams.
  five <- stream_normals(50, 5, area = 3L)
  expect_identical(stream_normals(50, 3, area = 3L), five[, 1:3])
  expect_false(any(five[, 1] == five[, 2]))
  expect_false(any(five[, 1] == stream_normals(50, 1, area = 4L)))
  expect_false(any(five[, 1] == stream_normals(50, 1, area = 3L, seed = c(17, 5))))
  # An area far into the census: its stream is not reached by stepping over those before it.
  elapsed <- system.time(far <- stream_normals(50, 2, area = 1e8))[["elapsed"]]
  expect_lt(elapsed, 5)
  expect_true(all(is.finite(far)))
})
