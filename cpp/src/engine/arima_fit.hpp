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

// Exact likelihood maximised from the CSS coordinates.
ArmaFit exact_stage(const std::vector<double>& w, const Eigen::MatrixXd& Z, int p, int q,
                    bool constant, int extra_params, const Eigen::VectorXd& start,
                    const std::vector<double>& css_series, SeasonalOrder so = {});

}  // namespace qtz::engine::arima::fit_detail
