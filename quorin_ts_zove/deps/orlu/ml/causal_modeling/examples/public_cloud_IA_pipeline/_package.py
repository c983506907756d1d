"""Reading of a model package's "config.json", every member checked before it is used.

The two paths of a config (``modelfn``, ``dicts_fn``) name files of the package folder: they are
resolved inside the folder that holds "config.json", whatever the reader's working directory,
and a path that leads out of it (absolute, "..", a link to elsewhere) is refused. Sizes that
decide how large a model is built are bounded. A bad config raises ``PackageConfigError``
naming the file and the key.
"""
import json
import math
import os

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._cli import ToolValueError

CONFIG_FN = "config.json"
# a config is a few kilobytes; its descriptor holds one pair per encoded alert field
MAX_CONFIG_BYTES = 1 << 20
BOUNDS = {
    "num_layers": (1, 16),
    "cell_size": (1, 4096),
    "seq_length": (1, 1000),
    "fea_dim": (1, 64),
}
MAX_FIELD_WIDTH = 1_000_000
ENCODER_VERSIONS = ("v1", "v2", "v3", "v4")


class PackageConfigError(ToolValueError):
    """A package config that cannot be used, naming the file and the key."""


def _fail(path, key, why):
    if key is None:
        raise PackageConfigError("package config %s: %s" % (path, why))
    raise PackageConfigError("package config %s: key %r %s" % (path, key, why))


def _integer(cfg, path, key):
    value = cfg.get(key)
    low, high = BOUNDS[key]
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        _fail(path, key, "must be an integer from %d to %d (got %r)" % (low, high, value))
    return value


def resolve_member_path(folder, value, path, key):
    """The file that the path member ``key`` names inside the package ``folder``."""
    if not isinstance(value, str) or not value.strip():
        _fail(path, key, "must be a path text (got %r)" % (value,))
    if "\x00" in value or os.path.isabs(value) or value.startswith("~"):
        _fail(path, key, "must name a file inside the package folder (got %r)" % (value,))
    parts = [p for p in value.replace("\\", "/").split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        _fail(path, key, "must name a file inside the package folder (got %r)" % (value,))
    # the packager writes "./<package name>/<file>": the package's own name leads the path
    if len(parts) >= 2 and (parts[0] == os.path.basename(folder) or not os.path.isdir(os.path.join(folder, parts[0]))):
        parts = parts[1:]
    resolved = os.path.join(folder, *parts)
    real_folder = os.path.realpath(folder)
    real = os.path.realpath(resolved)
    if os.path.commonpath([real, real_folder]) != real_folder:
        _fail(path, key, "leads outside the package folder (%r)" % (value,))
    return resolved


def check_config(cfg, path):
    """Check the members of the decoded config ``cfg`` read from ``path``; returns it with resolved paths."""
    if not isinstance(cfg, dict):
        _fail(path, None, "is not a JSON object")
    folder = os.path.dirname(os.path.abspath(path))
    out = dict(cfg)
    for key in ("modelfn", "dicts_fn", "num_layers", "cell_size", "seq_length", "fea_dim", "fea_descr",
                "time_resolution", "encoder_version", "timefield"):
        if key not in cfg:
            _fail(path, key, "is missing")
    for key in BOUNDS:
        _integer(cfg, path, key)
    descr = cfg["fea_descr"]
    if not isinstance(descr, list) or len(descr) != cfg["fea_dim"]:
        _fail(path, "fea_descr", "must be a list of fea_dim (%d) [kind, width] pairs" % cfg["fea_dim"])
    for pair in descr:
        if (not isinstance(pair, list) or len(pair) != 2 or not isinstance(pair[0], str)
                or isinstance(pair[1], bool) or not isinstance(pair[1], int) or not 1 <= pair[1] <= MAX_FIELD_WIDTH):
            _fail(path, "fea_descr", "must hold [kind, width] pairs with widths from 1 to %d (got %r)"
                  % (MAX_FIELD_WIDTH, pair))
    tr = cfg["time_resolution"]
    if isinstance(tr, bool) or not isinstance(tr, (int, float)) or not (math.isfinite(tr) and tr > 0):
        _fail(path, "time_resolution", "must be a positive number of seconds (got %r)" % (tr,))
    l2 = cfg.get("l2_weight")
    if l2 is not None and (isinstance(l2, bool) or not isinstance(l2, (int, float)) or not math.isfinite(l2)
                           or l2 < 0):
        _fail(path, "l2_weight", "must be a finite number of at least 0 or null (got %r)" % (l2,))
    if cfg["encoder_version"] not in ENCODER_VERSIONS:
        _fail(path, "encoder_version", "must be one of %s (got %r)" % (", ".join(ENCODER_VERSIONS),
                                                                       cfg["encoder_version"]))
    if not isinstance(cfg["timefield"], str) or not cfg["timefield"]:
        _fail(path, "timefield", "must be a non-empty text (got %r)" % (cfg["timefield"],))
    out["modelfn"] = resolve_member_path(folder, cfg["modelfn"], path, "modelfn")
    if not os.path.isfile(out["modelfn"] + ".index"):
        _fail(path, "modelfn", "names no checkpoint in the package (%s.index is missing)" % (cfg["modelfn"],))
    out["dicts_fn"] = resolve_member_path(folder, cfg["dicts_fn"], path, "dicts_fn")
    if not os.path.isfile(out["dicts_fn"]):
        _fail(path, "dicts_fn", "names no file of the package (%r)" % (cfg["dicts_fn"],))
    return out


def _load(path):
    with open(path, "rb") as fh:
        raw = fh.read(MAX_CONFIG_BYTES + 1)
    if len(raw) > MAX_CONFIG_BYTES:
        _fail(path, None, "is larger than %d bytes" % MAX_CONFIG_BYTES)
    try:
        return json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError) as exc:
        _fail(path, None, "is not JSON text (%s)" % (exc,))


def read_config(path):
    """The checked package config stored at ``path`` (a "config.json")."""
    path = os.fsdecode(os.fspath(path))
    return check_config(_load(path), path)


def read_static_config(path):
    """The config of a static embedder: a JSON object whose file paths are resolved inside its folder."""
    path = os.fsdecode(os.fspath(path))
    cfg = _load(path)
    if not isinstance(cfg, dict):
        _fail(path, None, "is not a JSON object")
    folder = os.path.dirname(os.path.abspath(path))
    out = dict(cfg)
    for key in ("modelfn", "dicts_fn"):
        if key in cfg:
            out[key] = resolve_member_path(folder, cfg[key], path, key)
    sizes = cfg.get("layer_sizes")
    if sizes is not None and (not isinstance(sizes, list) or not 0 < len(sizes) <= BOUNDS["num_layers"][1]
                              or any(isinstance(v, bool) or not isinstance(v, int) or not 1 <= v <= 65536
                                     for v in sizes)):
        _fail(path, "layer_sizes", "must be a list of at most %d sizes from 1 to 65536 (got %r)"
              % (BOUNDS["num_layers"][1], sizes))
    return out
