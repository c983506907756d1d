"""Stored engine bytes mutated as an attacker would, the checksum made valid again.

Each case runs in a forked child with time and memory caps (bench/_model_bytes_fuzz.py
holds the machinery; `make bench` runs its long campaign). A reader refuses a case
with ValueError, or accepts it and then forecasts, updates and writes bytes that it
reads back: no crash, hang, giant allocation or other exception type.
"""
import importlib.util
import os
import signal
import struct
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location(
    "model_bytes_fuzz", os.path.join(HERE, "..", "..", "..", "bench", "_model_bytes_fuzz.py"))
fuzz = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(fuzz)


@pytest.fixture(scope="module")
def samples():
    return fuzz.genuine_samples()


def test_genuine_bytes_of_every_kind_pass_the_checks(samples):
    kinds = {k for k, _ in samples}
    assert {"hw", "arima", "arma", "bats", "auto", "detector", "var"} <= kinds
    assert sum(k.startswith("x:") for k in kinds) == 5
    for kind, data in samples:
        assert fuzz.reseal(data) == data  # the resealing matches the writer's envelope
        assert fuzz.check_case(kind, data) == fuzz.ACCEPTED, kind


def _segfault(kind, data):
    os.kill(os.getpid(), signal.SIGSEGV)


def _spin(kind, data):
    while True:
        pass


def _allocate(kind, data):
    try:
        bytearray(1 << 30)
    except MemoryError:
        return 5
    return fuzz.ACCEPTED


@pytest.mark.parametrize("check, outcome", [
    (_segfault, "crash (SIGSEGV)"),
    (_spin, "hang"),
    (_allocate, fuzz.BAD[5]),
])
def test_the_harness_reports_what_goes_wrong_in_the_child(samples, check, outcome):
    kind, data = samples[0]
    assert fuzz.run_case(kind, data[:20]) == (None, fuzz.REFUSED)
    assert fuzz.run_case(kind, data) == (None, fuzz.ACCEPTED)
    found, _ = fuzz.run_case(kind, data, seconds=1.0, check=check)
    assert found is not None and found.startswith(outcome)


@pytest.fixture(scope="module")
def seasonal_bats():
    import numpy as np
    from quorin_ts_zove.deps.orlu import forecasters

    t = np.arange(144)
    y = 50 + 10 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(1).normal(0, 1, t.size)
    model = forecasters.bats(144)
    model.update_model(t.tolist(), y.tolist())
    data = bytes(model._j_fm.serialize())
    assert fuzz.check_case("bats", data) == fuzz.ACCEPTED
    return data


@pytest.mark.parametrize("season", [10**5, 10**6])
def test_a_huge_declared_season_is_refused_quickly(seasonal_bats, season):
    """A trained BATS model whose season says 10^5 or 10^6 while its state holds 12."""
    body = bytearray(seasonal_bats[:-4])
    # The season list: an i64 count of 1 followed by the season 12.
    offsets = [off for off in range(16, len(body) - 16)
               if struct.unpack_from("<qq", body, off) == (1, 12)]
    assert offsets, "no season field found"
    struct.pack_into("<q", body, offsets[0] + 8, season)
    crafted = fuzz.reseal(bytes(body) + b"\0\0\0\0")
    assert crafted[-4:] == struct.pack("<I", zlib.crc32(crafted[:-4]) & 0xFFFFFFFF)
    assert fuzz.run_case("bats", crafted, seconds=2.0) == (None, fuzz.REFUSED)


@pytest.mark.parametrize("values", [
    [1e308, -1e308],  # the difference overflows the filter state
    [-1.7e308, 1.7e308, -1.7e308],
    [1e308, 1e308, 1e308],  # the errors overflow their running sum
    [1.7976931348623157e308, 5.0, -1.7976931348623157e308, 0.0],
])
def test_observations_at_the_ends_of_the_range_leave_bytes_the_reader_takes(samples, values):
    """Genuine trained ARIMA, ARMA and dynamic-selection models fed finite values whose
    differences, errors or filter states overflow: their bytes still load, and go on."""
    tried = 0
    for kind, data in samples:
        load = fuzz.loader(kind)
        model = load(data)
        if kind not in ("arima", "arma", "auto") or not model.isInitialized():
            continue
        last = model.lastTimeUpdated()
        model.updateModel([last + 1 + i for i in range(len(values))], values)
        written = bytes(model.serialize())
        again = load(written)
        assert bytes(again.serialize()) == written, kind
        again.updateModel([last + 100, last + 101], [50.0, 51.0])
        load(bytes(again.serialize()))
        assert fuzz.run_case(kind, written) == (None, fuzz.ACCEPTED), kind
        tried += 1
    assert tried >= 4  # two ARIMA, one ARMA, one dynamic selection


def _with_f64(data, old, new):
    """``data`` with the first stored double equal to ``old`` replaced by ``new``, resealed."""
    at = data.find(struct.pack("<d", old), fuzz.HEADER)
    assert at > 0, old
    return fuzz.reseal(data[:at] + struct.pack("<d", new) + data[at + 8:])


@pytest.mark.parametrize("kind, order, field, value", [
    ("arma", (2, 0, 2), "phi", 1e300),  # an explosive AR coefficient: the first update overflows
    ("arma", (2, 0, 2), "c", 1e308),
    ("arma", (2, 0, 2), "theta", -1e300),
    ("arima", (5, 1, 1), "phi", -1e300),
    ("arima", (5, 1, 1), "theta", 1e300),
])
def test_accepted_bytes_with_extreme_coefficients_never_write_what_the_reader_refuses(
        samples, kind, order, field, value):
    for k, data in samples:
        model = fuzz.loader(k)(data)
        spec = model.arimaSpec() if k == kind else None
        if spec and (spec["p"], spec["d"], spec["q"]) == order:
            break
    else:
        pytest.fail("no %s%s sample" % (kind, order))
    stored = spec[field][0] if isinstance(spec[field], list) else spec[field]
    crafted = _with_f64(data, stored, value)
    assert fuzz.run_case(kind, crafted) in ((None, fuzz.ACCEPTED), (None, fuzz.REFUSED))


def test_a_fixed_sample_of_mutations_finds_no_bad_outcome(samples):
    tried, accepted, bad = fuzz.campaign(600, seed=2024, samples=samples, seconds=5.0, workers=2)
    assert tried == 600
    assert accepted > 0  # some mutations are harmless and must still be taken
    assert [(k, why) for k, why, _ in bad] == []


@pytest.mark.parametrize("spots, scale", [
    ({30: 1e200}, 1.0),  # one huge value: the dynamic selection wrote what it then refused
    ({30: -1e200}, 1.0),
    ({20: 1e200, 35: -1e200, 50: 1e-300}, 1.0),
    ({40: 1.7e308}, 1e-300),  # a series of tiny values with one near the largest double
], ids=["huge", "huge-negative", "mixed", "tiny-and-largest"])
def test_every_kind_used_on_extreme_finite_values_reads_its_own_bytes_back(spots, scale):
    made = [(name, fuzz.extreme_series(60, spots, scale)) for name in fuzz.EXTREME_KINDS]
    bad = fuzz.run_extreme_cases(made, seconds=60.0, workers=2)
    assert [(name, why) for name, why, _ in bad] == []


def test_the_extreme_campaign_tries_every_kind_and_finds_no_bad_outcome():
    made = fuzz.extreme_cases(len(fuzz.EXTREME_KINDS), seed=7)
    assert [name for name, _ in made] == fuzz.EXTREME_KINDS
    assert all(any(abs(v) in fuzz.EXTREME_FINITE or abs(v) < 1e-250 for v in y) for _, y in made)
    tried, bad = fuzz.extreme_campaign(len(made), seed=7, workers=2, seconds=60.0)
    assert tried == len(made) and [(name, why) for name, why, _ in bad] == []


@pytest.fixture(scope="module")
def hw_bytes():
    """Bytes of trained Holt-Winters models (errors over the full history and over a window
    of 4), each updated online after training, and of a bounded detector over the first."""
    from quorin_ts_zove.deps.orlu import forecasters

    out = {}
    for name, extra in (("full", {}), ("window", dict(error_history_length=4, use_full_error_history=False))):
        model = fuzz._trained(forecasters.hws(samples_per_season=12, initial_training_seasons=3, **extra), 60)
        model.update_model(list(range(60, 72)), [float(v) for v in fuzz._series(72)[60:]])
        out[name] = bytes(model._j_fm.serialize())
    detector = forecasters.updatable_anomaly_detector(fuzz._trained(
        forecasters.hws(samples_per_season=12, initial_training_seasons=3), 60), 0.95)
    for t, v in enumerate(fuzz._series(84)[60:]):
        detector.update_and_detect(60 + t, float(v))
    out["detector"] = bytes(detector._j_anomaly_detector.serialize())
    return out


def _hw_error_fields(data):
    """Offsets of the last fields of Holt-Winters model bytes: the training error, the
    stored one-step errors, their sum and their count."""
    end = len(data) - fuzz.TRAILER
    n = next(k for k in range(64) if struct.unpack_from("<Q", data, end - 24 - 8 * k)[0] == k)
    errors_at = end - 16 - 8 * n
    return {"training error": errors_at - 16, "errors": [errors_at + 8 * i for i in range(n)],
            "sum": end - 16, "count": end - 8}


def _with_field(data, field, value):
    fields = _hw_error_fields(data)
    at = fields[field][0] if field == "errors" else fields[field]
    fmt = "<q" if field == "count" else "<d"
    return fuzz.reseal(data[:at] + struct.pack(fmt, value) + data[at + 8:])


# A bounded detector's payload: confidence (8 bytes), flag (1), residual count and sum of
# squares (8 each), then its model's bytes (length, bytes) to the end.
_DETECTOR_MODEL = fuzz.HEADER + 25


def _detector_model(detector):
    n = struct.unpack_from("<Q", detector, _DETECTOR_MODEL)[0]
    assert _DETECTOR_MODEL + 8 + n == len(detector) - fuzz.TRAILER
    return detector[_DETECTOR_MODEL + 8:_DETECTOR_MODEL + 8 + n]


def _in_detector(detector, crafted_model):
    """Detector bytes whose model is `crafted_model` (of the same length)."""
    start = _DETECTOR_MODEL + 8
    return fuzz.reseal(detector[:start] + crafted_model + detector[start + len(crafted_model):])


@pytest.mark.parametrize("source, field, value, message", [
    ("full", "sum", -1e9, "invalid model bytes: error sum"),  # the detector never flagged a spike
    ("full", "sum", float("nan"), "invalid model bytes: error sum"),
    ("full", "training error", -5.0, "invalid model bytes: training error"),
    ("full", "training error", -float("inf"), "invalid model bytes: training error"),
    ("window", "errors", -1.0, "invalid model bytes: error history"),
    ("window", "errors", float("nan"), "invalid model bytes: error history"),
    ("window", "count", 2, "invalid model bytes: error history"),  # fewer errors measured than kept
    ("detector", "sum", -1e9, "invalid model bytes: error sum"),  # a detector's own model
])
def test_error_statistics_no_model_can_hold_are_refused_with_the_readers_message(
        hw_bytes, source, field, value, message):
    from quorin_ts_zove.deps.orlu import _engine

    if source == "detector":
        nested = _detector_model(hw_bytes["detector"])
        crafted = _in_detector(hw_bytes["detector"], _with_field(nested, field, value))
        load = _engine._detector_from_bytes
    else:
        crafted, load = _with_field(hw_bytes[source], field, value), _engine._model_from_bytes
    with pytest.raises(ValueError, match="^%s$" % message):
        load(crafted)
    assert fuzz.run_case("detector" if source == "detector" else "hw", crafted) == (None, fuzz.REFUSED)


def test_the_genuine_error_statistics_load_and_their_detector_flags_a_spike(hw_bytes):
    from quorin_ts_zove.deps.orlu import _engine

    for source in ("full", "window"):
        model = _engine._model_from_bytes(hw_bytes[source])
        assert bytes(model.serialize()) == hw_bytes[source]
        fields = _hw_error_fields(hw_bytes[source])
        assert len(fields["errors"]) == (4 if source == "window" else 0)
    detector = _engine._detector_from_bytes(hw_bytes["detector"])
    assert detector.updateAndDetect(100, 1e6)
