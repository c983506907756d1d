#include "qtz/common/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "qtz/common/simd.hpp"

namespace qtz::common {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN sorts as +inf so that the ordering of the simplex stays well defined.
double usable(double v) { return std::isnan(v) ? kInf : v; }

}  // namespace

void Bounds::project(Eigen::VectorXd& x) const { x = x.cwiseMax(lower).cwiseMin(upper); }

Bounds Bounds::uniform(Eigen::Index n, double lo, double hi) {
  return Bounds{Eigen::VectorXd::Constant(n, lo), Eigen::VectorXd::Constant(n, hi)};
}

// The projected Nelder-Mead search. Speculative: each step asks for the four points it
// may need (reflection, expansion, outside and inside contraction, which depend on the
// simplex alone) at once; otherwise for each point when the step needs it. Both take the
// same steps: the choices look only at the values of the points the step needs, and
// `evaluations` counts those alone.
NelderMeadSearch::NelderMeadSearch(const Eigen::VectorXd& start, const Bounds& bounds,
                                   const NelderMeadSettings& settings, bool speculative)
    : bounds_(bounds), settings_(settings), speculative_(speculative) {
  d_ = start.size();
  if (d_ == 0) throw std::invalid_argument("optimisation needs at least one dimension");
  if (bounds.lower.size() != d_ || bounds.upper.size() != d_)
    throw std::invalid_argument("bounds and start differ in size");
  if ((bounds.lower.array() > bounds.upper.array()).any())
    throw std::invalid_argument("a lower bound exceeds its upper bound");
  max_evals_ = settings.max_evaluations > 0 ? settings.max_evaluations : 200 * static_cast<int>(d_);
  rel_ = std::max(settings.relative_tolerance, 0.0);
  nv_ = d_ + 1;
  sx_.resize(d_, nv_);
  fx_.resize(static_cast<std::size_t>(nv_));
  pts_.resize(d_, std::max<Eigen::Index>(nv_, 8));
  vals_.resize(static_cast<std::size_t>(pts_.cols()));
  ord_.resize(static_cast<std::size_t>(nv_));
  c_.resize(d_);
  v_.resize(d_);
  gc_.resize(d_);
  Eigen::VectorXd x0 = start;
  bounds_.project(x0);
  pts_.col(0) = x0;
  for (Eigen::Index j = 0; j < d_; ++j) {
    v_ = x0;
    double step = settings.initial_step * (bounds_.upper(j) - bounds_.lower(j));
    if (v_(j) + step > bounds_.upper(j)) step = -step;
    v_(j) += step;
    bounds_.project(v_);
    pts_.col(j + 1) = v_;
  }
  request(0, nv_);
}

void NelderMeadSearch::request(Eigen::Index first, Eigen::Index count) {
  first_ = first;
  count_ = count;
}

// Step point q: reflection, expansion, outside and inside contraction.
void NelderMeadSearch::point(int q) {
  constexpr double ts[4] = {-1.0, -2.0, -0.5, 0.5};
  v_ = c_ + ts[q] * (sx_.col(iw_) - c_);
  bounds_.project(v_);
  pts_.col(q) = v_;
}

void NelderMeadSearch::begin_step() {
  if (res_.evaluations >= max_evals_) return finish();
  std::iota(ord_.begin(), ord_.end(), Eigen::Index{0});
  std::sort(ord_.begin(), ord_.end(), [&](Eigen::Index l, Eigen::Index r) {
    return fx_[static_cast<std::size_t>(l)] < fx_[static_cast<std::size_t>(r)];
  });
  ib_ = ord_[0];
  isw_ = ord_[static_cast<std::size_t>(nv_ - 2)];
  iw_ = ord_[static_cast<std::size_t>(nv_ - 1)];
  const double fb = fx_[static_cast<std::size_t>(ib_)];
  const double spread = fx_[static_cast<std::size_t>(iw_)] - fb;
  const double size = (sx_.colwise() - sx_.col(ib_)).cwiseAbs().maxCoeff();
  if ((std::isfinite(spread) && spread <= rel_ * std::fabs(fb) + settings_.absolute_tolerance) ||
      size < settings_.min_simplex_size) {
    res_.converged = true;
    return finish();
  }
  // Centroid of all vertices but the worst.
  c_.setZero();
  for (Eigen::Index i = 0; i < nv_; ++i)
    if (i != iw_) c_ += sx_.col(i) / static_cast<double>(d_);
  phase_ = Phase::Step;
  if (speculative_) {
    for (int q = 0; q < 4; ++q) point(q);
    if (known_step()) return;
    guessed_ = 0;
    if (lookahead_) guess_next();
    request(0, 4 + guessed_);
  } else {
    point(0);
    request(0, 1);
  }
}

// The step's four points, where look-ahead has their values already: the step is taken
// with them (true).
bool NelderMeadSearch::known_step() {
  if (!has_known_) return false;
  has_known_ = false;
  for (int q = 0; q < 4; ++q)
    if (pts_.col(q) != known_.col(q)) return false;
  request(0, 4);
  double values[4];
  std::copy(known_vals_, known_vals_ + 4, values);
  take(values);
  return true;
}

// The four points of the next step should this one end in a plain reflection (the
// reflection in place of the worst vertex, which leaves the second worst the worst), as
// begin_step would make them, into pts_ after the step's own.
void NelderMeadSearch::guess_next() {
  // The simplex after the reflection differs from sx_ in the worst vertex alone: the
  // centroid of its vertices but the new worst (the second worst now) is summed in
  // vertex order from sx_ and the reflection, without a copy of the simplex.
  const Eigen::Index iw = isw_;
  gc_.setZero();
  for (Eigen::Index i = 0; i < nv_; ++i) {
    if (i == iw) continue;
    if (i == iw_)
      gc_ += pts_.col(0) / static_cast<double>(d_);
    else
      gc_ += sx_.col(i) / static_cast<double>(d_);
  }
  constexpr double ts[4] = {-1.0, -2.0, -0.5, 0.5};
  for (int q = 0; q < 4; ++q) {
    v_ = gc_ + ts[q] * (sx_.col(iw) - gc_);
    bounds_.project(v_);
    pts_.col(4 + q) = v_;
  }
  guessed_ = 4;
}

// Puts step point q with its value in place of the worst vertex and starts the next step.
void NelderMeadSearch::finish_step(double value, int q) {
  sx_.col(iw_) = pts_.col(q);
  fx_[static_cast<std::size_t>(iw_)] = value;
  begin_step();
}

// Shrinks towards the best vertex (stays inside the box: it is convex).
void NelderMeadSearch::shrink() {
  Eigen::Index k = 0;
  for (Eigen::Index i = 0; i < nv_; ++i) {
    if (i == ib_) continue;
    sx_.col(i) = sx_.col(ib_) + 0.5 * (sx_.col(i) - sx_.col(ib_));
    pts_.col(k++) = sx_.col(i);
  }
  phase_ = Phase::Shrink;
  request(0, k);
}

void NelderMeadSearch::finish() {
  Eigen::Index ib = 0;
  for (Eigen::Index i = 1; i < nv_; ++i)
    if (fx_[static_cast<std::size_t>(i)] < fx_[static_cast<std::size_t>(ib)]) ib = i;
  res_.x = sx_.col(ib);
  res_.value = fx_[static_cast<std::size_t>(ib)];
  phase_ = Phase::Done;
  request(0, 0);
}

void NelderMeadSearch::take(const double* values) {
  for (Eigen::Index i = 0; i < count_; ++i)
    vals_[static_cast<std::size_t>(first_ + i)] = usable(values[i]);
  const auto val = [&](int q) { return vals_[static_cast<std::size_t>(q)]; };
  const double fb = fx_[static_cast<std::size_t>(ib_)];
  const double fw = fx_[static_cast<std::size_t>(iw_)];
  // The contraction step: the outside one after a reflection better than the worst
  // vertex, else the inside one.
  const auto contract = [&]() {
    outside_ = fr_ < fw;
    const int qc = outside_ ? 2 : 3;
    if (!speculative_) {
      point(qc);
      phase_ = Phase::Contract;
      return request(qc, 1);
    }
    ++res_.evaluations;
    if (val(qc) < (outside_ ? fr_ : fw)) return finish_step(val(qc), qc);
    shrink();
  };
  switch (phase_) {
    case Phase::Simplex:
      for (Eigen::Index j = 0; j < nv_; ++j) {
        sx_.col(j) = pts_.col(j);
        fx_[static_cast<std::size_t>(j)] = vals_[static_cast<std::size_t>(j)];
      }
      res_.evaluations = static_cast<int>(nv_);
      return begin_step();
    case Phase::Step:
      if (guessed_ > 0) {  // kept for the next step
        known_ = pts_.middleCols(4, 4);
        std::copy(vals_.begin() + 4, vals_.begin() + 8, known_vals_);
        has_known_ = true;
        guessed_ = 0;
      }
      fr_ = val(0);
      ++res_.evaluations;
      if (fr_ < fb) {
        if (!speculative_) {
          point(1);
          phase_ = Phase::Expand;
          return request(1, 1);
        }
        ++res_.evaluations;
        return val(1) < fr_ ? finish_step(val(1), 1) : finish_step(fr_, 0);
      }
      if (fr_ < fx_[static_cast<std::size_t>(isw_)]) return finish_step(fr_, 0);
      return contract();
    case Phase::Expand:
      ++res_.evaluations;
      return val(1) < fr_ ? finish_step(val(1), 1) : finish_step(fr_, 0);
    case Phase::Contract: {
      ++res_.evaluations;
      const int qc = outside_ ? 2 : 3;
      if (val(qc) < (outside_ ? fr_ : fw)) return finish_step(val(qc), qc);
      return shrink();
    }
    case Phase::Shrink: {
      Eigen::Index k = 0;
      for (Eigen::Index i = 0; i < nv_; ++i) {
        if (i == ib_) continue;
        fx_[static_cast<std::size_t>(i)] = vals_[static_cast<std::size_t>(k++)];
      }
      res_.evaluations += static_cast<int>(d_);
      return begin_step();
    }
    case Phase::Done:
      return;
  }
}

namespace {

template <class Score>
OptimizeResult drive(NelderMeadSearch& search, const Score& score) {
  std::vector<double> values;
  while (!search.done()) {
    const Eigen::Ref<const Eigen::MatrixXd> pts = search.points();
    values.resize(static_cast<std::size_t>(pts.cols()));
    score(pts, values.data());
    search.take(values.data());
  }
  return search.result();
}

}  // namespace

OptimizeResult nelder_mead_bounded(const Objective& f, const Eigen::VectorXd& start,
                                   const Bounds& bounds, const NelderMeadSettings& settings) {
  Eigen::VectorXd x(start.size());
  const auto each = [&](const Eigen::Ref<const Eigen::MatrixXd>& points, double* values) {
    for (Eigen::Index j = 0; j < points.cols(); ++j) {
      x = points.col(j);
      values[j] = f(x);
    }
  };
  NelderMeadSearch search(start, bounds, settings, false);
  return drive(search, each);
}

OptimizeResult nelder_mead_bounded_batched(const BatchObjective& f, const Eigen::VectorXd& start,
                                           const Bounds& bounds,
                                           const NelderMeadSettings& settings) {
  NelderMeadSearch search(start, bounds, settings, true);
  return drive(search, f);
}

OptimizeResult bfgs_bounded(const Objective& f, const Eigen::VectorXd& start, const Bounds& bounds,
                            const QuasiNewtonSettings& settings) {
  const Eigen::Index n = start.size();
  if (n == 0 || bounds.size() != n || bounds.upper.size() != n)
    throw std::invalid_argument("bfgs_bounded: start and bounds must have the same, non-zero size");
  if ((bounds.lower.array() > bounds.upper.array()).any())
    throw std::invalid_argument("bfgs_bounded: a lower bound exceeds its upper bound");
  OptimizeResult res;
  Eigen::VectorXd x = start;
  bounds.project(x);
  double fx = f(x);
  res.evaluations = 1;
  res.x = x;
  res.value = fx;
  if (!std::isfinite(fx)) return res;
  const double h = settings.gradient_step;
  auto gradient = [&](const Eigen::VectorXd& at) {
    Eigen::VectorXd g(n);
    Eigen::VectorXd p = at;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double lo = std::max(bounds.lower(i), at(i) - h),
                   hi = std::min(bounds.upper(i), at(i) + h);
      p(i) = hi;
      double fh = f(p);
      p(i) = lo;
      double fl = f(p);
      p(i) = at(i);
      res.evaluations += 2;
      g(i) = (hi > lo && std::isfinite(fh) && std::isfinite(fl)) ? (fh - fl) / (hi - lo) : 0.0;
    }
    return g;
  };
  auto projected = [&](const Eigen::VectorXd& at, const Eigen::VectorXd& g) {
    Eigen::VectorXd pg = g;
    for (Eigen::Index i = 0; i < n; ++i)
      if ((at(i) <= bounds.lower(i) && g(i) > 0) || (at(i) >= bounds.upper(i) && g(i) < 0))
        pg(i) = 0;
    return pg;
  };
  Eigen::VectorXd g = gradient(x);
  Eigen::MatrixXd H = Eigen::MatrixXd::Identity(n, n);
  for (int it = 0; it < settings.max_iterations; ++it) {
    const Eigen::VectorXd pg = projected(x, g);
    if (pg.cwiseAbs().maxCoeff() <= settings.gradient_tolerance) {
      res.converged = true;
      break;
    }
    Eigen::VectorXd d = -(H * pg);
    for (Eigen::Index i = 0; i < n; ++i)
      if (pg(i) == 0 && g(i) != 0) d(i) = 0;  // keep active bounds
    if (pg.dot(d) >= 0) {
      H.setIdentity();
      d = -pg;
    }
    double t = 1.0;
    bool accepted = false;
    Eigen::VectorXd xn;
    double fn = fx;
    for (int ls = 0; ls < 40; ++ls) {
      xn = x + t * d;
      bounds.project(xn);
      fn = f(xn);
      ++res.evaluations;
      if (std::isfinite(fn) && fn <= fx + 1e-4 * pg.dot(xn - x)) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    if (!accepted) {
      res.converged = true;  // no descent along the step: a (numerical) minimum
      break;
    }
    const Eigen::VectorXd gn = gradient(xn);
    const Eigen::VectorXd sv = xn - x, yv = gn - g;
    const double sy = sv.dot(yv);
    const double drop = fx - fn;
    x = xn;
    fx = fn;
    g = gn;
    if (sy > 1e-12) {
      const double rho = 1.0 / sy;
      const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
      H = (I - rho * sv * yv.transpose()) * H * (I - rho * yv * sv.transpose()) +
          rho * sv * sv.transpose();
    }
    if (drop <= settings.value_tolerance * (std::fabs(fx) + 1.0)) {
      res.converged = true;
      break;
    }
  }
  res.x = x;
  res.value = fx;
  return res;
}

std::optional<Eigen::VectorXd> least_squares(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                                             double relative_threshold) {
  if (A.rows() != b.size()) return std::nullopt;
  if (!A.allFinite() || !b.allFinite()) return std::nullopt;
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
  if (relative_threshold > 0) cod.setThreshold(relative_threshold);
  cod.compute(A);
  Eigen::VectorXd x = cod.solve(b);
  if (!x.allFinite()) return std::nullopt;
  return x;
}

namespace {

// Rows of a block of least_squares_tall (a multiple of kTallSums).
constexpr Eigen::Index kTallBlock = 64;
// The partial sums of a dot product of least_squares_tall: sum r takes the products of
// the rows i with i % kTallSums == r, whatever the width of the vectors that hold them, and
// they are added up in one order (tall_total), so that every width gives the same bits.
constexpr int kTallSums = 16;

// Brings the kTallBlock rows of blk (column-major, w columns: A's and b's) into the
// triangle T (w x w, column-major), column by column: the reflection of column j acts on
// row j of T and the block's rows alone (the rows of T below j are 0 in the columns up
// to j). Vectors of V; the block's columns are left changed. False, with T unchanged,
// when the block holds a value that is not finite.
template <class V>
inline __attribute__((always_inline)) bool reduce_block_with(double* blk, Eigen::Index w,
                                                             double* T) {
  constexpr int L = sizeof(V) / sizeof(double);
  constexpr int R = kTallSums / L;  // vectors of partial sums
  constexpr Eigen::Index n = kTallBlock, steps = kTallBlock / kTallSums;
  {
    // x * 0 is 0 for a finite x and NaN otherwise (four sums: their chains overlap).
    V z[4];
    for (int r = 0; r < 4; ++r) z[r] = V{} * 0.0;
    for (Eigen::Index i = 0; i < n * w; i += 4 * L)
      for (int r = 0; r < 4; ++r) {
        V x;
        std::memcpy(&x, blk + i + r * L, sizeof x);
        z[r] += x * 0.0;
      }
    const V t = (z[0] + z[1]) + (z[2] + z[3]);
    for (int i = 0; i < L; ++i)
      if (t[i] != 0.0) return false;
  }
  // Dot products of a with C columns b[0..C) in one sweep over a (each column's sums in
  // the order a dot product of its own takes them): R vectors hold the kTallSums partial
  // sums, vector r those of the rows r * L .. r * L + L - 1 of every kTallSums.
  const auto dots = [&]<int C>(const double* a, double* const* b, double* out) {
    V s[C][R];
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < R; ++r) s[c][r] = V{} * 0.0;
    for (Eigen::Index q = 0; q < steps; ++q)
      for (int r = 0; r < R; ++r) {
        const Eigen::Index i = q * kTallSums + r * L;
        V x;
        std::memcpy(&x, a + i, sizeof x);
        for (int c = 0; c < C; ++c) {
          V y;
          std::memcpy(&y, b[c] + i, sizeof y);
          s[c][r] += x * y;
        }
      }
    for (int c = 0; c < C; ++c) {
      // sum[r] is partial sum r; t_k = (sum[k] + sum[4 + k]) + (sum[8 + k] + sum[12 + k]),
      // then ((t_0 + t_1) + t_2) + t_3, added to 0.
      double o = 0;
      if constexpr (L == 4) {
        const V t = (s[c][0] + s[c][1]) + (s[c][2] + s[c][3]);
        for (int i = 0; i < L; ++i) o += t[i];
      } else {
        static_assert(L == 2);
        const V lo = (s[c][0] + s[c][2]) + (s[c][4] + s[c][6]);  // t_0, t_1
        const V hi = (s[c][1] + s[c][3]) + (s[c][5] + s[c][7]);  // t_2, t_3
        o += lo[0];
        o += lo[1];
        o += hi[0];
        o += hi[1];
      }
      out[c] = o;
    }
  };
  // Columns b[0..C) less sl[c] times v, in one sweep over v.
  const auto updates = [&]<int C>(const double* v, double* const* b, const double* sl) {
    for (Eigen::Index i = 0; i < n; i += L) {
      V y;
      std::memcpy(&y, v + i, sizeof y);
      for (int c = 0; c < C; ++c) {
        V x;
        std::memcpy(&x, b[c] + i, sizeof x);
        x -= sl[c] * y;
        std::memcpy(b[c] + i, &x, sizeof x);
      }
    }
  };
  const Eigen::Index cols = w - 1;
  // The squared norm of column j's block rows, known on entering step j: it is taken as
  // soon as the step before has updated the column (in its first group), so that its
  // square root and divisions overlap that step's remaining groups.
  double tail;
  const auto tail_of = [&](Eigen::Index j) {
    double* v = blk + j * n;
    dots.template operator()<1>(v, &v, &tail);
  };
  tail_of(0);
  for (Eigen::Index j = 0; j < cols; ++j) {
    double* v = blk + j * n;
    if (tail == 0) {
      if (j + 1 < cols) tail_of(j + 1);
      continue;
    }
    double& tjj = T[j + j * w];
    const double alpha = tjj;
    const double norm = std::sqrt(alpha * alpha + tail);
    const double beta = alpha >= 0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double scale = 1.0 / (alpha - beta);
    for (Eigen::Index i = 0; i < n; ++i) v[i] *= scale;
    // The reflection of the later columns, up to three at a time (their sums do not
    // depend on one another).
    const auto reflect = [&]<int C>(Eigen::Index l0) {
      double* u[C];
      double d[C], sl[C];
      for (int c = 0; c < C; ++c) u[c] = blk + (l0 + c) * n;
      dots.template operator()<C>(v, u, d);
      for (int c = 0; c < C; ++c) {
        sl[c] = tau * (T[j + (l0 + c) * w] + d[c]);
        T[j + (l0 + c) * w] -= sl[c];
      }
      updates.template operator()<C>(v, u, sl);
    };
    // (column j + 1, the next to reflect, is in the first group)
    bool next_pending = j + 1 < cols;
    const auto next_tail = [&] {
      if (next_pending) tail_of(j + 1);
      next_pending = false;
    };
    Eigen::Index l = j + 1;
    for (; l + 3 <= w; l += 3) {
      reflect.template operator()<3>(l);
      next_tail();
    }
    if (l + 2 <= w)
      reflect.template operator()<2>(l);
    else if (l < w)
      reflect.template operator()<1>(l);
    next_tail();
    tjj = beta;
  }
  return true;
}

typedef double TallV2 __attribute__((vector_size(16)));
bool reduce_block(double* blk, Eigen::Index w, double* T) {
  return reduce_block_with<TallV2>(blk, w, T);
}
#ifdef QTZ_SIMD_X86
typedef double TallV4 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) bool reduce_block_avx2(double* blk, Eigen::Index w, double* T) {
  return reduce_block_with<TallV4>(blk, w, T);
}
#endif

}  // namespace

std::optional<Eigen::VectorXd> least_squares_tall(const Eigen::MatrixXd& A,
                                                  const Eigen::VectorXd& b,
                                                  double relative_threshold) {
  const Eigen::Index rows = A.rows(), cols = A.cols();
  if (rows != b.size()) return std::nullopt;
  if (rows <= cols + kTallBlock) return least_squares(A, b, relative_threshold);
  const auto rows_of = [&](Eigen::Index r0, Eigen::Index h, double* out, Eigen::Index ld) {
    const auto bytes = static_cast<std::size_t>(h) * sizeof(double);
    for (Eigen::Index c = 0; c < cols; ++c) std::memcpy(out + c * ld, &A(r0, c), bytes);
    std::memcpy(out + cols * ld, b.data() + r0, bytes);
  };
  return least_squares_tall(rows, cols, rows_of, relative_threshold);
}

std::optional<Eigen::VectorXd> least_squares_tall(Eigen::Index rows, Eigen::Index cols,
                                                  const TallRows& rows_of,
                                                  double relative_threshold) {
  const Eigen::Index w = cols + 1;  // A's columns and b
  if (rows <= cols + kTallBlock) {
    Eigen::MatrixXd Ab(rows, w);
    rows_of(0, rows, Ab.data(), rows);
    return least_squares(Ab.leftCols(cols), Ab.col(cols), relative_threshold);
  }
  // T: the triangle so far (b's part in its last column). The last block is filled up
  // with rows of zeros (which the reflections leave as they are).
  Eigen::MatrixXd T = Eigen::MatrixXd::Zero(w, w);
  // The block on a cache line's boundary (none of its vectors straddles two lines).
  std::vector<double> space(static_cast<std::size_t>(kTallBlock * w) + 8);
  double* const blk =
      space.data() + (8 - reinterpret_cast<std::uintptr_t>(space.data()) / 8 % 8) % 8;
#ifdef QTZ_SIMD_X86
  const bool avx2 = qtz::simd::lanes() >= 4;
#endif
  for (Eigen::Index r0 = 0; r0 < rows; r0 += kTallBlock) {
    const Eigen::Index h = std::min(kTallBlock, rows - r0);
    if (h < kTallBlock) std::fill(blk, blk + kTallBlock * w, 0.0);
    rows_of(r0, h, blk, kTallBlock);
#ifdef QTZ_SIMD_X86
    if (avx2) {
      if (!reduce_block_avx2(blk, w, T.data())) return std::nullopt;
      continue;
    }
#endif
    if (!reduce_block(blk, w, T.data())) return std::nullopt;
  }
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
  if (relative_threshold > 0) cod.setThreshold(relative_threshold);
  cod.compute(T.topLeftCorner(cols, cols));
  Eigen::VectorXd x = cod.solve(T.col(cols).head(cols));
  if (!x.allFinite()) return std::nullopt;
  return x;
}

std::optional<Eigen::MatrixXd> least_squares_columns(const Eigen::MatrixXd& A,
                                                     const Eigen::MatrixXd& B,
                                                     double relative_threshold) {
  if (A.rows() != B.rows()) return std::nullopt;
  if (!A.allFinite() || !B.allFinite()) return std::nullopt;
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
  if (relative_threshold > 0) cod.setThreshold(relative_threshold);
  cod.compute(A);
  Eigen::MatrixXd X = cod.solve(B);
  if (!X.allFinite()) return std::nullopt;
  return X;
}

LeastSquaresSolver::LeastSquaresSolver(const Eigen::MatrixXd& A, double relative_threshold) {
  reset(A, relative_threshold);
}

void LeastSquaresSolver::reset(const Eigen::MatrixXd& A, double relative_threshold) {
  rows_ = A.rows();
  ok_ = false;
  if (!A.allFinite()) return;
  if (relative_threshold > 0)
    cod_.setThreshold(relative_threshold);
  else
    cod_.setThreshold(Eigen::Default);
  cod_.compute(A);
  ok_ = true;
}

std::optional<Eigen::VectorXd> LeastSquaresSolver::solve(const Eigen::VectorXd& b) const {
  if (!ok_ || b.size() != rows_ || !b.allFinite()) return std::nullopt;
  Eigen::VectorXd x = cod_.solve(b);
  if (!x.allFinite()) return std::nullopt;
  return x;
}

}  // namespace qtz::common
