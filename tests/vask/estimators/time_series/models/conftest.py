"""Fixtures of the estimator-frame tests."""
import numpy as np
import pytest


@pytest.fixture
def ramp():
    """Table of 12 rows and 3 columns: column j of row i holds 10 * (j + 1) + i."""
    i = np.arange(12, dtype=float)
    return np.column_stack([10 + i, 20 + i, 30 + i])
