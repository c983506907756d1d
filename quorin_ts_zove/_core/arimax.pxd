# Declarations of the engine's ARIMAX models (cpp/include/qtz/engine/arimax.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr
from quorin_ts_zove._core.arima_process cimport ProcessSpec
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel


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
