# cython: binding=True
"""
Packages the files and configuration needed to run the incident-alert pipeline: a trained
checkpoint of the recurrent autoencoder, the dicts file of its feature file and the package's
"config.json". The incident search-and-rank runner requires such a package.
"""
import argparse
import h5py
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
    TRAINSET_X_KEY,
    TRAINSET_DESCR_KEY,
)
import os
import shutil
import glob
import json
import sys
import uuid

from quorin_ts_zove.utils.atomic_file import atomic_write

CONFIG_FN = "config.json"


def _real(path):
    return os.path.realpath(os.path.abspath(os.fsdecode(os.fspath(path))))


def _is_within(path, folder):
    """True when ``path`` is ``folder`` or lies beneath it (both resolved)."""
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:
        return False


def _model_files(modelfn):
    """The checkpoint files of the base path ``modelfn``: its name followed by "." and an extension.

    The base path is matched literally (wildcard characters in it stand for themselves), and a
    checkpoint of another step whose number merely begins with the same digits is not taken.
    """
    found = glob.glob(glob.escape(modelfn) + ".*")
    return [p for p in found if os.path.isfile(p)]


def _read_feature_file(feafn):
    """The shape of the training windows and the input descriptor of a feature file."""
    with h5py.File(feafn, "r") as f:
        if TRAINSET_X_KEY not in f:
            raise AssertionError("no dataset %s in the feature file %s" % (TRAINSET_X_KEY, feafn))
        shape = f[TRAINSET_X_KEY].shape
        raw = f[TRAINSET_DESCR_KEY][()]
    if isinstance(raw, bytes):
        raw = raw.decode("utf-8")
    return shape, json.loads(raw)


def _removal_refusal(package_dir, inputs):
    """Why the directory ``package_dir`` must not be removed, or None when it may."""
    target = _real(package_dir)
    if target == os.path.dirname(target):
        return "it is the root of the file system"
    home = _real(os.path.expanduser("~"))
    if _is_within(home, target):
        return "it is the home folder or one of its parents"
    if _is_within(_real(os.getcwd()), target):
        return "it is the working directory or one of its parents"
    for p in inputs:
        if _is_within(_real(p), target):
            return "it holds the input file " + p
    return None


def _copy_into(src, package_dir):
    """Copy ``src`` with its permission bits and times into ``package_dir`` under its base name.

    The copy is made beside its target and renamed over it when complete.
    """
    base = os.path.basename(src)
    dst = os.path.join(package_dir, base)
    tmp = os.path.join(package_dir, ".{0}.{1}.tmp".format(base, uuid.uuid4().hex))
    try:
        shutil.copy2(src, tmp)
        os.replace(tmp, dst)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def assemble_config_and_package_all(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version,
                                    time_resolution, dicts_fn, timefield, force=False):
    # every input is checked before the package directory is touched
    shape, descr = _read_feature_file(feafn)
    fea_dim = len(descr)
    seq_len = shape[1]
    model_files = _model_files(modelfn)
    if not model_files:
        raise FileNotFoundError("ERROR: No model files found for the checkpoint \"%s\" (expected files such as "
                                "%s.index, %s.meta and %s.data-*)" % (modelfn, modelfn, modelfn, modelfn))
    if not os.path.isfile(dicts_fn):
        raise FileNotFoundError("ERROR: Dicts file \"%s\" not found" % dicts_fn)

    if os.path.exists(package_dir) and len(os.listdir(package_dir)) > 0:
        if not force:
            raise RuntimeError("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" to force)"
                               % package_dir)
        refusal = _removal_refusal(package_dir, [feafn, dicts_fn] + model_files)
        if refusal is not None:
            raise RuntimeError("ERROR: Package directory \"%s\" will not be removed: %s." % (package_dir, refusal))
        print("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)" % package_dir)
        shutil.rmtree(package_dir)

    print("INFO: Creating target directory:  " + package_dir)
    os.makedirs(package_dir, exist_ok=True)
    publish_package_dir = "." + "/" + os.path.basename(os.path.normpath(package_dir))
    origin_info = ""

    print("INFO: Reading feature file:  " + feafn)
    print("INFO: Determined seq_len=" + str(seq_len) + ", fea_dim=" + str(fea_dim) + ", and descr=" + str(descr))

    model_base = os.path.basename(modelfn)
    print("INFO: Copying model files...")
    for fn in model_files:
        print("INFO:\t\t" + fn + " --> " + package_dir)
        _copy_into(fn, package_dir)
    packaged_modelfn = publish_package_dir + "/" + model_base
    origin_info += "Original model location: " + modelfn + "; "

    dicts_base = os.path.basename(dicts_fn)
    print("INFO: Copying dict file...")
    print("INFO:\t\t" + dicts_base + " --> " + package_dir)
    _copy_into(dicts_fn, package_dir)
    packaged_dicts_fn = publish_package_dir + "/" + dicts_base
    origin_info += "Original dictsfn location: " + dicts_fn + "; "
    origin_info += "Original feature file location: " + feafn + "; "

    config = {
        "modelfn": packaged_modelfn,
        "num_layers": num_layers,
        "cell_size": cell_size,
        "seq_length": seq_len,
        "l2_weight": l2_weight,
        "fea_dim": fea_dim,
        "encoder_version": encoder_version,
        "timefield": timefield,
        "fea_descr": descr,
        "time_resolution": time_resolution,
        "dicts_fn": packaged_dicts_fn,
        "origin_info": origin_info,
    }
    text = json.dumps(config, indent=4)
    with atomic_write(os.path.join(package_dir, CONFIG_FN), "wt") as fh:
        fh.write(text)


def build_parser():
    parser = argparse.ArgumentParser(prog="caskivel", description="Autoencoder Model Packager ")
    parser.add_argument("-packdir", "--packdir", dest="package_dir", required=True, metavar="<dir>",
                        help="Directory to package all files (will be created, must not be occupied). ")
    parser.add_argument("-feafn", "--feafn", dest="feafn", required=True, metavar="<fn>",
                        help="H5 feature file used to train the model (will not be packaged, used for info)")
    parser.add_argument("-modelfn", "--modelfn", dest="modelfn", required=True, metavar="<fn>",
                        help="TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: "
                             "\"path/checkpoints-3999\" which matches three files (.index, .meta, .data)")
    parser.add_argument("-num_layers", "--num_layers", dest="num_layers", required=True, metavar="<int>",
                        help="Number of LSTM layers in the model.")
    parser.add_argument("-cell_size", "--cell_size", dest="cell_size", required=True, metavar="<int>",
                        help="LSTM cell size of the trained model.")
    parser.add_argument("-l2_weight", "--l2_weight", dest="l2_weight", required=True, metavar="<float>",
                        help="L2 penalty used to train the model.")
    parser.add_argument("-encoder_version", "--encoder_version", dest="encoder_version", required=True,
                        metavar="<str>", help="Version of the feature encoder. Value of the -v option used with the "
                                              "trainer.")
    parser.add_argument("-time_resolution", "--time_resolution", dest="time_resolution", required=True,
                        metavar="<int>", help="Duration of one time step in seconds (as used in training).")
    parser.add_argument("-dicts_fn", "--dicts_fn", dest="dicts_fn", required=True, metavar="<fn>",
                        help="Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)")
    parser.add_argument("-timefield", "--timefield", dest="timefield", required=True, metavar="<str>",
                        help="Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')")
    parser.add_argument("-f", "--force", dest="force", action="store_true",
                        help="Forces overwriting existing directories.")
    return parser


def run(args):
    """Convert the option texts and build the package; returns nothing."""
    call_args = (args.package_dir, args.feafn, args.modelfn, int(args.num_layers), int(args.cell_size),
                 float(args.l2_weight), args.encoder_version, int(args.time_resolution), args.dicts_fn,
                 args.timefield)
    assemble_config_and_package_all(*call_args, force=args.force)
    print("INFO: Packaging completed successfully. Package directory: %s" % args.package_dir)


def main(argv=None):
    """Run the packager on ``argv`` (the process's arguments when None); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return exc.code
    try:
        run(args)
    except Exception as exc:
        print("%s: %s" % (type(exc).__name__, exc), file=sys.stderr)
        return 1
    return 0
