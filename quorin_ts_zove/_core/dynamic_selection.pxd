# Declarations of the engine's dynamic model selection (cpp/include/qtz/engine/dynamic_selection.hpp).
from libc.stdint cimport int64_t
from libcpp.memory cimport unique_ptr
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel


cdef extern from "qtz/engine/dynamic_selection.hpp" namespace "qtz::engine" nogil:
    cdef cppclass DynamicSelectionConfig:
        DynamicSelectionConfig()
        int error_history_length
        int64_t min_training_data

    void validate_dynamic_selection "qtz::engine::validate"(const DynamicSelectionConfig& config) \
        except +raise_core_error

    unique_ptr[ForecastingModel] make_dynamic_selection(const DynamicSelectionConfig& config) except +raise_core_error
