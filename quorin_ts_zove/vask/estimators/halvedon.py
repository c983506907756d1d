"""Estimator helpers of the modelling library.

The package's own minimal implementation of the helpers that the forecasters
call.
"""


def get_max_lookback(lookback_win):
    """Window length that a look-back setting needs.

    An integer is returned as it is (zero and negative values included). For a
    per-column list, every entry is either a look-back length or a list of lags
    (distances from the cut row); the result is the largest of them, 0 for an
    empty list. A sub-list of a list never gives more than the whole list.
    """
    if isinstance(lookback_win, (list, tuple)):
        longest = 0
        for entry in lookback_win:
            if isinstance(entry, (list, tuple)):
                entry = max((int(lag) for lag in entry), default=0)
            longest = max(longest, int(entry))
        return longest
    return lookback_win
