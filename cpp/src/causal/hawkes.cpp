// Per-event loops of the Hawkes-process fit. Every parallel loop writes outputs owned by one
// iteration only (an event row or a type) and sums in a fixed order, so results do not depend
// on the number of threads.
#include "qtz/causal/hawkes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/common/threads.hpp"

namespace qtz::causal {

namespace {

// x^p; small whole exponents (the usual eta of 1, 2, 3) by multiplication, which is several
// times faster than std::pow and agrees with it to the last bits.
inline double power(double x, double p) {
  if (p == std::floor(p) && std::fabs(p) <= 8.0) {
    const int e = static_cast<int>(std::fabs(p));
    double r = 1.0;
    for (int i = 0; i < e; ++i) r *= x;
    return p < 0 ? 1.0 / r : r;
  }
  return std::pow(x, p);
}

}  // namespace

double hawkes_decay(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return beta * std::exp(-beta * u);
  return eta * beta * power(1.0 + beta * u, -eta - 1.0);
}

double hawkes_decay_integral(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return -std::exp(-beta * u);
  return -power(1.0 + beta * u, -eta);
}

double hawkes_dh_derivative(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return u * std::exp(-beta * u);
  return eta * u * power(1.0 + beta * u, -eta - 1.0);
}

double hawkes_ln_decay_derivative(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return -u;
  return -(eta + 1.0) * u / (1.0 + beta * u);
}

namespace {

double positive_root(double nu, double s, double n) {
  return (-s + std::sqrt(s * s + 4.0 * n * nu)) / (2.0 * nu);
}

void check_types(const std::uint64_t* types, Index n_events, Index n_types) {
  for (Index n = 0; n < n_events; ++n)
    if (types[n] >= static_cast<std::uint64_t>(n_types))
      throw std::out_of_range("event " + std::to_string(n) + " has type index " +
                              std::to_string(types[n]) + ", not below " + std::to_string(n_types));
}

void check_groups(const TypeGroups& g, Index n_events) {
  if (g.n_groups < 0 || (g.n_groups > 0 && (g.offsets == nullptr || g.offsets[0] != 0)))
    throw std::invalid_argument("type groups: bad offsets");
  for (Index k = 0; k < g.n_groups; ++k) {
    if (g.offsets[k + 1] < g.offsets[k]) throw std::invalid_argument("type groups: bad offsets");
    for (Index i = g.offsets[k]; i < g.offsets[k + 1]; ++i)
      if (g.order[i] < 0 || g.order[i] >= n_events)
        throw std::out_of_range("event index " + std::to_string(g.order[i]) +
                                " outside the sequence of " + std::to_string(n_events) + " events");
  }
}

void check_events(const HawkesEvents& ev) {
  if (ev.n_events < 0 || ev.nh < 0) throw std::invalid_argument("negative sequence size");
  check_types(ev.types, ev.n_events, ev.n_types);
}

// Threads of a loop of `events` x `nh` kernel evaluations (the core's policy,
// qtz/common/threads.hpp); a loop that gets one thread runs on the calling thread.
int threads_for(Index events, Index nh) {
  return qtz::thread_count(events * std::max<Index>(nh, 1));
}

bool worth_threads(Index events, Index nh) { return threads_for(events, nh) > 1; }

Index history_size(Index n, Index nh) { return n >= nh ? nh : n; }

// First history event of n (its history is first .. n - 1).
Index history_start(Index n, Index nh) { return n >= nh ? n - nh : 0; }

}  // namespace

double hawkes_prior_root(HawkesPrior p, double n, double s, double nu, double a, double b,
                         double old) noexcept {
  switch (p) {
    case HawkesPrior::gauss:
      return positive_root(nu, s, n);
    case HawkesPrior::gamma:
      return (n + a - 1.0) / (s + b);
    case HawkesPrior::gg:
      return positive_root(nu, s + b, n + a - 1.0);
    default:
      return old;
  }
}

void hawkes_initial_q(const double* timestamps, const std::uint64_t* types, Index n_events,
                      Index nh, Index n_types, HawkesKernel kernel, double eta, const double* beta,
                      double* qself, double* qhist) {
  if (n_events < 0 || nh < 0) throw std::invalid_argument("negative sequence size");
  check_types(types, n_events, n_types);
  const bool par = worth_threads(n_events, nh);
  const int nt = threads_for(n_events, nh);
#pragma omp parallel for schedule(static) if (par) num_threads(nt)
  for (Index n = 1; n < n_events; ++n) {
    const double b = beta[types[n]];
    const Index m = history_size(n, nh), first = history_start(n, nh);
    double* row = qhist + n * nh;
    double rowsum = 1.0;
    for (Index j = 0; j < m; ++j) {
      row[j] = hawkes_decay(kernel, b, timestamps[n] - timestamps[first + j], eta);
      rowsum += row[j];
    }
    qself[n] = 1.0 / rowsum;
    for (Index j = 0; j < m; ++j) row[j] /= rowsum;
  }
}

static void hawkes_update_q_core(bool check, const HawkesEvents& ev, HawkesKernel kernel,
                                 double eta, const double* mu, const double* beta, const double* a,
                                 Index a_cols, double* qself, double* qhist) {
  if (check) {
    check_events(ev);
    if (a_cols < ev.n_types) throw std::invalid_argument("impact matrix has too few columns");
  }
  const Index nh = ev.nh;
  const bool par = worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
#pragma omp parallel for schedule(static) if (par) num_threads(nt)
  for (Index n = 1; n < ev.n_events; ++n) {
    const std::uint64_t d = ev.types[n];
    const double b = beta[d];
    const double* arow = a + static_cast<Index>(d) * a_cols;
    const Index m = history_size(n, nh), first = history_start(n, nh);
    const double* lag = ev.delta + n * nh;
    double* row = qhist + n * nh;
    double lambda = 0.0;
    for (Index j = 0; j < m; ++j) {
      row[j] = arow[ev.types[first + j]] * hawkes_decay(kernel, b, lag[j], eta);
      lambda += row[j];
    }
    lambda = mu[d] + lambda;
    qself[n] = mu[d] / lambda;
    for (Index j = 0; j < m; ++j) row[j] /= lambda;
  }
}

static void hawkes_update_mu_core(bool check, HawkesPrior prior, const double* qself,
                                  const double* ddtt, Index n_events, const TypeGroups& groups,
                                  double nu, double a, double b, double* mu) {
  if (check) {
    check_groups(groups, n_events);
  }
  for (Index k = 0; k < groups.n_groups; ++k) {
    double t = 0.0, q = 0.0;
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      t += ddtt[groups.order[i]];
      q += qself[groups.order[i]];
    }
    mu[k] = hawkes_prior_root(prior, q, t, nu, a, b, mu[k]);
  }
}

static void hawkes_impact_coefficients_core(bool check, const HawkesEvents& ev,
                                            const Index* history_types, const TypeGroups& groups,
                                            HawkesKernel kernel, double eta, const double* beta,
                                            const double* qhist, Index rows, Index cols, double* q,
                                            double* h) {
  if (check) {
    if (ev.n_events < 0 || ev.nh < 0 || rows < 0 || cols < 0)
      throw std::invalid_argument("negative size");
    if (groups.n_groups < rows) throw std::invalid_argument("fewer event groups than rows");
    check_groups(groups, ev.n_events);
    if (history_types == nullptr && ev.nh > 0) check_types(ev.types, ev.n_events, ev.n_types);
  }
  const Index nh = ev.nh;
  const bool par = rows > 1 && worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
#pragma omp parallel for schedule(dynamic, 1) if (par) num_threads(nt)
  for (Index k = 0; k < rows; ++k) {
    double* qrow = q + k * cols;
    double* hrow = h + k * cols;
    std::fill(qrow, qrow + cols, 0.0);
    std::fill(hrow, hrow + cols, 0.0);
    const double b = beta[k];
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      const Index n = groups.order[i];
      const double* lag = ev.delta + n * nh;
      const double* prob = qhist + n * nh;
      const double gap = ev.ddtt[n];
      if (history_types != nullptr) {
        const Index* tp = history_types + n * nh;
        for (Index j = 0; j < nh; ++j) {
          const Index l = tp[j];
          if (l < 0 || l >= cols) continue;
          qrow[l] += prob[j];
          hrow[l] += hawkes_decay_integral(kernel, b, lag[j], eta) -
                     hawkes_decay_integral(kernel, b, lag[j] - gap, eta);
        }
      } else {
        const Index m = n >= 1 ? history_size(n, nh) : 0, first = history_start(n, nh);
        for (Index j = 0; j < m; ++j) {
          const Index l = static_cast<Index>(ev.types[first + j]);
          if (l >= cols) continue;
          qrow[l] += prob[j];
          hrow[l] += hawkes_decay_integral(kernel, b, lag[j], eta) -
                     hawkes_decay_integral(kernel, b, lag[j] - gap, eta);
        }
      }
    }
  }
}

Index hawkes_l0l2(const double* q, const double* h, Index k, double tau, double nu, double eps,
                  double* x, double* x_sparse, double* x_nol0, bool* strange) {
  if (k < 0) throw std::invalid_argument("negative size");
  const double ln_eps = std::log(eps);
  Index l0 = 0;
  bool odd = false;
  for (Index i = 0; i < k; ++i) {
    double root = (-h[i] + std::sqrt(h[i] * h[i] + (4.0 * nu) * q[i])) / (2 * nu);
    if (root < 0) root = 0.0;
    x_nol0[i] = root;
    double xi = root;
    if (root != 0.0) {  // NaN roots take part too, as they are not 0
      const double phi_root = q[i] * std::log(root) - h[i] * root - (0.5 * nu) * root * root;
      if (!std::isfinite(phi_root)) odd = true;
      const double phi_eps = q[i] * ln_eps - h[i] * eps - (0.5 * nu) * eps * eps;
      const double gain = phi_eps - phi_root + tau;
      if (root >= eps && gain > 0) xi = eps;
    }
    x[i] = xi;
    if (xi > eps) ++l0;
    x_sparse[i] = xi <= eps ? 0.0 : xi;
  }
  if (strange != nullptr) *strange = odd;
  return l0;
}

Index hawkes_l2_root(const double* q, const double* h, Index k, double nu, double* x) {
  if (k < 0) throw std::invalid_argument("negative size");
  Index nonzero = 0;
  for (Index i = 0; i < k; ++i) {
    x[i] = (-h[i] + std::sqrt(h[i] * h[i] + 4.0 * q[i] * nu)) / (2.0 * nu);
    if (x[i] != 0.0) ++nonzero;
  }
  return nonzero;
}

static void hawkes_update_beta_core(bool check, const HawkesEvents& ev, const Index* history_types,
                                    const TypeGroups& groups, HawkesKernel kernel, double eta,
                                    HawkesPrior prior, double nu, double a_shape, double b_rate,
                                    const double* a, Index a_cols, const double* qself,
                                    const double* qhist, double* beta) {
  if (check) {
    if (ev.n_events < 0 || ev.nh < 0) throw std::invalid_argument("negative sequence size");
    check_groups(groups, ev.n_events);
  }
  const Index nh = ev.nh;
  if (!check) {
  } else if (history_types == nullptr) {
    if (nh > 0) check_types(ev.types, ev.n_events, a_cols);
  } else {
    for (Index k = 0; k < groups.n_groups; ++k)
      for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
        const Index n = groups.order[i];
        for (Index j = 0; j < nh; ++j) {
          const Index l = history_types[n * nh + j];
          if (!std::isnan(ev.delta[n * nh + j]) && (l < 0 || l >= a_cols))
            throw std::out_of_range("history type index " + std::to_string(l) +
                                    " outside the impact matrix");
        }
      }
  }
  const bool par = groups.n_groups > 1 && worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
#pragma omp parallel for schedule(dynamic, 1) if (par) num_threads(nt)
  for (Index k = 0; k < groups.n_groups; ++k) {
    const double b = beta[k];
    const double* arow = a + k * a_cols;
    double n_k = 0.0, s_k = 0.0;
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      const Index n = groups.order[i];
      n_k += 1.0 - qself[n];
      const double* lag = ev.delta + n * nh;
      const double* prob = qhist + n * nh;
      const double gap = ev.ddtt[n];
      double d1 = 0.0, d2 = 0.0;
      auto add = [&](Index j, Index l) {
        d1 += hawkes_ln_decay_derivative(kernel, b, lag[j], eta) * prob[j];
        d2 += arow[l] * (hawkes_dh_derivative(kernel, b, lag[j], eta) -
                         hawkes_dh_derivative(kernel, b, lag[j] - gap, eta));
      };
      if (history_types != nullptr) {
        for (Index j = 0; j < nh; ++j)
          if (!std::isnan(lag[j])) add(j, history_types[n * nh + j]);
      } else {
        const Index m = n >= 1 ? history_size(n, nh) : 0, first = history_start(n, nh);
        for (Index j = 0; j < m; ++j) add(j, static_cast<Index>(ev.types[first + j]));
      }
      s_k += -d1 + d2;
    }
    beta[k] = hawkes_prior_root(prior, n_k, s_k, nu, a_shape, b_rate, beta[k]);
  }
}

static void hawkes_event_loglik_core(bool check, const HawkesEvents& ev, HawkesKernel kernel,
                                     double eta, const double* mu, const double* beta,
                                     const double* a, Index a_cols, double* sum_log,
                                     double* compensator) {
  if (check) {
    check_events(ev);
    if (a_cols < ev.n_types) throw std::invalid_argument("impact matrix has too few columns");
  }
  const Index nh = ev.nh;
  const Index n_events = std::max<Index>(ev.n_events, 1);
  std::vector<double> log_term(static_cast<std::size_t>(n_events), 0.0);
  std::vector<double> int_term(static_cast<std::size_t>(n_events), 0.0);
  const bool par = worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
#pragma omp parallel for schedule(static) if (par) num_threads(nt)
  for (Index n = 1; n < ev.n_events; ++n) {
    const std::uint64_t d = ev.types[n];
    const double b = beta[d];
    const double* arow = a + static_cast<Index>(d) * a_cols;
    const Index m = history_size(n, nh), first = history_start(n, nh);
    const double* lag = ev.delta + n * nh;
    const double gap = ev.ddtt[n];
    double excite = 0.0, integral = 0.0;
    for (Index j = 0; j < m; ++j) {
      const double aj = arow[ev.types[first + j]];
      excite += aj * hawkes_decay(kernel, b, lag[j], eta);
      integral += aj * (hawkes_decay_integral(kernel, b, lag[j], eta) -
                        hawkes_decay_integral(kernel, b, lag[j] - gap, eta));
    }
    log_term[n] = std::log(mu[d] + excite);
    int_term[n] = integral;
  }
  double l0 = 0.0, l1 = 0.0;
  for (Index n = 1; n < ev.n_events; ++n) {
    l0 += log_term[n];
    l1 = (l1 - ev.ddtt[n] * mu[ev.types[n]]) - int_term[n];
  }
  *sum_log = l0;
  *compensator = l1;
}

void hawkes_update_q(const HawkesEvents& ev, HawkesKernel kernel, double eta, const double* mu,
                     const double* beta, const double* a, Index a_cols, double* qself,
                     double* qhist) {
  hawkes_update_q_core(true, ev, kernel, eta, mu, beta, a, a_cols, qself, qhist);
}

void hawkes_update_mu(HawkesPrior prior, const double* qself, const double* ddtt, Index n_events,
                      const TypeGroups& groups, double nu, double a, double b, double* mu) {
  hawkes_update_mu_core(true, prior, qself, ddtt, n_events, groups, nu, a, b, mu);
}

void hawkes_impact_coefficients(const HawkesEvents& ev, const Index* history_types,
                                const TypeGroups& groups, HawkesKernel kernel, double eta,
                                const double* beta, const double* qhist, Index rows, Index cols,
                                double* q, double* h) {
  hawkes_impact_coefficients_core(true, ev, history_types, groups, kernel, eta, beta, qhist, rows,
                                  cols, q, h);
}

void hawkes_update_beta(const HawkesEvents& ev, const Index* history_types,
                        const TypeGroups& groups, HawkesKernel kernel, double eta,
                        HawkesPrior prior, double nu, double a_shape, double b_rate,
                        const double* a, Index a_cols, const double* qself, const double* qhist,
                        double* beta) {
  hawkes_update_beta_core(true, ev, history_types, groups, kernel, eta, prior, nu, a_shape, b_rate,
                          a, a_cols, qself, qhist, beta);
}

void hawkes_event_loglik(const HawkesEvents& ev, HawkesKernel kernel, double eta, const double* mu,
                         const double* beta, const double* a, Index a_cols, double* sum_log,
                         double* compensator) {
  hawkes_event_loglik_core(true, ev, kernel, eta, mu, beta, a, a_cols, sum_log, compensator);
}

HawkesFit::HawkesFit(const HawkesEvents& events, const Index* history_types,
                     const TypeGroups& groups, const HawkesFitSettings& settings)
    : ev_(events), history_types_(history_types), groups_(groups), s_(settings) {
  // everything that the per-step loops rely on is checked once here
  check_events(ev_);
  check_groups(groups_, ev_.n_events);
  const Index d = ev_.n_types;
  if (groups_.n_groups != d) throw std::invalid_argument("one event group per type expected");
  if (history_types_ == nullptr && ev_.n_events * ev_.nh > 0)
    throw std::invalid_argument("history types are required");
  for (Index i = 0; i < ev_.n_events * ev_.nh; ++i) {
    const Index l = history_types_[i];
    if (!std::isnan(ev_.delta[i]) && (l < 0 || l >= d))
      throw std::out_of_range("history type index " + std::to_string(l) + " outside the types");
  }
}

HawkesStep HawkesFit::iterate(double* mu, double* beta, double* a, double* q, double* h,
                              double* qself, double* qhist, double* x, double* x_sparse,
                              double* x_nol0) const {
  const Index d = ev_.n_types, dd = d * d;
  HawkesStep r;
  // baselines
  hawkes_update_mu_core(false, s_.mu_prior, qself, ev_.ddtt, ev_.n_events, groups_, s_.nu_mu,
                        s_.a_mu, s_.b_mu, mu);
  // impact matrix: coefficients from the history types, then the entrywise solve
  HawkesEvents by_history = ev_;
  by_history.types = nullptr;
  by_history.n_types = std::numeric_limits<Index>::max();
  hawkes_impact_coefficients_core(false, by_history, history_types_, groups_, s_.kernel,
                                  s_.kernel_eta, beta, qhist, d, d, q, h);
  if (s_.tau > 0) {
    r.l0norm = hawkes_l0l2(q, h, dd, s_.tau, s_.nu_a, s_.epsilon, x, x_sparse, x_nol0, &r.strange);
    std::copy(x, x + dd, a);
  } else {
    r.l0norm = hawkes_l2_root(q, h, dd, s_.nu_a, a);
  }
  // decays, with the history types read from the event types
  hawkes_update_beta_core(false, ev_, nullptr, groups_, s_.kernel, s_.kernel_eta, s_.beta_prior,
                          s_.nu_beta, s_.a_beta, s_.b_beta, a, d, qself, qhist, beta);
  // triggering probabilities and the event part of the log-likelihood in one pass: both read
  // the kernel at the same lags with the same parameters, and the intensity that normalises
  // the probabilities is the one whose logarithm enters the likelihood (summed in the same
  // order, so the result is the same to the last bit as two separate passes)
  const Index nh = ev_.nh, n_events = std::max<Index>(ev_.n_events, 1);
  std::vector<double> log_term(static_cast<std::size_t>(n_events), 0.0);
  std::vector<double> int_term(static_cast<std::size_t>(n_events), 0.0);
  const bool par = worth_threads(ev_.n_events, nh);
  const int nt = threads_for(ev_.n_events, nh);
#pragma omp parallel for schedule(static) if (par) num_threads(nt)
  for (Index n = 1; n < ev_.n_events; ++n) {
    const std::uint64_t k = ev_.types[n];
    const double b = beta[k];
    const double* arow = a + static_cast<Index>(k) * d;
    const Index m = history_size(n, nh), first = history_start(n, nh);
    const double* lag = ev_.delta + n * nh;
    const double gap = ev_.ddtt[n];
    double* row = qhist + n * nh;
    double lambda = 0.0, integral = 0.0;
    for (Index j = 0; j < m; ++j) {
      const double aj = arow[ev_.types[first + j]];
      row[j] = aj * hawkes_decay(s_.kernel, b, lag[j], s_.kernel_eta);
      lambda += row[j];
      integral += aj * (hawkes_decay_integral(s_.kernel, b, lag[j], s_.kernel_eta) -
                        hawkes_decay_integral(s_.kernel, b, lag[j] - gap, s_.kernel_eta));
    }
    lambda = mu[k] + lambda;
    qself[n] = mu[k] / lambda;
    for (Index j = 0; j < m; ++j) row[j] /= lambda;
    log_term[n] = std::log(lambda);
    int_term[n] = integral;
  }
  double l0 = 0.0, l1 = 0.0;
  for (Index n = 1; n < ev_.n_events; ++n) {
    l0 += log_term[n];
    l1 = (l1 - ev_.ddtt[n] * mu[ev_.types[n]]) - int_term[n];
  }
  r.sum_log = l0;
  r.compensator = l1;
  return r;
}

}  // namespace qtz::causal
