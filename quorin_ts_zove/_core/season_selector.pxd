# Declarations of the engine's season-length selectors (cpp/include/qtz/engine/season_selector.hpp).
#
# Selectors are shared: cdef shared_ptr[SeasonSelector] _sel = make_fft_season_selector(d, m)
# and cfg.season_selector = _sel.
from libcpp.memory cimport shared_ptr
from libcpp.vector cimport vector
from quorin_ts_zove._core.errors cimport raise_core_error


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
