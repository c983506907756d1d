"""Time-ordered train/test splitter of the modelling library.

The package's own minimal implementation: one split whose test part is the
last ``n_test_size`` rows and whose training part is every row before them.
"""
import numpy as np


class TimeSeriesTrainTestSplit:
    """One time-ordered split: the last ``n_test_size`` rows are the test part.

    Parameters
    ----------
    n_test_size : int, default=0
        Rows of the test part, taken from the end; ``split`` clips it to the number of
        rows.

    Examples
    --------
    >>> train, test = next(TimeSeriesTrainTestSplit(n_test_size=2).split(list("abcde")))
    >>> train.tolist(), test.tolist()
    ([0, 1, 2], [3, 4])
    """

    def __init__(self, n_test_size=0):
        self.n_test_size = n_test_size

    def get_n_splits(self, X=None, y=None, groups=None):
        """The number of splits: always one.

        Parameters
        ----------
        X, y, groups : ignored
            Taken for the splitter interface.

        Returns
        -------
        int
            1.
        """
        return 1

    def split(self, X, y=None, groups=None):
        """The one split of the rows of ``X``: the last ``n_test_size`` rows test.

        Parameters
        ----------
        X : array-like of length n
            The rows, in time order.
        y, groups : ignored
            Taken for the splitter interface.

        Yields
        ------
        train : ndarray of int
            The first n - test row positions, test = ``n_test_size`` clipped to 0 .. n.
        test : ndarray of int
            The last test row positions.
        """
        n = len(X)
        test = max(0, min(int(self.n_test_size), n))
        idx = np.arange(n)
        yield idx[: n - test], idx[n - test:]

    def __repr__(self):
        return "TimeSeriesTrainTestSplit(n_test_size={})".format(self.n_test_size)
