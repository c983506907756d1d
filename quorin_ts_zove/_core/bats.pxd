# Declarations of the engine's BATS model (cpp/include/qtz/engine/bats.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr
from libcpp.vector cimport vector
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel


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
