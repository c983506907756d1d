"""Forecast a bundled monthly series with the library's Holt-Winters engine.

The last 12 months of examples/data/monthly_visitors.csv are held out; models
built with ``forecasters.hws`` (two training seasons, as a user would ask) train
on the months before and forecast them. Their error on the held-out year is
printed beside a seasonal-naive forecast's (the same month a year earlier), and
a plot of the history, the best forecast and the held-out values is saved as a
PNG file (path printed; ``--plot PATH`` chooses it). The fitted model is then
pickled, stored in a model file and loaded back, and the copies forecast the
same values.
"""
import argparse
import os
import pickle
import tempfile

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu import forecasters

HERE = os.path.dirname(os.path.abspath(__file__))
HORIZON = 12


def smape(actual, predicted):
    actual, predicted = np.asarray(actual), np.asarray(predicted)
    return 100.0 * np.mean(2 * np.abs(actual - predicted) / (np.abs(actual) + np.abs(predicted)))


def save_plot(path, months, values, train_len, forecast, naive):
    import matplotlib

    matplotlib.use("Agg")  # headless: no display needed
    import matplotlib.pyplot as plt

    x = np.arange(len(values))
    fig, ax = plt.subplots(figsize=(10, 4.5))
    ax.plot(x[:train_len], values[:train_len], color="0.3", label="history")
    ax.plot(x[train_len:], values[train_len:], color="black", marker="o", label="held-out year")
    ax.plot(x[train_len:], forecast, color="tab:blue", marker="s", label="Holt-Winters forecast")
    ax.plot(x[train_len:], naive, color="tab:orange", linestyle="--", label="seasonal naive")
    ticks = x[::12]
    ax.set_xticks(ticks)
    ax.set_xticklabels([months[i] for i in ticks], rotation=45, ha="right")
    ax.set_ylabel("visitors")
    ax.set_title("Monthly visitors: last 12 months held out")
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", default=os.path.join(tempfile.gettempdir(), "engine_demo_forecast.png"),
                        help="PNG file for the plot")
    args = parser.parse_args(argv)
    frame = pd.read_csv(os.path.join(HERE, "data", "monthly_visitors.csv"))
    values = frame["visitors"].to_numpy(dtype=float)
    train, test = values[:-HORIZON], values[-HORIZON:]
    timestamps = list(range(len(train)))
    future = range(len(train), len(values))
    print(f"{len(values)} months, training on {len(train)}, forecasting {HORIZON}")

    models = {
        "additive, season 12": forecasters.hws(
            samples_per_season=12, initial_training_seasons=2),
        "multiplicative, season 12": forecasters.hws(
            algorithm_type="multiplicative", samples_per_season=12, initial_training_seasons=2),
        "additive, season found by the FFT selector": forecasters.hws(
            is_season_length=False, number_of_samples=len(train)),
    }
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
    save_plot(args.plot, list(frame["month"]), values, len(train), results[best], naive)
    print(f"Plot of the history, the forecast and the held-out year saved to {args.plot}")
    print(f"  {'month':<8}{'actual':>10}{'forecast':>10}")
    for month, actual, predicted in zip(frame["month"][-HORIZON:], test, results[best]):
        print(f"  {month:<8}{actual:>10.1f}{predicted:>10.1f}")

    model = models[best]
    copy = pickle.loads(pickle.dumps(model))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "visitors.model")
        forecasters._get_context().packages.time_series.transforms.forecastors.PythonConnector \
            .writeForecastingModel(model, path)
        stored = forecasters.load(path)
    same = all(
        copy.forecast_at(t) == stored.forecast_at(t) == model.forecast_at(t) for t in future)
    print(f"\nPickled and stored copies forecast the same values: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
