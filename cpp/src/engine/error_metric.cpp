/*
 * Scores predictions against observations under one of eight metrics, and converts a metric to and
 * from its name and integer code. The score is built in two stages: a loop gathers raw sums over
 * the usable pairs, then a second switch turns the sums into the metric's final form. Positive
 * infinity means that no score could be computed, so such a result loses when the smallest error
 * is sought.
 */
#include "qtz/engine/error_metric.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qtz::engine {

namespace {
// An entry's index is its metric's enum value, so adding a name here also means changing the enum
// and the bounds 8 and 7 below.
constexpr const char* kNames[] = {"mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"};
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

ErrorMetric error_metric_from_name(const std::string& name) {
  for (int i = 0; i < 8; ++i)
    if (name == kNames[i]) return static_cast<ErrorMetric>(i);
  throw std::invalid_argument(
      "training error metric must be one of mae, mape, mapes, mase, mse, nrmse, rmse, or smape");
}

std::string error_metric_name(ErrorMetric metric) {
  int code = static_cast<int>(metric);
  if (code < 0 || code > 7) throw std::invalid_argument("unknown error metric");
  return kNames[code];
}

ErrorMetric error_metric_from_code(int code) {
  if (code < 0 || code > 7) throw std::invalid_argument("unknown error metric code");
  return static_cast<ErrorMetric>(code);
}

double compute_error(ErrorMetric metric, const double* y, const double* p, std::size_t n,
                     int season) {
  double sum = 0.0, sum_y = 0.0, ymin = kInf, ymax = -kInf;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i]) || !std::isfinite(p[i])) continue;
    double e = y[i] - p[i];
    switch (metric) {
      case ErrorMetric::MAE:
      case ErrorMetric::MASE:
        sum += std::fabs(e);
        break;
      case ErrorMetric::MAPE:
        // A percentage of zero is undefined; this continue skips the increment of count as well.
        if (y[i] == 0.0) continue;
        sum += std::fabs(e / y[i]);
        break;
      case ErrorMetric::MAPES:
        sum += std::fabs(e);
        sum_y += std::fabs(y[i]);
        break;
      case ErrorMetric::MSE:
      case ErrorMetric::RMSE:
      case ErrorMetric::NRMSE:
        sum += e * e;
        if (y[i] < ymin) ymin = y[i];
        if (y[i] > ymax) ymax = y[i];
        break;
      case ErrorMetric::SMAPE: {
        double d = std::fabs(y[i]) + std::fabs(p[i]);
        // A pair of zeros adds nothing but still counts: (0, 0) and (1, 3) give (0 + 2*2/4) / 2 =
        // 0.5, returned as 50.
        if (d > 0.0) sum += 2.0 * std::fabs(e) / d;
        break;
      }
    }
    ++count;
  }
  if (count == 0) return kInf;
  double mean = sum / static_cast<double>(count);
  switch (metric) {
    case ErrorMetric::MAE:
    case ErrorMetric::MSE:
      return mean;
    case ErrorMetric::MAPE:
    case ErrorMetric::SMAPE:
      return 100.0 * mean;
    case ErrorMetric::MAPES:
      return sum_y > 0.0 ? 100.0 * sum / sum_y : kInf;
    case ErrorMetric::RMSE:
      return std::sqrt(mean);
    case ErrorMetric::NRMSE: {
      double range = ymax - ymin;
      return range > 0.0 ? std::sqrt(mean) / range : kInf;
    }
    case ErrorMetric::MASE: {
      // The scale is the mean absolute change of y over one lag: 1, 3, 2 at lag 1 gives (2 + 1) /
      // 2 = 1.5.
      std::size_t lag = season > 1 ? static_cast<std::size_t>(season) : 1;
      double scale = 0.0;
      std::size_t m = 0;
      for (std::size_t i = lag; i < n; ++i) {
        if (!std::isfinite(y[i]) || !std::isfinite(y[i - lag])) continue;
        scale += std::fabs(y[i] - y[i - lag]);
        ++m;
      }
      if (m == 0 || scale == 0.0) return kInf;
      return mean / (scale / static_cast<double>(m));
    }
  }
  return kInf;
}

}  // namespace qtz::engine
