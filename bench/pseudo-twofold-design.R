# Design consistency of the two-fold pseudo-EBLUP (bhf_fit(pseudo = TRUE, region =)): one fixed
# finite population of 6 regions of 4 areas (2000 units each) drawn from a two-fold model whose
# areas also have slopes of their own (so the model is wrong for every area); repeated samples
# of n units per area with probabilities proportional to a size variable unrelated to y
# (informative-free), design weights their inverses. As n grows, gamma_iw -> 1 and the
# pseudo-EBLUP should approach the area's Hajek (weighted direct) estimate and the area's true
# mean. From the repository root: R_LIBS=... Rscript bench/pseudo-twofold-design.R (a few seconds).
suppressMessages(library(tavren))
set.seed(2027)
G <- 6; per <- 4; m <- G * per; N <- 2000
pop <- data.frame(area = rep(seq_len(m), each = N), x = rnorm(m * N, 1))
pop$region <- (pop$area - 1L) %/% per + 1L
slope <- rnorm(m, 0, 0.5)[pop$area]
pop$y <- 1 + (2 + slope) * pop$x + rnorm(G, sd = 0.8)[pop$region] +
  rnorm(m, sd = 0.5)[pop$area] + rnorm(m * N)
pop$size <- exp(rnorm(m * N, sd = 0.7))  # unrelated to y
truth <- tapply(pop$y, pop$area, mean)
pop_means <- aggregate(x ~ area + region, pop, mean)
rows_by_area <- split(seq_len(nrow(pop)), pop$area)
R <- 40
for (n in c(5, 20, 80, 320)) {
  gap <- err <- hajek_err <- matrix(NA_real_, R, m)
  for (r in seq_len(R)) {
    rows <- unlist(lapply(rows_by_area, function(i) sample(i, n, prob = pop$size[i])))
    s <- pop[rows, ]
    s$w <- sum(pop$size) / (m * n) / s$size
    fit <- suppressWarnings(bhf_fit(y ~ x, s, "area", pop_means = pop_means, region = "region",
                                    weights = "w", pseudo = TRUE))
    hajek <- tapply(s$w * s$y, s$area, sum) / tapply(s$w, s$area, sum)
    gap[r, ] <- fit$areas$eblup - hajek
    err[r, ] <- fit$areas$eblup - truth
    hajek_err[r, ] <- hajek - truth
  }
  cat(sprintf(paste("n = %3d: mean |pseudo - Hajek| %.4f; design bias of the pseudo-EBLUP",
                    "(mean |E - Ybar| over areas) %.4f, its RMSE %.4f; Hajek RMSE %.4f\n"),
              n, mean(abs(gap)), mean(abs(colMeans(err))), sqrt(mean(err^2)),
              sqrt(mean(hajek_err^2))))
}
