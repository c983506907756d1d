# cython: binding=True
"""
Packages the files and configuration needed to run the incident-alert pipeline: a trained
checkpoint of the recurrent autoencoder, the dicts file of its feature file and the package's
"config.json". The incident search-and-rank runner requires such a package.
"""
import argparse
import h5py  # no-cython-lint (feature files are read through the checked reader)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
    TRAINSET_X_KEY,
    TRAINSET_DESCR_KEY,
)
import os
import shutil
import glob
import json

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _checkpoint
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _cli
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _dicts_pair
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _feature_file as _ff
from quorin_ts_zove.utils.atomic_file import atomic_dir, fsync_path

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
    """The shape of the training windows, the input descriptor and the dicts identity (None for a
    file written without one) of a feature file."""
    with _ff.open_feature_file(feafn) as f:
        if not _ff.has(f, TRAINSET_X_KEY):
            raise _cli.ToolAssertionError("no dataset %s in the feature file %s" % (TRAINSET_X_KEY, feafn))
        shape = _ff.dataset(f, TRAINSET_X_KEY).shape
        descr = _ff.read_descriptor(f, TRAINSET_DESCR_KEY)
        digest = _dicts_pair.stored_digest(f)
    return shape, descr, digest


# -- the checkpoint's variables ----------------------------------------------------------------------

# the recurrent autoencoder's encoder cells: one LSTM kernel per layer, [inputs + cell, 4 x cell]
_ENCODER_SCOPE = "basic_rnn_seq2seq/rnn/"
_KERNEL = "/kernel"


def checkpoint_variables(modelfn):
    """Names and shapes of the variables that the checkpoint ``modelfn`` stores, every one read whole:
    a checkpoint whose data cannot be read is not packaged."""
    return _checkpoint.read_variables(modelfn)


def trained_settings(variables):
    """(num_layers, cell_size, trained with L2) of the recurrent autoencoder whose variables are given."""
    kernels = sorted(n for n in variables if n.startswith(_ENCODER_SCOPE) and n.endswith(_KERNEL)
                     and "lstm_cell" in n and not n.startswith("Adam"))
    if not kernels:
        return None
    shapes = [variables[n] for n in kernels]
    if any(len(sh) != 2 or sh[1] % 4 for sh in shapes):
        return None
    cell_sizes = {sh[1] // 4 for sh in shapes}
    if len(cell_sizes) != 1:
        return None
    # an L2 penalty adds the regularisation terms to the loss, whose running average is stored
    with_l2 = any(n.split("/")[-2:] == ["Total_Loss", "moving_avg"] or n.endswith("Total_Loss/moving_avg")
                  for n in variables)
    return len(kernels), cell_sizes.pop(), with_l2


def check_settings_against_checkpoint(modelfn, num_layers, cell_size, l2_weight):
    """Refuse settings that do not describe the model the checkpoint ``modelfn`` holds."""
    variables = checkpoint_variables(modelfn)
    found = trained_settings(variables)
    if found is None:
        raise _cli.ToolValueError("ERROR: the checkpoint \"%s\" holds no recurrent autoencoder (no encoder LSTM "
                                  "kernels under %s)" % (modelfn, _ENCODER_SCOPE))
    layers, cells, with_l2 = found
    if num_layers != layers:
        raise _cli.ToolValueError("ERROR: -num_layers %s does not match the checkpoint \"%s\", which holds %d "
                                  "layers" % (num_layers, modelfn, layers))
    if cell_size != cells:
        raise _cli.ToolValueError("ERROR: -cell_size %s does not match the checkpoint \"%s\", which holds cells of "
                                  "size %d" % (cell_size, modelfn, cells))
    packaged_l2 = bool(l2_weight) and l2_weight > 0
    if packaged_l2 != with_l2:
        raise _cli.ToolValueError("ERROR: -l2_weight %s does not match the checkpoint \"%s\", which was trained %s"
                                  % (l2_weight, modelfn, "with an L2 penalty" if with_l2 else "without L2 (0)"))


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


def _copy_into(src, folder):
    """Copy ``src`` with its permission bits and times into the new package ``folder`` under its base name."""
    shutil.copy2(src, os.path.join(folder, os.path.basename(src)))


def assemble_config_and_package_all(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version,
                                    time_resolution, dicts_fn, timefield, force=False):
    # every input is checked before the package directory is touched
    shape, descr, dicts_digest = _read_feature_file(feafn)
    fea_dim = len(descr)
    seq_len = shape[1]
    model_files = _model_files(modelfn)
    if not model_files:
        raise FileNotFoundError("ERROR: No model files found for the checkpoint \"%s\" (expected files such as "
                                "%s.index, %s.meta and %s.data-*)" % (modelfn, modelfn, modelfn, modelfn))
    if not os.path.isfile(dicts_fn):
        raise FileNotFoundError("ERROR: Dicts file \"%s\" not found" % dicts_fn)
    if dicts_digest is not None and _dicts_pair.digest_file(dicts_fn) != dicts_digest:
        raise _cli.ToolValueError("ERROR: Dicts file \"%s\" is not the one the feature file \"%s\" was encoded "
                                  "with (the feature file records another %s)"
                                  % (dicts_fn, feafn, _dicts_pair.DICTS_ID_ATTR))
    # the settings must describe the model the checkpoint holds, or its reader fails later
    check_settings_against_checkpoint(modelfn, num_layers, cell_size, l2_weight)

    if os.path.exists(package_dir) and len(os.listdir(package_dir)) > 0:
        if not force:
            raise _cli.ToolRuntimeError("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" "
                                        "to force)" % package_dir)
        refusal = _removal_refusal(package_dir, [feafn, dicts_fn] + model_files)
        if refusal is not None:
            raise _cli.ToolRuntimeError("ERROR: Package directory \"%s\" will not be removed: %s."
                                        % (package_dir, refusal))
        print("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)" % package_dir)

    print("INFO: Creating target directory:  " + package_dir)
    parent = os.path.dirname(os.path.abspath(package_dir))
    os.makedirs(parent, exist_ok=True)
    publish_package_dir = "." + "/" + os.path.basename(os.path.normpath(package_dir))
    origin_info = ""

    print("INFO: Reading feature file:  " + feafn)
    print("INFO: Determined seq_len=" + str(seq_len) + ", fea_dim=" + str(fea_dim) + ", and descr=" + str(descr))

    # the new package is built in a folder beside the target and swapped in whole, so the target
    # is always the old or the new package
    with atomic_dir(package_dir) as building:
        model_base = os.path.basename(modelfn)
        print("INFO: Copying model files...")
        for fn in model_files:
            print("INFO:\t\t" + fn + " --> " + package_dir)
            _copy_into(fn, building)
        packaged_modelfn = publish_package_dir + "/" + model_base
        origin_info += "Original model location: " + modelfn + "; "

        dicts_base = os.path.basename(dicts_fn)
        print("INFO: Copying dict file...")
        print("INFO:\t\t" + dicts_base + " --> " + package_dir)
        _copy_into(dicts_fn, building)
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
        config_path = os.path.join(building, CONFIG_FN)
        with open(config_path, "wt") as fh:
            fh.write(text)
        fsync_path(config_path)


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
    num_layers = _cli.number(args.num_layers, "-num_layers", int, minimum=1)
    cell_size = _cli.number(args.cell_size, "-cell_size", int, minimum=1)
    l2_weight = _cli.number(args.l2_weight, "-l2_weight", float, minimum=0)
    time_resolution = _cli.number(args.time_resolution, "-time_resolution", int, minimum=1)
    call_args = (args.package_dir, args.feafn, args.modelfn, num_layers, cell_size, l2_weight, args.encoder_version,
                 time_resolution, args.dicts_fn, args.timefield)
    assemble_config_and_package_all(*call_args, force=args.force)
    print("INFO: Packaging completed successfully. Package directory: %s" % args.package_dir)


def main(argv=None):
    """Run the packager on ``argv`` (the process's arguments when None); returns the exit status."""
    return _cli.run_tool("caskivel", build_parser(), run, argv)
