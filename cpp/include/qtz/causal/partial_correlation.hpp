#pragma once
// Partial-correlation test of lagged series, answered from one correlation matrix.
//
// The lagged table of a T x N series for the maximum lag tau has one row per time step
// t = tau .. T - 1 and one column per (lag, variable) pair: column lag * N + v holds variable v
// at t - lag, for lag 0 .. tau. Its correlation matrix is computed once; every test then
// solves only the small submatrix of its conditioning columns, so a test costs O(k^3) for k
// conditioning columns whatever the length of the series.
//
// A test of x and y given z: x enters at lag tau, y at lag 0, and the conditioning columns are
// y at lags 1 .. tau followed by every entry of z at lags 1 .. tau. The p-value is the
// two-sided Student-t test of the partial correlation r, t = r * sqrt(df / (1 - r^2)), with the
// degrees of freedom counted as the data-frame test of the reference library counts them:
// df = rows - 2 - k for k <= 1 conditioning columns and rows - 4 - k for k >= 2.
//
// Strong dependencies give p-values below the smallest double (they read 0.0), so the test also
// gives the natural logarithm of its p-value, computed in log space: it orders dependencies that
// are all "p = 0" by their strength.

#include <Eigen/Dense>
#include <cstdint>
#include <span>

#include "qtz/common/strided.hpp"

namespace qtz::causal {

// A test's p-value and its natural logarithm (finite wherever the partial correlation is not
// exactly +-1, also where the p-value itself underflows to 0).
struct PValue {
  double pvalue = 1.0;
  double log_pvalue = 0.0;
};

// Two-sided p-value of the Student-t test of a (partial) correlation r with df degrees of
// freedom, and its logarithm: p = I_{1 - r^2}(df / 2, 1 / 2).
PValue correlation_pvalue(double r, double df);

class LaggedCorrelation {
 public:
  using Index = std::int64_t;

  // data: the T x N series (any signed strides). Throws std::invalid_argument when tau < 1 or
  // fewer than two rows remain.
  LaggedCorrelation(ConstView<double> data, Index tau);

  Index rows() const { return rows_; }
  Index n_vars() const { return n_; }
  Index tau() const { return tau_; }
  const Eigen::MatrixXd& correlation() const { return corr_; }

  // Partial correlation of x (lag tau) and y (lag 0) given the conditioning columns. Variables
  // are 0 .. N - 1 (std::out_of_range otherwise). Throws std::domain_error when the
  // conditioning columns are collinear or a tested column is constant.
  double partial_correlation(Index x, Index y, std::span<const Index> z) const;
  double partial_correlation(Index x, Index y, const Index* z, Index nz) const {
    return partial_correlation(x, y, std::span<const Index>(z, static_cast<std::size_t>(nz)));
  }

  // Two-sided p-value of that partial correlation (df as above); std::domain_error when no
  // degree of freedom is left.
  double pvalue(Index x, Index y, std::span<const Index> z) const;
  double pvalue(Index x, Index y, const Index* z, Index nz) const {
    return pvalue(x, y, std::span<const Index>(z, static_cast<std::size_t>(nz)));
  }

  // The same p-value together with its logarithm (one partial correlation for both).
  PValue test(Index x, Index y, std::span<const Index> z) const;
  PValue test(Index x, Index y, const Index* z, Index nz) const {
    return test(x, y, std::span<const Index>(z, static_cast<std::size_t>(nz)));
  }

 private:
  Index column(Index var, Index lag) const { return lag * n_ + var; }

  Index n_ = 0;
  Index tau_ = 0;
  Index rows_ = 0;
  Eigen::MatrixXd corr_;
};

}  // namespace qtz::causal
