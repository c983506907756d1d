#pragma once
// Internal to the engine (not installed): the stages of an ARMA fit (arima_fit.cpp) that
// the order searches (arima_search.cpp) run as well.
#include <Eigen/Dense>
#include <cstddef>
#include <limits>
#include <vector>

#include "qtz/engine/arima_core.hpp"

namespace qtz::engine::arima::fit_detail {

// One candidate's data: the regressors with the constant column appended and the
// residual x of w after an OLS fit on them (the series the CSS stage models).
struct Prepared {
  Eigen::MatrixXd Z;
  Eigen::VectorXd coef;  // the OLS coefficients of w on Z
  std::vector<double> x;
  bool ok = false;
};

Prepared prepare(const std::vector<double>& w, const Eigen::MatrixXd& Zin, bool constant);

struct CssStage {
  Eigen::VectorXd coords;                                  // transformed (phi, theta)
  double value = std::numeric_limits<double>::infinity();  // nc log(SSR / nc) at coords
  std::size_t used = 0;                                    // nc
  bool ok = false;  // false: no finite optimum, or one on the edge (a unit root)
};

// Hannan-Rissanen start, then the conditional sum of squares (summed from t = p)
// minimised; `value` is the criterion at the optimum summed from t = first instead
// (the common observations of a comparison of orders).
CssStage css_stage(const std::vector<double>& x, int p, int q, std::size_t first,
                   SeasonalOrder so = {}, int iterations = 0);

ArmaFit css_fit(const CssStage& cs, int p, int q, bool constant, int k, int extra_params,
                SeasonalOrder so = {});

// Exact likelihood maximised from the CSS coordinates. The likelihood is that of the
// least-squares residual pr.x on pr.Z, and the coefficients it profiles are added to
// pr.coef: the same likelihood as that of w on Z, but a large level (w = 1e9 + noise)
// costs it no precision, where the cross products of w itself would cancel to noise.
ArmaFit exact_stage(const Prepared& pr, int p, int q, bool constant, int extra_params,
                    const Eigen::VectorXd& start, SeasonalOrder so = {});

// Whether a model without a constant may describe x (a series, or the residual of a
// regression without a constant): false when the mean of x lies more than
// `standard_errors` of its standard errors from zero. The standard error is the
// long-run one (Bartlett window of the unit-root test), so that a series with
// autocorrelated errors around zero does not pass for a level. A series of zeros, or
// of fewer than two values, is taken as centred.
bool centred_on_zero(const std::vector<double>& x, double standard_errors);

// Standard errors that make a mean a level no model without a constant may be kept
// for, where a model with the constant is among the candidates: many, since there the
// likelihoods compare the two, and a persistent series (seasonal differences of a
// growing series) has a mean several of these standard errors from zero that a
// zero-mean model with a strong autoregression describes well (the short window
// underestimates its long-run variance). Where no candidate with the constant has
// observations enough, the model without it has nothing to be compared with, and is
// kept only for a mean plausibly zero.
inline constexpr double kLevelStandardErrors = 20.0;
inline constexpr double kShortLevelStandardErrors = 2.0;

}  // namespace qtz::engine::arima::fit_detail
