"""A feature file and its dicts file, kept as one pair.

A ``fallowmere`` run writes the two files; the feature file keeps the SHA-256 digest of the bytes
of the dicts file its alerts were encoded with, as the text attribute "dicts_sha256" of its root.
A reader given both files refuses a dicts file of another run (one left beside a new feature file
by a run killed between the two renames, or a file taken from elsewhere). A pool file holds the
windows of one dicts file and keeps its digest: the merge skips an input that records another (or
none, beside inputs that record one). Feature files written before the digest was kept carry none
and are read as before.
"""
import hashlib

import h5py

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._feature_file import (
    FeatureFileError,
)

DICTS_ID_ATTR = "dicts_sha256"
# a SHA-256 digest in hexadecimal
_DIGEST_LEN = 64
_HEX = frozenset("0123456789abcdef")
_CHUNK = 1 << 20


def digest_bytes(data):
    """The identity of a dicts file holding ``data``."""
    return hashlib.sha256(data).hexdigest()


def digest_file(path):
    """The identity of the dicts file at ``path`` (its bytes read in pieces)."""
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(_CHUNK), b""):
            h.update(block)
    return h.hexdigest()


def store_digest(f, digest):
    """Record ``digest`` in the open feature file ``f``."""
    f.attrs.create(DICTS_ID_ATTR, digest, dtype=h5py.string_dtype("ascii", _DIGEST_LEN))


def stored_digest(f):
    """The dicts identity the open feature file ``f`` records, or None for a file without one."""
    path = f.filename
    try:
        if DICTS_ID_ATTR not in f.attrs:
            return None
        aid = f.attrs.get_id(DICTS_ID_ATTR)
        shape, dtype = aid.shape, aid.dtype
        if shape not in ((), None) or dtype.kind != "S" or dtype.itemsize != _DIGEST_LEN:
            raise FeatureFileError("%s: the attribute %s is not a digest (%s of shape %s)"
                                   % (path, DICTS_ID_ATTR, dtype, shape))
        value = f.attrs[DICTS_ID_ATTR]
    except FeatureFileError:
        raise
    except (OSError, TypeError, ValueError, KeyError, RuntimeError, IndexError) as exc:
        raise FeatureFileError("%s: the attribute %s cannot be read (%s: %s)"
                               % (path, DICTS_ID_ATTR, type(exc).__name__, exc)) from None
    if isinstance(value, bytes):
        value = value.decode("ascii", errors="replace")
    if not (isinstance(value, str) and len(value) == _DIGEST_LEN and set(value) <= _HEX):
        raise FeatureFileError("%s: the attribute %s is not a digest" % (path, DICTS_ID_ATTR))
    return value

