#pragma once
// Numerics of the ARIMA family: differencing and the unit-root test, the ARMA
// state-space form and its Kalman filter, estimation of one model and the order search.
//
// Conventions:
//   ARMA(p, q):  eta_t = phi_1 eta_{t-1} + ... + phi_p eta_{t-p}
//                        + e_t + theta_1 e_{t-1} + ... + theta_q e_{t-q},  e_t ~ N(0, sigma2)
//   Regression with ARMA errors on the differenced series w_t = (1 - B)^d y_t:
//                w_t = Z_t' beta + eta_t
//   where the columns of Z are the differenced regressors and, when the model has a
//   constant, a column of ones (the mean for d = 0, the drift for d = 1).
//
// State-space form (state dimension r = max(p, q + 1)):
//   alpha_{t+1} = T alpha_t + R e_{t+1},  eta_t = alpha_t[0],
//   T = [phi | shifted identity], R = (1, theta_1, ..., theta_{r-1}).
// The filter runs scaled by sigma2 (P in units of sigma2); the initial covariance is
// the stationary one, P0 = T P0 T' + R R' (doubling algorithm). Once the innovation
// variance has converged the filter switches to its steady state (fixed gain), so an
// update costs O(r) and a likelihood evaluation O(n r^2) at worst.
//
// Estimation of one (p, q, constant) model: starting values by the Hannan-Rissanen
// regressions, then the conditional sum of squares minimised, then the exact Gaussian
// likelihood (Kalman filter) maximised from there; beta is profiled out by generalised
// least squares inside every likelihood evaluation (the regressors are filtered with
// the same gains), so the optimiser only sees the ARMA parameters. Stationarity and
// invertibility are enforced by the parametrisation (partial autocorrelations in
// (-1, 1), Durbin-Levinson recursion); fits whose AR or MA roots lie within 1.005 of
// the unit circle are refused. The conditional sum of squares is minimised by the
// bounded Nelder-Mead, the likelihood by the bounded BFGS of qtz/common/optimize.hpp,
// both on the transformed parameters.
//
// Seasonal models: ARIMA(p, d, q)(P, D, Q)_m multiplies the polynomials,
//   phi(B) Phi(B^m) (1 - B)^d (1 - B^m)^D y_t = theta(B) Theta(B^m) e_t,
// and is filtered as the ARMA model of the expanded polynomials (degree p + mP and
// q + mQ; state dimension at most kMaxStateDim). Each factor is parametrised by its
// own partial autocorrelations, so the product is stationary and invertible; the
// root test applies to each factor (the seasonal one in z^m). The conditional sum of
// squares of a seasonal model is minimised by Levenberg-Marquardt on the transformed
// parameters (finite-difference derivatives).
#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qtz::engine::arima {

inline constexpr int kMaxOrder = 20;         // largest p or q accepted
inline constexpr int kDefaultMaxOrder = 5;   // what an automatic (negative) upper bound means
inline constexpr int kMaxDifference = 2;     // largest differencing order
inline constexpr int kMaxSeasonalOrder = 2;  // largest P or Q
inline constexpr int kMaxSeason = 366;       // longest season m of a seasonal model
inline constexpr int kMaxStateDim = 64;      // largest state of an expanded seasonal model
// Largest long-run gain of the ARMA part of a model whose differences have used up the
// unit roots at frequency zero (see SearchBounds::max_gain).
inline constexpr double kMaxGainAtLastDifference = 10.0;

// Seasonal part of a model: (P, Q) at lag m; m == 0 or P == Q == 0: none.
struct SeasonalOrder {
  int P = 0, Q = 0, m = 0;
  bool any() const { return m >= 2 && (P > 0 || Q > 0); }
};

// (1 - B)^d y: n - d values (empty when n <= d).
std::vector<double> difference(const std::vector<double>& y, int d);

// (1 - B^m)^D y: n - mD values (empty when n <= mD).
std::vector<double> seasonal_difference(const std::vector<double>& y, int D, int m);
// Coefficients delta_0..delta_{d + mD} of (1 - B)^d (1 - B^m)^D (delta_0 = 1).
std::vector<double> differencing_polynomial(int d, int D, int m);

// Strength of the season m in y, in [0, 1]: 1 - var(remainder) / var(season +
// remainder) of a decomposition: trend by the centred moving average of one season,
// season by the mean of each phase of the detrended series over the nearest seven
// cycles (a season that changes slowly stays a season). 0 when the series holds fewer
// than two full seasons and a half.
double seasonal_strength(const std::vector<double>& y, int m);
// Seasonal differences (0 or 1): 1 when the seasonal strength is at least 0.64.
int nsdiffs(const std::vector<double>& y, int m);

// Expanded polynomials of a seasonal model: AR coefficients a of
// 1 - sum a_k B^k = (1 - sum phi_i B^i)(1 - sum Phi_j B^{jm}), and MA coefficients of
// 1 + sum b_k B^k = (1 + sum theta_i B^i)(1 + sum Theta_j B^{jm}).
std::vector<double> expand_ar(const std::vector<double>& phi, const std::vector<double>& sphi,
                              int m);
std::vector<double> expand_ma(const std::vector<double>& theta, const std::vector<double>& stheta,
                              int m);

// Long-run variance of the deviations e (their mean removed): the autocovariances up to the
// lag trunc(4 (n/100)^0.25) in a Bartlett window, over n. Shared by the KPSS statistic and the
// standard error of a series' mean.
double bartlett_long_run_variance(const std::vector<double>& e);
// KPSS statistic of level stationarity (Bartlett window, lag trunc(4 (n/100)^0.25)).
double kpss_statistic(const double* y, std::size_t n);
// Number of differences (0..max_d) after which the KPSS test no longer rejects level
// stationarity at 5 % (critical value 0.463). Series shorter than 8 points after a
// difference, and constant series, are not differenced further.
int ndiffs(const std::vector<double>& y, int max_d);

// Partial autocorrelations (each in (-1, 1)) to AR coefficients (Durbin-Levinson).
std::vector<double> pacf_to_ar(const std::vector<double>& partials);
// The inverse; false when the coefficients are not stationary.
bool ar_to_pacf(const std::vector<double>& phi, std::vector<double>& partials);
// Smallest modulus of the roots of 1 - a_1 z - ... - a_k z^k (infinity for k = 0).
double min_root_modulus(const std::vector<double>& a);
// Long-run gain theta(1) / phi(1) = (1 + sum theta_j) / (1 - sum phi_i) of an ARMA
// part: what an innovation adds for good to the sum of the process's later values (1
// for white noise; it grows without bound as an AR root nears 1, infinity at one).
double long_run_gain(const std::vector<double>& phi, const std::vector<double>& theta);

// Kalman filter state of an ARMA process (scaled by sigma2).
struct ArmaFilter {
  std::vector<double> a;  // predicted state E[alpha_{t+1} | data to t], size r
  std::vector<double> P;  // its covariance, r x r row-major
  std::vector<double> K;  // last gain (used once steady)
  bool steady = false;
};

class ArmaStateSpace {
 public:
  ArmaStateSpace(const std::vector<double>& phi, const std::vector<double>& theta);
  int dim() const { return r_; }
  // Stationary start: a = 0, P = P0.
  void start(ArmaFilter& f) const;
  // Takes observation y (NaN: no observation). Returns the innovation v (NaN without an
  // observation) and its variance F (units of sigma2) through the arguments.
  void step(ArmaFilter& f, double y, double& v, double& F) const;
  // eta forecasts for 1..h steps ahead into out (size h).
  void forecast(const ArmaFilter& f, std::size_t h, double* out) const;
  // Psi weights psi_0..psi_{h-1} of the ARIMA(p, d, q) process.
  static std::vector<double> psi_weights(const std::vector<double>& phi,
                                         const std::vector<double>& theta, int d, std::size_t h);
  // The same for the differencing polynomial delta (see differencing_polynomial).
  static std::vector<double> psi_weights_delta(const std::vector<double>& phi,
                                               const std::vector<double>& theta,
                                               const std::vector<double>& delta, std::size_t h);

 private:
  friend struct LikelihoodWork;
  int r_;
  std::vector<double> phi_, R_;  // both padded to r
};

struct ArmaFit {
  int p = 0, q = 0;
  bool constant = false;
  std::vector<double> phi, theta;  // the non-seasonal factors
  SeasonalOrder seasonal;
  std::vector<double> sphi, stheta;  // the seasonal factors (P and Q coefficients)
  std::vector<double> beta;          // coefficients of Z's columns (constant last when present)
  double sigma2 = 0, loglik = 0, aicc = 0;
  std::size_t n = 0;  // observations used
  bool ok = false;
};

// Exact Gaussian likelihood fit of ARMA(p, q) errors of w regressed on Z (n x k, may
// have 0 columns; a column of ones is appended when `constant`). `extra_params`
// counts parameters estimated outside (for AICc).
ArmaFit fit_arma(const std::vector<double>& w, const Eigen::MatrixXd& Z, int p, int q,
                 bool constant, int extra_params = 0, SeasonalOrder seasonal = {});

struct SearchBounds {
  int p_min = 0, p_max = kDefaultMaxOrder, q_min = 0, q_max = kDefaultMaxOrder;
  bool allow_constant = true;
  // Series longer than this are searched on the conditional likelihood (CSS, all
  // candidates on the same observations); only the leaders are then fitted by exact
  // likelihood: those within refine_within AICc of the best (at most refine_count),
  // and further ones in order while none of them fits.
  std::size_t exact_search_max_n = 150;
  int refine_count = 2;
  double refine_within = 2.0;
  // Seasonal terms searched at lag m (m >= 2): P and Q up to P_max, Q_max (limited so
  // that the expanded state stays within kMaxStateDim). A seasonal search is always
  // screened by the conditional likelihood.
  int m = 0, P_max = 0, Q_max = 0;
  // Conditional fits only: every candidate is compared by its conditional AICc (the
  // screening above, whatever the length) after 1 iteration of its conditional fit,
  // the seasonal search moving one order at a time; the best one is fitted further
  // (8 iterations) and returned with its conditional
  // estimates (regression coefficients by least squares, sigma2 = SSR / nc, the
  // conditional likelihood) instead of an exact-likelihood fit. For models that only
  // need to be good forecasters quickly (the dynamic selection's candidate).
  bool conditional_only = false;
  // Fits whose ARMA part has a larger long-run gain (long_run_gain of the expanded
  // polynomials) are refused. Where the differences have used up the unit roots at
  // frequency zero (d + D = kMaxDifference), an AR part near a unit root there acts as
  // one difference more: the last innovation then moves the forecast's slope by the
  // gain times itself, and the forecasts bend away as a quadratic would, which no
  // allowed differencing order forecasts. There the fit sets kMaxGainAtLastDifference.
  double max_gain = std::numeric_limits<double>::infinity();
};

// Smallest number of observations that ARMA(p, q) with `k` further coefficients needs.
std::size_t min_observations(int p, int q, int k);

// Best model by AICc within the bounds (exhaustive for at most 12 candidates, stepwise
// from (2,2), (0,0), (1,0), (0,1) otherwise; orders too large for the data are
// skipped). A seasonal search is stepwise over (p, q, P, Q, constant) from
// (2,2)(1,1), (0,0)(0,0), (1,0)(1,0), (0,1)(0,1), moving each order and each pair of
// orders by one. Longer series are screened by the conditional AICc first (see
// SearchBounds); the model returned is always an exact likelihood fit, chosen by its
// exact AICc (conditional_only: the best conditional fit). Returns a fit with ok ==
// false when no candidate fits.
// Where the constant is allowed, candidates without it take part only when the mean of
// w less its least-squares fit on Z lies within 20 long-run standard errors of zero
// (within 2 where w is too short for any candidate with the constant): a level far
// from zero is no zero-mean process. The likelihoods are computed on w less its
// least-squares fit, so that a large level costs them no precision.
ArmaFit search_arma(const std::vector<double>& w, const Eigen::MatrixXd& Z,
                    const SearchBounds& bounds, int extra_params = 0);

}  // namespace qtz::engine::arima
