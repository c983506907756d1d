/*
 * Computes the maximum mean discrepancy under a Gaussian kernel between each vector set of one
 * group and each set of another, for several kernel widths in one call. rbf_mmd checks the sets,
 * packs them into contiguous rows and reduces each set to one self term per width, which all its
 * pairs then share. The cross sums come from blocks of transposed y vectors, whose distances are
 * computed once and reused for every width. A final serial pass joins both into the distances.
 * Threads write to disjoint slots and take their scratch by worker number, so the loops need no
 * locks.
 */
#include "qtz/alerts/mmd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "qtz/common/threads.hpp"

namespace qtz::alerts {

// AVX2 where the machine has it (without FMA, so that every value equals squared_distance's)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void squared_distances_4(const double* const* u, const double* rt, Index ld, Index n, Index dim,
                         double* const* out) {
  // Working through 256 vectors at a time keeps the four partial-sum pieces small enough to stay
  // in cache while every dimension passes over them.
  constexpr Index kChunk = 256;
  for (Index r0 = 0; r0 < n; r0 += kChunk) {
    const Index rn = std::min(kChunk, n - r0);
    double* o0 = out[0] + r0;
    double* o1 = out[1] + r0;
    double* o2 = out[2] + r0;
    double* o3 = out[3] + r0;
    for (Index r = 0; r < rn; ++r) o0[r] = o1[r] = o2[r] = o3[r] = 0.0;
    // Dimensions run outside and vectors inside, so the inner loop reads one contiguous column;
    // each sum still gathers its terms in dimension order, and reordering them could change the
    // rounding.
    for (Index k = 0; k < dim; ++k) {
      const double* col = rt + k * ld + r0;
      const double a0 = u[0][k], a1 = u[1][k], a2 = u[2][k], a3 = u[3][k];
      for (Index r = 0; r < rn; ++r) {
        const double e = col[r];
        const double d0 = a0 - e, d1 = a1 - e, d2 = a2 - e, d3 = a3 - e;
        o0[r] += d0 * d0;
        o1[r] += d1 * d1;
        o2[r] += d2 * d2;
        o3[r] += d3 * d3;
      }
    }
  }
}

// Copies a possibly strided view into contiguous row-major storage, so that later loops can take a
// vector as a plain pointer.
PackedSet pack(const ConstView<double>& v) {
  PackedSet s;
  s.rows = v.rows;
  s.dim = v.cols;
  s.data.resize(static_cast<std::size_t>(std::max<Index>(0, v.rows * v.cols)));
  for (Index r = 0; r < v.rows; ++r)
    for (Index c = 0; c < v.cols; ++c) s.data[r * v.cols + c] = v(r, c);
  return s;
}

// Averages the kernel over pairs of different vectors, leaving out the i = j terms. Each unordered
// pair is visited once and counted twice: with n = 3, three values are summed, doubled and divided
// by 3 * 2 = 6. Needs n >= 2, since the divisor is 0 otherwise; acc is caller-owned scratch of one
// value per gamma.
void self_terms(const PackedSet& s, std::span<const double> gammas, double* out, double* acc) {
  const Index n = s.rows;
  const std::size_t G = gammas.size();
  std::fill(acc, acc + G, 0.0);
  for (Index i = 0; i < n; ++i)
    for (Index j = i + 1; j < n; ++j) {
      const double d2 = squared_distance(s.row(i), s.row(j), s.dim);
      for (std::size_t g = 0; g < G; ++g) acc[g] += std::exp(-gammas[g] * d2);
    }
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1);
  for (std::size_t g = 0; g < G; ++g) out[g] = 2.0 * acc[g] / pairs;
}

namespace {

// A negative dim means not yet known: the first set seen fixes it, and as it is passed by
// reference, the sets of Y are held to the dimension found in X.
void check_sets(std::span<const ConstView<double>> sets, const char* name, Index& dim) {
  for (std::size_t a = 0; a < sets.size(); ++a) {
    const auto& v = sets[a];
    if (v.rows < 2)
      throw std::invalid_argument(std::string("rbf_mmd: set ") + std::to_string(a) + " of " + name +
                                  " has fewer than 2 vectors");
    if (dim < 0) dim = v.cols;
    if (v.cols != dim)
      throw std::invalid_argument(std::string("rbf_mmd: set ") + std::to_string(a) + " of " + name +
                                  " has dimension " + std::to_string(v.cols) + ", expected " +
                                  std::to_string(dim));
  }
}

}  // namespace

void rbf_mmd(std::span<const ConstView<double>> x, std::span<const ConstView<double>> y,
             std::span<const double> gammas, const RbfMmdSettings& settings,
             qtz::OutSpan<double> out_span, qtz::OutSpan<double> x_self_span) {
  if (gammas.empty()) throw std::invalid_argument("rbf_mmd: no kernel width given");
  Index dim = -1;
  check_sets(x, "X", dim);
  check_sets(y, "Y", dim);
  const Index nx = static_cast<Index>(x.size());
  const Index ny = static_cast<Index>(y.size());
  const std::size_t G = gammas.size();
  qtz::check_output(out_span, static_cast<Index>(G) * nx * ny, "rbf_mmd: distances");
  if (!x_self_span.empty())
    qtz::check_output(x_self_span, static_cast<Index>(G) * nx, "rbf_mmd: self terms");
  double* const out = out_span.data();
  double* const x_self = x_self_span.empty() ? nullptr : x_self_span.data();
  if (nx == 0 || ny == 0) return;

  std::vector<PackedSet> px(nx), py(ny);
  for (Index a = 0; a < nx; ++a) px[a] = pack(x[a]);
  for (Index b = 0; b < ny; ++b) py[b] = pack(y[b]);

  // self terms, once per set
  std::vector<double> sx(nx * G), sy(ny * G);
  Index self_work = 0;
  for (const auto& s : px) self_work += s.rows * s.rows / 2;
  for (const auto& s : py) self_work += s.rows * s.rows / 2;
  const int self_threads = qtz::thread_count(self_work * static_cast<Index>(G), settings.n_threads,
                                             kKernelEvaluationWeight);
  // the sums of each thread, allocated before the region (nothing in it may throw)
  std::vector<double> self_acc(static_cast<std::size_t>(self_threads) * G);
  // One index range covers both groups, x sets first and then y sets, so that threads share the
  // work of both.
  qtz::parallel_chunks(nx + ny, self_threads, 4, [&](Index begin, Index end, int worker) {
    double* acc = self_acc.data() + static_cast<std::size_t>(worker) * G;
    for (Index i = begin; i < end; ++i) {
      if (i < nx)
        self_terms(px[i], gammas, sx.data() + i * G, acc);
      else
        self_terms(py[i - nx], gammas, sy.data() + (i - nx) * G, acc);
    }
  });

  // cross terms: the sets of y in chunks of about kChunkRows vectors, transposed once per chunk;
  // each set of x against a whole chunk at a time (four of its vectors at once), kernel values
  // vectorised, then summed per set of the chunk
  Index rows_x = 0, rows_y = 0;
  for (const auto& s : px) rows_x += s.rows;
  for (const auto& s : py) rows_y += s.rows;
  const int threads = qtz::thread_count(rows_x * rows_y * static_cast<Index>(G), settings.n_threads,
                                        kKernelEvaluationWeight);
  std::vector<double> cross(static_cast<std::size_t>(nx * ny * static_cast<Index>(G)), 0.0);
  constexpr Index kChunkRows = 4096;
  std::vector<double> yt;
  std::vector<Index> offset;  // first column of each set of the chunk, and one past the last
  // distances [4, cols] and kernel values [cols] of each thread, allocated before the regions
  Index max_cols = 0;
  for (const auto& set : py) max_cols = std::max(max_cols, set.rows);
  // A chunk is either a single set of any size or several sets totalling at most kChunkRows, so
  // this maximum bounds the columns of every chunk.
  max_cols = std::max(max_cols, std::min(kChunkRows, rows_y));
  const std::size_t per_thread = static_cast<std::size_t>(5 * max_cols);
  std::vector<double> scratch(static_cast<std::size_t>(threads) * per_thread);
  for (Index b0 = 0; b0 < ny;) {
    Index b1 = b0, cols = 0;
    offset.assign(1, 0);
    // The first set is taken whatever its size, which guarantees progress when one set alone
    // exceeds the limit. Sets of 3000, 1000 and 500 vectors give a chunk of 4000 with offsets 0,
    // 3000, 4000, then a chunk of 500.
    while (b1 < ny && (b1 == b0 || cols + py[b1].rows <= kChunkRows)) {
      cols += py[b1].rows;
      offset.push_back(cols);
      ++b1;
    }
    yt.resize(static_cast<std::size_t>(dim * cols));
    for (Index b = b0, c0 = 0; b < b1; c0 += py[b].rows, ++b)
      for (Index r = 0; r < py[b].rows; ++r)
        for (Index k = 0; k < dim; ++k) yt[k * cols + c0 + r] = py[b].row(r)[k];
    const Index nb = b1 - b0;
    // The end of the range is ignored, so this relies on the chunk size of 1 handing over one x
    // set per call.
    qtz::parallel_chunks(nx, threads, 1, [&](Index a, Index, int worker) {
      double* d2 = scratch.data() + static_cast<std::size_t>(worker) * per_thread;
      double* kern = d2 + 4 * cols;
      {
        const PackedSet& A = px[a];
        // The sums of set a fill their own stretch of cross, and chunks cover different b, so no
        // two calls add to the same element.
        double* acc = cross.data() + (a * ny + b0) * static_cast<Index>(G);
        for (Index i0 = 0; i0 < A.rows; i0 += 4) {
          const Index in = std::min<Index>(4, A.rows - i0);
          const double* up[4];
          double* dp[4];
          for (Index j = 0; j < 4; ++j) {
            // The last group may have fewer than four vectors; repeating the last row keeps all
            // four pointers valid. With 6 rows, the second group reads rows 4, 5, 5, 5 and only
            // the first in = 2 results are summed.
            up[j] = A.row(std::min(i0 + j, A.rows - 1));
            dp[j] = d2 + j * cols;
          }
          squared_distances_4(up, yt.data(), cols, cols, dim, dp);
          for (Index j = 0; j < in; ++j)
            for (std::size_t g = 0; g < G; ++g) {
              // Kernel values go to a separate buffer because the distances are needed again for
              // the next gamma.
              exp_neg_scaled(dp[j], cols, gammas[g], kern);
              for (Index b = 0; b < nb; ++b) {
                double sum = 0.0;
                for (Index c = offset[b]; c < offset[b + 1]; ++c) sum += kern[c];
                acc[b * static_cast<Index>(G) + static_cast<Index>(g)] += sum;
              }
            }
        }
      }
    });
    b0 = b1;
  }
  for (Index a = 0; a < nx; ++a)
    for (Index b = 0; b < ny; ++b) {
      const double nm = static_cast<double>(px[a].rows) * static_cast<double>(py[b].rows);
      for (std::size_t g = 0; g < G; ++g) {
        // Without the i = j terms the estimate can fall below 0: self terms 0.5 and 0.4 with a
        // mean cross value of 0.6 give 0.9 - 1.2 = -0.3. The squared form keeps that value, while
        // the root clamps it to 0; a NaN passes through std::max and stays NaN.
        double v = sx[a * G + g] + sy[b * G + g] - 2.0 * cross[(a * ny + b) * G + g] / nm;
        if (!settings.squared) v = std::sqrt(std::max(v, 0.0));
        // Gamma is the outermost index here but the innermost in sx, sy and cross. With nx = 2 and
        // ny = 3, g = 1, a = 0, b = 2 lands at (2 + 0) * 3 + 2 = 8.
        out[(static_cast<Index>(g) * nx + a) * ny + b] = v;
      }
    }
  if (x_self != nullptr)
    for (std::size_t g = 0; g < G; ++g)
      for (Index a = 0; a < nx; ++a) x_self[static_cast<Index>(g) * nx + a] = sx[a * G + g];
}

}  // namespace qtz::alerts
