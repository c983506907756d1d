# Declarations of the engine's ARIMA and ARMA models (cpp/include/qtz/engine/arima.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr
from quorin_ts_zove._core.arima_process cimport ProcessSpec
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel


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
