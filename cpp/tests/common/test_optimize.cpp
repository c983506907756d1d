#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "qtz/common/optimize.hpp"
#include "qtz/common/simd.hpp"

using namespace qtz::common;
using Eigen::VectorXd;

namespace {
double rosenbrock(const VectorXd& x) {
  double s = 0;
  for (Eigen::Index i = 0; i + 1 < x.size(); ++i)
    s += 100 * std::pow(x(i + 1) - x(i) * x(i), 2) + std::pow(1 - x(i), 2);
  return s;
}
}  // namespace

TEST(NelderMeadBounded, FindsInteriorMinimaOfKnownFunctions) {
  NelderMeadSettings s;
  s.relative_tolerance = 0;
  s.absolute_tolerance = 1e-14;
  s.min_simplex_size = 1e-9;
  s.max_evaluations = 4000;
  {
    // Rosenbrock's valley, minimum at (1, 1), started far off.
    OptimizeResult r =
        nelder_mead_bounded(rosenbrock, VectorXd::Constant(2, -1.5), Bounds::uniform(2, -3, 3), s);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.x(0), 1.0, 1e-4);
    EXPECT_NEAR(r.x(1), 1.0, 1e-4);
    EXPECT_LT(r.value, 1e-8);
    EXPECT_LE(r.evaluations, s.max_evaluations + 2);  // a shrink may finish its round
  }
  {
    // Shifted quadratic in four dimensions.
    const VectorXd c = (VectorXd(4) << 0.3, -0.2, 0.7, 0.5).finished();
    auto f = [&](const VectorXd& x) { return (x - c).squaredNorm() + 2.0; };
    OptimizeResult r = nelder_mead_bounded(f, VectorXd::Zero(4), Bounds::uniform(4, -1, 1), s);
    EXPECT_LT((r.x - c).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_NEAR(r.value, 2.0, 1e-8);
  }
}

TEST(NelderMeadBounded, MinimumOutsideTheBoxEndsOnItsFaceAndNeverLeavesIt) {
  // Unconstrained minimum at (2, -3); in the box [0,1] x [-1,1] it is at (1, -1).
  int outside = 0;
  const Bounds box{(VectorXd(2) << 0, -1).finished(), (VectorXd(2) << 1, 1).finished()};
  auto f = [&](const VectorXd& x) {
    if ((x.array() < box.lower.array()).any() || (x.array() > box.upper.array()).any()) ++outside;
    return std::pow(x(0) - 2, 2) + std::pow(x(1) + 3, 2);
  };
  // Start outside the box too: it is projected first.
  OptimizeResult r = nelder_mead_bounded(f, (VectorXd(2) << 5, 5).finished(), box);
  EXPECT_EQ(outside, 0);
  EXPECT_NEAR(r.x(0), 1.0, 1e-3);
  EXPECT_NEAR(r.x(1), -1.0, 1e-3);
}

TEST(NelderMeadBounded, EvaluationBudgetToleranceAndNonFiniteRegions) {
  int calls = 0;
  auto counted = [&](const VectorXd& x) {
    ++calls;
    return rosenbrock(x);
  };
  NelderMeadSettings tight;
  tight.max_evaluations = 25;
  tight.relative_tolerance = 0;
  tight.absolute_tolerance = 0;
  tight.min_simplex_size = 0;
  OptimizeResult r =
      nelder_mead_bounded(counted, VectorXd::Constant(3, -1), Bounds::uniform(3, -2, 2), tight);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.evaluations, calls);
  EXPECT_GE(calls, 25);
  EXPECT_LE(calls, 25 + 3);  // at most one unfinished shrink round over budget

  // A loose relative tolerance stops early and reports convergence.
  NelderMeadSettings loose;
  loose.relative_tolerance = 10.0;
  OptimizeResult q =
      nelder_mead_bounded(rosenbrock, VectorXd::Constant(2, 0.5), Bounds::uniform(2, -2, 2), loose);
  EXPECT_TRUE(q.converged);
  EXPECT_LT(q.evaluations, 20);

  // NaN and inf mark unusable points; from a start in the NaN region whose simplex
  // reaches usable points, the search moves away from them.
  NelderMeadSettings precise;
  precise.relative_tolerance = 0;
  precise.absolute_tolerance = 1e-14;
  precise.min_simplex_size = 1e-9;
  auto holes = [](const VectorXd& x) {
    if (x(0) < 0) return std::numeric_limits<double>::quiet_NaN();
    if (x(0) > 0.9) return std::numeric_limits<double>::infinity();
    return std::pow(x(0) - 0.37, 2);
  };
  OptimizeResult h =
      nelder_mead_bounded(holes, VectorXd::Constant(1, -0.05), Bounds::uniform(1, -1, 1), precise);
  EXPECT_TRUE(std::isfinite(h.value));
  EXPECT_NEAR(h.x(0), 0.37, 1e-3);
}

TEST(NelderMeadBounded, IsDeterministicAndRejectsBadArguments) {
  auto run = [] {
    return nelder_mead_bounded(rosenbrock, VectorXd::Constant(2, 0.1), Bounds::uniform(2, 0, 2));
  };
  OptimizeResult a = run(), b = run();
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.evaluations, b.evaluations);

  EXPECT_THROW(nelder_mead_bounded(rosenbrock, VectorXd(), Bounds::uniform(0, 0, 1)),
               std::invalid_argument);
  EXPECT_THROW(nelder_mead_bounded(rosenbrock, VectorXd::Zero(2), Bounds::uniform(3, 0, 1)),
               std::invalid_argument);
  EXPECT_THROW(nelder_mead_bounded(rosenbrock, VectorXd::Zero(2), Bounds::uniform(2, 1, 0)),
               std::invalid_argument);
}

// The batched form takes the steps of the single-point form: the points that the
// single-point form scores appear, in the same order, among those the batched form
// scores, and both end at the same point with the same value, count and stop. Cases:
// a valley with the minimum inside, a minimum on a face of the box (projected steps),
// a NaN/inf region, and a budget stop.
TEST(NelderMeadBoundedBatched, TakesTheStepsOfTheSinglePointForm) {
  const Bounds face{(VectorXd(3) << 0, -1, 0.8).finished(),
                    (VectorXd(3) << 1, 1, 0.995).finished()};
  auto shifted = [](const VectorXd& x) {
    return std::pow(x(0) - 1.7, 2) + 3 * std::pow(x(1) + 0.2, 2) + std::pow(x(2) - 0.9, 2) +
           x(0) * x(1);
  };
  auto holes = [](const VectorXd& x) {
    if (x(0) + x(1) < -0.5) return std::numeric_limits<double>::quiet_NaN();
    if (x(0) > 1.2) return std::numeric_limits<double>::infinity();
    return rosenbrock(x);
  };
  NelderMeadSettings fine;
  fine.relative_tolerance = 0;
  fine.absolute_tolerance = 1e-14;
  fine.min_simplex_size = 1e-10;
  fine.max_evaluations = 3000;
  NelderMeadSettings budget;
  budget.max_evaluations = 37;
  budget.relative_tolerance = 0;
  budget.absolute_tolerance = 0;
  budget.min_simplex_size = 0;
  struct Case {
    Objective f;
    VectorXd start;
    Bounds box;
    NelderMeadSettings settings;
  };
  const Case cases[] = {
      {rosenbrock, VectorXd::Constant(2, -1.5), Bounds::uniform(2, -3, 3), fine},
      {shifted, (VectorXd(3) << 0.5, 0.5, 0.9).finished(), face, fine},
      {holes, (VectorXd(2) << -0.2, -0.2).finished(), Bounds::uniform(2, -1, 1.5), fine},
      {rosenbrock, VectorXd::Constant(4, 0.3), Bounds::uniform(4, -2, 2), budget},
  };
  for (const Case& c : cases) {
    std::vector<VectorXd> single_pts, batch_pts;
    std::vector<Eigen::Index> sizes;
    const OptimizeResult one = nelder_mead_bounded(
        [&](const VectorXd& x) {
          single_pts.push_back(x);
          return c.f(x);
        },
        c.start, c.box, c.settings);
    const OptimizeResult many = nelder_mead_bounded_batched(
        [&](const Eigen::Ref<const Eigen::MatrixXd>& pts, double* out) {
          sizes.push_back(pts.cols());
          for (Eigen::Index j = 0; j < pts.cols(); ++j) {
            batch_pts.push_back(pts.col(j));
            out[j] = c.f(pts.col(j));
          }
        },
        c.start, c.box, c.settings);
    EXPECT_EQ(many.x, one.x);
    EXPECT_EQ(many.value, one.value);
    EXPECT_EQ(many.evaluations, one.evaluations);
    EXPECT_EQ(many.converged, one.converged);
    EXPECT_EQ(one.evaluations, static_cast<int>(single_pts.size()));
    // Every point of the single-point form, in order, among the batched form's points.
    std::size_t k = 0;
    for (const VectorXd& p : batch_pts)
      if (k < single_pts.size() && p == single_pts[k]) ++k;
    EXPECT_EQ(k, single_pts.size());
    // Scored together: the initial simplex, then four points per step (d per shrink).
    const Eigen::Index d = c.start.size();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), d + 1);
    for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_TRUE(sizes[i] == 4 || sizes[i] == d);
    EXPECT_LT(static_cast<int>(sizes.size()), one.evaluations);
  }
  // Several searches driven by hand, their requests answered round by round and
  // interleaved (as a caller that scores them together does): each ends where its
  // one-call form does; the single-point one asks for one point a time after the
  // initial simplex, or for a shrink's points.
  // With look-ahead, a step's request may hold the next step's points too, and the
  // searches end where they do without it in fewer requests.
  std::vector<std::size_t> requests_speculative(std::size(cases), 0);
  for (const int mode : {0, 1, 2}) {
    const bool speculative = mode != 1;
    std::vector<NelderMeadSearch> runs;
    for (const Case& c : cases) runs.emplace_back(c.start, c.box, c.settings, speculative);
    for (NelderMeadSearch& r : runs) r.set_lookahead(mode == 2);
    std::vector<std::size_t> requests(runs.size(), 0);
    std::vector<double> values;
    for (bool busy = true; busy;) {
      busy = false;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].done()) continue;
        busy = true;
        ++requests[i];
        const Eigen::Ref<const Eigen::MatrixXd> pts = runs[i].points();
        const Eigen::Index d = cases[i].start.size();
        ASSERT_GT(pts.cols(), 0);
        if (!speculative) {
          EXPECT_TRUE(pts.cols() == 1 || pts.cols() == d || pts.cols() == d + 1);
        } else if (mode == 0) {
          EXPECT_TRUE(pts.cols() == 4 || pts.cols() == d || pts.cols() == d + 1);
        } else {
          EXPECT_TRUE(pts.cols() == 8 || pts.cols() == d || pts.cols() == d + 1);
        }
        values.resize(static_cast<std::size_t>(pts.cols()));
        for (Eigen::Index j = 0; j < pts.cols(); ++j) values[j] = cases[i].f(pts.col(j));
        runs[i].take(values.data());
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Case& c = cases[i];
      const OptimizeResult alone =
          speculative ? nelder_mead_bounded_batched(
                            [&](const Eigen::Ref<const Eigen::MatrixXd>& pts, double* out) {
                              for (Eigen::Index j = 0; j < pts.cols(); ++j)
                                out[j] = c.f(pts.col(j));
                            },
                            c.start, c.box, c.settings)
                      : nelder_mead_bounded(c.f, c.start, c.box, c.settings);
      EXPECT_EQ(runs[i].result().x, alone.x);
      EXPECT_EQ(runs[i].result().value, alone.value);
      EXPECT_EQ(runs[i].result().evaluations, alone.evaluations);
      EXPECT_EQ(runs[i].result().converged, alone.converged);
      if (mode == 0) requests_speculative[i] = requests[i];
      if (mode == 2) {
        EXPECT_LT(requests[i], requests_speculative[i]) << i;
      }
    }
  }
  // The same argument checks.
  const BatchObjective none = [](const Eigen::Ref<const Eigen::MatrixXd>&, double*) {};
  EXPECT_THROW(nelder_mead_bounded_batched(none, VectorXd(), Bounds::uniform(0, 0, 1)),
               std::invalid_argument);
  EXPECT_THROW(nelder_mead_bounded_batched(none, VectorXd::Zero(2), Bounds::uniform(2, 1, 0)),
               std::invalid_argument);
}

TEST(LeastSquares, SolvesOverdeterminedAndRankDeficientSystems) {
  // Line fit y = 1 + 2t through exact points.
  Eigen::MatrixXd A(4, 2);
  A << 1, 0, 1, 1, 1, 2, 1, 3;
  VectorXd y(4);
  y << 1, 3, 5, 7;
  auto x = least_squares(A, y);
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)(0), 1.0, 1e-12);
  EXPECT_NEAR((*x)(1), 2.0, 1e-12);

  // Noisy points: the normal equations hold at the solution.
  VectorXd yn = y + (VectorXd(4) << 0.1, -0.2, 0.05, 0.1).finished();
  auto xn = least_squares(A, yn);
  ASSERT_TRUE(xn);
  EXPECT_LT((A.transpose() * (A * *xn - yn)).norm(), 1e-12);

  // Two identical columns: the minimum-norm solution splits the weight equally.
  Eigen::MatrixXd B(3, 2);
  B << 1, 1, 2, 2, 3, 3;
  auto xb = least_squares(B, (VectorXd(3) << 2, 4, 6).finished());
  ASSERT_TRUE(xb);
  EXPECT_NEAR((*xb)(0), 1.0, 1e-10);
  EXPECT_NEAR((*xb)(1), 1.0, 1e-10);

  // Unusable input.
  VectorXd bad = y;
  bad(2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(least_squares(A, bad));
  EXPECT_FALSE(least_squares(A, VectorXd::Zero(3)));
}

TEST(LeastSquares, StoredDecompositionSolvesLikeTheOneShotForm) {
  Eigen::MatrixXd A(5, 3);
  A << 1, 0, 2, 1, 1, 0, 1, 2, 1, 1, 3, 0, 1, 4, 2;
  LeastSquaresSolver solver(A);
  ASSERT_TRUE(solver.ok());
  for (const VectorXd& b :
       {(VectorXd(5) << 1, 2, 3, 4, 5).finished(), (VectorXd(5) << -2, 0.5, 7, 1, 0).finished()}) {
    auto x = solver.solve(b);
    auto ref = least_squares(A, b);
    ASSERT_TRUE(x && ref);
    EXPECT_LT((*x - *ref).norm(), 1e-12);
  }
  // rank-deficient: the minimum-norm solution, as the one-shot form
  Eigen::MatrixXd B(3, 2);
  B << 1, 1, 2, 2, 3, 3;
  auto xb = LeastSquaresSolver(B).solve((VectorXd(3) << 2, 4, 6).finished());
  ASSERT_TRUE(xb);
  EXPECT_NEAR((*xb)(0), 1.0, 1e-10);
  EXPECT_NEAR((*xb)(1), 1.0, 1e-10);
  // unusable input
  EXPECT_FALSE(solver.solve(VectorXd::Zero(4)));
  VectorXd bad = VectorXd::Ones(5);
  bad(1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(solver.solve(bad));
  Eigen::MatrixXd nan_matrix = A;
  nan_matrix(0, 0) = std::numeric_limits<double>::quiet_NaN();
  LeastSquaresSolver broken(nan_matrix);
  EXPECT_FALSE(broken.ok());
  EXPECT_FALSE(broken.solve(VectorXd::Ones(5)));
}

TEST(LeastSquares, TallFormSolvesAsTheOneShotFormToRounding) {
  // Tall systems of many row blocks (the last one partial), full rank and with a null
  // direction (the first column the sum of the last two, as a level and a season that
  // sum to it), an exact and a noisy right-hand side, a zero column and thresholds.
  std::uint64_t state = 12345;
  const auto uniform = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(state >> 11) / double(1ULL << 53) - 0.5;
  };
  for (const Eigen::Index rows : {70, 200, 1001}) {
    for (const int kind : {0, 1, 2}) {
      Eigen::MatrixXd A(rows, 6);
      for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < 6; ++j) A(i, j) = uniform() * (1.0 + double(j));
      if (kind >= 1) A.col(0) = A.col(4) + A.col(5);
      if (kind == 2) A.col(2).setZero();
      VectorXd b(rows);
      for (Eigen::Index i = 0; i < rows; ++i) b(i) = 3.0 * uniform() + 100.0;
      // (the default threshold, near machine precision, only where the rank is plain:
      // a null direction known to rounding alone falls on either side of it)
      for (const double threshold : {kind == 0 ? 0.0 : 1e-10, 1e-6}) {
        const auto ref = least_squares(A, b, threshold);
        const auto got = least_squares_tall(A, b, threshold);
        ASSERT_TRUE(ref && got) << rows << " " << kind;
        EXPECT_LT((*got - *ref).norm(), 1e-9 * (1.0 + ref->norm())) << rows << " " << kind;
        // the minimum-norm solution: nothing along the null direction
        if (kind >= 1) {
          EXPECT_NEAR((*got)(0) - (*got)(4) - (*got)(5), 0.0, 1e-9 * ref->norm());
        }
      }
    }
  }
  // a short system goes the one-shot way; unusable input as there
  Eigen::MatrixXd S(4, 2);
  S << 1, 0, 1, 1, 1, 2, 1, 3;
  const auto xs = least_squares_tall(S, (VectorXd(4) << 1, 3, 5, 7).finished());
  ASSERT_TRUE(xs);
  EXPECT_NEAR((*xs)(1), 2.0, 1e-12);
  Eigen::MatrixXd T = Eigen::MatrixXd::Ones(300, 3);
  T.col(1).setLinSpaced(300, 0.0, 1.0);
  VectorXd bad = VectorXd::Ones(300);
  bad(250) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(least_squares_tall(T, bad));
  EXPECT_FALSE(least_squares_tall(T, VectorXd::Ones(299)));
  Eigen::MatrixXd nan_matrix = T;
  nan_matrix(299, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(least_squares_tall(nan_matrix, VectorXd::Ones(300)));
}

// The tall form's reductions keep one order at every vector width: the solution of systems
// of several shapes (a partial last block, more columns than a dot product takes at once,
// a null direction, large and cancelling values) must be the same bits with the widest
// vectors the processor has and with two lanes (the width every processor has).
TEST(LeastSquares, TallFormGivesTheSameBitsAtEveryVectorWidth) {
  std::uint64_t state = 777;
  const auto uniform = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(state >> 11) / double(1ULL << 53) - 0.5;
  };
  struct Shape {
    Eigen::Index rows, cols;
    double scale;
  };
  for (const Shape sh : {Shape{100, 3, 1.0}, Shape{1001, 7, 1e6}, Shape{640, 30, 1e-3}}) {
    Eigen::MatrixXd A(sh.rows, sh.cols);
    VectorXd b(sh.rows);
    for (Eigen::Index i = 0; i < sh.rows; ++i) {
      for (Eigen::Index j = 0; j < sh.cols; ++j) A(i, j) = sh.scale * uniform() * (1.0 + double(j));
      b(i) = sh.scale * (uniform() + 1e3 * double(i % 7));
    }
    A.col(0) = A.col(1) + A.col(2);  // a null direction
    std::optional<VectorXd> narrow;
    const int before = qtz::simd::cap_lanes(2);
    narrow = least_squares_tall(A, b, 1e-9);
    qtz::simd::cap_lanes(before);
    const auto widest = least_squares_tall(A, b, 1e-9);
    ASSERT_TRUE(narrow && widest) << sh.rows << " x " << sh.cols;
    for (Eigen::Index c = 0; c < sh.cols; ++c)
      EXPECT_EQ(std::memcmp(&(*narrow)(c), &(*widest)(c), sizeof(double)), 0)
          << sh.rows << " x " << sh.cols << ", column " << c << " with "
          << qtz::simd::detected_lanes() << " lanes against 2";
  }
}

TEST(LeastSquares, TallFormFromRowsSolvesTheSystemItsRowsWrite) {
  // Rows computed on the fly from their index (a cubic in t and a season of three, the
  // right-hand side a noisy curve), short and long, against the stored system: the rows
  // must land where their index says, in every block and the partial last one.
  const auto value = [](Eigen::Index t, Eigen::Index c) {
    const double u = double(t) / 100.0;
    switch (c) {
      case 0:
        return 1.0;
      case 1:
        return u;
      case 2:
        return u * u;
      case 3:
        return u * u * u;
      case 4:
        return t % 3 == 0 ? 1.0 : 0.0;
      case 5:
        return t % 3 == 1 ? 1.0 : 0.0;
      default:
        return std::sin(double(t)) + 2.0 * u - 0.5 * u * u;
    }
  };
  constexpr Eigen::Index cols = 6;
  for (const Eigen::Index rows : {40, 70, 128, 1001}) {
    Eigen::MatrixXd A(rows, cols);
    VectorXd b(rows);
    for (Eigen::Index t = 0; t < rows; ++t) {
      for (Eigen::Index c = 0; c < cols; ++c) A(t, c) = value(t, c);
      b(t) = value(t, cols);
    }
    Eigen::Index written = 0;
    const TallRows rows_of = [&](Eigen::Index r0, Eigen::Index h, double* out, Eigen::Index ld) {
      for (Eigen::Index c = 0; c <= cols; ++c)
        for (Eigen::Index i = 0; i < h; ++i) out[c * ld + i] = value(r0 + i, c);
      written += h;
    };
    const auto ref = least_squares(A, b);
    const auto got = least_squares_tall(rows, cols, rows_of);
    ASSERT_TRUE(ref && got) << rows;
    EXPECT_EQ(written, rows);
    EXPECT_LT((*got - *ref).norm(), 1e-9 * (1.0 + ref->norm())) << rows;
    const auto stored = least_squares_tall(A, b);
    ASSERT_TRUE(stored);
    for (Eigen::Index c = 0; c < cols; ++c) EXPECT_EQ((*got)(c), (*stored)(c)) << rows;
  }
  // a value that is not finite, in the last (partial) block or the first one
  for (const Eigen::Index bad_row : {0, 999}) {
    const TallRows rows_of = [&](Eigen::Index r0, Eigen::Index h, double* out, Eigen::Index ld) {
      for (Eigen::Index c = 0; c < 3; ++c)
        for (Eigen::Index i = 0; i < h; ++i)
          out[c * ld + i] = r0 + i == bad_row && c == 1 ? std::numeric_limits<double>::infinity()
                                                        : double(c + (r0 + i) % 5);
    };
    EXPECT_FALSE(least_squares_tall(1001, 2, rows_of)) << bad_row;
  }
}
