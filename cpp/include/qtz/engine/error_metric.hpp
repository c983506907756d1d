#pragma once
// Training error metrics: what a model's parameter search minimises.
//
// For actual values y and predictions p over the n pairs where both are finite:
//   MAE   mean |y - p|
//   MAPE  100 * mean |y - p| / |y|              (pairs with y == 0 are skipped)
//   MAPES 100 * sum |y - p| / sum |y|           (MAPE of sums: robust to y near 0)
//   MASE  MAE / mean |y_t - y_{t-m}|            (in-sample seasonal naive scale, m =
//                                                season length, 1 when no season)
//   MSE   mean (y - p)^2
//   NRMSE RMSE / (max y - min y)
//   RMSE  sqrt(MSE)
//   SMAPE 100 * mean 2|y - p| / (|y| + |p|)     (pairs with |y| + |p| == 0 count 0)
// A metric without any usable pair (or with a zero scale) is +inf, so that a search
// never prefers it. Names are the lower-case words "mae", "mape", ... (exact match).
#include <cstddef>
#include <string>

namespace qtz::engine {

enum class ErrorMetric : int {
  MAE = 0,
  MAPE = 1,
  MAPES = 2,
  MASE = 3,
  MSE = 4,
  NRMSE = 5,
  RMSE = 6,
  SMAPE = 7
};

// "mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape" (exact, lower case);
// anything else throws std::invalid_argument.
ErrorMetric error_metric_from_name(const std::string& name);
std::string error_metric_name(ErrorMetric metric);
// Throws std::invalid_argument for a code outside 0..7 (used by readers of stored bytes).
ErrorMetric error_metric_from_code(int code);

// The metric of `predicted` against `actual` (n values each). `season` is the scale
// lag of MASE (<= 1: lag 1).
double compute_error(ErrorMetric metric, const double* actual, const double* predicted,
                     std::size_t n, int season = 1);

}  // namespace qtz::engine
