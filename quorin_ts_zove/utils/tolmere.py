"""This package's own minimal set of statistical forecasting algorithm names."""


class Forecasters:
    """Algorithm names accepted by the statistical forecaster.

    Parameters
    ----------
    None
        The class is a namespace of the names ``hw``, ``arima`` and ``bats``;
        it is not built.
    """

    hw = "hw"
    arima = "arima"
    bats = "bats"
