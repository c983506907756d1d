"""Reading of the alert pipeline's HDF5 feature files with what a file declares checked first.

A feature file is read only from itself: datasets stored in other files (external raw storage,
external links, virtual datasets) are refused, and the sizes a dataset declares are checked
against the size of the file before anything is allocated. Every refusal is a
``FeatureFileError`` naming the file and the dataset.
"""
import contextlib
import json
import os

import h5py
import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._cli import ToolValueError

# the largest expansion a compression filter may give (deflate's bound is about 1032:1)
_MAX_FILTER_RATIO = 1100
# what a dataset's chunk may hold whatever its file's size
_CHUNK_FLOOR = 1 << 20
# element kinds of the window and payload datasets
NUMERIC_KINDS = "biuf"
# what the storage layer raises on a damaged file (metadata or data it cannot decode)
_DAMAGE = (OSError, TypeError, ValueError, KeyError, RuntimeError, IndexError)


class FeatureFileError(ToolValueError):
    """A feature file that cannot be read safely or does not hold what the reader needs."""


@contextlib.contextmanager
def open_feature_file(path):
    """Open the HDF5 file ``path`` read-only (missing files raise the system's error)."""
    path = os.fsdecode(os.fspath(path))
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", path)
    try:
        f = h5py.File(path, "r")
    except OSError as exc:
        raise FeatureFileError("%s is not a readable HDF5 feature file (%s)" % (path, exc)) from None
    try:
        yield f
    finally:
        f.close()


def has(f, name):
    """True when the open file ``f`` names ``name`` at its root (a damaged link table is refused)."""
    try:
        return name in f
    except _DAMAGE as exc:
        raise FeatureFileError("%s: the names of the file cannot be read (%s: %s)" % (f.filename, type(exc).__name__,
                                                                                     exc)) from None


def names(f):
    """The names at the root of the open file ``f``, in the storage layer's order."""
    try:
        return list(f.keys())
    except _DAMAGE as exc:
        raise FeatureFileError("%s: the names of the file cannot be read (%s: %s)" % (f.filename, type(exc).__name__,
                                                                                     exc)) from None


def _file_size(f):
    return os.path.getsize(f.filename)


def dataset(f, name, kinds=None, ndim=None):
    """The dataset ``name`` of the open file ``f``, checked before its values are read.

    ``kinds``: the accepted numpy kind letters of its elements (None: any fixed-size or text
    element); ``ndim``: its required number of dimensions.
    """
    try:
        return _checked_dataset(f, name, kinds, ndim)
    except FeatureFileError:
        raise
    except _DAMAGE as exc:
        raise FeatureFileError("%s: dataset %s cannot be read (%s: %s)" % (f.filename, name, type(exc).__name__, exc)) \
            from None


def _checked_dataset(f, name, kinds, ndim):
    path = f.filename
    if not has(f, name):
        raise FeatureFileError("%s holds no dataset %s" % (path, name))
    link = f.get(name, getlink=True)
    if link is None:
        raise FeatureFileError("%s holds no dataset %s" % (path, name))
    if isinstance(link, h5py.ExternalLink):
        raise FeatureFileError("%s: dataset %s is a link to another file (%s)" % (path, name, link.filename))
    obj = f.get(name)
    if not isinstance(obj, h5py.Dataset):
        raise FeatureFileError("%s: %s is not a dataset" % (path, name))
    if obj.is_virtual:
        raise FeatureFileError("%s: dataset %s is a virtual dataset (its data lives elsewhere)" % (path, name))
    if obj.external:
        raise FeatureFileError("%s: dataset %s keeps its data in another file" % (path, name))
    dtype = obj.dtype
    text = h5py.check_string_dtype(dtype) is not None
    if dtype.hasobject and not text or dtype.kind == "V" and dtype.fields is None and dtype.subdtype is None:
        raise FeatureFileError("%s: dataset %s has elements of an unsupported type %s" % (path, name, dtype))
    if kinds is not None and dtype.kind not in kinds:
        raise FeatureFileError("%s: dataset %s has %s elements (expected numbers)" % (path, name, dtype))
    if ndim is not None and len(obj.shape or ()) != ndim:
        raise FeatureFileError("%s: dataset %s has %d dimensions (expected %d)"
                               % (path, name, len(obj.shape or ()), ndim))
    size = _file_size(f)
    count = 1 if obj.shape is None else int(np.prod(obj.shape, dtype=object))
    declared = count * dtype.itemsize
    filtered = bool(obj._filters)
    limit = size * (_MAX_FILTER_RATIO if filtered else 1)
    if declared > max(limit, 0) and count > 0 and not text:
        raise FeatureFileError("%s: dataset %s declares %d bytes, more than its file of %d bytes can hold"
                               % (path, name, declared, size))
    if text and count > size:
        raise FeatureFileError("%s: dataset %s declares %d texts in a file of %d bytes" % (path, name, count, size))
    if obj.chunks is not None:
        chunk = int(np.prod(obj.chunks, dtype=object)) * dtype.itemsize
        if chunk > max(limit, _CHUNK_FLOOR):
            raise FeatureFileError("%s: dataset %s declares chunks of %d bytes in a file of %d bytes"
                                   % (path, name, chunk, size))
    stored = obj.id.get_storage_size()
    if stored > size:
        raise FeatureFileError("%s: dataset %s declares %d stored bytes in a file of %d bytes"
                               % (path, name, stored, size))
    return obj


def read(f, name, kinds=None, ndim=None):
    """The whole value of the checked dataset ``name``."""
    obj = dataset(f, name, kinds=kinds, ndim=ndim)
    try:
        return obj[()]
    except _DAMAGE as exc:
        raise FeatureFileError("%s: dataset %s cannot be read (%s: %s)" % (f.filename, name, type(exc).__name__, exc)) \
            from None


def read_descriptor(f, name="X_train_descr"):
    """The JSON text stored under ``name``, decoded."""
    raw = read(f, name)
    if isinstance(raw, np.ndarray) and raw.shape == ():
        raw = raw[()]
    if isinstance(raw, bytes):
        try:
            raw = raw.decode("utf-8", errors="strict")
        except UnicodeDecodeError as exc:
            raise FeatureFileError("%s: dataset %s is not UTF-8 text (%s)" % (f.filename, name, exc)) from None
    if not isinstance(raw, str):
        raise FeatureFileError("%s: dataset %s does not hold a text" % (f.filename, name))
    try:
        return json.loads(raw)
    except (ValueError, RecursionError) as exc:
        raise FeatureFileError("%s: dataset %s is not JSON text (%s)" % (f.filename, name, exc)) from None


def payload_bytes(f, name):
    """The bytes of a one-dimensional uint8 payload dataset (a pickled array)."""
    data = read(f, name, kinds="u", ndim=1)
    if data.dtype != np.uint8:
        raise FeatureFileError("%s: dataset %s is not a byte payload (%s)" % (f.filename, name, data.dtype))
    return data.tobytes()
