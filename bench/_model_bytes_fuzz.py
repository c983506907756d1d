"""Mutation fuzzing of the engine's stored bytes (forecasting models, detectors, VAR).

Genuine bytes of every kind, in several states, are mutated the way an attacker would
(bit flips, special integers and floats written over fields, truncation, insertion),
and the envelope's length and CRC-32 are recomputed after the mutation, so that the
reader's field checks, not its checksum, are what is tested. Each case runs in a forked
child with a CPU-time, wall-time and memory cap (``quorin_ts_zove.utils._child_run``).
A case is good when the reader refuses the bytes with ``ValueError``, or accepts them
and then behaves: it forecasts, updates (also with finite values whose differences
overflow), writes bytes that its own reader takes back, and those bytes are written
again unchanged.

Extreme-value round trips: models of every kind trained and updated on series that hold
extreme finite values (1e200, -1e200, 1e-300, values near the largest double, mixed) must
write bytes that their own reader takes back, and that then behave as above.

Used by ``tests/deps/orlu/test_model_bytes_fuzz.py`` (a fixed sample) and by
``bench_model_bytes_fuzz.py`` (the long campaign).
"""
import random
import struct
import zlib

import numpy as np

from quorin_ts_zove.utils import _child_run as child_run

HEADER = 16
TRAILER = 4

# Outcomes of one case (exit status of the child).
REFUSED, ACCEPTED = 0, 1
BAD = {
    3: "accepted, but its own bytes are refused after use",
    4: "unexpected exception type",
    5: "memory exhausted",
    6: "bytes written again differ",
    7: "written after ordinary use, refused by its own reader",
}

SPECIAL_INTS = [0, 1, -1, 2, 3, 7, 255, 2**31 - 1, 2**31, 2**32, 2**53, 2**62, 2**63 - 1, -(2**63),
                10**5, 10**6, 10**8, 10**12]
SPECIAL_FLOATS = [float("nan"), float("inf"), float("-inf"), 1e308, -1e308, 0.0, -0.0, 5e-324,
                  1e-300, 0.5, 1.0, 1.5, 2.0, -1.0, 1e9]


def _series(n, season=12, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 50 + 0.1 * t + 5 * np.sin(2 * np.pi * t / season) + rng.normal(0, 1, n)


def _trained(model, n, seed=0, season=12):
    y = _series(n, season, seed)
    model.update_model(list(range(n)), [float(v) for v in y])
    return model


def genuine_samples():
    """(kind, bytes) of every stored kind, untrained, buffering and trained."""
    from quorin_ts_zove.deps.orlu import forecasters as F
    I = F.interpolators

    out = []

    def model_bytes(kind, model):
        out.append((kind, bytes(model._j_fm.serialize())))

    hw = dict(samples_per_season=12, initial_training_seasons=3)
    model_bytes("hw", F.hws(**hw))
    model_bytes("hw", _trained(F.hws(**hw), 20))
    model_bytes("hw", _trained(F.hws(**hw), 60))
    model_bytes("hw", _trained(F.hws(algorithm_type="multiplicative", damp=True, **hw), 72, 1))
    model_bytes("hw", _trained(F.hws(is_season_length=False, number_of_samples=60), 96, 2))
    model_bytes("hw", _trained(F.hws(samples_per_season=12, initial_training_seasons=3,
                                      error_history_length=4, use_full_error_history=False), 60, 3))
    model_bytes("arima", _trained(F.arima(), 80))
    model_bytes("arima", _trained(F.arima(d=1, error_horizon_length=3,
                                          use_full_error_history=False), 80, 4))
    model_bytes("arima", _trained(F.arima(min_training_data=200), 50))
    model_bytes("arma", _trained(F.arma(p_max=2, q_max=2), 80, 5))
    model_bytes("bats", F.bats(40))
    model_bytes("bats", _trained(F.bats(40), 20, 6))
    model_bytes("bats", _trained(F.bats(48), 60, 7))
    model_bytes("bats", _trained(F.bats(60, True), 72, 8, season=6))
    model_bytes("auto", _trained(F.auto(30), 20, 9))
    model_bytes("auto", _trained(F.auto(30, 3), 60, 10))

    rng = np.random.default_rng(11)
    exog = rng.normal(size=(60, 2))
    y = _series(60, 12, 12) + exog @ np.array([2.0, -1.0])
    for name in ("arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"):
        alg = getattr(F, name)()
        alg.update_model([float(v) for v in y], exog.tolist())
        out.append(("x:" + type(alg._j_fa).__name__, bytes(alg._j_fa.serialize())))

    def detector_bytes(det, n, seed):
        y = _series(n, 12, seed)
        for t, v in enumerate(y):
            det.update_and_detect(100 + t, float(v))  # after the models' own stamps
        out.append(("detector", bytes(det._j_anomaly_detector.serialize())))

    detector_bytes(F.updatable_anomaly_detector(_trained(F.hws(**hw), 48, 13), 0.95), 20, 14)
    detector_bytes(F.windowed_knn_anomaly_detector(0.9, 2, 3, 1, 4, 10), 40, 15)
    detector_bytes(F.windowed_knn_anomaly_detector(0.9, 1, 1, 2, 3, 5, I.linear()), 10, 16)
    detector_bytes(F.windowed_residual_anomaly_detector(
        1, 3, I.prev(0.0), _trained(F.hws(**hw), 48, 17), F.anomaly_detector(0.95)), 20, 18)

    var = F.var(20)
    var.updateModel(np.random.default_rng(19).normal(size=(40, 2)).cumsum(axis=0))
    out.append(("var", bytes(var.serialize())))
    return out


def loader(kind):
    from quorin_ts_zove.deps.orlu import _engine as E

    if kind == "detector":
        return E._detector_from_bytes
    if kind == "var":
        return E._var_from_bytes
    if kind.startswith("x:"):
        name = kind[2:]
        return lambda data: E._arimax_from_bytes(name, data)
    return E._model_from_bytes


def reseal(data):
    """Bytes with the envelope's payload length and CRC-32 recomputed."""
    body = bytearray(data[:-TRAILER]) if len(data) >= HEADER + TRAILER else bytearray(data)
    if len(body) < HEADER:
        body.extend(b"\0" * (HEADER - len(body)))
    struct.pack_into("<Q", body, 8, len(body) - HEADER)
    return bytes(body) + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def mutate(data, rng):
    """One mutation of the payload of `data`, resealed."""
    body = bytearray(data[HEADER:-TRAILER])
    n = len(body)
    how = rng.randrange(8)
    if n == 0:
        how = 6
    pos = rng.randrange(n) if n else 0
    if how == 0:
        body[pos] ^= 1 << rng.randrange(8)
    elif how == 1:
        body[pos] = rng.choice([0, 1, 2, 0x7F, 0x80, 0xFF])
    elif how in (2, 3):  # an integer field (8 bytes, anywhere)
        pos = rng.randrange(max(1, n - 7))
        body[pos:pos + 8] = struct.pack("<q", rng.choice(SPECIAL_INTS))[: max(0, n - pos)]
    elif how == 4:  # a float field
        pos = rng.randrange(max(1, n - 7))
        body[pos:pos + 8] = struct.pack("<d", rng.choice(SPECIAL_FLOATS))[: max(0, n - pos)]
    elif how == 5:  # truncation
        del body[pos:]
    elif how == 6:  # insertion of a copied chunk or of zero bytes
        size = rng.choice([1, 8, 16, 64])
        chunk = bytes(body[pos:pos + size]) if rng.random() < 0.5 else b"\0" * size
        body[pos:pos] = chunk
    else:  # deletion
        del body[pos:pos + rng.choice([1, 8, 16])]
    return reseal(bytes(data[:HEADER]) + bytes(body) + b"\0" * TRAILER)


def _exercise(obj, kind):
    """Uses an accepted object the way callers do (an operation may refuse with
    ValueError or the engine's order error: that is an answer); returns its bytes."""
    from quorin_ts_zove.deps.orlu.exceptions import TSError

    def attempt(fn, *args):
        try:
            fn(*args)
        except (ValueError, TSError):
            pass

    if kind == "var":
        attempt(obj.isInitialized)
        attempt(obj.forecast, 3)
        if obj.dimension() > 0:
            attempt(obj.updateModel, np.ones((2, obj.dimension())))
            attempt(obj.forecast, 2)
    elif kind == "detector":
        attempt(obj.updateAndDetect, 10**6, 1.0)
        attempt(obj.updateAndDetect, 10**6 + 1, 2.0)
        attempt(obj.updateAndDetect, 10**6 + 2, 1e308)
        attempt(obj.updateAndDetect, 10**6 + 3, -1e308)
    elif kind.startswith("x:"):
        attempt(obj.isInitialized)
        k = obj.exogenousCount()
        if 0 <= k <= 64:
            attempt(obj.updateModel, [1.0, 2.0], [[0.5] * k, [1.0] * k])
            attempt(obj.updateModel, [1e308, -1e308, 1.0], [[1.0] * k, [1.0] * k, [1e308] * k])
            attempt(obj.forecastAhead, 2, [[1.0] * k, [1.0] * k])
    else:
        attempt(obj.isInitialized)
        attempt(obj.forecastAhead, 1)
        attempt(obj.forecastAhead, 1000)
        last = obj.lastTimeUpdated()
        if last < 2**62:
            attempt(obj.updateModel, [last + 1, last + 2], [1.0, float("nan")])
            attempt(obj.forecastAhead, 3)
            # finite values whose differences and errors overflow
            attempt(obj.updateModel, [last + 3, last + 4, last + 5], [1e308, -1e308, 1.7e308])
    return bytes(obj.serialize())


def check_case(kind, data):
    """Runs one case in this process; returns its outcome code."""
    load = loader(kind)
    try:
        obj = load(data)
    except ValueError:
        return REFUSED
    except MemoryError:
        return 5
    except Exception:  # noqa: BLE001 - any other type is a finding
        return 4
    try:
        first = bytes(obj.serialize())
        again = load(first)
        if bytes(again.serialize()) != first:
            return 6
        used = _exercise(obj, kind)
    except MemoryError:
        return 5
    except ValueError:
        return 3
    except Exception:  # noqa: BLE001
        return 4
    try:
        load(used)
    except ValueError:
        return 3
    except MemoryError:
        return 5
    return ACCEPTED


def _judged(outcome):
    """(None, REFUSED or ACCEPTED) or (the bad outcome's text, code) of a child's Outcome."""
    if outcome.status == child_run.RETURNED:
        code = outcome.value
        if code in (REFUSED, ACCEPTED):
            return None, code
        return BAD.get(code, "exit %s" % code), code
    if outcome.status == child_run.MEMORY:
        return BAD[5], 5
    if outcome.status == child_run.ERROR:
        return "%s: %s" % (BAD[4], outcome.detail), 4
    return "%s (%s)" % (outcome.status, outcome.detail), -1


def run_case(kind, data, seconds=5.0, extra_memory=512 << 20, check=None):
    """Runs one case (`check(kind, data)`, by default check_case) in a forked child with
    caps. Returns (None, REFUSED or ACCEPTED) or (the bad outcome's text, code)."""
    return _judged(child_run.run(check or check_case, kind, data, seconds=seconds, memory=extra_memory))


def campaign(cases, seed, samples=None, seconds=5.0, report=None, workers=1):
    """Runs `cases` mutations spread over the genuine samples, up to `workers` children at a
    time (the cases are the same for any number of workers). Returns (tried, accepted, bad),
    bad a list of (kind, outcome, bytes)."""
    rng = random.Random(seed)
    samples = samples if samples is not None else genuine_samples()

    def mutated_cases():
        for i in range(cases):
            kind, data = samples[i % len(samples)]
            mutated = mutate(data, rng)
            for _ in range(rng.randrange(3)):  # sometimes several mutations at once
                mutated = mutate(mutated, rng)
            yield kind, mutated

    made = list(mutated_cases())
    outcomes = child_run.run_all([(check_case, case) for case in made], workers=workers, seconds=seconds)
    bad = []
    accepted = 0
    for (kind, mutated), outcome in zip(made, outcomes):
        why, code = _judged(outcome)
        if why is not None:
            bad.append((kind, why, mutated))
            if report:
                report(kind, why, mutated)
        elif code == ACCEPTED:
            accepted += 1
    return cases, accepted, bad


# ---- extreme-value round trips -------------------------------------------------------

EXTREME_FINITE = [1e200, -1e200, 1e-300, -1e-300, 1e300, -1e300, 1.7e308, -1.7e308, 5e-324,
                  1.7976931348623157e308]

# The kinds of the extreme round trips: (kind, how its object is made and fed).
EXTREME_KINDS = ["hw", "hw-multiplicative", "hw-selector", "hw-window", "arima", "arima-window",
                 "arma", "bats", "bats-box-cox", "auto", "auto-3", "arimax", "arimax_palr",
                 "arimax_rar", "arimax_rsar", "arimax_dmlr", "detector-bounded", "detector-knn",
                 "detector-residual", "var"]


def extreme_series(n, spots, scale=1.0, seed=0):
    """An ordinary seasonal series of `n` values times `scale`, with `spots` ({index: value})
    written over it."""
    y = _series(n, 12, seed) * scale
    for i, v in spots.items():
        y[i % n] = v
    return [float(v) for v in y]


def _fed(name, y):
    """The engine object of kind `name` made and fed with the values `y` as callers feed it
    (an update may refuse them with ValueError: that is an answer, and the object stays);
    returns (the loader's kind, the engine object)."""
    from quorin_ts_zove.deps.orlu import forecasters as F

    def feed(fn, *args):
        try:
            fn(*args)
        except ValueError:
            pass

    n = len(y)
    hw = dict(samples_per_season=12, initial_training_seasons=3)
    models = {
        "hw": lambda: F.hws(**hw),
        "hw-multiplicative": lambda: F.hws(algorithm_type="multiplicative", damp=True, **hw),
        "hw-selector": lambda: F.hws(is_season_length=False, number_of_samples=min(n, 60)),
        "hw-window": lambda: F.hws(error_history_length=4, use_full_error_history=False, **hw),
        "arima": F.arima,
        "arima-window": lambda: F.arima(d=1, error_horizon_length=3, use_full_error_history=False),
        "arma": lambda: F.arma(p_max=2, q_max=2),
        "bats": lambda: F.bats(min(n, 48)),
        "bats-box-cox": lambda: F.bats(min(n, 48), True),
        "auto": lambda: F.auto(30),
        "auto-3": lambda: F.auto(30, 3),
    }
    if name in models:
        model = models[name]()
        feed(model.update_model, list(range(n)), y)
        return name.split("-")[0], model._j_fm
    if name.startswith("arimax"):
        rng = np.random.default_rng(n)
        exog = rng.normal(size=(n, 2))
        exog[n // 2, 0] = max(y, key=abs)  # the exogenous columns hold an extreme value too
        alg = getattr(F, name)()
        feed(alg.update_model, y, exog.tolist())
        return "x:" + type(alg._j_fa).__name__, alg._j_fa
    if name == "var":
        var = F.var(20)
        rows = np.column_stack([y, np.cumsum(np.ones(n))])
        feed(var.updateModel, rows)
        return "var", var
    if name == "detector-bounded":
        det = F.updatable_anomaly_detector(F.hws(**hw), 0.95)
    elif name == "detector-knn":
        det = F.windowed_knn_anomaly_detector(0.9, 2, 3, 1, 4, 10)
    else:
        det = F.windowed_residual_anomaly_detector(1, 3, None, F.hws(**hw), F.anomaly_detector(0.95))
    for t, v in enumerate(y):
        feed(det.update_and_detect, t, v)
    return "detector", det._j_anomaly_detector


def check_extreme_case(name, y):
    """Makes and feeds one object (in this process), then judges its bytes as check_case
    does, except that a refusal of what the model wrote is a bad outcome (7)."""
    try:
        kind, obj = _fed(name, y)
        data = bytes(obj.serialize())
    except MemoryError:
        return 5
    except Exception:  # noqa: BLE001 - ordinary use must not fail
        return 4
    outcome = check_case(kind, data)
    return 7 if outcome == REFUSED else outcome


def extreme_cases(cases, seed):
    """`cases` (kind, values) of the extreme round trips: each kind in turn, on 60 or 96
    values holding one to four extreme finite values, sometimes on a scaled series."""
    rng = random.Random(seed)
    out = []
    for i in range(cases):
        name = EXTREME_KINDS[i % len(EXTREME_KINDS)]
        n = rng.choice([60, 96])
        spots = {rng.randrange(n): rng.choice(EXTREME_FINITE) for _ in range(rng.randrange(1, 5))}
        scale = rng.choice([1.0, 1.0, 1e-300, 1e200, -1e150])
        out.append((name, extreme_series(n, spots, scale, seed=i)))
    return out


def run_extreme_cases(made, seconds=20.0, report=None, workers=1):
    """Runs the round trips `made` ((kind, values) pairs), each in a capped child; returns
    the bad ones as (kind, outcome, values)."""
    outcomes = child_run.run_all([(check_extreme_case, case) for case in made], workers=workers,
                                 seconds=seconds)
    bad = []
    for (name, y), outcome in zip(made, outcomes):
        why, _ = _judged(outcome)
        if why is not None:
            bad.append((name, why, y))
            if report:
                report(name, why, y)
    return bad


def extreme_campaign(cases, seed, seconds=20.0, report=None, workers=1):
    """Runs `cases` extreme round trips (extreme_cases). Returns (tried, bad), bad a list of
    (kind, outcome, values)."""
    return cases, run_extreme_cases(extreme_cases(cases, seed), seconds, report, workers)
