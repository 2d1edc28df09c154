# Diagnostic plots: every panel renders, titles go to one panel each, residuals as the model says.

# The size of the PNG file that `code` draws.
png_size <- function(code) {
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path, width = 480, height = 480)
  tryCatch(force(code), finally = grDevices::dev.off())
  file.size(path)
}

# The titles drawn on one page of a null device, in order.
drawn_titles <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  graphics::par(mfrow = c(2, 2))
  force(code)
  unlist(lapply(grDevices::recordPlot()[[1]], function(op) {
    if (identical(op[[2]][[1]]$name, "C_title")) op[[2]][[2]]
  }))
}

test_that("each panel renders to a PNG device, with and without bootstrap MSEs", {
  fit <- do.call(bhf_fit, corn_fit_args())
  boot <- withr::with_seed(1, bhf_mse(fit, B = 10, ncores = 1))
  for (panel in 1:4) {
    for (x in list(fit, boot)) {
      expect_gt(png_size(expect_invisible(plot(x, which = panel))), 3000)
    }
  }
})

test_that("a boundary fit plots without area effects", {
  data <- data.frame(y = rep(c(-1.5, 0.2, 0.9, 2.4), 15), area = rep(1:15, each = 4))
  fit <- suppressWarnings(bhf_fit(y ~ 1, data, "area", data.frame(area = 1:15)))
  expect_length(tavren:::standardised_area_effects(fit), 0)
  expect_gt(png_size(plot(fit)), 3000)
})

test_that("titles go to one panel each: caption by panel, main only for a single panel", {
  fit <- do.call(bhf_fit, corn_fit_args())
  expect_identical(drawn_titles(plot(fit, which = c(1, 4), caption = paste("panel", 1:4))),
                   c("panel 1", "panel 4"))
  expect_identical(drawn_titles(plot(fit, which = 2, main = "Iowa")), "Iowa")
  expect_error(plot(fit, which = 1:2, main = "Iowa"), "through `caption`",
               class = "tavren_error_input")
  expect_error(plot(fit, which = 5), "`which` must hold panel numbers", class = "tavren_error_input")
  expect_error(plot(fit, n_labels = -1), "`n_labels` must be a whole number",
               class = "tavren_error_input")
  expect_gt(png_size(plot(fit, which = 1, n_labels = 0)), 3000)
})

test_that("unit residuals and area effects follow the fitted model", {
  fit <- do.call(bhf_fit, corn_fit_args())
  r <- list(fitted = fitted(fit), residual = residuals(fit))
  area <- cornsoy$county
  expect_equal(r$fitted + r$residual, cornsoy$corn_hectares, ignore_attr = TRUE)
  # u_i = gamma_i (ybar_i - xbar_i' beta), so the mean residual of area i is (1 - gamma_i) / gamma_i u_i.
  gamma <- fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / fit$areas$n)
  expect_equal(as.vector(tapply(r$residual, area, mean)), (1 - gamma) / gamma * fit$areas$u,
               ignore_attr = TRUE)
  expect_equal(tavren:::standardised_area_effects(fit), fit$areas$u / sqrt(gamma * fit$sigma2_u))
})

# The texts that `code` draws on a null device, each with its labels and their heights on the
# panel's scale, and whether each lies above the panel (in the margin under the title).
drawn_texts <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(code)
  top <- graphics::par("usr")[4]
  log_y <- graphics::par("ylog")
  texts <- Filter(Negate(is.null), lapply(grDevices::recordPlot()[[1]], function(op) {
    if (identical(op[[2]][[1]]$name, "C_text")) {
      y <- op[[2]][[2]]$y
      list(labels = op[[2]][[3]], above = (if (log_y) log10(y) else y) > top)
    }
  }))
  list(labels = unlist(lapply(texts, `[[`, "labels")),
       above = unlist(lapply(texts, `[[`, "above")))
}

test_that("the comparison panels of every result type keep their legends above the data", {
  many <- withr::with_seed(4, {
    m <- 3000
    d <- data.frame(area = sprintf("A%04d", 1:m), x = rnorm(m), psi = runif(m, 0.3, 4))
    d$y <- 10 + 2 * d$x + rnorm(m) + rnorm(m, sd = sqrt(d$psi))
    units <- data.frame(area = rep(d$area, 3), x = rnorm(3 * m))
    units$y <- 10 + units$x + rep(rnorm(m), 3) + rnorm(3 * m, sd = 2)
    list(fh = fh_mse(fh_fit(y ~ x, d, vardir = "psi", area = "area")),
         fit = bhf_mse(bhf_fit(y ~ x, units, "area", data.frame(area = d$area, x = 0)),
                       method = "analytic"))
  })
  ebp <- report_results()$ebp
  cases <- list(list(x = many$fit, panels = 1:2, legend = c("45-degree line", "EBLUP")),
                list(x = many$fh, panels = 1:2, legend = c("fitted line", "EBLUP")),
                list(x = ebp, panels = 4:5, legend = c("fitted line", "EBP")))
  for (case in cases) {
    for (panel in case$panels) {
      args <- list(case$x, which = panel)
      if (inherits(case$x, "tavren_ebp")) args$indicators <- "fgt0"
      texts <- drawn_texts(do.call(plot, args))
      legend <- texts$labels %in% case$legend
      expect_true(any(legend), info = class(case$x)[1])
      expect_true(all(texts$above[legend]), info = paste(class(case$x)[1], panel))
    }
  }
  # The three standouts are labelled, the area moved furthest among them.
  areas <- many$fit$areas
  moved <- as.character(areas$area[which.max(abs(areas$eblup - areas$direct))])
  labels <- drawn_texts(plot(many$fit, which = 1))$labels
  expect_true(moved %in% labels)
  expect_lte(sum(labels %in% areas$area), 3)
})

test_that("labels of standout areas that would overlap are left out", {
  labels <- drawn_texts({
    plot(1:10)
    tavren:::label_apart(c(5, 5.01, 8), c(5, 5.01, 2), c("first", "second", "third"),
                         pos = c(3, 3, 1))
  })$labels
  expect_identical(labels, c("first", "third"))
})

test_that("a label that would cover another labelled point goes to the other side", {
  # Two standouts moved upwards, the second a label height below the first: above its point,
  # its label would cover the first point's circle, so it goes below.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  plot(1:10)
  h <- graphics::strheight("M", cex = 0.8)
  tavren:::label_apart(c(5, 5.05), c(5 + 1.5 * h, 5), c("D19", "D09"), pos = c(3, 3))
  texts <- Filter(function(op) identical(op[[2]][[1]]$name, "C_text"),
                  grDevices::recordPlot()[[1]])
  expect_identical(texts[[1]][[2]][[3]], c("D19", "D09"))
  expect_identical(as.numeric(texts[[1]][[2]][[5]]), c(3, 1))
})

test_that("a label at the side of the panel moves inwards, clear of the axis", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  plot(1:10)
  usr <- graphics::par("usr")
  tavren:::label_apart(usr[1:2], c(5, 5), c("Cerro Gordo", "Worth County"), pos = c(3, 1))
  text_op <- Filter(function(op) identical(op[[2]][[1]]$name, "C_text"),
                    grDevices::recordPlot()[[1]])[[1]][[2]]
  half <- graphics::strwidth(c("Cerro Gordo", "Worth County"), cex = 0.8) / 2
  expect_equal(text_op[[2]]$x, c(usr[1] + half[1], usr[2] - half[2]), tolerance = 1e-6)
})

# The points drawn on a null device by `code`: per call of plot.xy(), its number of points, its
# symbol and the opacity of its colour (0 to 1); and the axis range of the last panel, with the
# y range in powers of ten on a logarithmic axis.
drawn_points <- function(code, mfrow = c(1, 1)) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  graphics::par(mfrow = mfrow)
  force(code)
  ops <- Filter(function(op) identical(op[[2]][[1]]$name, "C_plotXY"), grDevices::recordPlot()[[1]])
  points <- do.call(rbind, lapply(ops, function(op) {
    a <- op[[2]]
    if (a[[3]] != "p") return(NULL)
    data.frame(n = length(a[[2]]$x), pch = a[[4]][1],
               alpha = grDevices::col2rgb(if (is.null(a[[6]])) "black" else a[[6]][1],
                                          alpha = TRUE)[4] / 255)
  }))
  list(points = points, usr = graphics::par("usr"), ylog = graphics::par("ylog"))
}

test_that("QQ and residual panels of thousands of points fade them; a few stay opaque", {
  many <- withr::with_seed(6, {
    m <- 2000
    units <- data.frame(area = rep(seq_len(m), 3), x = rnorm(3 * m))
    units$y <- 1 + units$x + rep(rnorm(m), 3) + rnorm(3 * m)
    d <- data.frame(area = seq_len(m), x = rnorm(m), psi = runif(m, 0.5, 2))
    d$y <- 1 + d$x + rnorm(m) + rnorm(m, sd = sqrt(d$psi))
    list(fit = bhf_fit(y ~ x, units, "area", data.frame(area = seq_len(m), x = 0)),
         fh = fh_fit(y ~ x, d, vardir = "psi", area = "area"))
  })
  few <- do.call(bhf_fit, corn_fit_args())
  for (x in many) {
    for (panel in 3:4) {
      drawn <- drawn_points(plot(x, which = panel))$points
      info <- paste(class(x)[1], panel)
      # Every set of more than 300 points is drawn translucent, the larger set the fainter.
      expect_true(all(drawn$alpha[drawn$n > 300] < 1), info = info)
      expect_identical(order(drawn$alpha), order(-drawn$n), info = info)
    }
  }
  expect_true(all(drawn_points(plot(few, which = 4))$points$alpha == 1))
  # The residual cloud of 6,000 units is fainter than the QQ line of the same units, whose tails
  # must stay visible.
  cloud <- drawn_points(plot(many$fit, which = 4))$points
  line <- drawn_points(plot(many$fit, which = 3))$points
  expect_lt(cloud$alpha[cloud$n == 6000], line$alpha[line$n == 6000])
  expect_gte(line$alpha[line$n == 6000], 0.4)
})

test_that("a few extreme CVs do not stretch the CV axis: they are drawn at its edge", {
  d <- fh_areas(m = 40)
  d$y <- d$y + 10
  d$psi[1:3] <- c(1e-8, 1e-7, 1e-6)   # CVs near 0.001 %, all others between 3 and 20 %
  x <- fh_mse(fh_fit(y ~ x, d, vardir = "psi", area = "area"))
  cvs <- c(x$areas$direct_cv, x$areas$cv)
  drawn <- drawn_points(plot(x, which = 2))
  expect_true(drawn$ylog)
  # The axis covers the 74 ordinary CVs, not the four decades down to the six tiny ones (the
  # direct estimates' and the EBLUPs' of three areas).
  ordinary <- cvs[cvs > 0.5]
  expect_length(ordinary, 74)
  expect_lte(10^drawn$usr[3], min(ordinary))
  expect_gte(10^drawn$usr[4], max(ordinary))
  expect_lt(drawn$usr[4] - drawn$usr[3], log10(max(ordinary) / min(ordinary)) + 0.1)
  # The six tiny CVs are downward triangles at the lower edge.
  expect_identical(sum(drawn$points$n[drawn$points$pch == 6]), 6L)
})

test_that("CVs of 0 or infinite, as of an EBP of 0, go to the edges instead of failing", {
  drawn <- drawn_points(tavren:::draw_cvs(1:20, c(0, Inf, seq(5, 50, length.out = 18)),
                                          c(NA, Inf, seq(3, 30, length.out = 18)), "EBP",
                                          "run bhf_ebp() with B", "CVs", list(), "Areas"))
  expect_identical(sum(drawn$points$n[drawn$points$pch == 6]), 1L)
  expect_identical(sum(drawn$points$n[drawn$points$pch == 2]), 2L)
  expect_equal(10^drawn$usr[3:4], c(3, 50), tolerance = 0.15)
})

test_that("plot() of a Box-Cox EBP draws six panels, one page of par(mfrow = c(2, 3))", {
  pop <- simulate_population()
  ebp <- withr::with_seed(2, bhf_ebp(income ~ x, pop$sample, area = "area",
                                     pop_data = pop$census, transformation = "box_cox",
                                     L = 5, B = 3))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  graphics::par(mfrow = c(2, 3))
  plot(ebp)
  titles <- unlist(lapply(grDevices::recordPlot()[[1]], function(op) {
    if (identical(op[[2]][[1]]$name, "C_title")) op[[2]][[2]]
  }))
  # All six on the one page: none was drawn over by a seventh.
  expect_length(titles, 6)
  expect_identical(graphics::par("mfg")[1:2], c(2L, 3L))
  expect_identical(drawn_titles(plot(ebp, which = 3)), "Box-Cox profile log-likelihood")
})
