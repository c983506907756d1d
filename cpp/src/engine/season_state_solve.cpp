// The least-squares initial state of a linear filter with one long season and no missing
// values, from the structure of its columns (season_state_solver.hpp). Deleting this file
// and its uses in bats_fit.cpp and holt_winters_initial_state.cpp leaves the dense solves,
// which give the same state up to rounding at a cost of O(n k^2) per solve instead of
// O(n m + m^3).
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
#include <cstring>
#include <vector>

#include "qtz/common/simd.hpp"
#include "season_state_solver.hpp"

namespace qtz::engine {

namespace {

// sum_{i<n} x[i] y[i] in kDotSums running sums (term i into sum i mod kDotSums), added
// in one order at the end: independent chains of additions, held in vectors of V, whose
// width changes no bit (the core is built without fused multiply-adds).
constexpr std::size_t kDotSums = 8;

template <class V>
inline __attribute__((always_inline)) double dot_with(const double* x, const double* y,
                                                      std::size_t n) {
  constexpr std::size_t L = sizeof(V) / sizeof(double), R = kDotSums / L;
  V s[R] = {};
  std::size_t i = 0;
  for (; i + kDotSums <= n; i += kDotSums)
    for (std::size_t r = 0; r < R; ++r) {
      V a, b;
      std::memcpy(&a, x + i + r * L, sizeof(V));
      std::memcpy(&b, y + i + r * L, sizeof(V));
      s[r] += a * b;
    }
  double t[kDotSums];
  std::memcpy(t, s, sizeof(t));
  for (std::size_t k = 0; i < n; ++i, ++k) t[k] += x[i] * y[i];
  return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}

typedef double DotV2 __attribute__((vector_size(16)));
double dot_v2(const double* x, const double* y, std::size_t n) { return dot_with<DotV2>(x, y, n); }
#ifdef QTZ_SIMD_X86
typedef double DotV4 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) double dot_avx2(const double* x, const double* y, std::size_t n) {
  return dot_with<DotV4>(x, y, n);
}
#endif

double dot(const double* x, const double* y, std::size_t n) {
#ifdef QTZ_SIMD_X86
  if (qtz::simd::lanes() >= 4) return dot_avx2(x, y, n);
#endif
  return dot_v2(x, y, n);
}

}  // namespace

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
    const double full = dot(a_.data() + d, a_.data(), n - d);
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
    G(0, 0) = dot(trend_.data(), trend_.data(), n);
    for (std::size_t j = 0; j < m; ++j) {
      const double g = dot(trend_.data() + j, a_.data(), n - j);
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
  if (off) b(0) = dot(trend_.data(), r.data(), n);
  for (std::size_t j = 0; j < m_; ++j)
    b(static_cast<Eigen::Index>(j) + off) = dot(r.data() + j, a_.data(), n - j);
  x = ldlt_.solve(b);
  return x.allFinite();
}

}  // namespace qtz::engine
