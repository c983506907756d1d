# Declarations of the engine's model interface (cpp/include/qtz/engine/forecasting_model.hpp);
# each model kind is declared in the file named after its header (holt_winters, bats, arima,
# arimax, dynamic_selection), the stored-model files in model_store.
#
# Holding a model:  cdef shared_ptr[ForecastingModel] _model   (co-owned with the detectors
#                   built on it: hand them the shared_ptr, never the raw pointer)
#   make one:       self._model.reset(make_holt_winters(cfg).release())   (cfg: HoltWintersConfig)
#   copy:           other._model.reset(self._model.get().clone().release())
#   pickle:         bytes b = self._model.get().serialise()          (libcpp string -> bytes)
#   unpickle:       self._model.reset(deserialise_model(b).release())     (bad bytes -> ValueError)
#   stored file:    self._model.reset(read_forecasting_model(path).release())  (OSError / ValueError)
# Errors: every call that can fail is declared `except +raise_core_error`, the one
#   handler of the core's exceptions (_core/errors.pxd): TimestampOrderError -> TSError,
#   std::invalid_argument -> ValueError, std::ios_base::failure -> OSError, ...; each keeps
#   the C++ message.  New declarations use it too.
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from quorin_ts_zove._core.errors cimport raise_core_error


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
