#pragma once
// Vector autoregression with intercept, fitted by least squares.
//
//   y_t = c + A_1 y_{t-1} + ... + A_p y_{t-p} + e_t      (y_t: k series)
//
// update(values, rows, k): appends `rows` observations (row-major, k values each; the
// first update fixes k >= 1, later ones must match; every value must be finite). The
// model keeps the newest history_length observations (0: all) and refits at the end
// of every update:
//   * largest order tried: p_max = floor(12 (n / 100)^(1/4)), lowered until the
//     regression at p_max has more rows than coefficients per equation
//     (n - p_max > k p_max + 1);
//   * the order p in 1..p_max minimising Akaike's criterion
//     ln det(Sigma_p) + 2 (k^2 p + k) / T, every order fitted on the same T = n - p_max
//     rows (Sigma_p: residual covariance, divided by T; from one Gram matrix);
//   * the coefficients at that order by least squares on all n - p rows (equation by
//     equation ordinary least squares, the same as the multivariate fit);
//   * the residual covariance divided by n - p - (k p + 1).
// is_initialized(): true once a fit exists (p_max >= 1 needs enough observations).
// forecast(h): the 1..h-step forecasts from the newest observations (h x k,
// row-major), by iterating the fitted recursion.
// fit_order(p) refits at a fixed order instead of the criterion's choice (until the
// next update).
#include <Eigen/Dense>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qtz/engine/serial.hpp"

namespace qtz::engine {

class Var {
 public:
  explicit Var(std::int64_t history_length = 0);  // < 0: std::invalid_argument

  void update(const double* values, std::size_t rows, std::size_t k);
  bool is_initialized() const { return order_ > 0; }
  void reset();
  void fit_order(int p);

  std::int64_t history_length() const { return history_length_; }
  std::size_t dimension() const { return k_; }
  std::size_t observation_count() const { return data_.size() / (k_ ? k_ : 1); }
  int order() const { return order_; }
  // Rows: equations; columns: 1 (intercept), then lag 1 (k columns), ..., lag p.
  const Eigen::MatrixXd& coefficients() const { return coef_; }
  const Eigen::MatrixXd& residual_covariance() const { return sigma_; }
  std::vector<double> forecast(std::int64_t steps) const;
  // The same matrices as flat row-major vectors (for binding layers).
  std::vector<double> coefficient_values() const;
  std::vector<double> residual_covariance_values() const;

  std::string serialise() const;
  static std::unique_ptr<Var> deserialise(const std::string& bytes);

 private:
  Eigen::MatrixXd observations() const;  // n x k
  void fit();
  void fit_at(const Eigen::MatrixXd& y, int p);

  std::int64_t history_length_;
  std::size_t k_ = 0;
  std::deque<double> data_;  // row-major observations, newest last
  int order_ = 0;
  Eigen::MatrixXd coef_;   // k x (1 + k p)
  Eigen::MatrixXd sigma_;  // k x k
};

std::unique_ptr<Var> make_var(std::int64_t history_length);

}  // namespace qtz::engine
