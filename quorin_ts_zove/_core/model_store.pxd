# Declarations of the engine's stored-model files (cpp/include/qtz/engine/model_store.hpp).
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel


cdef extern from "qtz/engine/model_store.hpp" namespace "qtz::engine" nogil:
    unique_ptr[ForecastingModel] read_forecasting_model(const string& path) except +raise_core_error
    void write_forecasting_model(const ForecastingModel& model, const string& path) except +raise_core_error
