// ARIMA: the state-space form of an ARMA model, its Kalman filter, forecasts and psi
// weights.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/arima_core.hpp"

namespace qtz::engine::arima {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSteadyTol = 1e-9;  // F - 1 below this: the filter is steady
}  // namespace

// The state has max(p, q + 1) entries, so it is never empty and a[0] and P[0] always exist. Both
// vectors are padded with zeros to that length: one AR and two MA coefficients give r_ = 3, phi_ =
// {phi1, 0, 0} and R_ = {1, theta1, theta2}.
ArmaStateSpace::ArmaStateSpace(const std::vector<double>& phi, const std::vector<double>& theta) {
  r_ = static_cast<int>(std::max(phi.size(), theta.size() + 1));
  phi_.assign(static_cast<std::size_t>(r_), 0.0);
  R_.assign(static_cast<std::size_t>(r_), 0.0);
  std::copy(phi.begin(), phi.end(), phi_.begin());
  R_[0] = 1.0;
  std::copy(theta.begin(), theta.end(), R_.begin() + 1);
}

void ArmaStateSpace::start(ArmaFilter& f) const {
  const Eigen::Index r = r_;
  Eigen::MatrixXd T = Eigen::MatrixXd::Zero(r, r);
  for (Eigen::Index i = 0; i < r; ++i) {
    T(i, 0) = phi_[static_cast<std::size_t>(i)];
    if (i + 1 < r) T(i, i + 1) = 1.0;
  }
  Eigen::Map<const Eigen::VectorXd> R(R_.data(), r);
  // Doubling: P = sum_k T^k R R' T'^k.
  Eigen::MatrixXd P = R * R.transpose();
  Eigen::MatrixXd A = T;
  // A holds T^(2^it), so each pass doubles the number of terms in P and few passes are needed even
  // for a slow decay. The finite check ends the loop when an explosive phi makes the powers
  // overflow.
  for (int it = 0; it < 64; ++it) {
    P += A * P * A.transpose();
    A = A * A;
    if (A.cwiseAbs().maxCoeff() < 1e-15 || !A.allFinite()) break;
  }
  f.a.assign(static_cast<std::size_t>(r_), 0.0);
  f.P.assign(static_cast<std::size_t>(r_ * r_), 0.0);
  for (Eigen::Index i = 0; i < r; ++i)
    for (Eigen::Index j = 0; j < r; ++j) f.P[static_cast<std::size_t>(i * r + j)] = P(i, j);
  f.K.assign(static_cast<std::size_t>(r_), 0.0);
  f.steady = false;
}

// On entry a and P predict y; on return a predicts the next value. v is the prediction error and F
// its variance relative to the error variance. For a missing y (NaN) F is still set, but v is NaN.
void ArmaStateSpace::step(ArmaFilter& f, double y, double& v, double& F) const {
  const std::size_t r = static_cast<std::size_t>(r_);
  double* a = f.a.data();
  double* P = f.P.data();
  F = f.steady ? 1.0 : P[0];
  if (std::isnan(y)) {
    v = kNaN;
    // prediction only
    const double a0 = a[0];
    // Works in place: a[0] is saved because it is overwritten first, and going upwards reads a[i +
    // 1] before it changes.
    for (std::size_t i = 0; i + 1 < r; ++i) a[i] = phi_[i] * a0 + a[i + 1];
    a[r - 1] = phi_[r - 1] * a0;
    if (!f.steady) {
      std::vector<double> M(r * r);
      for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < r; ++j)
          M[i * r + j] = phi_[i] * P[j] + (i + 1 < r ? P[(i + 1) * r + j] : 0.0);
      for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < r; ++j)
          P[i * r + j] = M[i * r] * phi_[j] + (j + 1 < r ? M[i * r + j + 1] : 0.0) + R_[i] * R_[j];
    } else {
      f.steady = false;  // a gap breaks the steady state; P was kept at its steady value
    }
    return;
  }
  v = y - a[0];
  if (!f.steady) {
    for (std::size_t i = 0; i < r; ++i) f.K[i] = P[i * r] / F;
  }
  const double* K = f.K.data();
  // filtered state, then prediction a = T a
  for (std::size_t i = 0; i < r; ++i) a[i] += K[i] * v;
  const double a0 = a[0];
  for (std::size_t i = 0; i + 1 < r; ++i) a[i] = phi_[i] * a0 + a[i + 1];
  a[r - 1] = phi_[r - 1] * a0;
  if (f.steady) return;
  // P_filt = P - K P[0,:] * ... ; P = T P_filt T' + R R'
  if (r <= static_cast<std::size_t>(kMaxOrder) + 1) {
    double Pf[kMaxOrder + 1][kMaxOrder + 1];
    // F is P[0], so the first row and column of Pf are zero up to rounding: the first state entry
    // is observed without noise. For an MA(1) with theta 0.5, F starts at 1.25, Pf[1][1] = 0.25 -
    // 0.25 / 1.25 = 0.05, and the next F is 1.05.
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t j = 0; j < r; ++j) Pf[i][j] = P[i * r + j] - P[i * r] * P[j] / F;
    double M[kMaxOrder + 1][kMaxOrder + 1];
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t j = 0; j < r; ++j)
        M[i][j] = phi_[i] * Pf[0][j] + (i + 1 < r ? Pf[i + 1][j] : 0.0);
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t j = 0; j < r; ++j)
        P[i * r + j] = M[i][0] * phi_[j] + (j + 1 < r ? M[i][j + 1] : 0.0) + R_[i] * R_[j];
  } else {
    // the states of seasonal models: the same recursion on heap workspace (P is
    // symmetric, so only its upper triangle is computed and mirrored)
    thread_local std::vector<double> Pf, M;
    // The buffers stay allocated between calls on a thread; each entry is overwritten before it is
    // read.
    Pf.resize(r * r);
    M.resize(r * r);
    const double P0inv = 1.0 / F;
    for (std::size_t i = 0; i < r; ++i) {
      const double pi0 = P[i * r] * P0inv;
      for (std::size_t j = 0; j < r; ++j) Pf[i * r + j] = P[i * r + j] - pi0 * P[j];
    }
    for (std::size_t i = 0; i < r; ++i) {
      const double ph = phi_[i];
      const double* next = i + 1 < r ? &Pf[(i + 1) * r] : nullptr;
      for (std::size_t j = 0; j < r; ++j) M[i * r + j] = ph * Pf[j] + (next ? next[j] : 0.0);
    }
    for (std::size_t i = 0; i < r; ++i) {
      const double* mi = &M[i * r];
      for (std::size_t j = i; j < r; ++j) {
        const double pij = mi[0] * phi_[j] + (j + 1 < r ? mi[j + 1] : 0.0) + R_[i] * R_[j];
        P[i * r + j] = pij;
        P[j * r + i] = pij;
      }
    }
  }
  // R_[0] = 1 adds 1 to P[0] on each update, so F cannot fall below 1 except by rounding. K must
  // be refreshed from the new P here, since steady steps update neither P nor K.
  if (P[0] - 1.0 < kSteadyTol) {
    f.steady = true;
    for (std::size_t i = 0; i < r; ++i) f.K[i] = P[i * r] / P[0];
  }
}

// Iterates a = T a on a copy, so the filter is left as it was. f.a already predicts the next
// value, hence out[0] is the one-step forecast; phi = 0.5 with a[0] = 2 gives 2, 1, 0.5.
void ArmaStateSpace::forecast(const ArmaFilter& f, std::size_t h, double* out) const {
  const std::size_t r = static_cast<std::size_t>(r_);
  std::vector<double> a = f.a;
  for (std::size_t k = 0; k < h; ++k) {
    out[k] = a[0];
    const double a0 = a[0];
    for (std::size_t i = 0; i + 1 < r; ++i) a[i] = phi_[i] * a0 + a[i + 1];
    a[r - 1] = phi_[r - 1] * a0;
  }
}

namespace {
// Psi weights psi_0..psi_{h-1} of theta(B) / poly(B) (poly[0] = 1).
std::vector<double> psi_of_polynomial(const std::vector<double>& poly,
                                      const std::vector<double>& theta, std::size_t h) {
  std::vector<double> psi(h, 0.0);
  for (std::size_t j = 0; j < h; ++j) {
    // Equates the coefficients of B^j: psi_j = theta_j - sum poly_i psi_{j-i}. With poly {1, -0.5}
    // and theta {0.4} the weights are 1, 0.9, 0.45.
    double v = j == 0 ? 1.0 : (j <= theta.size() ? theta[j - 1] : 0.0);
    for (std::size_t i = 1; i < poly.size() && i <= j; ++i) v -= poly[i] * psi[j - i];
    psi[j] = v;
  }
  return psi;
}
}  // namespace

std::vector<double> ArmaStateSpace::psi_weights(const std::vector<double>& phi,
                                                const std::vector<double>& theta, int d,
                                                std::size_t h) {
  // Full AR polynomial phi(B) (1 - B)^d as coefficients of u_t = sum c_i u_{t-i} + ...
  std::vector<double> poly(1, 1.0);  // 1 - sum phi_i B^i, as coefficients of B^i
  for (double ph : phi) poly.push_back(-ph);
  for (int k = 0; k < d; ++k) {
    // One pass multiplies by (1 - B): {1, -0.5} becomes {1, -1.5, 0.5}, whose weights without an
    // MA part, 1, 1.5, 1.75, climb towards 2 instead of dying out.
    std::vector<double> next(poly.size() + 1, 0.0);
    for (std::size_t i = 0; i < poly.size(); ++i) {
      next[i] += poly[i];
      next[i + 1] -= poly[i];
    }
    poly = next;
  }
  return psi_of_polynomial(poly, theta, h);
}

std::vector<double> ArmaStateSpace::psi_weights_delta(const std::vector<double>& phi,
                                                      const std::vector<double>& theta,
                                                      const std::vector<double>& delta,
                                                      std::size_t h) {
  // phi(B) delta(B) as coefficients of B^i
  std::vector<double> ar(phi.size() + 1, 0.0);
  ar[0] = 1.0;
  for (std::size_t i = 0; i < phi.size(); ++i) ar[i + 1] = -phi[i];
  // delta[0] has to be 1, because the recursion never reads poly[0] and takes it as 1. delta = {1,
  // -1} gives the same weights as psi_weights with d = 1.
  std::vector<double> poly(ar.size() + delta.size() - 1, 0.0);
  for (std::size_t i = 0; i < ar.size(); ++i)
    for (std::size_t j = 0; j < delta.size(); ++j) poly[i + j] += ar[i] * delta[j];
  return psi_of_polynomial(poly, theta, h);
}

}  // namespace qtz::engine::arima
