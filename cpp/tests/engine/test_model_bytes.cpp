#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "qtz/engine/arima.hpp"
#include "qtz/engine/arimax.hpp"
#include "qtz/engine/bats.hpp"
#include "qtz/engine/dynamic_selection.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/model_store.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {
std::unique_ptr<ForecastingModel> trained_model(bool with_selector = false, std::size_t n = 100) {
  HoltWintersConfig c;
  if (with_selector) {
    c.season_selector = make_fft_season_selector(5.0, 24);
    c.max_samples_per_season = 24;
    c.training_season_count = 3;
  } else {
    c.samples_per_season = 12;
    c.training_season_count = 4;
  }
  c.damped = true;
  c.use_full_error_history = false;
  c.error_horizon_length = 3;
  auto m = make_holt_winters(c);
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 1);
  for (std::size_t t = 0; t < n; ++t)
    m->update(static_cast<std::int64_t>(100 + 2 * t),
              30 + 5 * std::sin(double(t) * 3.14159265 / 6) + g(rng));
  return m;
}

void expect_same_forecasts(const ForecastingModel& a, const ForecastingModel& b) {
  ASSERT_EQ(a.is_initialized(), b.is_initialized());
  EXPECT_EQ(a.last_time_updated(), b.last_time_updated());
  EXPECT_EQ(a.average_interval(), b.average_interval());
  for (int h = 0; h <= 30; ++h) {
    double fa = a.forecast_ahead(h), fb = b.forecast_ahead(h);
    if (std::isnan(fa))
      EXPECT_TRUE(std::isnan(fb));
    else
      EXPECT_EQ(fa, fb) << h;
  }
}

// The payload of model bytes, and the same bytes rebuilt around a changed payload
// (valid envelope and checksum, so only the field checks can catch the change).
std::string payload_of(const std::string& bytes) {
  return bytes.substr(kEnvelopeHeader, bytes.size() - kEnvelopeHeader - kEnvelopeTrailer);
}
}  // namespace

TEST(ModelBytes, RoundTripGivesTheSameForecastsAndUpdates) {
  for (bool sel : {false, true}) {
    for (std::size_t n : {std::size_t{10}, std::size_t{100}}) {  // untrained and trained
      auto m = trained_model(sel, n);
      auto back = deserialise_model(m->serialise());
      ASSERT_EQ(back->kind(), ModelKind::HoltWinters);
      expect_same_forecasts(*m, *back);
      EXPECT_EQ(back->serialise(), m->serialise());
      // Both go on identically, and independently.
      for (std::int64_t t = 0; t < 80; ++t) {
        double v = 30 + 0.1 * double(t);
        m->update(1000 + t, v);
        back->update(1000 + t, v);
      }
      expect_same_forecasts(*m, *back);
      auto copy = m->clone();
      m->update(5000, 1e6);
      EXPECT_NE(copy->forecast_ahead(1), m->forecast_ahead(1));
    }
  }
}

TEST(ModelBytes, CorruptOrTruncatedBytesAreRejected) {
  const std::string good = trained_model()->serialise();
  // Every truncation.
  for (std::size_t len = 0; len < good.size(); ++len)
    EXPECT_THROW(deserialise_model(good.substr(0, len)), std::invalid_argument) << len;
  // A flipped bit anywhere (the checksum catches what the field checks may not).
  for (std::size_t i = 0; i < good.size(); i += 3) {
    std::string bad = good;
    bad[i] ^= 0x10;
    EXPECT_THROW(deserialise_model(bad), std::invalid_argument) << i;
  }
  EXPECT_THROW(deserialise_model(good + "x"), std::invalid_argument);
  EXPECT_THROW(deserialise_model("not model bytes at all"), std::invalid_argument);

  // Valid envelope, wrong version or kind.
  std::string v2 = good;
  v2[4] = 2;
  std::string rewrapped = v2.substr(0, v2.size() - 4);
  std::uint32_t c = crc32(rewrapped.data(), rewrapped.size());
  rewrapped.append(reinterpret_cast<const char*>(&c), 4);
  EXPECT_THROW(deserialise_model(rewrapped), std::invalid_argument);
  EXPECT_THROW(deserialise_model(wrap_payload(99, payload_of(good))), std::invalid_argument);
  EXPECT_NO_THROW(deserialise_model(wrap_payload(1, payload_of(good))));
}

TEST(ModelBytes, FieldChecksRejectInconsistentPayloads) {
  const std::string payload = payload_of(trained_model()->serialise());
  auto with_i64 = [&](std::size_t off, std::int64_t v) {
    std::string p = payload;
    std::memcpy(p.data() + off, &v, 8);
    return wrap_payload(1, p);
  };
  // Time state: first, last, count.
  EXPECT_THROW(deserialise_model(with_i64(16, -1)), std::invalid_argument);        // count < 0
  EXPECT_THROW(deserialise_model(with_i64(0, 1'000'000)), std::invalid_argument);  // first > last
  EXPECT_THROW(deserialise_model(with_i64(16, 1'000'000)),
               std::invalid_argument);  // too many stamps
  // Config: error horizon length (first config field) negative.
  EXPECT_THROW(deserialise_model(with_i64(24, -3)), std::invalid_argument);
  // A huge vector length inside the payload must not allocate: truncated payload.
  std::string p = payload;
  p.resize(p.size() - 8);  // drops the error count
  EXPECT_THROW(deserialise_model(wrap_payload(1, p)), std::invalid_argument);
  // Trailing data after the fields.
  EXPECT_THROW(deserialise_model(wrap_payload(1, payload + std::string(8, '\0'))),
               std::invalid_argument);
}

// Integer settings are stored as i64 fields: a value outside int's range is refused in
// each model's words, the bounds of int are read as they are.
TEST(ModelBytes, IntegerSettingsOutsideIntAreRefused) {
  struct Kind {
    std::unique_ptr<ForecastingModel> model;
    const char* refusal;
  };
  Kind kinds[] = {{make_arima(ArimaConfig{}), "invalid model bytes: ARIMA setting out of range"},
                  {make_holt_winters(HoltWintersConfig{}),
                   "invalid model bytes: integer setting out of range"}};
  for (const Kind& k : kinds) {
    const std::string payload = payload_of(k.model->serialise());
    const auto kind = static_cast<std::uint16_t>(k.model->kind());
    // the first setting after the time state (24 bytes) is the error horizon length
    auto with_horizon = [&](std::int64_t v) {
      std::string p = payload;
      std::memcpy(p.data() + 24, &v, 8);
      return wrap_payload(kind, p);
    };
    for (std::int64_t v : {std::int64_t{std::numeric_limits<int>::max()} + 1,
                           std::int64_t{std::numeric_limits<int>::min()} - 1,
                           std::numeric_limits<std::int64_t>::max()}) {
      try {
        deserialise_model(with_horizon(v));
        ADD_FAILURE() << k.refusal << " not raised for " << v;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), k.refusal) << v;
      }
    }
    auto back = deserialise_model(with_horizon(std::numeric_limits<int>::max()));
    EXPECT_EQ(back->serialise(), with_horizon(std::numeric_limits<int>::max()));
  }
}

namespace {
// One model of every kind that learns online (ARIMA and Holt-Winters with windows of
// errors of length `horizons`).
std::vector<std::pair<std::string, std::unique_ptr<ForecastingModel>>> online_models(
    std::initializer_list<int> horizons) {
  std::vector<std::pair<std::string, std::unique_ptr<ForecastingModel>>> models;
  for (int horizon : horizons) {
    ArimaConfig a;
    a.d = 1;
    a.error_horizon_length = horizon;
    a.use_full_error_history = false;
    models.emplace_back("arima d=1 window " + std::to_string(horizon), make_arima(a));
    HoltWintersConfig h;
    h.samples_per_season = 12;
    h.training_season_count = 4;
    h.use_full_error_history = false;
    h.error_horizon_length = horizon;
    models.emplace_back("holt-winters window " + std::to_string(horizon), make_holt_winters(h));
    models.emplace_back("dynamic selection window " + std::to_string(horizon),
                        make_dynamic_selection(DynamicSelectionConfig{horizon, 120}));
  }
  models.emplace_back("arima", make_arima(ArimaConfig{}));
  models.emplace_back("arma", make_arima(arma_config(-1, 0, 2, 0, 2)));
  models.emplace_back("bats", make_bats(BatsConfig{120, false}));
  for (auto variant : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                       ArimaxVariant::Rsar, ArimaxVariant::Dmlr})
    models.emplace_back("arimax " + std::to_string(int(variant)),
                        make_arimax(ArimaxConfig{variant, true, false, true}));
  return models;
}

void train_on(ForecastingModel& m, const std::vector<double>& y, std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t t = 0; t < n; ++t) ts[t] = static_cast<std::int64_t>(t);
  m.update(ts.data(), y.data(), n);
}

// Its bytes read back and are written again unchanged.
void expect_reads_back(const ForecastingModel& m, const std::string& what) {
  const std::string bytes = m.serialise();
  std::unique_ptr<ForecastingModel> back;
  ASSERT_NO_THROW(back = deserialise_model(bytes)) << what;
  ASSERT_EQ(back->serialise(), bytes) << what;
  const double fa = m.forecast_ahead(3), fb = back->forecast_ahead(3);
  EXPECT_TRUE(fa == fb || (std::isnan(fa) && std::isnan(fb))) << what;
}
}  // namespace

// Running error statistics kept over a window (sum minus evicted errors) must never
// drift into values that their own reader refuses: every model kind, fed online for a
// long run, reads back after every step with the same forecasts.
TEST(ModelBytes, LongOnlineRunsOfEveryKindReadBackAtEveryStep) {
  auto models = online_models({1, 3, 7});
  // A series whose errors span several orders of magnitude, so that subtracting an
  // evicted error rounds.
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> y(420);
  double level = 1e3;
  for (std::size_t t = 0; t < y.size(); ++t) {
    level += 0.7 * g(rng) * (t % 17 == 0 ? 50.0 : 0.01);
    y[t] = level + 3 * std::sin(double(t) * 3.14159265 / 6);
  }
  for (auto& [name, m] : models) {
    train_on(*m, y, 120);
    for (std::size_t t = 120; t < y.size(); ++t) {
      m->update(static_cast<std::int64_t>(t), y[t]);
      expect_reads_back(*m, name + " after step " + std::to_string(t));
    }
  }
}

// Finite observations near the ends of the range overflow a difference, an error or a
// filter state: the model must still write only what its reader takes, and go on.
TEST(ModelBytes, ObservationsAtTheEndsOfTheRangeNeverWriteWhatTheReaderRefuses) {
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> extreme = {1e308, -1e308, big, -big, 1.7e308, 1e300, -1e300, 0.0,
                                       big,   big,    big, 5.0,  -big,    1e200, -1e200};
  std::vector<double> y(120);
  for (std::size_t t = 0; t < y.size(); ++t)
    y[t] = 50 + 0.1 * double(t) + 5 * std::sin(double(t) * 3.14159265 / 6) +
           0.3 * std::cos(double(t) * 1.7);
  for (auto& [name, m] : online_models({3})) {
    train_on(*m, y, y.size());
    std::int64_t t = static_cast<std::int64_t>(y.size());
    for (double v : extreme) {
      m->update(t++, v);
      std::ostringstream what;
      what << name << " after " << v;
      expect_reads_back(*m, what.str());
    }
    for (int i = 0; i < 30; ++i) m->update(t++, 50.0 + i % 3);  // ordinary data again
    expect_reads_back(*m, name + " after ordinary data");
  }
}

// Training data of ordinary use that holds extreme finite values (a huge spike, a tiny
// scale, both signs): what every model kind writes after training on it and after
// going on with ordinary data, its reader takes back.
TEST(ModelBytes, TrainingOnExtremeFiniteValuesWritesWhatTheReaderTakes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, double>> spots;
    double scale;
  };
  const Case cases[] = {
      {"one huge value", {{30, 1e200}}, 1.0},
      {"one huge negative value", {{30, -1e200}}, 1.0},
      {"mixed", {{20, 1e200}, {35, -1e200}, {50, 1e-300}}, 1.0},
      {"tiny values", {}, 1e-300},
      {"tiny values and the largest double", {{40, std::numeric_limits<double>::max()}}, 1e-300},
  };
  for (const Case& c : cases) {
    std::vector<double> y(60);
    for (std::size_t t = 0; t < y.size(); ++t)
      y[t] = c.scale * (50 + 0.1 * double(t) + 5 * std::sin(double(t) * 3.14159265 / 6) +
                        0.3 * std::cos(double(t) * 1.7));
    for (auto [at, v] : c.spots) y[at] = v;
    auto models = online_models({3});
    models.emplace_back("dynamic selection of 30", make_dynamic_selection({1, 30}));
    models.emplace_back("bats of 48", make_bats(BatsConfig{48, false}));
    for (auto& [name, m] : models) {
      train_on(*m, y, y.size());
      expect_reads_back(*m, name + ", " + c.name);
      for (std::int64_t t = 60; t < 80; ++t) m->update(t, c.scale * (50.0 + double(t % 3)));
      expect_reads_back(*m, name + ", " + c.name + ", then ordinary data");
    }
  }
}

TEST(ModelStore, WritesAtomicallyAndReadsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("qtz_store_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "model.bin").string();
  auto m = trained_model();
  write_forecasting_model(*m, path);
  write_forecasting_model(*m, path);  // replaces
  auto back = read_forecasting_model(path);
  expect_same_forecasts(*m, *back);
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  EXPECT_THROW(read_forecasting_model((dir / "missing.bin").string()), std::ios_base::failure);
  EXPECT_THROW(read_forecasting_model(dir.string()), std::ios_base::failure);  // a directory
  { std::ofstream(dir / "junk.bin", std::ios::binary) << "junk"; }
  EXPECT_THROW(read_forecasting_model((dir / "junk.bin").string()), std::invalid_argument);
  EXPECT_THROW(write_forecasting_model(*m, (dir / "no_such_dir" / "m.bin").string()),
               std::ios_base::failure);
  std::filesystem::remove_all(dir);
}
