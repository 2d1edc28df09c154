# The spatial Fay-Herriot model: area effects from a simultaneous autoregressive process, fitted
# and predicted with sparse matrices only.
#
# Notation (Singh, Shukla and Kundu, 2005): the M areas of the data have effects v = rho W v + u,
# u ~ N(0, sigma2 I), so v ~ N(0, G) with G = Q^-1, Q = A'A / sigma2, A = I - rho W. The m areas
# in the sample S have y = X beta + v_S + e, e ~ N(0, Psi). With D = diag(1/psi_i on S, 0 off
# it) and H = Q + D, the identities used throughout are
#   V^-1 = Psi^-1 - Psi^-1 H^-1 Psi^-1 (on S)     log|V| = log|Psi| + log|H| - log|Q|
#   BLUP of v = H^-1 D (y - X beta)               Var(v | y) = H^-1
# so that no m x m matrix is formed: Q, H and A are sparse and every product is a sparse solve.

# The spatial model is fitted by REML and without a transformation.
check_spatial_options <- function(method, transformation, call) {
  if (method != "REML") {
    stop_input(sprintf('`method` must be "REML" for the spatial model (with `proximity`), not "%s".',
                       method), call)
  }
  if (transformation != "none") {
    stop_input(sprintf(paste('`transformation` must be "none" for the spatial model (with',
                             '`proximity`), not "%s".'), transformation), call)
  }
}

# The proximity matrix as a sparse M x M matrix in the order of the areas `labels`, checked:
# square of the size of `data`, finite, rows summing to 1. Rows and columns with names are
# matched to the areas by label, as everywhere else (match_labels()), in any order; without
# names they are taken in the order of the rows of `data`.
check_proximity <- function(proximity, labels, call) {
  M <- length(labels)
  if (!(is.matrix(proximity) || inherits(proximity, "Matrix")) || !is.numeric(proximity[1, 1]) ||
      any(dim(proximity) != M)) {
    stop_input(sprintf(paste("`proximity` must be a numeric %d x %d matrix (dense or from the",
                             "Matrix package), one row and column per row of `data`, not %s."),
                       M, M, if (is.null(dim(proximity))) describe_type(proximity) else
                         sprintf("a %d x %d %s", nrow(proximity), ncol(proximity),
                                 class(proximity)[[1L]])), call)
  }
  names <- dimnames(proximity)
  if (!is.null(names[[1L]]) || !is.null(names[[2L]])) {
    proximity <- proximity[proximity_order(names[[1L]], labels, "rows", call),
                           proximity_order(names[[2L]], labels, "columns", call), drop = FALSE]
  }
  W <- methods::as(Matrix::Matrix(proximity, sparse = TRUE), "CsparseMatrix")
  if (any(!is.finite(W@x))) {
    stop_input("`proximity` must have finite entries only.", call)
  }
  sums <- Matrix::rowSums(W)
  bad <- abs(sums - 1) > proximity_tolerance
  if (any(bad)) {
    stop_input(sprintf(paste("`proximity` must be row-standardised, each row summing to 1; the",
                             "rows of %s. Divide each row by its sum (an area without",
                             "neighbours cannot be modelled)."),
                       format_labels_with(labels[bad], "does not", "do not")), call)
  }
  W
}

proximity_tolerance <- 1e-8

# The positions of the areas `labels` among the row or column names `names` (`side`) of the
# proximity matrix, which must name every area once and nothing else.
proximity_order <- function(names, labels, side, call) {
  if (is.null(names)) {
    stop_input(sprintf(paste("`proximity` must name both its rows and its columns by area, or",
                             "neither; its %s have no names."), side), call)
  }
  check_unique_labels(names, "proximity", call)
  position <- match_labels(labels, names, "proximity", call)
  if (!anyNA(position)) return(position)
  unknown <- names[!seq_along(names) %in% position]
  stop_input(sprintf(paste("`proximity` must name its %s by the areas of `data`; %s, and %s.",
                           "Remove its names to take rows and columns in the order of the rows",
                           "of `data`."),
                     side, format_labels_with(unknown, "is not an area", "are not areas"),
                     format_labels_with(labels[is.na(position)], "has none", "have none")),
             call)
}

# The sparse matrices of the model at rho for the data `sp` (X, y and psi of all M areas,
# in_sample, W): A, A'A and log|A'A|.
spatial_rho <- function(rho, sp) {
  A <- Matrix::Diagonal(length(sp$in_sample)) - rho * sp$W
  AtA <- Matrix::forceSymmetric(Matrix::crossprod(A))
  list(rho = rho, A = A, AtA = AtA, log_det_AtA = as.numeric(Matrix::determinant(AtA)$modulus))
}

# ... and at sigma2 > 0: H = A'A / sigma2 + D with its Cholesky factor.
spatial_state <- function(sigma2, at_rho, sp) {
  H <- Matrix::forceSymmetric(at_rho$AtA / sigma2 + Matrix::Diagonal(x = sp$d))
  c(at_rho, list(sigma2 = sigma2, H = H, H_chol = Matrix::Cholesky(H)))
}

# H^-1 B and G B = sigma2 (A'A)^-1 B for a dense M-row matrix B.
solve_H <- function(state, B) as.matrix(Matrix::solve(state$H_chol, B))
solve_G <- function(state, B) state$sigma2 * as.matrix(Matrix::solve(state$AtA_chol, B))

# The data of a spatial fit: D's diagonal d, and X and y scaled by D (zero off the sample).
spatial_data <- function(X, y, psi, in_sample, W) {
  d <- ifelse(in_sample, 1 / psi, 0)
  y0 <- ifelse(in_sample, y, 0)
  list(X = X, y = y0, psi = psi, in_sample = in_sample, W = W, d = d, DX = X * d, Dy = y0 * d)
}

# GLS at (sigma2, rho) (`at_rho` from spatial_rho()): beta, its covariance C = (X'V^-1X)^-1,
# r'V^-1 r, log|V| and log|X'V^-1X|; sigma2 = 0 is V = Psi.
spatial_gls <- function(sigma2, at_rho, sp) {
  in_s <- sp$in_sample
  XtPX <- crossprod(sp$X, sp$DX)
  XtPy <- crossprod(sp$DX, sp$y)
  ytPy <- sum(sp$y * sp$Dy)
  log_det_V <- sum(log(sp$psi[in_s]))
  state <- NULL
  if (sigma2 > 0) {
    state <- spatial_state(sigma2, at_rho, sp)
    HD <- solve_H(state, cbind(sp$DX, sp$Dy))
    p <- ncol(sp$X)
    XtPX <- XtPX - crossprod(sp$DX, HD[, seq_len(p), drop = FALSE])
    XtPy <- XtPy - crossprod(sp$DX, HD[, p + 1L])
    ytPy <- ytPy - sum(sp$Dy * HD[, p + 1L])
    log_det_Q <- state$log_det_AtA - length(in_s) * log(sigma2)
    log_det_V <- log_det_V + as.numeric(Matrix::determinant(state$H)$modulus) - log_det_Q
  }
  R <- chol(XtPX)
  beta <- drop(backsolve(R, forwardsolve(t(R), XtPy)))
  list(beta = beta, C = chol2inv(R), quadratic = ytPy - sum(beta * XtPy),
       log_det_V = log_det_V, log_det_XtVX = 2 * sum(log(diag(R))), state = state)
}

# The REML log-likelihood of a spatial_gls() fit, constants included, as fh_loglik().
spatial_reml <- function(g, sp) {
  nu <- sum(sp$in_sample) - ncol(sp$X)
  -0.5 * (nu * log(2 * pi) + g$log_det_V + g$log_det_XtVX + g$quadratic)
}

# REML estimates of sigma2 >= 0 and rho in [-rho_bound, rho_bound]: Brent's search over rho of
# the likelihood maximised over sigma2 by Brent's search, first within a factor 3 of the previous
# rho's maximum and, where the maximum is not inside that bracket, on [0, upper] (upper doubled
# while the maximum sits at it); the boundary sigma2 = 0 is taken where its likelihood is not
# lower. Each evaluation factorises two sparse M x M matrices.
estimate_spatial <- function(sp) {
  y_in <- sp$y[sp$in_sample]
  start <- 10 * max(stats::var(y_in), mean(sp$psi[sp$in_sample]))
  evaluations <- 0L
  converged <- TRUE
  last <- NULL  # the previous profile's maximum, whose neighbourhood is searched first
  profile <- function(rho) {
    at_rho <- spatial_rho(rho, sp)
    f <- function(s) {
      evaluations <<- evaluations + 1L
      spatial_reml(spatial_gls(s, at_rho, sp), sp)
    }
    best <- NULL
    if (!is.null(last) && last$sigma2 > 0) {
      near <- stats::optimize(f, last$sigma2 * c(1 / 3, 3), maximum = TRUE,
                              tol = spatial_tolerance * last$sigma2)
      inside <- near$maximum > last$sigma2 / 3 * 1.01 && near$maximum < last$sigma2 * 3 / 1.01
      if (inside) best <- near
    }
    upper <- start
    while (is.null(best)) {
      found <- stats::optimize(f, c(0, upper), maximum = TRUE, tol = spatial_tolerance * upper)
      if (found$maximum < 0.99 * upper || upper > start * 2^max_spatial_doublings) best <- found
      upper <- 2 * upper
    }
    if (best$maximum >= 0.99 * start * 2^max_spatial_doublings) converged <<- FALSE
    at_zero <- f(0)
    if (at_zero >= best$objective) best <- list(maximum = 0, objective = at_zero)
    last <<- list(rho = rho, sigma2 = best$maximum, objective = best$objective)
    best
  }
  outer <- stats::optimize(function(rho) profile(rho)$objective, c(-rho_bound, rho_bound),
                           maximum = TRUE, tol = spatial_tolerance)
  rho <- outer$maximum
  sigma2 <- if (identical(last$rho, rho)) last$sigma2 else profile(rho)$maximum
  if (sigma2 == 0) rho <- 0  # rho has no meaning without area effects
  g <- spatial_gls(sigma2, spatial_rho(rho, sp), sp)
  list(sigma2_v = sigma2, rho = rho, beta = g$beta, vcov = g$C, converged = converged,
       iterations = evaluations, loglik = spatial_reml(g, sp),
       v = if (sigma2 > 0) drop(solve_H(g$state, sp$Dy - sp$DX %*% g$beta)) else
         numeric(length(sp$y)))
}

rho_bound <- 0.999
max_spatial_doublings <- 60L
spatial_tolerance <- 1e-5

# The analytic MSE of Singh, Shukla and Kundu (2005, Section 3, with REML) for every area, in or
# out of the sample: g1 + g2 + 2 g3 with, in the notation above and b_i' = e_i' H^-1 D the BLUP
# weights,
#   g1 = (H^-1)_ii,  g2 = d_i' C d_i with d = X - H^-1 D X,
#   g3 = sum_kl Ibar^kl (Q_k H^-1 e_i)' (G - H^-1) (Q_l H^-1 e_i),
# since db_i'/dphi_k = -e_i' H^-1 Q_k H^-1 D, Q_k = dQ/dphi_k, and H^-1 D V D H^-1 = G - H^-1.
# Ibar is the REML information of phi = (sigma2, rho), Ibar_kl = tr(P V_k P V_l) / 2 with
# V_k = -Z G Q_k G Z' (Z the selection of S). Identity columns are taken in blocks so that
# memory stays O(M * block); the time grows as M^2.
spatial_mse <- function(fit) {
  m <- fit$model
  sp <- spatial_data(m$X, m$y, m$psi, m$in_sample, m$W)
  C <- fit$vcov
  if (fit$sigma2_v == 0) {
    return(rowSums((sp$X %*% C) * sp$X))
  }
  state <- spatial_state(fit$sigma2_v, spatial_rho(m$rho, sp), sp)
  state$AtA_chol <- Matrix::Cholesky(state$AtA)
  M <- length(sp$in_sample)
  d <- sp$X - solve_H(state, sp$DX)
  g2 <- rowSums((d %*% C) * d)
  Q <- state$AtA / state$sigma2
  WtA <- Matrix::crossprod(sp$W, state$A)
  Q_k <- list(sigma2 = -Q / state$sigma2, rho = -(WtA + Matrix::t(WtA)) / state$sigma2)
  information <- spatial_information(state, sp, C, Q_k)
  inverse <- solve(information)
  g1 <- g3 <- numeric(M)
  for (block in identity_blocks(M)) {
    E <- unit_columns(M, block)
    HE <- solve_H(state, E)
    g1[block] <- HE[cbind(block, seq_along(block))]
    Z <- lapply(Q_k, function(Qk) as.matrix(Qk %*% HE))
    NZ <- lapply(Z, function(z) solve_G(state, z) - solve_H(state, z))
    for (k in 1:2) for (l in 1:2) {
      g3[block] <- g3[block] + inverse[k, l] * colSums(Z[[k]] * NZ[[l]])
    }
  }
  g1 + g2 + 2 * g3
}

# The variances G_ii = sigma2 ((A'A)^-1)_ii of the area effects of the areas in the sample. With
# the sparse Cholesky factorisation A'A = P'LL'P, ((A'A)^-1)_ii = |L^-1 P e_i|^2: one triangular
# solve per unit vector, on sparse blocks of them, whose solutions stay sparse.
spatial_effect_variances <- function(fit) {
  m <- fit$model
  s <- which(m$in_sample)
  if (fit$sigma2_v == 0) return(numeric(length(s)))
  M <- length(m$in_sample)
  factor <- Matrix::Cholesky(spatial_rho(m$rho, m)$AtA, LDL = FALSE, super = FALSE)
  unlist(lapply(identity_blocks(M, s), function(block) {
    E <- Matrix::sparseMatrix(block, seq_along(block), x = 1, dims = c(M, length(block)))
    half <- Matrix::solve(factor, Matrix::solve(factor, E, system = "P"), system = "L")
    fit$sigma2_v * Matrix::colSums(half^2)
  }), use.names = FALSE)
}

# The REML information tr(P V_k P V_l) / 2 = tr(Q_k N Q_l N) / 2 with N = G Z'PZ G (M x M,
# symmetric), as V_k = -Z G Q_k G Z'. Its diagonal terms are summed over blocks of unit vectors
# e_j of all M areas: (Q_k N Q_l N)_jj = (N Q_k e_j)' Q_l (N e_j).
spatial_information <- function(state, sp, C, Q_k) {
  s <- which(sp$in_sample)
  M <- length(sp$in_sample)
  psi <- sp$psi[s]
  V_inv <- function(u) u / psi - solve_H(state, embed_rows(u / psi, s, M))[s, , drop = FALSE] / psi
  V_inv_X <- V_inv(sp$X[s, , drop = FALSE])
  N <- function(B) {
    u <- solve_G(state, B)[s, , drop = FALSE]
    Pu <- V_inv(u) - V_inv_X %*% (C %*% crossprod(V_inv_X, u))
    solve_G(state, embed_rows(Pu, s, M))
  }
  information <- matrix(0, 2, 2)
  for (block in identity_blocks(M)) {
    E <- unit_columns(M, block)
    NE <- N(E)
    NQE <- lapply(Q_k, function(Qk) N(as.matrix(Qk %*% E)))
    for (k in 1:2) for (l in k:2) {
      information[k, l] <- information[k, l] + sum(NQE[[k]] * as.matrix(Q_k[[l]] %*% NE))
    }
  }
  information[2, 1] <- information[1, 2]
  information / 2
}

# An M-row matrix with the rows `s` from u and zeros elsewhere.
embed_rows <- function(u, s, M) {
  out <- matrix(0, M, ncol(u))
  out[s, ] <- u
  out
}

# Blocks of the column indices `index` (1..n by default) with at most about 2e6 / n columns each.
identity_blocks <- function(n, index = seq_len(n)) {
  size <- max(1L, floor(identity_block_values / n))
  split(index, ceiling(seq_along(index) / size))
}
identity_block_values <- 2e6

# The columns `block` of the n x n identity matrix.
unit_columns <- function(n, block) {
  E <- matrix(0, n, length(block))
  E[cbind(block, seq_along(block))] <- 1
  E
}
