#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "arima_testing.hpp"
#include "qtz/engine/arima.hpp"
#include "qtz/engine/arima_core.hpp"
#include "qtz/engine/arima_process.hpp"
#include "qtz/engine/arimax.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {

// ARMA(p, q) sample of n points after a burn-in, with mean mu.
std::vector<double> simulate_arma(const std::vector<double>& phi, const std::vector<double>& theta,
                                  std::size_t n, unsigned seed, double mu = 0.0,
                                  double sigma = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  const std::size_t burn = 500;
  std::vector<double> eta(n + burn, 0.0), e(n + burn, 0.0);
  for (std::size_t t = 0; t < n + burn; ++t) {
    e[t] = g(rng);
    double v = e[t];
    for (std::size_t i = 0; i < phi.size() && i < t; ++i) v += phi[i] * eta[t - 1 - i];
    for (std::size_t j = 0; j < theta.size() && j < t; ++j) v += theta[j] * e[t - 1 - j];
    eta[t] = v;
  }
  std::vector<double> y(eta.begin() + burn, eta.end());
  for (double& v : y) v += mu;
  return y;
}

std::vector<double> integrate(const std::vector<double>& w, double start) {
  std::vector<double> y(w.size());
  double level = start;
  for (std::size_t t = 0; t < w.size(); ++t) y[t] = (level += w[t]);
  return y;
}

}  // namespace

TEST(ArimaCore, ParametrisationAndRoots) {
  // partial autocorrelations <-> AR coefficients, both ways
  std::vector<double> part{0.5, -0.3, 0.2};
  std::vector<double> phi = arima::pacf_to_ar(part), back;
  ASSERT_TRUE(arima::ar_to_pacf(phi, back));
  for (std::size_t i = 0; i < part.size(); ++i) EXPECT_NEAR(back[i], part[i], 1e-12);
  // AR(2) from partials (0.5, -0.3): phi2 = -0.3, phi1 = 0.5 - (-0.3)(0.5) = 0.65
  std::vector<double> two = arima::pacf_to_ar({0.5, -0.3});
  EXPECT_NEAR(two[0], 0.65, 1e-12);
  EXPECT_NEAR(two[1], -0.3, 1e-12);
  EXPECT_FALSE(arima::ar_to_pacf({1.2}, back));
  // 1 - 0.5 z has its root at 2; 1 - z + 0.25 z^2 = (1 - 0.5 z)^2
  EXPECT_NEAR(arima::min_root_modulus({0.5}), 2.0, 1e-9);
  EXPECT_NEAR(arima::min_root_modulus({1.0, -0.25}), 2.0, 1e-6);
  EXPECT_TRUE(std::isinf(arima::min_root_modulus({})));
}

TEST(ArimaCore, UnitRootTestChoosesTheDifferencingOrder) {
  const auto noise = simulate_arma({}, {}, 400, 11);
  const auto walk = integrate(noise, 10.0);
  const auto twice = integrate(walk, 0.0);
  EXPECT_EQ(arima::ndiffs(noise, 2), 0);
  EXPECT_EQ(arima::ndiffs(walk, 2), 1);
  EXPECT_EQ(arima::ndiffs(twice, 2), 2);
  EXPECT_EQ(arima::ndiffs(std::vector<double>(50, 3.0), 2), 0);  // constant
}

TEST(ArimaCore, ExactLikelihoodOfAnAr1MatchesTheClosedForm) {
  const auto y = simulate_arma({0.7}, {}, 300, 5);
  arima::ArmaFit f = arima::fit_arma(y, Eigen::MatrixXd(300, 0), 1, 0, false);
  ASSERT_TRUE(f.ok);
  const double phi = f.phi[0], s2 = f.sigma2;
  const double n = 300;
  double ss = (1 - phi * phi) * y[0] * y[0];
  for (std::size_t t = 1; t < y.size(); ++t)
    ss += (y[t] - phi * y[t - 1]) * (y[t] - phi * y[t - 1]);
  const double ll = -0.5 * n * std::log(2 * std::numbers::pi * s2) + 0.5 * std::log(1 - phi * phi) -
                    ss / (2 * s2);
  EXPECT_NEAR(f.loglik, ll, 1e-6);
  EXPECT_NEAR(s2, ss / n, 1e-9);  // sigma2 is the profiled one
  // and it is the maximum: the closed-form score in phi is ~0 (checked numerically)
  auto ll_at = [&](double ph) {
    double s = (1 - ph * ph) * y[0] * y[0];
    for (std::size_t t = 1; t < y.size(); ++t) s += (y[t] - ph * y[t - 1]) * (y[t] - ph * y[t - 1]);
    return -0.5 * n * std::log(s / n) + 0.5 * std::log(1 - ph * ph);
  };
  EXPECT_GE(ll_at(phi) + 1e-6, ll_at(phi + 0.002));
  EXPECT_GE(ll_at(phi) + 1e-6, ll_at(phi - 0.002));

  // with a mean (a regression column filtered alongside the data): the closed form at
  // the fitted mean, which is the GLS mean for the fitted phi
  std::vector<double> z = y;
  for (double& v : z) v += 40.0;
  arima::ArmaFit g = arima::fit_arma(z, Eigen::MatrixXd(300, 0), 1, 0, true);
  ASSERT_TRUE(g.ok);
  const double ph = g.phi[0], mu = g.beta.at(0);
  double s = (1 - ph * ph) * (z[0] - mu) * (z[0] - mu);
  double num = (1 - ph * ph) * z[0], den = 1 - ph * ph;
  for (std::size_t t = 1; t < z.size(); ++t) {
    const double a = z[t] - mu - ph * (z[t - 1] - mu);
    s += a * a;
    num += (1 - ph) * (z[t] - ph * z[t - 1]);
    den += (1 - ph) * (1 - ph);
  }
  EXPECT_NEAR(mu, num / den, 1e-9);
  EXPECT_NEAR(g.sigma2, s / n, 1e-9);
  EXPECT_NEAR(g.loglik,
              -0.5 * n * std::log(2 * std::numbers::pi * g.sigma2) + 0.5 * std::log(1 - ph * ph) -
                  s / (2 * g.sigma2),
              1e-6);
}

// Long series are searched on the conditional likelihood and only the leaders fitted
// exactly: the result is the exact fit at the chosen order, and on series of clear
// structure the order is the one the all-exact search picks.
TEST(ArimaCore, ScreenedSearchReturnsTheExactFitOfTheExactSearchOrder) {
  struct Case {
    std::vector<double> phi, theta;
    unsigned seed;
    int k;  // regressors
  };
  for (const Case& c :
       {Case{{0.6, -0.3}, {}, 31, 0}, Case{{0.5}, {0.4}, 32, 0}, Case{{0.7}, {0.4}, 33, 2}}) {
    const std::size_t n = 600;
    std::vector<double> w = simulate_arma(c.phi, c.theta, n, c.seed, 5.0);
    Eigen::MatrixXd Z(static_cast<Eigen::Index>(n), c.k);
    std::mt19937 rng(c.seed);
    std::normal_distribution<double> g(0.0, 1.0);
    for (Eigen::Index t = 0; t < Z.rows(); ++t)
      for (int j = 0; j < c.k; ++j) {
        Z(t, j) = g(rng);
        w[static_cast<std::size_t>(t)] += (j + 1.5) * Z(t, j);
      }
    arima::SearchBounds screened, exact;
    exact.exact_search_max_n = n;  // no screening
    ASSERT_LT(screened.exact_search_max_n, n);
    const arima::ArmaFit s = arima::search_arma(w, Z, screened);
    const arima::ArmaFit e = arima::search_arma(w, Z, exact);
    ASSERT_TRUE(s.ok && e.ok);
    EXPECT_EQ(s.p, static_cast<int>(c.phi.size()));
    EXPECT_EQ(s.q, static_cast<int>(c.theta.size()));
    EXPECT_EQ(std::tie(s.p, s.q, s.constant), std::tie(e.p, e.q, e.constant));
    // the exact likelihood maximum, whichever start reached it
    EXPECT_NEAR(s.loglik, e.loglik, 1e-6);
    EXPECT_NEAR(s.aicc, e.aicc, 1e-5);
    for (std::size_t j = 0; j < s.beta.size(); ++j) EXPECT_NEAR(s.beta[j], e.beta[j], 1e-4);
    const arima::ArmaFit direct = arima::fit_arma(w, Z, s.p, s.q, s.constant);
    ASSERT_TRUE(direct.ok);
    EXPECT_NEAR(direct.loglik, s.loglik, 1e-9);
  }
}

struct Recovery {
  const char* name;
  std::vector<double> phi, theta;
  int d;
  unsigned seed;
  double tol;  // about three standard errors of the estimates at n = 1500
};

class ArimaRecovery : public ::testing::TestWithParam<Recovery> {};

TEST_P(ArimaRecovery, FindsOrdersAndCoefficients) {
  const Recovery& r = GetParam();
  auto y = simulate_arma(r.phi, r.theta, 1500, r.seed);
  if (r.d == 1) y = integrate(y, 100.0);
  auto m = trained_arima(y);
  ASSERT_TRUE(m->is_initialized());
  const arima::ProcessSpec* s = m->fitted();
  EXPECT_EQ(s->d, r.d);
  ASSERT_EQ(s->p, static_cast<int>(r.phi.size()));
  ASSERT_EQ(s->q, static_cast<int>(r.theta.size()));
  for (std::size_t i = 0; i < r.phi.size(); ++i)
    EXPECT_NEAR(s->phi[i], r.phi[i], r.tol) << "phi" << i + 1;
  for (std::size_t j = 0; j < r.theta.size(); ++j)
    EXPECT_NEAR(s->theta[j], r.theta[j], r.tol) << "theta" << j + 1;
  EXPECT_NEAR(s->sigma2, 1.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Simulated, ArimaRecovery,
                         ::testing::Values(Recovery{"ar2", {0.6, -0.3}, {}, 0, 21, 0.06},
                                           Recovery{"ma1", {}, {0.5}, 0, 22, 0.06},
                                           Recovery{"arima111", {0.5}, {0.3}, 1, 23, 0.1}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Arima, ForecastsAndVarianceOfAnAr1WithMean) {
  const auto y = simulate_arma({0.8}, {}, 800, 3, 50.0);
  ArimaConfig c;
  c.d = 0;
  c.p_min = c.p_max = 1;
  c.q_max = 0;
  auto m = trained_arima(y, c);
  ASSERT_TRUE(m->is_initialized());
  const auto* s = m->fitted();
  ASSERT_TRUE(s->constant);
  const double phi = s->phi[0], mu = s->c;
  EXPECT_NEAR(mu, 50.0, 0.5);
  // AR(1): yhat(T+h) = mu + phi^h (y_T - mu) (the stationary filter is exact here)
  for (int h : {1, 2, 5, 20}) {
    EXPECT_NEAR(m->forecast_ahead(h), mu + std::pow(phi, h) * (y.back() - mu), 1e-8) << h;
    EXPECT_NEAR(m->forecast_variance(h), s->sigma2 * (1 - std::pow(phi, 2 * h)) / (1 - phi * phi),
                1e-8)
        << h;
  }
  // far ahead: the mean, not a hang
  EXPECT_NEAR(m->forecast_ahead(std::int64_t{1} << 62), mu, 1e-9);
  // the forecast for the step after an update uses the new value
  m->update(static_cast<std::int64_t>(y.size()), 60.0);
  EXPECT_NEAR(m->forecast_ahead(1), mu + phi * (60.0 - mu), 1e-8);
  // h <= 0: the prediction made for the last observation
  EXPECT_NEAR(m->forecast_ahead(0), mu + phi * (y.back() - mu), 1e-8);
}

TEST(Arima, RandomWalkWithDriftForecastsAStraightLine) {
  std::vector<double> y = integrate(simulate_arma({}, {}, 600, 8, 0.5), 0.0);
  auto m = trained_arima(y);
  ASSERT_TRUE(m->is_initialized());
  const auto* s = m->fitted();
  EXPECT_EQ(s->d, 1);
  ASSERT_TRUE(s->constant);
  const double f1 = m->forecast_ahead(1), f10 = m->forecast_ahead(10);
  EXPECT_NEAR((f10 - f1) / 9.0, s->c, 1e-6 + 0.2 * std::fabs(s->c));
  EXPECT_NEAR(s->c, 0.5, 0.15);
  // variance grows linearly for a random walk
  EXPECT_GT(m->forecast_variance(10), 5 * m->forecast_variance(1));
}

TEST(Arima, TooShortStaysUninitialisedUnlessForced) {
  std::vector<double> y{1.0, 2.0, 1.5};
  auto plain = trained_arima(y);
  EXPECT_FALSE(plain->is_initialized());
  EXPECT_TRUE(std::isnan(plain->forecast_ahead(1)));
  ArimaConfig forced;
  forced.force_model = true;
  auto f = trained_arima(y, forced);
  ASSERT_TRUE(f->is_initialized());
  EXPECT_TRUE(std::isfinite(f->forecast_ahead(3)));
  // min_training_data: waits, then learns from the whole batch that reaches it
  ArimaConfig wait;
  wait.min_training_data = 100;
  Arima w(wait);
  auto y2 = simulate_arma({0.5}, {}, 150, 4);
  std::vector<std::int64_t> ts(150);
  for (int i = 0; i < 150; ++i) ts[static_cast<std::size_t>(i)] = i;
  w.update(ts.data(), y2.data(), 60);
  EXPECT_FALSE(w.is_initialized());
  w.update(ts.data() + 60, y2.data() + 60, 90);
  EXPECT_TRUE(w.is_initialized());
}

TEST(Arima, SettingsAreValidatedAndAutomaticValuesAccepted) {
  ArimaConfig c;
  c.p_min = -3;  // automatic: 0
  c.p_max = -1;
  c.min_training_data = -7;
  EXPECT_NO_THROW(Arima{c});
  c.p_max = 21;
  EXPECT_THROW(Arima{c}, std::invalid_argument);
  c.p_max = 1;
  c.p_min = 2;
  EXPECT_THROW(Arima{c}, std::invalid_argument);
  ArimaConfig d3;
  d3.d = 3;
  EXPECT_THROW(Arima{d3}, std::invalid_argument);
  EXPECT_NO_THROW(Arima{arma_config(-1, 0, 5, 0, 5)});
}

TEST(Arima, MissingValuesAndNumbersAfterTraining) {
  auto y = simulate_arma({0.5}, {}, 300, 9, 10.0);
  y[40] = std::nan("");
  auto m = trained_arima(y);
  ASSERT_TRUE(m->is_initialized());
  const double next = m->forecast_ahead(1);
  m->update(300, std::nan(""));  // advances by its own one-step forecast
  EXPECT_TRUE(std::isfinite(m->forecast_ahead(1)));
  EXPECT_NEAR(m->forecast_ahead(0), next, 1e-12);
}

TEST(Arimax, RecoversRegressionCoefficients) {
  const std::size_t n = 800;
  std::mt19937 rng(31);
  std::normal_distribution<double> g(0.0, 1.0);
  const auto err = simulate_arma({0.6}, {}, n, 32, 0.0, 0.5);
  std::vector<double> y(n), x(n * 2);
  for (std::size_t t = 0; t < n; ++t) {
    x[2 * t] = g(rng) * 2.0;
    x[2 * t + 1] = std::sin(0.1 * double(t)) * 3.0 + g(rng);
    y[t] = 5.0 + 2.0 * x[2 * t] - 1.0 * x[2 * t + 1] + err[t];
  }
  for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                          ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
    ArimaxConfig c;
    c.variant = v;
    Arimax m(c);
    m.update_exog(y.data(), x.data(), n, 2);
    ASSERT_TRUE(m.is_initialized());
    const auto* s = m.fitted();
    EXPECT_EQ(s->d, 0) << int(v);
    EXPECT_NEAR(s->beta[0], 2.0, 0.05) << int(v);
    EXPECT_NEAR(s->beta[1], -1.0, 0.05) << int(v);
    if (v == ArimaxVariant::Rar || v == ArimaxVariant::Rsar) {
      EXPECT_EQ(s->q, 0);
    }
    if (v == ArimaxVariant::Dmlr) {
      EXPECT_EQ(s->p + s->q, 0);
    }
    if (v == ArimaxVariant::Arimax || v == ArimaxVariant::Rar) {
      EXPECT_NEAR(s->phi.at(0), 0.6, 0.08);
    }
    // the exogenous row of the step drives the forecast
    const double row_a[2] = {1.0, 0.0}, row_b[2] = {2.0, 0.0};
    EXPECT_NEAR(m.forecast_with(3, row_b, 2) - m.forecast_with(3, row_a, 2), s->beta[0], 1e-9);
    EXPECT_THROW(m.forecast_with(1, row_a, 1), std::invalid_argument);
    const double rows[4] = {0, 0, 0, 0};
    EXPECT_THROW(m.update_exog(y.data(), rows, 2, 1), std::invalid_argument);
  }
}

// Every variant keeps a constant (a drift once differenced) only where it lowers the
// AICc: a random walk with a level shift forecasts the last level, a random walk with a
// drift carries its slope on.
TEST(Arimax, EveryVariantKeepsADriftOnlyWhereItHelps) {
  const std::size_t n = 120;
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n), flat(n), drifting(n);
  double walk = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    x[t] = g(rng);
    walk += 0.3 * g(rng);
    flat[t] = 50.0 + walk + 2.0 * x[t];
    drifting[t] = 50.0 + walk + 1.5 * double(t) + 2.0 * x[t];
  }
  const double row[1] = {0.0};
  for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                          ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
    ArimaxConfig c;
    c.variant = v;
    Arimax a(c), b(c);
    a.update_exog(flat.data(), x.data(), n, 1);
    b.update_exog(drifting.data(), x.data(), n, 1);
    ASSERT_TRUE(a.is_initialized() && b.is_initialized()) << int(v);
    ASSERT_EQ(a.fitted()->d, 1) << int(v);
    ASSERT_EQ(b.fitted()->d, 1) << int(v);
    EXPECT_FALSE(a.fitted()->constant) << int(v);
    EXPECT_TRUE(b.fitted()->constant) << int(v);
    EXPECT_NEAR(b.fitted()->c, 1.5, 0.15) << int(v);
    // 24 steps on: the walk stays near its level, the drifting one rises by its slope
    EXPECT_NEAR(a.forecast_with(24, row, 1), a.forecast_with(1, row, 1), 1.0) << int(v);
    EXPECT_NEAR(b.forecast_with(24, row, 1) - b.forecast_with(1, row, 1), 23 * 1.5, 4.0) << int(v);
  }
}

TEST(Arimax, EmptyExogenousMatrixActsAsArima) {
  auto y = simulate_arma({0.6, -0.3}, {}, 800, 21);
  Arimax m(ArimaxConfig{});
  m.update_exog(y.data(), nullptr, y.size(), 0);
  ASSERT_TRUE(m.is_initialized());
  auto a = trained_arima(y);
  EXPECT_EQ(m.fitted()->p, a->fitted()->p);
  EXPECT_EQ(m.fitted()->q, a->fitted()->q);
  EXPECT_NEAR(m.forecast_ahead(2), a->forecast_ahead(2), 1e-6);
  ArimaxConfig nodiff;
  nodiff.disable_difference = true;
  Arimax walk(nodiff);
  auto rw = integrate(y, 0.0);
  walk.update_exog(rw.data(), nullptr, rw.size(), 0);
  ASSERT_TRUE(walk.is_initialized());
  EXPECT_EQ(walk.fitted()->d, 0);
}

// Series that the model's regression explains exactly have no innovations: the
// likelihood cannot be fitted (zero variance), and the model is the regression itself.
struct Degenerate {
  const char* name;
  double level;
  std::size_t n;
};

class ArimaOnAConstant : public ::testing::TestWithParam<Degenerate> {};

TEST_P(ArimaOnAConstant, EveryKindForecastsTheConstant) {
  const double level = GetParam().level;
  const std::size_t n = GetParam().n;
  const std::vector<double> y(n, level);
  std::vector<double> trend(n);  // an exogenous column that explains nothing
  for (std::size_t t = 0; t < n; ++t) trend[t] = double(t);
  std::vector<std::unique_ptr<ForecastingModel>> models;
  models.push_back(trained_arima(y));
  models.push_back(trained_arima(y, arma_config(-1, 0, 5, 0, 5)));
  for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                          ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
    ArimaxConfig c;
    c.variant = v;
    auto m = std::make_unique<Arimax>(c);
    m->update_exog(y.data(), trend.data(), n, 1);
    models.push_back(std::move(m));
  }
  for (const auto& m : models) {
    SCOPED_TRACE(int(m->kind()));
    ASSERT_TRUE(m->is_initialized());
    const arima::ProcessSpec* s = nullptr;
    if (auto* a = dynamic_cast<Arima*>(m.get())) {
      s = a->fitted();
      EXPECT_EQ(a->forecast_variance(4), 0.0);
    } else {
      auto* x = dynamic_cast<Arimax*>(m.get());
      s = x->fitted();
      EXPECT_EQ(x->forecast_variance(4), 0.0);
      const double far_row[1] = {1e4};  // the exogenous value moves nothing
      EXPECT_NEAR(x->forecast_with(5, far_row, 1), level, 1e-12 * std::max(1.0, std::fabs(level)));
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->d, 0);
    EXPECT_EQ(s->p + s->q, 0);
    EXPECT_EQ(s->sigma2, 0.0);
    for (int h : {0, 1, 2, 30}) EXPECT_DOUBLE_EQ(m->forecast_ahead(h), level) << h;
    // the stored state gives the same model back
    auto back = deserialise_model(m->serialise());
    EXPECT_DOUBLE_EQ(back->forecast_ahead(3), level);
    // later observations move it like any mean model
    m->update(static_cast<std::int64_t>(n), level + 1.0);
    EXPECT_TRUE(std::isfinite(m->forecast_ahead(1)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ArimaOnAConstant,
    ::testing::Values(Degenerate{"five", 5.0, 20}, Degenerate{"five60", 5.0, 60},
                      Degenerate{"zero", 0.0, 30}, Degenerate{"negative", -3.0, 30},
                      Degenerate{"million", 1e6, 60}, Degenerate{"log_of_seven", std::log(7.0), 20},
                      Degenerate{"tenth", 0.1, 25}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ArimaExactFit, ExactlyExplainedSeriesKeepTheirShape) {
  // a straight line: the drift of ARIMA(0, 1, 0)
  std::vector<double> line(40);
  for (std::size_t t = 0; t < line.size(); ++t) line[t] = 3.0 + 0.5 * double(t);
  auto m = trained_arima(line);
  ASSERT_TRUE(m->is_initialized());
  EXPECT_EQ(m->fitted()->d, 1);
  EXPECT_EQ(m->fitted()->sigma2, 0.0);
  for (int h : {1, 5}) EXPECT_NEAR(m->forecast_ahead(h), 3.0 + 0.5 * double(39 + h), 1e-9);
  // a season repeated exactly: the seasonal difference is zero
  const double pattern[12] = {1, 3, 2, 5, 4, 6, 2, 1, 0, 3, 2, 4};
  std::vector<double> periodic(72);
  for (std::size_t t = 0; t < periodic.size(); ++t) periodic[t] = pattern[t % 12];
  auto s = trained_arima(periodic);
  ASSERT_TRUE(s->is_initialized());
  EXPECT_EQ(s->fitted()->m, 12);
  for (int h = 1; h <= 24; ++h)
    EXPECT_NEAR(s->forecast_ahead(h), pattern[(71 + h) % 12], 1e-9) << h;
  auto back = deserialise_model(s->serialise());
  EXPECT_NEAR(back->forecast_ahead(5), pattern[(71 + 5) % 12], 1e-9);
  // a target that its exogenous column explains exactly: the regression
  std::vector<double> x(30), y(30);
  for (std::size_t t = 0; t < 30; ++t) {
    x[t] = std::sin(0.7 * double(t));
    y[t] = 2.0 + 3.0 * x[t];
  }
  Arimax ax(ArimaxConfig{});
  ax.update_exog(y.data(), x.data(), 30, 1);
  ASSERT_TRUE(ax.is_initialized());
  const double row[1] = {0.25};
  EXPECT_NEAR(ax.forecast_with(2, row, 1), 2.75, 1e-9);
}

TEST(ArimaExactFit, NearlyConstantAndShiftedSeriesAreFittedAsUsual) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1e-9);
  std::vector<double> noisy(40);
  for (double& v : noisy) v = 5.0 + g(rng);
  auto m = trained_arima(noisy);
  ASSERT_TRUE(m->is_initialized());
  EXPECT_GT(m->fitted()->sigma2, 0.0);
  EXPECT_NEAR(m->forecast_ahead(1), 5.0, 1e-6);
  // a level shift and a single outlier: forecasts within the values seen
  std::vector<double> shift(40, 5.0), outlier(40, 5.0);
  for (std::size_t t = 20; t < 40; ++t) shift[t] = 7.0;
  outlier[17] = 9.0;
  for (const auto& y : {shift, outlier})
    for (ArimaConfig c : {ArimaConfig{}, arma_config(-1, 0, 5, 0, 5)}) {
      auto f = trained_arima(y, c);
      ASSERT_TRUE(f->is_initialized());
      for (int h : {1, 3, 10}) {
        EXPECT_GE(f->forecast_ahead(h), 5.0 - 1e-9);
        EXPECT_LE(f->forecast_ahead(h), y == shift ? 7.0 + 1e-9 : 9.0);
      }
    }
}

namespace {
std::vector<std::unique_ptr<ForecastingModel>> one_model_of_each_kind() {
  std::vector<std::unique_ptr<ForecastingModel>> out;
  auto y = simulate_arma({0.5}, {0.2}, 200, 41, 3.0);
  out.push_back(trained_arima(y));
  ArimaConfig arma = arma_config(-1, 0, 2, 0, 2);
  out.push_back(trained_arima(y, arma));
  std::vector<double> x(200);
  for (std::size_t t = 0; t < 200; ++t) x[t] = std::cos(0.3 * double(t));
  for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                          ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
    ArimaxConfig c;
    c.variant = v;
    auto m = std::make_unique<Arimax>(c);
    m->update_exog(y.data(), x.data(), 200, 1);
    out.push_back(std::move(m));
  }
  return out;
}
}  // namespace

TEST(ArimaModelBytes, RoundTripOfEveryKindIsExactAndSmall) {
  for (auto& m : one_model_of_each_kind()) {
    ASSERT_TRUE(m->is_initialized()) << int(m->kind());
    const std::string bytes = m->serialise();
    EXPECT_LT(bytes.size(), 1000u) << "state must not hold the history";
    auto back = deserialise_model(bytes);
    EXPECT_EQ(back->kind(), m->kind());
    EXPECT_EQ(back->serialise(), bytes);
    m->update(1000, 4.0);
    back->update(1000, 4.0);
    for (int h : {0, 1, 7}) EXPECT_EQ(back->forecast_ahead(h), m->forecast_ahead(h));
    auto copy = m->clone();
    EXPECT_EQ(copy->serialise(), m->serialise());
  }
}

TEST(ArimaModelBytes, CorruptBytesOfEveryKindAreRefused) {
  for (auto& m : one_model_of_each_kind()) {
    const std::string bytes = m->serialise();
    // every truncation, and a flipped byte anywhere
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
      EXPECT_THROW(deserialise_model(bytes.substr(0, cut)), std::invalid_argument);
    for (std::size_t i = 0; i < bytes.size(); i += 5) {
      std::string bad = bytes;
      bad[i] = static_cast<char>(bad[i] ^ 0x41);
      EXPECT_THROW(deserialise_model(bad), std::invalid_argument) << i;
    }
    // valid envelope, payload with impossible values: orders far out of range
    std::size_t begin = 0, size = 0;
    unwrap_payload(bytes, begin, size);
    std::string payload = bytes.substr(begin, size);
    for (std::size_t off = 24; off + 8 <= payload.size(); off += 8) {
      std::string p2 = payload;
      const std::int64_t huge = std::int64_t{1} << 40;
      std::memcpy(p2.data() + off, &huge, sizeof huge);
      const std::string rewrapped = wrap_payload(static_cast<std::uint16_t>(m->kind()), p2);
      try {
        auto r = deserialise_model(rewrapped);
        // accepted: then it must be a usable model (a value field was changed)
        (void)r->forecast_ahead(1);
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

namespace {
// Lines start + slope t whose last point jumps by `jump` slopes, on the scale the
// forecaster trains its log-transformed targets on, ln(y + 2), where the line bends.
struct JumpCase {
  double start, slope, jump;
  std::size_t n;
};

std::vector<double> log_line_with_final_jump(const JumpCase& c) {
  std::vector<double> z(c.n);
  for (std::size_t t = 0; t < c.n; ++t) z[t] = c.start + c.slope * double(t);
  z.back() += c.jump * c.slope;
  for (double& v : z) v = std::log1p(1.0 + v);
  return z;
}

// A family of the draws: slopes from a tenth to ten, lines that start near the log's
// bend, jumps of 5 to 40 slopes either way, 24 to 75 points.
std::vector<JumpCase> jump_family() {
  std::vector<JumpCase> out;
  for (double start : {-0.1, 0.9, 4.6})
    for (double slope : {0.1, 2.76, 4.36, 6.67, 9.51})
      for (double jump : {-21.0, -8.0, 6.0, 40.0})
        for (std::size_t n : {24, 58, 70}) out.push_back({start, slope, jump, n});
  return out;
}

// Where forecast h of values z lies outside [min - h R, max + h R] (R = max - min), or
// is not finite: a description, empty when every forecast lies inside.
template <class Forecast>
std::string outside_widened_range(const std::vector<double>& z, Forecast forecast, int horizon) {
  const auto [lo, hi] = std::minmax_element(z.begin(), z.end());
  const double range = *hi - *lo, slack = 1e-9 * std::max(std::fabs(*lo), std::fabs(*hi));
  for (int h = 1; h <= horizon; ++h) {
    const double f = forecast(h);
    if (!std::isfinite(f) || f < *lo - h * range - slack || f > *hi + h * range + slack)
      return "step " + std::to_string(h) + " forecasts " + std::to_string(f) + " for values in [" +
             std::to_string(*lo) + ", " + std::to_string(*hi) + "]";
  }
  return {};
}
}  // namespace

// The automatic ARIMA and the ARIMAX variants (an exogenous random walk with drift) on
// the family: every model trains and forecasts within the widened range.
TEST(ArimaForecastGain, LogLinesWithAFinalJumpForecastWithinTheWidenedRange) {
  constexpr int kHorizon = 12;
  int second_differences = 0;
  for (const JumpCase& c : jump_family()) {
    const std::vector<double> z = log_line_with_final_jump(c);
    const std::string name = "start " + std::to_string(c.start) + ", slope " +
                             std::to_string(c.slope) + ", jump " + std::to_string(c.jump) + ", n " +
                             std::to_string(c.n);
    auto m = trained_arima(z);
    ASSERT_TRUE(m->is_initialized()) << name;
    second_differences += m->fitted()->d == 2;
    EXPECT_EQ(outside_widened_range(
                  z, [&](int h) { return m->forecast_ahead(h); }, kHorizon),
              "")
        << "arima, " << name;
    std::mt19937 rng(static_cast<unsigned>(c.n));
    std::normal_distribution<double> g(0.5, 1.0);
    std::vector<double> x(c.n + kHorizon);
    double walk = 0;
    for (double& v : x) v = (walk += g(rng));
    for (ArimaxVariant v :
         {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar, ArimaxVariant::Rsar}) {
      ArimaxConfig cfg;
      cfg.variant = v;
      Arimax ax(cfg);
      ax.update_exog(z.data(), x.data(), z.size(), 1);
      ASSERT_TRUE(ax.is_initialized()) << name;
      EXPECT_EQ(outside_widened_range(
                    z, [&](int h) { return ax.forecast_with(h, &x[c.n - 1 + h], 1); }, kHorizon),
                "")
          << "arimax variant " << static_cast<int>(v) << ", " << name;
    }
  }
  // the family reaches the last order of differencing, where the fault lived
  EXPECT_GT(second_differences, 20);
}

TEST(ArimaForecastGain, OfAnArmaPart) {
  EXPECT_DOUBLE_EQ(arima::long_run_gain({}, {}), 1.0);  // white noise
  EXPECT_NEAR(arima::long_run_gain({0.9}, {}), 10.0, 1e-12);
  EXPECT_NEAR(arima::long_run_gain({0.5}, {-0.5}), 1.0, 1e-12);  // the factors cancel
  EXPECT_NEAR(arima::long_run_gain({}, {1.0}), 2.0, 1e-12);
  EXPECT_NEAR(arima::long_run_gain({}, {-0.9}), 0.1, 1e-12);  // over-differenced
  EXPECT_NEAR(arima::long_run_gain({1.82, -0.86}, {}), 25.0, 1e-9);
  // a seasonal factor multiplies: (1 - 0.5 B)(1 - 0.8 B^4) at 1 is 0.5 * 0.2
  EXPECT_NEAR(arima::long_run_gain(arima::expand_ar({0.5}, {0.8}, 4), {}), 10.0, 1e-12);
  // a unit root at 1, or past it
  EXPECT_EQ(arima::long_run_gain({1.0}, {}), std::numeric_limits<double>::infinity());
  EXPECT_EQ(arima::long_run_gain({0.7, 0.4}, {}), std::numeric_limits<double>::infinity());
}

// The bound of the search: its fits stay within it, in the exact, the screened and the
// conditional-only search alike, while the same data unbounded fit a larger gain (the
// bound binds); the fit of a series sets it at the last order of differencing only.
TEST(ArimaForecastGain, BoundsTheSearchWhereTheDifferencesAreUsedUp) {
  for (std::size_t n : {120, 400}) {
    const std::vector<double> w = simulate_arma({0.96}, {}, n, 71);
    const Eigen::MatrixXd Z(static_cast<Eigen::Index>(n), 0);
    arima::SearchBounds free;
    free.allow_constant = false;
    const arima::ArmaFit unbounded = arima::search_arma(w, Z, free);
    ASSERT_TRUE(unbounded.ok);
    EXPECT_GT(arima::long_run_gain(unbounded.phi, unbounded.theta), 15.0) << n;
    for (bool quick : {false, true}) {
      arima::SearchBounds b = free;
      b.conditional_only = quick;
      b.max_gain = arima::kMaxGainAtLastDifference;
      const arima::ArmaFit f = arima::search_arma(w, Z, b);
      ASSERT_TRUE(f.ok) << n << " " << quick;
      EXPECT_LE(arima::long_run_gain(f.phi, f.theta), arima::kMaxGainAtLastDifference)
          << n << " " << quick << " (" << f.p << ", " << f.q << ")";
    }
  }
  // integrated once or twice: the same differences, the bound at d = 2 only
  const std::vector<double> w = simulate_arma({0.96}, {}, 400, 72);
  const std::vector<double> once = integrate(w, 0.0), twice = integrate(once, 0.0);
  for (int d : {1, 2}) {
    arima::FitOptions o;
    o.d = d;
    const auto proc = arima::ArimaProcess::fit(d == 1 ? once : twice, {}, 0, o);
    ASSERT_TRUE(proc.has_value()) << d;
    const double gain = arima::long_run_gain(proc->spec().phi, proc->spec().theta);
    if (d == 1)
      EXPECT_GT(gain, 15.0);
    else
      EXPECT_LE(gain, arima::kMaxGainAtLastDifference);
  }
}
