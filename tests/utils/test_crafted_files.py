"""Crafted files against every loader that unpickles.

Each gadget is a file an attacker could hand to a loader: it runs a command,
writes or reads a file, calls a stored callable, changes a process-wide option
or imports a module.  Every loader must refuse each one with its own error and
leave no trace: no file made or changed, no pandas option changed, no module
imported that was not loaded before.

Other gadgets hand compiled code state it trusts (a field said to hold no object
that holds one, a tree child or a sparse index far outside its arrays), nest a
value deep enough to overflow the C stack when it is hashed, or make a few bytes
allocate gigabytes.  A loader that let one through could crash or exhaust the
process, so those cases run in a child process with capped memory and time.
"""
import bz2
import collections
import copy
import copyreg
import functools
import gzip
import io
import operator
import os
import pickle
import re
import resource
import select
import shutil
import signal
import subprocess
import json
import sys
import zipfile
from unittest import mock

import h5py
import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import KNeighborsRegressor
from sklearn.tree import DecisionTreeRegressor

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane import Cordane
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.pindrake import Sparse5Dataset
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre import staticPCAEmbedder
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    pellucor,
    sparrowin,
    tessaron,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
    read_alert_files,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.quillane import (
    RuntimeStaticAEServer,
)
from quorin_ts_zove.utils.score import Score

# a standard-library module that nothing here imports: a gadget that imports it shows
UNLOADED_MODULE = "tabnanny"


class Call:
    """Pickles as ``func(*args)``, then ``state`` handed to the result; itself callable so calls can nest."""

    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __call__(self, *args):  # never run: it only lets pickle accept a nested call as a function
        raise AssertionError

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def _global_ops(module, name):
    return "c{0}\n{1}\n".format(module, name).encode()


def _text(value):
    data = value.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def _newobj(module, name, state=None):
    """Protocol-2 opcodes: create module.name bare (NEWOBJ), hand it ``state`` (BUILD)."""
    data = b"\x80\x02" + _global_ops(module, name) + b")\x81"
    if state is not None:
        data += pickle.dumps(state, protocol=2)[2:-1] + b"b"
    return data + b"."


def _newobj_ex(module, name):
    return b"\x80\x04" + _global_ops(module, name) + b")}\x92."


def _pickled(make):
    """A gadget pickled at the protocol of the case from the object ``make(target)``."""
    return lambda target, protocol: pickle.dumps(make(target), protocol=protocol)


def _raw(make):
    """A gadget written as opcodes (its own protocol)."""

    def build(target, protocol):
        return make(target)

    build.raw = True
    return build


def _frame_method(target, name):
    return Call(Call(getattr, pd.DataFrame, name), pd.DataFrame({"a": [1]}), str(target / "out"))


def _options_wrapper(prefix, key, value):
    # the option holder pandas exposes as pd.options: its __setattr__ sets the option
    return _newobj("pandas._config.config", "DictWrapper", ({"d": {key: 0}, "prefix": prefix}, {key: value}))


def _distribution(target):
    # a distribution compiles code from its stored state when it is restored
    state = {"shapes": "a", "_shape_info": None, "name": "x", "badvalue": None, "a": 0, "b": 1, "xtol": 1e-14,
             "moment_type": 1, "_ctor_param": {"shapes": "a"}, "_random_state": None}
    return _newobj("scipy.stats._continuous_distns", "norm_gen", state)


def _in_child(make, protocols=(2, 5)):
    """A gadget that may crash or exhaust a loader that lets it through: its cases run in a child process."""
    build = make if getattr(make, "raw", False) else _pickled(make)
    build.isolated, build.protocols = True, getattr(make, "protocols", protocols)
    return build


def _raw_in_child(make):
    build = _raw(make)
    build.protocols = (None,)
    return _in_child(build)


def _dtype_gadget(field, offset):
    # a bare "V8" handed the state of a record whose flags say it holds no object
    state = (3, "|", None, ("a",), {"a": (np.dtype(field), offset)}, 8, 1, 0)
    return Call(np.core.numeric._frombuffer, b"AAAAAAAA", Call(np.dtype, "V8", False, True, state=state), (1,), "C")


def _array_with(state, cls=np.ndarray):
    # an array placeholder handed ``state``: numpy's setter fills objects from its list unchecked
    return Call(np.core.multiarray._reconstruct, cls, (0,), b"b", state=state)


def _masked_with(state):
    return Call(np.ma.core._mareconstruct, np.ma.MaskedArray, np.ndarray, (0,), "b", state=state)


_RECORD_WITH_OBJECT = np.dtype([("a", "O"), ("b", "f8")])


def _nested(opening, item, closing, depth=200_000):
    """A dict whose key is a value nested ``depth`` levels deep: hashing it recurses in C."""
    return b"\x80\x04}" + opening * depth + item + closing * depth + b"K\x01s."


_RNG = np.random.default_rng(0)
_X = _RNG.normal(size=(60, 3))
_Y = _X[:, 0] + _X[:, 1]
_FRAME = pd.DataFrame({"kind": pd.Categorical(list("abc") * 20), "x": _X[:, 0], "z": _X[:, 1]})


@functools.cache
def _fitted(kind):
    """One fitted model of each kind for the whole module; a gadget changes a copy of it."""
    if kind == "tree":
        return DecisionTreeRegressor(max_depth=3, random_state=0).fit(_X, _Y)
    if kind == "sparse":
        return LogisticRegression().fit(_X, _Y > 0).sparsify()
    if kind == "categorical boosting":
        return HistGradientBoostingRegressor(max_iter=2, random_state=0, categorical_features="from_dtype").fit(
            _FRAME, _Y)
    if kind == "boosting":
        return HistGradientBoostingRegressor(max_iter=2, random_state=0).fit(_X, _Y)
    return KNeighborsRegressor(n_neighbors=2, algorithm=kind).fit(_X, _Y)


def _copy_of(kind):
    return copy.deepcopy(_fitted(kind))


def _tree_with(change):
    """A fitted tree whose state is changed (the file writes the Tree with that state)."""

    def make(target):
        est = _copy_of("tree")
        tree = est.tree_
        state = tree.__getstate__()
        state["nodes"] = state["nodes"].copy()
        change(state)
        est.__dict__["tree_"] = Call(type(tree), tree.n_features, np.array(tree.n_classes), tree.n_outputs,
                                     state=state)
        return est

    return make


def _back_to_root(state):
    nodes = state["nodes"]
    inner = np.flatnonzero(nodes["left_child"] != -1)
    nodes["left_child"][inner[1]] = 0


def _sparse_far_column(target):
    est = _copy_of("sparse")
    est.coef_.indices[0] = 10 ** 8
    return est


def _neighbours_with(algorithm, change):
    def make(target):
        est = _copy_of(algorithm)
        state = list(est._tree.__getstate__())
        state[1], state[2] = state[1].copy(), state[2].copy()
        change(state)
        module = sys.modules[type(est._tree).__module__]
        est.__dict__["_tree"] = Call(module.newObj, type(est._tree), state=tuple(state))
        return est

    return make


def _far_index(state):
    state[1][0] = 10 ** 7


def _far_node_range(state):
    state[2]["idx_end"][0] = 10 ** 7


def _predictor_with(change, kind="boosting"):
    def make(target):
        est = _copy_of(kind)
        nodes = est._predictors[0][0].nodes
        change(est, nodes, np.flatnonzero(~nodes["is_leaf"].astype(bool))[0])
        return est

    return make


def _far_bitset(est, nodes, split):
    # a categorical split on a feature said to be categorical, whose bitset row is far outside
    est._bin_mapper.is_categorical_ = np.zeros(3, dtype=np.uint8)
    est._bin_mapper.is_categorical_[nodes["feature_idx"][split]] = 1
    nodes["is_categorical"][split] = 1
    nodes["bitset_idx"][split] = 10 ** 6


def _far_predictor_child(est, nodes, split):
    nodes["left"][split] = 10 ** 6


def _numeric_split(nodes):
    return np.flatnonzero(~nodes["is_leaf"].astype(bool) & ~nodes["is_categorical"].astype(bool))[0]


def _trees_past_the_preprocessor(est, nodes, split):
    # the trees read the preprocessor's columns, whatever the model's input width says
    est.n_features_in_ = 10 ** 8 + 1
    for stage in est._predictors:
        for predictor in stage:
            predictor.nodes["is_categorical"] = 0
    nodes["feature_idx"][_numeric_split(nodes)] = 10 ** 8


def _preprocessor_of_one_column(est, nodes, split):
    # the preprocessor gives one column (the category), the trees read the third
    numeric = est._preprocessor.transformers_[1]
    est._preprocessor.transformers_[1] = (numeric[0], numeric[1], np.zeros(3, dtype=bool))
    nodes["feature_idx"][_numeric_split(nodes)] = 2


def _copies_of_one_list(target, items=20_000, copies=4_000):
    """A short file that makes a tuple of one list, over and over: each copy takes the list's size again."""
    data = b"\x80\x04" + _global_ops("builtins", "tuple") + b"\x94]\x94(" + b"K\x01" * items + b"e"
    return data + b"0](" + b"h\x00h\x01\x85R" * copies + b"e."


def _keys_of_one_hash(target, keys=3_000):
    # integers that differ by multiples of the hash modulus all hash alike
    return {1 + k * sys.hash_info.modulus: k for k in range(keys)}


def _filled_after_nesting(target, depth=3_000):
    """Lists each put inside the one before it while still empty, then filled (memo 0 holds the first)."""
    data = [b"\x80\x04]\x94"]
    for level in range(depth):
        data.append(b"h" + bytes([level]) if level < 256 else b"j" + level.to_bytes(4, "little"))
        data.append(b"]\x94a0")
    return b"".join(data) + b"h\x00."


def _bytearray_past_the_file(target):
    # a BYTEARRAY8 of 16 GiB declared by a file of 20 bytes
    return b"\x80\x05\x96" + (1 << 34).to_bytes(8, "little") + b"AAAA."


GADGETS = {
    "os.system": _pickled(lambda t: Call(os.system, "touch " + str(t / "ran"))),
    "subprocess.Popen": _pickled(lambda t: Call(subprocess.Popen, ["touch", str(t / "ran")])),
    "eval": _pickled(lambda t: Call(eval, "open({0!r}, 'w')".format(str(t / "ran")))),
    "exec": _pickled(lambda t: Call(exec, "open({0!r}, 'w')".format(str(t / "ran")))),
    "getattr of a writer": _pickled(lambda t: _frame_method(t, "to_csv")),
    "getattr of a reader": _pickled(lambda t: _frame_method(t, "to_pickle")),
    "operator.methodcaller": _pickled(lambda t: Call(Call(operator.methodcaller, "to_csv", str(t / "out")),
                                                     pd.DataFrame({"a": [1]}))),
    "operator.attrgetter": _pickled(lambda t: Call(operator.attrgetter("to_csv"), pd.DataFrame({"a": [1]}))),
    "functools.partial": _pickled(lambda t: Call(functools.partial(os.system, "touch " + str(t / "ran")))),
    "importlib": _pickled(lambda t: Call(__import__("importlib").import_module, UNLOADED_MODULE)),
    "builtins.__import__": _pickled(lambda t: Call(__import__, UNLOADED_MODULE)),
    "numpy.save": _pickled(lambda t: Call(np.save, str(t / "out.npy"), np.zeros(1))),
    "numpy.load": _pickled(lambda t: Call(np.load, str(t / "in.npy"), None, True)),
    "numpy.memmap": _pickled(lambda t: Call(np.memmap, str(t / "out.bin"), np.uint8, "w+", 0, (8,))),
    "pandas.read_pickle": _pickled(lambda t: Call(pd.read_pickle, str(t / "in.npy"))),
    "pandas.read_csv": _pickled(lambda t: Call(pd.read_csv, str(t / "in.npy"))),
    "joblib.load": _pickled(lambda t: Call(__import__("joblib").load, str(t / "in.npy"))),
    "joblib.dump": _pickled(lambda t: Call(__import__("joblib").dump, [1], str(t / "out"))),
    "torch.load": _pickled(lambda t: Call(torch.load, str(t / "in.npy"))),
    # a logger class whose constructor makes a folder and rotates the file it names
    "joblib PrintTime": _pickled(lambda t: Call(__import__("joblib.logger").logger.PrintTime, None,
                                                str(t / "logs"))),
    # numpy's generator helpers call what they are given: here a vectorized os.mkdir
    "randomstate ctor": _pickled(lambda t: Call(getattr(np.random._pickle, "__randomstate_ctor"),
                                                str(t / "made"), np.vectorize(os.mkdir))),
    "generator ctor": _pickled(lambda t: Call(getattr(np.random._pickle, "__generator_ctor"),
                                              str(t / "made"), np.vectorize(os.mkdir))),
    "options slot state": _raw(lambda t: _options_wrapper("display", "max_rows", 3)),
    "options import": _raw(lambda t: _options_wrapper("plotting", "backend", UNLOADED_MODULE)),
    "distribution state": _raw(_distribution),
    "INST": _raw(lambda t: b"(" + _text("touch " + str(t / "ran")) + b"ios\nsystem\n."),
    "OBJ": _raw(lambda t: b"(cos\nsystem\n" + _text("touch " + str(t / "ran")) + b"o."),
    "old module names": _raw(lambda t: b"c__builtin__\neval\n(" + _text("open('x', 'w')") + b"tR."),
    "NEWOBJ": _raw(lambda t: _newobj("joblib.logger", "PrintTime", {"logfile": str(t / "log")})),
    "NEWOBJ_EX": _raw(lambda t: _newobj_ex("joblib.logger", "PrintTime")),
    "NEWOBJ of a called class": _raw(lambda t: _newobj("builtins", "set", {"x": 1})),
    "copyreg reconstructor": _pickled(lambda t: Call(copyreg._reconstructor, __import__("joblib.logger").logger
                                                     .PrintTime, object, None)),
    "dotted name": _raw(lambda t: b"\x80\x04" + _text("numpy") + _text("core.overrides.os.system") + b"\x93."),
    "dunder name": _raw(lambda t: b"\x80\x04" + _text("builtins") + _text("object.__subclasses__") + b"\x93."),
    "class attribute": _raw(lambda t: b"\x80\x04" + _text("numpy") + _text("ndarray.__class__") + b"\x93."),
    "method of a class": _raw(lambda t: b"\x80\x04" + _text("pandas") + _text("DataFrame.to_pickle") + b"\x93."),
    "state on a global": _raw(lambda t: b"\x80\x04" + _text("collections") + _text("OrderedDict")
                              + b"\x93N}" + _text("poisoned") + b"\x88s\x86b."),
    # compiled code handed state it trusts, deep nesting, and allocations out of proportion to the file
    "dtype with an object field": _in_child(lambda t: _dtype_gadget("O", 0)),
    "dtype field past its item": _in_child(lambda t: _dtype_gadget("f8", 2 ** 40)),
    "tuple nested as a key": _raw_in_child(lambda t: _nested(b"", b"N", b"\x85")),
    "frozenset nested as a key": _raw_in_child(lambda t: _nested(b"(", b"N", b"\x91")),
    "list of a range": _in_child(lambda t: Call(list, range(2 * 10 ** 7))),
    "Counter of a range": _in_child(lambda t: Call(collections.Counter, range(2 * 10 ** 7))),
    "bytes of a number": _in_child(lambda t: Call(bytes, 10 ** 10)),
    "bytearray past the file": _raw_in_child(_bytearray_past_the_file),
    "array placeholder at a size": _in_child(lambda t: Call(np.core.multiarray._reconstruct, np.ndarray,
                                                            (10 ** 10,), b"O")),
    # array states whose item list is shorter than their shape (numpy's setter reads past it)
    "object array of fewer items": _in_child(lambda t: _array_with((1, (1, 20), np.dtype("O"), False, ["a"] * 14))),
    "object array without a version": _in_child(lambda t: _array_with(((4, 5), np.dtype("O"), True, ["a"] * 3))),
    "object scalar array of no item": _in_child(lambda t: _array_with((1, (), np.dtype("O"), False, []))),
    "record array of fewer items": _in_child(lambda t: _array_with((1, (5,), _RECORD_WITH_OBJECT, False,
                                                                    [(1, 2.0)]))),
    "object sub-array of fewer items": _in_child(lambda t: _array_with((1, (3,), np.dtype(("O", (2,))), False,
                                                                        ["a"]))),
    "object matrix of fewer items": _in_child(lambda t: _array_with((1, (2, 2), np.dtype("O"), False, ["a"]),
                                                                    np.matrix)),
    "masked object array of fewer items": _in_child(lambda t: _masked_with((1, (3,), np.dtype("O"), False, ["a"],
                                                                            b"\x00" * 3, None))),
    "state on the masked constant": _raw_in_child(lambda t: _newobj("numpy.ma.core", "MaskedConstant",
                                                                    (1, (3,), np.dtype("O"), False, ["a"],
                                                                     b"\x00" * 3, None))),
    "index of a range": _in_child(lambda t: Call(pd.core.indexes.base._new_Index, pd.Index,
                                                 {"data": range(10 ** 9), "dtype": object})),
    "tree child out of range": _in_child(_tree_with(lambda s: s["nodes"]["left_child"].__setitem__(0, 10 ** 7))),
    "tree child back to the root": _in_child(_tree_with(_back_to_root)),
    "tree feature out of range": _in_child(_tree_with(lambda s: s["nodes"]["feature"].__setitem__(0, 10 ** 6))),
    "sparse column out of range": _in_child(_sparse_far_column),
    "KDTree index outside its data": _in_child(_neighbours_with("kd_tree", _far_index)),
    "BallTree node range outside its data": _in_child(_neighbours_with("ball_tree", _far_node_range)),
    "predictor bitset out of range": _in_child(_predictor_with(_far_bitset)),
    "predictor child out of range": _in_child(_predictor_with(_far_predictor_child)),
    "trees past the preprocessor": _in_child(_predictor_with(_trees_past_the_preprocessor, "categorical boosting")),
    "preprocessor of one column": _in_child(_predictor_with(_preprocessor_of_one_column, "categorical boosting")),
    # what a few bytes build, and how long it takes
    "copies of one list": _raw_in_child(_copies_of_one_list),
    "keys of one hash": _in_child(_keys_of_one_hash),
    "list filled after nesting": _raw_in_child(_filled_after_nesting),
}
CASES = [(name, protocol) for name, build in GADGETS.items()
         for protocol in (getattr(build, "protocols", None)
                          or ((None,) if getattr(build, "raw", False) else range(pickle.HIGHEST_PROTOCOL + 1)))]


# -- the loaders: each writes the crafted data as its file kind, then gives the call that reads it

def _pipeline_file(data, folder):
    path = folder / "pipeline"
    path.write_bytes(gzip.compress(data))
    return lambda: Score.load(path)


def _dataset_file(data, folder):
    (folder / "Sparse5.pickle.bz2").write_bytes(bz2.compress(data))
    return lambda: Sparse5Dataset(str(folder))


def _pca_state(data, folder):
    path = folder / "state.pkl"
    path.write_bytes(data)
    return lambda: staticPCAEmbedder(4, 2).load(str(path))


def _old_dicts_form(data, folder):
    path = folder / "dicts.pkl"
    path.write_bytes(data)
    return lambda: appAdapterMirragFeatures(verbose=False).load(str(path))


def _alert_file(data, folder):
    path = folder / "alerts.pkl"
    path.write_bytes(data)
    return lambda: read_alert_files([str(path)])


def _static_embedder_dicts(data, folder):
    path = folder / "dicts.pkl"
    path.write_bytes(data)
    # the dictionaries are read first, before any model is built
    return lambda: RuntimeStaticAEServer("model", [4], 0.0, 0.0, str(path), [], verbose=False)


def _feature_file(data, folder):
    path = folder / "features.h5"
    with h5py.File(path, "w") as f:
        for key in sparrowin.append_keys:
            f.create_dataset(key, data=np.zeros((2, 3)))
        f.create_dataset("trainset_info", data=np.frombuffer(data, dtype=np.uint8))
    return lambda: sparrowin.merge([str(path)], str(folder / "pool.h5"))


class _NoModel:
    """The search engine's embedder, left out: a cache file is read without encoding any alert."""

    def __init__(self, verbose=True):
        pass


def _embedding_cache(data, folder):
    path = folder / "cache.pkl"
    path.write_bytes(data)
    alerts = folder / "alerts.json"
    alerts.write_text(json.dumps([{"id": str(i), "updateTime": {"epoch_time": 60 * i}} for i in range(3)]))

    def load():
        with mock.patch.object(pellucor, "RuntimeWindowedAEServer", _NoModel):
            return pellucor.SearchAndRankWindowedEmbeddings({}, str(alerts), verbose=False,
                                                            emb_database_input_cache_file=str(path))

    return load


def _ground_truth_file(data, folder):
    path = folder / "gt.pkl"
    path.write_bytes(data)
    return lambda: tessaron.load_ground_truth(str(path))


@pytest.fixture(scope="module")
def node_model_file(tmp_path_factory):
    torch.manual_seed(0)
    folder = tmp_path_factory.mktemp("nodes")
    fitted = Cordane(2, 2, dim_stats=3, max_iters=1, batch_size=10, block_size=5).fit(
        np.random.default_rng(0).normal(size=(20, 4)), [2, 2], "sizes")
    fitted.save_models(str(folder))
    return fitted, (folder / "model_node_1.pickle").read_bytes()


def _node_models(data, folder, node_model_file):
    fitted, real = node_model_file
    # the node-model file is an archive; its object record is replaced by the crafted pickle
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(real)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
        for item in src.infolist():
            dst.writestr(item, data if item.filename.endswith("/data.pkl") else src.read(item))
    for node in fitted.nodename_list:
        (folder / "model_{}.pickle".format(node)).write_bytes(out.getvalue())
    return lambda: fitted.load_models(str(folder))


LOADERS = {
    "pipeline file": (_pipeline_file, Exception, "QUORINTSLIBS0001E"),
    "dataset file": (_dataset_file, pickle.UnpicklingError, "refused"),
    "PCA state": (_pca_state, pickle.UnpicklingError, "refused"),
    "old dicts form": (_old_dicts_form, pickle.UnpicklingError, "refused"),
    "alert file": (_alert_file, pickle.UnpicklingError, "refused"),
    "feature-file id payload": (_feature_file, pickle.UnpicklingError, "refused"),
    "static embedder dictionaries": (_static_embedder_dicts, pickle.UnpicklingError, "refused"),
    "embedding cache file": (_embedding_cache, pickle.UnpicklingError, "^refused .* in a embedding cache file"),
    "ground-truth file": (_ground_truth_file, pickle.UnpicklingError, "^refused .* in a ground-truth file"),
    # the weights-only reader of the tensor library: its own refusal; a bare set handed
    # state fails in that reader before anything is built from it; a value nested too
    # deep, or opcodes that cannot be followed, are refused before that reader hashes a key
    "node models": (_node_models, (pickle.UnpicklingError, AttributeError),
                    "Weights only load failed|'set' object has no attribute '__dict__'|^refused a value nested"
                    "|^refused what the file builds|^refused more than 32 keys|^not a readable node model file"),
}


@pytest.fixture(scope="module")
def warm(tmp_path_factory, node_model_file):
    """Every loader has read one real file, so that what it imports on first use is loaded."""
    folder = tmp_path_factory.mktemp("warm")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        _pipeline_file(pickle.dumps(["text", b"bytes"], protocol=protocol), folder)()
    _dataset_file(pickle.dumps([{"et": [1], "ts": [0.0]}]), folder)()
    embedder = staticPCAEmbedder(4, 2)
    embedder.fit(np.random.default_rng(0).normal(size=(10, 4)))
    embedder.save(str(folder / "state.pkl"))
    embedder.load(str(folder / "state.pkl"))
    _old_dicts_form(pickle.dumps({"region": {"eu": 0}}), folder)()
    _alert_file(pickle.dumps([{"a": 1}]), folder)()
    _feature_file(pickle.dumps(np.arange(2)), folder)()
    fitted, real = node_model_file
    fitted.save_models(str(folder))
    fitted.load_models(str(folder))
    # an archive rewritten as the node-model cases write theirs (its names read as the zip module reads them)
    with zipfile.ZipFile(io.BytesIO(real)) as src:
        record = next(src.read(n) for n in src.namelist() if n.endswith("/data.pkl"))
    _node_models(record, folder, node_model_file)()
    cache = {"emb_db": {"k": np.zeros((2, 3))}, "db_alertid_array": {"k": np.array(["0", "1"])},
             "db_time_array": {"k": np.arange(2.0)}, "pca": {"mean": np.zeros(3), "components": np.eye(3)[:2]},
             "pca_dim": 2}
    engine = _embedding_cache(pickle.dumps(cache, protocol=4), folder)()
    assert engine.emb_db["k"].shape == (2, 3) and engine.pca_dim == 2
    assert _ground_truth_file(pickle.dumps([("INC1", 0, "a1")]), folder)()[1] == {"INC1": ["a1"]}


def _tree(root):
    # every path, and the size and time of every file (a folder's own time changes with
    # a temporary file that comes and goes)
    return {p: (p.stat().st_size, p.stat().st_mtime_ns) if p.is_file() else "folder" for p in root.rglob("*")}


def _options():
    return copy.deepcopy(pd._config.config._global_config)


def _names(cls):
    return [k.__module__ + "." + k.__qualname__ for k in cls.__mro__]


def _run_in_child(call, seconds=60, memory=1 << 30):
    """(error class names, message, modules imported, options changed) of ``call()`` run in a forked child.

    The child may use ``memory`` bytes of address space beyond what it starts
    with and ``seconds`` of time; a child that dies or overruns reports that.
    """
    with open("/proc/self/statm") as fh:
        start = int(fh.read().split()[0]) * resource.getpagesize()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave, whatever happens
        try:
            os.close(reader)
            resource.setrlimit(resource.RLIMIT_AS, (start + memory, start + memory))
            resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))
            modules, options = set(sys.modules), _options()
            try:
                call()
                outcome = ([], "returned")
            except BaseException as exc:  # whatever it is, the parent judges it
                outcome = (_names(type(exc)), str(exc))
            report = outcome + (sorted(set(sys.modules) - modules), _options() != options)
            os.write(writer, pickle.dumps(report))
        finally:
            os._exit(0)
    os.close(writer)
    data = b""
    try:
        while select.select([reader], [], [], seconds)[0]:
            part = os.read(reader, 1 << 16)
            if not part:
                break
            data += part
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(reader)
        _, status = os.waitpid(pid, 0)
    if not data:
        return (["died with status {0}".format(status)], "", [], False)
    return pickle.loads(data)


@pytest.fixture(scope="module")
def gadget_bytes(tmp_path_factory):
    """The bytes of each (gadget, protocol), built once for all the loaders; the folder the gadgets aim at."""
    victim = tmp_path_factory.mktemp("victim")
    (victim / "in.npy").write_bytes(b"kept")
    built = {}

    def data(gadget, protocol):
        if (gadget, protocol) not in built:
            built[gadget, protocol] = GADGETS[gadget](victim, 4 if protocol is None else protocol)
        return built[gadget, protocol]

    return victim, data


@pytest.mark.filterwarnings("ignore:Detected pickle protocol")
@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("gadget, protocol", CASES)
def test_crafted_file_is_refused_without_effect(tmp_path, loader, gadget, protocol, node_model_file, warm,
                                                 gadget_bytes):
    prepare, error, message = LOADERS[loader]
    assert UNLOADED_MODULE not in sys.modules
    victim, built = gadget_bytes
    data = built(gadget, protocol)
    files = tmp_path / "files"
    files.mkdir()
    call = prepare(data, files, node_model_file) if loader == "node models" else prepare(data, files)
    before, options, modules = (_tree(tmp_path), _tree(victim)), _options(), set(sys.modules)
    if getattr(GADGETS[gadget], "isolated", False):
        raised, text, imported, options_changed = _run_in_child(call)
        errors = error if isinstance(error, tuple) else (error,)
        assert any(_names(e)[0] in raised for e in errors), (raised, text)
        assert re.search(message, text), text
        assert imported == [] and not options_changed
        assert (_tree(tmp_path), _tree(victim)) == before
        return
    with pytest.raises(error, match=message):
        call()
    assert (_tree(tmp_path), _tree(victim)) == before
    assert _options() == options
    assert set(sys.modules) - modules == set()
    assert not hasattr(__import__("collections").OrderedDict, "poisoned")


@pytest.mark.parametrize("gadget", ["os.system", "options slot state", "randomstate ctor", "joblib PrintTime",
                                    "getattr of a writer", "options import"])
def test_the_gadgets_work_on_a_plain_unpickler(tmp_path, gadget):
    # the table is only worth something if its files do harm when loaded naively
    victim = tmp_path / "victim"
    victim.mkdir()
    rows = pd.get_option("display.max_rows")
    before, options, modules = _tree(victim), _options(), set(sys.modules)
    try:
        pickle.loads(GADGETS[gadget](victim, 4))
    except Exception:
        pass
    harmed = _tree(victim) != before or _options() != options or set(sys.modules) - modules
    pd.set_option("display.max_rows", rows)
    sys.modules.pop(UNLOADED_MODULE, None)
    assert harmed


@pytest.mark.parametrize("gadget", ["trees past the preprocessor", "preprocessor of one column"])
def test_trees_reading_past_their_preprocessor_are_refused_for_that(tmp_path, gadget):
    # refused once read, before anything predicts: the reason is the preprocessor's width
    with pytest.raises(Exception, match="QUORINTSLIBS0001E.*its preprocessor gives fewer columns than its trees"):
        _pipeline_file(GADGETS[gadget](tmp_path, 5), tmp_path)()
    # the model it was made from loads and predicts alike
    _pipeline_file(pickle.dumps(_fitted("categorical boosting"), protocol=5), tmp_path)
    np.testing.assert_array_equal(Score.load(tmp_path / "pipeline").predict(_FRAME),
                                  _fitted("categorical boosting").predict(_FRAME))


def test_refusal_of_a_pipeline_file_names_the_global(tmp_path):
    with pytest.raises(Exception) as info:
        _pipeline_file(GADGETS["os.system"](tmp_path, 5), tmp_path)()
    text = str(info.value)
    assert text.startswith("QUORINTSLIBS0001E") and ("posix.system" in text or "os.system" in text)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)


def _expanding_file(path, compress, expanded=1 << 30):
    """A pickle of ``expanded`` zero bytes, written as many compressed members of 64 MiB each
    (both formats read concatenated members as one stream): about 1 MB or 1 KB on disk."""
    piece = 64 << 20
    zeros = compress(bytes(piece))
    with open(path, "wb") as fh:
        fh.write(compress(b"\x80\x04\x8e" + expanded.to_bytes(8, "little")))  # BINBYTES8
        for _ in range(expanded // piece):
            fh.write(zeros)
        fh.write(compress(b"."))


def _load_and_measure(call):
    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
    try:
        call()
        outcome = ("returned", "")
    except Exception as exc:  # noqa: BLE001 - the test judges it
        outcome = (type(exc).__name__, str(exc))
    return outcome + ((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10) - start,)


@pytest.mark.parametrize("loader, file_name, compress", [
    ("pipeline file", "pipeline", gzip.compress),
    ("dataset file", "Sparse5.pickle.bz2", bz2.compress),
])
def test_a_compressed_file_may_not_expand_past_its_bound(tmp_path, loader, file_name, compress, warm):
    from quorin_ts_zove.utils import _child_run

    _expanding_file(tmp_path / file_name, compress)
    call = (lambda: Score.load(tmp_path / file_name)) if loader == "pipeline file" else (
        lambda: Sparse5Dataset(str(tmp_path)))
    got = _child_run.run(_load_and_measure, call, seconds=60, memory=1536 << 20)
    assert got.status == _child_run.RETURNED, got
    error, text, grown = got.value
    assert error in ("Exception", "ExpandsTooFar"), (error, text)
    assert re.search("expands to more than 268435456 bytes", text), text
    assert grown < 700 << 20  # refused near the 256 MiB floor, not after the whole GiB


@pytest.mark.parametrize("loader, file_name, compress", [
    ("pipeline file", "pipeline", gzip.compress),
    ("dataset file", "Sparse5.pickle.bz2", bz2.compress),
])
def test_what_a_small_compressed_file_builds_is_bounded(tmp_path, loader, file_name, compress, warm):
    from quorin_ts_zove.utils import _child_run

    # 6 million one-element tuples: a file of some 12 KB that builds over half a gigabyte
    (tmp_path / file_name).write_bytes(compress(b"\x80\x04](" + b"N\x85" * 6_000_000 + b"e."))
    assert (tmp_path / file_name).stat().st_size < 64 << 10
    call = (lambda: Score.load(tmp_path / file_name)) if loader == "pipeline file" else (
        lambda: Sparse5Dataset(str(tmp_path)))
    got = _child_run.run(_load_and_measure, call, seconds=120, memory=1536 << 20)
    assert got.status == _child_run.RETURNED, got
    error, text, grown = got.value
    assert error in ("Exception", "RefusedGlobal"), (error, text)
    assert re.search("refused what the file builds .*out of proportion to its size", text), text
    assert grown < 700 << 20


def _read_alerts(path):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
        read_alert_files,
    )

    return len(read_alert_files([str(path)]))


@pytest.mark.parametrize("count, refused", [(10 ** 7, False), (3 * 10 ** 7, True)])
def test_an_alert_file_of_tiny_objects_loads_or_is_refused_within_its_bounds(tmp_path, count, refused):
    from quorin_ts_zove.utils import _child_run

    # an uncompressed file of one-element tuples: 20 MB that build some 700 MB load; 60 MB that
    # would build over 2 GB pass the ceiling of what one file may build, and are refused at once
    path = tmp_path / "alerts.pkl"
    path.write_bytes(b"\x80\x04](" + b"N\x85" * count + b"e.")
    got = _child_run.run(_load_and_measure, lambda: _read_alerts(path), seconds=60, memory=1536 << 20)
    assert got.status == _child_run.RETURNED, got
    error, text, grown = got.value
    if refused:
        assert error == "RefusedGlobal", (error, text)
        assert "more than 67108864 objects and operations, more than any one file may" in text, text
        assert grown < 700 << 20
    else:
        assert (error, text) == ("returned", ""), text


def test_a_large_file_of_regular_data_still_loads(tmp_path):
    # 80 MB of zeros in a pipeline file of under 100 KB: below the absolute floor of the bound
    Score.save({"weights": np.zeros(10 ** 7)}, str(tmp_path / "pipeline"))
    assert (tmp_path / "pipeline").stat().st_size < 1 << 20
    assert Score.load(str(tmp_path / "pipeline"))["weights"].shape == (10 ** 7,)


def test_a_node_model_archive_may_not_expand_past_its_bound(tmp_path, node_model_file):
    from quorin_ts_zove.utils import _child_run

    fitted, _ = node_model_file
    # an archive record of 512 MiB of zeros, deflated to well under 1 MB, for every node
    zeros = bytes(64 << 20)
    first = tmp_path / "model_{}.pickle".format(fitted.nodename_list[0])
    with zipfile.ZipFile(first, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        with archive.open("archive/data.pkl", "w", force_zip64=True) as record:
            for _ in range(8):
                record.write(zeros)
    for node in fitted.nodename_list[1:]:
        shutil.copyfile(first, tmp_path / "model_{}.pickle".format(node))
    got = _child_run.run(_load_and_measure, lambda: fitted.load_models(str(tmp_path)), seconds=60,
                         memory=1536 << 20)
    assert got.status == _child_run.RETURNED, got
    error, text, grown = got.value
    assert error == "ExpandsTooFar" and re.search("^refused a node model file that expands", text), (error, text)
    assert grown < 64 << 20  # refused from the sizes the archive declares, before reading a record


# -- states that compiled code trusts, one per assumption of the table of native state ----------
#
# Each case is a file of a genuine object (a frame, a series, an index, a generator) in which
# one part is written with a state that breaks one assumption that ``NATIVE_STATE`` lists for
# its class: read naively, most of them crash the process or read past an array once the
# object is used.

def _swapped(genuine, kind, reduce):
    """A file of ``genuine()`` in which every object of type ``kind`` is written as ``reduce(obj)``."""

    def build(target, protocol):
        class Swapping(pickle.Pickler):
            def reducer_override(self, obj):
                return reduce(obj) if type(obj) is kind else NotImplemented

        out = io.BytesIO()
        Swapping(out, protocol=protocol).dump(genuine())
        return out.getvalue()

    build.raw, build.protocols = True, (2, 5)
    return build


def _backed(kind, dtype, data, genuine):
    # a compiled array given (dtype, data, attributes) by its unpickling helper, as the file says
    helper = pd._libs.arrays.__pyx_unpickle_NDArrayBacked
    checksum = pd.Categorical(["a"]).__reduce_ex__(2)[1][1]
    return _swapped(genuine, kind, lambda obj: (helper, (kind, checksum, (dtype, data, {}))))


def _with_state(kind, genuine, **changes):
    """``genuine()`` with its objects of type ``kind`` written with their own state, changed."""

    def reduce(obj):
        func, args, state = obj.__reduce_ex__(2)[:3]
        # (a compiled class keeps its attributes as a one-element tuple)
        return func, args, (dict(state[0], **changes),) if isinstance(state, tuple) else dict(state, **changes)

    return _swapped(genuine, kind, reduce)


def _bare(kind, state=None, **attributes):
    """An object of ``kind`` created bare and given ``state`` (by default its attributes, as a dictionary)."""

    def build(target, protocol):
        return _newobj(kind.__module__, kind.__qualname__, attributes if state is None else state)

    build.raw, build.protocols = True, (2, 5)
    return build


def _bare_index(kind, **attributes):
    # an index's own __new__ builds from data; the object pickle's old helper creates it bare
    return _pickled(lambda t: Call(copyreg._reconstructor, kind, object, None, state=attributes))


_GEN = np.random._pickle


def _generator(ctor, name, **changes):
    source = {"MT19937": np.random.MT19937, "Philox": np.random.Philox}[name](0)
    state = source.state
    if "pos" in changes:
        state["state"]["pos"] = changes["pos"]
    else:
        state.update(changes)
    if ctor == "__randomstate_ctor":
        state.update(has_gauss=0, gauss=0.0)
        return _pickled(lambda t: {"rng": Call(getattr(_GEN, ctor), name, getattr(_GEN, "__bit_generator_ctor"),
                                               state=state)})
    return _pickled(lambda t: {"rng": Call(getattr(_GEN, ctor), name, state=state)})


def _series_of(make):
    return lambda: pd.Series(make())


def _categories():
    return pd.DataFrame({"c": pd.Categorical(list("abab"))})


_DATETIMES = _series_of(lambda: pd.date_range("2015", periods=3, tz="UTC"))
_TIMEDELTAS = _series_of(lambda: pd.to_timedelta([1, 2, 3], unit="s"))
_PERIODS = _series_of(lambda: pd.period_range("2015-01", periods=3, freq="M"))
_SPARSE = _series_of(lambda: pd.arrays.SparseArray([0, 0, 1, 0]))
_INTERVALS = _series_of(lambda: pd.interval_range(0, 3))
_CAT_DTYPE = pd.CategoricalDtype(["a", "b"])
_BLOCK = pd._libs.internals._unpickle_block
_MANAGERS = pd.core.internals.managers


def _frame_manager(values, places, ndim=2, rows=3, items=("a", "b")):
    # a frame's manager called with its integrity check turned off
    block = Call(_BLOCK, values, places, ndim)
    return _pickled(lambda t: Call(_MANAGERS.BlockManager, (block,), [pd.Index(list(items)), pd.RangeIndex(rows)],
                                   False))


def _series_manager(values, places, ndim=1, rows=3):
    return _pickled(lambda t: Call(_MANAGERS.SingleBlockManager, Call(_BLOCK, values, places, ndim),
                                   pd.RangeIndex(rows)))


def _two_block_series_manager():
    # a series manager given the state of one with two blocks
    blocks = [{"values": np.zeros(3), "mgr_locs": slice(0, 3)}, {"values": np.zeros(3), "mgr_locs": slice(0, 3)}]
    return _bare(_MANAGERS.SingleBlockManager, (None, None, None, {"0.14.1": {"axes": [pd.RangeIndex(3)],
                                                                              "blocks": blocks}}))


def _frame_state(manager):
    return {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": {},
            "_flags": {"allows_duplicate_labels": True}}


_CI = ("pandas.core.indexes.category", "CategoricalIndex")
_INDEX_DATA = "its data are not one-dimensional data of its kind"
_MASKED_ARRAY = ("pandas.core.arrays.masked", "BaseMaskedArray")
NATIVE_CASES = {
    (("numpy", "ndarray"), "its item list does not match its shape"):
        _pickled(lambda t: _array_with((1, (20,), np.dtype("O"), False, ["a"] * 14))),
    (("numpy.random.mtrand", "RandomState"), "its key position is outside its key"):
        _generator("__randomstate_ctor", "MT19937", pos=10 ** 8),
    (("numpy.random.mtrand", "RandomState"), "its buffer position is outside its buffer"):
        _generator("__randomstate_ctor", "Philox", buffer_pos=-1),
    (("numpy.random._generator", "Generator"), "its key position is outside its key"):
        _generator("__generator_ctor", "MT19937", pos=-10 ** 6),
    (("numpy.random._generator", "Generator"), "its buffer position is outside its buffer"):
        _generator("__generator_ctor", "Philox", buffer_pos=10 ** 8),
    (("numpy.random._mt19937", "MT19937"), "its key position is outside its key"):
        _generator("__bit_generator_ctor", "MT19937", pos=700),
    (("numpy.random._philox", "Philox"), "its buffer position is outside its buffer"):
        _generator("__bit_generator_ctor", "Philox", buffer_pos=5),
    (("pandas.core.arrays.categorical", "Categorical"), "its codes are not integers of one dimension"):
        _backed(pd.Categorical, _CAT_DTYPE, np.array([0.0, 1.0, 0.0, 1.0]), _categories),
    (("pandas.core.arrays.categorical", "Categorical"), "its dtype is not a categorical dtype of an index"):
        _backed(pd.Categorical, np.dtype("int8"), np.array([0, 1, 0, 1], np.int8), _categories),
    (("pandas.core.arrays.categorical", "Categorical"), "a code is outside its categories"):
        _backed(pd.Categorical, _CAT_DTYPE, np.array([0, 1, 120, 0], np.int8), _categories),
    (("pandas.core.arrays.datetimes", "DatetimeArray"), "its dtype is not a datetime dtype of a unit"):
        _backed(pd.arrays.DatetimeArray, np.dtype("f8"), np.arange(3).astype("M8[ns]"), _DATETIMES),
    (("pandas.core.arrays.datetimes", "DatetimeArray"), "its data are not items of its dtype"):
        _backed(pd.arrays.DatetimeArray, pd.DatetimeTZDtype("ns", "UTC"), np.array([1.5, 2.5, 3.5]), _DATETIMES),
    (("pandas.core.arrays.datetimes", "DatetimeArray"), "its data have neither one nor two dimensions"):
        _backed(pd.arrays.DatetimeArray, pd.DatetimeTZDtype("ns", "UTC"), np.zeros((1, 1, 3), "M8[ns]"), _DATETIMES),
    (("pandas.core.arrays.timedeltas", "TimedeltaArray"), "its dtype is not a timedelta dtype of a unit"):
        _backed(pd.arrays.TimedeltaArray, np.dtype("M8[ns]"), np.arange(3).astype("m8[ns]"), _TIMEDELTAS),
    (("pandas.core.arrays.timedeltas", "TimedeltaArray"), "its data are not items of its dtype"):
        _backed(pd.arrays.TimedeltaArray, np.dtype("m8[ns]"), np.arange(6).reshape(2, 3), _TIMEDELTAS),
    (("pandas.core.arrays.timedeltas", "TimedeltaArray"), "its data have neither one nor two dimensions"):
        _backed(pd.arrays.TimedeltaArray, np.dtype("m8[ns]"), np.zeros((1, 1, 3), "m8[ns]"), _TIMEDELTAS),
    (("pandas.core.arrays.period", "PeriodArray"), "its dtype is not a period dtype"):
        _backed(pd.arrays.PeriodArray, np.dtype("int64"), np.arange(3), _PERIODS),
    (("pandas.core.arrays.period", "PeriodArray"), "its data are not items of its dtype"):
        _backed(pd.arrays.PeriodArray, pd.PeriodDtype("M"), np.array([540.5, 541.5, 542.5]), _PERIODS),
    (("pandas.core.arrays.period", "PeriodArray"), "its data have neither one nor two dimensions"):
        _backed(pd.arrays.PeriodArray, pd.PeriodDtype("M"), np.zeros((1, 1, 3), np.int64), _PERIODS),
    (_MASKED_ARRAY, "its data are not items of its dtype"):
        _with_state(pd.arrays.IntegerArray, _series_of(lambda: pd.array([1, None, 3])), _data=[1, 2, 3]),
    (_MASKED_ARRAY, "its mask is not one flag per item"):
        _with_state(pd.arrays.FloatingArray, _series_of(lambda: pd.array([1.5, None, 3.0])),
                    _mask=np.zeros(1, bool)),
    (("pandas.core.arrays.string_", "StringArray"), "its data are not one-dimensional objects"):
        _backed(pd.arrays.StringArray, pd.StringDtype(), np.arange(2), _series_of(lambda: pd.array(["a", None],
                                                                                                     "string"))),
    (("pandas.core.arrays.interval", "IntervalArray"), "its ends are not two arrays of one length and dtype"):
        _with_state(pd.arrays.IntervalArray, _INTERVALS, _right=np.array([1, 2])),
    (("pandas.core.arrays.interval", "IntervalArray"), "its dtype is not the interval dtype of its ends"):
        _with_state(pd.arrays.IntervalArray, _INTERVALS, _dtype=pd.IntervalDtype("float64", "right")),
    (("pandas.core.arrays.sparse.array", "SparseArray"), "its item list does not match its shape"):
        _swapped(_SPARSE, pd.arrays.SparseArray, lambda obj: (copyreg.__newobj__, (pd.arrays.SparseArray,), (
            (1, (20,), np.dtype("O"), False, ["a"] * 14), (0, obj.sp_index)))),
    (("pandas.core.arrays.sparse.array", "SparseArray"), "its values are not one-dimensional values of its dtype"):
        _with_state(pd.arrays.SparseArray, _SPARSE, _sparse_values=np.array([[1]])),
    (("pandas.core.arrays.sparse.array", "SparseArray"), "its index does not point at each of its values"):
        _with_state(pd.arrays.SparseArray, _SPARSE, _sparse_values=np.array([1, 2, 3])),
    (("pandas._libs.sparse", "IntIndex"), "its points are not rising positions within its length"):
        _swapped(_SPARSE, pd._libs.sparse.IntIndex, lambda obj: (type(obj), (4, np.array([10 ** 6], np.int32),
                                                                            False))),
    (("pandas.core.internals.managers", "BlockManager"), "its blocks are not of its dimensions"):
        _frame_manager(np.zeros((2, 3)), slice(0, 2), ndim=1),
    (("pandas.core.internals.managers", "BlockManager"), "its blocks do not place each of its items once"):
        _frame_manager(np.zeros((2, 3)), np.array([0, 10 ** 6])),
    (("pandas.core.internals.managers", "BlockManager"), "its blocks do not fill its axes"):
        _frame_manager(np.zeros((2, 40)), slice(0, 2)),
    (("pandas.core.internals.managers", "SingleBlockManager"), "its blocks are not of its dimensions"):
        _series_manager(np.zeros((1, 3)), slice(0, 1), ndim=2),
    (("pandas.core.internals.managers", "SingleBlockManager"), "its blocks do not place each of its items once"):
        _two_block_series_manager(),
    (("pandas.core.internals.managers", "SingleBlockManager"), "its blocks do not fill its axes"):
        _series_manager(np.zeros(40), slice(0, 40)),
    (("pandas.core.frame", "DataFrame"), "its manager is not that of a frame"):
        _bare(pd.DataFrame, _frame_state(pd.Series([1.0])._mgr)),
    (("pandas.core.series", "Series"), "its manager is not that of a series"):
        _bare(pd.Series, dict(_frame_state(pd.DataFrame({"a": [1.0]})._mgr), _typ="series")),
    (("pandas.core.indexes.base", "Index"), _INDEX_DATA):
        _bare_index(pd.Index, _data=np.zeros((2, 2)), _name=None),
    (("pandas.core.indexes.range", "RangeIndex"), "its range is not a range"):
        _bare_index(pd.RangeIndex, _range=[0, 1, 2], _name=None),
    (_CI, _INDEX_DATA): _bare_index(pd.CategoricalIndex, _data=np.array([0, 1]), _name=None),
    (("pandas.core.indexes.datetimes", "DatetimeIndex"), _INDEX_DATA):
        _bare_index(pd.DatetimeIndex, _data=np.arange(3), _name=None),
    (("pandas.core.indexes.timedeltas", "TimedeltaIndex"), _INDEX_DATA):
        _bare_index(pd.TimedeltaIndex, _data=np.arange(3), _name=None),
    (("pandas.core.indexes.period", "PeriodIndex"), _INDEX_DATA): _bare_index(pd.PeriodIndex, _data=np.arange(3),
                                                                        _name=None),
    (("pandas.core.indexes.interval", "IntervalIndex"), _INDEX_DATA):
        _bare_index(pd.IntervalIndex, _data=np.arange(3), _name=None),
    (("pandas.core.indexes.multi", "MultiIndex"), "its codes are not one integer array of one length per level"):
        _pickled(lambda t: Call(pd.core.indexes.base._new_Index, pd.MultiIndex, {
            "levels": [pd.Index([1, 2]), pd.Index(["a", "b"])], "codes": [[0, 1], [0]], "sortorder": None,
            "names": [None, None]})),
    (("pandas.core.indexes.multi", "MultiIndex"), "a code is outside its level"):
        _swapped(lambda: pd.DataFrame({"x": [1.0, 2.0]}, index=pd.MultiIndex.from_tuples([(1, "a"), (2, "b")])),
                 pd.MultiIndex, lambda obj: (pd.core.indexes.base._new_Index, (pd.MultiIndex, {
                     "levels": list(obj.levels), "codes": [[0, 1], [0, 120]], "sortorder": None,
                     "names": [None, None]}))),
}


def test_every_assumption_of_the_table_has_its_crafted_state():
    from quorin_ts_zove.utils._native_state_checks import NATIVE_STATE

    listed = {(key, check.fault) for key, checks in NATIVE_STATE.items() for check in checks if check.fault}
    # the checks before a state name the fault of the array state they find
    listed |= {(("numpy", "ndarray"), "its item list does not match its shape"),
               (("pandas.core.arrays.sparse.array", "SparseArray"), "its item list does not match its shape")}
    assert set(NATIVE_CASES) == listed


def _read_and_use(call):
    """(error class names, message) of reading with ``call()`` and using what it gives as a caller would."""
    try:
        value = call()
        for part in value.values() if isinstance(value, dict) else (value,):
            repr(part)
            np.asarray(part) if isinstance(part, (pd.Index, pd.Series, pd.DataFrame)) else None
            getattr(part, "random", getattr(part, "random_raw", lambda: None))()
        return [], "returned"
    except Exception as exc:  # noqa: BLE001 - the test judges it
        return _names(type(exc)), str(exc)


@pytest.mark.parametrize("loader, protocol", [(name, 5) for name in LOADERS]
                         + [("pipeline file", 2), ("dataset file", 2)])
def test_states_that_compiled_code_trusts_are_refused_by_every_loader(tmp_path, loader, protocol, node_model_file,
                                                                      warm):
    from quorin_ts_zove.utils import _child_run

    prepare, error, message = LOADERS[loader]
    calls = []
    for i, build in enumerate(NATIVE_CASES.values()):
        folder = tmp_path / str(i)
        folder.mkdir()
        data = build(tmp_path, protocol)
        call = prepare(data, folder, node_model_file) if loader == "node models" else prepare(data, folder)
        calls.append((_read_and_use, (call,)))
    outcomes = _child_run.run_all(calls, workers=4, seconds=60, memory=1 << 30)
    errors = error if isinstance(error, tuple) else (error,)
    for ((module, name), fault), outcome in zip(NATIVE_CASES, outcomes):
        case = "{0}.{1}: {2}".format(module, name, fault)
        # no child dies: each file is refused with the reader's own one-line error
        assert outcome.status == _child_run.RETURNED, (case, outcome)
        raised, text = outcome.value
        assert any(_names(e)[0] in raised for e in errors), (case, raised, text)
        assert re.search(message, text), (case, text)
        # (the tensor library's reader words its own refusals)
        assert "\n" not in text or loader == "node models", (case, text)
        if loader in ("pipeline file", "dataset file"):
            # refused for the assumption the state breaks, naming the class (or one of its kind)
            assert re.search(r"refused the state of a [\w.]+ object in a \w[\w ]* file: " + re.escape(fault),
                             text), (case, text)


def _draw_naively(data):
    return float(pickle.loads(data)["rng"].rand())


def test_a_generator_position_past_its_key_kills_a_naive_reader():
    # the table is only worth something if its states do harm when loaded naively
    from quorin_ts_zove.utils import _child_run

    data = NATIVE_CASES[(("numpy.random.mtrand", "RandomState"), "its key position is outside its key")](None, 5)
    outcome = _child_run.run(_draw_naively, data, seconds=30)
    assert outcome.status == _child_run.CRASH, outcome
