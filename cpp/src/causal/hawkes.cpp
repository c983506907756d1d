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
  // NaN and infinite exponents fail this test, and the bound of 8 keeps the loop short. A negative
  // exponent is handled by one division at the end: power(2, -3) multiplies up to 8 and returns
  // 1/8 = 0.125. With eta = 2 the power-law decay takes this path, as its exponent is -3.
  if (p == std::floor(p) && std::fabs(p) <= 8.0) {
    const int e = static_cast<int>(std::fabs(p));
    double r = 1.0;
    for (int i = 0; i < e; ++i) r *= x;
    return p < 0 ? 1.0 / r : r;
  }
  return std::pow(x, p);
}

}  // namespace

// Density of the delay u. Both forms integrate to one over u >= 0, so the size of an influence
// sits entirely in the impact matrix and beta only sets its shape. Any kernel other than
// exponential takes the power-law form, and eta matters only there. For beta = 1, eta = 1, u = 1
// that form gives 2^-2 = 0.25.
double hawkes_decay(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return beta * std::exp(-beta * u);
  return eta * beta * power(1.0 + beta * u, -eta - 1.0);
}

// Antiderivative of hawkes_decay in u, with the constant chosen so that it runs from -1 at u = 0
// up to 0 at infinity. Callers take differences, so the constant cancels. Power law with beta = 1,
// eta = 1 between lags 1 and 3: -1/4 + 1/2 = 0.25. A change to either kernel must be carried
// through this function and the two derivatives below.
double hawkes_decay_integral(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return -std::exp(-beta * u);
  return -power(1.0 + beta * u, -eta);
}

// Derivative of hawkes_decay_integral with respect to beta, not u. update_beta takes its
// difference over an interval to see how the integrated kernel reacts to beta.
double hawkes_dh_derivative(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return u * std::exp(-beta * u);
  return eta * u * power(1.0 + beta * u, -eta - 1.0);
}

// Derivative of ln hawkes_decay with respect to beta, without its 1/beta term. That term is common
// to both kernels, and update_beta accounts for it through the count n_k, which is what makes its
// closed-form step possible.
double hawkes_ln_decay_derivative(HawkesKernel k, double beta, double u, double eta) noexcept {
  if (k == HawkesKernel::exponential) return -u;
  return -(eta + 1.0) * u / (1.0 + beta * u);
}

namespace {

// Larger root of nu x^2 + s x - n = 0, the point where n / x - s - nu x vanishes. It maximises n
// ln x - s x - nu x^2 / 2 when n and nu are positive. nu is a divisor and must not be zero. For nu
// = 1, s = 1, n = 2 the result is (-1 + 3) / 2 = 1.
double positive_root(double nu, double s, double n) {
  return (-s + std::sqrt(s * s + 4.0 * n * nu)) / (2.0 * nu);
}

// Negative sizes become 0 instead of wrapping to a huge unsigned number.
std::size_t count(Index n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// A span of at least `need` entries, or std::invalid_argument naming it.
template <class Span>
void need(const Span& s, Index n, const char* what) {
  if (s.size() < count(n))
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(s.size()) +
                                " entries, " + std::to_string(n) + " needed");
}

// A lower bound only: a larger matrix passes, and the loops then use its leading part.
void need_matrix(const ConstMatrix& m, Index rows, Index cols, const char* what) {
  if (m.rows < rows || m.cols < cols)
    throw std::invalid_argument(std::string(what) + " is " + std::to_string(m.rows) + " x " +
                                std::to_string(m.cols) + ", at least " + std::to_string(rows) +
                                " x " + std::to_string(cols) + " needed");
}

// The loops index mu, beta and the impact matrix by event type without further tests, so this has
// to run before them.
void check_types(ConstTypes types, Index n_events, Index n_types) {
  need(types, n_events, "the event types");
  for (Index n = 0; n < n_events; ++n)
    if (types[n] >= static_cast<std::uint64_t>(n_types))
      throw std::out_of_range("event " + std::to_string(n) + " has type index " +
                              std::to_string(types[n]) + ", not below " + std::to_string(n_types));
}

// Group k is the slice offsets[k] .. offsets[k + 1] - 1 of order. With offsets {0, 2, 3} and order
// {0, 2, 1}, group 0 holds events 0 and 2 and group 1 holds event 1. Only ranges are tested; that
// group k lists the events of type k is a precondition.
void check_groups(const TypeGroups& g, Index n_events) {
  const Index n_groups = g.n_groups();
  if (n_groups > 0 && g.offsets[0] != 0) throw std::invalid_argument("type groups: bad offsets");
  for (Index k = 0; k < n_groups; ++k) {
    // Rising offsets from 0 keep each slice inside order once its end has been checked, so the
    // size test has to come before the first read of order.
    if (g.offsets[k + 1] < g.offsets[k]) throw std::invalid_argument("type groups: bad offsets");
    need(g.order, g.offsets[k + 1], "the type groups' event order");
    for (Index i = g.offsets[k]; i < g.offsets[k + 1]; ++i)
      if (g.order[i] < 0 || g.order[i] >= n_events)
        throw std::out_of_range("event index " + std::to_string(g.order[i]) +
                                " outside the sequence of " + std::to_string(n_events) + " events");
  }
}

void check_sizes(const HawkesEvents& ev) {
  // Signs are tested before the product: two negative sizes would multiply to a positive one, and
  // one negative size would count as 0 entries needed.
  if (ev.n_events < 0 || ev.nh < 0) throw std::invalid_argument("negative sequence size");
  need(ev.delta, ev.n_events * ev.nh, "the lag matrix");
}

void check_events(const HawkesEvents& ev) {
  check_sizes(ev);
  check_types(ev.types, ev.n_events, ev.n_types);
}

// Threads of a loop of `events` x `nh` kernel evaluations (the core's policy,
// qtz/common/threads.hpp); a loop that gets one thread runs on the calling thread.
int threads_for(Index events, Index nh) {
  // Without history each event still counts as one unit of work.
  return qtz::thread_count(events * std::max<Index>(nh, 1));
}

bool worth_threads(Index events, Index nh) { return threads_for(events, nh) > 1; }

// Number of filled history slots of event n. They start at slot 0 with the oldest event, so slot j
// is event first + j. With nh = 3, event 2 has 2 slots (events 0 and 1) and event 5 has 3 (events
// 2 to 4). Slots from this size up to nh are padding in the early rows.
Index history_size(Index n, Index nh) { return n >= nh ? nh : n; }

// First history event of n (its history is first .. n - 1).
Index history_start(Index n, Index nh) { return n >= nh ? n - nh : 0; }

}  // namespace

// Closed-form maximiser for one positive parameter, shared by the baselines and the decays. n is
// the weight of ln x and s the linear cost; the prior adds to them. gauss adds the quadratic cost
// nu, gamma shifts n by a - 1 and s by b, and gg does both. For gamma with n = 3, s = 4, a = 2, b
// = 1 the result is 4 / 5 = 0.8.
double hawkes_prior_root(HawkesPrior p, double n, double s, double nu, double a, double b,
                         double old) noexcept {
  switch (p) {
    case HawkesPrior::gauss:
      return positive_root(nu, s, n);
    case HawkesPrior::gamma:
      return (n + a - 1.0) / (s + b);
    case HawkesPrior::gg:
      return positive_root(nu, s + b, n + a - 1.0);
    // Any other prior leaves the parameter at its present value.
    default:
      return old;
  }
}

// Starting probabilities before any baseline or impact is known: the event itself gets weight 1
// and each history event its bare decay. With exponential decay, beta = 1 and one earlier event at
// lag 1, the weights 1 and 0.368 become 0.731 and 0.269. Event 0 and the padding slots are not
// written, so they keep what the caller put there.
void hawkes_initial_q(ConstDoubles timestamps, ConstTypes types, Index nh, HawkesKernelSpec k,
                      ConstDoubles beta, Doubles qself, Doubles qhist) {
  const Index n_events = static_cast<Index>(timestamps.size());
  if (nh < 0) throw std::invalid_argument("negative sequence size");
  if (types.size() != timestamps.size())
    throw std::invalid_argument("one event type per time stamp expected");
  // Bounding the types by the length of beta makes the lookup of beta in the loop valid.
  check_types(types, n_events, static_cast<Index>(beta.size()));
  need(qself, n_events, "qself");
  need(qhist, n_events * nh, "qhist");
  const bool par = worth_threads(n_events, nh);
  const int nt = threads_for(n_events, nh);
  const int threads = par ? nt : 1;
  qtz::parallel_for(n_events - 1, threads, qtz::even_chunk(n_events - 1, threads), [&](Index at) {
    // Event 0 has no history, so iteration 0 handles event 1.
    const Index n = at + 1;
    const double b = beta[types[n]];
    const Index m = history_size(n, nh), first = history_start(n, nh);
    double* row = qhist.data() + n * nh;
    // Starting at the weight 1 of the event itself keeps the divisor at 1 or more when the decays
    // are not negative, even with no history.
    double rowsum = 1.0;
    for (Index j = 0; j < m; ++j) {
      row[j] = hawkes_decay(k.kernel, b, timestamps[n] - timestamps[first + j], k.eta);
      rowsum += row[j];
    }
    qself[n] = 1.0 / rowsum;
    for (Index j = 0; j < m; ++j) row[j] /= rowsum;
  });
}

// Splits each event between the baseline and its history events in proportion to their share of
// the intensity, so qself[n] and the filled slots of row n sum to one. Rows of the impact matrix
// are the type being triggered, columns the triggering type. With mu = 0.2 and one history term of
// 0.3, the intensity is 0.5 and the shares are 0.4 and 0.6. Event 0 is not written.
void hawkes_update_q(const HawkesEvents& ev, HawkesKernelSpec k, ConstDoubles mu, ConstDoubles beta,
                     ConstMatrix a, Doubles qself, Doubles qhist) {
  check_events(ev);
  need(mu, ev.n_types, "mu");
  need(beta, ev.n_types, "beta");
  need_matrix(a, ev.n_types, ev.n_types, "the impact matrix");
  need(qself, ev.n_events, "qself");
  need(qhist, ev.n_events * ev.nh, "qhist");
  const Index nh = ev.nh;
  const bool par = worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
  const int threads = par ? nt : 1;
  qtz::parallel_for(ev.n_events - 1, threads, qtz::even_chunk(ev.n_events - 1, threads),
                    [&](Index at) {
                      const Index n = at + 1;
                      const std::uint64_t d = ev.types[n];
                      const double b = beta[d];
                      const Index m = history_size(n, nh), first = history_start(n, nh);
                      const double* lag = ev.delta.data() + n * nh;
                      double* row = qhist.data() + n * nh;
                      double lambda = 0.0;
                      for (Index j = 0; j < m; ++j) {
                        row[j] = a(static_cast<Index>(d), static_cast<Index>(ev.types[first + j])) *
                                 hawkes_decay(k.kernel, b, lag[j], k.eta);
                        lambda += row[j];
                      }
                      // mu is added last, after the history sum. hawkes_event_loglik and
                      // HawkesFit::iterate add in the same order, and floating-point sums agree to
                      // the last bit only if that stays so.
                      lambda = mu[d] + lambda;
                      qself[n] = mu[d] / lambda;
                      for (Index j = 0; j < m; ++j) row[j] /= lambda;
                    });
}

namespace {

// For each type, q is the expected number of events owed to the baseline and t the total length of
// the intervals that end at its events. Event 0 counts if a group lists it, and none of the
// probability loops writes its qself, so the caller must have set it.
void update_mu(HawkesPriorSpec p, ConstDoubles qself, ConstDoubles ddtt, const TypeGroups& groups,
               Doubles mu) {
  for (Index k = 0; k < groups.n_groups(); ++k) {
    double t = 0.0, q = 0.0;
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      t += ddtt[groups.order[i]];
      q += qself[groups.order[i]];
    }
    mu[k] = hawkes_prior_root(p.prior, q, t, p.nu, p.a, p.b, mu[k]);
  }
}

// Fills the two coefficients of each impact entry: q(k, l) is the expected number of type k events
// triggered by type l, and h(k, l) the kernel mass of type l history over the intervals that end
// at type k events. Entry (k, l) then enters the objective as q ln x - h x. Source types come from
// the history matrix if given, otherwise from the event types.
void impact_coefficients(const HawkesEvents& ev, ConstIndices history_types,
                         const TypeGroups& groups, HawkesKernelSpec kn, ConstDoubles beta,
                         ConstDoubles qhist, Matrix q, Matrix h) {
  const Index nh = ev.nh, rows = q.rows, cols = q.cols;
  const bool by_history = !history_types.empty();
  // The loop is split by row, so a single row cannot use more than one thread.
  const bool par = rows > 1 && worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
  const int threads = par ? nt : 1;
  qtz::parallel_for(rows, threads, 1, [&](Index k) {
    // Each row is cleared by the iteration that fills it, so the outputs need no preparation and
    // old values do not leak into the sums.
    for (Index l = 0; l < cols; ++l) q(k, l) = h(k, l) = 0.0;
    const double b = beta[k];
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      const Index n = groups.order[i];
      const double* lag = ev.delta.data() + n * nh;
      const double* prob = qhist.data() + n * nh;
      const double gap = ev.ddtt[n];
      if (by_history) {
        const Index* tp = history_types.data() + n * nh;
        for (Index j = 0; j < nh; ++j) {
          const Index l = tp[j];
          // Slots whose type lies outside the columns are skipped before their lag or probability
          // is used, which is how padding is passed over here.
          if (l < 0 || l >= cols) continue;
          q(k, l) += prob[j];
          // Kernel mass over the interval of length gap that ends at event n, seen from the
          // history event: delays from lag - gap to lag. Exponential with beta = 1, lag 2, gap 1
          // gives -0.135 + 0.368 = 0.233.
          h(k, l) += hawkes_decay_integral(kn.kernel, b, lag[j], kn.eta) -
                     hawkes_decay_integral(kn.kernel, b, lag[j] - gap, kn.eta);
        }
      } else {
        const Index m = n >= 1 ? history_size(n, nh) : 0, first = history_start(n, nh);
        for (Index j = 0; j < m; ++j) {
          const Index l = static_cast<Index>(ev.types[first + j]);
          if (l >= cols) continue;
          q(k, l) += prob[j];
          h(k, l) += hawkes_decay_integral(kn.kernel, b, lag[j], kn.eta) -
                     hawkes_decay_integral(kn.kernel, b, lag[j] - gap, kn.eta);
        }
      }
    }
  });
}

// Root of the plain L2 objective of one entry.
inline double l2_root(double q, double h, double nu) {
  // Same quadratic as positive_root. With q = 0 and h >= 0 the square root cancels h and the entry
  // is 0, which the nonzero counts rely on.
  return (-h + std::sqrt(h * h + 4.0 * q * nu)) / (2.0 * nu);
}

// One fixed-point step per type. The derivative of the objective is n_k / beta - s_k plus the
// prior's terms, where s_k itself depends on beta; it is evaluated at the old beta, and the rest
// is solved in closed form by hawkes_prior_root. Exponential, beta = 1, one event with qself 0.5,
// one slot with probability 0.5, impact 0.5, lag 2 and gap 2: n_k = 0.5, s_k = 1 + 0.135, and a
// gamma prior with a = 1, b = 0 gives 0.44.
void update_beta(const HawkesEvents& ev, ConstIndices history_types, const TypeGroups& groups,
                 HawkesKernelSpec kn, HawkesPriorSpec p, ConstMatrix a, ConstDoubles qself,
                 ConstDoubles qhist, Doubles beta) {
  const Index nh = ev.nh;
  const bool by_history = !history_types.empty();
  const bool par = groups.n_groups() > 1 && worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
  const int threads = par ? nt : 1;
  qtz::parallel_for(groups.n_groups(), threads, 1, [&](Index k) {
    // The old value serves the whole group; beta[k] is overwritten only after the last event has
    // been summed.
    const double b = beta[k];
    double n_k = 0.0, s_k = 0.0;
    for (Index i = groups.offsets[k]; i < groups.offsets[k + 1]; ++i) {
      const Index n = groups.order[i];
      // Expected share of the event that was triggered by history. Event 0 adds nothing only if
      // the caller keeps its qself at 1.
      n_k += 1.0 - qself[n];
      const double* lag = ev.delta.data() + n * nh;
      const double* prob = qhist.data() + n * nh;
      const double gap = ev.ddtt[n];
      double d1 = 0.0, d2 = 0.0;
      // d1 gathers the log-decay slopes weighted by probability, d2 the slopes of the integrated
      // kernel weighted by impact.
      auto add = [&](Index j, Index l) {
        d1 += hawkes_ln_decay_derivative(kn.kernel, b, lag[j], kn.eta) * prob[j];
        d2 += a(k, l) * (hawkes_dh_derivative(kn.kernel, b, lag[j], kn.eta) -
                         hawkes_dh_derivative(kn.kernel, b, lag[j] - gap, kn.eta));
      };
      // With a history matrix, a NaN lag marks an empty slot. It must be skipped before its type
      // is used as a column, and a single NaN would spoil the whole sum.
      if (by_history) {
        for (Index j = 0; j < nh; ++j)
          if (!std::isnan(lag[j])) add(j, history_types[n * nh + j]);
      } else {
        const Index m = n >= 1 ? history_size(n, nh) : 0, first = history_start(n, nh);
        for (Index j = 0; j < m; ++j) add(j, static_cast<Index>(ev.types[first + j]));
      }
      s_k += -d1 + d2;
    }
    beta[k] = hawkes_prior_root(p.prior, n_k, s_k, p.nu, p.a, p.b, beta[k]);
  });
}

// Sizes that the per-group loops read: qself, ddtt and qhist of every event of a group, the
// lag matrix and (with history types) the history type matrix.
void check_group_reads(const HawkesEvents& ev, ConstIndices history_types, ConstDoubles qself,
                       ConstDoubles qhist) {
  need(qself, ev.n_events, "qself");
  need(ev.ddtt, ev.n_events, "ddtt");
  need(qhist, ev.n_events * ev.nh, "qhist");
  if (!history_types.empty()) need(history_types, ev.n_events * ev.nh, "the history types");
}

}  // namespace

void hawkes_update_mu(HawkesPriorSpec p, ConstDoubles qself, ConstDoubles ddtt,
                      const TypeGroups& groups, Doubles mu) {
  // The number of events is taken from qself, so the group check covers ddtt only if both have one
  // length.
  if (qself.size() != ddtt.size())
    throw std::invalid_argument("qself and ddtt must have one entry per event");
  check_groups(groups, static_cast<Index>(qself.size()));
  need(mu, groups.n_groups(), "mu");
  update_mu(p, qself, ddtt, groups, mu);
}

void hawkes_impact_coefficients(const HawkesEvents& ev, ConstIndices history_types,
                                const TypeGroups& groups, HawkesKernelSpec k, ConstDoubles beta,
                                ConstDoubles qhist, Matrix q, Matrix h) {
  check_sizes(ev);
  if (q.rows < 0 || q.cols < 0) throw std::invalid_argument("negative size");
  if (h.rows != q.rows || h.cols != q.cols)
    throw std::invalid_argument("the coefficient matrices must have one shape");
  // There may be more groups than rows; the surplus groups are checked but not summed.
  if (groups.n_groups() < q.rows) throw std::invalid_argument("fewer event groups than rows");
  check_groups(groups, ev.n_events);
  need(beta, q.rows, "beta");
  need(ev.ddtt, ev.n_events, "ddtt");
  need(qhist, ev.n_events * ev.nh, "qhist");
  // History types need only a length check, because the loop skips those outside the columns.
  // Event types are read only when there is history to look up.
  if (!history_types.empty())
    need(history_types, ev.n_events * ev.nh, "the history types");
  else if (ev.nh > 0)
    check_types(ev.types, ev.n_events, ev.n_types);
  impact_coefficients(ev, history_types, groups, k, beta, qhist, q, h);
}

// Solves each entry on its own: q ln x - h x - nu x^2 / 2, less a price tau for exceeding eps.
// x_nol0 gets the root without the price, x the choice between root and eps, and x_sparse the same
// choice with values up to eps set to 0. With q = 1, h = 0, nu = 1, eps = 0.01 the root is 1,
// worth -0.5 against -4.605 at eps, so the entry drops to eps only if tau is above about 4.105.
HawkesSolve hawkes_l0l2(ConstDoubles q, ConstDoubles h, HawkesSparsity s, Doubles x,
                        Doubles x_sparse, Doubles x_nol0) {
  const Index k = static_cast<Index>(q.size());
  if (h.size() != q.size()) throw std::invalid_argument("q and h must have one length");
  need(x, k, "x");
  need(x_sparse, k, "x_sparse");
  need(x_nol0, k, "x_nol0");
  const double tau = s.tau, nu = s.nu, eps = s.epsilon;
  const double ln_eps = std::log(eps);
  HawkesSolve r;
  for (Index i = 0; i < k; ++i) {
    double root = (-h[i] + std::sqrt(h[i] * h[i] + (4.0 * nu) * q[i])) / (2 * nu);
    // A negative q can push the root below zero, where the logarithm is undefined. NaN fails the
    // comparison and passes through.
    if (root < 0) root = 0.0;
    x_nol0[i] = root;
    double xi = root;
    // A zero root is already below any positive eps and its logarithm is infinite, so there is
    // nothing to compare.
    if (root != 0.0) {  // NaN roots take part too, as they are not 0
      const double phi_root = q[i] * std::log(root) - h[i] * root - (0.5 * nu) * root * root;
      if (!std::isfinite(phi_root)) r.strange = true;
      const double phi_eps = q[i] * ln_eps - h[i] * eps - (0.5 * nu) * eps * eps;
      const double gain = phi_eps - phi_root + tau;
      // A root below eps stays as it is in x, since it pays no price. A NaN gain also keeps the
      // root.
      if (root >= eps && gain > 0) xi = eps;
    }
    x[i] = xi;
    // A value of exactly eps counts as zero, in line with x_sparse below.
    if (xi > eps) ++r.l0norm;
    x_sparse[i] = xi <= eps ? 0.0 : xi;
  }
  return r;
}

// Entrywise solve without the tau price; returns how many entries differ from exactly 0. With nu =
// 1 and h = 1, q = 2 gives 1 and is counted, while q = 0 gives 0 and is not.
Index hawkes_l2_root(ConstDoubles q, ConstDoubles h, double nu, Doubles x) {
  const Index k = static_cast<Index>(q.size());
  if (h.size() != q.size()) throw std::invalid_argument("q and h must have one length");
  need(x, k, "x");
  Index nonzero = 0;
  for (Index i = 0; i < k; ++i) {
    x[i] = l2_root(q[i], h[i], nu);
    if (x[i] != 0.0) ++nonzero;
  }
  return nonzero;
}

void hawkes_update_beta(const HawkesEvents& ev, ConstIndices history_types,
                        const TypeGroups& groups, const HawkesFitSettings& settings, ConstMatrix a,
                        ConstDoubles qself, ConstDoubles qhist, Doubles beta) {
  check_sizes(ev);
  check_groups(groups, ev.n_events);
  check_group_reads(ev, history_types, qself, qhist);
  need(beta, groups.n_groups(), "beta");
  const Index nh = ev.nh;
  if (history_types.empty()) {
    // Event types serve as columns of the impact matrix here, so they are bounded by its width.
    if (nh > 0) check_types(ev.types, ev.n_events, a.cols);
  } else {
    // Only rows of events listed in a group are read by update_beta, so only these are tested.
    // Slots with a NaN lag may hold any type.
    for (Index g = 0; g < groups.n_groups(); ++g)
      for (Index i = groups.offsets[g]; i < groups.offsets[g + 1]; ++i) {
        const Index n = groups.order[i];
        for (Index j = 0; j < nh; ++j) {
          const Index l = history_types[n * nh + j];
          if (!std::isnan(ev.delta[n * nh + j]) && (l < 0 || l >= a.cols))
            throw std::out_of_range("history type index " + std::to_string(l) +
                                    " outside the impact matrix");
        }
      }
  }
  // Zero columns are asked for because the type checks above already bound each column that is
  // read.
  need_matrix(a, groups.n_groups(), 0, "the impact matrix");
  update_beta(ev, history_types, groups, settings.kernel, settings.beta, a, qself, qhist, beta);
}

// Event part of the log-likelihood for events 1 onwards; event 0 contributes nothing. sum_log adds
// ln of the intensity at each event. compensator already carries its minus sign, so the two fields
// are added, not subtracted: gap 2, mu 0.1 and integral 0.3 contribute -0.2 - 0.3 = -0.5.
HawkesLoglik hawkes_event_loglik(const HawkesEvents& ev, HawkesKernelSpec kn, ConstDoubles mu,
                                 ConstDoubles beta, ConstMatrix a) {
  check_events(ev);
  need(mu, ev.n_types, "mu");
  need(beta, ev.n_types, "beta");
  need_matrix(a, ev.n_types, ev.n_types, "the impact matrix");
  need(ev.ddtt, ev.n_events, "ddtt");
  const Index nh = ev.nh;
  const Index n_events = std::max<Index>(ev.n_events, 1);
  // Threads store one term per event, and the sums are taken afterwards in event order on the
  // calling thread.
  std::vector<double> log_term(static_cast<std::size_t>(n_events), 0.0);
  std::vector<double> int_term(static_cast<std::size_t>(n_events), 0.0);
  const bool par = worth_threads(ev.n_events, nh);
  const int nt = threads_for(ev.n_events, nh);
  const int threads = par ? nt : 1;
  qtz::parallel_for(
      ev.n_events - 1, threads, qtz::even_chunk(ev.n_events - 1, threads), [&](Index at) {
        const Index n = at + 1;
        const std::uint64_t d = ev.types[n];
        const double b = beta[d];
        const Index m = history_size(n, nh), first = history_start(n, nh);
        const double* lag = ev.delta.data() + n * nh;
        const double gap = ev.ddtt[n];
        double excite = 0.0, integral = 0.0;
        for (Index j = 0; j < m; ++j) {
          const double aj = a(static_cast<Index>(d), static_cast<Index>(ev.types[first + j]));
          excite += aj * hawkes_decay(kn.kernel, b, lag[j], kn.eta);
          integral += aj * (hawkes_decay_integral(kn.kernel, b, lag[j], kn.eta) -
                            hawkes_decay_integral(kn.kernel, b, lag[j] - gap, kn.eta));
        }
        log_term[n] = std::log(mu[d] + excite);
        int_term[n] = integral;
      });
  HawkesLoglik r;
  double l0 = 0.0, l1 = 0.0;
  for (Index n = 1; n < ev.n_events; ++n) {
    l0 += log_term[n];
    // Baseline part first, then history part, grouped as in HawkesFit::iterate; another grouping
    // would change the last bits.
    l1 = (l1 - ev.ddtt[n] * mu[ev.types[n]]) - int_term[n];
  }
  r.sum_log = l0;
  r.compensator = l1;
  return r;
}

HawkesFit::HawkesFit(const HawkesEvents& events, ConstIndices history_types,
                     const TypeGroups& groups, const HawkesFitSettings& settings)
    : ev_(events), history_types_(history_types), groups_(groups), s_(settings) {
  // everything that the per-step loops rely on is checked once here
  check_events(ev_);
  check_groups(groups_, ev_.n_events);
  need(ev_.ddtt, ev_.n_events, "ddtt");
  const Index d = ev_.n_types;
  // Type, group, impact row and entries of mu and beta share one index in iterate, so the counts
  // must match exactly.
  if (groups_.n_groups() != d) throw std::invalid_argument("one event group per type expected");
  if (ev_.n_events * ev_.nh > 0) need(history_types_, ev_.n_events * ev_.nh, "the history types");
  for (Index i = 0; i < ev_.n_events * ev_.nh; ++i) {
    const Index l = history_types_[i];
    if (!std::isnan(ev_.delta[i]) && (l < 0 || l >= d))
      throw std::out_of_range("history type index " + std::to_string(l) + " outside the types");
  }
}

// One round of the fit, writing through the views in st. Order matters: the baselines and the
// impact matrix use the incoming probabilities, the impact matrix also the old beta, the decays
// the new impact matrix, and the last pass all the new parameters. The returned likelihood
// therefore belongs to the updated parameters, and qself and qhist are ready for the next call.
// They must hold valid probabilities before the first one, for example from hawkes_initial_q.
HawkesStep HawkesFit::iterate(const HawkesState& st) const {
  const Index d = ev_.n_types, dd = d * d;
  need(st.mu, d, "mu");
  need(st.beta, d, "beta");
  if (st.a.rows != d || st.a.cols != d)
    throw std::invalid_argument("the impact matrix must be " + std::to_string(d) + " x " +
                                std::to_string(d));
  need(st.q, dd, "q");
  need(st.h, dd, "h");
  need(st.qself, ev_.n_events, "qself");
  need(st.qhist, ev_.n_events * ev_.nh, "qhist");
  // The three solver buffers are used only with a positive tau; otherwise they may be empty.
  if (s_.impact.tau > 0) {
    need(st.x, dd, "x");
    need(st.x_sparse, dd, "x_sparse");
    need(st.x_nol0, dd, "x_nol0");
  }
  HawkesStep r;
  // baselines
  update_mu(s_.mu, st.qself, ev_.ddtt, groups_, st.mu);
  // impact matrix: coefficients from the history types, then the entrywise solve
  HawkesEvents by_history = ev_;
  by_history.types = {};
  by_history.n_types = std::numeric_limits<Index>::max();
  impact_coefficients(by_history, history_types_, groups_, s_.kernel, st.beta, st.qhist,
                      contiguous_view(st.q.data(), d, d), contiguous_view(st.h.data(), d, d));
  const Matrix a = st.a;
  if (s_.impact.tau > 0) {
    // hawkes_l0l2 takes its entry count from q, so longer buffers are cut to d * d.
    const HawkesSolve sol = hawkes_l0l2(st.q.first(count(dd)), st.h.first(count(dd)), s_.impact,
                                        st.x, st.x_sparse, st.x_nol0);
    r.l0norm = sol.l0norm;
    r.strange = sol.strange;
    // The matrix receives x, with eps in place of dropped entries, rather than x_sparse. An entry
    // of exactly 0 would give zero probabilities in the next round, hence q = 0, and with h >= 0
    // it would stay 0.
    for (Index i = 0; i < d; ++i)
      for (Index j = 0; j < d; ++j) a(i, j) = st.x[i * d + j];
  } else {
    for (Index i = 0; i < d; ++i)
      for (Index j = 0; j < d; ++j) {
        a(i, j) = l2_root(st.q[i * d + j], st.h[i * d + j], s_.impact.nu);
        if (a(i, j) != 0.0) ++r.l0norm;
      }
  }
  // decays, with the history types read from the event types
  update_beta(ev_, {}, groups_, s_.kernel, s_.beta, a, st.qself, st.qhist, st.beta);
  // triggering probabilities and the event part of the log-likelihood in one pass: both read
  // the kernel at the same lags with the same parameters, and the intensity that normalises
  // the probabilities is the one whose logarithm enters the likelihood (summed in the same
  // order, so the result is the same to the last bit as two separate passes)
  const Index nh = ev_.nh, n_events = std::max<Index>(ev_.n_events, 1);
  std::vector<double> log_term(static_cast<std::size_t>(n_events), 0.0);
  std::vector<double> int_term(static_cast<std::size_t>(n_events), 0.0);
  const bool par = worth_threads(ev_.n_events, nh);
  const int nt = threads_for(ev_.n_events, nh);
  const HawkesKernelSpec kn = s_.kernel;
  const int threads = par ? nt : 1;
  qtz::parallel_for(
      ev_.n_events - 1, threads, qtz::even_chunk(ev_.n_events - 1, threads), [&](Index at) {
        const Index n = at + 1;
        const std::uint64_t k = ev_.types[n];
        const double b = st.beta[k];
        const Index m = history_size(n, nh), first = history_start(n, nh);
        const double* lag = ev_.delta.data() + n * nh;
        const double gap = ev_.ddtt[n];
        double* row = st.qhist.data() + n * nh;
        double lambda = 0.0, integral = 0.0;
        for (Index j = 0; j < m; ++j) {
          const double aj = a(static_cast<Index>(k), static_cast<Index>(ev_.types[first + j]));
          row[j] = aj * hawkes_decay(kn.kernel, b, lag[j], kn.eta);
          lambda += row[j];
          integral += aj * (hawkes_decay_integral(kn.kernel, b, lag[j], kn.eta) -
                            hawkes_decay_integral(kn.kernel, b, lag[j] - gap, kn.eta));
        }
        lambda = st.mu[k] + lambda;
        st.qself[n] = st.mu[k] / lambda;
        // The row is normalised only after the sum is complete; the integral is built from aj and
        // is not affected.
        for (Index j = 0; j < m; ++j) row[j] /= lambda;
        log_term[n] = std::log(lambda);
        int_term[n] = integral;
      });
  double l0 = 0.0, l1 = 0.0;
  for (Index n = 1; n < ev_.n_events; ++n) {
    l0 += log_term[n];
    l1 = (l1 - ev_.ddtt[n] * st.mu[ev_.types[n]]) - int_term[n];
  }
  r.sum_log = l0;
  r.compensator = l1;
  return r;
}

}  // namespace qtz::causal
