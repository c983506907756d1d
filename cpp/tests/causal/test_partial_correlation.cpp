#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "qtz/causal/partial_correlation.hpp"

namespace qtz::causal {
namespace {

using Index = LaggedCorrelation::Index;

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
  EXPECT_NEAR(back.pvalue(2, 1, std::vector<Index>{0}), cm.pvalue(0, 1, z), 1e-13);
}

TEST(PartialCorrelation, RefusesWhatItCannotAnswer) {
  Eigen::MatrixXd x = series(20, 3, 1);
  EXPECT_THROW(LaggedCorrelation(ConstView<double>(x.data(), 20, 3, 1, 20), 0),
               std::invalid_argument);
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
  EXPECT_NO_THROW(flat.pvalue(0, 1, std::vector<Index>{}));
  LaggedCorrelation tight(ConstView<double>(x.data(), 20, 3, 1, 20),
                          8);  // 12 rows, 2 + 8 * 2 columns
  EXPECT_THROW(tight.pvalue(0, 1, std::vector<Index>{0}), std::domain_error);
}

}  // namespace
}  // namespace qtz::causal
