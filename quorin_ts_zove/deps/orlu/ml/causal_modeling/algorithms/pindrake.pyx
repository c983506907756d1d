# cython: boundscheck=True, wraparound=True
"""
Dataset adapters for L0 Hawkes algorithm
"""
import bz2
import os

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.time_series import time_series
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant import tes
from quorin_ts_zove.utils.restricted_unpickler import FRAMES, open_compressed, restricted_load


def _load_file(path):
    # Dataset files come from outside: they are read through an unpickler
    # that builds plain containers, numpy arrays and pandas frames only, and may
    # not expand past a bound relative to the file's size.
    with open_compressed(path, bz2.open, "dataset file") as stream:
        return restricted_load(stream, FRAMES, file_kind="dataset file")


class Data(tes):
    """One event sequence of a dataset: event types with their time stamps, and names.

    Parameters
    ----------
    None
        The constructor takes no arguments: the sequence is filled by ``set_ts``,
        ``set_eid`` and the name setters.
    """

    def __init__(self):
        # the data dictionary starts with "dm" only: "ts" appears with set_ts
        super(tes, self).__init__()

    def set_variable_names(self, variable_names):
        """Keep the variable names.

        Parameters
        ----------
        variable_names : sequence of str
            The variable names; kept as given.
        """
        self._datadict["variable_names"] = variable_names

    def get_variable_names(self):
        """The variable names.

        Returns
        -------
        variable_names : sequence of str
            The variable names as set; ``KeyError`` before it is set.
        """
        return self._datadict["variable_names"]

    def set_feature_names_dict(self, feature_names_dict):
        """Keep the feature names.

        Parameters
        ----------
        feature_names_dict : dict
            The feature names; kept as given.
        """
        self._datadict["feature_names_dict"] = feature_names_dict

    def get_feature_names_dict(self):
        """The feature names.

        Returns
        -------
        feature_names_dict : dict
            The feature names as set; ``KeyError`` before it is set.
        """
        return self._datadict["feature_names_dict"]

    def set_event_type_names(self, event_type_names):
        """Keep the event type names.

        Parameters
        ----------
        event_type_names : sequence of str
            The event type names; kept as given.
        """
        self._datadict["event_type_names"] = event_type_names

    def get_event_type_names(self):
        """The event type names.

        Returns
        -------
        event_type_names : sequence of str
            The event type names as set; ``KeyError`` before it is set.
        """
        return self._datadict["event_type_names"]

    def to_dataframe(self, ts_column="timestamp", value_column="value"):
        """The sequence as a frame of two columns: time stamps and event types.

        Parameters
        ----------
        ts_column : str, default="timestamp"
            Name of the time-stamp column.
        value_column : str, default="value"
            Name of the event-type column.

        Returns
        -------
        frame : pandas.DataFrame
            One row per event, the time stamps in ``ts_column`` and the event types in
            ``value_column``.
        """
        frame = pd.DataFrame()
        frame[ts_column] = self.get_ts().flatten()
        frame[value_column] = self.get_eid().flatten()
        return frame

    def to_array(self):
        """The sequence as an object array of (time stamp, event type) rows.

        Returns
        -------
        ndarray of shape (n_events, 2), dtype object
            Column 0 the time stamps, column 1 the event types.
        """
        return self.to_dataframe().to_numpy(dtype=object)

    def to_array_tuple(self):
        """The time stamps and the event types as two object arrays.

        Returns
        -------
        timestamps : ndarray of shape (n_events,), dtype object
        event_types : ndarray of shape (n_events,), dtype object
        """
        array = self.to_array()
        return array[:, 0], array[:, 1]

    def to_timestamped_event_sequence(self, ts_column="timestamp", value_column="value"):
        """A new timestamped event sequence with the time stamps and event types of this one.

        Parameters
        ----------
        ts_column : str, default="timestamp"
            Name of the time-stamp column.
        value_column : str, default="value"
            Name of the event-type column.

        Returns
        -------
        sequence : tes
            A new sequence holding copies of the time stamps and event types.
        """
        frame = self.to_dataframe(ts_column, value_column)
        sequence = tes()
        sequence.set_ts(frame[ts_column].to_numpy())
        sequence.set_eid(frame[value_column].to_numpy())
        return sequence

    def to_timeseries(self, ts_column="timestamp", value_column="value", scaling_factor=None):
        """The sequence as a time series of the core, its time stamps scaled to whole numbers.

        Parameters
        ----------
        ts_column : str, default="timestamp"
            Name of the time-stamp column.
        value_column : str, default="value"
            Name of the event-type column.
        scaling_factor : number, default=None
            The factor every time stamp is multiplied by before it is taken as a
            64-bit integer; None means ``to_timeseries_scaling_factor()`` (1000).

        Returns
        -------
        series : time series of the core
            The event types against the scaled time stamps.
        """
        if scaling_factor is None:
            scaling_factor = self.to_timeseries_scaling_factor(ts_column, value_column)
        frame = self.to_dataframe(ts_column, value_column)
        scaled = frame.copy()
        factor = scaling_factor
        scaled.isetitem(scaled.columns.get_loc(ts_column), scaled[ts_column].apply(lambda x: factor * x))
        scaled = scaled.astype({ts_column: np.int64})
        return time_series(scaled, ts_column=ts_column, value_column=value_column)

    def to_timeseries_scaling_factor(self, ts_column="timestamp", value_column="value"):
        """The factor ``to_timeseries`` scales the time stamps by.

        Parameters
        ----------
        ts_column : str, default="timestamp"
            Kept for callers; not used.
        value_column : str, default="value"
            Kept for callers; not used.

        Returns
        -------
        factor : int
            1000.
        """
        return 1000


class Dataset:
    """Event sequences by key, in the order they were added (``dataset[key] = data``).

    Parameters
    ----------
    None
        The constructor takes no arguments; the subclasses read their sequences from a
        file of ``root``.
    """

    def __init__(self):
        self._dataset_dict = {}
        self.keys = []

    def __setitem__(self, key, data):
        self._dataset_dict[key] = data
        self.keys.append(key)

    def __getitem__(self, key):
        return self._dataset_dict[key]

    def get_keys(self):
        """The keys of the sequences, in the order they were added.

        Returns
        -------
        keys : list
            The list itself, not a copy.
        """
        return self.keys

    def get_size(self):
        """The number of sequences added.

        Returns
        -------
        size : int
            The number of keys added (a key added twice counts twice).
        """
        return len(self.keys)


def _event_sequence(event_types, timestamps):
    """One ``Data`` of a record's event types and time stamps."""
    d = Data()
    names = sorted(list(set(event_types)))
    d.set_event_type_names(names)
    d.set_variable_names(names)
    d.set_ts(timestamps)
    d.set_eid(event_types)
    return d


class Sparse5Dataset(Dataset):
    """The event sequences of ``Sparse5.pickle.bz2``: one per record, from its "et" and "ts".

    Parameters
    ----------
    root : str or path-like
        The folder of the file, which is read through the restricted unpickler (plain
        containers, numpy arrays and pandas frames only).
    """

    def __init__(self, root):
        super().__init__()
        path = os.path.join(root, "Sparse5.pickle.bz2")
        loaded = _load_file(path)
        n = len(loaded)
        self.raw_data_list = loaded
        self.size = n
        self._populate()

    def _populate(self):
        for k, record in enumerate(self.raw_data_list):
            self[k] = _event_sequence(record["et"], record["ts"])


class Dense10Dataset(Dataset):
    """The event sequences of ``Dense10.pickle.bz2``: one, from the "etype" and "ts" of its
    "temporalEvents".

    Parameters
    ----------
    root : str or path-like
        The folder of the file, which is read through the restricted unpickler (plain
        containers, numpy arrays and pandas frames only).
    """

    def __init__(self, root):
        super().__init__()
        path = os.path.join(root, "Dense10.pickle.bz2")
        self.raw_data_list = [_load_file(path)]
        self.size = 1
        self._populate()

    def _populate(self):
        for k, record in enumerate(self.raw_data_list):
            events = record["temporalEvents"]
            self[k] = _event_sequence(events["etype"], events["ts"])


class CloudDataset(Dataset):
    """The event sequences of ``cloud.pickle.bz2``: one, from its "eventtypes" and "timestamp".

    Parameters
    ----------
    root : str or path-like
        The folder of the file, which is read through the restricted unpickler (plain
        containers, numpy arrays and pandas frames only).
    """

    def __init__(self, root):
        super().__init__()
        path = os.path.join(root, "cloud.pickle.bz2")
        self.raw_data_list = [_load_file(path)]
        self.size = 1
        self._populate()

    def _populate(self):
        for k, record in enumerate(self.raw_data_list):
            self[k] = _event_sequence(record["eventtypes"], record["timestamp"])


class TarveloDataset(Dataset):
    """The event sequences of ``data_Tarvelo.pickle.bz2``: one, of the router alarms of the first half
    of 2015 with a cause type, event types seen more than 10 times, times in seconds.

    Parameters
    ----------
    root : str or path-like
        The folder of the file, which is read through the restricted unpickler (plain
        containers, numpy arrays and pandas frames only).
    """

    def __init__(self, root):
        super().__init__()
        path = os.path.join(root, "data_Tarvelo.pickle.bz2")
        table = _load_file(path)
        table = table.drop_duplicates()
        table = table.sort_values(by="FIRSTOCCURRENCE")
        tstart = pd.Timestamp("2015-01-01").timestamp()
        tend = pd.Timestamp("2015-07-01").timestamp()
        seconds = table["FIRSTOCCURRENCE"] / 1000
        keep = (
            (table["ENTITYTYPE"] == "Router")
            & (table["TALMCAUSETYPE"] != 0)
            & (seconds >= tstart)
            & (seconds <= tend)
        )
        table = table[keep].reset_index(drop=True)
        Nmin = 10
        counts = table["EVENTID"].value_counts()
        deleteEventTypeSet = set(counts[counts <= Nmin].index)
        # hash-set membership of every row's id, by value
        rare = table["EVENTID"].isin(deleteEventTypeSet)
        table = table[~rare.to_numpy(dtype=bool)].reset_index(drop=True)
        eventtypes = table["EVENTID"].to_numpy()
        timestamps = table["FIRSTOCCURRENCE"].to_numpy() / 1000
        record = {"timestamps": timestamps, "eventtypes": eventtypes, "dataframe": table}
        self.raw_data_list = [record]
        self.size = 1
        self._populate()

    def _populate(self):
        for k, record in enumerate(self.raw_data_list):
            self[k] = _event_sequence(record["eventtypes"], record["timestamps"])


class Tarvelo4KSubsetDataset(Dataset):
    """The event sequences of ``Tarvelo_4K_subset.pickle.bz2``: one, from its "event_types"
    and "timestamps".

    Parameters
    ----------
    root : str or path-like
        The folder of the file, which is read through the restricted unpickler (plain
        containers, numpy arrays and pandas frames only).
    """

    def __init__(self, root):
        super().__init__()
        path = os.path.join(root, "Tarvelo_4K_subset.pickle.bz2")
        self.raw_data_list = [_load_file(path)]
        self.size = 1
        self._populate()

    def _populate(self):
        for k, record in enumerate(self.raw_data_list):
            self[k] = _event_sequence(record["event_types"], record["timestamps"])
