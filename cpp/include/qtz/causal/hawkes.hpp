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
// std::invalid_argument for inconsistent sizes or an array shorter than the sizes need.

#include <cstdint>
#include <limits>
#include <span>

#include "qtz/common/strided.hpp"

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

// Views of the boundary: every array a function reads or writes comes with its length (spans
// and strided matrix views), and every function checks the lengths it relies on against the
// sizes of the sequence (std::invalid_argument when one is too short).
using ConstDoubles = std::span<const double>;
using Doubles = std::span<double>;
using ConstTypes = std::span<const std::uint64_t>;
using ConstIndices = std::span<const Index>;
using Matrix = StridedView<double>;
using ConstMatrix = ConstView<double>;

struct HawkesEvents {
  ConstTypes types;  // n_events entries (may be empty where a function does not read them)
  Index n_events = 0;
  Index nh = 0;
  ConstDoubles delta;  // n_events x nh, row-major
  ConstDoubles ddtt;   // n_events entries (may be empty where a function does not read them)
  Index n_types = 0;   // D
};

// Events of every type, event 0 left out: events of type k are order[offsets[k] ..
// offsets[k + 1]); offsets has n_groups + 1 entries (none when there is no group).
struct TypeGroups {
  ConstIndices order;
  ConstIndices offsets;
  Index n_groups() const { return offsets.empty() ? 0 : static_cast<Index>(offsets.size()) - 1; }
};

// The decay kernel and its exponent (the exponential kernel ignores it).
struct HawkesKernelSpec {
  HawkesKernel kernel = HawkesKernel::exponential;
  double eta = 0.0;
};

// The closed form of a baseline or decay update: the prior and its strengths.
struct HawkesPriorSpec {
  HawkesPrior prior = HawkesPrior::none;
  double nu = 0.0;  // L2 strength
  double a = 0.0;   // Gamma shape
  double b = 0.0;   // Gamma rate
};

// Initial triggering probabilities: kernel values at t(n) - t(h) with beta[types[n]], against a
// unit background weight. n_events = timestamps.size() = types.size(), types below
// beta.size(). Writes qself[1..N] and the first min(n, nh) entries of every row n >= 1 of qhist
// (n_events x nh); the rest is left alone.
void hawkes_initial_q(ConstDoubles timestamps, ConstTypes types, Index nh, HawkesKernelSpec k,
                      ConstDoubles beta, Doubles qself, Doubles qhist);

// Triggering probabilities from mu, beta and A (at least n_types x n_types); same layout as
// above.
void hawkes_update_q(const HawkesEvents& ev, HawkesKernelSpec k, ConstDoubles mu, ConstDoubles beta,
                     ConstMatrix a, Doubles qself, Doubles qhist);

// Baselines: per group k, T = sum of ddtt and Q = sum of qself over its events; mu[k] becomes
// the prior root. qself and ddtt have one entry per event, mu one per group.
void hawkes_update_mu(HawkesPriorSpec p, ConstDoubles qself, ConstDoubles ddtt,
                      const TypeGroups& groups, Doubles mu);

// Coefficients of the impact-matrix update for the rows k < q.rows and columns l < q.cols:
// Q[k, l] = sum of qhist over the history positions of type l of the events of group k,
// H[k, l] = the same sum of G(delta) - G(delta - ddtt) at beta[k]. h has the shape of q.
// With history_types (n_events x nh, kTypeFiller padded) the position types are read from it
// and every column is visited; with none (an empty span) the types come from ev.types over the
// first min(n, nh) positions (ev.types is then read only when nh > 0).
void hawkes_impact_coefficients(const HawkesEvents& ev, ConstIndices history_types,
                                const TypeGroups& groups, HawkesKernelSpec k, ConstDoubles beta,
                                ConstDoubles qhist, Matrix q, Matrix h);

// Settings of the epsilon-sparse L0-L2 solve of the impact matrix.
struct HawkesSparsity {
  double tau = 0.0;      // L0 strength
  double nu = 0.0;       // L2 strength
  double epsilon = 0.0;  // threshold of the epsilon-sparsity
};

struct HawkesSolve {
  Index l0norm = 0;      // entries of x above epsilon
  bool strange = false;  // an objective value at a non-zero root was NaN or infinite
};

// Epsilon-sparse L0-L2 maximiser of sum(q ln x - h x - nu/2 x^2) - tau ||x||_0, entrywise.
// Fills x, x_sparse and x_nol0 (each of the length of q and h).
HawkesSolve hawkes_l0l2(ConstDoubles q, ConstDoubles h, HawkesSparsity s, Doubles x,
                        Doubles x_sparse, Doubles x_nol0);

// Plain L2 maximiser of q ln x - h x - nu/2 x^2 (x of the length of q and h); returns the
// number of non-zero entries.
Index hawkes_l2_root(ConstDoubles q, ConstDoubles h, double nu, Doubles x);

struct HawkesLoglik {
  double sum_log = 0.0;      // sum over n >= 1 of ln lambda_n
  double compensator = 0.0;  // minus the sum of ddtt[n] mu[d_n] and the A-weighted kernel
                             // integrals over (t(n-1), t(n)]
};

// Event part of the log-likelihood.
HawkesLoglik hawkes_event_loglik(const HawkesEvents& ev, HawkesKernelSpec k, ConstDoubles mu,
                                 ConstDoubles beta, ConstMatrix a);

// Settings of one fit, resolved once: the kernel, the closed forms of the baseline and decay
// updates (their strengths 0 where the prior is `none`) and the impact-matrix solve.
struct HawkesFitSettings {
  HawkesKernelSpec kernel;
  HawkesPriorSpec mu;
  HawkesPriorSpec beta;
  HawkesSparsity impact;  // the L0-L2 solver runs only when impact.tau > 0
};

// Decays: per group k, n_k = sum of (1 - qself) and S_k = sum of the qhist-weighted
// ln-kernel derivatives negated plus the A-weighted derivative of the kernel integral over
// (t(n-1), t(n)], at the entry value beta[k]; beta[k] becomes the prior root. The kernel and
// the prior are those of the settings (settings.kernel, settings.beta).
// With history_types (n_events x nh) the positions are those with a non-NaN lag (their types
// read from it); with none (an empty span) the first min(n, nh) positions with types from
// ev.types. a has at least one row per group and its columns cover every history type.
void hawkes_update_beta(const HawkesEvents& ev, ConstIndices history_types,
                        const TypeGroups& groups, const HawkesFitSettings& settings, ConstMatrix a,
                        ConstDoubles qself, ConstDoubles qhist, Doubles beta);

// The state one step updates in place. mu and beta: D entries; a: D x D (any strides, written
// in place); q and h: D x D row-major working coefficients; qself: one entry per event; qhist:
// n_events x nh; x, x_sparse, x_nol0: D x D each, filled when tau > 0 (may be empty otherwise).
struct HawkesState {
  Doubles mu;
  Doubles beta;
  Matrix a;
  Doubles q;
  Doubles h;
  Doubles qself;
  Doubles qhist;
  Doubles x;
  Doubles x_sparse;
  Doubles x_nol0;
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
  HawkesFit(const HawkesEvents& events, ConstIndices history_types, const TypeGroups& groups,
            const HawkesFitSettings& settings);

  // One Minorization-Maximization step, in place: baselines mu, the impact matrix a (through
  // the coefficients q and h and the solve; with tau > 0 the solver's x, x_sparse and x_nol0
  // are filled and a becomes x), decays beta, the triggering probabilities qself and qhist,
  // and the event part of the log-likelihood at the new values. Sizes are checked first.
  HawkesStep iterate(const HawkesState& state) const;

 private:
  HawkesEvents ev_;
  ConstIndices history_types_;
  TypeGroups groups_;
  HawkesFitSettings s_;
};

}  // namespace qtz::causal
