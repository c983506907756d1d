# Declarations of the Hawkes-process loops of the C++ core (cpp/include/qtz/causal/hawkes.hpp).
from libc.stdint cimport int64_t, uint64_t
from libcpp cimport bool as cbool

from quorin_ts_zove._core.strided cimport StridedView, ConstView
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/causal/hawkes.hpp" namespace "qtz::causal" nogil:
    cdef enum class HawkesKernel(int):
        exponential
        power
    cdef enum class HawkesPrior(int):
        none
        gauss
        gamma
        gg

    # spans: a pointer and its length (null and 0 for an empty array)
    cdef cppclass ConstDoubles:
        ConstDoubles()
        ConstDoubles(const double* data, size_t size)
        size_t size()
    cdef cppclass Doubles:
        Doubles()
        Doubles(double* data, size_t size)
        size_t size()
    cdef cppclass ConstTypes:
        ConstTypes()
        ConstTypes(const uint64_t* data, size_t size)
        size_t size()
    cdef cppclass ConstIndices:
        ConstIndices()
        ConstIndices(const int64_t* data, size_t size)
        size_t size()

    cdef cppclass HawkesEvents:
        HawkesEvents()
        ConstTypes types
        int64_t n_events
        int64_t nh
        ConstDoubles delta
        ConstDoubles ddtt
        int64_t n_types
    cdef cppclass TypeGroups:
        TypeGroups()
        ConstIndices order
        ConstIndices offsets
        int64_t n_groups()
    cdef cppclass HawkesKernelSpec:
        HawkesKernelSpec()
        HawkesKernel kernel
        double eta
    cdef cppclass HawkesPriorSpec:
        HawkesPriorSpec()
        HawkesPrior prior
        double nu
        double a
        double b
    cdef cppclass HawkesSparsity:
        HawkesSparsity()
        double tau
        double nu
        double epsilon
    cdef cppclass HawkesSolve:
        int64_t l0norm
        cbool strange

    void hawkes_initial_q(ConstDoubles timestamps, ConstTypes types, int64_t nh,
                          HawkesKernelSpec k, ConstDoubles beta, Doubles qself,
                          Doubles qhist) except +raise_core_error
    void hawkes_update_q(const HawkesEvents& ev, HawkesKernelSpec k, ConstDoubles mu,
                         ConstDoubles beta, ConstView[double] a, Doubles qself,
                         Doubles qhist) except +raise_core_error
    void hawkes_update_mu(HawkesPriorSpec p, ConstDoubles qself, ConstDoubles ddtt,
                          const TypeGroups& groups, Doubles mu) except +raise_core_error
    void hawkes_impact_coefficients(const HawkesEvents& ev, ConstIndices history_types,
                                    const TypeGroups& groups, HawkesKernelSpec k,
                                    ConstDoubles beta, ConstDoubles qhist, StridedView[double] q,
                                    StridedView[double] h) except +raise_core_error
    HawkesSolve hawkes_l0l2(ConstDoubles q, ConstDoubles h, HawkesSparsity s, Doubles x,
                            Doubles x_sparse, Doubles x_nol0) except +raise_core_error
    int64_t hawkes_l2_root(ConstDoubles q, ConstDoubles h, double nu, Doubles x) except +raise_core_error

    cdef cppclass HawkesFitSettings:
        HawkesFitSettings()
        HawkesKernelSpec kernel
        HawkesPriorSpec mu
        HawkesPriorSpec beta
        HawkesSparsity impact
    void hawkes_update_beta(const HawkesEvents& ev, ConstIndices history_types,
                            const TypeGroups& groups, const HawkesFitSettings& settings,
                            ConstView[double] a, ConstDoubles qself, ConstDoubles qhist,
                            Doubles beta) except +raise_core_error
    cdef cppclass HawkesState:
        HawkesState()
        Doubles mu
        Doubles beta
        StridedView[double] a
        Doubles q
        Doubles h
        Doubles qself
        Doubles qhist
        Doubles x
        Doubles x_sparse
        Doubles x_nol0
    cdef cppclass HawkesStep:
        int64_t l0norm
        cbool strange
        double sum_log
        double compensator
    cdef cppclass HawkesFit:
        HawkesFit(const HawkesEvents& events, ConstIndices history_types,
                  const TypeGroups& groups, const HawkesFitSettings& settings) except +raise_core_error
        HawkesStep iterate(const HawkesState& state) except +raise_core_error


cdef inline ConstDoubles const_doubles(const double[::1] a) noexcept nogil:
    if a is None or a.shape[0] == 0:
        return ConstDoubles()
    return ConstDoubles(&a[0], a.shape[0])


cdef inline Doubles doubles(double[::1] a) noexcept nogil:
    if a is None or a.shape[0] == 0:
        return Doubles()
    return Doubles(&a[0], a.shape[0])


cdef inline ConstTypes const_types(const uint64_t[::1] a) noexcept nogil:
    if a is None or a.shape[0] == 0:
        return ConstTypes()
    return ConstTypes(&a[0], a.shape[0])


cdef inline ConstIndices const_indices(const int64_t[::1] a) noexcept nogil:
    if a is None or a.shape[0] == 0:
        return ConstIndices()
    return ConstIndices(&a[0], a.shape[0])
