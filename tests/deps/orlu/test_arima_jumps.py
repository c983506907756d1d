"""The automatic ARIMA and the ARIMAX variants on lines with a final jump and on steps.

On the log scale of the forecaster (ln(y + 2)) a line bends, two differences leave a
smooth curve, and the automatic search found AR parts close to one more difference
there: the last point's jump then bent the forecasts away like a quadratic (a line
from 0.64 to 5.24 forecast -77 at step 12). A seeded run of the generator's families
through every engine model and forecaster algorithm of the ARIMA family, log transform
on and off, judged by the generator's oracle (``_degenerate_class.judge``).
"""
import importlib.util
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location("degenerate_class", os.path.join(HERE, "_degenerate_class.py"))
degenerate = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(degenerate)

ARIMA_FAMILY = ("arima", "arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr")
MODELS = [m for m in degenerate.MODELS
          if m in ARIMA_FAMILY or m.rsplit("-", 1)[0] in ["TolMere-" + a for a in ARIMA_FAMILY]]
DRAWS = 60  # the first draws of each family: jump#2, #19, #20 and #55 among them


def test_the_table_holds_every_model_of_the_family_with_the_log_transform_on_and_off():
    assert len(MODELS) == len(ARIMA_FAMILY) * 3


@pytest.mark.parametrize("family", ["jump", "step"])
def test_the_arima_family_refuses_clearly_or_forecasts_within_the_widened_range(family):
    unsound = []
    for index in range(DRAWS):
        case = degenerate.series(family, index)
        for model in MODELS:
            verdict = degenerate.run(model, case)
            if verdict.outcome == "unsound":
                unsound.append("%s on %s (%s): %s" % (model, case.name, case.note, verdict.reason))
    assert not unsound, "\n".join(unsound)
