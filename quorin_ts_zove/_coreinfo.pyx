"""Diagnostics of the compiled core."""
from quorin_ts_zove._core.common cimport core_version


def version():
    """Version number of the C++ core linked into the extension modules."""
    return core_version()
