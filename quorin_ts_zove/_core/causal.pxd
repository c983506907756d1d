# Declarations of the Hawkes-process loops of the C++ core (cpp/include/qtz/causal/hawkes.hpp).
from libc.stdint cimport int64_t, uint64_t
from libcpp cimport bool as cbool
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
    cdef cppclass HawkesEvents:
        HawkesEvents()
        const uint64_t* types
        int64_t n_events
        int64_t nh
        const double* delta
        const double* ddtt
        int64_t n_types
    cdef cppclass TypeGroups:
        TypeGroups()
        const int64_t* order
        const int64_t* offsets
        int64_t n_groups
    void hawkes_initial_q(const double* timestamps, const uint64_t* types, int64_t n_events,
                          int64_t nh, int64_t n_types, HawkesKernel kernel, double eta,
                          const double* beta, double* qself, double* qhist) except +raise_core_error
    void hawkes_update_q(const HawkesEvents& ev, HawkesKernel kernel, double eta,
                         const double* mu, const double* beta, const double* a, int64_t a_cols,
                         double* qself, double* qhist) except +raise_core_error
    void hawkes_update_mu(HawkesPrior prior, const double* qself, const double* ddtt,
                          int64_t n_events, const TypeGroups& groups, double nu, double a,
                          double b, double* mu) except +raise_core_error
    void hawkes_impact_coefficients(const HawkesEvents& ev, const int64_t* history_types,
                                    const TypeGroups& groups, HawkesKernel kernel, double eta,
                                    const double* beta, const double* qhist, int64_t rows,
                                    int64_t cols, double* q, double* h) except +raise_core_error
    int64_t hawkes_l0l2(const double* q, const double* h, int64_t k, double tau, double nu,
                        double eps, double* x, double* x_sparse, double* x_nol0,
                        cbool* strange) except +raise_core_error
    int64_t hawkes_l2_root(const double* q, const double* h, int64_t k, double nu,
                           double* x) except +raise_core_error
    void hawkes_update_beta(const HawkesEvents& ev, const int64_t* history_types,
                            const TypeGroups& groups, HawkesKernel kernel, double eta,
                            HawkesPrior prior, double nu, double a_shape, double b_rate,
                            const double* a, int64_t a_cols, const double* qself,
                            const double* qhist, double* beta) except +raise_core_error
    void hawkes_event_loglik(const HawkesEvents& ev, HawkesKernel kernel, double eta,
                             const double* mu, const double* beta, const double* a,
                             int64_t a_cols, double* sum_log, double* compensator) except +raise_core_error
    cdef cppclass HawkesFitSettings:
        HawkesFitSettings()
        HawkesKernel kernel
        double kernel_eta
        HawkesPrior mu_prior
        double nu_mu
        double a_mu
        double b_mu
        HawkesPrior beta_prior
        double nu_beta
        double a_beta
        double b_beta
        double nu_a
        double tau
        double epsilon
    cdef cppclass HawkesStep:
        int64_t l0norm
        cbool strange
        double sum_log
        double compensator
    cdef cppclass HawkesFit:
        HawkesFit(const HawkesEvents& events, const int64_t* history_types,
                  const TypeGroups& groups, const HawkesFitSettings& settings) except +raise_core_error
        HawkesStep iterate(double* mu, double* beta, double* a, double* q, double* h,
                           double* qself, double* qhist, double* x, double* x_sparse,
                           double* x_nol0) except +raise_core_error
