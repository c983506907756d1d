"""Input checks of the causal modules hold when the interpreter strips `assert` statements.

Each case is run in a child interpreter, once plainly and once with `-O`, and must fail with the
same error type both times.
"""
import json
import subprocess
import sys
import textwrap

import pytest

_CASES = textwrap.dedent('''
    import numpy as np
    from quorin_ts_zove.deps.orlu.ml.causal_modeling import util
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import wenvarre
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane import (
        Cordane, CordaneInputDatatypeAdapter)
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import carnivel

    Enc = carnivel.appAdapterMirragFeatures
    Align = wenvarre.timeStampedToTimeEquidistant
    Win = wenvarre.timeEquidistantToWindowed
    master = {"service": {"s": 0}, "event": {"e": 0}, "text": {"t": 0}, "resource": [{}] * 5}
    alert = {"service": ["s"], "event": "e", "text": "t", "resource": "a.b.c"}

    def fitted_cordane():
        c = Cordane(2, 1)
        c.nodename_list = ["a", "b"]
        c.weight_dict = {"a": np.zeros((c.dim_iid_stats, 2)), "b": np.zeros((c.dim_iid_stats, 3))}
        return c

    CASES = {
        "util: data not an array": lambda: util.numpy_to_dataframe([1.0, 2.0]),
        "util: time stamps of another length": lambda: util.numpy_to_dataframe(
            np.zeros((3, 2)), timestamps=[1, 2]),
        "pca: transform before fit": lambda: wenvarre.staticPCAEmbedder(2, 1, verbose=False).transform(
            np.zeros((3, 2))),
        "pca: one-dimensional input": lambda: wenvarre.staticPCAEmbedder(2, 1, verbose=False).fit(np.zeros(4)),
        "align: time stamps as a list": lambda: Align._default_reconciliation_function(
            10, [1, 2], [12, 8]),
        "align: backward time stamps": lambda: Align(10, 0.0, verbose=False).transform(
            np.array([1.0, 2.0]), np.array([30, 0])),
        "align: array padding for scalar events": lambda: Align(10, [0.0], verbose=False).transform(
            np.array([1.0, 2.0]), np.array([0, 10])),
        "window: input a list": lambda: Win(2, verbose=False).fit([[1.0], [2.0], [3.0]]),
        "window: tail filter on windows of length 1": lambda: Win(1, verbose=False).fit(
            np.ones((3, 1)), drop_non_tail=True),
        "cordane: three label lists": lambda: CordaneInputDatatypeAdapter.from_array(
            np.zeros((4, 2)), [["a"], ["x", "y"], ["z"]], "product"),
        "cordane: sizes over the column count": lambda: CordaneInputDatatypeAdapter.from_array(
            np.zeros((4, 2)), [1, 2], "sizes"),
        "cordane: channels unlike the data": lambda: Cordane(3, 1).fit(
            np.zeros((20, 2)), ["a", "b"], "single_feature"),
        "cordane: nodes not contiguous": lambda: Cordane(2, 2).fit(
            np.zeros((20, 4)), [("a", "x"), ("b", "x"), ("a", "y"), ("b", "y")], "tuples"),
        "cordane: weights of another shape": lambda: fitted_cordane().compute_weighted_graph(),
        "encoder: negative count floor": lambda: Enc.generate_capped_dict(["a"], -1, verbose=False),
        "encoder: alerts as a tuple": lambda: Enc("v1", verbose=False, encoder_dicts=master).encode(
            (alert,)),
        "encoder: no alerts": lambda: Enc("v1", verbose=False, encoder_dicts=master).encode([]),
        "encoder v1: alert without event": lambda: Enc.encode_one_mirrag_alert_v1(
            {k: v for k, v in alert.items() if k != "event"}, master),
        "encoder v4: four resource dictionaries": lambda: Enc.encode_one_mirrag_alert_v4(
            {"event": "e", "severity": 1, "resource": "a"},
            {"event": {"e": 0}, "severity": {1: 0}, "resource": [{}] * 4}),
    }

    out = {"__optimize__": sys.flags.optimize}
    for name, case in CASES.items():
        try:
            case()
            out[name] = None
        except Exception as exc:
            out[name] = type(exc).__name__
    print(json.dumps(out))
''')

EXPECTED = {
    "util: data not an array": "AssertionError",
    "util: time stamps of another length": "AssertionError",
    "pca: transform before fit": "AssertionError",
    "pca: one-dimensional input": "AssertionError",
    "align: time stamps as a list": "AssertionError",
    "align: backward time stamps": "AssertionError",
    "align: array padding for scalar events": "AssertionError",
    "window: input a list": "AssertionError",
    "window: tail filter on windows of length 1": "AssertionError",
    "cordane: three label lists": "AssertionError",
    "cordane: sizes over the column count": "AssertionError",
    "cordane: channels unlike the data": "AssertionError",
    "cordane: nodes not contiguous": "AssertionError",
    "cordane: weights of another shape": "AssertionError",
    "encoder: negative count floor": "AssertionError",
    "encoder: alerts as a tuple": "AssertionError",
    "encoder: no alerts": "AssertionError",
    "encoder v1: alert without event": "AssertionError",
    "encoder v4: four resource dictionaries": "AssertionError",
}


def _run(flags):
    script = "import json, sys\n" + _CASES
    proc = subprocess.run([sys.executable, *flags, "-c", script], capture_output=True, text=True,
                          check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module", params=[[], ["-O"]], ids=["plain", "optimised"])
def outcomes(request):
    out = _run(request.param)
    # the child really runs with assertions stripped (or not)
    assert out.pop("__optimize__") == (1 if request.param else 0)
    return out


def test_every_case_is_expected(outcomes):
    assert sorted(outcomes) == sorted(EXPECTED)


@pytest.mark.parametrize("case", sorted(EXPECTED))
def test_bad_input_raises_the_same_error(outcomes, case):
    assert outcomes[case] == EXPECTED[case]
