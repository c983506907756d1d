"""Engine objects built again in place (``__init__`` called a second time) while other
threads use them: no crash, no error but the documented ones, and every answer is one the
object gives with its old or its new settings. Besides: a second ``__init__`` that fails
keeps the settings whole, and an object made without ``__init__`` refuses to answer.

The cases that may crash run in a child process with a time limit, so that a crash or a
hang is the test's finding and not the end of the test run.
"""
import itertools
import sys
import threading
import time

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import _engine as E
from quorin_ts_zove.deps.orlu.exceptions import TSError

_SECONDS = 2.0  # of racing, per case


def _simulated_var(n, seed=0):
    rng = np.random.default_rng(seed)
    a1 = np.array([[0.5, 0.1, 0.0], [0.2, 0.3, 0.1], [0.0, -0.2, 0.4]])
    y = np.zeros((n, 3))
    for t in range(1, n):
        y[t] = 0.3 + a1 @ y[t - 1] + rng.normal(size=3)
    return y


def _hw_model(n=240, training_seasons=3):
    algorithm = E.HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(training_seasons).build()
    model = E.EngineForecastingModel(algorithm)
    t = np.arange(n)
    model.updateModel(t, 10 + np.sin(2 * np.pi * t / 12))
    return model


def _array(a):
    a = np.asarray(a)
    return a.shape, a.tobytes()


# ---- the cases ---------------------------------------------------------------------------
# Each case returns (rebuild, reads, busy, documented): ``rebuild(i)`` calls ``__init__``
# again with the i-th settings; ``reads`` maps a name to (call, allowed answers), the
# answers measured beforehand on objects in every state the race may leave; ``busy`` are
# calls other threads make over and over besides; ``documented`` the errors they may meet.
def _var_case():
    y = _simulated_var(2000)
    settings = (1500, 2000)
    reads = {
        "repr": repr,
        "isInitialized": lambda v: v.isInitialized(),
        "order": lambda v: v.order(),
        "observationCount": lambda v: v.observationCount(),
        "historyLength": lambda v: v.historyLength(),
        "forecast": lambda v: _array(v.forecast(3)),
        "coefficients": lambda v: _array(v.coefficients()),
        "intercept": lambda v: _array(v.intercept()),
        "residualCovariance": lambda v: _array(v.residualCovariance()),
        "serialize": lambda v: v.serialize(),
    }
    allowed = {name: set() for name in reads}
    for h in settings:  # untrained, and trained on the block once or more (same window)
        for updates in (0, 1, 2):
            v = E.VAR(h)
            for _ in range(updates):
                v.updateModel(y)
            for name, read in reads.items():
                allowed[name].add(read(v))
    var = E.VAR(settings[0])

    def rebuild(i):
        var.__init__(settings[i % 2])

    return (rebuild, {name: (lambda read=read: read(var), allowed[name]) for name, read in reads.items()},
            [lambda: var.updateModel(y)], ())


class _Stamps:
    """Increasing time stamps handed out to the threads that feed the models, up to ``stop``:
    past it a block is empty."""

    def __init__(self, start, stop):
        self._next, self.stop, self._lock = start, stop, threading.Lock()

    def block(self, n):
        with self._lock:
            start = self._next
            self._next = end = min(start + n, self.stop)
        return np.arange(start, end)


# the detector cases' models train once they hold this many observations; the race hands
# out at most a third of that, however fast the machine runs its threads
_TRAINING_SEASONS = 10 ** 6
_STAMP_CEILING = 240 + _TRAINING_SEASONS * 12 // 3


def _detector_case(make, documented):
    # the detector is built again over one model, then the other, while threads feed it
    # and fill both models; time stamps out of order are the documented TSError. The
    # models wait for more observations than the race can give them before they train,
    # so they only buffer what they are given: the detector never flags and is never
    # ready. Once the stamps run out, the threads go on calling with the last one.
    models = [_hw_model(training_seasons=_TRAINING_SEASONS) for _ in range(2)]
    stamps = _Stamps(240, _STAMP_CEILING)
    detector = make(models[0])

    def rebuild(i):
        type(detector).__init__(detector, *make.args(models[i % 2]))

    def feed():
        block = stamps.block(1)
        return detector.updateAndDetect(int(block[0]) if len(block) else stamps.stop, 10.0)

    def fill(model):
        t = stamps.block(2000)
        model.updateModel(t, 10 + np.sin(2 * np.pi * t / 12))

    reads = {"updateAndDetect": (feed, {False}), "isInitialized": (detector.isInitialized, {False}),
             "model isInitialized": (models[0].isInitialized, {False})}
    return rebuild, reads, [lambda: fill(models[0]), lambda: fill(models[1])], documented


class _Make:
    def __init__(self, cls, *args):
        self.cls, self._args = cls, args

    def args(self, model):
        return tuple(model if a is _MODEL else a for a in self._args)

    def __call__(self, model):
        return self.cls(*self.args(model))


_MODEL = object()


def _season_selector_case():
    # the selector reads its longest season at the start of a call and its merge tolerance
    # late: a call that mixed two selectors' settings finds seasons 12 and 15 only. Three
    # settings in turn, so that a selector is not always followed by one of the same.
    i = np.arange(4800)
    values = np.sin(2 * np.pi * i / 12) + 0.9 * np.sin(2 * np.pi * i / 15) + 0.8 * np.sin(2 * np.pi * i / 50)
    settings = ((0.0, 0), (30.0, 20), (0.0, 13))
    allowed = {tuple(E.RegularFFTSeasonSelector(*s).getMultiSeasonLength(0, values)) for s in settings}
    assert allowed == {(12, 15, 50), (12,)}
    selector = E.RegularFFTSeasonSelector(*settings[0])

    def rebuild(i):
        selector.__init__(*settings[i % 3])

    return rebuild, {"getMultiSeasonLength": (
        lambda: tuple(selector.getMultiSeasonLength(0, values)), allowed)}, [], ()


def _interpolator_case():
    values = np.where(np.arange(200000) % 3 == 0, 1.0, np.nan)
    settings = (5.0, -5.0)
    allowed = {_array(E.FillInterpolator(s).interpolate(None, values)) for s in settings}
    interpolator = E.FillInterpolator(settings[0])

    def rebuild(i):
        interpolator.__init__(settings[i % 2])

    return rebuild, {"interpolate": (lambda: _array(interpolator.interpolate(None, values)), allowed)}, [], ()


_CASES = {
    "VAR": _var_case,
    "bounded detector": lambda: _detector_case(_Make(E.BoundedAnomalyDetector, _MODEL, 0.99, False),
                                               TSError),
    # the residual detector also refuses a stamp too far past its grid's last slot (ValueError)
    "residual detector": lambda: _detector_case(_Make(
        E.WindowedResidualAnomalyDetector, 1, 2, None, _MODEL, E.PointwiseAnomalyDetector(0.99)),
        (TSError, ValueError)),
    "season selector": _season_selector_case,
    "interpolator": _interpolator_case,
}


def _race(case):
    """Runs the case's readers, busy threads and rebuilder side by side; returns the number
    of answers read, the wrong answers (a few) and the undocumented errors (a few)."""
    rebuild, reads, busy, documented = _CASES[case]()
    sys.setswitchinterval(1e-6)
    stop = threading.Event()
    lock = threading.Lock()
    wrong, errors, count = [], [], [0]

    def loop(call, allowed=None, name=None):
        while not stop.is_set():
            try:
                answer = call()
            except documented:
                continue
            except Exception as exc:  # noqa: BLE001 - the finding this test reports
                with lock:
                    errors.append("%s: %s: %s" % (name, type(exc).__name__, exc))
                continue
            if allowed is not None:
                with lock:
                    count[0] += 1
                    if answer not in allowed:
                        wrong.append((name, repr(answer)[:200]))

    def rebuilder():
        for i in itertools.count(1):
            if stop.is_set():
                return
            rebuild(i)

    threads = [threading.Thread(target=loop, args=(call, allowed, name))
               for name, (call, allowed) in reads.items() for _ in range(2)]
    threads += [threading.Thread(target=loop, args=(call,)) for call in busy]
    threads.append(threading.Thread(target=rebuilder))
    for t in threads:
        t.start()
    time.sleep(_SECONDS)
    stop.set()
    for t in threads:
        t.join()
    return count[0], wrong[:5], errors[:5]


@pytest.mark.parametrize("case", list(_CASES))
def test_an_object_built_again_while_threads_use_it_gives_old_or_new_answers(case):
    from quorin_ts_zove.utils import _child_run

    outcome = _child_run.run(_race, case, seconds=60, memory=2048 << 20)
    assert outcome.status == _child_run.RETURNED, str(outcome)
    count, wrong, errors = outcome.value
    assert not errors and not wrong, (wrong, errors)
    assert count > 20, count


def _call_unconstructed(cls, call):
    obj = cls.__new__(cls)
    try:
        call(obj)
    except ValueError as exc:
        return str(exc)
    return "answered"


@pytest.mark.parametrize("cls, call", [
    (E.VAR, lambda v: v.order()),
    (E.VAR, lambda v: v.forecast(2)),
    (E.VAR, lambda v: v.coefficients()),
    (E.VAR, lambda v: v.updateModel([[1.0, 2.0]])),
    (E.VAR, repr),
    (E.PointwiseAnomalyDetector, lambda d: d.isAnomaly(_hw_model(), 240, 10.0)),
], ids=["order", "forecast", "coefficients", "updateModel", "repr", "isAnomaly"])
def test_an_object_made_without_its_constructor_refuses_to_answer(cls, call):
    from quorin_ts_zove.utils import _child_run

    outcome = _child_run.run(_call_unconstructed, cls, call, seconds=30)
    assert outcome.status == _child_run.RETURNED, str(outcome)
    assert outcome.value.endswith("is not set"), outcome.value


@pytest.mark.parametrize("make, rebuild, error", [
    (lambda: E.BATSAlgorithm(10, True), lambda a: a.__init__(50, "yes"), TypeError),
    (lambda: E.RegularDynamicSelectionAlgorithm(30, 10), lambda a: a.__init__(10 ** 7, 5), ValueError),
    (lambda: E.RegularARIMAAlgorithm(5, False, False, 0, 0, 3, 1, 0, 2),
     lambda a: a.__init__(7, True, True, 40, 1, 50, 0, 1, 2), ValueError),
    (lambda: E.RegularARIMAAlgorithm(5, False, False, 0, 0, 3, 1, 0, 2),
     lambda a: a.__init__(7, True, True, 40, 1, 4, 0, 1, "two"), TypeError),
    (lambda: E.RegularARMAAlgorithm(-1, 0, 1, 0, 1), lambda a: a.__init__(-1, 0, 50, 0, 1), ValueError),
], ids=["BATS", "dynamic selection", "ARIMA bad order", "ARIMA bad type", "ARMA"])
def test_a_second_init_that_fails_keeps_the_settings(make, rebuild, error):
    algorithm = make()
    before = algorithm.settings()
    with pytest.raises(error):
        rebuild(algorithm)
    assert algorithm.settings() == before
    assert not E.EngineForecastingModel(algorithm).isInitialized()  # the settings still build a model


def test_a_builder_built_again_starts_from_the_defaults():
    builder = E.HWSAlgorithmBuilder().setSamplesPerSeason(12).setDamped(True)
    builder.setSeasonSelector(E.RegularFFTSeasonSelector(0.1, 40))
    builder.__init__()
    assert builder.build().settings() == E.HWSAlgorithmBuilder().build().settings()
