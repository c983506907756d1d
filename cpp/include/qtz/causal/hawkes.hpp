#pragma once
// Multivariate Hawkes process with per-type baselines mu, per-type decays beta and an impact
// matrix A (row = affected type, column = triggering type), fitted by
// Minorization-Maximization. These are the per-event loops of the fit; the driver lives in
// the Python module.
//
// Event sequence conventions (all arrays row-major, caller-allocated):
// - n_events = N + 1 events in time order; event 0 is the genesis event (no history, no
//   likelihood term).
// - types[n]: type index of event n, below n_types.
// - the history of event n >= 1 is events n - m .. n - 1 with m = min(n, nh), oldest first;
//   delta[n * nh + j] is the lag to its j-th history event (NaN padded), ddtt[n] the gap to
//   event n - 1.
// - the kernel of every pair whose affected event has type k uses the decay beta[k].
// Every function throws std::out_of_range for a type or event index outside its range and
// std::invalid_argument for inconsistent sizes.

#include <cstdint>
#include <limits>

namespace qtz::causal {

using Index = std::int64_t;

// Filler of the history type matrix where an event has no j-th history event.
inline constexpr Index kTypeFiller = std::numeric_limits<Index>::max();

enum class HawkesKernel : int { exponential = 0, power = 1 };

// Closed form of the per-type baseline/decay update: the stationary point in b > 0 of
// n ln b - s b plus the log-density of the prior. `none` keeps the old value.
enum class HawkesPrior : int { none = 0, gauss = 1, gamma = 2, gg = 3 };

// Kernel phi(u), its indefinite integral G(u) over the lag, dG/dbeta, and d ln phi / dbeta
// less 1/beta.
double hawkes_decay(HawkesKernel k, double beta, double u, double eta) noexcept;
double hawkes_decay_integral(HawkesKernel k, double beta, double u, double eta) noexcept;
double hawkes_dh_derivative(HawkesKernel k, double beta, double u, double eta) noexcept;
double hawkes_ln_decay_derivative(HawkesKernel k, double beta, double u, double eta) noexcept;

// Stationary point of the prior-regularised per-type objective; `old` for HawkesPrior::none.
double hawkes_prior_root(HawkesPrior p, double n, double s, double nu, double a, double b,
                         double old) noexcept;

struct HawkesEvents {
  const std::uint64_t* types = nullptr;  // n_events
  Index n_events = 0;
  Index nh = 0;
  const double* delta = nullptr;  // n_events x nh
  const double* ddtt = nullptr;   // n_events
  Index n_types = 0;              // D
};

// Events of every type, event 0 left out: events of type k are order[offsets[k] ..
// offsets[k + 1]), offsets has n_groups + 1 entries.
struct TypeGroups {
  const Index* order = nullptr;
  const Index* offsets = nullptr;
  Index n_groups = 0;
};

// Initial triggering probabilities: kernel values at t(n) - t(h) with beta[types[n]], against a
// unit background weight. Writes qself[1..N] and the first min(n, nh) entries of every row
// n >= 1 of qhist; the rest is left alone.
void hawkes_initial_q(const double* timestamps, const std::uint64_t* types, Index n_events,
                      Index nh, Index n_types, HawkesKernel kernel, double eta, const double* beta,
                      double* qself, double* qhist);

// Triggering probabilities from mu, beta and A (n_types x a_cols); same layout as above.
void hawkes_update_q(const HawkesEvents& ev, HawkesKernel kernel, double eta, const double* mu,
                     const double* beta, const double* a, Index a_cols, double* qself,
                     double* qhist);

// Baselines: per group k, T = sum of ddtt and Q = sum of qself over its events; mu[k] becomes
// the prior root. mu has groups.n_groups entries.
void hawkes_update_mu(HawkesPrior prior, const double* qself, const double* ddtt, Index n_events,
                      const TypeGroups& groups, double nu, double a, double b, double* mu);

// Coefficients of the impact-matrix update for rows k < rows and columns l < cols:
// Q[k, l] = sum of qhist over the history positions of type l of the events of group k,
// H[k, l] = the same sum of G(delta) - G(delta - ddtt) at beta[k].
// With history_types (n_events x nh, kTypeFiller padded) the position types are read from it
// and every column is visited; without it the types come from ev.types over the first
// min(n, nh) positions (ev.types is then read only when nh > 0).
void hawkes_impact_coefficients(const HawkesEvents& ev, const Index* history_types,
                                const TypeGroups& groups, HawkesKernel kernel, double eta,
                                const double* beta, const double* qhist, Index rows, Index cols,
                                double* q, double* h);

// Epsilon-sparse L0-L2 maximiser of sum(q ln x - h x - nu/2 x^2) - tau ||x||_0, entrywise.
// Fills x, x_sparse and x_noL0 (each k values) and returns the number of entries of x above
// eps. *strange is set when an objective value at a non-zero root is NaN or infinite.
Index hawkes_l0l2(const double* q, const double* h, Index k, double tau, double nu, double eps,
                  double* x, double* x_sparse, double* x_nol0, bool* strange);

// Plain L2 maximiser of q ln x - h x - nu/2 x^2; returns the number of non-zero entries.
Index hawkes_l2_root(const double* q, const double* h, Index k, double nu, double* x);

// Decays: per group k, n_k = sum of (1 - qself) and S_k = sum of the qhist-weighted
// ln-kernel derivatives negated plus the A-weighted derivative of the kernel integral over
// (t(n-1), t(n)], at the entry value beta[k]; beta[k] becomes the prior root.
// With history_types the positions are those with a non-NaN lag (their types read from it);
// without it the first min(n, nh) positions with types from ev.types.
// a has a_cols columns and at least groups.n_groups rows.
void hawkes_update_beta(const HawkesEvents& ev, const Index* history_types,
                        const TypeGroups& groups, HawkesKernel kernel, double eta,
                        HawkesPrior prior, double nu, double a_shape, double b_rate,
                        const double* a, Index a_cols, const double* qself, const double* qhist,
                        double* beta);

// Event part of the log-likelihood: *sum_log = sum over n >= 1 of ln lambda_n, *compensator =
// minus the sum of ddtt[n] mu[d_n] and the A-weighted kernel integrals over (t(n-1), t(n)].
void hawkes_event_loglik(const HawkesEvents& ev, HawkesKernel kernel, double eta, const double* mu,
                         const double* beta, const double* a, Index a_cols, double* sum_log,
                         double* compensator);

// Settings of one fit, resolved once: the kernel, the closed forms of the baseline and decay
// updates (their strengths 0 where the prior is `none`) and the impact-matrix solve.
struct HawkesFitSettings {
  HawkesKernel kernel = HawkesKernel::exponential;
  double kernel_eta = 0.0;  // exponent of the power kernel (the exponential one ignores it)
  HawkesPrior mu_prior = HawkesPrior::none;
  double nu_mu = 0.0, a_mu = 0.0, b_mu = 0.0;
  HawkesPrior beta_prior = HawkesPrior::none;
  double nu_beta = 0.0, a_beta = 0.0, b_beta = 0.0;
  double nu_a = 0.0;     // L2 strength of the impact matrix
  double tau = 0.0;      // L0 strength; the L0-L2 solver runs only when tau > 0
  double epsilon = 0.0;  // epsilon-sparsity threshold of the solver
};

struct HawkesStep {
  Index l0norm = 0;
  bool strange = false;  // an objective value of the solver was NaN or infinite
  double sum_log = 0.0;
  double compensator = 0.0;
};

// One fit of an event sequence, prepared once: the events, the history type matrix and the
// type groups are checked at construction and referenced (not copied) by every step, so they
// must outlive the object. D = events.n_types, and the groups hold one group per type.
class HawkesFit {
 public:
  HawkesFit(const HawkesEvents& events, const Index* history_types, const TypeGroups& groups,
            const HawkesFitSettings& settings);

  // One Minorization-Maximization step, in place: baselines mu (D), the impact matrix a (D x D,
  // through the coefficients q and h and the solve; with tau > 0 the solver's x, x_sparse and
  // x_nol0, D x D each, are filled and a becomes x), decays beta (D), the triggering
  // probabilities qself and qhist, and the event part of the log-likelihood at the new values.
  HawkesStep iterate(double* mu, double* beta, double* a, double* q, double* h, double* qself,
                     double* qhist, double* x, double* x_sparse, double* x_nol0) const;

 private:
  HawkesEvents ev_;
  const Index* history_types_;
  TypeGroups groups_;
  HawkesFitSettings s_;
};

}  // namespace qtz::causal
