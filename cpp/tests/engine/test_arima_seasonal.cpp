#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "arima_testing.hpp"
#include "qtz/engine/arima.hpp"
#include "qtz/engine/arima_core.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {

// Model bytes written by the engine before seasonal models existed (format version 1):
// a trained ARIMA with a window of 3 errors, and an untrained one still buffering.
const char* const kOldTrainedArima =
    "51545a4d010002005e02000000000000e803000000000000ba09000000000000960000000000000003000000000000"
    "00"
    "0000ffffffffffffffff0000000000000000ffffffffffffffffffffffffffffffff0000000000000000ffffffffff"
    "ff"
    "ffff0000000000000000010500000000000000010000000000000001000000000000000100050000000000000022c7"
    "77"
    "dcd145e83f35e6d959bd73b83f134b9cff58f4d1bf40f61570721068bfcd4bda7c44f2d1bf01000000000000007fe2"
    "89"
    "96c25be2bf253d157ebbe4c83f00000000000000007f6b016bc1b3f23f7b5b1e698c316ac09714b08445437b400500"
    "00"
    "00000000003cc6944ea1d302c0e2d2fec3bd63e6bf779b46614024f23f2893fd1c418dde3f8dd51525ff31f23f1900"
    "00"
    "00000000001a5d1d000000f03f7fe28996c25be2bf0000000000000000000000000000000000000000000000007fe2"
    "89"
    "96c25be2bf262665118410d53f00000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "000000000000000000000000000500000000000000000000000000f03f5b316896c25be2bf00000000000000000000"
    "00"
    "000000000000000000000000000101000000000000007c6b761dd51b43407580565f75444140adf2b5ca8457444003"
    "00"
    "000000000000004ed37e6878dc3f60c859dc02c6f43f1073f8d3faba034080e0ffa884d610400300000000000000c3"
    "9d"
    "a28c";
const double kOldTrainedForecasts[] = {40.683739985315107, 36.058586602660093, 33.768332964999964,
                                       32.987154836942253, 33.341817155734752, 35.405791655182291,
                                       37.974538150056645, 40.803198079110402, 42.971194547643407,
                                       44.197756151967276, 44.093403918001535, 42.932635081538308,
                                       41.036593328732096};
const char* const kOldUntrainedArima =
    "51545a4d010002001b01000000000000e803000000000000a604000000000000140000000000000001000000000000"
    "00"
    "010032000000000000000000000000000000ffffffffffffffffffffffffffffffff0000000000000000ffffffffff"
    "ff"
    "ffff14000000000000004e1da9a6dff72440b03726b26c8e27400a473af98c662a40533bccc3a1fb2b407ec660e669"
    "11"
    "2c405f81e7d5f993284028187a1300e02440ab27b65d3a5c1e40fe3c0e1e864217409abd4dece58e1140c90bb7d30e"
    "64"
    "1840fc1a8f4c95621f40ac6b05983ba026401c705ecc9fe826402531435b05f32b400828882d773d2a40646cff5d1a"
    "12"
    "29403adb534a92482340d80384d8ae4621405824523616031e40000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000b98e9976";

std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// ARIMA(p, d, q)(P, D, Q)_m sample of n points after a burn-in.
std::vector<double> simulate_sarima(const std::vector<double>& phi,
                                    const std::vector<double>& theta,
                                    const std::vector<double>& sphi,
                                    const std::vector<double>& stheta, int m, int d, int D,
                                    std::size_t n, unsigned seed, double mu = 0.0) {
  const std::vector<double> ar = arima::expand_ar(phi, sphi, m),
                            ma = arima::expand_ma(theta, stheta, m);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::size_t burn = 600, total = n + burn;
  std::vector<double> eta(total, 0.0), e(total, 0.0);
  for (std::size_t t = 0; t < total; ++t) {
    e[t] = g(rng);
    double v = e[t];
    for (std::size_t i = 0; i < ar.size() && i < t; ++i) v += ar[i] * eta[t - 1 - i];
    for (std::size_t j = 0; j < ma.size() && j < t; ++j) v += ma[j] * e[t - 1 - j];
    eta[t] = v;
  }
  std::vector<double> y(eta.begin() + burn, eta.end());
  for (double& v : y) v += mu;
  for (int k = 0; k < D; ++k)
    for (std::size_t t = static_cast<std::size_t>(m); t < y.size(); ++t) y[t] += y[t - m];
  for (int k = 0; k < d; ++k)
    for (std::size_t t = 1; t < y.size(); ++t) y[t] += y[t - 1];
  return y;
}

ArimaConfig with_season(int m) {
  ArimaConfig c;
  c.season = m;
  return c;
}

}  // namespace

TEST(SeasonalArimaCore, PolynomialsDifferencesAndStrength) {
  // (1 - 0.5B)(1 - 0.8B^4) = 1 - 0.5B - 0.8B^4 + 0.4B^5
  EXPECT_EQ(arima::expand_ar({0.5}, {0.8}, 4), (std::vector<double>{0.5, 0, 0, 0.8, -0.4}));
  // (1 + 0.3B)(1 - 0.6B^2) = 1 + 0.3B - 0.6B^2 - 0.18B^3
  const std::vector<double> ma = arima::expand_ma({0.3}, {-0.6}, 2);
  ASSERT_EQ(ma.size(), 3u);
  EXPECT_DOUBLE_EQ(ma[2], -0.18);
  // (1 - B)(1 - B^3) = 1 - B - B^3 + B^4
  EXPECT_EQ(arima::differencing_polynomial(1, 1, 3), (std::vector<double>{1, -1, 0, -1, 1}));
  EXPECT_EQ(arima::seasonal_difference({1, 2, 4, 7, 11}, 1, 2), (std::vector<double>{3, 5, 7}));
  EXPECT_TRUE(arima::seasonal_difference({1, 2}, 1, 2).empty());

  // strength: a clean season is strong, white noise is not, too short is 0
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> seasonal(120), noise(120);
  for (std::size_t t = 0; t < 120; ++t) {
    seasonal[t] = 0.05 * double(t) + 5 * std::sin(double(t) * 3.14159265 / 6) + 0.5 * g(rng);
    noise[t] = g(rng);
  }
  EXPECT_GT(arima::seasonal_strength(seasonal, 12), 0.9);
  EXPECT_EQ(arima::nsdiffs(seasonal, 12), 1);
  EXPECT_LT(arima::seasonal_strength(noise, 12), 0.3);
  EXPECT_EQ(arima::nsdiffs(noise, 12), 0);
  EXPECT_EQ(
      arima::seasonal_strength(std::vector<double>(seasonal.begin(), seasonal.begin() + 29), 12),
      0.0);
}

// Long seasons slide the moving average from window to window: the strength stays that of a
// season (strong for a clean one, weak for noise, odd and even lengths alike), and a large
// level costs it no precision.
TEST(ArimaSeasonal, SeasonalStrengthOfLongSeasons) {
  for (const int m : {48, 61, 216}) {
    SCOPED_TRACE("season " + std::to_string(m));
    std::mt19937 rng(static_cast<unsigned>(m));
    std::normal_distribution<double> g(0, 1);
    std::vector<double> shape(static_cast<std::size_t>(m));
    for (double& v : shape) v = 5 * g(rng);
    const std::size_t n = 7 * static_cast<std::size_t>(m) + 5;
    std::vector<double> seasonal(n), noise(n);
    for (std::size_t t = 0; t < n; ++t) {
      seasonal[t] = 0.01 * double(t) + shape[t % shape.size()] + 0.5 * g(rng);
      noise[t] = g(rng);
    }
    const double strength = arima::seasonal_strength(seasonal, m);
    EXPECT_GT(strength, 0.9);
    EXPECT_LT(arima::seasonal_strength(noise, m), 0.3);
    for (const double level : {1e3, 1e6, 1e9}) {
      std::vector<double> high = seasonal;
      for (double& v : high) v += level;
      EXPECT_NEAR(arima::seasonal_strength(high, m), strength, 1e-6) << "level " << level;
    }
  }
}

struct SeasonalCase {
  const char* name;
  std::vector<double> phi, theta, sphi, stheta;
  int m, d, D;
  std::size_t n;
  double mu;
  bool searched;  // the search test applies (one seasonal term)
};

const SeasonalCase kSeasonalCases[] = {
    {"airline", {}, {0.3}, {}, {-0.5}, 12, 1, 1, 300, 0.0, true},
    {"ar with a seasonal ma after a seasonal difference",
     {0.5},
     {},
     {},
     {-0.6},
     12,
     0,
     1,
     300,
     0.0,
     true},
    // a strong stationary season: the strength test differences it, so only the
    // coefficients at the true orders are checked
    {"seasonal ar quarterly with a mean", {0.5}, {}, {0.7}, {}, 4, 0, 0, 240, 10.0, false},
    {"seasonal ar and ma", {}, {0.4}, {0.6}, {-0.3}, 12, 0, 0, 360, 0.0, false},
};

class SeasonalRecovery : public ::testing::TestWithParam<SeasonalCase> {};

// With the true orders, the exact-likelihood fit recovers the coefficients.
TEST_P(SeasonalRecovery, CoefficientsAtTheTrueOrders) {
  const SeasonalCase& c = GetParam();
  for (unsigned seed : {11u, 12u}) {
    const auto y =
        simulate_sarima(c.phi, c.theta, c.sphi, c.stheta, c.m, c.d, c.D, c.n, seed, c.mu);
    const auto w = arima::difference(arima::seasonal_difference(y, c.D, c.m), c.d);
    const Eigen::MatrixXd Z(static_cast<Eigen::Index>(w.size()), 0);
    const arima::SeasonalOrder so{int(c.sphi.size()), int(c.stheta.size()), c.m};
    const arima::ArmaFit f =
        arima::fit_arma(w, Z, int(c.phi.size()), int(c.theta.size()), c.d + c.D == 0, 0, so);
    ASSERT_TRUE(f.ok) << c.name << " " << seed;
    ASSERT_EQ(f.sphi.size(), c.sphi.size());
    ASSERT_EQ(f.stheta.size(), c.stheta.size());
    for (std::size_t i = 0; i < c.phi.size(); ++i) EXPECT_NEAR(f.phi[i], c.phi[i], 0.12) << seed;
    for (std::size_t i = 0; i < c.theta.size(); ++i)
      EXPECT_NEAR(f.theta[i], c.theta[i], 0.12) << seed;
    for (std::size_t i = 0; i < c.sphi.size(); ++i) EXPECT_NEAR(f.sphi[i], c.sphi[i], 0.12) << seed;
    for (std::size_t i = 0; i < c.stheta.size(); ++i)
      EXPECT_NEAR(f.stheta[i], c.stheta[i], 0.12) << seed;
    EXPECT_NEAR(f.sigma2, 1.0, 0.25) << seed;
    if (c.d + c.D == 0) {
      EXPECT_NEAR(f.beta.back(), c.mu, 0.5) << seed;
    }
  }
}

// 1 when the fitted model has the process's seasonal orders and differencing, with its
// seasonal coefficients near the true ones (checked); 0 otherwise.
static int found_seasonal_orders(const arima::ProcessSpec& s, const SeasonalCase& c,
                                 unsigned seed) {
  if (s.m != c.m || s.P != int(c.sphi.size()) || s.Q != int(c.stheta.size()) || s.D != c.D)
    return 0;
  for (std::size_t i = 0; i < c.stheta.size(); ++i)
    EXPECT_NEAR(s.stheta[i], c.stheta[i], 0.2) << c.name << " " << seed;
  for (std::size_t i = 0; i < c.sphi.size(); ++i)
    EXPECT_NEAR(s.sphi[i], c.sphi[i], 0.2) << c.name << " " << seed;
  return 1;
}

// The automatic search with the season given finds the seasonal orders and the
// differencing (AICc may pick a neighbouring non-seasonal order on some samples).
TEST(SeasonalArima, SearchFindsTheSeasonalOrders) {
  for (const SeasonalCase& c : kSeasonalCases) {
    if (!c.searched) continue;
    int found = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      const auto y =
          simulate_sarima(c.phi, c.theta, c.sphi, c.stheta, c.m, c.d, c.D, c.n, seed, c.mu);
      auto model = trained_arima(y, with_season(c.m));
      ASSERT_TRUE(model->is_initialized());
      const arima::ProcessSpec* s = model->fitted();
      found += found_seasonal_orders(*s, c, seed);
    }
    EXPECT_GE(found, 2) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, SeasonalRecovery, ::testing::ValuesIn(kSeasonalCases),
                         [](const auto& case_info) {
                           std::string s = case_info.param.name;
                           for (char& ch : s)
                             if (ch == ' ') ch = '_';
                           return s;
                         });

TEST(SeasonalArima, ForecastsFollowTheSeasonWhereThePlainModelCannot) {
  // a trending series with a strong monthly pattern: the last two years held out
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> y(168);
  for (std::size_t t = 0; t < y.size(); ++t)
    y[t] = 100 + 0.4 * double(t) + 12 * std::sin(double(t) * 3.14159265 / 6) +
           5 * std::cos(double(t) * 3.14159265 / 3) + g(rng);
  const std::vector<double> train(y.begin(), y.end() - 24);
  auto mean_abs_error = [&](const Arima& model) {
    double s = 0;
    for (int h = 1; h <= 24; ++h) s += std::fabs(model.forecast_ahead(h) - y[train.size() + h - 1]);
    return s / 24;
  };
  auto given = trained_arima(train, with_season(12));
  auto automatic = trained_arima(train);  // the season selector finds 12
  ArimaConfig none;
  none.season = 1;
  auto plain = trained_arima(train, none);
  ASSERT_TRUE(given->fitted()->m == 12 && automatic->fitted()->m == 12);
  EXPECT_EQ(plain->fitted()->m, 0);
  EXPECT_LT(mean_abs_error(*given), 2.0);
  EXPECT_LT(mean_abs_error(*automatic), 2.0);
  EXPECT_GT(mean_abs_error(*plain), 2.0 * mean_abs_error(*given));
  // variances never shrink with the horizon and stay finite far ahead
  double prev = 0;
  for (std::int64_t h : {1, 2, 12, 13, 100}) {
    const double v = given->forecast_variance(h);
    EXPECT_GE(v, prev) << h;
    prev = v;
  }
  EXPECT_GT(given->forecast_variance(100), given->forecast_variance(1));
  EXPECT_TRUE(std::isfinite(given->forecast_ahead(50000)));
  EXPECT_TRUE(std::isfinite(given->forecast_variance(50000)));
  // an online update: the one-step prediction made for the new observation is the
  // previous one-step forecast, and the new observation moves the forecasts
  const double one = given->forecast_ahead(1);
  auto copy = given->clone();
  given->update(static_cast<std::int64_t>(train.size()), y[train.size()] + 5.0);
  copy->update(static_cast<std::int64_t>(train.size()), y[train.size()]);
  EXPECT_DOUBLE_EQ(given->forecast_ahead(0), one);
  EXPECT_GT(given->forecast_ahead(12), copy->forecast_ahead(12));
}

TEST(SeasonalArima, ExplicitBoundsKeepThePlainSearchAndArmaHasNoSeason) {
  const auto y = simulate_sarima({}, {}, {0.8}, {}, 4, 0, 0, 160, 5, 3.0);
  ArimaConfig bounded;
  bounded.p_max = 2;
  bounded.q_max = 2;
  EXPECT_EQ(trained_arima(y, bounded)->fitted()->m, 0);
  EXPECT_EQ(trained_arima(y, with_season(4))->fitted()->m, 4);
  ArimaConfig arma = arma_config(-1, 0, 2, 0, 2);
  arma.season = 4;
  EXPECT_THROW(Arima{arma}, std::invalid_argument);
  EXPECT_THROW(Arima{with_season(-1)}, std::invalid_argument);
  EXPECT_THROW(Arima{with_season(arima::kMaxSeason + 1)}, std::invalid_argument);
}

TEST(SeasonalArimaBytes, RoundTripUpdatesAndRefusals) {
  const auto y = simulate_sarima({}, {-0.4}, {}, {-0.6}, 12, 1, 1, 200, 7, 0.0);
  auto model = trained_arima(y, with_season(12));
  ASSERT_TRUE(model->fitted()->m == 12);
  const std::string bytes = model->serialise();
  EXPECT_EQ(bytes[4], char(kExtendedFormatVersion));
  auto back = deserialise_model(bytes);
  EXPECT_EQ(back->serialise(), bytes);
  for (int t = 0; t < 30; ++t) {
    model->update(1000 + t, y[static_cast<std::size_t>(t)]);
    back->update(1000 + t, y[static_cast<std::size_t>(t)]);
  }
  for (int h : {0, 1, 12, 25}) EXPECT_EQ(back->forecast_ahead(h), model->forecast_ahead(h)) << h;
  EXPECT_EQ(back->serialise(), model->serialise());
  // an untrained model with a season setting keeps it through its bytes
  auto untrained = trained_arima(std::vector<double>(y.begin(), y.begin() + 3), with_season(12));
  ASSERT_FALSE(untrained->is_initialized());
  auto ub = deserialise_model(untrained->serialise());
  EXPECT_EQ(dynamic_cast<Arima&>(*ub).config().season, 12);

  // the seasonal layout in a version-1 envelope, and version 2 for another kind
  std::size_t begin = 0, size = 0;
  std::uint16_t version = 0;
  unwrap_payload(bytes, begin, size, &version);
  const std::string payload = bytes.substr(begin, size);
  EXPECT_THROW(deserialise_model(wrap_payload(std::uint16_t(ModelKind::Arima), payload)),
               std::invalid_argument);
  EXPECT_THROW(deserialise_model(
                   wrap_payload(std::uint16_t(ModelKind::Bats), payload, kExtendedFormatVersion)),
               std::invalid_argument);
  // every truncation and flipped byte is refused; impossible values never crash
  for (std::size_t cut = 0; cut < bytes.size(); cut += 5)
    EXPECT_THROW(deserialise_model(bytes.substr(0, cut)), std::invalid_argument) << cut;
  for (std::size_t off = 0; off + 8 <= payload.size(); off += 8) {
    for (std::int64_t v : {std::int64_t{-1}, std::int64_t{3}, std::int64_t{1} << 40}) {
      std::string p2 = payload;
      std::memcpy(p2.data() + off, &v, sizeof v);
      try {
        auto r = deserialise_model(
            wrap_payload(std::uint16_t(ModelKind::Arima), p2, kExtendedFormatVersion));
        (void)r->forecast_ahead(13);
        // what the reader accepts, its writer writes back and reads again
        EXPECT_NO_THROW(deserialise_model(r->serialise())) << off;
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

TEST(SeasonalArimaBytes, ModelsStoredBeforeSeasonsKeepLoading) {
  const std::string old_trained = from_hex(kOldTrainedArima);
  auto back = deserialise_model(old_trained);
  ASSERT_EQ(back->kind(), ModelKind::Arima);
  ASSERT_TRUE(back->is_initialized());
  for (int h = 0; h <= 12; ++h)
    EXPECT_NEAR(back->forecast_ahead(h), kOldTrainedForecasts[h],
                1e-12 * std::fabs(kOldTrainedForecasts[h]))
        << h;
  EXPECT_EQ(back->serialise(), old_trained);  // a plain model still writes version 1
  auto old_untrained = deserialise_model(from_hex(kOldUntrainedArima));
  EXPECT_FALSE(old_untrained->is_initialized());
  EXPECT_EQ(old_untrained->serialise(), from_hex(kOldUntrainedArima));
}

// The quick search (conditional fits only, smaller orders) still finds the seasonal
// orders, and its forecasts of the held-out stretch are about as good as those of the
// full search with exact-likelihood fits.
TEST(SeasonalArima, QuickSearchFindsTheSeasonalOrdersAndForecastsAsWell) {
  for (const SeasonalCase& c : kSeasonalCases) {
    if (!c.searched) continue;
    int found = 0;
    double quick_error = 0, full_error = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      const auto y =
          simulate_sarima(c.phi, c.theta, c.sphi, c.stheta, c.m, c.d, c.D, c.n, seed, c.mu);
      const std::vector<double> train(y.begin(), y.end() - 24);
      ArimaConfig q = with_season(c.m);
      q.quick_search = true;
      auto quick = trained_arima(train, q);
      auto full = trained_arima(train, with_season(c.m));
      ASSERT_TRUE(quick->is_initialized() && full->is_initialized());
      const arima::ProcessSpec* s = quick->fitted();
      EXPECT_LE(std::max(s->p, s->q), kQuickMaxOrder) << c.name << " " << seed;
      EXPECT_LE(std::max(s->P, s->Q), kQuickMaxSeasonalOrder) << c.name << " " << seed;
      found += found_seasonal_orders(*s, c, seed);
      for (int h = 1; h <= 24; ++h) {
        const double truth = y[train.size() + static_cast<std::size_t>(h) - 1];
        quick_error += std::fabs(quick->forecast_ahead(h) - truth);
        full_error += std::fabs(full->forecast_ahead(h) - truth);
      }
    }
    EXPECT_GE(found, 2) << c.name;
    EXPECT_LT(quick_error, 1.15 * full_error) << c.name;
  }
}

// A quick model keeps the least-squares constant of its conditional fit: with d = 0 the
// mean of the series, towards which the far forecasts go.
TEST(SeasonalArima, QuickSearchKeepsTheMean) {
  const auto y = simulate_sarima({0.6}, {}, {}, {}, 12, 0, 0, 200, 6, 10.0);
  ArimaConfig q;
  q.season = 1;
  q.d = 0;
  q.quick_search = true;
  auto model = trained_arima(y, q);
  ASSERT_TRUE(model->is_initialized());
  const arima::ProcessSpec* s = model->fitted();
  ASSERT_TRUE(s->constant);
  double mean = 0;
  for (double v : y) mean += v;
  mean /= double(y.size());
  EXPECT_NEAR(s->c, mean, 1e-9 * std::fabs(mean));
  ASSERT_EQ(s->p, 1);
  EXPECT_NEAR(s->phi[0], 0.6, 0.15);
  EXPECT_NEAR(model->forecast_ahead(400), mean, 1e-6);
}
