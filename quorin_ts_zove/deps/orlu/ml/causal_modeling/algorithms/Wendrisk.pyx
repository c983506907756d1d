# cython: boundscheck=True, wraparound=True
"""Partial-correlation conditional-independence test over lagged time series."""
import numpy as np
from pybnesian import LinearCorrelation
import pandas as pd


class Wendrisk(object):
    """
    Processes inputs and invokes the partial correlation test using LinearCorrelation function from pybnesian library.
    """

    def __init__(self):
        self.measure = "Partial Correlation Test"

    def set_data(self, data_array):
        assert isinstance(data_array, np.ndarray), \
            "Wendrisk class can be initialized only with a numpy ndarray"
        assert data_array.ndim == 2, "Wendrisk class needs a 2-D array"
        self.T, self.N = data_array.shape
        self.data = data_array

    def run_test(self, x, y, z, tau_max=1):
        assert x < self.N, "x should be an integer index less than total number of vars"
        assert y < self.N, "y should be an integer index less than total number of vars"
        if isinstance(z, tuple):
            z = list(z)
        assert isinstance(z, list), "z should be a list of integers"
        assert tau_max > 0, "tau_max should be at least 1"

        data = self.data
        T = self.T
        tau = tau_max
        # x enters at lag tau, y at lag 0; y and every z entry at lags 1..tau
        array_tested = np.vstack((data[0:T - tau, x], data[tau:T, y]))
        for i in range(1, tau + 1):
            array_tested = np.vstack((array_tested, data[tau - i:T - i, y]))
        for c in z:
            for i in range(1, tau + 1):
                array_tested = np.vstack((array_tested, data[tau - i:T - i, c]))
        array_tested = array_tested.T
        # the statistic does not depend on row order; the shuffle keeps rows whole
        np.random.shuffle(array_tested)

        cond_names = [str(k) for k in range(2, array_tested.shape[1])]
        return self.call_pnb_linear_correlation(array_tested, "0", "1", cond_names)

    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        assert isinstance(array_tested, np.ndarray), "Expects a numpy ndarray"
        df = pd.DataFrame(array_tested,
                          columns=[str(k) for k in range(array_tested.shape[1])])
        test = LinearCorrelation(df)
        if len(z) == 1:
            return test.pvalue(x, y, z[0])
        elif len(z) > 1:
            return test.pvalue(x, y, z)
        return test.pvalue(x, y)
