/*
 * Checks a lagged partial correlation test: whether one variable tau steps earlier relates to
 * another now, given the recent past of the second and of chosen others. The correlation is
 * compared with residuals of an explicit least squares fit, and the p-value with a numerical
 * integral and an extended-precision reference. A LaggedCorrelation is built once from a table and
 * a lag, then asked about many pairs and conditioning sets. Further tests cover memory layouts,
 * inputs that must be refused, and p-values too small for a double.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "qtz/causal/partial_correlation.hpp"

namespace qtz::causal {
namespace {

using Index = LaggedCorrelation::Index;

// Independent normal noise, except that variable 1 also takes 0.6 times the previous value of
// variable 0. Filling row by row makes sure that value already exists.
Eigen::MatrixXd series(Index T, Index N, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd x(T, N);
  for (Index t = 0; t < T; ++t)
    for (Index v = 0; v < N; ++v) x(t, v) = nd(gen) + (t > 0 && v == 1 ? 0.6 * x(t - 1, 0) : 0.0);
  return x;
}

// Residual correlation of the tested columns after least squares on the conditioning columns.
double by_regression(const Eigen::MatrixXd& x, Index tau, Index a, Index b,
                     const std::vector<Index>& z) {
  const Index n = x.rows() - tau;
  std::vector<Eigen::VectorXd> cols;
  // Row i stands for time tau + i. The segment starting at tau - l therefore holds lag l, the one
  // at 0 holds variable a at lag tau, and the one at tau the present value of b. The intermediate
  // lags of a are not conditioned on.
  for (Index l = 1; l <= tau; ++l) cols.push_back(x.col(b).segment(tau - l, n));
  for (Index v : z)
    for (Index l = 1; l <= tau; ++l) cols.push_back(x.col(v).segment(tau - l, n));
  Eigen::MatrixXd Z(n, cols.size() + 1);
  Z.col(0).setOnes();
  for (std::size_t i = 0; i < cols.size(); ++i) Z.col(i + 1) = cols[i];
  const Eigen::VectorXd xa = x.col(a).segment(0, n), yb = x.col(b).segment(tau, n);
  const auto qr = Z.colPivHouseholderQr();
  const Eigen::VectorXd ra = xa - Z * qr.solve(xa), rb = yb - Z * qr.solve(yb);
  return ra.dot(rb) / std::sqrt(ra.squaredNorm() * rb.squaredNorm());
}

TEST(PartialCorrelation, MatchesResidualRegression) {
  const Eigen::MatrixXd x = series(300, 5, 7);
  for (Index tau : {1, 2, 3}) {
    LaggedCorrelation lc(ConstView<double>(x.data(), 300, 5, 1, 300),
                         tau);  // column-major: row stride 1
    EXPECT_EQ(lc.rows(), 300 - tau);
    for (const std::vector<Index>& z : {std::vector<Index>{}, {2}, {3, 4}, {2, 3, 4}})
      EXPECT_NEAR(lc.partial_correlation(0, 1, z), by_regression(x, tau, 0, 1, z), 1e-12);
    for (const std::vector<Index>& z : {std::vector<Index>{}, {0}, {1, 4}, {0, 1, 4}})
      EXPECT_NEAR(lc.partial_correlation(3, 2, z), by_regression(x, tau, 3, 2, z), 1e-12);
  }
}

TEST(PartialCorrelation, PValueOfTheStudentTTest) {
  const Eigen::MatrixXd x = series(40, 3, 3);
  LaggedCorrelation lc(ConstView<double>(x.data(), 40, 3, 1, 40), 1);
  const std::vector<Index> z{1};
  const double r = lc.partial_correlation(0, 2, z);
  // two conditioning columns: df = 39 rows - 4 - 2
  const double t = std::abs(r) * std::sqrt(33.0 / (1 - r * r));
  // two-sided tail of t(33) by numerical integration of its density
  const double c = std::tgamma(17.0) / (std::sqrt(33.0 * M_PI) * std::tgamma(16.5));
  // The trapezoid rule runs from t over a width of 60, where the density of t(33) has become
  // negligible. The result is one tail, so it is doubled for the comparison.
  double tail = 0, h = 1e-4;
  for (double u = t; u < t + 60; u += h) {
    const double f0 = c * std::pow(1 + u * u / 33, -17.0);
    const double f1 = c * std::pow(1 + (u + h) * (u + h) / 33, -17.0);
    tail += 0.5 * h * (f0 + f1);
  }
  EXPECT_NEAR(lc.pvalue(0, 2, z), 2 * tail, 1e-7);
  // the driven pair is dependent, far below any threshold
  EXPECT_LT(lc.pvalue(0, 1, std::vector<Index>{}), 1e-4);
}

TEST(PartialCorrelation, SignedStridesReadTheSameTable) {
  const Eigen::MatrixXd x = series(50, 3, 5);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rm = x;
  LaggedCorrelation cm(ConstView<double>(x.data(), 50, 3, 1, 50), 2);
  LaggedCorrelation rmj(ConstView<double>(rm.data(), 50, 3, 3, 1), 2);
  // columns read backwards: variable v at data[(N - 1 - v)]
  LaggedCorrelation back(ConstView<double>(rm.data() + 2, 50, 3, 3, -1), 2);
  const std::vector<Index> z{2};
  EXPECT_DOUBLE_EQ(cm.pvalue(0, 1, z), rmj.pvalue(0, 1, z));
  // Reading backwards swaps variables 0 and 2 and leaves 1 in place, so the pair (2, 1) given 0 is
  // the pair (0, 1) given 2 of the other tables. The variables enter in another order, hence a
  // tolerance and not equality.
  EXPECT_NEAR(back.pvalue(2, 1, std::vector<Index>{0}), cm.pvalue(0, 1, z), 1e-13);
}

TEST(PartialCorrelation, RefusesWhatItCannotAnswer) {
  Eigen::MatrixXd x = series(20, 3, 1);
  EXPECT_THROW(LaggedCorrelation(ConstView<double>(x.data(), 20, 3, 1, 20), 0),
               std::invalid_argument);
  // Twenty rows at lag 19 leave a single usable row, too few for a correlation.
  EXPECT_THROW(LaggedCorrelation(ConstView<double>(x.data(), 20, 3, 1, 20), 19),
               std::invalid_argument);
  LaggedCorrelation lc(ConstView<double>(x.data(), 20, 3, 1, 20), 1);
  EXPECT_THROW(lc.pvalue(3, 0, std::vector<Index>{}), std::out_of_range);
  EXPECT_THROW(lc.pvalue(0, 1, std::vector<Index>{-1}), std::out_of_range);
  // y among the conditioning variables repeats y at lag 1
  EXPECT_THROW(lc.pvalue(0, 1, std::vector<Index>{1}), std::domain_error);
  x.col(2).setConstant(4.0);
  LaggedCorrelation flat(ConstView<double>(x.data(), 20, 3, 1, 20), 1);
  EXPECT_THROW(flat.pvalue(0, 1, std::vector<Index>{2}), std::domain_error);
  // A constant column is refused when a question uses it, not when the table is read, so questions
  // without it must still work.
  EXPECT_NO_THROW(flat.pvalue(0, 1, std::vector<Index>{}));
  LaggedCorrelation tight(ConstView<double>(x.data(), 20, 3, 1, 20),
                          8);  // 12 rows, 2 + 8 * 2 columns
  EXPECT_THROW(tight.pvalue(0, 1, std::vector<Index>{0}), std::domain_error);
}

TEST(PartialCorrelation, LogPValueStaysFiniteWhereThePValueUnderflows) {
  // reference: the regularised incomplete beta in extended precision, whose range reaches far
  // below the smallest double
  const auto reference = [](double r, double df) {
    // Written as a product, 1 - r^2 keeps its digits for r near 1, where squaring first would
    // cancel them. The two-sided p-value is the incomplete beta function at this w with parameters
    // df/2 and 1/2.
    const long double w = (1.0L - std::abs(r)) * (1.0L + std::abs(r));
    return static_cast<double>(std::log(boost::math::ibeta(0.5L * df, 0.5L, w)));
  };
  int underflowing = 0;
  for (double df : {30.0, 400.0, 2990.0}) {
    double last = 0.0;
    for (double r : {0.05, 0.3, 0.6, 0.9, 0.97, 0.99, 0.999, 0.9999}) {
      const PValue p = correlation_pvalue(r, df);
      const PValue q = correlation_pvalue(-r, df);
      EXPECT_EQ(p.pvalue, q.pvalue);
      EXPECT_EQ(p.log_pvalue, q.log_pvalue);
      const double ref = reference(r, df);
      if (!std::isfinite(ref)) continue;  // beyond even the extended range
      EXPECT_NEAR(p.log_pvalue, ref, 1e-10 * std::max(1.0, std::abs(ref))) << df << " " << r;
      EXPECT_LT(p.log_pvalue, last);  // stronger correlation, smaller p-value
      last = p.log_pvalue;
      if (p.pvalue == 0.0)
        ++underflowing;
      else
        EXPECT_NEAR(p.log_pvalue, std::log(p.pvalue), 1e-12 * std::abs(std::log(p.pvalue)));
    }
  }
  // Guards against the test losing its point: for df 2990 and r 0.9 the p-value is near 0.19^1495,
  // about 10^-1078, far below the smallest double, and such cases must really occur.
  EXPECT_GT(underflowing, 2);
  EXPECT_EQ(correlation_pvalue(1.0, 10.0).pvalue, 0.0);
  EXPECT_EQ(correlation_pvalue(1.0, 10.0).log_pvalue, -std::numeric_limits<double>::infinity());
}

TEST(PartialCorrelation, TestGivesThePValueAndItsLogarithm) {
  Eigen::MatrixXd x = series(600, 3, 9);
  x.col(1).tail(599) += 40.0 * x.col(0).head(599);  // an overwhelming lag-1 dependence
  LaggedCorrelation lc(ConstView<double>(x.data(), 600, 3, 1, 600), 1);
  for (const std::vector<Index>& z : {std::vector<Index>{}, {2}}) {
    const PValue p = lc.test(0, 1, z);
    EXPECT_EQ(p.pvalue, lc.pvalue(0, 1, z));
    EXPECT_EQ(p.pvalue, 0.0);
    EXPECT_TRUE(std::isfinite(p.log_pvalue));
    // The smallest double is about e^-745, so a logarithm below -1000 belongs to a p-value that
    // can be stored as nothing but 0.
    EXPECT_LT(p.log_pvalue, -1000.0);
  }
}

}  // namespace
}  // namespace qtz::causal
