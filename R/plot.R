# Diagnostic plots of a fitted nested-error model, one panel per call of the panel's function.

#' Diagnostic plots of a nested-error fit
#'
#' Draws up to four panels, in the manner of [stats::plot.lm()]: (1) the EBLUP of every sampled
#' area against its direct estimate, with the 45-degree line, the least-squares line of the
#' EBLUPs on the direct estimates and the labels of the areas the model moved furthest (leaving
#' out a label that would overlap another); (2) the coefficient of variation of the direct
#' estimate and of the EBLUP (once [bhf_mse()] has run) by area, areas ordered by sample size,
#' on a logarithmic axis from at least a tenth of the lower quartile of the CVs to at most ten
#' times their upper quartile, so that a few extreme areas cannot flatten the others (CVs beyond,
#' and CVs of 0, are drawn on its border as triangles and counted under the panel), with the
#' running medians of both past 300 areas; (3) a normal QQ plot of the standardised unit
#' residuals \eqn{\hat e_{ij}/\hat\sigma_e} (\eqn{\hat e_{ij}/(\hat\sigma_e k_{ij})} with known
#' error scales) and of the standardised area effects
#' \eqn{\hat u_i / (\hat\gamma_i \hat\sigma^2_u)^{1/2}}, \eqn{\hat\gamma_i = \hat\sigma^2_u /
#' (\hat\sigma^2_u + \hat\sigma^2_e / n_i)}, each against its own normal quantiles; (4) the unit
#' residuals against the fitted values \eqn{x_{ij}'\hat\beta + \hat u_i}, with a lowess smooth.
#'
#' Set `graphics::par(mfrow = c(2, 2))` first to see all four on one page. Past 300 points the
#' points of every panel turn into small dots whose opacity falls with their number (150 / n,
#' between 0.06 and 0.6; at least 0.4 along the QQ line, whose tails are sparse), so that tens
#' of thousands of areas or units show where they are dense instead of a solid black cloud; the
#' legends of panels 1 and 2 sit between the title and the panel, clear of the points.
#'
#' @param x A `tavren_fit` from [bhf_fit()] or [bhf_mse()].
#' @param which The panels to draw: a subset of `1:4`.
#' @param caption The title of each panel: a character vector of four, one per panel number.
#' @param n_labels Number of areas labelled in panel 1, those with the largest difference
#'   between EBLUP and direct estimate: a whole number, 0 for none.
#' @param ask Whether to wait for the user before each new panel, as [stats::plot.lm()] does.
#' @param ... Graphical parameters for every panel (`cex`, `col`, ...). A title (`main`) through
#'   `...` is accepted only when `which` selects one panel; otherwise use `caption`.
#' @return `x`, invisibly.
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' old <- graphics::par(mfrow = c(2, 2))
#' plot(fit)
#' graphics::par(old)
#' plot(fit, which = 1, main = "Iowa counties")
#' @export
plot.tavren_fit <- function(x, which = 1:4, caption = plot_captions, n_labels = 3L,
                            ask = grDevices::dev.interactive() &&
                              length(which) > prod(graphics::par("mfcol")), ...) {
  plot_fit_panels(x, list(plot_shrinkage, plot_cvs, plot_qq, plot_residuals), which, caption,
                  n_labels, ask, list(...), sys.call())
}

# Draws the panels `which` of a fit, each a function(x, main, dots, n_labels) of `panels`, after
# checking the panel numbers, the captions, a title through `...` and `n_labels`; shared by the
# unit- and area-level fits.
plot_fit_panels <- function(x, panels, which, caption, n_labels, ask, dots, call) {
  n <- length(panels)
  if (!is.numeric(which) || !length(which) || !all(which %in% seq_len(n))) {
    stop_input(sprintf("`which` must hold panel numbers from 1 to %d, not %s.", n,
                       format_value(which)), call)
  }
  if (!is.character(caption) || length(caption) != n) {
    stop_input(sprintf("`caption` must be %d titles, one per panel, not %s.", n,
                       format_value(caption)), call)
  }
  if (!is.null(dots$main)) {
    check_single_panel(length(which), call)
    caption[which] <- dots$main
    dots$main <- NULL
  }
  check_n_labels(n_labels, call)
  draw_panels(lapply(which, function(panel) {
    function() panels[[panel]](x, caption[[panel]], dots, n_labels)
  }), ask)
  invisible(x)
}

# A title through `main` would go to every panel: it is for one panel only; `advice` says how to
# select one.
check_single_panel <- function(panels, call,
                               advice = paste("give one title per panel through `caption`, or",
                                              "select one panel with `which`")) {
  if (panels > 1L) {
    stop_input(sprintf("`main` would give every panel the same title; %s.", advice), call)
  }
}

check_n_labels <- function(n_labels, call) {
  if (!is.numeric(n_labels) || length(n_labels) != 1L || is.na(n_labels) || n_labels < 0 ||
      n_labels != round(n_labels)) {
    stop_input(sprintf("`n_labels` must be a whole number of at least 0, not %s.",
                       format_value(n_labels)), call)
  }
}

# Calls each function of `panels`, one per panel, waiting for the user before each new page when
# `ask`, as stats::plot.lm() does.
draw_panels <- function(panels, ask) {
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (panel in panels) panel()
}

plot_captions <- c("EBLUP against direct estimate", "CVs by area",
                   "Normal QQ plot", "Residuals against fitted values")

# Draws a scatter plot from the panel's own settings, overridden by the user's `dots`.
draw <- function(settings, dots) do.call(graphics::plot, utils::modifyList(settings, dots))

plot_shrinkage <- function(x, main, dots, n_labels) {
  draw_against_direct(x$areas, x$areas$eblup, "EBLUP", main, dots, n_labels)
}

# The `estimate` of every area of `areas` (its `area` and `direct` columns) against the direct
# estimate, where there is one, with the identity line, the least-squares line of the estimate
# on the direct estimate and the labels of the `n_labels` areas moved furthest. `predictor`
# names the estimate. Points fade and shrink as areas grow in number (point_style()), and the
# legend sits above the panel, so that ten thousand areas still show where they are dense.
draw_against_direct <- function(areas, estimate, predictor, main, dots, n_labels) {
  kept <- !is.na(areas$direct) & !is.na(estimate)
  direct <- areas$direct[kept]
  estimate <- estimate[kept]
  # Equal axes, so that the identity line shows how far each estimate moved from the direct one.
  limits <- if (any(kept)) range(direct, estimate) else c(0, 1)
  style <- point_style(length(direct), "black")
  draw(c(list(x = direct, y = estimate, xlim = limits, ylim = limits, main = main,
              xlab = "Direct estimate", ylab = predictor), style), dots)
  graphics::abline(0, 1, lty = 2, col = "grey30")
  fitted <- length(unique(direct)) > 1L
  if (fitted) graphics::abline(stats::lm.fit(cbind(1, direct), estimate)$coefficients,
                               col = fitted_line_colour, lwd = 2)
  moved <- utils::head(order(abs(estimate - direct), decreasing = TRUE), n_labels)
  if (length(moved)) {
    graphics::points(direct[moved], estimate[moved], pch = 1, cex = 1.3, col = fitted_line_colour)
    label_apart(direct[moved], estimate[moved], as.character(areas$area[kept][moved]),
                pos = ifelse(estimate[moved] > direct[moved], 3, 1))
  }
  legend_above(c("45-degree line", if (fitted) "fitted line"), lty = c(2, if (fitted) 1),
               lwd = c(1, if (fitted) 2), col = c("grey30", if (fitted) fitted_line_colour))
}
fitted_line_colour <- "#D55E00"

# Labels at the points (x, y), above (pos 3) or below (pos 1), in the order given. A label that
# would overlap a label already drawn or the circle of a point earlier in the order goes to the
# other side of its point, and is left out if it clashes there too, so that close standouts stay
# readable.
label_apart <- function(x, y, labels, pos, cex = 0.8) {
  # text() sets a label half a character width from its point (its `offset`) and the label's
  # centre half its height further; labels closer than 1.3 heights touch. The circles drawn
  # around labelled points (pch 1, cex 1.3) have the radius 0.375 cex of a character height.
  size <- graphics::par("cex")
  char_height <- graphics::strheight("M", "inches", cex = cex)
  shift <- 0.5 * graphics::par("cin")[1L] * size * cex + char_height / 2
  radius <- 0.375 * 1.3 * graphics::par("cin")[2L] * size
  point_x <- graphics::grconvertX(x, "user", "inches")
  point_y <- graphics::grconvertY(y, "user", "inches")
  half_width <- graphics::strwidth(labels, "inches", cex = cex) / 2
  # A label near the side of the panel moves inwards, so that it crosses neither axis.
  box <- graphics::grconvertX(graphics::par("usr")[1:2], "user", "inches")
  label_x <- pmin(pmax(point_x, box[1L] + half_width), box[2L] - half_width)
  height <- 1.3 * char_height
  label_y <- side <- rep(NA_real_, length(labels))
  for (i in seq_along(labels)) {
    others <- seq_len(i - 1L)
    for (s in c(pos[i], 4 - pos[i])) {
      centre <- point_y[i] + if (s == 3) shift else -shift
      clash <- any(abs(label_x - label_x[i]) < half_width + half_width[i] &
                     abs(label_y - centre) < height, na.rm = TRUE) ||
        any(abs(point_x[others] - label_x[i]) < half_width[i] + radius &
              abs(point_y[others] - centre) < height / 2 + radius)
      if (!clash) {
        label_y[i] <- centre
        side[i] <- s
        break
      }
    }
  }
  drawn <- which(!is.na(side))
  if (length(drawn)) {
    graphics::text(graphics::grconvertX(label_x[drawn], "inches", "user"), y[drawn],
                   labels = labels[drawn], cex = cex, xpd = TRUE, pos = side[drawn])
  }
}

# Points for `n` points in `colour`: open circles while few; past a few hundred, small filled
# dots whose opacity falls with `n` (150 / n, at least `floor`), so that overplotted regions
# darken instead of turning solid. Points along a curve, such as those of a QQ plot, overlap far
# less than a cloud and take a higher floor, so that the few in its tails stay visible.
point_style <- function(n, colour, floor = 0.06) {
  if (n <= 300L) return(list(pch = 1, cex = 1, col = colour))
  list(pch = 16, cex = if (n > 3000L) 0.35 else 0.6,
       col = grDevices::adjustcolor(colour, alpha.f = max(floor, min(0.6, 150 / n))))
}

# A one-line legend in the margin between the panel and its title, outside the data.
legend_above <- function(legend, ...) {
  graphics::legend("bottom", legend = legend, ..., horiz = TRUE, bty = "n", cex = 0.8,
                   inset = c(0, 1), xpd = TRUE, seg.len = 1.5)
}

plot_cvs <- function(x, main, dots, n_labels) {
  draw_cvs_by_size(x$areas, "EBLUP", "run bhf_mse()", main, dots)
}

# The CVs of the direct estimate (`direct_cv`) and of the `predictor` (`cv`, NULL before its MSE
# is estimated, which `hint` says how to do) of every area of `areas`, areas ordered by sample
# size `n`, on a logarithmic axis so that one extreme area cannot flatten the others.
draw_cvs_by_size <- function(areas, predictor, hint, main, dots) {
  areas <- areas[order(areas$n), ]
  position <- seq_len(nrow(areas))
  draw_cvs(position, areas$direct_cv, areas$cv, predictor, hint, main, dots,
           "Areas by sample size n")
  # A tick where each sample size begins, at most ten of them.
  ticks <- which(!duplicated(areas$n))
  ticks <- ticks[unique(round(seq(1, length(ticks), length.out = min(10L, length(ticks)))))]
  graphics::axis(1, at = ticks, labels = areas$n[ticks])
}

# Both CVs at the areas' `position`s on a logarithmic axis, the direct one in orange and the
# `predictor`'s in blue (point_style()), each with its running median over the areas once there
# are more than can be told apart; the legend sits above the panel. The axis spans
# cv_axis_range(): CVs beyond it (and CVs of 0 or infinite) are drawn on the panel's border as
# triangles pointing the way they lie, counted in a note under the panel.
draw_cvs <- function(position, direct_cv, cv, predictor, hint, main, dots, xlab) {
  direct <- if (is.null(direct_cv)) rep(NA_real_, length(position)) else direct_cv
  model <- if (is.null(cv)) rep(NA_real_, length(position)) else cv
  limits <- cv_axis_range(c(direct, model))
  colours <- c(direct = "#E69F00", model = "#0072B2")
  direct_style <- point_style(length(position), colours[["direct"]])
  model_style <- point_style(length(position), colours[["model"]])
  if (length(position) <= 300L) model_style$pch <- 19
  draw(c(list(x = position, y = inside(direct, limits), log = "y", ylim = limits, main = main,
              xaxt = "n", yaxt = "n", xlab = xlab, ylab = "CV (%, log scale)"), direct_style),
       dots)
  ticks <- graphics::axTicks(2)
  graphics::axis(2, at = ticks, labels = format(ticks, scientific = FALSE, trim = TRUE,
                                                drop0trailing = TRUE))
  do.call(graphics::points, c(list(position, inside(model, limits)), model_style))
  beyond <- draw_beyond(position, direct, limits, colours[["direct"]]) +
    draw_beyond(position, model, limits, colours[["model"]])
  if (beyond > 0L) {
    graphics::mtext(sprintf("%d %s beyond the axis, drawn on its border as triangles", beyond,
                            if (beyond == 1L) "CV" else "CVs"), side = 1, line = 4, cex = 0.75)
  }
  many <- length(position) > 300L
  if (many) {
    graphics::lines(running_median(direct), col = colours[["direct"]], lwd = 2)
    graphics::lines(running_median(model), col = colours[["model"]], lwd = 2)
  }
  missing <- is.null(cv)
  legend_above(c("direct estimate    ", if (missing) paste0(predictor, ": ", hint) else predictor),
               pch = c(direct_style$pch, if (missing) NA else model_style$pch),
               col = colours, lty = if (many) c(1, if (missing) 0 else 1) else 0, lwd = 2)
}

# The range of a logarithmic CV axis: that of the finite positive CVs `cv` from a tenth of their
# lower quartile to ten times their upper quartile, so that a few areas with a tiny CV (a direct
# estimate from a nearly constant sample) or a huge one (an estimate near 0) cannot stretch the
# axis over decades and squeeze all the others into a band.
cv_axis_range <- function(cv) {
  cv <- cv[is.finite(cv) & cv > 0]
  if (!length(cv)) return(c(1, 100))
  quartiles <- stats::quantile(cv, c(0.25, 0.75), names = FALSE)
  range(cv[cv >= quartiles[1L] / 10 & cv <= 10 * quartiles[2L]])
}

# The values of `v` within `limits`, NA for those beyond (drawn by draw_beyond()).
inside <- function(v, limits) ifelse(!is.na(v) & v >= limits[1L] & v <= limits[2L], v, NA)

# Draws the values of `v` beyond `limits` on the panel's lower or upper border, as a triangle
# pointing down (below) or up (above), in `colour`, faded by point_style() only if they are many;
# returns how many there are.
draw_beyond <- function(position, v, limits, colour) {
  below <- which(!is.na(v) & v < limits[1L])
  above <- which(!is.na(v) & v > limits[2L])
  style <- point_style(length(below) + length(above), colour)
  border <- 10^graphics::par("usr")[3:4]
  edge <- function(i, pch, y) {
    graphics::points(position[i], rep(y, length(i)), pch = pch, col = style$col,
                     cex = max(style$cex, 0.8), xpd = TRUE)
  }
  edge(below, 6, border[1L])
  edge(above, 2, border[2L])
  length(below) + length(above)
}

# The median of `v` (NAs left out) in each of 50 runs of consecutive positions, at least 5
# values each: a line through them shows the trend of tens of thousands of points.
running_median <- function(v) {
  bins <- cut(seq_along(v), min(50L, max(1L, length(v) %/% 5L)), labels = FALSE)
  medians <- vapply(split(v, bins), function(b) {
    if (sum(!is.na(b)) >= 5L) stats::median(b, na.rm = TRUE) else NA_real_
  }, numeric(1))
  list(x = vapply(split(seq_along(v), bins), mean, numeric(1)), y = medians)
}

plot_qq <- function(x, main, dots, n_labels) {
  draw_qq(list(`unit residuals` = standardised_unit_residuals(x),
               `area effects` = standardised_area_effects(x)),
          "Standardised values", main, dots)
}

# A normal QQ plot of each sample of the named list `samples` against its own normal quantiles,
# on equal axes with the identity line: the first in black, the second in blue triangles, each
# faded by point_style() as its number grows, so that thousands of points on the line show their
# density; a legend names them when there are several.
draw_qq <- function(samples, ylab, main, dots) {
  qq <- lapply(samples, function(v) {
    list(theoretical = stats::qnorm(stats::ppoints(length(v))), sample = sort(v))
  })
  limits <- range(unlist(qq))
  styles <- Map(function(v, colour, pch) {
    style <- point_style(length(v), colour, floor = 0.4)
    if (length(v) <= 300L) style$pch <- pch
    if (length(v) > 3000L) style$cex <- 0.5
    style
  }, samples, c("black", "#0072B2")[seq_along(samples)], c(1, 17)[seq_along(samples)])
  draw(c(list(x = qq[[1L]]$theoretical, y = qq[[1L]]$sample, xlim = limits, ylim = limits,
              main = main, xlab = "Normal quantiles", ylab = ylab), styles[[1L]]), dots)
  for (i in seq_along(qq)[-1L]) {
    do.call(graphics::points, c(list(qq[[i]]$theoretical, qq[[i]]$sample), styles[[i]]))
  }
  graphics::abline(0, 1, lty = 2)
  if (length(samples) > 1L) {
    graphics::legend("topleft", legend = names(samples), bty = "n", cex = 0.8,
                     pch = vapply(styles, `[[`, numeric(1), "pch"),
                     col = c("black", "#0072B2")[seq_along(samples)])
  }
}

plot_residuals <- function(x, main, dots, n_labels) {
  draw_residuals(fitted(x), residuals(x), "Fitted values", "Unit residuals", main, dots)
}

# Residuals against `fitted` values, faded by point_style() as they grow in number, with the
# zero line and a lowess smooth.
draw_residuals <- function(fitted, residual, xlab, ylab, main, dots) {
  draw(c(list(x = fitted, y = residual, main = main, xlab = xlab, ylab = ylab),
         point_style(length(residual), "black")), dots)
  graphics::abline(h = 0, lty = 2)
  if (length(residual) > 3L) graphics::lines(stats::lowess(fitted, residual), col = "red", lwd = 2)
}

#' Plots of an EBP result
#'
#' Draws, in turn: (1) the normal QQ plot and (2) the residuals against the fitted values of the
#' nested-error model on the transformed scale, as panels 3 and 4 of [plot.tavren_fit()]; (3)
#' for a Box-Cox transformation, the profile log-likelihood of \eqn{\lambda} with its estimate
#' and 95 % interval (see [tavren_ebp-methods]); and, for each of `indicators`, (4) the EBP of
#' every sampled area against its direct estimate, with the 45-degree line, the least-squares
#' line and the labels of the areas the model moved furthest, and (5) the CVs of the direct
#' estimate and of the EBP (when [bhf_ebp()] ran with `B`) by area, areas ordered by sample
#' size, on a logarithmic axis (cut as in [plot.tavren_fit()]).
#'
#' By default panels 1, 2, 4 and 5 for the mean and the head count ratio: six panels, one page
#' of `graphics::par(mfrow = c(2, 3))`. Ask for the Box-Cox profile with `which = 3`, or for
#' every panel with `which = 1:5`.
#'
#' @param x A `tavren_ebp` from [bhf_ebp()].
#' @param which The panels to draw: a subset of `1:5`, panel 3 only for a Box-Cox
#'   transformation; panels 4 and 5 are drawn once per indicator.
#' @param indicators The standard indicators of panels 4 and 5, one page each: names among
#'   `"mean"`, `"q10"`, `"q25"`, `"q50"`, `"q75"`, `"q90"`, `"fgt0"`, `"fgt1"`, `"gini"`,
#'   `"qsr"`.
#' @param n_labels Number of areas labelled in panel 4, those with the largest difference
#'   between EBP and direct estimate: a whole number, 0 for none.
#' @param ask Whether to wait for the user before each new page, as [stats::plot.lm()] does: by
#'   default when the device is interactive and the panels do not fit on one page.
#' @param ... Graphical parameters for every panel (`cex`, `col`, ...). A title (`main`) through
#'   `...` is accepted only when one panel is drawn.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' census <- data.frame(region = rep(1:20, each = 100), x = rnorm(2000))
#' income <- exp(2 + 0.5 * census$x + rep(rnorm(20, sd = 0.3), each = 100) +
#'                 rnorm(2000, sd = 0.5))
#' survey <- cbind(census, income = income)[sample(2000, 120), ]
#' ebp <- bhf_ebp(income ~ x, survey, area = "region", pop_data = census,
#'                transformation = "box_cox", L = 50, B = 50)
#' old <- graphics::par(mfrow = c(2, 3))
#' plot(ebp)
#' graphics::par(old)
#' plot(ebp, which = 3)
#' @export
plot.tavren_ebp <- function(x, which = c(1, 2, 4, 5), indicators = c("mean", "fgt0"),
                            n_labels = 3L,
                            ask = grDevices::dev.interactive() &&
                              ebp_page_count(which, indicators) > prod(graphics::par("mfcol")),
                            ...) {
  call <- sys.call()
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:5)) {
    stop_input(sprintf("`which` must hold panel numbers from 1 to 5, not %s.", format_value(which)),
               call)
  }
  if (3 %in% which && x$transformation$type != "box_cox") {
    stop_input(sprintf(paste("`which` must not hold panel 3, the Box-Cox profile likelihood: the",
                             "transformation is %s."), x$transformation$type), call)
  }
  if (!is.character(indicators) || !length(indicators) || !all(indicators %in% indicator_names)) {
    stop_input(sprintf("`indicators` must be names of standard indicators (%s), not %s.",
                       paste(indicator_names, collapse = ", "), format_value(indicators)), call)
  }
  check_n_labels(n_labels, call)
  indicators <- unique(indicators)
  table <- as.data.frame(x)
  # One page per panel, and per indicator for panels 4 and 5.
  pages <- unlist(lapply(sort(unique(which)), function(panel) {
    lapply(if (panel >= 4) indicators else NA_character_, function(indicator) {
      ebp_panel(x, table, panel, indicator, n_labels)
    })
  }), recursive = FALSE)
  dots <- list(...)
  if (!is.null(dots$main)) {
    check_single_panel(length(pages), call, "select one panel with `which` (and one indicator)")
    pages[[1L]]$title <- dots$main
    dots$main <- NULL
  }
  draw_panels(lapply(pages, function(page) function() page$draw(page$title, dots)), ask)
  invisible(x)
}

# The number of panels that plot.tavren_ebp() draws for `which` and `indicators`.
ebp_page_count <- function(which, indicators) {
  which <- unique(which)
  sum(which < 4) + sum(which >= 4) * length(unique(indicators))
}

# Panel `panel` of plot.tavren_ebp(), of `indicator` for panels 4 and 5 (`table`: the long table
# of the EBPs): its title and the function(main, dots) that draws it.
ebp_panel <- function(x, table, panel, indicator, n_labels) {
  areas <- table[table$indicator %in% indicator, ]
  switch(panel,
         list(title = "QQ plot (transformed scale)",
              draw = function(main, dots) plot_qq(x$fit, main, dots, n_labels)),
         list(title = "Residuals (transformed scale)",
              draw = function(main, dots) plot_residuals(x$fit, main, dots, n_labels)),
         list(title = "Box-Cox profile log-likelihood",
              draw = function(main, dots) plot_box_cox_profile(x, main, dots)),
         list(title = sprintf("%s: EBP against direct", indicator),
              draw = function(main, dots) {
                draw_against_direct(areas, areas$ebp, "EBP", main, dots, n_labels)
              }),
         list(title = sprintf("%s: CV by area", indicator),
              draw = function(main, dots) {
                draw_cvs_by_size(areas, "EBP", "run bhf_ebp() with B", main, dots)
              }))
}

# The profile log-likelihood of the Box-Cox parameter around its estimate, with the estimate, the
# 95 % likelihood-ratio interval and the cut-off that defines it (box_cox_interval()).
plot_box_cox_profile <- function(x, main, dots) {
  profile <- ebp_profile(x)
  lambda <- x$transformation$lambda
  estimated <- !isFALSE(x$transformation$estimated)
  ci <- if (estimated) box_cox_interval(profile, lambda)
  # The interval and as much again on either side, within the range searched.
  reach <- if (estimated) 2 * max(lambda - ci$interval[1L], ci$interval[2L] - lambda, 0.05) else 1
  grid <- seq(max(box_cox_range[1L], lambda - reach), min(box_cox_range[2L], lambda + reach),
              length.out = 61L)
  values <- vapply(grid, profile, numeric(1))
  shown <- is.finite(values)
  draw(list(x = grid[shown], y = values[shown], type = "l", main = main, xlab = "lambda",
            ylab = "Profile log-likelihood"), dots)
  graphics::abline(v = lambda, lty = 1, col = "grey40")
  if (estimated) {
    graphics::abline(v = ci$interval[!ci$beyond], lty = 2)
    graphics::abline(h = profile(lambda) - stats::qchisq(ci$level, 1) / 2, lty = 3)
  }
  graphics::legend("bottom", bty = "n", cex = 0.8, lty = c(1, if (estimated) c(2, 3)),
                   col = c("grey40", if (estimated) c("black", "black")),
                   legend = c(sprintf("lambda %s %s", if (estimated) "estimated" else "given",
                                      format(signif(lambda, 3L))),
                              if (estimated) c("95 % interval", "cut-off")))
}
