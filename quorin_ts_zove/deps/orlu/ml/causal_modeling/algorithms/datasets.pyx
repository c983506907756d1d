# cython: boundscheck=True, wraparound=True
"""
Micro-service error dataset: log, test and error files of the demo shop application.

`SockShopDataset` reads a dataset folder::

    <root>/training_cv/<service>/logs.json                     JSON lines, one folder per service
    <root>/test/sockshop-combined-windowed-logs.json          JSON lines of all services
    <root>/test/sock_shop_abnormal_error_logs.csv             one row per recorded error

and turns it into frames, channel-major float32 tensors (rows = node-major, feature-minor
channels, columns = time points) and the fixed ground-truth service graph.

All paths come from the caller and are only opened as files for reading.
"""
import copy
import datetime
import json
import os

import numpy as np
import pandas as pd
import torch

TRAINING_DIR = "training_cv"
TEST_DIR = "test"
LOG_FILE = "logs.json"
TEST_LOG_FILE = "sockshop-combined-windowed-logs.json"
ERROR_LOG_FILE = "sock_shop_abnormal_error_logs.csv"
SKIP_MARKER = ".DS_Store"
SKIPPED_INSTANCE = "rabbitmq"
TEST_NUM_FEATURES = 20
TEST_COLUMNS = ("timestamp", "instance_id", "embeddings")

# Caller (row) -> callee (column) edges of the application's service graph.
GT_PAIRS = (
    ("front-end", "orders"),
    ("front-end", "payment"),
    ("front-end", "user"),
    ("front-end", "catalogue"),
    ("front-end", "carts"),
    ("orders", "orders-db"),
    ("orders", "shipping"),
    ("user", "user-db"),
    ("carts", "carts-db"),
    ("shipping", "queue-master"),
)

TRAIN_FIRST_MSG = "Run create_train_dataframe() first..."
TEST_FIRST_MSG = "Run create_test_dataframe() first..."


def _read_json_lines(path):
    """Frame of a JSON-lines file: one row per line (labels 0, 1, ...), one column per key.

    A single line break after the last record is allowed; any empty or blank line fails.
    """
    with open(path, "r") as stream:
        text = stream.read()
    if text.endswith("\n"):
        text = text[:-1]
    records = []
    if text:
        for number, line in enumerate(text.split("\n"), start=1):
            record = json.loads(line)
            if not isinstance(record, dict):
                raise ValueError(
                    "line {} of {} does not hold a JSON object".format(number, path))
            records.append(record)
    if not records:
        return pd.DataFrame()
    return pd.DataFrame.from_records(records)


_ATOMS = (str, int, float, bool, type(None))


def _copy_cell(value):
    """Deep copy of a cell; JSON arrays and objects are copied without the generic machinery."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is list:
        return [v if type(v) in _ATOMS else _copy_cell(v) for v in value]
    if kind is dict:
        return {k: _copy_cell(v) for k, v in value.items()}
    return copy.deepcopy(value)


def _deep_copy_frame(frame):
    """Copy of a frame that shares no storage with it, list cells included."""
    out = frame.copy(deep=True)
    for pos in np.flatnonzero((out.dtypes == object).to_numpy()):
        out.isetitem(int(pos), [_copy_cell(v) for v in out.iloc[:, pos]])
    return out


def _stamp_text(value):
    """Decimal text of a time stamp; integral numbers give plain digits."""
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return str(int(value))
    if isinstance(value, np.integer):
        return str(int(value))
    return str(value)


def _as_bound(bound):
    if type(bound) is tuple:
        year, month, day, hour, minute = bound
        return datetime.datetime.combine(
            datetime.date(year, month, day), datetime.time(hour, minute))
    return bound


def _fill_channels(n_points, point_index, node_names, embeddings, node_pos, n_features):
    """Array n_points x (len(node_pos) * n_features); row t, block of node n holds the
    first n_features values of the last embedding of n at point t, zeros elsewhere."""
    n_rows = len(point_index)
    node_index = np.empty(n_rows, dtype=np.intp)
    values = np.empty((n_rows, n_features), dtype=np.float64)
    for r in range(n_rows):
        name = node_names[r]
        pos = node_pos.get(name) if isinstance(name, str) else None
        if pos is None:
            raise KeyError("{}_{}".format(name, "feature-1"))
        emb = embeddings[r]
        if len(emb) < n_features:
            raise IndexError(
                "embedding of {} has {} values, {} needed".format(name, len(emb), n_features))
        node_index[r] = pos
        values[r, :] = emb[:n_features]
    out = np.zeros((n_points, len(node_pos) * n_features), dtype=np.float64)
    if n_rows:
        # Later rows of one node at one point overwrite earlier ones: keep the last.
        key = np.asarray(point_index, dtype=np.intp) * len(node_pos) + node_index
        _, first_of_reversed = np.unique(key[::-1], return_index=True)
        last = n_rows - 1 - first_of_reversed
        cols = node_index[last][:, None] * n_features + np.arange(n_features)
        out[np.asarray(point_index, dtype=np.intp)[last][:, None], cols] = values[last]
    return out


class SockShopDataset:
    """Dataset of the demo shop's service logs, test log and error events.

    Parameters
    ----------
    root_dir : str or path-like
        The dataset folder. Its "training_cv" folder is listed at once and the
        "logs.json" of each service folder in it read (entries holding ".DS_Store"
        are left out); the files of its "test" folder are read later by
        ``create_test_dataframe`` and ``create_error_dataframe``.
    """

    def __init__(self, root_dir):
        train_dir = os.path.join(root_dir, TRAINING_DIR)
        train_fpath_list = []
        for entry in os.listdir(train_dir):
            if SKIP_MARKER in entry:
                continue
            train_fpath_list.append(os.path.join(train_dir, entry, LOG_FILE))
        services = []
        train_df_dict = {}
        for fpath in train_fpath_list:
            service = os.path.basename(os.path.dirname(fpath))
            train_df_dict[service] = _read_json_lines(fpath)
            services.append(service)
        self.train_fpath_list = train_fpath_list
        self.services = services
        self.train_df_dict = train_df_dict
        self.test_fpath = os.path.join(root_dir, TEST_DIR, TEST_LOG_FILE)
        self.error_fpath = os.path.join(root_dir, TEST_DIR, ERROR_LOG_FILE)
        self.num_features = None
        self.nodename_feature_list = None
        self.nodename_list = None
        self.feature_list = None
        self.train_df = None
        self.test_df = None
        self.error_df = None

    def create_error_dataframe(self):
        """Error events sorted by "_ts"; keeps a copy in `error_df`.

        Returns
        -------
        frame : pandas.DataFrame
            The rows of the error file of the "test" folder, sorted by "_ts"
            (millisecond time stamps; other values raise ``TypeError``).
        """
        frame = pd.read_csv(self.error_fpath)
        frame = frame.sort_values("_ts", kind="mergesort", na_position="last")
        frame["_app"]
        ts = frame["_ts"]
        if not (pd.api.types.is_numeric_dtype(ts) or ts.isna().all()):
            raise TypeError('"_ts" values of {} are not numbers'.format(self.error_fpath))
        pd.to_datetime(ts, unit="ms")
        self.error_df = _deep_copy_frame(frame)
        return frame

    def create_test_dataframe(self):
        """Combined test log sorted by "timestamp", without "rabbitmq"; copy kept in `test_df`.

        Returns
        -------
        frame : pandas.DataFrame
            The "timestamp", "instance_id" and "embeddings" columns of the test log.
        """
        frame = _read_json_lines(self.test_fpath)
        frame = frame.sort_values("timestamp", kind="mergesort", na_position="last")
        frame = frame[list(TEST_COLUMNS)]
        frame = frame[frame["instance_id"] != SKIPPED_INSTANCE]
        self.test_df = _deep_copy_frame(frame)
        return frame

    def create_train_dataframe(self, start_date, end_date):
        """One row per time stamp in (start_date, end_date], one block of columns per service.

        Also keeps the frame (a copy in ``train_df``) and its feature and service names.

        Parameters
        ----------
        start_date : datetime or tuple of (year, month, day, hour, minute)
            The bound before the first row kept (excluded).
        end_date : datetime or tuple of (year, month, day, hour, minute)
            The bound of the last row kept (included).

        Returns
        -------
        frame : pandas.DataFrame
            A "timestamp" column of time-stamp texts, then for every service in name
            order one "<service>_feature-<k>" column per embedding value; a service
            without a row at a time stamp holds zeros there.
        """
        start = _as_bound(start_date)
        end = _as_bound(end_date)
        num_features = len(self.train_df_dict[self.services[0]]["embeddings"].loc[0])

        kept = []
        for service in self.services:
            frame = self.train_df_dict[service].copy(deep=True)
            frame = frame.assign(date=pd.to_datetime(frame["timestamp"], unit="ms"))
            kept.append(frame[(start < frame["date"]) & (frame["date"] <= end)])
        merged = pd.concat(kept, ignore_index=True, sort=False)
        if len(merged):
            merged = merged.sort_values("timestamp", kind="mergesort")
            stamps = merged["timestamp"].to_numpy()
            keys, point_index = np.unique(stamps, return_inverse=True)
            apps = merged["app"].tolist()
            embeddings = merged["embeddings"].tolist()
        else:
            keys, point_index, apps, embeddings = [], [], [], []

        sorted_services = sorted(self.services)
        feature_name_list = ["feature-{}".format(k + 1) for k in range(num_features)]
        node_pos = {s: i for i, s in enumerate(sorted_services)}
        values = _fill_channels(len(keys), point_index, apps, embeddings,
                                node_pos, num_features)

        data_dict = {"timestamp": [_stamp_text(k) for k in keys]}
        col = 0
        for service in sorted_services:
            for feature in feature_name_list:
                data_dict["{}_{}".format(service, feature)] = values[:, col]
                col += 1
        frame = pd.DataFrame(data_dict)
        if not len(keys):
            frame = frame.astype({"timestamp": object})

        nodename_feature_list = list(frame.columns[1:])
        nodename_list = sorted({name.split("_")[0] for name in nodename_feature_list})
        feature_list = [name.split("_")[1] for name in nodename_feature_list[:num_features]]

        self.num_features = num_features
        self.nodename_feature_list = nodename_feature_list
        self.nodename_list = nodename_list
        self.feature_list = feature_list
        self.train_df = _deep_copy_frame(frame)
        return frame

    def generate_test_data(self):
        """(float32 tensor (N*20) x T, per-point lists of instance ids, per-point stamp texts).

        Needs ``create_test_dataframe`` and ``create_train_dataframe`` first.

        Returns
        -------
        tensor : torch.Tensor of shape (n_services * 20, n_points)
            The first 20 embedding values of every service at every time point.
        concurrent_lists : list of list
            The instance ids logged at every time point.
        timestamp_list : list of str
            The time stamp text of every time point.

        None (after a printed note) when the test log has not been read.
        """
        if self.test_df is None:
            print(TEST_FIRST_MSG)
            return None
        node_pos = {n: i for i, n in enumerate(self.nodename_list)}
        frame = self.test_df[self.test_df["timestamp"].notna()]
        if len(frame):
            keys, point_index = np.unique(frame["timestamp"].to_numpy(), return_inverse=True)
        else:
            keys, point_index = [], np.empty(0, dtype=np.intp)
        ids = frame["instance_id"].tolist()
        embeddings = frame["embeddings"].tolist()
        values = _fill_channels(len(keys), point_index, ids, embeddings,
                                node_pos, TEST_NUM_FEATURES)

        concurrent_lists = [[] for _ in range(len(keys))]
        for r, t in enumerate(point_index):
            concurrent_lists[t].append(ids[r])
        timestamp_list = [_stamp_text(k) for k in keys]
        tensor = torch.from_numpy(np.ascontiguousarray(values.T, dtype=np.float32))
        return tensor, concurrent_lists, timestamp_list

    def generate_train_data(self):
        """float32 tensor (columns of `train_df` - 1) x (rows of `train_df`).

        Returns
        -------
        tensor : torch.Tensor or None
            The feature columns of ``train_df``, one row per column; None (after a
            printed note) before ``create_train_dataframe``.
        """
        if self.train_df is None:
            print(TRAIN_FIRST_MSG)
            return None
        values = self.train_df.iloc[:, 1:].to_numpy(dtype=np.float32)
        return torch.from_numpy(np.ascontiguousarray(values.T))

    def compute_gt_graph(self):
        """0/1 float64 adjacency over `nodename_list`: row = caller, column = callee.

        Returns
        -------
        graph : ndarray of shape (n_services, n_services) or None
            1 where the service of the row calls the service of the column; None
            (after a printed note) before ``create_train_dataframe``.
        """
        if self.nodename_list is None:
            print(TRAIN_FIRST_MSG)
            return None
        n = len(self.nodename_list)
        graph = np.zeros((n, n), dtype=np.float64)
        for a, b in GT_PAIRS:
            graph[self.nodename_list.index(a), self.nodename_list.index(b)] = 1
        return graph
