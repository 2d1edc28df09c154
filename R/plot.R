# Diagnostic plots of a fitted nested-error model, one panel per call of the panel's function.

#' Diagnostic plots of a nested-error fit
#'
#' Draws up to four panels, in the manner of [stats::plot.lm()]: (1) the EBLUP of every sampled
#' area against its direct estimate, with the identity line and the labels of the areas the
#' model moved furthest; (2) the coefficient of variation of the direct estimate and of the EBLUP
#' (once [bhf_mse()] has run) by area, areas ordered by sample size, on a logarithmic axis so that
#' one extreme area cannot flatten the others; (3) a normal QQ plot of the standardised unit
#' residuals \eqn{\hat e_{ij}/\hat\sigma_e} and of the standardised area effects
#' \eqn{\hat u_i / (\hat\gamma_i \hat\sigma^2_u)^{1/2}}, \eqn{\hat\gamma_i = \hat\sigma^2_u /
#' (\hat\sigma^2_u + \hat\sigma^2_e / n_i)}, each against its own normal quantiles; (4) the unit
#' residuals against the fitted values \eqn{x_{ij}'\hat\beta + \hat u_i}, with a lowess smooth.
#'
#' Set `graphics::par(mfrow = c(2, 2))` first to see all four on one page.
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
  draw_panels(x, list(plot_shrinkage, plot_cvs, plot_qq, plot_residuals), which, caption,
              n_labels, ask, list(...), sys.call())
}

# Checks the panel choice, the captions and the labels, then draws the chosen `panels`, each a
# function(x, main, dots, n_labels); shared by the unit- and area-level fits.
draw_panels <- function(x, panels, which, caption, n_labels, ask, dots, call) {
  if (!is.numeric(which) || !length(which) || !all(which %in% seq_along(panels))) {
    stop_input(sprintf("`which` must hold panel numbers from 1 to %d, not %s.", length(panels),
                       format_value(which)), call)
  }
  if (!is.character(caption) || length(caption) != length(panels)) {
    stop_input(sprintf("`caption` must be %d titles, one per panel, not %s.", length(panels),
                       format_value(caption)), call)
  }
  if (!is.null(dots$main)) {
    if (length(which) > 1L) {
      stop_input(paste("`main` would give every panel the same title; give one title per panel",
                       "through `caption`, or select one panel with `which`."), call)
    }
    caption[which] <- dots$main
    dots$main <- NULL
  }
  if (!is.numeric(n_labels) || length(n_labels) != 1L || is.na(n_labels) || n_labels < 0 ||
      n_labels != round(n_labels)) {
    stop_input(sprintf("`n_labels` must be a whole number of at least 0, not %s.",
                       format_value(n_labels)), call)
  }
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (panel in which) panels[[panel]](x, caption[[panel]], dots, n_labels)
  invisible(x)
}

plot_captions <- c("EBLUP against direct estimate", "Coefficient of variation by area",
                   "Normal QQ plot", "Residuals against fitted values")

# Draws a scatter plot from the panel's own settings, overridden by the user's `dots`.
draw <- function(settings, dots) do.call(graphics::plot, utils::modifyList(settings, dots))

plot_shrinkage <- function(x, main, dots, n_labels) {
  areas <- x$areas[!is.na(x$areas$direct), ]
  # Equal axes, so that the identity line shows how far each EBLUP moved from its direct estimate.
  limits <- range(areas$direct, areas$eblup)
  draw(list(x = areas$direct, y = areas$eblup, xlim = limits, ylim = limits, main = main,
            xlab = "Direct estimate", ylab = "EBLUP"), dots)
  graphics::abline(0, 1, lty = 2)
  moved <- utils::head(order(abs(areas$eblup - areas$direct), decreasing = TRUE), n_labels)
  if (length(moved)) {
    graphics::text(areas$direct[moved], areas$eblup[moved],
                   labels = as.character(areas$area[moved]), cex = 0.8, xpd = TRUE,
                   pos = ifelse(areas$eblup[moved] > areas$direct[moved], 3, 1))
  }
}

plot_cvs <- function(x, main, dots, n_labels) {
  areas <- x$areas[order(x$areas$n), ]
  position <- seq_len(nrow(areas))
  positive <- function(v) if (is.null(v)) rep(NA_real_, length(position)) else ifelse(v > 0, v, NA)
  direct <- positive(areas$direct_cv)
  eblup <- positive(areas$cv)
  shown <- c(direct, eblup)
  limits <- if (any(!is.na(shown))) range(shown, na.rm = TRUE) else c(1, 100)
  draw(list(x = position, y = direct, log = "y", ylim = limits, main = main, xaxt = "n",
            xlab = "Areas, ordered by sample size (n on the axis)", ylab = "CV (%, log scale)"),
       dots)
  # A tick where each sample size begins, at most ten of them.
  ticks <- which(!duplicated(areas$n))
  ticks <- ticks[unique(round(seq(1, length(ticks), length.out = min(10L, length(ticks)))))]
  graphics::axis(1, at = ticks, labels = areas$n[ticks])
  graphics::points(position, eblup, pch = 19)
  legend <- c("direct estimate", if (is.null(areas$cv)) "EBLUP: run bhf_mse()" else "EBLUP")
  graphics::legend("topright", legend = legend, pch = c(1, if (is.null(areas$cv)) NA else 19),
                   bty = "n", cex = 0.8)
}

plot_qq <- function(x, main, dots, n_labels) {
  units <- residuals(x) / sqrt(x$sigma2_e)
  effects <- standardised_area_effects(x)
  qq <- function(v) list(theoretical = stats::qnorm(stats::ppoints(length(v))), sample = sort(v))
  u <- qq(units)
  a <- qq(effects)
  limits <- range(u$theoretical, u$sample, a$theoretical, a$sample)
  draw(list(x = u$theoretical, y = u$sample, xlim = limits, ylim = limits, main = main,
            xlab = "Normal quantiles", ylab = "Standardised residuals and area effects"), dots)
  graphics::points(a$theoretical, a$sample, pch = 17)
  graphics::abline(0, 1, lty = 2)
  graphics::legend("topleft", legend = c("unit residuals", "area effects"), pch = c(1, 17),
                   bty = "n", cex = 0.8)
}

plot_residuals <- function(x, main, dots, n_labels) {
  fitted <- fitted(x)
  residual <- residuals(x)
  draw(list(x = fitted, y = residual, main = main, xlab = "Fitted values",
            ylab = "Unit residuals"), dots)
  graphics::abline(h = 0, lty = 2)
  graphics::lines(stats::lowess(fitted, residual), col = "red")
}
