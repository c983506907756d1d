"""Reading of the recurrent autoencoder's checkpoints, so that a damaged one is refused in one line.

A checkpoint is a base path with an ".index" file, listing every variable with its type and shape,
and one or more ".data-*" files holding the values. ``read_variables`` reads the index, checks the
sizes the variables declare against the size of the data files (before anything of that size is
allocated) and reads every variable whole, which verifies the checksum the index stores for it: a
data file cut short or altered fails here, with the checkpoint and the variable named.
"""
import glob
import os

from quorin_ts_zove._compat import quiet_tensorflow
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._cli import ToolValueError

# at most this much of a storage library's message is shown in the one-line refusal
_MAX_REASON = 300


class CheckpointError(ToolValueError):
    """A checkpoint that cannot be read, naming it and the reason."""


def _reason(exc):
    """The line of a storage library's message that says what went wrong."""
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    # a graph execution error gives the failing operation, then its reason
    for i, line in enumerate(lines[:-1]):
        if line.startswith("Node: "):
            return lines[i + 1][:_MAX_REASON]
    return (lines[0] if lines else type(exc).__name__)[:_MAX_REASON]


def data_bytes(modelfn):
    """The bytes of the data files of the checkpoint ``modelfn``."""
    return sum(os.path.getsize(p) for p in glob.glob(glob.escape(modelfn) + ".data-*") if os.path.isfile(p))


def _declared_bytes(shape, dtype):
    n = 1
    for d in shape:
        n *= int(d)
    return n * dtype.size


def read_variables(modelfn):
    """Names and shapes of the variables of the checkpoint ``modelfn``, each read whole."""
    index = modelfn + ".index"
    if not os.path.isfile(index):
        raise CheckpointError("ERROR: the checkpoint \"%s\" has no index file %s" % (modelfn, index))
    tf = quiet_tensorflow()
    try:
        reader = tf.compat.v1.train.NewCheckpointReader(modelfn)
        shapes = dict(reader.get_variable_to_shape_map())
        dtypes = dict(reader.get_variable_to_dtype_map())
    except Exception as exc:
        raise CheckpointError("ERROR: the checkpoint index %s cannot be read: %s" % (index, _reason(exc))) from None
    # the values of all variables lie in the data files: a checkpoint that declares more is refused
    # before any variable is read (and allocated)
    declared = sum(_declared_bytes(shapes[name], dtypes[name]) for name in shapes
                   if name in dtypes and dtypes[name].is_numpy_compatible and dtypes[name] != tf.string)
    held = data_bytes(modelfn)
    if declared > held:
        raise CheckpointError("ERROR: the checkpoint \"%s\" declares %d bytes of variables, more than its data "
                              "files hold (%d bytes)" % (modelfn, declared, held))
    for name in sorted(shapes):
        try:
            reader.get_tensor(name)
        except Exception as exc:
            raise CheckpointError("ERROR: the checkpoint \"%s\" cannot be read (variable %s): %s"
                                  % (modelfn, name, _reason(exc))) from None
    return shapes


def load_model(model, graph, modelfn):
    """Load the checkpoint ``modelfn`` into ``model`` (built in ``graph``), after reading it whole; a
    checkpoint that does not fit the model is refused in one line too."""
    tf = quiet_tensorflow()
    read_variables(modelfn)
    with graph.as_default():
        try:
            model.load(modelfn)
        except tf.errors.OpError as exc:
            raise CheckpointError("ERROR: the checkpoint \"%s\" does not load into the model of its package: %s"
                                  % (modelfn, _reason(exc))) from None
