#pragma once
// Squared maximum mean discrepancy (MMD) between sets of vectors under Gaussian RBF kernels.
//
// Kernel: k_g(x, y) = exp(-g * ||x - y||^2) for each kernel width g (a positive number; larger g
// means a narrower kernel). ||x - y||^2 is summed coordinate by coordinate from the differences
// (not from the expansion |x|^2 + |y|^2 - 2 x.y), so a vector's distance to itself is exactly 0.
//
// Estimator: the unbiased U-statistic
//   MMD^2_u(X, Y) = 1/(n(n-1)) sum_{i != j} k(x_i, x_j) + 1/(m(m-1)) sum_{i != j} k(y_i, y_j)
//                   - 2/(n m) sum_{i, j} k(x_i, y_j)
// for a set X of n >= 2 vectors and a set Y of m >= 2 vectors. It is an unbiased estimate of the
// population MMD^2 and can therefore be slightly negative when the two sets come from the same
// distribution. The within-set means ("self terms") are computed once per set and kernel width;
// the squared distances of a pair of sets are computed once and shared by all kernel widths.
//
// Threads: the core's policy (qtz/common/threads.hpp), counting a kernel evaluation as
// kKernelEvaluationWeight element operations (so about one thread per 2^16 evaluations), at
// most the caller's request (0 or less: no request) and the machine's cores.

#include <cstdint>
#include <span>
#include <vector>

#include "qtz/common/strided.hpp"

namespace qtz::alerts {

using qtz::ConstView;
using qtz::Index;

// Element operations one kernel evaluation counts for in the threading policy
// (qtz::thread_count's weight).
constexpr Index kKernelEvaluationWeight = 16;

// Squared distance of two contiguous vectors of `dim` coordinates.
inline double squared_distance(const double* a, const double* b, Index dim) {
  double s = 0.0;
  for (Index k = 0; k < dim; ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// out[r] = exp(-gamma * d2[r]) for r < n, vectorised (within a few units in the last place of
// std::exp).
void exp_neg_scaled(const double* d2, Index n, double gamma, double* out);

// Squared distances of four vectors u[0..3] (dim coordinates each) to the n columns of a
// transposed block rt [dim, ld] (column r: one vector): out[j][r] = ||u[j] - column r||^2,
// summed over the coordinates in order from the differences, so that each value equals
// squared_distance of the two vectors exactly.
void squared_distances_4(const double* const* u, const double* rt, Index ld, Index n, Index dim,
                         double* const* out);

// A set of vectors copied to one contiguous row-major block.
struct PackedSet {
  Index rows = 0;
  Index dim = 0;
  std::vector<double> data;
  const double* row(Index r) const { return data.data() + r * dim; }
};

PackedSet pack(const ConstView<double>& v);

// Mean of k_g over the ordered pairs of distinct vectors of one set, for every width g
// (out[g]); the set needs at least 2 vectors. `acc` is the caller's scratch of one value per
// width (nothing is allocated, so the call may run inside a parallel region).
void self_terms(const PackedSet& s, std::span<const double> gammas, double* out, double* acc);

struct RbfMmdSettings {
  bool squared = true;  // false: sqrt(max(MMD^2, 0))
  int n_threads = 1;    // requested threads (0 or less: all cores); capped at the machine's cores
};

// out: [gammas, x.size(), y.size()] contiguous; x_self (may be empty): [gammas, x.size()], the
// self terms of the sets of x. Throws std::invalid_argument for a set of fewer than 2 vectors,
// sets of different dimensions, no kernel width, or an output too short for what it receives
// (before anything is written).
void rbf_mmd(std::span<const ConstView<double>> x, std::span<const ConstView<double>> y,
             std::span<const double> gammas, const RbfMmdSettings& settings,
             qtz::OutSpan<double> out, qtz::OutSpan<double> x_self);

}  // namespace qtz::alerts
