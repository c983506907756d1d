#include "qtz/causal/partial_correlation.hpp"

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace qtz::causal {

LaggedCorrelation::LaggedCorrelation(ConstView<double> data, Index tau)
    : n_(data.cols), tau_(tau), rows_(data.rows - tau) {
  const Index N = data.cols;
  if (tau < 1) throw std::invalid_argument("tau_max should be at least 1");
  if (N < 1) throw std::invalid_argument("the series has no variable");
  if (rows_ < 2) throw std::invalid_argument("tau_max leaves fewer than two rows of the series");
  const Index cols = N * (tau + 1);
  // centred lagged table, column by column (two passes for the mean)
  Eigen::MatrixXd table(rows_, cols);
  for (Index lag = 0; lag <= tau; ++lag) {
    for (Index v = 0; v < N; ++v) {
      auto col = table.col(column(v, lag));
      for (Index r = 0; r < rows_; ++r) col(r) = data(r + tau - lag, v);
      col.array() -= col.mean();
    }
  }
  corr_ = Eigen::MatrixXd::Zero(cols, cols);
  corr_.selfadjointView<Eigen::Lower>().rankUpdate(table.transpose());
  corr_.triangularView<Eigen::StrictlyUpper>() = corr_.transpose();
  const Eigen::VectorXd inv_sd = corr_.diagonal().cwiseSqrt().cwiseInverse();
  corr_ = inv_sd.asDiagonal() * corr_ * inv_sd.asDiagonal();
  corr_.diagonal().setOnes();
  // a constant column has no correlation: mark its row and column NaN
  for (Index c = 0; c < cols; ++c) {
    if (!std::isfinite(inv_sd(c))) {
      corr_.row(c).setConstant(std::nan(""));
      corr_.col(c).setConstant(std::nan(""));
    }
  }
}

double LaggedCorrelation::partial_correlation(Index x, Index y, std::span<const Index> z) const {
  const auto check = [this](Index v) {
    if (v < 0 || v >= n_) throw std::out_of_range("variable index outside the series");
  };
  check(x);
  check(y);
  for (Index v : z) check(v);
  // conditioning columns: y at lags 1..tau, then each z entry at lags 1..tau
  std::vector<Index> cond;
  cond.reserve(static_cast<std::size_t>(tau_ * (1 + static_cast<Index>(z.size()))));
  for (Index lag = 1; lag <= tau_; ++lag) cond.push_back(column(y, lag));
  for (Index v : z)
    for (Index lag = 1; lag <= tau_; ++lag) cond.push_back(column(v, lag));
  const Index a = column(x, tau_), b = column(y, 0);
  const Index k = static_cast<Index>(cond.size());

  Eigen::MatrixXd s(k, k);
  Eigen::VectorXd sa(k), sb(k);
  for (Index i = 0; i < k; ++i) {
    sa(i) = corr_(cond[i], a);
    sb(i) = corr_(cond[i], b);
    for (Index j = 0; j <= i; ++j) s(i, j) = s(j, i) = corr_(cond[i], cond[j]);
  }
  double raa = corr_(a, a), rbb = corr_(b, b), rab = corr_(a, b);
  if (!std::isfinite(raa) || !std::isfinite(rbb) || !std::isfinite(rab) || !s.allFinite())
    throw std::domain_error("partial correlation of a constant column");
  if (k > 0) {
    Eigen::LLT<Eigen::MatrixXd> llt(s);
    if (llt.info() != Eigen::Success)
      throw std::domain_error("the conditioning columns are collinear");
    const Eigen::VectorXd ua = llt.matrixL().solve(sa);
    const Eigen::VectorXd ub = llt.matrixL().solve(sb);
    raa -= ua.squaredNorm();
    rbb -= ub.squaredNorm();
    rab -= ua.dot(ub);
  }
  if (!(raa > 0) || !(rbb > 0))
    throw std::domain_error("a tested column is explained entirely by the conditioning columns");
  return std::clamp(rab / std::sqrt(raa * rbb), -1.0, 1.0);
}

namespace {

// log I_w(a, b) for small w, where I itself may underflow: the series
// I_w(a, b) = w^a (1 - w)^b / (a B(a, b)) * sum_n [(a + b)_n / (a + 1)_n] w^n, summed in plain
// space (its terms start at 1 and fall geometrically by about w).
double log_ibeta_small(double a, double b, double w) {
  double sum = 1.0, term = 1.0;
  for (int n = 0; n < 100000; ++n) {
    term *= (a + b + n) / (a + 1.0 + n) * w;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return a * std::log(w) + b * std::log1p(-w) - std::log(a) - std::log(boost::math::beta(a, b)) +
         std::log(sum);
}

}  // namespace

PValue correlation_pvalue(double r, double df) {
  PValue out;
  if (std::abs(r) >= 1.0) {
    out.pvalue = 0.0;
    out.log_pvalue = -std::numeric_limits<double>::infinity();
    return out;
  }
  const double t = std::abs(r) * std::sqrt(df / ((1.0 - r) * (1.0 + r)));
  const boost::math::students_t dist(df);
  out.pvalue = 2.0 * boost::math::cdf(boost::math::complement(dist, t));
  // well inside the normal range the plain logarithm is exact enough; below it the series,
  // whose terms fall by a factor of about 1 - r^2 each
  if (out.pvalue > 1e-280) {
    out.log_pvalue = std::log(out.pvalue);
  } else {
    const double w = (1.0 - std::abs(r)) * (1.0 + std::abs(r));
    out.log_pvalue = log_ibeta_small(0.5 * df, 0.5, w);
  }
  return out;
}

PValue LaggedCorrelation::test(Index x, Index y, std::span<const Index> z) const {
  const double r = partial_correlation(x, y, z);
  const Index k = tau_ * (1 + static_cast<Index>(z.size()));
  // degrees of freedom as the reference data-frame test counts them: rows - 2 - k for one
  // conditioning column, two fewer once there are several
  const double df = static_cast<double>(rows_ - 2 - k - (k >= 2 ? 2 : 0));
  if (!(df > 0)) throw std::domain_error("no degree of freedom left for the test");
  return correlation_pvalue(r, df);
}

double LaggedCorrelation::pvalue(Index x, Index y, std::span<const Index> z) const {
  return test(x, y, z).pvalue;
}

}  // namespace qtz::causal
