#pragma once
// Internal to the engine (not installed): the least-squares initial state of a linear
// exponential-smoothing filter with one long season and no missing values, from the
// structure of its columns (season_state_solve.cpp). BATS (bats_fit.cpp) and additive
// Holt-Winters (holt_winters_initial_state.cpp) solve their initial states by it for
// seasons of at least kLongSeason; below, and where it declines, they solve the dense
// problem, which costs little there.
#include <Eigen/Dense>
#include <cstddef>
#include <vector>

namespace qtz::engine {

inline constexpr std::size_t kLongSeason = 48;

// The columns of the problem are the responses of the filter's predictions, with no
// data (every value 0), to a unit seasonal index at phase 0 (`season`) and to a unit
// trend (`trend`, or none): the other seasonal columns are that one delayed, and the
// level's is their sum, so the level is left out (0). solve() gives (trend, seasonal
// indices) minimising ||r - A x||.
class SeasonStateSolver {
 public:
  // False when the system is too short (n < 2 m) or singular to working precision.
  bool build(const std::vector<double>& season, const std::vector<double>* trend, std::size_t m);
  bool solve(const std::vector<double>& r, Eigen::VectorXd& x) const;

 private:
  std::vector<double> a_, trend_;
  std::size_t m_ = 0;
  Eigen::LDLT<Eigen::MatrixXd> ldlt_;
  bool ok_ = false;
};

}  // namespace qtz::engine
