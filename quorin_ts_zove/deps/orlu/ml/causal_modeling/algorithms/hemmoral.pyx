# cython: boundscheck=False, wraparound=False
"""Causal discovery between event types with an L0-regularised multivariate Hawkes process.

``L0HawkesNh`` fits baselines ``mu``, decays ``beta`` and an impact matrix ``A`` (row =
affected type, column = triggering type) to one event sequence by Minorization-Maximization
and returns the sparse impact matrix as the causal structure. The other functions of the
module are the building blocks of the fit. The per-event loops run in the C++ core
(qtz/causal/hawkes.hpp).
"""
from libc.stdint cimport int64_t, uint64_t

from libcpp.memory cimport unique_ptr, make_unique
from cython.operator cimport dereference as deref

from quorin_ts_zove._core.strided cimport const_view, mutable_view
from quorin_ts_zove._core.hawkes cimport (
    HawkesKernel, HawkesPrior, HawkesEvents, TypeGroups, HawkesKernelSpec, HawkesPriorSpec,
    HawkesSparsity, HawkesSolve, Doubles, ConstIndices, const_doubles, doubles,
    const_types, const_indices, hawkes_initial_q, hawkes_update_q, hawkes_update_mu,
    hawkes_impact_coefficients, hawkes_l0l2, hawkes_l2_root, hawkes_update_beta, HawkesFit,
    HawkesFitSettings, HawkesState, HawkesStep)


# ---------------------------------------------------------------------------------------------
# Helpers of the compiled core (not part of the module's Python namespace).

cdef int _kernel_code(object func) except -1:
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = func.lower()
    if s.startswith("exp"):
        return 0
    if s.startswith("pow"):
        return 1
    raise TSError("{}:undefined decay func type".format(func))


cdef inline HawkesKernel _kernel(int code) noexcept nogil:
    return HawkesKernel.exponential if code == 0 else HawkesKernel.power


cdef inline HawkesPrior _prior(int code) noexcept nogil:
    if code == 1:
        return HawkesPrior.gauss
    if code == 2:
        return HawkesPrior.gamma
    if code == 3:
        return HawkesPrior.gg
    return HawkesPrior.none


cdef inline HawkesKernelSpec _kernel_spec(int code, double eta) noexcept nogil:
    # the exponential kernel reads no exponent
    cdef HawkesKernelSpec k
    k.kernel = _kernel(code)
    k.eta = eta if code == 1 else 0.0
    return k


cdef inline HawkesPriorSpec _prior_spec(int code, double nu, double a, double b) noexcept nogil:
    # strengths 0 where the prior is none (the update keeps the old value)
    cdef HawkesPriorSpec p
    p.prior = _prior(code)
    p.nu = nu if code else 0.0
    p.a = a if code else 0.0
    p.b = b if code else 0.0
    return p


cdef int _prior_code(object prior, str gauss, str gamma):
    p = prior.lower()
    if p.startswith(gauss):
        return 1
    if p.startswith(gamma):
        return 2
    if p.startswith("gg"):
        return 3
    return 0


cdef object _flat(object a, object dtype):
    """Read-only operand as one contiguous run of the given element type."""
    import numpy as np
    return np.ascontiguousarray(a, dtype=dtype).reshape(-1)


cdef object _work(object a):
    """Contiguous float64 working array of an in-place argument (the argument itself when it
    already is one); write it back with _store."""
    import numpy as np
    return np.ascontiguousarray(a, dtype=np.float64)


cdef _store(object target, object work):
    if work is not target:
        target[...] = work


cdef tuple _groups(object indices_of, Py_ssize_t count):
    """Events of the first `count` entries of indices_of, event 0 left out, as one ordered run
    with offsets."""
    import numpy as np
    parts = []
    offsets = np.zeros(count + 1, dtype=np.int64)
    for k in range(count):
        idx = np.asarray(indices_of[k])
        if np.any(idx == 0):
            idx = exclude_zeroth_instance(idx.copy())
        parts.append(np.asarray(idx, dtype=np.int64).reshape(-1))
        offsets[k + 1] = offsets[k] + parts[k].shape[0]
    order = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    return np.ascontiguousarray(order, dtype=np.int64), offsets


cdef bint _any_events(object indices_of, Py_ssize_t count):
    """Whether the first `count` groups hold an event other than event 0."""
    import numpy as np
    for k in range(count):
        idx = np.asarray(indices_of[k]).reshape(-1)
        if np.any(idx != 0):
            return True
    return False


cdef _check_sequence(object Delta, object qhist, object ddtt, object n_events):
    if Delta.ndim != 2 or qhist.ndim != 2 or Delta.shape != qhist.shape:
        raise ValueError("Delta and qhist must be matrices of one shape, got {} and {}".format(
            Delta.shape, qhist.shape))
    if len(ddtt) != Delta.shape[0] or (n_events is not None and n_events != Delta.shape[0]):
        raise ValueError("ddtt and the event arrays must have one entry per row of Delta")


cdef class _Sequence:
    """An event sequence as the core reads it: the lag matrix, the gaps, the event types, the
    history type matrix and the type groups, each as a contiguous array held for as long as this
    object lives, and the core's views of them (empty where not given)."""

    cdef HawkesEvents ev
    cdef TypeGroups groups
    cdef ConstIndices history
    cdef object keep


cdef _Sequence _sequence(object Delta, object ddtt, object types, object history_types,
                         object indices_of, Py_ssize_t n_groups, int64_t n_types):
    """The one place where an event sequence is handed to the core. Delta: the n_events x nh
    lag matrix; ddtt: the gaps (or None); types: the event type indices (or None);
    history_types: the n_events x nh history types (or None); indices_of: the events of each
    type, of which the first n_groups become the type groups (or None)."""
    import numpy as np
    cdef _Sequence seq = _Sequence()
    delta_a = _flat(Delta, np.float64)
    ddtt_a = _flat(ddtt, np.float64) if ddtt is not None else None
    types_a = _flat(types, np.uint64) if types is not None else None
    hist_a = _flat(history_types, np.int64) if history_types is not None else None
    if indices_of is not None:
        order, offsets = _groups(indices_of, n_groups)
    else:
        order = offsets = None
    seq.keep = (delta_a, ddtt_a, types_a, hist_a, order, offsets)
    cdef const double[::1] delta_v = delta_a
    cdef const double[::1] ddtt_v = ddtt_a
    cdef const uint64_t[::1] types_v = types_a
    cdef const int64_t[::1] hist_v = hist_a
    cdef const int64_t[::1] order_v = order
    cdef const int64_t[::1] offsets_v = offsets
    shape = np.shape(Delta)
    seq.ev.n_events = shape[0]
    seq.ev.nh = shape[1]
    seq.ev.delta = const_doubles(delta_v)
    seq.ev.ddtt = const_doubles(ddtt_v)
    seq.ev.types = const_types(types_v)
    seq.ev.n_types = n_types
    seq.history = const_indices(hist_v)
    seq.groups.order = const_indices(order_v)
    seq.groups.offsets = const_indices(offsets_v)
    return seq


cdef Doubles _matrix_doubles(double[:, ::1] m) noexcept nogil:
    # a C-contiguous matrix as one run of its entries
    if m is None or m.shape[0] == 0 or m.shape[1] == 0:
        return Doubles()
    return Doubles(&m[0, 0], m.shape[0] * m.shape[1])


cdef class _Fit:
    """The prepared event sequence of one fit and its settings; one iterate call per step.

    Holds the arrays that the core object reads, so they live as long as the fit.
    """

    cdef unique_ptr[HawkesFit] core
    cdef _Sequence seq
    cdef int64_t d

    def __init__(self, Delta, ddtt, event_types_idx, types_of, indices_of, Py_ssize_t D, decayfunc,
                 prior, eta, nu_mu, a_mu, b_mu, nu_beta, a_beta, b_beta, nu_A, tau, epsilon):
        cdef int kcode = _kernel_code(decayfunc)
        cdef int mcode = _prior_code(prior, "gau", "gam")
        cdef int bcode = _prior_code(prior, "gauss", "gamma")
        cdef HawkesFitSettings st
        self.seq = _sequence(Delta, ddtt, event_types_idx, types_of, indices_of, D, D)
        st.kernel = _kernel_spec(kcode, eta)
        st.mu = _prior_spec(mcode, nu_mu, a_mu, b_mu)
        st.beta = _prior_spec(bcode, nu_beta, a_beta, b_beta)
        st.impact.nu = nu_A
        st.impact.tau = tau
        st.impact.epsilon = epsilon
        self.d = D
        self.core = make_unique[HawkesFit](self.seq.ev, self.seq.history, self.seq.groups, st)

    def iterate(self, double[::1] mu, double[::1] beta, double[:, :] A, double[:, ::1] Q,
                double[:, ::1] H, double[::1] qself, double[:, ::1] qhist, double[::1] x,
                double[::1] x_sparse, double[::1] x_noL0):
        # A is updated in place whatever its strides; the working arrays must be contiguous
        # (a memoryview refuses any other), so that no result lands in a temporary copy
        cdef HawkesState state
        cdef HawkesStep r
        state.mu = doubles(mu)
        state.beta = doubles(beta)
        state.a = mutable_view(A)
        state.q = _matrix_doubles(Q)
        state.h = _matrix_doubles(H)
        state.qself = doubles(qself)
        state.qhist = _matrix_doubles(qhist)
        state.x = doubles(x)
        state.x_sparse = doubles(x_sparse)
        state.x_nol0 = doubles(x_noL0)
        with nogil:
            r = deref(self.core).iterate(state)
        return int(r.l0norm), bool(r.strange), r.sum_log, r.compensator


# ---------------------------------------------------------------------------------------------

def L0HawkesNh(timestamps, event_types, Nh, sparse_level=0.75, decayfunc="power", prior="gg",
               itr_max=50, err_threshold=1e-4, reporting_interval=10, nu_mu=0.1, nu_beta=0.1,
               nu_A=0.1, epsilon=0.01, a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01, eta=2):
    """Fits an L0-regularised multivariate Hawkes process to one event sequence.

    Parameters
    ----------
    timestamps : 1-D numpy array of numbers
        Time stamps of the N + 1 events (event 0 is the genesis event); the sequence
        is checked and taken in time order.
    event_types : 1-D numpy array
        Type of each event, in the caller's own names (any values numpy can sort).
    Nh : int
        History size: each event is explained by at most the ``Nh`` events right
        before it; 0 <= Nh <= N.
    sparse_level : float, default 0.75
        Sparsity of the impact matrix, in [0.5, 1); it sets the L0 strength
        tau = ln(sparse_level / (1 - sparse_level)).
    decayfunc : str, default "power"
        Decay kernel: lower-cased, it must begin with "exp" (exponential) or "pow"
        (power law).
    prior : str, default "gg"
        Prior of ``mu`` and ``beta``: lower-cased, it must begin with "gauss", "gamma"
        or "gg".
    itr_max : int, default 50
        Maximum number of iterations.
    err_threshold : float, default 1e-4
        Convergence threshold of the residuals.
    reporting_interval : int, default 10
        A residual report line is printed every ``reporting_interval`` iterations.
    nu_mu, nu_beta, nu_A : float, default 0.1
        L2 strengths of the baselines, the decays and the impact matrix; positive.
    epsilon : float, default 0.01
        Threshold of the epsilon-sparsity of the impact-matrix solver.
    a_mu, b_mu : float, default 1.001 and 0.01
        Shape (not below 1) and rate (positive) of the Gamma prior of ``mu``.
    a_beta, b_beta : float, default 1.01 and 0.01
        Shape (not below 1) and rate (positive) of the Gamma prior of ``beta``.
    eta : int or float, default 2
        Exponent of the power-law kernel; not used by the exponential kernel.

    Returns
    -------
    dict
        {"event_list", "learned_params", "regularizer_params", "training_data"};
        learned_params["A"] is the sparse impact matrix (row = affected type,
        column = triggering type).

    Raises
    ------
    TSError
        For a setting or an event sequence outside the bounds above (time order,
        lengths, ``Nh``, ``sparse_level``, selectors, prior strengths), or an
        ``itr_max`` that is not positive.
    ValueError
        For NaN or infinite time stamps.

    Examples
    --------
    >>> import contextlib, io
    >>> import numpy as np
    >>> rng = np.random.RandomState(0)
    >>> stamps = np.cumsum(rng.exponential(1.0, 400))
    >>> types = np.where(rng.rand(400) < 0.5, "a", "b")
    >>> with contextlib.redirect_stdout(io.StringIO()):  # progress lines
    ...     result = L0HawkesNh(stamps, types, 5, itr_max=20)
    >>> result["event_list"]
    array(['a', 'b'], dtype='<U1')
    >>> result["learned_params"]["A"].shape
    (2, 2)
    """
    import numpy as np
    from quorin_ts_zove.deps.orlu.exceptions import TSError

    # ---- preparation
    # a NaN stamp passes every order comparison and would make the whole fit NaN; an
    # infinite one gives infinite gaps
    if isinstance(timestamps, np.ndarray) and timestamps.dtype.kind in "biuf" \
            and not np.all(np.isfinite(timestamps)):
        raise ValueError("timestamps must be finite numbers (no NaN or infinity)")
    INT_NAN = np.iinfo(np.int64).max
    timestamps, event_types = verify_timeorder(timestamps, event_types, Nh)
    verify_input(decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta,
                 b_beta)
    if isinstance(itr_max, (int, np.integer)) and itr_max <= 0:
        raise TSError("{}:itr_max must be positive".format(itr_max))
    event_list, inverse = np.unique(event_types, return_inverse=True)
    N = len(event_types) - 1
    D = len(event_list)
    tau = np.log(sparse_level / (1 - sparse_level))
    print("---- N(#events)={}, D(#types)={}, Nh(hist.size)={}".format(N, D, Nh))

    inverse = np.asarray(inverse, dtype=np.int64).reshape(-1)
    order = np.argsort(inverse, kind="stable")
    counts = np.bincount(inverse, minlength=D)
    indices_of = [np.asarray(part, dtype=np.int64)
                  for part in np.split(order, np.cumsum(counts)[:-1])]
    event_types_idx = inverse.astype("uint64")

    Delta = np.full((N + 1) * Nh, np.nan).reshape(N + 1, Nh)
    ddtt = np.zeros(N + 1)
    ddtt[0] = np.nan
    ddtt[1:] = timestamps[1:] - timestamps[:-1]
    types_of = np.full((N + 1) * Nh, INT_NAN, dtype=np.int64).reshape(N + 1, Nh)
    if Nh > 0 and N > 0:
        rows = np.arange(N + 1)[:, None]
        cols = np.arange(Nh)[None, :]
        hist = np.where(rows >= Nh, rows - Nh + cols, cols)
        filled = (rows >= Nh) | (cols < rows)
        filled[0, :] = False
        Delta[filled] = (timestamps[:, None] - timestamps[np.where(filled, hist, 0)])[filled]
        types_of[filled] = event_types_idx[hist[filled]].astype(np.int64)

    mu = initialize_mu(timestamps, event_types_idx, a_mu, b_mu)
    beta = mu.copy()
    A = initialize_A(timestamps, event_types_idx, nu_A, tau)
    qself, qhist = initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta=beta, eta=eta)

    # ---- iterations
    print("---- itr_max={},residual threshold={}".format(itr_max, err_threshold))
    digits = 1 + int(abs(np.log10(err_threshold)))
    Q = np.zeros((D, D), dtype=np.float64)
    H = np.zeros((D, D), dtype=np.float64)
    loglik = []
    beta_old = 2 * beta.copy()
    mu_old = 2 * mu.copy()
    A_old = 2 * A.copy()

    fit = _Fit(Delta, ddtt, event_types_idx, types_of, indices_of, D, decayfunc, prior, eta,
               nu_mu, a_mu, b_mu, nu_beta, a_beta, b_beta, nu_A, tau, epsilon)
    x = np.empty(D * D, dtype=np.float64)
    x_sparse = np.empty(D * D, dtype=np.float64)
    x_noL0 = np.empty(D * D, dtype=np.float64)
    p = prior.lower()
    loglik_total = None
    l0norm = None
    l0l2sol = None
    for itr in range(itr_max):
        # one Minorization-Maximization step: mu, A, beta, the triggering probabilities and the
        # event part of the log-likelihood, all in place
        l0norm, strange, loglik0, loglik1 = fit.iterate(mu, beta, A, Q, H, qself, qhist, x,
                                                        x_sparse, x_noL0)
        if strange:
            print("L0L2sqlog_plus_linear: strange value in log")
        if tau > 0:
            l0l2sol = {"l0norm": l0norm, "x": x, "x_sparse": x_sparse, "x_noL0": x_noL0}

        if p.startswith("gau"):
            ln_Gauss_mu = -0.5 * nu_mu * np.sum(mu ** 2)
            ln_gamma_mu = 0.0
            ln_Gauss_beta = -0.5 * nu_beta * np.sum(beta ** 2)
            ln_gamma_beta = 0.0
        elif p.startswith("gam"):
            ln_Gauss_mu = 0.0
            ln_gamma_mu = ln_gamma_sum(mu, a_mu, b_mu)
            ln_Gauss_beta = 0.0
            ln_gamma_beta = ln_gamma_sum(beta, a_beta, b_beta)
        else:
            ln_Gauss_mu = -0.5 * nu_mu * np.sum(mu ** 2)
            ln_gamma_mu = ln_gamma_sum(mu, a_mu, b_mu)
            ln_Gauss_beta = -0.5 * nu_beta * np.sum(beta ** 2)
            ln_gamma_beta = ln_gamma_sum(beta, a_beta, b_beta)
        ln_Gauss_A = -0.5 * nu_A * np.sum(A ** 2)
        ln_Bernoulli_A = (-tau) * l0norm
        loglik_reg = (ln_Gauss_mu + ln_gamma_mu + ln_Gauss_beta + ln_gamma_beta + ln_Gauss_A
                      + ln_Bernoulli_A)
        loglik_total = (loglik0 + loglik1) + loglik_reg
        loglik.append(loglik_total)

        # ---- convergence
        with np.errstate(divide="ignore", invalid="ignore"):
            errb = abs(1 - np.sum(beta * beta_old) / np.sum(beta ** 2))
            errm = abs(1 - np.sum(mu * mu_old) / np.sum(mu ** 2))
            errA = abs(1 - np.sum(A * A_old) / np.sum(A ** 2))
        if errb < err_threshold and errm < err_threshold and errA < err_threshold:
            print("---- Converged(th={}) at itr={}".format(err_threshold, itr + 1))
            print("\tfinal residual(mu,beta,A)=({:.4g},{:.4g},{:.4g}),loglik={}".format(
                errm, errb, errA, loglik_total))
            break
        if reporting_interval != 0 and (itr + 1) % reporting_interval == 0 and itr != 0:
            dd = digits + 2
            print("{:4d}:residual(mu,beta,A)=(".format(itr + 1), end="")
            print("{:{dd}.{digits}f},".format(errm, dd=dd, digits=digits), end="")
            print("{:{dd}.{digits}f},".format(errb, dd=dd, digits=digits), end="")
            print("{:{dd}.{digits}f}".format(errA, dd=dd, digits=digits), end="")
            print("),loglik={}".format(loglik_total))
        beta_old[...] = beta
        mu_old[...] = mu
        A_old[...] = A

    # ---- closing
    print("\tsparse_level={}(tau={:.4g}), nu_A={}, eps={}".format(sparse_level, tau, nu_A,
                                                                  epsilon))
    print("\tdecayfunc={}, nu_beta={}, a_beta={}, b_beta={}".format(decayfunc, nu_beta, a_beta,
                                                                    b_beta))
    print("\tprior={}, nu_mu={}, a_mu={}, b_mu={}, final loglik={}".format(
        prior, nu_mu, a_mu, b_mu, loglik_total))
    if tau > 0:
        A_final = l0l2sol["x_sparse"].reshape(D, D)
    else:
        A_final = A.copy()
    regularizer_params = {"decayfunc": decayfunc, "prior": prior, "nu_A": nu_A,
                          "sparse_level": sparse_level, "tau": tau, "epsilon": epsilon,
                          "nu_mu": nu_mu, "nu_beta": nu_beta, "a_mu": a_mu, "b_mu": b_mu,
                          "a_beta": a_beta, "b_beta": b_beta}
    learned_params = {"mu": mu, "beta": beta, "A": A_final, "A_epsilon": A, "l0norm": l0norm,
                      "qself": qself, "qhist": qhist, "l0l2sol": l0l2sol, "loglik": loglik}
    training_data = {"timestamps": timestamps, "event_types": event_types,
                     "event_types_idx": event_types_idx}
    obj = {"event_list": event_list, "learned_params": learned_params,
           "regularizer_params": regularizer_params, "training_data": training_data}
    return obj


def verify_input(decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta,
                 b_beta):
    """Checks the regularisation settings of a fit; raises TSError at the first bad one."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = decayfunc.lower()
    if not (s.startswith("exp") or s.startswith("pow")):
        raise TSError("{}:decayfunc invalid".format(decayfunc))
    # written as "not in [0.5, 1)" so that a NaN level is rejected as well
    if not (0.5 <= sparse_level < 1):
        raise TSError("{}:sparse_level must be in [0.5,1)".format(sparse_level))
    p = prior.lower()
    if not (p.startswith("gauss") or p.startswith("gamma") or p.startswith("gg")):
        raise TSError("{}:prior invalid".format(prior))
    L2strengths = [nu_mu, nu_beta, nu_A]
    Gamma_shapes = [a_mu, a_beta]
    Gamma_rates = [b_mu, b_beta]
    # "not (x > 0)" also rejects a NaN setting
    for value in L2strengths:
        if not value > 0:
            raise TSError("L2 strengths must be positive")
    for value in Gamma_shapes:
        if not value >= 1:
            raise TSError("Gamma prior shape must not be less than 1")
    for value in Gamma_rates:
        if not value > 0:
            raise TSError("Gamma prior rates must be positive")


def verify_timeorder(timestamps, event_types, Nh):
    """Checks an event sequence and returns it in time order with float64 time stamps."""
    import numpy as np
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    if len(event_types) != len(timestamps):
        raise TSError("Length differs:timestamp and event_types")
    N = len(event_types) - 1
    if Nh > N:
        raise TSError("Nh is too large (cannot be greater than N)")
    if Nh < 0:
        raise TSError("Nh cannot be negative)")
    if not isinstance(timestamps, np.ndarray):
        raise TSError("timestamps must be numpy 1D array")
    if not isinstance(event_types, np.ndarray):
        raise TSError("event_types must be numpy 1D array")
    if np.any((timestamps[1:] - timestamps[:-1]) < 0):
        raise TSError("timestamps must be time-ordered.")
    if not isinstance(timestamps[0], float):
        timestamps = np.array(timestamps, dtype="float64")
    if np.any(timestamps != np.sort(timestamps)):
        idxes = np.argsort(timestamps)
        timestamps = timestamps[idxes]
        event_types = event_types[idxes]
    return timestamps, event_types


def history_of(n, Nh):
    """Indices of the at most Nh events just before event n, ascending."""
    import numpy as np
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    if n >= Nh:
        return np.arange(n - Nh, n)
    elif 0 < n < Nh:
        return np.arange(0, n)
    raise TSError("{}:Invalid index".format(n))


def exclude_zeroth_instance(instance_index_array):
    """The index array without its entries equal to 0, as a new array."""
    import numpy as np
    return np.delete(instance_index_array, np.where(instance_index_array == 0))


def decay(beta, u, func, eta, **kwargs):
    """Kernel phi(u) of the family named by func ("exp..." or "pow...")."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = func.lower()
    if s.startswith("exp"):
        return decay_exponential(beta, u)
    elif s.startswith("pow"):
        return decay_power(beta, u, eta)
    raise TSError("{}:undefined decay func type".format(func))


def decay_integral(beta, u, func, eta, **kwargs):
    """Indefinite integral of the kernel over the lag."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = func.lower()
    if s.startswith("exp"):
        return decay_integral_exponential(beta, u)
    elif s.startswith("pow"):
        return decay_integral_power(beta, u, eta)
    raise TSError("{}:undefined decay func type".format(func))


def dh_derivative(beta, u, func, eta, **kwargs):
    """Derivative of the kernel integral with respect to the decay."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = func.lower()
    if s.startswith("exp"):
        return dh_derivative_exponential(beta, u)
    elif s.startswith("pow"):
        return dh_derivative_power(beta, u, eta)
    raise TSError("{}:undefined decay func type".format(func))


def ln_decay_derivative(beta, u, func, eta, **kwargs):
    """Derivative of ln phi with respect to the decay, less 1/beta."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError
    s = func.lower()
    if s.startswith("exp"):
        return ln_decay_derivative_exponential(beta, u)
    elif s.startswith("pow"):
        return ln_decay_derivative_power(beta, u, eta)
    raise TSError("{}:undefined decay func type".format(func))


def decay_exponential(beta, u):
    import numpy as np
    return beta * np.exp(-beta * u)


def decay_power(beta, u, eta):
    return eta * beta * (1 + beta * u) ** (-eta - 1)


def decay_integral_exponential(beta, u):
    import numpy as np
    return -np.exp(-beta * u)


def decay_integral_power(beta, u, eta):
    return -(1 + beta * u) ** (-eta)


def dh_derivative_exponential(beta, u):
    import numpy as np
    return u * np.exp(-beta * u)


def dh_derivative_power(beta, u, eta):
    return eta * u * (1 + beta * u) ** (-eta - 1)


def ln_decay_derivative_exponential(beta, u):
    return -u


def ln_decay_derivative_power(beta, u, eta):
    return -(eta + 1) * u / (1 + beta * u)


cdef object _update_beta(object beta, object decayfunc, object eta, object prior, object nu_beta,
                         object a_beta, object b_beta, object types_of, object event_types_idx,
                         object A, object indices_of, object qself, object qhist, object Delta,
                         object ddtt):
    import numpy as np
    cdef Py_ssize_t D = len(beta)
    if D == 0:
        return beta
    cdef int kcode = _kernel_code(decayfunc) if (types_of is not None or _any_events(indices_of, D)) else 0
    cdef int pcode = _prior_code(prior, "gauss", "gamma")
    Delta = np.asarray(Delta)
    qhist = np.asarray(qhist)
    A = np.asarray(A, dtype=np.float64)
    _check_sequence(Delta, qhist, ddtt, None if types_of is not None else len(event_types_idx))
    if len(qself) != Delta.shape[0]:
        raise ValueError("qself must have one entry per row of Delta")
    if A.ndim != 2 or A.shape[0] < D:
        raise IndexError("the impact matrix has fewer rows than there are decays")
    if types_of is not None and np.shape(types_of) != Delta.shape:
        raise ValueError("types_of must have the shape of Delta")
    cdef _Sequence seq = _sequence(Delta, ddtt, event_types_idx if types_of is None else None,
                                   types_of, indices_of, D, A.shape[1])
    work = _work(beta)
    cdef double[::1] beta_v = work
    cdef const double[::1] qself_v = _flat(qself, np.float64)
    cdef const double[::1] qhist_v = _flat(qhist, np.float64)
    cdef const double[:, :] a_v = A
    cdef HawkesFitSettings st
    st.kernel = _kernel_spec(kcode, eta)
    st.beta = _prior_spec(pcode, nu_beta, a_beta, b_beta)
    with nogil:
        hawkes_update_beta(seq.ev, seq.history, seq.groups, st, const_view(a_v),
                           const_doubles(qself_v), const_doubles(qhist_v), doubles(beta_v))
    _store(beta, work)
    return beta


def update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, event_types_idx, A,
                indices_of, qself, qhist, Delta, ddtt):
    """Decay update, one MM step per type; changes beta in place and returns it."""
    return _update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, None,
                        event_types_idx, A, indices_of, qself, qhist, Delta, ddtt)


def update_beta3(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, types_of,
                 event_types_idx, A, indices_of, qself, qhist, Delta, ddtt):
    """Decay update reading the history types from types_of; same decays as update_beta."""
    import numpy as np
    return _update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta,
                        np.asarray(types_of), event_types_idx, A, indices_of, qself, qhist,
                        Delta, ddtt)


def update_mu(mu, prior, qself, indices_of, ddtt, nu_mu, a_mu, b_mu):
    """Baseline update in closed form under the prior; changes mu in place and returns it."""
    import numpy as np
    cdef Py_ssize_t D = len(mu)
    if D == 0:
        return mu
    cdef int pcode = _prior_code(prior, "gau", "gam")
    if len(qself) != len(ddtt):
        raise ValueError("qself and ddtt must have one entry per event")
    cdef _Sequence seq = _sequence(np.zeros((0, 0)), None, None, None, indices_of, D, 0)
    work = _work(mu)
    cdef double[::1] mu_v = work
    cdef const double[::1] qself_v = _flat(qself, np.float64)
    cdef const double[::1] ddtt_v = _flat(ddtt, np.float64)
    cdef HawkesPriorSpec p = _prior_spec(pcode, nu_mu, a_mu, b_mu)
    with nogil:
        hawkes_update_mu(p, const_doubles(qself_v), const_doubles(ddtt_v), seq.groups,
                         doubles(mu_v))
    _store(mu, work)
    return mu


cdef tuple _update_A(object A, object Q, object H, object types_of, object event_types_idx,
                     object indices_of, object qhist, object nu_A, object tau, object epsilon,
                     object decayfunc, object eta, object beta, object Delta, object ddtt):
    import numpy as np
    A = A if isinstance(A, np.ndarray) else np.asarray(A)
    if A.ndim != 2 or np.shape(Q) != A.shape or np.shape(H) != A.shape:
        raise ValueError("A, Q and H must be matrices of one shape")
    cdef int64_t rows = A.shape[0]
    cdef int kcode = _kernel_code(decayfunc) if (types_of is not None or _any_events(indices_of, rows)) else 0
    if len(beta) < rows:
        raise IndexError("fewer decays than rows of the impact matrix")
    Delta = np.asarray(Delta)
    qhist = np.asarray(qhist)
    _check_sequence(Delta, qhist, ddtt, None if types_of is not None else len(event_types_idx))
    if types_of is not None and np.shape(types_of) != Delta.shape:
        raise ValueError("types_of must have the shape of Delta")
    # history types at or above the columns match no column
    cdef _Sequence seq = _sequence(Delta, ddtt, event_types_idx if types_of is None else None,
                                   types_of, indices_of, rows, np.iinfo(np.int64).max)
    qwork = _work(Q)
    hwork = _work(H)
    cdef double[:, :] q_v = qwork
    cdef double[:, :] h_v = hwork
    cdef const double[::1] qhist_v = _flat(qhist, np.float64)
    cdef const double[::1] beta_v = _flat(beta, np.float64)
    cdef HawkesKernelSpec k = _kernel_spec(kcode, eta)
    with nogil:
        hawkes_impact_coefficients(seq.ev, seq.history, seq.groups, k, const_doubles(beta_v),
                                   const_doubles(qhist_v), mutable_view(q_v), mutable_view(h_v))
    _store(Q, qwork)
    _store(H, hwork)

    qvec = qwork.flatten()
    hvec = hwork.flatten()
    cdef double[::1] avec_v
    cdef const double[::1] qvec_v, hvec_v
    cdef double nu = nu_A
    cdef int64_t nz = 0, n = qvec.shape[0]
    if tau > 0:
        l0l2sol = L0L2sqlog_plus_linear(qvec=qvec, hvec=hvec, tau=tau, nu=nu_A, epsilon=epsilon)
        avec = l0l2sol["x"]
        l0norm = l0l2sol["l0norm"]
    else:
        avec = np.empty(n, dtype=np.float64)
        avec_v = avec
        qvec_v = qvec
        hvec_v = hvec
        with nogil:
            nz = hawkes_l2_root(const_doubles(qvec_v), const_doubles(hvec_v), nu, doubles(avec_v))
        l0norm = int(nz)
        l0l2sol = None
    A[...] = np.asarray(avec).reshape(A.shape)
    return A, l0norm, l0l2sol


def update_A(A, Q, H, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta,
             beta, Delta, ddtt):
    """Impact-matrix update, history types looked up per event; returns (A, l0norm, l0l2sol)."""
    return _update_A(A, Q, H, None, event_types_idx, indices_of, qhist, nu_A, tau, epsilon,
                     decayfunc, eta, beta, Delta, ddtt)


def update_A3(A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau, epsilon,
              decayfunc, eta, beta, Delta, ddtt):
    """Impact-matrix update reading the history types from types_of; returns
    (A, l0norm, l0l2sol). A, Q and H are overwritten in place."""
    import numpy as np
    return _update_A(A, Q, H, np.asarray(types_of), event_types_idx, indices_of, qhist, nu_A,
                     tau, epsilon, decayfunc, eta, beta, Delta, ddtt)


def L0L2sqlog_plus_linear(qvec, hvec, tau, nu, epsilon):
    """Entrywise epsilon-sparse maximiser of q ln x - h x - nu/2 x^2 with an L0 penalty tau."""
    import numpy as np
    cdef const double[::1] q_v = _flat(qvec, np.float64)
    cdef const double[::1] h_v = _flat(hvec, np.float64)
    if q_v.shape[0] != h_v.shape[0]:
        raise ValueError("qvec and hvec must have one length")
    cdef int64_t k = q_v.shape[0]
    x = np.empty(k, dtype=np.float64)
    x_sparse = np.empty(k, dtype=np.float64)
    a_bar = np.empty(k, dtype=np.float64)
    cdef double[::1] x_v = x, xs_v = x_sparse, xn_v = a_bar
    cdef HawkesSparsity s
    cdef HawkesSolve r
    s.tau = tau
    s.nu = nu
    s.epsilon = epsilon
    with nogil:
        r = hawkes_l0l2(const_doubles(q_v), const_doubles(h_v), s, doubles(x_v), doubles(xs_v),
                        doubles(xn_v))
    if r.strange:
        print("L0L2sqlog_plus_linear: strange value in log")
    return {"l0norm": int(r.l0norm), "x": x, "x_sparse": x_sparse, "x_noL0": a_bar}


def update_q(qself, qhist, event_types_idx, mu, beta, Delta, eta, A, decayfunc):
    """Triggering probabilities from mu, beta and A; changes qself and qhist in place and
    returns them."""
    import numpy as np
    cdef int64_t n_events = len(event_types_idx)
    if n_events <= 1:
        return qself, qhist
    cdef int kcode = _kernel_code(decayfunc)
    Delta = np.asarray(Delta)
    A = np.asarray(A, dtype=np.float64)
    if np.ndim(qhist) != 2 or Delta.ndim != 2 or Delta.shape[1] < np.shape(qhist)[1]:
        raise ValueError("Delta must have at least the columns of qhist")
    if Delta.shape[0] < n_events or len(qself) < n_events or np.shape(qhist)[0] < n_events:
        raise ValueError("qself, qhist and Delta must have one row per event")
    nh = np.shape(qhist)[1]
    if A.ndim != 2:
        raise ValueError("A must be a matrix")
    cdef _Sequence seq = _sequence(Delta[:n_events, :nh], None, event_types_idx, None, None, 0,
                                   min(len(mu), len(beta), A.shape[0]))
    qself_w = _work(qself)
    qhist_w = _work(qhist)
    cdef double[::1] qself_v = qself_w
    cdef double[::1] qhist_v = qhist_w.reshape(-1)
    cdef const double[::1] mu_v = _flat(mu, np.float64)
    cdef const double[::1] beta_v = _flat(beta, np.float64)
    cdef const double[:, :] a_v = A
    cdef HawkesKernelSpec k = _kernel_spec(kcode, eta)
    # the first n_events rows of the probabilities (the arrays may hold more)
    cdef Doubles qself_s = doubles(qself_v)
    cdef Doubles qhist_s = doubles(qhist_v)
    with nogil:
        hawkes_update_q(seq.ev, k, const_doubles(mu_v), const_doubles(beta_v), const_view(a_v),
                        qself_s, qhist_s)
    _store(qself, qself_w)
    _store(qhist, qhist_w)
    return qself, qhist


def initialize_mu(timestamps, event_types_idx, a_mu, b_mu):
    """Starting baselines: the Gamma-posterior mode of a Poisson rate per type."""
    import numpy as np
    N = len(timestamps) - 1
    T = timestamps[N] - timestamps[0]
    D = len(np.unique(event_types_idx))
    mu = np.zeros(D)
    counts = np.bincount(np.asarray(event_types_idx).astype(np.int64), minlength=D)
    for k in range(D):
        mu[k] = (counts[k] + a_mu - 1) / (T + b_mu)
    return mu


def initialize_A(timestamps, event_types_idx, nu_A, tau):
    """Starting impact matrix: all ones."""
    import numpy as np
    D = len(np.unique(event_types_idx))
    return np.ones((D, D))


def initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta, eta):
    """Starting triggering probabilities: kernel values against a unit background weight."""
    import numpy as np
    N = len(timestamps) - 1
    qself = np.ones(N + 1)
    qself[0] = np.nan
    qhist = np.full((N + 1) * Nh, np.nan).reshape(N + 1, Nh)
    if N < 1:
        return qself, qhist
    cdef int kcode = _kernel_code(decayfunc)
    if len(event_types_idx) != N + 1:
        raise ValueError("event_types_idx must have one entry per time stamp")
    cdef const double[::1] t_v = _flat(timestamps, np.float64)
    cdef const uint64_t[::1] types_v = _flat(event_types_idx, np.uint64)
    cdef const double[::1] beta_v = _flat(beta, np.float64)
    cdef double[::1] qself_v = qself
    cdef double[::1] qhist_v = qhist.reshape(-1)
    cdef HawkesKernelSpec k = _kernel_spec(kcode, eta)
    cdef int64_t nh = Nh
    with nogil:
        hawkes_initial_q(const_doubles(t_v), const_types(types_v), nh, k, const_doubles(beta_v),
                         doubles(qself_v), doubles(qhist_v))
    return qself, qhist


def ln_gamma_sum(x, a, b):
    """Gamma(shape a, rate b) log-density of the entries of x, without its constant."""
    import numpy as np
    if a == 1:
        return -b * np.sum(x)
    return (a - 1) * np.sum(np.log(x)) - b * np.sum(x)
