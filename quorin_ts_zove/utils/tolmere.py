"""This package's own minimal set of statistical forecasting algorithm names."""


class Forecasters:
    """Algorithm names accepted by the statistical forecaster."""

    hw = "hw"
    arima = "arima"
    bats = "bats"
