"""Fuzzing of the files the alert tools read: feature files, package configs, task files, workbooks.

Cases are made from a valid seed file of each kind by structural mutations (what a crafted file
can declare) and by byte mutations of its contents, and each is read in a forked child with time and
memory caps (``quorin_ts_zove.utils._child_run``). Each reader call ends in one of:

- "accepted": the reader returned;
- "refused": the reader raised its own error for a bad file (one the tools report as one line);
- "error": any other exception (a traceback for the operator);
- "crash": the child died from a signal;
- "hang": the case ran past its time cap;
- "memory": the reader ran out of the child's memory cap (``MemoryError``).

Everything but "accepted" and "refused" is a bad outcome. ``campaign`` runs cases and returns
the counts and the bad cases; ``python -m`` is not needed: the benchmark script and the tests
call it.
"""
import json
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

from quorin_ts_zove.utils import _child_run as child_run

KINDS = ("feature", "config", "tasks", "workbook")
GOOD = ("accepted", "refused")

# -- seeds and mutations ------------------------------------------------------------------------------

_SPECIAL_VALUES = [None, True, False, 0, -1, 1, 2 ** 31, 2 ** 63, 10 ** 6, 10 ** 9, -10 ** 9, 1e308, -1e308, 0.5,
                   float("nan"), "", "x", "../../etc/passwd", "/etc/passwd", "~/x", "a\x00b", "./pkg/../../x",
                   [], [1, 2], {}, {"a": 1}, [["discrete", 10 ** 9]], "v9", "9" * 5000]


def write_feature_seed(path, n=12, win=4, fields=2, rng=None):
    """A small feature file of the extraction tool's layout."""
    import h5py

    rng = rng or np.random.RandomState(0)
    with h5py.File(path, "w") as f:
        for part, rows in (("train", n), ("dev", n // 3), ("test", n // 3)):
            X = rng.randint(0, 5, size=(rows, win, fields)).astype(np.int64)
            f.create_dataset("X_" + part, data=X)
            f.create_dataset("Y_" + part, data=X)
            f.create_dataset(part + "set_simid", data=np.arange(rows))
            ids = np.array([["a%d" % (i * win + j) for j in range(win)] for i in range(rows)])
            f.create_dataset(part + "set_info", data=np.frombuffer(pickle.dumps(ids, protocol=4), dtype=np.uint8))
        f.create_dataset("X_train_descr", data=json.dumps([["discrete", 6]] * fields))
    return path


def _feature_mutations(rng, seed_path, path, aux_dir):
    """One mutated feature file at ``path``; returns a short description."""
    import h5py

    import shutil

    shutil.copyfile(seed_path, path)
    which = rng.randint(0, 11)
    names = ["X_train", "Y_train", "X_dev", "X_test", "trainset_info", "devset_info", "X_train_descr"]
    name = names[rng.randint(0, len(names))]
    if which == 0:
        other = os.path.join(aux_dir, "secret.bin")
        with open(other, "wb") as fh:
            fh.write(os.urandom(4096))
        with h5py.File(path, "a") as f:
            del f[name]
            f.create_dataset(name, shape=(8, 4, 2) if name.startswith(("X", "Y")) else (256,),
                             dtype="i8" if name.startswith(("X", "Y")) else "u1", external=[(other, 0, 4096)])
        return "external storage for " + name
    if which == 1:
        other = os.path.join(aux_dir, "other.h5")
        write_feature_seed(other)
        with h5py.File(path, "a") as f:
            del f[name]
            f[name] = h5py.ExternalLink(other, name)
        return "external link for " + name
    if which == 2:
        other = os.path.join(aux_dir, "virtual_src.h5")
        write_feature_seed(other)
        with h5py.File(path, "a") as f:
            src = h5py.VirtualSource(other, "X_train", shape=(12, 4, 2), dtype="i8")
            layout = h5py.VirtualLayout(shape=(12, 4, 2), dtype="i8")
            layout[...] = src
            del f["X_train"]
            f.create_virtual_dataset("X_train", layout)
        return "virtual X_train"
    if which == 3:
        rows = int(rng.choice([10 ** 5, 10 ** 7, 10 ** 9]))
        with h5py.File(path, "a") as f:
            del f[name]
            shape = (rows, 100, 100) if name.startswith(("X", "Y")) else (rows * 1000,)
            f.create_dataset(name, shape=shape, dtype="i8" if name.startswith(("X", "Y")) else "u1")
        return "declared shape of %d rows for %s" % (rows, name)
    if which == 4:
        with h5py.File(path, "a") as f:
            del f[name]
            f.create_dataset(name, shape=(10 ** 6, 4, 2), chunks=(10 ** 5, 4, 2), dtype="i8", compression="gzip")
        return "compressed unwritten huge " + name
    if which == 5:
        with h5py.File(path, "a") as f:
            data = f[name][()]
            del f[name]
            kind = rng.randint(0, 4)
            if kind == 0:
                f.create_dataset(name, data=np.array([b"x" * 10] * 4, dtype=object), dtype=h5py.string_dtype())
            elif kind == 1:
                f.create_dataset(name, data=np.asarray(data).astype(np.float32) if np.ndim(data) else 1.0)
            elif kind == 2:
                f.create_group(name)
            else:
                f.create_dataset(name, data=np.zeros((3,), dtype=[("a", "i4"), ("b", "f8")]))
        return "other element type or object for " + name
    if which == 6:
        with h5py.File(path, "a") as f:
            key = ["trainset_info", "devset_info", "testset_info"][rng.randint(0, 3)]
            ids = np.array([["a0"] * 4] * int(rng.randint(0, 40)))
            del f[key]
            f.create_dataset(key, data=np.frombuffer(pickle.dumps(ids, protocol=4), dtype=np.uint8))
        return "payload out of step (%s)" % key
    if which == 7:
        with h5py.File(path, "a") as f:
            key = ["trainset_info", "devset_info", "testset_info"][rng.randint(0, 3)]
            raw = bytearray(f[key][()].tobytes())
            for _ in range(rng.randint(1, 8)):
                raw[rng.randint(0, len(raw))] = rng.randint(0, 256)
            del f[key]
            f.create_dataset(key, data=np.frombuffer(bytes(raw), dtype=np.uint8))
        return "payload bytes flipped (%s)" % key
    if which == 8:
        with h5py.File(path, "a") as f:
            del f["X_train_descr"]
            texts = ["[", "null", "[[\"discrete\", 1e999]]", "[" * 100000, "\"x\"", json.dumps([["d", -1]] * 3),
                     "\xff\xfe"]
            f.create_dataset("X_train_descr", data=texts[rng.randint(0, len(texts))])
        return "descriptor text"
    if which == 9:
        with h5py.File(path, "a") as f:
            data = f[name][()]
            del f[name]
            if np.ndim(data) >= 1 and len(data):
                f.create_dataset(name, data=np.asarray(data)[: rng.randint(0, len(data))])
            else:
                f.create_dataset(name, data=np.zeros((0,)))
        return "fewer rows for " + name
    # byte mutations of the whole file
    with open(path, "r+b") as fh:
        raw = bytearray(fh.read())
        for _ in range(rng.randint(1, 6)):
            raw[rng.randint(0, len(raw))] = rng.randint(0, 256)
        fh.seek(0)
        fh.write(raw)
    return "bytes flipped in the file"


def _config_seed():
    return {"modelfn": "./pkg/model", "num_layers": 1, "cell_size": 8, "seq_length": 4, "l2_weight": 0.0,
            "fea_dim": 2, "encoder_version": "v4", "timefield": "lastReceiveTime",
            "fea_descr": [["discrete", 6], ["discrete", 7]], "time_resolution": 60, "dicts_fn": "./pkg/dicts.json",
            "origin_info": ""}


def _config_mutation(rng, path):
    cfg = _config_seed()
    which = rng.randint(0, 4)
    if which <= 1:
        for _ in range(rng.randint(1, 3)):
            key = list(cfg)[rng.randint(0, len(cfg))]
            if rng.randint(0, 5) == 0:
                del cfg[key]
            else:
                cfg[key] = _SPECIAL_VALUES[rng.randint(0, len(_SPECIAL_VALUES))]
        text = json.dumps(cfg)
        how = "members"
    elif which == 2:
        text = json.dumps(cfg)
        raw = bytearray(text.encode())
        for _ in range(rng.randint(1, 6)):
            raw[rng.randint(0, len(raw))] = rng.randint(0, 256)
        text = bytes(raw)
        how = "bytes"
    else:
        text = ["[" * 200000, "{}", "[]", "null", "1" * 100000, json.dumps(cfg)[: rng.randint(0, 50)],
                "{\"num_layers\": " + "9" * 4000 + "}", " " * (2 << 20)][rng.randint(0, 8)]
        how = "text"
    with open(path, "wb") as fh:
        fh.write(text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass"))
    return "config " + how


_TASK_TOKENS = ["INC1", "dc1", "", "..", "a/b", "c\\d", "x,y", "a:b", "\x00", "\xff", "\t", "INC" + "9" * 1000,
                "\u00e9", "\r"]


def _task_mutation(rng, path):
    lines = []
    for _ in range(rng.randint(0, 20)):
        lines.append(" ".join(_TASK_TOKENS[rng.randint(0, len(_TASK_TOKENS))] for _ in range(rng.randint(0, 4))))
    data = "\n".join(lines).encode("utf-8", "surrogatepass")
    if rng.randint(0, 4) == 0:
        data = bytes(rng.randint(0, 256) for _ in range(rng.randint(0, 400)))
    with open(path, "wb") as fh:
        fh.write(data)
    return "task lines"


def write_workbook_seed(path):
    import datetime

    from openpyxl import Workbook

    wb = Workbook()
    ws = wb.active
    ws.append(["Incident Number", "Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
               "Incident Status", "Incident Short Description"])
    t = datetime.datetime(2023, 11, 14, 22, 0)
    for i in range(6):
        ws.append(["INC%d" % i, t, t, "ci", "tribe", "Closed", "link down on host%d.nic0.dcn01" % i])
    wb.save(path)
    return path


def _workbook_mutation(rng, path, seed_path):
    import shutil
    import zipfile

    which = rng.randint(0, 4)
    if which == 0:
        from openpyxl import load_workbook

        wb = load_workbook(seed_path)
        ws = wb.active
        for _ in range(rng.randint(1, 6)):
            r, c = rng.randint(1, 8), rng.randint(1, 8)
            ws.cell(row=r, column=c, value=[None, "", "NaT", "x", 1e308, -1, 10 ** 15, "2023-13-45", True,
                                            "=1+1", "\u00e9" * 100][rng.randint(0, 11)])
        wb.save(path)
        return "cell values"
    if which == 1:
        shutil.copyfile(seed_path, path)
        with open(path, "r+b") as fh:
            raw = bytearray(fh.read())
            for _ in range(rng.randint(1, 10)):
                raw[rng.randint(0, len(raw))] = rng.randint(0, 256)
            fh.seek(0)
            fh.write(raw)
        return "bytes flipped"
    if which == 2:
        with open(seed_path, "rb") as fh:
            raw = fh.read()
        with open(path, "wb") as fh:
            fh.write(raw[: rng.randint(0, len(raw))])
        return "truncated"
    # a sheet that inflates far beyond its file
    with zipfile.ZipFile(seed_path) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename.endswith("sheet1.xml"):
                data = data.replace(b"</sheetData>", b"<row r=\"9\">" + b" " * (300 << 20) + b"</row></sheetData>")
            dst.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
    return "inflating sheet"


def make_cases(kind, count, seed, folder):
    """``count`` case files of ``kind`` in ``folder``: a list of (path, description)."""
    rng = np.random.RandomState(seed)
    cases = []
    if kind == "feature":
        base = write_feature_seed(os.path.join(folder, "seed.h5"))
        for i in range(count):
            path = os.path.join(folder, "case%05d.h5" % i)
            aux = os.path.join(folder, "aux%05d" % i)
            os.makedirs(aux, exist_ok=True)
            cases.append((path, _feature_mutations(rng, base, path, aux)))
    elif kind == "config":
        for i in range(count):
            pkg = os.path.join(folder, "case%05d" % i, "pkg")
            os.makedirs(pkg, exist_ok=True)
            for name in ("model.index", "dicts.json"):
                with open(os.path.join(pkg, name), "w") as fh:
                    fh.write("{}")
            path = os.path.join(pkg, "config.json")
            cases.append((path, _config_mutation(rng, path)))
    elif kind == "tasks":
        for i in range(count):
            path = os.path.join(folder, "case%05d.txt" % i)
            cases.append((path, _task_mutation(rng, path)))
    elif kind == "workbook":
        base = write_workbook_seed(os.path.join(folder, "seed.xlsx"))
        for i in range(count):
            path = os.path.join(folder, "case%05d.xlsx" % i)
            cases.append((path, _workbook_mutation(rng, path, base)))
    else:
        raise ValueError("unknown case kind %r (one of %s)" % (kind, ", ".join(KINDS)))
    return cases


# -- the child ----------------------------------------------------------------------------------------


def _read_feature(path):
    import contextlib
    import io

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _feature_file as ff
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel, sparrowin

    with contextlib.redirect_stdout(io.StringIO()):
        out = path + ".pool.h5"
        try:
            sparrowin.merge([path], out)
        finally:
            if os.path.exists(out):
                os.unlink(out)
        caskivel._read_feature_file(path)
        # what the trainer reads
        with ff.open_feature_file(path) as f:
            for name in ("X_train", "Y_train", "X_dev", "Y_dev"):
                ff.read(f, name, kinds=ff.NUMERIC_KINDS)
            ff.read_descriptor(f)


def _read_config(path):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package

    _package.read_config(path)


def _read_tasks(path):
    import contextlib
    import io

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import tessaron

    with contextlib.redirect_stdout(io.StringIO()):
        tessaron.read_task_file(path)


def _read_workbook(path):
    import contextlib
    import io

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import tessaron

    with contextlib.redirect_stdout(io.StringIO()):
        tessaron.read_incidents(path)


def _read_selftest(path):
    # a reader that misbehaves as its file says: the harness's own check
    with open(path) as fh:
        what = fh.read().strip()
    if what == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif what == "hang":
        while True:
            time.sleep(0.01)
    elif what == "memory":
        held = []
        while True:
            held.append(b"x" * (64 << 20))
            time.sleep(0.01)


_READERS = {"feature": _read_feature, "config": _read_config, "tasks": _read_tasks, "workbook": _read_workbook,
            "selftest": _read_selftest}


def _refusal_types():
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._cli import ToolError

    # the tools report these as one line: their own refusals, the restricted loader's, missing files
    return (ToolError, pickle.UnpicklingError, FileNotFoundError)


def _prepare(kind):
    """Imports what the readers of ``kind`` use, once, in the process the cases are forked from."""
    if kind == "feature":
        import h5py  # noqa: F401

        from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (  # noqa: F401
            _feature_file, caskivel, sparrowin)
    elif kind == "config":
        from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package  # noqa: F401
    elif kind in ("tasks", "workbook"):
        import openpyxl  # noqa: F401

        from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import tessaron  # noqa: F401
    _refusal_types()


def _read_case(kind, path):
    """Runs in the child: the reader's verdict on one case ("accepted", "refused" or "error ...")."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the readers' printed lines and the storage library's own reports
    os.dup2(devnull, 2)
    try:
        _READERS[kind](path)
    except MemoryError:
        raise  # the runner's "memory"
    except _refusal_types():
        return "refused"
    except Exception:
        return "error " + " | ".join(traceback.format_exc().strip().splitlines()[-1:])
    return "accepted"


def read_cases(kind, paths, timeout, memory_cap, workers=1):
    """The outcome of reading each of ``paths``, each in its own forked child capped at ``timeout``
    seconds and ``memory_cap`` bytes beyond what this process holds; up to ``workers`` at a time."""
    _prepare(kind)
    outcomes = []
    calls = [(_read_case, (kind, path)) for path in paths]
    for got in child_run.run_all(calls, workers=workers, seconds=timeout, memory=memory_cap):
        if got.status == child_run.RETURNED:
            outcomes.append(got.value)
        elif got.status == child_run.ERROR:
            outcomes.append("error " + got.detail)
        else:
            outcomes.append(str(got))
    return outcomes


def campaign(kind, count, seed=0, timeout=20.0, memory_cap=2 << 30, folder=None, workers=1):
    """Make ``count`` cases of ``kind`` and read them; returns (counts by outcome, bad cases).

    A bad case is (path, description, outcome); case files are kept in ``folder`` when given.
    """
    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="qtz-fuzz-%s-" % kind)
    try:
        cases = make_cases(kind, count, seed, folder)
        outcomes = read_cases(kind, [p for p, _ in cases], timeout, memory_cap, workers)
        counts = {}
        bad = []
        for (path, descr), outcome in zip(cases, outcomes):
            key = outcome.split(" ")[0]
            counts[key] = counts.get(key, 0) + 1
            if key not in GOOD:
                bad.append((path, descr, outcome))
        return counts, bad
    finally:
        if own:
            import shutil

            shutil.rmtree(folder, ignore_errors=True)


# -- forced packaging under kills ---------------------------------------------------------------------


def _package_state(pkg):
    """"old", "new" or a description of a broken package folder."""
    try:
        names = sorted(os.listdir(pkg))
    except OSError as exc:
        return "missing (%s)" % exc.strerror
    if "config.json" not in names:
        return "no config.json (%s)" % ", ".join(names)
    with open(os.path.join(pkg, "config.json")) as fh:
        cfg = json.load(fh)
    base = os.path.basename(cfg["modelfn"])
    wanted = {base + ".index", base + ".meta", base + ".data-00000-of-00001", os.path.basename(cfg["dicts_fn"])}
    if not wanted <= set(names):
        return "files missing: %s" % ", ".join(sorted(wanted - set(names)))
    return "new" if cfg["timefield"] == "new" else "old"


def package_kill_campaign(kills=40, seed=0, folder=None):
    """Run ``caskivel -f`` over an existing package ``kills`` times, killing it at random moments.

    Returns (states seen after the kills, counts), where a state is "old" or "new" for a whole
    package and anything else for a broken one; stale temporaries are removed by the next run.
    """
    import shutil

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="qtz-kill-")
    rng = np.random.RandomState(seed)
    try:
        descr = [["discrete", 6], ["discrete", 7]]
        model, graph = duskarn(4, descr, verbose=False).get_model_graph(
            "train", num_layers=1, cell_size=8, checkpoint_path=os.path.join(folder, "ck"),
            tensorboard_dir=os.path.join(folder, "tb"))
        with graph.as_default():
            model.save(os.path.join(folder, "model"))
        import h5py

        with h5py.File(os.path.join(folder, "f.h5"), "w") as f:
            f.create_dataset("X_train", data=np.zeros((3, 4, 2), dtype=np.int64))
            f.create_dataset("X_train_descr", data=json.dumps(descr))
        with open(os.path.join(folder, "d.json"), "w") as fh:
            fh.write("{}")
        pkg = os.path.join(folder, "pkg")

        def argv(timefield):
            return [sys.executable, "-c", "import sys; from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples."
                    "public_cloud_IA_pipeline import caskivel; sys.exit(caskivel.main(sys.argv[1:]))",
                    "-packdir", pkg, "-feafn", os.path.join(folder, "f.h5"), "-modelfn", os.path.join(folder, "model"),
                    "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v4",
                    "-time_resolution", "60", "-dicts_fn", os.path.join(folder, "d.json"), "-timefield", timefield,
                    "-f"]

        env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
        subprocess.run(argv("old"), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        start = time.perf_counter()
        subprocess.run(argv("new"), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        full = time.perf_counter() - start
        states = []
        for i in range(kills):
            proc = subprocess.Popen(argv("new" if i % 2 else "old"), env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(float(rng.uniform(0.5, 1.0)) * full)
            proc.kill()
            proc.wait()
            states.append(_package_state(pkg))
        counts = {}
        for s in states:
            key = s if s in ("old", "new") else "broken"
            counts[key] = counts.get(key, 0) + 1
        # a last complete run clears what the killed ones left beside the package
        subprocess.run(argv("new"), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        leftovers = [n for n in os.listdir(folder) if n.startswith(".pkg.")]
        return states, counts, leftovers
    finally:
        if own:
            shutil.rmtree(folder, ignore_errors=True)
