"""``SeasonSelector``: finds the season lengths of a series with an engine selector."""
import numpy as np


class SeasonSelector:
    """Wraps an engine season selector (held in ``_j_season_selector``).

    Built by ``quorin_ts_zove.deps.orlu.forecasters.season_selector``.

    Parameters
    ----------
    tsc : engine context
        The context of the time-series core.
    j_season_selector : engine season selector
        The engine selector that does the work; kept, not copied.
    """

    def __init__(self, tsc, j_season_selector):
        self._tsc = tsc
        self._j_season_selector = j_season_selector

    def get_multi_season_length(self, max_num_seasons, values):
        """Up to ``max_num_seasons`` season lengths of ``values``, strongest first.

        Parameters
        ----------
        max_num_seasons : int
            The most season lengths to return.
        values : array-like of float
            The series, flattened to one dimension.

        Returns
        -------
        season_lengths : list of int
            The season lengths found, strongest first; empty when none is found.
        """
        vals = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        return [int(s) for s in self._j_season_selector.getMultiSeasonLength(int(max_num_seasons), vals)]

    def get_season_length(self, values):
        """The strongest season length of ``values``, or -1 when none is found.

        Parameters
        ----------
        values : array-like of float
            The series, flattened to one dimension.

        Returns
        -------
        season_length : int
            The strongest season length, or -1 when none is found.
        """
        seasons = self.get_multi_season_length(1, values)
        return seasons[0] if seasons else -1
