"""Interpolators of the time-series core, used by ``TimeSeries.fillna``.

Each factory returns a new engine interpolator:

- ``linear()``: straight line between the neighbouring present values; ends
  take the nearest present value;
- ``nearest()``: the value of the nearest time stamp (the earlier one on a tie);
- ``cubic(fill_value)``: natural cubic spline through the present values;
  ``fill_value`` outside their range;
- ``next(default_value)`` / ``prev(default_value)``: the value of the next /
  previous present time stamp, ``default_value`` where there is none;
- ``fill(value)``: the given value.
"""
from quorin_ts_zove.deps.orlu._bridge import _get_context


def _interpolators():
    return _get_context().packages.time_series.transforms.interpolators


def linear():
    """Linear interpolation between present values."""
    return _interpolators().LinearInterpolator()


def nearest():
    """The value of the nearest present time stamp."""
    return _interpolators().NearestInterpolator()


def cubic(fill_value=0.0):
    """Natural cubic spline; ``fill_value`` before the first and after the last present value."""
    return _interpolators().CubicInterpolator(fill_value)


def next(default_value=0.0):  # noqa: A001 - the core's name
    """The next present value; ``default_value`` after the last one."""
    return _interpolators().NextInterpolator(default_value)


def prev(default_value=0.0):
    """The previous present value; ``default_value`` before the first one."""
    return _interpolators().PrevInterpolator(default_value)


def fill(value):
    """The given value."""
    return _interpolators().FillInterpolator(value)
