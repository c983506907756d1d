"""Time-series learning components: forecasting, causal discovery and incident-alert search."""

# the release, as pyproject.toml gives it
__version__ = "0.1.0"
