#pragma once
// The ARIMAX family: regression of the target on exogenous columns with ARIMA errors
// (arima_process.hpp), as ForecastingModels of kinds ARIMAX .. DMLR.
//
// Observations come with their exogenous rows: update_exog(values, rows, n, k) (rows
// row-major, n x k). The number of columns k is fixed by the first update; later
// updates must bring the same number (std::invalid_argument otherwise, model
// unchanged). k = 0 (an empty exogenous matrix) makes the model a plain ARIMA model.
// Plain update() calls (no exogenous values) reuse the last exogenous row seen.
// Time stamps are the observation positions 0, 1, 2, ...
//
// The variants share one core and differ in how the regression and its errors are
// estimated:
//   | variant    | regression coefficients                     | error model        |
//   |------------|---------------------------------------------|--------------------|
//   | ARIMAX     | jointly with the errors (exact likelihood)  | ARMA(p, q), by AICc |
//   | ARIMAXPALR | least squares first, then the errors        | ARMA(p, q), by AICc |
//   | ARIMAXRAR  | jointly with the errors (exact likelihood)  | AR(p), by AICc      |
//   | ARIMAXRSAR | least squares first, then the errors        | AR(p), by AICc      |
//   | DMLR       | least squares (multiple linear regression)  | white noise         |
// p and q range over 0..5. All variants estimate on the differenced data, the
// differencing order d chosen by the constructor flags:
//   * disable_difference: d = 0 (no differencing);
//   * otherwise d is the unit-root test's order for the target when
//     difference_all_data (target and exogenous columns are differenced alike), else
//     0; with diff_eta, d is raised to the test's order for the residual of the target
//     regressed on the exogenous columns (so non-stationary errors are differenced).
// A constant (mean for d = 0, drift for d = 1) is included where it improves AICc.
//
// Training: at the end of the first update() that brings at least training_size()
// observations, on all observations seen; when no error model fits, the regression
// with white-noise errors (ARIMA(0, d, 0)) is used, so a model with enough data always
// initialises. Afterwards every observation moves the filter; parameters are not
// re-estimated (reset() starts over).
//
// forecast_with(h, row): the h-step forecast (h >= 1) with the exogenous row of that
// step (k values; null: the last row seen). forecast_ahead(h) uses the last row seen.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qtz/engine/arima_process.hpp"
#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

enum class ArimaxVariant : std::uint8_t { Arimax = 0, Palr = 1, Rar = 2, Rsar = 3, Dmlr = 4 };

struct ArimaxConfig {
  ArimaxVariant variant = ArimaxVariant::Arimax;
  bool difference_all_data = true;
  bool disable_difference = false;
  bool diff_eta = true;
};

// Largest number of exogenous columns accepted.
inline constexpr int kMaxExogenousColumns = 1 << 12;

class Arimax final : public ForecastingModel {
 public:
  explicit Arimax(ArimaxConfig config) : config_(config) {}

  // Observations with their exogenous rows (row-major n x k; rows may be null when
  // k == 0). Throws std::invalid_argument when k differs from the model's column
  // count, before anything changes.
  void update_exog(const double* values, const double* rows, std::size_t n, std::size_t k);

  bool is_initialized() const override { return process_.has_value(); }
  double forecast_ahead(std::int64_t steps) const override;
  // Throws std::invalid_argument when row_size differs from the column count.
  double forecast_with(std::int64_t steps, const double* row, std::size_t row_size) const;
  double forecast_variance(std::int64_t steps) const;
  ModelKind kind() const override;
  std::unique_ptr<ForecastingModel> clone() const override;

  const ArimaxConfig& config() const { return config_; }
  // Exogenous columns (-1 before the first update).
  int exog_count() const { return k_; }
  const arima::ProcessSpec* fitted() const { return process_ ? &process_->spec() : nullptr; }
  std::int64_t training_size() const;

  static std::unique_ptr<Arimax> read(ByteReader& in, ArimaxVariant variant);

 protected:
  void observe(const double* values, std::size_t n) override;
  void reset_state() override;
  void write_state(ByteWriter& out) const override;

 private:
  bool try_train();
  arima::FitOptions fit_options() const;

  ArimaxConfig config_;
  int k_ = -1;
  const double* pending_rows_ = nullptr;  // rows of the update in progress
  std::vector<double> buffer_y_, buffer_x_;
  std::vector<double> last_row_;
  std::optional<arima::ArimaProcess> process_;
  double last_prediction_ = 0;
};

std::unique_ptr<ForecastingModel> make_arimax(const ArimaxConfig& config);

}  // namespace qtz::engine
