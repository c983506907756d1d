"""A fixed sample of the fuzz campaign (bench/bench_fuzz_alert_readers.py runs the long one).

Every case is read in a child process with time and memory caps; each must end accepted or
refused with the reader's own error: no crash, hang, giant allocation or stray traceback.
"""
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _fuzz


@pytest.mark.parametrize("kind, count", [("feature", 40), ("config", 60), ("tasks", 30), ("workbook", 12)])
def test_fixed_fuzz_sample_has_no_bad_outcome(kind, count, tmp_path):
    counts, bad = _fuzz.campaign(kind, count, seed=7, timeout=60, folder=str(tmp_path))
    assert sum(counts.values()) == count
    assert bad == [], bad
    # the sample reaches the refusals, not only files that happen to load
    assert counts.get("refused", 0) > 0


@pytest.mark.parametrize("workers", [1, 3])
def test_the_harness_sees_crashes_hangs_and_memory(tmp_path, workers):
    # a reader that misbehaves on purpose: each bad kind is reported, in order, and the run goes on after it
    cases = []
    for name in ("ok", "crash", "hang", "memory", "ok2"):
        path = tmp_path / name
        path.write_text(name)
        cases.append(str(path))
    got = _fuzz.read_cases("selftest", cases, timeout=2, memory_cap=300 << 20, workers=workers)
    assert [g.split(" ")[0] for g in got] == ["accepted", "crash", "hang", "memory", "accepted"]
