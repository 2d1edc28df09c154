// profile.h: the Box-Cox parameter estimated by the profile (restricted) likelihood of the whole
// model that a model description describes: its regions, error scales and alpha model included.
#pragma once
#include "unit_model.h"

// The profile (restricted) log-likelihood at `lambda` of the model of `model` fitted to
// box_cox(y + shift, lambda), on the scale of the response y (model.y, positive after
// model.transformation.shift): the core's log-likelihood of that fit (fit_model(), its scales'
// sum log k^2 included) plus the weighted log-Jacobian (see profile.cpp). With model.alpha_Z, the
// alpha model is refitted to the residuals of that lambda's homoscedastic fit and the model
// fitted under its scales. -Inf where a fit fails; never throws but on inconsistent sizes.
double box_cox_profile(const UnitModel& model, double lambda);

// The lambda in [-2, 2] that maximises box_cox_profile(): the best point of a grid of step 0.1,
// then Brent's search in the two grid steps around it (as R's optimize() does it, tolerance
// 1e-8), so that a profile with several local maxima keeps the highest one the grid sees, then
// one Newton step. Throws, with the fit's own message, when the fit fails at every grid point.
double estimate_box_cox_lambda(const UnitModel& model);
