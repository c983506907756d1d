#include "qtz/common/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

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

OptimizeResult grid_search(const Objective& f, const std::vector<std::vector<double>>& axes) {
  const std::size_t d = axes.size();
  if (d == 0) throw std::invalid_argument("grid search needs at least one dimension");
  for (const auto& a : axes)
    if (a.empty()) throw std::invalid_argument("grid search axis without values");
  OptimizeResult res;
  res.value = kInf;
  res.converged = true;
  std::vector<std::size_t> idx(d, 0);
  Eigen::VectorXd x(static_cast<Eigen::Index>(d));
  for (;;) {
    for (std::size_t j = 0; j < d; ++j) x(static_cast<Eigen::Index>(j)) = axes[j][idx[j]];
    const double v = usable(f(x));
    ++res.evaluations;
    if (res.x.size() == 0 || v < res.value) {
      res.value = v;
      res.x = x;
    }
    std::size_t j = d;
    while (j > 0) {
      --j;
      if (++idx[j] < axes[j].size()) break;
      idx[j] = 0;
      if (j == 0) return res;
    }
  }
}

namespace {

// The projected Nelder-Mead search of nelder_mead_bounded and
// nelder_mead_bounded_batched. `score(points, values)` scores the columns of `points`.
// Speculative: each step scores the four points it may need (reflection, expansion,
// outside and inside contraction, which depend on the simplex alone) in one call;
// otherwise each point is scored when the step needs it. Both take the same steps: the
// choices look only at the values of the points the step needs, and `evaluations`
// counts those alone.
template <bool Speculative, class Score>
OptimizeResult nelder_mead_search(const Score& score, const Eigen::VectorXd& start,
                                  const Bounds& bounds, const NelderMeadSettings& settings) {
  const Eigen::Index d = start.size();
  if (d == 0) throw std::invalid_argument("optimisation needs at least one dimension");
  if (bounds.lower.size() != d || bounds.upper.size() != d)
    throw std::invalid_argument("bounds and start differ in size");
  if ((bounds.lower.array() > bounds.upper.array()).any())
    throw std::invalid_argument("a lower bound exceeds its upper bound");
  const int max_evals =
      settings.max_evaluations > 0 ? settings.max_evaluations : 200 * static_cast<int>(d);
  const double rel = std::max(settings.relative_tolerance, 0.0);
  const Eigen::Index nv = d + 1;

  OptimizeResult res;
  // Simplex vertices as columns.
  Eigen::MatrixXd sx(d, nv);
  std::vector<double> fx(static_cast<std::size_t>(nv));
  // Points to score as columns, their values in `vals`.
  Eigen::MatrixXd pts(d, std::max<Eigen::Index>(nv, 4));
  std::vector<double> vals(static_cast<std::size_t>(pts.cols()));
  auto run = [&](Eigen::Index first, Eigen::Index count) {
    score(Eigen::Ref<const Eigen::MatrixXd>(pts.middleCols(first, count)), vals.data() + first);
    for (Eigen::Index i = first; i < first + count; ++i)
      vals[static_cast<std::size_t>(i)] = usable(vals[static_cast<std::size_t>(i)]);
  };
  Eigen::VectorXd x0 = start;
  bounds.project(x0);
  pts.col(0) = x0;
  for (Eigen::Index j = 0; j < d; ++j) {
    Eigen::VectorXd v = x0;
    double step = settings.initial_step * (bounds.upper(j) - bounds.lower(j));
    if (v(j) + step > bounds.upper(j)) step = -step;
    v(j) += step;
    bounds.project(v);
    pts.col(j + 1) = v;
  }
  run(0, nv);
  sx = pts.leftCols(nv);
  for (Eigen::Index j = 0; j < nv; ++j)
    fx[static_cast<std::size_t>(j)] = vals[static_cast<std::size_t>(j)];
  res.evaluations = static_cast<int>(nv);

  std::vector<Eigen::Index> ord(static_cast<std::size_t>(nv));
  Eigen::VectorXd c(d), v(d);
  // Step points: reflection, expansion, outside and inside contraction.
  constexpr double ts[4] = {-1.0, -2.0, -0.5, 0.5};
  Eigen::Index iw = 0;
  auto point = [&](int q) {
    v = c + ts[q] * (sx.col(iw) - c);
    bounds.project(v);
    pts.col(q) = v;
  };
  // The value of step point q (scored now unless the step scored all four at once).
  auto value = [&](int q) {
    if constexpr (!Speculative) {
      point(q);
      run(q, 1);
    }
    ++res.evaluations;
    return vals[static_cast<std::size_t>(q)];
  };
  while (res.evaluations < max_evals) {
    std::iota(ord.begin(), ord.end(), Eigen::Index{0});
    std::sort(ord.begin(), ord.end(), [&](Eigen::Index l, Eigen::Index r) {
      return fx[static_cast<std::size_t>(l)] < fx[static_cast<std::size_t>(r)];
    });
    const Eigen::Index ib = ord[0], isw = ord[static_cast<std::size_t>(nv - 2)];
    iw = ord[static_cast<std::size_t>(nv - 1)];
    const double fb = fx[static_cast<std::size_t>(ib)];
    double& fw = fx[static_cast<std::size_t>(iw)];
    const double spread = fw - fb;
    const double size = (sx.colwise() - sx.col(ib)).cwiseAbs().maxCoeff();
    if ((std::isfinite(spread) && spread <= rel * std::fabs(fb) + settings.absolute_tolerance) ||
        size < settings.min_simplex_size) {
      res.converged = true;
      break;
    }
    // Centroid of all vertices but the worst.
    c.setZero();
    for (Eigen::Index i = 0; i < nv; ++i)
      if (i != iw) c += sx.col(i) / static_cast<double>(d);
    if constexpr (Speculative) {
      for (int q = 0; q < 4; ++q) point(q);
      run(0, 4);
    }
    const double fr = value(0);
    if (fr < fb) {
      const double fe = value(1);
      if (fe < fr) {
        sx.col(iw) = pts.col(1);
        fw = fe;
      } else {
        sx.col(iw) = pts.col(0);
        fw = fr;
      }
    } else if (fr < fx[static_cast<std::size_t>(isw)]) {
      sx.col(iw) = pts.col(0);
      fw = fr;
    } else {
      const bool outside = fr < fw;
      const int qc = outside ? 2 : 3;
      const double fc = value(qc);
      if (fc < (outside ? fr : fw)) {
        sx.col(iw) = pts.col(qc);
        fw = fc;
      } else {  // shrink towards the best vertex (stays inside the box: it is convex)
        Eigen::Index k = 0;
        for (Eigen::Index i = 0; i < nv; ++i) {
          if (i == ib) continue;
          sx.col(i) = sx.col(ib) + 0.5 * (sx.col(i) - sx.col(ib));
          pts.col(k++) = sx.col(i);
        }
        run(0, k);
        k = 0;
        for (Eigen::Index i = 0; i < nv; ++i) {
          if (i == ib) continue;
          fx[static_cast<std::size_t>(i)] = vals[static_cast<std::size_t>(k++)];
        }
        res.evaluations += static_cast<int>(d);
      }
    }
  }
  Eigen::Index ib = 0;
  for (Eigen::Index i = 1; i < nv; ++i)
    if (fx[static_cast<std::size_t>(i)] < fx[static_cast<std::size_t>(ib)]) ib = i;
  res.x = sx.col(ib);
  res.value = fx[static_cast<std::size_t>(ib)];
  return res;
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
  return nelder_mead_search<false>(each, start, bounds, settings);
}

OptimizeResult nelder_mead_bounded_batched(const BatchObjective& f, const Eigen::VectorXd& start,
                                           const Bounds& bounds,
                                           const NelderMeadSettings& settings) {
  return nelder_mead_search<true>(f, start, bounds, settings);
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
