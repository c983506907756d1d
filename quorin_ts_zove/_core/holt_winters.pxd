# Declarations of the engine's Holt-Winters model (cpp/include/qtz/engine/holt_winters.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr, shared_ptr
from quorin_ts_zove._core.error_metric cimport ErrorMetric
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel
from quorin_ts_zove._core.season_selector cimport SeasonSelector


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
        double positive_floor

    void validate_holt_winters "qtz::engine::validate"(const HoltWintersConfig& config) \
        except +raise_core_error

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
