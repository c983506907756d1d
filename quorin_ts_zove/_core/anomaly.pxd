# Cython declarations of the engine's anomaly detectors (cpp/include/qtz/engine/anomaly.hpp).
#
# cimport as:  from quorin_ts_zove._core cimport anomaly as A
#
# A detector co-owns the model it is given: hand it the shared_ptr that the Python
# owner of the model holds (never a borrowed raw pointer), or a model the detector owns
# alone (deserialised ones do).
from libc.stdint cimport int64_t, uint8_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr, shared_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorin_ts_zove._core.forecasting_model cimport ForecastingModel
from quorin_ts_zove._core.interpolators cimport Interpolator
from quorin_ts_zove._core.strided cimport DoubleSpan, OutSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/engine/anomaly.hpp" namespace "qtz::engine" nogil:
    cdef cppclass PointwiseAnomalyDetector:
        PointwiseAnomalyDetector(double confidence) except +raise_core_error
        double confidence()
        double z()
        bool is_anomaly(const ForecastingModel& model, double timestamp, double value) except +raise_core_error

    cdef cppclass UpdatableAnomalyDetector:
        bool update_and_detect(int64_t timestamp, double value) except +raise_core_error
        bool is_initialized()
        unique_ptr[UpdatableAnomalyDetector] clone() except +raise_core_error
        string serialise() except +raise_core_error

    unique_ptr[UpdatableAnomalyDetector] deserialise_detector(const string& data) except +raise_core_error

    cdef cppclass BoundedAnomalyDetector(UpdatableAnomalyDetector):
        BoundedAnomalyDetector(shared_ptr[ForecastingModel] model, double confidence,
                               bool update_anomalies) except +raise_core_error

    cdef cppclass WindowedKNNSettings:
        WindowedKNNSettings()
        double confidence
        int k
        int min_windows
        int64_t regular_interval
        int window_size
        int history_length
        Interpolator interpolator

    cdef cppclass WindowedKNNAnomalyDetector(UpdatableAnomalyDetector):
        WindowedKNNAnomalyDetector(const WindowedKNNSettings& settings) except +raise_core_error
        void scan(DoubleSpan values, OutSpan[uint8_t] out,
                  OutSpan[double] scores) except +raise_core_error

    cdef cppclass WindowedResidualAnomalyDetector(UpdatableAnomalyDetector):
        WindowedResidualAnomalyDetector(int64_t regular_interval, int window_size,
                                        Interpolator interpolator,
                                        shared_ptr[ForecastingModel] model,
                                        shared_ptr[PointwiseAnomalyDetector] detector) except +raise_core_error

    shared_ptr[PointwiseAnomalyDetector] make_pointwise_detector(double confidence) except +raise_core_error
    unique_ptr[UpdatableAnomalyDetector] make_bounded_detector(
        shared_ptr[ForecastingModel] model, double confidence, bool update_anomalies) except +raise_core_error
    unique_ptr[UpdatableAnomalyDetector] make_windowed_knn_detector(
        const WindowedKNNSettings& settings) except +raise_core_error
    unique_ptr[UpdatableAnomalyDetector] make_windowed_residual_detector(
        int64_t regular_interval, int window_size, Interpolator interpolator,
        shared_ptr[ForecastingModel] model, shared_ptr[PointwiseAnomalyDetector] detector) except +raise_core_error
    void windowed_knn_scan(const WindowedKNNSettings& settings, DoubleSpan values,
                           OutSpan[uint8_t] out, OutSpan[double] scores) except +raise_core_error
