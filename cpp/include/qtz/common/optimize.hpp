#pragma once
// Small numerical optimisers shared by the models of the core.
//
//   nelder_mead_bounded  derivative-free local minimisation inside a box: a Nelder-Mead
//                        simplex whose trial points are projected (clamped) onto the box.
//                        Deterministic: the same objective and start give the same result.
//                        Its batched form scores several points per call (the points a
//                        step may need together) and takes the same steps.
//   least_squares        minimum-norm linear least squares, rank-deficient systems allowed.
//   bfgs_bounded         quasi-Newton (BFGS) minimisation of a smooth objective inside a
//                        box, with central-difference gradients, a backtracking (Armijo)
//                        line search on the projected step and the gradient components
//                        that push against an active bound dropped. Deterministic.
//
// Objectives take an Eigen vector and return a double; a non-finite value (NaN or inf)
// marks an unusable point and is never preferred to a finite one.
#include <Eigen/Dense>
#include <functional>
#include <optional>
#include <vector>

namespace qtz::common {

using Objective = std::function<double(const Eigen::VectorXd&)>;
// Scores every column of `points` (one point each) into values[0 .. points.cols()).
using BatchObjective =
    std::function<void(const Eigen::Ref<const Eigen::MatrixXd>& points, double* values)>;

// Closed box lower <= x <= upper (same size; lower <= upper elementwise).
struct Bounds {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;

  Eigen::Index size() const { return lower.size(); }
  // Clamps x onto the box, in place.
  void project(Eigen::VectorXd& x) const;
  // Box [lo, hi]^n.
  static Bounds uniform(Eigen::Index n, double lo, double hi);
};

struct NelderMeadSettings {
  // Initial simplex: start plus one vertex per dimension, moved by this fraction of the
  // box width along that dimension (inwards when the outward move leaves the box).
  double initial_step = 0.1;
  // Total number of objective evaluations allowed, the initial simplex included;
  // <= 0 means 200 per dimension.
  int max_evaluations = 0;
  // Stop when the spread of the simplex values is at most
  // relative_tolerance * |best value| + absolute_tolerance ...
  double relative_tolerance = 1e-4;
  double absolute_tolerance = 1e-15;
  // ... or when every vertex lies within this distance (max norm) of the best one.
  double min_simplex_size = 1e-6;
};

struct OptimizeResult {
  Eigen::VectorXd x;       // best point found (inside the bounds)
  double value = 0;        // objective at x (may be non-finite if no point was usable)
  int evaluations = 0;     // objective evaluations made
  bool converged = false;  // a tolerance was met (false: stopped by max_evaluations)
};

// Minimises f from `start` (projected onto the bounds first). Throws
// std::invalid_argument when the sizes of start and bounds differ, the dimension is 0,
// or a lower bound exceeds its upper bound.
OptimizeResult nelder_mead_bounded(const Objective& f, const Eigen::VectorXd& start,
                                   const Bounds& bounds, const NelderMeadSettings& settings = {});

// nelder_mead_bounded for an objective that scores several points in one call more
// cheaply than one after the other: the initial simplex is scored in one call, each
// shrink in one, and each step scores the four points it may need (reflection,
// expansion, outside and inside contraction; they depend on the simplex alone) in one.
// It takes the steps of nelder_mead_bounded (the same points, choices, stopping rule
// and result); `evaluations` counts the points that nelder_mead_bounded scores, the
// speculative ones left out. Same argument checks.
OptimizeResult nelder_mead_bounded_batched(const BatchObjective& f, const Eigen::VectorXd& start,
                                           const Bounds& bounds,
                                           const NelderMeadSettings& settings = {});

// nelder_mead_bounded_batched as a sequence of requests, for a caller that scores the
// points of several searches together: points() are the points to score next (columns),
// take() their values; when done(), result() is what nelder_mead_bounded_batched returns
// (speculative) or nelder_mead_bounded (not: one point per request after the initial
// simplex and except for shrinks). Same argument checks (in the constructor).
class NelderMeadSearch {
 public:
  NelderMeadSearch(const Eigen::VectorXd& start, const Bounds& bounds,
                   const NelderMeadSettings& settings = {}, bool speculative = true);
  bool done() const { return phase_ == Phase::Done; }
  // The points to score next (none when done()).
  Eigen::Ref<const Eigen::MatrixXd> points() const { return pts_.middleCols(first_, count_); }
  // The values of points(), in their order.
  void take(const double* values);
  const OptimizeResult& result() const { return res_; }
  // Look ahead (speculative searches only; from the next request on): each step's
  // request also holds the four points of the step after it should this one end in a
  // plain reflection, and where that step comes they are not asked for again. For a
  // caller whose cost is the number of requests and to whom four more points in one
  // cost little. The steps taken are the same.
  void set_lookahead(bool on) { lookahead_ = on && speculative_; }

 private:
  enum class Phase { Simplex, Step, Expand, Contract, Shrink, Done };
  void begin_step();
  void point(int q);
  void request(Eigen::Index first, Eigen::Index count);
  void finish_step(double value, int q);
  void shrink();
  void finish();
  void guess_next();
  bool known_step();

  Bounds bounds_;
  NelderMeadSettings settings_;
  bool speculative_;
  int max_evals_;
  double rel_;
  Eigen::Index d_, nv_;
  Eigen::MatrixXd sx_, pts_;
  std::vector<double> fx_, vals_;
  std::vector<Eigen::Index> ord_;
  Eigen::VectorXd c_, v_, gc_;  // centroid, trial point, centroid of the guessed step
  Eigen::Index ib_ = 0, isw_ = 0, iw_ = 0, first_ = 0, count_ = 0;
  double fr_ = 0;
  bool outside_ = false;
  bool lookahead_ = false;
  // The points of the step after this one guessed by look-ahead (in pts_ after the
  // step's own four while asked for), then with their values.
  Eigen::Index guessed_ = 0;
  Eigen::MatrixXd known_;
  double known_vals_[4] = {0, 0, 0, 0};
  bool has_known_ = false;
  Phase phase_ = Phase::Simplex;
  OptimizeResult res_;
};

struct QuasiNewtonSettings {
  int max_iterations = 100;
  // Central-difference step of the gradient, per coordinate.
  double gradient_step = 1e-5;
  // Stop when every projected gradient component is at most this in magnitude ...
  double gradient_tolerance = 1e-5;
  // ... or when an accepted step lowers the value by at most
  // value_tolerance * (|value| + 1).
  double value_tolerance = 1e-10;
};

// Minimises a smooth f from `start` (projected onto the bounds first). Same argument
// checks as nelder_mead_bounded. A point where f is not finite is treated as a failed
// line-search trial (the step is shortened).
OptimizeResult bfgs_bounded(const Objective& f, const Eigen::VectorXd& start, const Bounds& bounds,
                            const QuasiNewtonSettings& settings = {});

// Minimum-norm solution of min ||A x - b||_2 (complete orthogonal decomposition).
// Directions whose pivot is below relative_threshold times the largest one count as
// null (0: the decomposition's default, near machine precision); a larger threshold
// suits a matrix known only approximately, such as a finite-difference Jacobian.
// Returns nothing when A or b holds a non-finite value, the sizes do not match, or the
// solution is not finite.
std::optional<Eigen::VectorXd> least_squares(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                                             double relative_threshold = 0.0);
// The same for several right-hand sides at once (one column of B each; one
// decomposition of A).
std::optional<Eigen::MatrixXd> least_squares_columns(const Eigen::MatrixXd& A,
                                                     const Eigen::MatrixXd& B,
                                                     double relative_threshold = 0.0);

// least_squares for a tall A (many more rows than columns), cheaper: A and b are reduced
// to a triangle a block of rows at a time (Householder reflections of the block's rows
// and the triangle so far, which stay in cache), and the triangle is solved as
// least_squares solves A. The triangle has the singular values and column norms of A, so
// the answer is least_squares' up to rounding wherever the threshold tells the null
// directions plainly (a direction null only to rounding may fall on either side of the
// default threshold, here as there). Same checks as least_squares.
std::optional<Eigen::VectorXd> least_squares_tall(const Eigen::MatrixXd& A,
                                                  const Eigen::VectorXd& b,
                                                  double relative_threshold = 0.0);

// Writes rows [r0, r0 + h) of a tall system, A's columns and then b, column-major with
// leading dimension ld: column c of row r0 + i goes to out[c * ld + i].
using TallRows = std::function<void(Eigen::Index r0, Eigen::Index h, double* out, Eigen::Index ld)>;
// least_squares_tall of the rows x cols system whose rows `rows_of` writes, a block at a
// time (a system computed on the fly need not be stored whole); the answer is the same,
// bit for bit, as least_squares_tall's of the A and b so written.
std::optional<Eigen::VectorXd> least_squares_tall(Eigen::Index rows, Eigen::Index cols,
                                                  const TallRows& rows_of,
                                                  double relative_threshold = 0.0);

// Least squares against one matrix A for many right-hand sides that arrive one at a
// time: A is decomposed once (complete orthogonal decomposition, same thresholds as
// least_squares), each solve costs O(rows x cols).
class LeastSquaresSolver {
 public:
  LeastSquaresSolver() = default;  // not ok until reset()
  explicit LeastSquaresSolver(const Eigen::MatrixXd& A, double relative_threshold = 0.0);
  // Decomposes A in place of the current matrix, reusing the storage (a solver kept
  // between similar systems allocates once).
  void reset(const Eigen::MatrixXd& A, double relative_threshold = 0.0);
  // False when A holds a non-finite value.
  bool ok() const { return ok_; }
  // Minimum-norm solution for b; nothing when the solver is not ok, the size of b does
  // not match, b holds a non-finite value or the solution is not finite.
  std::optional<Eigen::VectorXd> solve(const Eigen::VectorXd& b) const;

 private:
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod_;
  Eigen::Index rows_ = 0;
  bool ok_ = false;
};

}  // namespace qtz::common
