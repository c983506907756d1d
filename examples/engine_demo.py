"""Forecast a bundled monthly series with the library's Holt-Winters engine.

The last 12 months of examples/data/monthly_visitors.csv are held out; models
built with ``forecasters.hws`` (two training seasons, as a user would ask) train
on the months before and forecast them. Their error on the held-out year is
printed beside a seasonal-naive forecast's (the same month a year earlier). The
figure (``engine_demo_forecast.png`` in the demo's output folder, path printed;
``--plot PATH`` chooses it) shows the whole series on top and, below, the held-out
year close up: the best forecast with its 95% prediction interval, the truth and
the seasonal-naive forecast, each model's sMAPE in the legend. The interval comes
from the same model's errors when it forecast the three years before the held-out
one from the data before each of them. The fitted model is then pickled, stored in
a model file and loaded back, and the copies forecast the same values.
"""
import argparse
import os
import pickle

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu import forecasters

HERE = os.path.dirname(os.path.abspath(__file__))
HORIZON = 12


def smape(actual, predicted):
    actual, predicted = np.asarray(actual), np.asarray(predicted)
    return 100.0 * np.mean(2 * np.abs(actual - predicted) / (np.abs(actual) + np.abs(predicted)))


def output_dir():
    """``demo_output/<example name>`` under ``$QTZ_DEMO_DIR`` or the current directory (created, kept)."""
    root = os.environ.get("QTZ_DEMO_DIR") or os.path.join(os.getcwd(), "demo_output")
    path = os.path.abspath(os.path.join(root, os.path.splitext(os.path.basename(__file__))[0]))
    os.makedirs(path, exist_ok=True)
    return path


def backtest_errors(make_model, values, first_origin, horizon):
    """Forecast errors (actual - forecast) of fresh models trained up to each yearly origin."""
    errors = []
    for origin in range(first_origin, len(values) - horizon + 1, horizon):
        model = make_model()
        model.update_model(list(range(origin)), list(values[:origin]))
        errors.extend(values[t] - model.forecast_at(t) for t in range(origin, origin + horizon))
    return np.asarray(errors)


def save_plot(path, months, values, train_len, results, best, naive, half_width):
    import matplotlib

    matplotlib.use("Agg")  # headless: no display needed
    import matplotlib.pyplot as plt

    x = np.arange(len(values))
    held = x[train_len:]
    test = values[train_len:]
    fig, (top, zoom) = plt.subplots(2, 1, figsize=(10, 9.5), gridspec_kw={"height_ratios": [1, 1.5]})
    top.plot(x[:train_len], values[:train_len], color="0.3", label="training months")
    top.plot(held, test, color="black", label="held-out year")
    top.axvspan(train_len - 0.5, len(values) - 0.5, color="tab:blue", alpha=0.08)
    ticks = x[::12]
    top.set_xticks(ticks)
    top.set_xticklabels([months[i][:4] for i in ticks])
    top.set_ylabel("visitors")
    top.set_title("Monthly visitors: the last 12 months are held out (shaded, enlarged below)")
    top.legend(loc="upper left")

    context = 12  # the year before the held-out one, for the seasonal shape
    before = x[train_len - context:train_len]
    zoom.plot(before, values[train_len - context:train_len], color="0.3", marker=".", label="training months")
    forecast = np.asarray(results[best])
    zoom.fill_between(held, forecast - half_width, forecast + half_width, color="tab:blue", alpha=0.18,
                      label="95% prediction interval")
    zoom.plot(held, test, color="black", marker="o", linewidth=2, label="truth (held out)")
    zoom.plot(held, forecast, color="tab:blue", marker="s",
              label=f"Holt-Winters {best}: sMAPE {smape(test, forecast):.2f}%")
    others = [name for name in results if name != best]
    for name, colour in zip(others, ("tab:green", "tab:purple", "tab:brown")):
        other = results[name]
        zoom.plot(held, other, color=colour, alpha=0.7, linestyle=":",
                  label=f"Holt-Winters {name}: sMAPE {smape(test, other):.2f}%")
    zoom.plot(held, naive, color="tab:orange", linestyle="--", marker="x",
              label=f"seasonal naive: sMAPE {smape(test, naive):.2f}%")
    shown = np.concatenate([before, held])
    zoom.set_xticks(shown)
    zoom.set_xticklabels([months[i] for i in shown], rotation=60, ha="right", fontsize=8)
    zoom.axvline(train_len - 0.5, color="0.5", linewidth=0.8)
    zoom.set_ylabel("visitors")
    zoom.set_title("The held-out year: forecast, 95% interval, truth and the seasonal-naive baseline")
    zoom.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=2, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", default=None,
                        help="PNG file for the figure (default: engine_demo_forecast.png in the output folder)")
    args = parser.parse_args(argv)
    plot = args.plot or os.path.join(output_dir(), "engine_demo_forecast.png")
    print(f"Output folder: {os.path.dirname(os.path.abspath(plot))}")
    frame = pd.read_csv(os.path.join(HERE, "data", "monthly_visitors.csv"))
    values = frame["visitors"].to_numpy(dtype=float)
    train, test = values[:-HORIZON], values[-HORIZON:]
    timestamps = list(range(len(train)))
    future = range(len(train), len(values))
    print(f"{len(values)} months, training on {len(train)}, forecasting {HORIZON}")

    makers = {
        "additive, season 12": lambda: forecasters.hws(
            samples_per_season=12, initial_training_seasons=2),
        "multiplicative, season 12": lambda: forecasters.hws(
            algorithm_type="multiplicative", samples_per_season=12, initial_training_seasons=2),
        "additive, season found by the FFT selector": lambda: forecasters.hws(
            is_season_length=False, number_of_samples=len(train)),
    }
    models = {name: make() for name, make in makers.items()}
    results = {}
    for name, model in models.items():
        model.update_model(timestamps, list(train))
        forecast = [model.forecast_at(t) for t in future]
        results[name] = forecast
        engine = model._j_fm
        print(f"  {name:<44} season {engine.seasonLength():>2}  sMAPE {smape(test, forecast):5.2f}%")

    naive = train[-HORIZON:]
    print(f"  {'seasonal naive (same month a year earlier)':<44}           sMAPE {smape(test, naive):5.2f}%")

    best = min(results, key=lambda k: smape(test, results[k]))
    print(f"\nBest model: {best}: sMAPE {smape(test, results[best]):.2f}% on the held-out year, "
          f"seasonal naive {smape(test, naive):.2f}%")
    errors = backtest_errors(makers[best], train, len(train) - 3 * HORIZON, HORIZON)
    half_width = 1.96 * float(np.sqrt(np.mean(errors ** 2)))
    inside = int(np.sum(np.abs(test - np.asarray(results[best])) <= half_width))
    print(f"95% prediction interval: forecast +- {half_width:.1f} (from {len(errors)} back-test errors); "
          f"{inside} of {HORIZON} held-out months inside")
    save_plot(plot, list(frame["month"]), values, len(train), results, best, naive, half_width)
    print(f"Figure (whole series; held-out year close up with forecast, interval, truth and seasonal naive): "
          f"{plot}")
    print(f"  {'month':<8}{'actual':>10}{'forecast':>10}")
    for month, actual, predicted in zip(frame["month"][-HORIZON:], test, results[best]):
        print(f"  {month:<8}{actual:>10.1f}{predicted:>10.1f}")

    model = models[best]
    copy = pickle.loads(pickle.dumps(model))
    path = os.path.join(os.path.dirname(os.path.abspath(plot)), "visitors.model")
    forecasters._get_context().packages.time_series.transforms.forecastors.PythonConnector \
        .writeForecastingModel(model, path)
    stored = forecasters.load(path)
    same = all(
        copy.forecast_at(t) == stored.forecast_at(t) == model.forecast_at(t) for t in future)
    print(f"\nPickled and stored copies forecast the same values: {same} (model file {path})")
    print(f"Summary: 3 Holt-Winters models against seasonal naive, best {best} at "
          f"{smape(test, results[best]):.2f}% sMAPE; figure and model file in {os.path.dirname(path)}")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
