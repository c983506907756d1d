// The least-squares initial state of a BATS variant with one long season and no missing
// values, from the structure of its columns (bats_fit.hpp: SeasonStateSolver). Deleting
// this file and its use in bats_fit.cpp leaves the dense solve, which gives the same
// state up to rounding at a cost of O(n k^2) per solve instead of O(n m + m^3).
//
// The one-step errors are affine in the initial state: e = r - A x. With one season and
// every value present, a unit seasonal index at phase j is read first at step j, where
// the state is the one a unit index at phase 0 has at step 0 with its ring turned by j;
// before that nothing moves. So the column of index j is the column a of index 0 delayed
// by j steps, A(t, j) = a(t - j) (0 for t < j), bit for bit. The level's column is the sum
// of the seasonal ones (a level of 1 and every seasonal index at 1 predict alike), so the
// level is left out and the seasonal mean is moved into it afterwards, as the dense solve
// does with its minimum-norm solution. The normal equations then need
//   (A'A)(i, j) = sum_{u=0}^{n-1-j} a(u + j - i) a(u)           (i <= j)
// which is, for each lag d = j - i, the full lagged product of a less a tail of at most
// m terms: O(n m) for the whole matrix, and O(n m) for each right-hand side.
#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "bats_fit.hpp"

namespace qtz::engine::bats_fit {

bool SeasonStateSolver::build(const std::vector<double>& season, const std::vector<double>* trend,
                              std::size_t m) {
  ok_ = false;
  const std::size_t n = season.size();
  if (m < 2 || n < 2 * m || (trend && trend->size() != n)) return false;
  a_ = season;
  trend_ = trend ? *trend : std::vector<double>{};
  m_ = m;
  const Eigen::Index off = trend ? 1 : 0;
  const Eigen::Index k = static_cast<Eigen::Index>(m) + off;
  Eigen::MatrixXd G = Eigen::MatrixXd::Zero(k, k);
  for (std::size_t d = 0; d < m; ++d) {
    double full = 0;
    for (std::size_t u = 0; u + d < n; ++u) full += a_[u + d] * a_[u];
    double tail = 0;  // sum over u from n - j to n - 1 - d
    for (std::size_t j = d; j < m; ++j) {
      if (j > d) tail += a_[n - j + d] * a_[n - j];
      const double g = full - tail;
      const Eigen::Index r = static_cast<Eigen::Index>(j - d) + off,
                         c = static_cast<Eigen::Index>(j) + off;
      G(r, c) = g;
      G(c, r) = g;
    }
  }
  if (trend) {
    double bb = 0;
    for (double v : trend_) bb += v * v;
    G(0, 0) = bb;
    for (std::size_t j = 0; j < m; ++j) {
      double g = 0;
      for (std::size_t t = j; t < n; ++t) g += trend_[t] * a_[t - j];
      G(0, static_cast<Eigen::Index>(j) + 1) = g;
      G(static_cast<Eigen::Index>(j) + 1, 0) = g;
    }
  }
  if (!G.allFinite()) return false;
  ldlt_.compute(G);
  if (ldlt_.info() != Eigen::Success) return false;
  // a system that is singular to working precision is left to the dense solve
  const Eigen::VectorXd D = ldlt_.vectorD();
  const double largest = D.cwiseAbs().maxCoeff();
  if (!(largest > 0) || !(D.minCoeff() > 1e-12 * largest)) return false;
  ok_ = true;
  return true;
}

bool SeasonStateSolver::solve(const std::vector<double>& r, Eigen::VectorXd& x) const {
  if (!ok_ || r.size() != a_.size()) return false;
  const std::size_t n = a_.size();
  const Eigen::Index off = trend_.empty() ? 0 : 1;
  Eigen::VectorXd b(static_cast<Eigen::Index>(m_) + off);
  if (off) {
    double s = 0;
    for (std::size_t t = 0; t < n; ++t) s += trend_[t] * r[t];
    b(0) = s;
  }
  for (std::size_t j = 0; j < m_; ++j) {
    double s = 0;
    for (std::size_t t = j; t < n; ++t) s += r[t] * a_[t - j];
    b(static_cast<Eigen::Index>(j) + off) = s;
  }
  x = ldlt_.solve(b);
  return x.allFinite();
}

}  // namespace qtz::engine::bats_fit
