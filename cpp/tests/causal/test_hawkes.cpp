/*
 * Checks the building blocks of a Hawkes process fit against values worked by hand, then checks
 * that they combine correctly. Responsibilities split an event between the background (qself) and
 * its recent history (qhist); these feed the updates of baseline, impact matrix and decay, which
 * in turn feed the next responsibilities. History arrays are flat, with a row of fixed width per
 * event and NaN in unused slots. HawkesFit runs one such round in a single step, and a test
 * compares it bit for bit with the separate calls. The last test requires identical results for
 * one and four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qtz/causal/hawkes.hpp"
#include "qtz/common/threads.hpp"

namespace qtz::causal {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kExp = HawkesKernel::exponential;
constexpr auto kPow = HawkesKernel::power;
constexpr HawkesKernelSpec kExp2{kExp, 2}, kPow2{kPow, 2};

// Settings of a decay update: the kernel and the decay prior (the others left at their defaults).
HawkesFitSettings beta_settings(HawkesKernelSpec kernel, HawkesPriorSpec prior) {
  HawkesFitSettings s;
  s.kernel = kernel;
  s.beta = prior;
  return s;
}

// Two overloads tell inputs from outputs: a const vector gives a read-only view, a mutable one a
// view that can be written. Call sites use std::as_const to pick this one for a vector that is not
// const itself.
ConstMatrix square(const std::vector<double>& a, Index d) {
  return qtz::contiguous_view(a.data(), d, d);
}
Matrix square(std::vector<double>& a, Index d) { return qtz::contiguous_view(a.data(), d, d); }

TEST(HawkesKernels, HandWorkedValuesAtUnitLagAndDecay) {
  // With decay b, lag d and exponent c, the power kernel is b*c*(1 + b*d)^-(c + 1), here 2/8, and
  // its integral is -(1 + b*d)^-c, here -1/4. The log derivative leaves out the 1/b of the leading
  // factor, so it is -(c + 1)*d/(1 + b*d) = -1.5 and not -0.5.
  EXPECT_DOUBLE_EQ(hawkes_decay(kPow, 1, 1, 2), 0.25);
  EXPECT_DOUBLE_EQ(hawkes_decay_integral(kPow, 1, 1, 2), -0.25);
  EXPECT_DOUBLE_EQ(hawkes_dh_derivative(kPow, 1, 1, 2), 0.25);
  EXPECT_DOUBLE_EQ(hawkes_ln_decay_derivative(kPow, 1, 1, 2), -1.5);
  EXPECT_DOUBLE_EQ(hawkes_decay(kExp, 1, 1, 2), std::exp(-1.0));
  EXPECT_DOUBLE_EQ(hawkes_decay_integral(kExp, 1, 1, 2), -std::exp(-1.0));
  EXPECT_DOUBLE_EQ(hawkes_dh_derivative(kExp, 1, 1, 2), std::exp(-1.0));
  EXPECT_DOUBLE_EQ(hawkes_ln_decay_derivative(kExp, 1, 1, 2), -1.0);
  // zero lag: kernel at its peak, the integral at -1, the derivative of the integral 0
  EXPECT_DOUBLE_EQ(hawkes_decay(kPow, 0.5, 0, 2), 1.0);
  EXPECT_DOUBLE_EQ(hawkes_decay_integral(kExp, 3, 0, 2), -1.0);
  EXPECT_DOUBLE_EQ(hawkes_dh_derivative(kPow, 3, 0, 2), 0.0);
  EXPECT_TRUE(std::isnan(hawkes_decay(kExp, 1, kNaN, 2)));
}

TEST(HawkesPriorRoot, ClosedFormsOfTheBaselineUpdate) {
  // T = 10, Q = 5 with nu 0.1, a 1.001, b 0.01
  EXPECT_NEAR(hawkes_prior_root(HawkesPrior::gauss, 5, 10, 0.1, 1.001, 0.01, 0), 0.4975247, 1e-7);
  // The gamma prior gives (Q + a - 1) / (T + b) = 5.001 / 10.01. The gauss case above is the
  // positive root of nu*x^2 + T*x - Q = 0, and gg combines both: nu*x^2 + (T + b)*x - (Q + a - 1)
  // = 0.
  EXPECT_NEAR(hawkes_prior_root(HawkesPrior::gamma, 5, 10, 0.1, 1.001, 0.01, 0), 0.4996004, 1e-7);
  EXPECT_NEAR(hawkes_prior_root(HawkesPrior::gg, 5, 10, 0.1, 1.001, 0.01, 0), 0.4971315, 1e-7);
  // Without a prior the last argument comes back unchanged, even though Q / T would be 0.5.
  EXPECT_EQ(hawkes_prior_root(HawkesPrior::none, 5, 10, 0.1, 1.001, 0.01, 7.5), 7.5);
  // With no data the prior alone decides: 0.1*x^2 + 0.01*x - 0.01 = 0 has the positive root
  // 0.27016.
  EXPECT_NEAR(hawkes_prior_root(HawkesPrior::gg, 0, 0, 0.1, 1.01, 0.01, 0), 0.2701562, 1e-7);
}

// Events at 0 (type 0), 1 (type 1), 3 (type 0), Nh = 2.
struct Three {
  std::vector<std::uint64_t> types{0, 1, 0};
  std::vector<double> t{0, 1, 3};
  // One row of two lags per event, oldest history event first. Event 1 has one predecessor, so its
  // second slot is NaN; event 2 at time 3 lies 3 after event 0 and 2 after event 1.
  std::vector<double> delta{kNaN, kNaN, 1, kNaN, 3, 2};
  std::vector<double> ddtt{kNaN, 1, 2};
  std::vector<Index> types_of{kTypeFiller, kTypeFiller, 0, kTypeFiller, 0, 1};
  // Events sorted by type, with offsets marking where a type begins: event 2 for type 0, event 1
  // for type 1. Event 0 is left out because it has no history.
  std::vector<Index> order{2, 1};
  std::vector<Index> offsets{0, 1, 2};
  // The returned structs refer to the vectors of this object, so it must outlive them.
  HawkesEvents ev() const { return {types, 3, 2, delta, ddtt, 2}; }
  TypeGroups groups() const { return {order, offsets}; }
};

TEST(HawkesUpdateQ, ResponsibilitiesOfTwoTypes) {
  Three s;
  std::vector<double> mu{0.5, 0.25}, beta{1, 2}, a{0.2, 0.4, 0.6, 0.8};
  std::vector<double> qself{kNaN, 0, 0}, qhist(6, kNaN);
  hawkes_update_q(s.ev(), kExp2, mu, beta, square(std::as_const(a), 2), qself, qhist);
  // The row of a is the type of the event and the column the type of its history event. Event 1
  // has type 1 and follows an event of type 0, so it uses a[2] = 0.6 and the decay 2 of its own
  // type.
  const double l1 = 0.25 + 0.6 * 2 * std::exp(-2.0);
  EXPECT_NEAR(qself[1], 0.25 / l1, 1e-15);
  EXPECT_NEAR(qhist[2], 1.2 * std::exp(-2.0) / l1, 1e-15);
  EXPECT_TRUE(std::isnan(qhist[3]));
  const double l2 = 0.5 + 0.2 * std::exp(-3.0) + 0.4 * std::exp(-2.0);
  EXPECT_NEAR(qhist[4], 0.2 * std::exp(-3.0) / l2, 1e-15);
  EXPECT_NEAR(qhist[5], 0.4 * std::exp(-2.0) / l2, 1e-15);
  EXPECT_NEAR(qself[2] + qhist[4] + qhist[5], 1.0, 1e-15);
  EXPECT_TRUE(std::isnan(qself[0]));
}

TEST(HawkesInitialQ, UnitBackgroundAgainstKernelValues) {
  std::vector<std::uint64_t> types{0, 0, 0};
  std::vector<double> t{0, 1, 3}, beta{1}, qself{kNaN, 1, 1}, qhist(6, kNaN);
  hawkes_initial_q(t, types, 2, kExp2, beta, qself, qhist);
  EXPECT_NEAR(qself[1], 1 / (1 + std::exp(-1.0)), 1e-15);
  // The background counts as 1 and history event j as its plain kernel value, without baseline or
  // impact; dividing by their sum makes the shares add up to one.
  const double r = 1 + std::exp(-3.0) + std::exp(-2.0);
  EXPECT_NEAR(qhist[4], std::exp(-3.0) / r, 1e-15);
  EXPECT_NEAR(qhist[5], std::exp(-2.0) / r, 1e-15);
  EXPECT_TRUE(std::isnan(qhist[3]));
}

TEST(HawkesImpact, CoefficientsAgreeBetweenTheTwoHistoryForms) {
  Three s;
  std::vector<double> beta{1, 2}, qhist{kNaN, kNaN, 0.3, kNaN, 0.1, 0.2};
  // The outputs start at -1 so that an entry left unwritten, or added to instead of set, would
  // show.
  std::vector<double> q1(4, -1), h1(4, -1), q2(4, -1), h2(4, -1);
  hawkes_impact_coefficients(s.ev(), s.types_of, s.groups(), kExp2, beta, qhist, square(q1, 2),
                             square(h1, 2));
  hawkes_impact_coefficients(s.ev(), {}, s.groups(), kExp2, beta, qhist, square(q2, 2),
                             square(h2, 2));
  // row 0: event 2 with history 0 (type 0, lag 3) and 1 (type 1, lag 2), gap 2
  EXPECT_DOUBLE_EQ(q1[0], 0.1);
  EXPECT_DOUBLE_EQ(q1[1], 0.2);
  // The kernel is integrated over the gap before the event, hence the integral at the lag minus
  // the integral at lag minus gap: from 1 to 3 for history event 0, from 0 to 2 for history event
  // 1.
  EXPECT_NEAR(h1[0], -std::exp(-3.0) + std::exp(-1.0), 1e-15);
  EXPECT_NEAR(h1[1], -std::exp(-2.0) + 1.0, 1e-15);
  // row 1: event 1 with history 0 (type 0, lag 1), gap 1, beta 2
  EXPECT_DOUBLE_EQ(q1[2], 0.3);
  EXPECT_DOUBLE_EQ(q1[3], 0.0);
  EXPECT_NEAR(h1[2], 1 - std::exp(-2.0), 1e-15);
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(q1[i], q2[i]);
    EXPECT_DOUBLE_EQ(h1[i], h2[i]);
  }
}

TEST(HawkesL0L2, SwitchOffThresholdAtUnitRoot) {
  // q 1, h 0, nu 1, eps 0.01: root 1, switched off exactly when tau > ln 100 - 0.49995
  const std::vector<double> q{1}, h{0};
  double x, xs, xn;
  const Doubles X(&x, 1), XS(&xs, 1), XN(&xn, 1);
  // The score q*ln(x) - h*x - nu*x^2/2 is -0.5 at the root and about -4.60522 at eps, a gain of
  // 4.10522. Tau 4.10 is below that gain and keeps the entry; 4.11 is above it, so x falls to eps
  // and xs to 0 while xn still holds the root.
  const HawkesSolve kept = hawkes_l0l2(q, h, {4.10, 1, 0.01}, X, XS, XN);
  EXPECT_EQ(kept.l0norm, 1);
  EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_FALSE(kept.strange);
  EXPECT_EQ(hawkes_l0l2(q, h, {4.11, 1, 0.01}, X, XS, XN).l0norm, 0);
  EXPECT_DOUBLE_EQ(x, 0.01);
  EXPECT_DOUBLE_EQ(xs, 0.0);
  EXPECT_DOUBLE_EQ(xn, 1.0);
}

TEST(HawkesL0L2, ZeroRootsSmallRootsAndNaN) {
  std::vector<double> q{0, 0, 1e-6, kNaN}, h{1, -2, 1, 0}, x(4), xs(4), xn(4);
  // With tau 0 an entry is still treated as switched off when its root lies below eps: q = 1e-6
  // and h = 1 give a root near 1e-6, which stays in x while xs becomes 0. A NaN passes through to
  // x and is not counted in l0norm.
  const HawkesSolve r = hawkes_l0l2(q, h, {0.0, 1, 0.01}, x, xs, xn);
  const bool odd = r.strange;
  const Index l0 = r.l0norm;
  EXPECT_EQ(x[0], 0.0);
  EXPECT_DOUBLE_EQ(x[1], 2.0);  // -h / nu
  EXPECT_GT(x[2], 0.0);
  EXPECT_LT(x[2], 0.01);
  EXPECT_EQ(xs[2], 0.0);
  EXPECT_TRUE(std::isnan(x[3]));
  EXPECT_TRUE(odd);
  EXPECT_EQ(l0, 1);
}

TEST(HawkesL2Root, CountsNonZeroEntries) {
  std::vector<double> q{0, 4, 0}, h{1, 0, -1}, x(3);
  // The entries solve nu*x^2 + h*x - q = 0 for the larger root: x^2 + x = 0 gives 0, x^2 = 4 gives
  // 2, and x^2 - x = 0 gives 1.
  EXPECT_EQ(hawkes_l2_root(q, h, 1.0, x), 2);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
  EXPECT_DOUBLE_EQ(x[2], 1.0);
}

TEST(HawkesUpdateBeta, TwoFormsAgreeAndEmptyGroupTakesPriorMode) {
  Three s;
  std::vector<double> a{0.2, 0.4, 0.6, 0.8}, qself{kNaN, 0.7, 0.6};
  std::vector<double> qhist{kNaN, kNaN, 0.3, kNaN, 0.1, 0.3};
  std::vector<double> b1{1, 2}, b2{1, 2};
  const HawkesPriorSpec gamma{HawkesPrior::gamma, 0.1, 1.01, 0.01};
  // With a gamma prior the new decay is (n + a - 1) / (s0 + b), where n is the history share of
  // the type's events, 0.1 + 0.3 for event 2. The old decay enters through the exponentials in s0,
  // and the call overwrites it, so both forms need their own copy of the same start.
  hawkes_update_beta(s.ev(), {}, s.groups(), beta_settings(kExp2, gamma),
                     square(std::as_const(a), 2), qself, qhist, b1);
  hawkes_update_beta(s.ev(), s.types_of, s.groups(), beta_settings(kExp2, gamma),
                     square(std::as_const(a), 2), qself, qhist, b2);
  // type 0, event 2: n = 0.4, D1 = -(3*0.1 + 2*0.3), D2 = 0.2*3e^-3 + 0.4*(2e^-2 - 0)
  const double s0 = (3 * 0.1 + 2 * 0.3) + 0.2 * (3 * std::exp(-3.0) - 1 * std::exp(-1.0)) +
                    0.4 * 2 * std::exp(-2.0);
  EXPECT_NEAR(b1[0], (0.4 + 0.01) / (s0 + 0.01), 1e-14);
  EXPECT_NEAR(b1[0], b2[0], 1e-14);
  EXPECT_NEAR(b1[1], b2[1], 1e-14);
  // Equal offsets at the end leave type 1 without events, so its decay comes from the prior alone,
  // the same root as in the baseline test with no data.
  std::vector<Index> offsets{0, 1, 1};
  TypeGroups g{s.order, offsets};
  std::vector<double> b3{1, 2};
  hawkes_update_beta(s.ev(), {}, g, beta_settings(kExp2, {HawkesPrior::gg, 0.1, 1.01, 0.01}),
                     square(std::as_const(a), 2), qself, qhist, b3);
  EXPECT_NEAR(b3[1], 0.2701562, 1e-7);
}

// The decay update takes its kernel and prior from the decay fields of the fit's settings; the
// baseline prior and the solver settings beside them play no part.
TEST(HawkesUpdateBeta, ReadsTheDecayPriorOfTheSettings) {
  Three s;
  std::vector<double> a{0.2, 0.4, 0.6, 0.8}, qself{kNaN, 0.7, 0.6};
  std::vector<double> qhist{kNaN, kNaN, 0.3, kNaN, 0.1, 0.3};
  std::vector<double> beta{1, 2};
  HawkesFitSettings st = beta_settings(kExp2, {HawkesPrior::gamma, 0.1, 1.01, 0.01});
  // These values are far from the decay prior, so the result would move visibly if the update read
  // them.
  st.mu = {HawkesPrior::gauss, 5.0, 3.0, 7.0};
  st.impact = {1.0, 2.0, 0.5};
  hawkes_update_beta(s.ev(), {}, s.groups(), st, square(std::as_const(a), 2), qself, qhist, beta);
  const double s0 = (3 * 0.1 + 2 * 0.3) + 0.2 * (3 * std::exp(-3.0) - 1 * std::exp(-1.0)) +
                    0.4 * 2 * std::exp(-2.0);
  EXPECT_NEAR(beta[0], (0.4 + 0.01) / (s0 + 0.01), 1e-14);
}

TEST(HawkesLoglik, SingleEventExponentialAndPower) {
  std::vector<std::uint64_t> types{0, 0};
  std::vector<double> delta{kNaN, 1.0}, ddtt{kNaN, 1.0}, mu{0.5}, beta{1}, a{0.2};
  HawkesEvents ev{types, 2, 1, delta, ddtt, 1};
  HawkesLoglik l = hawkes_event_loglik(ev, kExp2, mu, beta, square(std::as_const(a), 1));
  // The intensity at the event is 0.5 + 0.2*e^-1 = 0.573576, whose logarithm is the first part.
  // The compensator is returned with its minus sign: -0.5 for the baseline over a gap of 1 and
  // -0.2*(1 - e^-1) for the kernel.
  EXPECT_NEAR(l.sum_log, -0.555865, 1e-6);
  EXPECT_NEAR(l.compensator, -0.626424, 1e-6);
  ddtt[1] = 0.5;
  l = hawkes_event_loglik(ev, kPow2, mu, beta, square(std::as_const(a), 1));
  EXPECT_NEAR(l.sum_log, -0.597837, 1e-6);
  // The gap is now shorter than the lag, so the kernel is integrated from 0.5 to 1, with 1/2.25
  // coming from (1 + 0.5)^-2 at the lower end.
  EXPECT_NEAR(l.compensator, -0.25 - 0.2 * (-0.25 + 1 / 2.25), 1e-12);
}

TEST(HawkesChecks, BadIndicesThrow) {
  Three s;
  s.types[1] = 5;
  std::vector<double> mu{1, 1}, beta{1, 1}, a(4, 1), qself(3), qhist(6);
  EXPECT_THROW(hawkes_update_q(s.ev(), kExp2, mu, beta, square(std::as_const(a), 2), qself, qhist),
               std::out_of_range);
  Three r;
  r.order[0] = 7;
  EXPECT_THROW(hawkes_update_mu({HawkesPrior::gauss, 0.1, 1, 1}, qself, r.ddtt, r.groups(), mu),
               std::out_of_range);
}

// Every array comes with its length, and a function refuses one shorter than the sequence needs
// instead of reading or writing past its end.
TEST(HawkesChecks, ShortArraysAreRefused) {
  const Three s;
  std::vector<double> mu{1, 1}, beta{1, 1}, a(4, 1), qself(3), qhist(6), q(4), h(4);
  const std::vector<double> short_mu{1}, short_q(2);
  std::vector<double> short_qhist(5), short_beta{1};
  EXPECT_THROW(
      hawkes_update_q(s.ev(), kExp2, short_mu, beta, square(std::as_const(a), 2), qself, qhist),
      std::invalid_argument);
  // A 1 by 1 impact matrix is too small for two types, although the vector behind it has four
  // values.
  EXPECT_THROW(hawkes_update_q(s.ev(), kExp2, mu, beta, square(std::as_const(a), 1), qself, qhist),
               std::invalid_argument);
  EXPECT_THROW(
      hawkes_update_q(s.ev(), kExp2, mu, beta, square(std::as_const(a), 2), qself, short_qhist),
      std::invalid_argument);
  EXPECT_THROW(hawkes_update_mu({}, qself, std::vector<double>(2), s.groups(), mu),
               std::invalid_argument);
  EXPECT_THROW(hawkes_update_beta(s.ev(), {}, s.groups(), beta_settings(kExp2, {}),
                                  square(std::as_const(a), 2), qself, qhist, short_beta),
               std::invalid_argument);
  EXPECT_THROW(hawkes_impact_coefficients(s.ev(), {}, s.groups(), kExp2, beta, short_qhist,
                                          square(q, 2), square(h, 2)),
               std::invalid_argument);
  EXPECT_THROW(hawkes_impact_coefficients(s.ev(), {}, s.groups(), kExp2, beta, qhist, square(q, 2),
                                          qtz::contiguous_view(h.data(), 2, 1)),
               std::invalid_argument);
  std::vector<double> x(4), xs(4), xn(3);
  EXPECT_THROW(hawkes_l0l2(q, h, {1, 1, 0.01}, x, xs, xn), std::invalid_argument);
  EXPECT_THROW(hawkes_l2_root(q, short_q, 1, x), std::invalid_argument);
  HawkesEvents cut = s.ev();
  cut.delta = cut.delta.first(5);
  EXPECT_THROW(hawkes_event_loglik(cut, kExp2, mu, beta, square(std::as_const(a), 2)),
               std::invalid_argument);
  HawkesFitSettings st;
  const HawkesFit fit(s.ev(), s.types_of, s.groups(), st);
  HawkesState state{mu, beta, square(a, 2), q, h, qself, short_qhist, x, xs, xn};
  EXPECT_THROW(fit.iterate(state), std::invalid_argument);
  state.qhist = qhist;
  state.a = qtz::contiguous_view(a.data(), 1, 4);
  EXPECT_THROW(fit.iterate(state), std::invalid_argument);
}

// A sequence large enough for the loops to run on several threads gives the same bits as one
// thread.
TEST(HawkesFit, OneStepEqualsTheUpdatesInTurnBitForBit) {
  const Three s;
  for (const double tau : {0.0, 1.1}) {
    HawkesFitSettings st;
    st.kernel = kPow2;
    st.mu = {HawkesPrior::gg, 0.1, 1.001, 0.01};
    st.beta = {HawkesPrior::gg, 0.1, 1.01, 0.01};
    st.impact = {tau, 0.1, 0.01};
    const HawkesFit fit(s.ev(), s.types_of, s.groups(), st);
    std::vector<double> mu{0.6, 0.4}, beta{0.6, 0.4}, a(4, 1.0), q(4), h(4), x(4), xs(4), xn(4);
    std::vector<double> qself{kNaN, 0.7, 0.5}, qhist{kNaN, kNaN, 0.3, kNaN, 0.2, 0.3};
    // Copies are taken first because iterate overwrites its arrays. The separate updates must keep
    // this order: baseline and impact sums from the old responsibilities and decays, then the
    // solve for a, decays from the new a, and last responsibilities and likelihood from the new
    // parameters.
    auto mu2 = mu, beta2 = beta, a2 = a, q2 = q, h2 = h, qself2 = qself, qhist2 = qhist;
    const HawkesStep r = fit.iterate({mu, beta, square(a, 2), q, h, qself, qhist, x, xs, xn});
    // the same step through the public updates
    hawkes_update_mu(st.mu, qself2, s.ddtt, s.groups(), mu2);
    // When types_of gives the type of a history event directly, the impact sums must not depend on
    // the event types or on their number, so both are blanked.
    HawkesEvents by_history = s.ev();
    by_history.types = {};
    by_history.n_types = std::numeric_limits<Index>::max();
    hawkes_impact_coefficients(by_history, s.types_of, s.groups(), kPow2, beta2, qhist2,
                               square(q2, 2), square(h2, 2));
    std::vector<double> x2(4), xs2(4), xn2(4);
    // A positive tau selects the solver with switch-off, tau 0 the plain root. Just the first
    // fills xs2, which is why xs is compared under the same condition.
    const Index l0 = tau > 0 ? hawkes_l0l2(q2, h2, st.impact, x2, xs2, xn2).l0norm
                             : hawkes_l2_root(q2, h2, 0.1, x2);
    a2 = x2;
    hawkes_update_beta(s.ev(), {}, s.groups(), beta_settings(kPow2, st.beta),
                       square(std::as_const(a2), 2), qself2, qhist2, beta2);
    // Responsibilities use the lags to history events and not the gap to the previous one, so an
    // empty ddtt has to be accepted here.
    HawkesEvents no_gaps = s.ev();
    no_gaps.ddtt = {};
    hawkes_update_q(no_gaps, kPow2, mu2, beta2, square(std::as_const(a2), 2), qself2, qhist2);
    const HawkesLoglik ll =
        hawkes_event_loglik(s.ev(), kPow2, mu2, beta2, square(std::as_const(a2), 2));
    const double sl = ll.sum_log, comp = ll.compensator;
    EXPECT_EQ(mu, mu2);
    EXPECT_EQ(beta, beta2);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(q, q2);
    EXPECT_EQ(h, h2);
    EXPECT_EQ(qself[1], qself2[1]);
    EXPECT_EQ(qhist[4], qhist2[4]);
    EXPECT_EQ(r.l0norm, l0);
    EXPECT_EQ(r.sum_log, sl);
    EXPECT_EQ(r.compensator, comp);
    if (tau > 0) {
      EXPECT_EQ(xs, xs2);
    }
  }
}

TEST(HawkesFit, ChecksTheSequenceOnce) {
  const Three s;
  HawkesFitSettings st;
  auto bad_types = s.types_of;
  bad_types[4] = 7;
  // The constructor itself must throw, before a step is run: type 7 does not exist among two
  // types, and event 9 below does not exist among three.
  EXPECT_THROW(HawkesFit(s.ev(), bad_types, s.groups(), st), std::out_of_range);
  auto bad_order = s.order;
  bad_order[0] = 9;
  const TypeGroups g{bad_order, s.offsets};
  EXPECT_THROW(HawkesFit(s.ev(), s.types_of, g, st), std::out_of_range);
  // Two offsets describe a single type while the sequence has two, a mismatch of sizes and not a
  // bad index.
  const TypeGroups one{s.order, ConstIndices(s.offsets).first(2)};
  EXPECT_THROW(HawkesFit(s.ev(), s.types_of, one, st), std::invalid_argument);
}

TEST(HawkesThreads, ResultsDoNotDependOnTheThreadCount) {
  constexpr Index n = 100000, nh = 24, d = 3;
  std::vector<std::uint64_t> types(n);
  std::vector<double> t(n), delta(n * nh), ddtt(n), qhist(n * nh), qself(n);
  std::mt19937_64 gen(3);
  std::exponential_distribution<double> gap(1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (Index i = 0; i < n; ++i) {
    types[i] = static_cast<std::uint64_t>(gen() % d);
    t[i] = i == 0 ? 0.0 : t[i - 1] + gap(gen);
    ddtt[i] = i == 0 ? kNaN : t[i] - t[i - 1];
    qself[i] = unit(gen);
    // Early events have fewer than nh predecessors: event 5 fills slots 0 to 4 from events 0 to 4
    // and the rest stay NaN. From event nh on, the row starts at event i - nh.
    const Index m = i >= nh ? nh : i, first = i >= nh ? i - nh : 0;
    for (Index j = 0; j < nh; ++j) {
      delta[i * nh + j] = j < m ? t[i] - t[first + j] : kNaN;
      qhist[i * nh + j] = j < m ? unit(gen) / nh : kNaN;
    }
  }
  std::vector<Index> order, offsets{0};
  for (Index k = 0; k < d; ++k) {
    for (Index i = 1; i < n; ++i)
      if (static_cast<Index>(types[i]) == k) order.push_back(i);
    offsets.push_back(static_cast<Index>(order.size()));
  }
  HawkesEvents ev{types, n, nh, delta, ddtt, d};
  TypeGroups g{order, offsets};
  std::vector<double> mu{0.2, 0.3, 0.4}, a{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  auto run = [&](int threads) {
    qtz::set_thread_limit(threads);
    // Each run gets fresh outputs and its own beta, since the decay update overwrites beta. That
    // update comes last so that the calls before it see the starting decays in both runs.
    std::vector<double> qs(n, kNaN), qh(n * nh, kNaN), q(d * d), h(d * d), beta{1.0, 1.5, 2.0};
    hawkes_update_q(ev, kPow2, mu, beta, square(std::as_const(a), d), qs, qh);
    hawkes_impact_coefficients(ev, {}, g, kPow2, beta, qhist, square(q, d), square(h, d));
    const HawkesLoglik ll = hawkes_event_loglik(ev, kPow2, mu, beta, square(std::as_const(a), d));
    const double l0 = ll.sum_log, l1 = ll.compensator;
    hawkes_update_beta(ev, {}, g, beta_settings(kPow2, {HawkesPrior::gg, 0.1, 1.01, 0.01}),
                       square(std::as_const(a), d), qself, qhist, beta);
    std::vector<double> all = qs;
    all.insert(all.end(), qh.begin(), qh.end());
    all.insert(all.end(), q.begin(), q.end());
    all.insert(all.end(), h.begin(), h.end());
    all.insert(all.end(), beta.begin(), beta.end());
    all.push_back(l0);
    all.push_back(l1);
    return all;
  };
  const int before = qtz::set_thread_limit(0);
  const auto one = run(1), many = run(4);
  // The earlier limit is restored before the assertions, because a failing ASSERT leaves the test
  // at once and later tests would inherit the limit of 4.
  qtz::set_thread_limit(before);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i)
    if (!(std::isnan(one[i]) && std::isnan(many[i]))) {
      ASSERT_EQ(one[i], many[i]) << i;
    }
}

}  // namespace
}  // namespace qtz::causal
