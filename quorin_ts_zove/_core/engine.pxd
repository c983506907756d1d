# Cython declarations of the time-series engine (cpp/include/qtz/engine/).
#
# cimport as:  from quorin_ts_zove._core.engine cimport ...
#
# Holding a model:  cdef unique_ptr[ForecastingModel] _model
#   make one:       self._model = make_holt_winters(cfg)            (cfg: HoltWintersConfig)
#   copy:           other._model = self._model.get().clone()
#   pickle:         bytes b = self._model.get().serialise()          (libcpp string -> bytes)
#   unpickle:       self._model = deserialise_model(b)               (bad bytes -> ValueError)
#   stored file:    self._model = read_forecasting_model(path)       (OSError / ValueError)
# Errors: every call that can fail is declared `except +raise_core_error`, the one
#   handler of the core's exceptions (_core/errors.pxd): TimestampOrderError -> TSError,
#   std::invalid_argument -> ValueError, std::ios_base::failure -> OSError, ...; each keeps
#   the C++ message.  New declarations use it too.
# Selectors are shared: cdef shared_ptr[SeasonSelector] _sel = make_fft_season_selector(d, m)
# and cfg.season_selector = _sel.
from libc.stdint cimport int64_t, uint16_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr, shared_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector
from quorin_ts_zove._core.strided cimport ConstView, StridedView
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/engine/error_metric.hpp" namespace "qtz::engine" nogil:
    cdef enum class ErrorMetric "qtz::engine::ErrorMetric":
        MAE
        MAPE
        MAPES
        MASE
        MSE
        NRMSE
        RMSE
        SMAPE


cdef extern from "qtz/engine/forecasting_model.hpp" namespace "qtz::engine" nogil:
    cdef enum class ModelKind "qtz::engine::ModelKind":
        HoltWinters
        Arima
        Arma
        Bats
        DynamicSelection
        Arimax
        ArimaxPalr
        ArimaxRar
        ArimaxRsar
        Dmlr

    cdef cppclass ForecastingModel:
        void update(const int64_t* timestamps, const double* values, size_t n) except +raise_core_error
        void update(int64_t timestamp, double value) except +raise_core_error
        bool is_initialized()
        double forecast_at(double timestamp) except +raise_core_error
        double forecast_ahead(int64_t steps) except +raise_core_error
        int64_t observation_count()
        int64_t last_time_updated()
        double average_interval()
        void reset() except +raise_core_error
        ModelKind kind()
        unique_ptr[ForecastingModel] clone() except +raise_core_error
        string serialise() except +raise_core_error
        bool suggest_season(int m)

    unique_ptr[ForecastingModel] deserialise_model(const string& data) except +raise_core_error


cdef extern from "qtz/engine/season_selector.hpp" namespace "qtz::engine" nogil:
    cdef cppclass SeasonSelector:
        vector[int] season_lengths(const double* values, size_t n, int max_num_seasons) except +raise_core_error
        int season_length(const double* values, size_t n) except +raise_core_error

    cdef cppclass RegularFFTSeasonSelector(SeasonSelector):
        RegularFFTSeasonSelector(double sub_season_percent_delta, int max_season_length) except +raise_core_error
        double sub_season_percent_delta()
        int max_season_length()

    shared_ptr[SeasonSelector] make_fft_season_selector(double sub_season_percent_delta,
                                                        int max_season_length) except +raise_core_error


cdef extern from "qtz/engine/holt_winters.hpp" namespace "qtz::engine" nogil:
    const bool kHwDefaultIsDamped
    const double kHwDefaultVarianceScaleOptimizationThresholdPercent
    const ErrorMetric kHwDefaultTrainingErrorMetric
    const bool kHwDefaultLimitParameterGridSearch

    cdef cppclass HoltWintersConfig:
        HoltWintersConfig()
        int error_horizon_length
        bool use_full_error_history
        int num_held_out
        int samples_per_season
        shared_ptr[SeasonSelector] season_selector
        int max_samples_per_season
        bool multiplicative
        int training_season_count
        int64_t training_sample_count
        bool forced_initialization
        bool damped
        double variance_scale_optimization_threshold_percent
        ErrorMetric training_error_metric
        bool limit_parameter_search

    void validate(const HoltWintersConfig& config) except +raise_core_error

    cdef cppclass HoltWintersParameters:
        double alpha
        double beta
        double gamma
        double phi

    cdef cppclass HoltWinters(ForecastingModel):
        HoltWinters(HoltWintersConfig config) except +raise_core_error
        const HoltWintersConfig& config()
        int season_length()
        const HoltWintersParameters& parameters()
        int64_t training_size()

    unique_ptr[ForecastingModel] make_holt_winters(const HoltWintersConfig& config) except +raise_core_error


cdef extern from "qtz/engine/interpolators.hpp" namespace "qtz::engine" nogil:
    cdef enum class InterpolatorKind "qtz::engine::InterpolatorKind":
        Linear
        Nearest
        Cubic
        Next
        Prev
        Fill

    cdef cppclass Interpolator:
        Interpolator()
        InterpolatorKind kind
        double value

    # times may be NULL (positions 0..n-1); missing: NaN, or a finite marker
    void interpolate(const Interpolator& interpolator, const double* times, const double* values,
                     double* out, size_t n, double missing) except +raise_core_error
    # every column of a table (views of quorin_ts_zove._core.strided), out may be the table
    void interpolate_columns(const Interpolator& interpolator, const double* times,
                             const ConstView[double]& table, const StridedView[double]& out,
                             double missing) except +raise_core_error


cdef extern from "qtz/engine/model_store.hpp" namespace "qtz::engine" nogil:
    unique_ptr[ForecastingModel] read_forecasting_model(const string& path) except +raise_core_error
    void write_forecasting_model(const ForecastingModel& model, const string& path) except +raise_core_error


cdef extern from "qtz/engine/bats.hpp" namespace "qtz::engine" nogil:
    cdef cppclass BatsConfig:
        BatsConfig()
        int64_t training_sample_size
        bool box_cox_transform

    cdef cppclass BatsParameters:
        vector[int] seasons
        bool trend
        bool damped
        bool box_cox
        double alpha
        double beta
        double phi
        double aic
        vector[double] gamma
        vector[double] ar
        vector[double] ma
        double lambda_ "lambda"

    cdef cppclass Bats(ForecastingModel):
        const BatsConfig& config()
        const BatsParameters& parameters()
        int64_t training_size()

    unique_ptr[ForecastingModel] make_bats(const BatsConfig& config) except +raise_core_error


cdef extern from "qtz/engine/dynamic_selection.hpp" namespace "qtz::engine" nogil:
    cdef cppclass DynamicSelectionConfig:
        DynamicSelectionConfig()
        int error_history_length
        int64_t min_training_data

    void validate_dynamic_selection "qtz::engine::validate"(const DynamicSelectionConfig& config) \
        except +raise_core_error

    unique_ptr[ForecastingModel] make_dynamic_selection(const DynamicSelectionConfig& config) except +raise_core_error


cdef extern from "qtz/engine/arima_process.hpp" namespace "qtz::engine::arima" nogil:
    cdef cppclass ProcessSpec:
        int p
        int d
        int q
        bool constant
        vector[double] phi
        vector[double] theta
        double c
        vector[double] beta
        double sigma2
        double loglik
        double aicc
        bool forced
        int P
        int D
        int Q
        int m
        vector[double] sphi
        vector[double] stheta


cdef extern from "qtz/engine/arima.hpp" namespace "qtz::engine" nogil:
    cdef cppclass ArimaConfig:
        ArimaConfig()
        int error_horizon_length
        bool use_full_error_history
        bool force_model
        int64_t min_training_data
        int p_min
        int p_max
        int d
        int q_min
        int q_max
        bool arma

    ArimaConfig arma_config(int64_t min_training_data, int p_min, int p_max, int q_min, int q_max)

    cdef cppclass Arima(ForecastingModel):
        double forecast_variance(int64_t steps) except +raise_core_error
        const ProcessSpec* fitted()
        int64_t training_size()

    unique_ptr[ForecastingModel] make_arima(const ArimaConfig& config) except +raise_core_error


cdef extern from "qtz/engine/arimax.hpp" namespace "qtz::engine" nogil:
    cdef enum class ArimaxVariant "qtz::engine::ArimaxVariant":
        Arimax
        Palr
        Rar
        Rsar
        Dmlr

    cdef cppclass ArimaxConfig:
        ArimaxConfig()
        ArimaxVariant variant
        bool difference_all_data
        bool disable_difference
        bool diff_eta

    cdef cppclass Arimax(ForecastingModel):
        void update_exog(const double* values, const double* rows, size_t n, size_t k) except +raise_core_error
        double forecast_with(int64_t steps, const double* row, size_t row_size) except +raise_core_error
        double forecast_variance(int64_t steps) except +raise_core_error
        int exog_count()
        const ProcessSpec* fitted()
        const ArimaxConfig& config()

    unique_ptr[ForecastingModel] make_arimax(const ArimaxConfig& config) except +raise_core_error
