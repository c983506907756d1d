# Declarations of the engine's error metrics (cpp/include/qtz/engine/error_metric.hpp).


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
