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
