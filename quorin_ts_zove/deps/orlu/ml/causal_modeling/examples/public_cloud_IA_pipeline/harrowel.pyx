# cython: binding=True
"""
Command-line trainer of the autoencoder embedder used in the IA pipeline.
"""
import os
import argparse
import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _cli
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _feature_file as _ff
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import glenmire as scommon
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn
from quorin_ts_zove.utils.atomic_file import atomic_write

DEFAULT_GO_VALUE = -1


class Settings(object):
    """The values of one training run, derived from the parsed options.

    Parameters
    ----------
    None
        Built empty; the trainer sets its attributes (``num_epochs``, ``batch_size``,
        ``cell_size``, ``learning_rate``, the partitions to train and validate on, ...)
        one by one from the options.
    """


def build_parser():
    parser = argparse.ArgumentParser(prog="harrowel", description="Encoder-Decoder Autoencoder Trainer.")
    parser.add_argument("-i", "--inFile", dest="datafn", required=True, metavar="<alertsfn>",
                        help="preprocessed data file in h5 format. Must contain following keys: {"
                             + scommon.TRAINSET_DESCR_KEY + ", " + scommon.TRAINSET_X_KEY + ","
                             + scommon.TRAINSET_Y_KEY + "," + scommon.DEVSET_X_KEY + "," + scommon.DEVSET_Y_KEY + "}")
    parser.add_argument("-rd", "--runDir", dest="run_dir", required=True, metavar="<dir>",
                        help="Base dir for models + checkpoints. An experiment-specific subdir will be created there.")
    parser.add_argument("-ld", "--logDir", dest="log_dir", required=True, metavar="<dir>",
                        help="Base dir for tensorboard logs. An experiment-specific subdir will be created there.")
    parser.add_argument("-lr", "--learningRate", dest="lr", default=0.001, metavar="<float>", help="Learning rate.")
    parser.add_argument("-m", "--modelFile", dest="mdlfn", default=None, metavar="<mdlfn>",
                        help="Load pre-existing model (continue updating it)")
    parser.add_argument("-e", "--numEpochs", dest="num_epochs", required=True, metavar="<int>",
                        help="Number of training epochs over train set")
    parser.add_argument("-exp", "--expPrefix", dest="exp_pref", default="exp_", metavar="<str>",
                        help="String will be prefixed to experiment-specific signature.")
    parser.add_argument("-compress", "--compress", dest="compress_layers", default=None, metavar="<int,int,...>",
                        help="comma-separated layer sizes, e.g., 10,2,10")
    parser.add_argument("-nl", "--numLayers", dest="num_layers", required=True, help="Number of layers.")
    parser.add_argument("-H", "--cellSize", dest="cell_size", required=True, help="Cell size.")
    parser.add_argument("-use_dev_partition", "--use_dev_partition", dest="use_dev_part", action="store_true",
                        help="Use DEV to train instead of TRAIN (which is used to cros-val).")
    parser.add_argument("-train_dev_suffixes", "--train_dev_suffixes", dest="train_dev_suffixes", default=None,
                        metavar="<str, str>",
                        help="Comma-separated list of suffixes identifying partitions within the h5 to train and "
                             "dev onThe suffixes must give valid keys in the h5 when affixed to 'X' and "
                             "'Y'.Example: \"_train,_dev2\"")
    parser.add_argument("-B", "--batchSize", dest="batch_size", default=10, help="Batch size.")
    parser.add_argument("-maxcpt", "--maxCheckpoints", dest="max_checkpoints", default=None,
                        help="This many most recent checkpoints to keep [All]")
    parser.add_argument("-tv", "--tensorboardVerbose", dest="tensorboard_verbose", default=None,
                        help="Pass this int value to tensorboard logger [0]")
    parser.add_argument("-l2", "--l2RegularizerWeight", dest="l2_weight", default=None,
                        help="L2-regularizer weight [0]")
    parser.add_argument("-go", "--goValue", dest="go_value", default=float(DEFAULT_GO_VALUE),
                        help="Initial value to start off the decoder [%.1f]" % float(DEFAULT_GO_VALUE))
    parser.add_argument("-att", "--attHeads", dest="attention_heads", default=None,
                        help="Specify number of attention reader heads [Default 0 == no attention]")
    parser.add_argument("-up", "--usePrevious", dest="use_previous", action="store_true",
                        help="Train with decoder getting previous output as input [Off].")
    parser.add_argument("-up_t", "--usePreviousFromT", dest="use_previous_t", default=None,
                        help="As -up but start using previous from t=<value> (0-based indexing).")
    parser.add_argument("-AL", "--attLayers", dest="att_all_layers", action="store_true",
                        help="Attention will look at all input layers instead of the top [Off].")
    parser.add_argument("-dropout", "--dropout", dest="dropout_str", default=None,
                        help="Comma-separated list of keep probs, corresp. to {inp, state, out}")
    parser.add_argument("-dropout_encdec", "--dropout_encdec", dest="dropout_encdec", action="store_true",
                        help="Apply dropout to both the encoder and the decoder [Off].")
    parser.add_argument("-infofn_exploc", "--infofn_exploc", dest="infofn_exploc", default=None,
                        help="File will be created, containing full directory name pointing to the checkpoints.")
    parser.add_argument("-subsample_train", "--subsample_train", dest="subsample_train_frac", default=None,
                        help="Subsample the trainset randomly to a fraction.")
    parser.add_argument("-subsample_dev", "--subsample_dev", dest="subsample_dev_frac", default=None,
                        help="Subsample the devset randomly to a fraction.")
    parser.add_argument("-v", "--v", dest="verbose", action="store_true", help="Be verbose.")
    return parser


def training_settings(args):
    """The settings of the run, in the order in which the options are read."""
    S = Settings()
    S.num_epochs = _cli.number(args.num_epochs, "-e", int, minimum=0)
    S.datafn = args.datafn
    S.exp_pref = args.exp_pref
    S.batch_size = _cli.number(args.batch_size, "-B", int, minimum=1)
    S.cell_size = _cli.number(args.cell_size, "-H", int, minimum=1)
    S.go_value = _cli.number(args.go_value, "-go", float)
    if S.go_value != DEFAULT_GO_VALUE:
        print("INFO: Using non-default go value of %f" % S.go_value)
    S.what_to_train_on = (scommon.TRAINSET_X_KEY, scommon.TRAINSET_Y_KEY)
    S.what_to_validate_on = (scommon.DEVSET_X_KEY, scommon.DEVSET_Y_KEY)
    S.train_partition_descr = ""
    if args.use_dev_part:
        S.what_to_train_on = (scommon.DEVSET_X_KEY, scommon.DEVSET_Y_KEY)
        S.what_to_validate_on = (scommon.TRAINSET_X_KEY, scommon.TRAINSET_Y_KEY)
        S.train_partition_descr = "_trOnDev"
        print("INFO: Will train on DEV partition!")
    if args.train_dev_suffixes is not None:
        suffixes = [p.strip() for p in args.train_dev_suffixes.split(",")]
        if len(suffixes) != 2:
            raise _cli.ToolValueError("-train_dev_suffixes expects two comma-separated suffixes (got %r)"
                                      % (args.train_dev_suffixes,))
        trsuffix, devsuffix = suffixes
        S.what_to_train_on = ("X" + trsuffix, "Y" + trsuffix)
        S.what_to_validate_on = ("X" + devsuffix, "Y" + devsuffix)
        S.train_partition_descr = "_trOn" + trsuffix[1:].capitalize()
        print("INFO: Will train/dev on " + trsuffix + "/" + devsuffix + " ")
    S.learning_rate = _cli.number(args.lr, "-lr", float, above=0)
    S.num_layers = _cli.number(args.num_layers, "-nl", int, minimum=1)
    S.dec_use_previous = args.use_previous
    S.dec_use_previous_t = 0
    if args.use_previous_t is not None:
        S.dec_use_previous_t = _cli.number(args.use_previous_t, "-up_t", int, minimum=0)
        S.dec_use_previous = True
    S.attention_heads = None
    if args.attention_heads is not None and _cli.number(args.attention_heads, "-att", int) > 0:
        S.attention_heads = _cli.number(args.attention_heads, "-att", int)
    S.att_all_layers = S.num_layers > 1 and args.att_all_layers
    S.dropout_keep_probs = None
    S.dropout_descr = ""
    if args.dropout_str is not None:
        if S.attention_heads is not None:
            raise NotImplementedError("ERROR: Dropout not implemented for Attention EncDec!")
        S.dropout_keep_probs = _cli.numbers(args.dropout_str, "-dropout", minimum=0)
        if len(S.dropout_keep_probs) != 3:
            raise _cli.ToolValueError("ERROR: Dropout keep probs must come in threes. (\"" + args.dropout_str + "\"")
        S.dropout_descr = ("DrOutEncDec" if args.dropout_encdec else "DrOut") + args.dropout_str.replace(",", "_")
    S.compress_ls = None
    S.compress_descr = ""
    if args.compress_layers is not None:
        S.compress_ls = [_cli.number(p, "-compress", int, minimum=1) for p in args.compress_layers.split(",")]
        S.compress_descr = "Compr" + "_".join(str(x) for x in S.compress_ls)
    S.subsample_descr = ""
    if args.subsample_train_frac is not None:
        S.subsample_descr = "TrSubsamp%.2f" % _cli.number(args.subsample_train_frac, "-subsample_train", float)
    # the inputs are at least one wide: a model too large on that alone is refused before any file
    check_model_fits(S, 1, "at least one input")
    return S


def model_weights(num_layers, cell_size, input_width, compress=None):
    """The number of weights of the recurrent autoencoder: an LSTM encoder and decoder of
    ``num_layers`` layers of ``cell_size`` cells over ``input_width`` one-hot inputs, the decoder's
    projection back to the inputs and the dense layers of the state autoencoder (``compress``)."""
    def lstm(inputs):
        return (inputs + cell_size) * 4 * cell_size + 4 * cell_size

    def dense(inputs, outputs):
        return inputs * outputs + outputs

    stack = lstm(input_width) + (num_layers - 1) * lstm(cell_size)
    total = 2 * stack + dense(cell_size, input_width)
    if compress:
        # per layer, one chain for the h and one for the c state, over the states of all layers
        sizes = [cell_size * num_layers if num_layers > 1 else cell_size] + list(compress) + [cell_size]
        total += num_layers * 2 * sum(dense(a, b) for a, b in zip(sizes, sizes[1:]))
    return total


def _input_width(descr):
    """The one-hot inputs of a descriptor's [kind, width] pairs, or None for another form (which the
    model refuses when it is built)."""
    try:
        widths = [w for _, w in descr]
    except (TypeError, ValueError):
        return None
    if not all(isinstance(w, int) and not isinstance(w, bool) and w >= 0 for w in widths):
        return None
    return sum(widths)


# 4-byte floats, each weight held four times in training: the weight, its gradient and the two
# moments of the Adam optimiser
_TRAINING_BYTES_PER_WEIGHT = 4 * 4


def check_model_fits(S, input_width, inputs_text):
    """Refuse, before anything is built, a model whose training cannot fit in memory."""
    n = model_weights(S.num_layers, S.cell_size, input_width, S.compress_ls)
    _cli.check_fits(_TRAINING_BYTES_PER_WEIGHT * n,
                    "training the model of -H %d and -nl %d over %s (%d weights, four 4-byte copies of each)"
                    % (S.cell_size, S.num_layers, inputs_text, n))


def experiment_signature(S, args):
    l2_piece = "noL2" if args.l2_weight is None else "L2%.4f" % _cli.number(args.l2_weight, "-l2", float, minimum=0)
    att_piece = ""
    if S.attention_heads is not None:
        att_piece = "Att" + ("AL" if S.att_all_layers else "") + str(S.attention_heads)
    prev_piece = ""
    if S.dec_use_previous:
        prev_piece = "UsePrev%s" % ("" if S.dec_use_previous_t < 1 else "t%d" % S.dec_use_previous_t)
    return (S.exp_pref + S.subsample_descr + "lr%.4f" % S.learning_rate + "_LS%dx%d" % (S.cell_size, S.num_layers)
            + S.compress_descr + l2_piece + att_piece + prev_piece + "B%d" % S.batch_size
            + S.train_partition_descr + S.dropout_descr)


def run_locations(S, args):
    S.exp_id = experiment_signature(S, args)
    S.run_dir = args.run_dir + "/" + S.exp_id + "/checkpoints"
    S.max_checkpoints = None
    if args.max_checkpoints is not None:
        S.max_checkpoints = _cli.number(args.max_checkpoints, "-maxcpt", int, minimum=1)
    S.tensorboard_dir = args.log_dir if args.log_dir.endswith("/") else args.log_dir + "/"
    S.tensorboard_verbose = 0
    if args.tensorboard_verbose is not None:
        S.tensorboard_verbose = _cli.number(args.tensorboard_verbose, "-tv", int, minimum=0)
        if S.tensorboard_verbose > 4:
            print("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n" % S.tensorboard_verbose)
            S.tensorboard_verbose = 4
    S.log_id = S.exp_id
    S.load_model_fn = args.mdlfn
    if args.infofn_exploc is not None:
        print("INFO: Logging checkpoint and tensorboard location info to file: " + args.infofn_exploc)
        with atomic_write(args.infofn_exploc, "wt") as fh:
            fh.write("Rundir=" + S.run_dir + "\n")
            fh.write("Logdir=" + S.tensorboard_dir + S.log_id + "\n")
    return S


def _shape_text(shape):
    return str(tuple(int(d) for d in shape))


def _fraction(text, option):
    frac = _cli.number(text, option, float)
    if frac < 0:
        raise _cli.ToolValueError("ERROR: %s expects a fraction of at least 0 (got %s)" % (option, text))
    return frac


def _subsample(X, Y, frac, label):
    n = len(X)
    nsub = int(frac * n)
    idx = list(range(n))
    np.random.shuffle(idx)
    sel = idx[:nsub] if nsub < n else idx
    print("INFO Randomly subsampled " + label + " set from " + str(n) + " to " + str(nsub)
          + " samples (fraction %.3f)" % frac)
    return X[sel], Y[sel]


def load_training_data(S, args):
    with _ff.open_feature_file(S.datafn) as f:
        print("INFO: Loading data from %s" % S.datafn)

        def need(names):
            for name in names:
                if not _ff.has(f, name):
                    raise _ff.FeatureFileError("ERROR: the feature file %s (-i) holds no dataset %s" % (S.datafn, name))

        need(S.what_to_train_on)
        S.X_train_dims = _ff.dataset(f, S.what_to_train_on[0]).shape
        if len(S.X_train_dims) != 3:
            raise _cli.ToolRuntimeError("ERROR: input data expected to be a 3d-tensor (found %s)."
                                        % _shape_text(S.X_train_dims))
        S.Y_train_dims = _ff.dataset(f, S.what_to_train_on[1]).shape
        if len(S.Y_train_dims) != 3:
            raise _cli.ToolRuntimeError("ERROR: target data expected to be a 3d-tensor (found %s)."
                                        % _shape_text(S.Y_train_dims))
        need(S.what_to_validate_on)
        S.X_train = _ff.read(f, S.what_to_train_on[0], kinds=_ff.NUMERIC_KINDS)
        S.Y_train = _ff.read(f, S.what_to_train_on[1], kinds=_ff.NUMERIC_KINDS)
        S.X_dev = _ff.read(f, S.what_to_validate_on[0], kinds=_ff.NUMERIC_KINDS)
        S.Y_dev = _ff.read(f, S.what_to_validate_on[1], kinds=_ff.NUMERIC_KINDS)
        S.descr = _ff.read_descriptor(f, scommon.TRAINSET_DESCR_KEY)
    # input and target windows of one partition pair up sample by sample
    for (xname, yname), X, Y in ((S.what_to_train_on, S.X_train, S.Y_train),
                                 (S.what_to_validate_on, S.X_dev, S.Y_dev)):
        if len(X) != len(Y):
            raise _cli.ToolValueError("ERROR: input and target sets differ in size (%s has %d samples, %s has %d)"
                                      % (xname, len(X), yname, len(Y)))
    if args.subsample_dev_frac is not None:
        frac = _fraction(args.subsample_dev_frac, "-subsample_dev")
        S.X_dev, S.Y_dev = _subsample(S.X_dev, S.Y_dev, frac, "DEV")
    if args.subsample_train_frac is not None:
        frac = _fraction(args.subsample_train_frac, "-subsample_train")
        S.X_train, S.Y_train = _subsample(S.X_train, S.Y_train, frac, "TRAIN")
    return S


def train(S, args):
    raw_input_def = S.descr
    raw_inp_seq_len = S.X_train_dims[1]
    raw_out_seq_len = S.Y_train_dims[1]
    if os.path.exists(S.run_dir):
        print("INFO: Using existing dir \"" + S.run_dir + "\"")
    else:
        print("INFO: Creating run dir: \"" + S.run_dir + "\"")
        os.makedirs(S.run_dir)
    aux = S.tensorboard_dir + S.log_id
    if not os.path.exists(aux):
        os.makedirs(aux)
    model_ref = duskarn
    seq2seq_model_type = "attention_rnn" if S.attention_heads is not None else "basic_rnn"
    if S.dropout_keep_probs is not None:
        seq2seq_model_type = "basic_rnn_with_vardropout"
    train_mode = "predict" if S.dec_use_previous else "train"
    rmdl = model_ref(raw_inp_seq_len, raw_input_def, verbose=True if args.verbose else False,
                     l2_weight=args.l2_weight, go_value=S.go_value, seq2seq_model=seq2seq_model_type,
                     num_att_heads=S.attention_heads, att_look_at_all_layers=S.att_all_layers,
                     hidden_state_ae_layers=S.compress_ls, out_seq_len=raw_out_seq_len)
    if S.dropout_keep_probs is None:
        input_keep_prob = state_keep_prob = output_keep_prob = 1.0
    else:
        input_keep_prob, state_keep_prob, output_keep_prob = S.dropout_keep_probs
    seq_model, graph = rmdl.get_model_graph(train_mode, num_layers=S.num_layers, cell_size=S.cell_size,
                                            checkpoint_path=S.run_dir, learning_rate=S.learning_rate,
                                            tensorboard_verbose=S.tensorboard_verbose,
                                            max_checkpoints=S.max_checkpoints, tensorboard_dir=S.tensorboard_dir,
                                            use_previous_from_t=S.dec_use_previous_t,
                                            input_keep_prob=input_keep_prob, state_keep_prob=state_keep_prob,
                                            output_keep_prob=output_keep_prob,
                                            apply_encoder_dropout=args.dropout_encdec)
    if S.load_model_fn:
        with graph.as_default():
            seq_model.load(S.load_model_fn)
        print("INFO: loading pre-existing model from %s" % S.load_model_fn)
    print("\n" + "=" * 33 + "\nINFO: Starting training. Parameters as follows:\nCellsize=%d\nNumLayers=%d\n"
          "Batchsize=%d\nNum epochs=%d\nLearning rate=%f"
          % (S.cell_size, S.num_layers, S.batch_size, S.num_epochs, S.learning_rate))
    if S.load_model_fn is not None:
        print("Starting point=%s" % S.load_model_fn)
    if args.max_checkpoints is not None:
        print("Will only keep most recent %d checkpoints (per option)" % int(args.max_checkpoints))
    if S.compress_ls is not None:
        print("Compress network active (sizes=%s)" % S.compress_descr)
    print("\n")
    raw_x_train_feed = rmdl.create_input_feed_list(raw_input_def, S.X_train)
    raw_x_dev_feed = rmdl.create_input_feed_list(raw_input_def, S.X_dev)
    raw_y_train_feed = rmdl.create_input_feed_list(raw_input_def, S.Y_train)
    raw_y_dev_feed = rmdl.create_input_feed_list(raw_input_def, S.Y_dev)
    with graph.as_default():
        seq_model.fit(raw_x_train_feed + raw_y_train_feed + raw_y_train_feed, None, n_epoch=S.num_epochs,
                      shuffle=False, validation_set=(raw_x_dev_feed + raw_y_dev_feed + raw_y_dev_feed, []),
                      show_metric=True, batch_size=S.batch_size, run_id=S.log_id)
    print("INFO: Training completed. Locations:\nModel dir = " + S.run_dir + "\nLog dir = " + S.tensorboard_dir)
    return seq_model, graph


def run(args):
    S = training_settings(args)
    run_locations(S, args)
    load_training_data(S, args)
    width = _input_width(S.descr)
    if width is not None:
        check_model_fits(S, width, "the %d one-hot inputs of %s" % (width, S.datafn))
    S.model, S.graph = train(S, args)
    return S


def main(argv=None):
    """Run the trainer on ``argv`` (the process's arguments when None); returns the exit status."""
    return _cli.run_tool("harrowel", build_parser(), run, argv)
