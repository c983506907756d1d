# cython: boundscheck=True, wraparound=True
"""Holdout split of a time-series table into training and holdout arrays.

``make_holdout_split`` checks a pandas ``DataFrame`` (and an optional separate
holdout frame), resolves its target, feature and time columns, parses, sorts
and checks the time column, holds the table within the row limit of its size
class and cuts it into training and holdout arrays.  Problems that stop the
split are raised as ``Exception`` with a catalogue text; warnings are appended
to the caller's list ``warn_msg``.
"""

from typing import Tuple, Union

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove._messages import message_error
import pandas as pd
import numpy as np
import logging

import datetime as _datetime
import re as _re

tslogger = logging.getLogger(__name__)

UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE = 20000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE = 80000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE = 300000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE = 1000000

_DATA_SUFFIX = {0: "", 1: " in the training data", 2: " in the holdout data"}

_RATIO_THRESHOLD = 0.3333333333333333


def _suffix(df_type):
    return _DATA_SUFFIX[df_type]


def _is_integer(value):
    # ``bool`` is an ``int``; numpy integers count as integers as well.
    return isinstance(value, int) or isinstance(value, np.integer)


def _is_text_dtype(dtype):
    """True for a column held as text: strings (of any storage) or Python objects.

    pandas' string test, given a column, inspects the values of an object
    column (and refuses one holding a missing value or time-stamp objects);
    given the column's dtype it decides from the storage alone.  So every
    object column counts as text, and its values are read in their printed
    form by the converters below.
    """
    return pd.api.types.is_string_dtype(dtype)


def _strip_quotes(value):
    return str(value).strip('"')


def _to_float(text):
    if text == "":
        return np.nan
    return float(text)


def _set_column(df, label, values):
    """``df[label] = values``, by position where the label is unique.

    Assigning by position keeps pandas from taking a frame that only this
    module refers to for a temporary (it counts references to tell).
    """
    loc = df.columns.get_loc(label)
    if isinstance(loc, int):
        df.isetitem(loc, values)
    else:
        df[label] = values


def _resolve_columns(entries, df_columns, kind):
    """Positions of the given columns: ints as they are, labels looked up, floats truncated."""
    indexes = []
    for entry in entries:
        if isinstance(entry, str):
            if entry in df_columns:
                indexes.append(df_columns.index(entry))
            else:
                print("%s: %s is invalid" % (kind, entry))
        elif _is_integer(entry) or isinstance(entry, float):
            indexes.append(int(entry))
    return indexes


def _label_at(columns, position):
    """The label at ``position`` of the list ``columns``, or None when out of range."""
    if -len(columns) <= position < len(columns):
        return columns[position]
    return None


def make_holdout_split(
    dataset,
    target_columns,
    str learning_type="forecasting",
    test_size=20,
    feature_columns=-1,
    timestamp_column=-1,
    lookback_window=0,
    return_only_holdout=False,
    test_dataset=None,
    str tshirt_size="L",
    list warn_msg=[],  # no-cython-lint (one list shared by the calls that omit it)
    return_indices=True,
):
    """Split a time-series table into training and holdout arrays.

    Parameters
    ----------
    dataset : pandas.DataFrame
        One row per time step.  Target columns held as text are converted to
        numbers in place, and the time column is parsed in place.
    target_columns : int, str, float or list of them
        Positions, labels or positions as floats of the columns to forecast.
    learning_type : str, default "forecasting"
        Only "forecasting" is accepted.
    test_size : int or float, default 20
        A float below 1 is a fraction of the rows, any other value a row count.
        Ignored when ``test_dataset`` is given.
    feature_columns : int, str, float or list, default -1
        The input columns, given like ``target_columns``; -1 means none.
    timestamp_column : int, str or float, default -1
        The time column; -1 means none.
    lookback_window : int, default 0
        Rows before the holdout part added to the front of the holdout inputs.
    return_only_holdout : bool, default False
        Return only the holdout arrays.
    test_dataset : pandas.DataFrame, optional
        A separate holdout table with the columns of ``dataset``.
    tshirt_size : str, default "L"
        Size class: "S", "M", "L" or "XL"; any other value has no row limit.
    warn_msg : list
        Warning texts are appended here.  The default is one list shared by
        every call that omits the argument.
    return_indices : bool, default True
        Also return the row positions of the arrays.

    Returns
    -------
    tuple of numpy arrays
        (X_train, X_test, y_train, y_test[, X_train_indices, X_test_indices,
        y_train_indices, y_test_indices]), or with ``return_only_holdout``
        (X_test, y_test[, X_test_indices, y_test_indices]).
    """
    if dataset is None:
        raise message_error("QUORINTSLIBS0069E")
    if learning_type != "forecasting":
        raise message_error("QUORINTSLIBS0068E", learning_type)

    if test_dataset is not None:
        _validate_training_holdout_metadata(dataset, test_dataset)
        test_size = len(test_dataset)

    n_samples = len(dataset)

    if test_dataset is None:
        out_of_range = ((test_size < 1 and test_size > _RATIO_THRESHOLD)
                        or test_size > n_samples / 3
                        or test_size <= 0)
    else:
        out_of_range = test_size == 0
    if out_of_range:
        raise message_error("QUORINTSLIBS0070E", test_size, n_samples)

    if np.asarray(test_size).dtype.kind == "f" and test_size < 1:
        holdout_size = int(n_samples * test_size)
    else:
        holdout_size = int(test_size)

    if not isinstance(target_columns, list):
        target_columns = [target_columns]
    if not isinstance(feature_columns, list):
        if isinstance(feature_columns, (int, float, np.number)) and feature_columns == -1:
            feature_columns = []
        else:
            feature_columns = [feature_columns]

    df_columns = dataset.columns.to_list()

    target_column_indexs = _resolve_columns(target_columns, df_columns, "target")
    if not target_column_indexs:
        raise message_error("QUORINTSLIBS0072E")
    feature_column_indexs = _resolve_columns(feature_columns, df_columns, "feature")

    resolved = _resolve_columns([timestamp_column], df_columns, "timestamp_column")
    timestamp_column_index = resolved[0] if resolved else -1

    time_col = None
    if timestamp_column_index != -1:
        time_col = dataset.columns[timestamp_column_index]

    n_columns = len(dataset.columns)

    # Column selections by label need unique labels: a repeated label would
    # select (and, for a text target, overwrite) every column of that label.
    used_labels = [df_columns[i] for i in target_column_indexs if 0 <= i < n_columns]
    used_labels += [lbl for lbl in (_label_at(df_columns, i) for i in feature_column_indexs)
                    if lbl is not None]
    if time_col is not None:
        used_labels.append(time_col)
    for label in used_labels:
        if df_columns.count(label) > 1:
            raise Exception(
                "The column label %r occurs more than once in the data set; "
                "the columns used by the split must have unique labels." % (label,))

    for index in target_column_indexs:
        if index < 0 or index > n_columns - 1:
            raise message_error("QUORINTSLIBS0072E")
        if _is_text_dtype(dataset.dtypes.iloc[index]):
            label = dataset.columns[index]
            try:
                texts = dataset[label].map(_strip_quotes)
                numbers = texts.map(_to_float).astype(float)
            except Exception as err:
                raise message_error("QUORINTSLIBS0073E", label, str(err))
            # assigned only once the whole column has converted
            _set_column(dataset, label, numbers)

    tgt_cols = [dataset.columns[i] for i in target_column_indexs]

    # the training and holdout tables: sorted by time and checked when there
    # is a time column, else as given
    train_df, holdout_df = dataset, test_dataset
    if time_col is not None:
        if time_col in tgt_cols:
            raise message_error("QUORINTSLIBS0074E", time_col)
        if time_col in [_label_at(df_columns, i) for i in feature_column_indexs]:
            raise Exception(
                "The time column %s cannot also be a feature column." % (time_col,))
        if dataset.duplicated(subset=[time_col]).any():
            raise message_error("QUORINTSLIBS0075E")

        if test_dataset is not None:
            _parse_time_col(dataset, time_col, 1)
            _parse_time_col(test_dataset, time_col, 2)
        else:
            _parse_time_col(dataset, time_col)

        train_df = dataset.sort_values(by=time_col)
        if test_dataset is not None:
            _validate_time_interval(train_df, time_col, warn_msg, 1)
            holdout_df = test_dataset.sort_values(by=time_col)
            _validate_time(train_df, holdout_df, time_col)
            _validate_time_interval(holdout_df, time_col, warn_msg, 2)
    if test_dataset is not None:
        holdout_df, holdout_size = _validate_holdout_len(train_df, holdout_df, holdout_size, warn_msg)
        data_df = pd.concat([train_df, holdout_df], ignore_index=True, sort=False)
    else:
        data_df = train_df
    if time_col is not None:
        _validate_time_interval(data_df, time_col, warn_msg)

    data_df = _validate_data_len(tshirt_size, data_df, warn_msg)

    # the holdout part must leave training rows in front of it, also after
    # the size limit has cut the table, and the look-back rows must lie there
    if len(data_df) - holdout_size < 1:
        raise message_error("QUORINTSLIBS0070E", test_size, len(data_df))
    if lookback_window < 0 or lookback_window > len(data_df) - holdout_size:
        raise ValueError(
            "lookback_window must lie between 0 and the number of training rows (%d); got %s."
            % (len(data_df) - holdout_size, lookback_window))

    if feature_column_indexs:
        cut_columns = data_df.columns.to_list()
        fet_cols = [cut_columns[i] for i in feature_column_indexs]
    else:
        fet_cols = []
    used_cols = list(fet_cols)
    for label in tgt_cols:
        if label not in used_cols:
            used_cols.append(label)
    if time_col is not None:
        data_cols = [time_col] + used_cols
    else:
        data_cols = used_cols

    data = data_df[data_cols]
    X = data[used_cols].to_numpy().astype(float).reshape(len(data), len(used_cols))
    y = data[tgt_cols].to_numpy().astype(float).reshape(len(data), len(tgt_cols))

    training_size = X.shape[0] - holdout_size

    X_train = X[:training_size]
    y_train = y[:training_size]
    X_test = X[training_size - lookback_window:]
    y_test = y[training_size:]
    X_train_indices = np.array(range(0, training_size))
    y_train_indices = np.array(range(0, training_size))
    X_test_indices = np.array(range(training_size - lookback_window, X.shape[0]))
    y_test_indices = np.array(range(training_size, y.shape[0]))

    if return_only_holdout:
        if return_indices:
            return X_test, y_test, X_test_indices, y_test_indices
        return X_test, y_test
    if return_indices:
        return (X_train, X_test, y_train, y_test,
                X_train_indices, X_test_indices, y_train_indices, y_test_indices)
    return X_train, X_test, y_train, y_test


# The three typed arguments above are tested on entry (exact str or list, or
# None); the annotations document every parameter and the result.
make_holdout_split.__annotations__ = {
    "dataset": pd.DataFrame,
    "target_columns": Union[int, str, float, list],
    "learning_type": Union[str, None],
    "test_size": Union[int, float],
    "feature_columns": Union[int, str, float, list],
    "timestamp_column": Union[int, str, float],
    "lookback_window": int,
    "return_only_holdout": bool,
    "test_dataset": Union[pd.DataFrame, None],
    "tshirt_size": Union[str, None],
    "warn_msg": Union[list, None],
    "return_indices": bool,
    "return": Union[
        Tuple[np.ndarray, np.ndarray],
        Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
        Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
              np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    ],
}

# A canonical ISO 8601 stamp without offset: date, optionally a time to the
# minute, second or microsecond.  For such a text the general date parser and
# pandas' ISO reader give the same naive date-time.
_ISO_STAMP = _re.compile(
    r"[0-9]{4}-[0-9]{2}-[0-9]{2}"
    r"(?:[T ](?:[01][0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9](?:\.[0-9]{1,6})?)?)?"
)


def _parse_iso_fast(column):
    """Parse a text column of canonical ISO 8601 stamps in one vectorised call.

    Each text (quotes at its ends removed) is first checked against the
    canonical form above.  Returns the parsed column (datetime64[ns], same
    index and name), or None when any value is not such a stamp (or pandas
    refuses it): the caller then parses value by value.
    """
    if len(column) == 0:
        return None
    if pd.api.types.infer_dtype(column, skipna=False) != "string":
        return None
    if column.isna().any():
        return None
    fullmatch = _ISO_STAMP.fullmatch
    texts = []
    for value in column.to_list():
        text = value.strip('"')
        if fullmatch(text) is None:
            return None
        texts.append(text)
    try:
        parsed = pd.Series(pd.to_datetime(texts, format="ISO8601"), index=column.index, name=column.name)
    except (ValueError, OverflowError):
        return None
    if parsed.dtype != np.dtype("datetime64[ns]"):
        return None
    return parsed


def _parse_time_col(data_df, time_col, df_type=0):
    """Parse a text time column of ``data_df`` in place into date-time values.

    A numeric column is left unchanged.  A text column is parsed whole by the
    general date parser, else whole by the strict ISO 8601 parser; when
    neither accepts every value, or the column is neither numeric nor text,
    an ``Exception`` is raised and the column is left as it was.
    """
    if pd.api.types.is_numeric_dtype(data_df[time_col]):
        return None
    if not _is_text_dtype(data_df[time_col].dtype):
        raise message_error("QUORINTSLIBS0077E", _suffix(df_type))

    parsed = _parse_iso_fast(data_df[time_col])
    if parsed is not None:
        _set_column(data_df, time_col, parsed)
        return None

    try:
        from dateutil.parser import parse

        parsed = data_df[time_col].map(lambda value: parse(_strip_quotes(value), fuzzy=False))
    except Exception:
        try:
            from dateutil.parser import isoparse

            parsed = data_df[time_col].map(lambda value: isoparse(_strip_quotes(value)))
        except Exception:
            raise message_error("QUORINTSLIBS0076E", time_col, _suffix(df_type))
    _set_column(data_df, time_col, parsed)
    return None


_INT_EXACT_LIMIT = 2 ** 53


def _interval_list(column):
    """The intervals between consecutive values, time deltas as seconds."""
    timestamps = column.to_list()
    timedeltas = []
    for i in range(1, len(timestamps)):
        delta = timestamps[i] - timestamps[i - 1]
        if isinstance(delta, _datetime.timedelta):  # pandas Timedelta included
            delta = delta.total_seconds()
        elif isinstance(delta, np.timedelta64):
            delta = pd.Timedelta(delta).total_seconds()
        timedeltas.append(delta)
    return timedeltas


def _fast_intervals(column):
    """The intervals of ``column`` as a float64 array, equal to ``_interval_list``.

    Returns None for columns this cannot do exactly (missing time stamps,
    other time units, integers beyond the exact range of floats, objects).
    """
    dtype = column.dtype
    if isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype) and dtype.kind == "M"):
        unit = dtype.unit if isinstance(dtype, pd.DatetimeTZDtype) else np.datetime_data(dtype)[0]
        if unit != "ns":
            return None
        values = np.asarray(column.array.asi8, dtype=np.int64)
        if len(values) and values.min() == np.iinfo(np.int64).min:  # NaT
            return None
        deltas = np.diff(values)
        # a pandas Timedelta counts days * 86400 + seconds + microseconds / 1e6
        micros = np.floor_divide(deltas, 1000)
        whole = np.floor_divide(micros, 1000000)
        rest = micros - whole * 1000000
        return whole.astype(np.float64) + rest.astype(np.float64) / 1000000.0
    if not isinstance(dtype, np.dtype):
        return None
    if dtype.kind == "b":
        return np.diff(column.to_numpy().astype(np.int64)).astype(np.float64)
    if dtype.kind in "iu":
        values = column.to_numpy()
        if len(values) and (values.max() >= _INT_EXACT_LIMIT or values.min() <= -_INT_EXACT_LIMIT):
            return None
        return np.diff(values.astype(np.int64)).astype(np.float64)
    if dtype.kind == "f":
        return np.diff(column.to_numpy().astype(np.float64))
    return None


def _interval_stats(column):
    """Mean and sample standard deviation of the intervals (the latter None below 2 intervals).

    Computed vectorised where the decisions of the interval check cannot
    differ from those of the exact ``statistics`` functions; otherwise by
    those functions on the interval list.
    """
    deltas = _fast_intervals(column)
    if deltas is not None and len(deltas) and np.isfinite(deltas).all():
        low = deltas.min()
        high = deltas.max()
        if low == 0 and high == 0:
            return 0.0, (0.0 if len(deltas) > 1 else None)
        if low >= 0 or high <= 0:  # one sign: the sum is well conditioned
            mean = float(deltas.mean())
            if abs(mean) > 1e-300:
                if len(deltas) == 1:
                    return mean, None
                std = float(deltas.std(ddof=1))
                ratio = 100.0 * std / mean
                if np.isfinite(ratio) and abs(ratio - 20.0) > 1e-8:
                    return mean, std
    import statistics

    timedeltas = _interval_list(column)
    if not timedeltas:
        return None, None
    mean = statistics.mean(timedeltas)
    std = statistics.stdev(timedeltas) if len(timedeltas) > 1 else None
    return mean, std


def _validate_time_interval(df, time_col, warn_msg, df_type=0):
    """Refuse time stamps whose mean interval is zero; warn when the intervals spread by over 20 percent.

    With a single time stamp there is nothing to check; with two the mean
    is checked but the spread is not.
    """
    mean, std = _interval_stats(df[time_col])
    if mean is None:
        return None
    if mean == 0:
        raise message_error("QUORINTSLIBS0071E", time_col, _suffix(df_type))
    if std is None:
        return None
    ratio = 100.0 * std / mean
    if ratio > 20.0:
        warn_msg.append(Messages.get_message(_suffix(df_type), message_id="QUORINTSLIBS0004W"))
    return None


def _validate_time(train_df, holdout_df, time_col):
    """Refuse a holdout frame whose first time stamp lies before the last training time stamp."""
    if train_df[time_col].iat[-1] > holdout_df[time_col].iat[0]:
        raise message_error("QUORINTSLIBS0087E")
    return None


def _validate_data_len(tshirt_size, df, warn_msg):
    """Refuse fewer than 8 rows, warn for 36 rows or fewer, keep the last rows above the size-class limit."""
    df_len = len(df)
    if df_len < 8:
        raise message_error("QUORINTSLIBS0084E")
    if df_len <= 36:
        warn_msg.append(Messages.get_message(message_id="QUORINTSLIBS0007W"))
    limit = None
    # the limits are read at each call: a rebound module attribute counts
    for size, size_limit in (("M", UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE),
                             ("S", UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE),
                             ("L", UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE),
                             ("XL", UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE)):
        if tshirt_size == size:
            limit = size_limit
            break
    if limit is not None and df_len > limit:
        df = df.tail(limit)
        warn_msg.append(Messages.get_message(str(limit), message_id="QUORINTSLIBS0005W"))
    return df


def _validate_holdout_len(df, holdout_df, holdout_size, warn_msg):
    """Cap the holdout part at one third of all rows; return (holdout frame, holdout size)."""
    ratio_threshold = _RATIO_THRESHOLD
    len_threshold = (len(df) + len(holdout_df)) / 3
    if (holdout_size < 1 and holdout_size > ratio_threshold) or holdout_size > len_threshold:
        holdout_df = holdout_df.head(int(len_threshold))
        if holdout_size < 1:
            holdout_size = ratio_threshold
        else:
            holdout_size = int(len_threshold)
        warn_msg.append(Messages.get_message(message_id="QUORINTSLIBS0006W"))
    return holdout_df, holdout_size


def _validate_training_holdout_metadata(df, holdout_df):
    """Require the holdout frame to have the training frame's column labels, in order."""
    if df.shape[1] != holdout_df.shape[1]:
        raise message_error("QUORINTSLIBS0081E", holdout_df.shape[1], df.shape[1])
    if df.columns.to_list() != holdout_df.columns.to_list():
        raise message_error("QUORINTSLIBS0082E", holdout_df.columns.to_list(), df.columns.to_list())
    return None
