"""Forecast the bundled monthly series with the statistical forecaster.

The last 12 months of examples/data/monthly_visitors.csv are held out.
``TolMereForecaster`` is fitted on the months before with "hw", "arima" and
"bats" and forecasts the held-out year; each one's error (sMAPE) is printed and
the forecasts are drawn side by side with the truth in one figure
(``statistical_forecast_demo.png`` in the demo's output folder, path printed).

Beside each error the demo prints what was fitted, read from the fitted engine
model (ARIMA orders, the Holt-Winters season length, the BATS seasons), and a note
on the yearly shape that follows from it. Two settings explain the numbers.
``compute_seasonality=True`` lets "hw" find the season; with its defaults "hw" uses a
season of a quarter of the training rows (its season and error are printed too). And
the forecaster models ln(v + 2) by default (``log_transformed=True``), so its "hw"
error differs from the engine demo's, which models the values themselves; both are
printed. The best forecaster is then brought up to date with the held-out year (a
second ``fit`` takes the new rows into its models) and forecasts the year after.
"""
import os

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.tolmere.solvette import TolMereForecaster

HERE = os.path.dirname(os.path.abspath(__file__))
HORIZON = 12
# name shown -> (algorithm, factory it needs, settings)
ALGORITHMS = {
    "hw": ("hw", "hws", dict(compute_seasonality=True)),
    "arima": ("arima", "arima", dict()),
    "bats": ("bats", "bats", dict()),
}
# the same "hw" with other settings, printed for comparison (not drawn)
VARIANTS = {
    "hw, defaults": dict(algorithm="hw"),
    "hw, compute_seasonality=True, no log transform": dict(algorithm="hw", compute_seasonality=True,
                                                            log_transformed=False),
}
# the length of the series' year, in rows
YEAR = 12


def output_dir():
    """``demo_output/<example name>`` under ``$QTZ_DEMO_DIR`` or the current directory (created, kept)."""
    root = os.environ.get("QTZ_DEMO_DIR") or os.path.join(os.getcwd(), "demo_output")
    path = os.path.abspath(os.path.join(root, os.path.splitext(os.path.basename(__file__))[0]))
    os.makedirs(path, exist_ok=True)
    return path


def smape(actual, predicted):
    actual, predicted = np.asarray(actual, float), np.asarray(predicted, float)
    return 100.0 * np.mean(2 * np.abs(actual - predicted) / (np.abs(actual) + np.abs(predicted)))


def fitted_form(model):
    """(text, season lengths) of what ``model`` fitted for its first column, read from its engine model."""
    engine = model.model[0]._j_fm  # the engine model the wrapper holds, as engine_demo.py reads it
    spec = engine.arimaSpec()
    if spec is not None:
        text = "ARIMA(%d,%d,%d)" % (spec["p"], spec["d"], spec["q"])
        if spec["m"] > 1 and spec["P"] + spec["D"] + spec["Q"] > 0:
            return text + "(%d,%d,%d)[%d]" % (spec["P"], spec["D"], spec["Q"], spec["m"]), [spec["m"]]
        return text, []
    bats = engine.batsParameters()
    if bats is not None:
        seasons = [int(m) for m in bats["seasons"] if m > 1]
        return "BATS, seasons %s" % (seasons or "none"), seasons
    season = engine.seasonLength()
    return "Holt-Winters, season %d" % season, [season] if season > 1 else []


def yearly_note(seasons):
    """What the fitted seasons say of the yearly shape (true of the fitted model by construction)."""
    if YEAR in seasons:
        return "a %d-month season: the yearly shape is modelled" % YEAR
    if not seasons:
        return "no season: the yearly shape is missed"
    return "season %s, not %d months: the yearly shape is missed" % (", ".join(map(str, seasons)), YEAR)


def save_plot(path, months, history, test, results):
    import matplotlib

    matplotlib.use("Agg")  # headless: no display needed
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4.6), sharey=True, squeeze=False)
    x_hist = np.arange(-len(history), 0)
    x = np.arange(len(test))
    for ax, (name, (_, forecast)) in zip(axes[0], results.items()):
        ax.plot(x_hist, history, color="0.55", marker=".", label="year before")
        ax.plot(x, test, color="black", marker="o", linewidth=2, label="truth (held out)")
        ax.plot(x, forecast, color="tab:blue", marker="s", label="forecast")
        ax.axvline(-0.5, color="0.5", linewidth=0.8)
        ax.set_title(f'"{name}": sMAPE {smape(test, forecast):.2f}%')
        ticks = np.concatenate([x_hist[::3], x[::3]])
        ax.set_xticks(ticks)
        ax.set_xticklabels([months[len(months) - len(test) + i] for i in ticks], rotation=60, ha="right",
                           fontsize=8)
    axes[0][0].set_ylabel("visitors")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=9)
    fig.suptitle("TolMereForecaster on the held-out year, one algorithm per panel")
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    out = output_dir()
    print(f"Output folder: {out}")
    frame = pd.read_csv(os.path.join(HERE, "data", "monthly_visitors.csv"))
    values = frame["visitors"].to_numpy(dtype=float).reshape(-1, 1)
    train, test = values[:-HORIZON], values[-HORIZON:, 0]
    print(f"{len(values)} months, training on {len(train)}, forecasting {HORIZON}")
    results = {}
    for name, (algorithm, factory, settings) in ALGORITHMS.items():
        if not hasattr(forecasters, factory):
            print(f"  {name:<6} skipped: this build has no forecasters.{factory} yet")
            continue
        model = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, **settings).fit(train)
        forecast = model.predict()[:, 0]
        results[name] = (model, forecast)
        form, seasons = fitted_form(model)
        print(f"  {name:<6} sMAPE on the held-out year {smape(test, forecast):6.2f}%  fitted {form} "
              f"({yearly_note(seasons)})")
    if not results:
        return 1
    print('For comparison, "hw" with other settings (the engine demo models the values themselves, '
          "as the last line does; the forecaster models ln(v + 2) unless log_transformed=False):")
    for name, settings in VARIANTS.items():
        model = TolMereForecaster(prediction_horizon=HORIZON, **settings).fit(train)
        forecast = model.predict()[:, 0]
        form, seasons = fitted_form(model)
        print(f"  {name:<48} sMAPE {smape(test, forecast):6.2f}%  fitted {form} ({yearly_note(seasons)})")

    plot = os.path.join(out, "statistical_forecast_demo.png")
    save_plot(plot, list(frame["month"]), train[-HORIZON:, 0], test, results)
    print(f"Figure (the algorithms side by side on the held-out year): {plot}")

    best = min(results, key=lambda name: smape(test, results[name][1]))
    model, forecast = results[best]
    print(f"\nBest: {best}")
    print(f"  {'month':<8}{'actual':>10}{'forecast':>10}")
    for month, actual, predicted in zip(frame["month"][-HORIZON:], test, forecast):
        print(f"  {month:<8}{actual:>10.1f}{predicted:>10.1f}")

    model.fit(values[-HORIZON:])  # update with the held-out year, no retraining
    ahead = model.predict()[:, 0]
    print(f"\nNext year after an update with the held-out months: {np.round(ahead, 1).tolist()}")
    print(f"Summary: {len(results)} algorithms on the held-out year, best {best} at "
          f"{smape(test, forecast):.2f}% sMAPE; figure in {plot}")
    return 0 if np.isfinite(ahead).all() else 1


if __name__ == "__main__":
    raise SystemExit(main())
