import os

import h5py
import numpy as np
import pytest

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.harrowel as hw

from .conftest import write_fof

REQ = ["-i", "f.h5", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "32"]


def _settings(*extra):
    args = hw.build_parser().parse_args(REQ + list(extra))
    S = hw.training_settings(args)
    return S, args


def test_defaults_and_help(capsys):
    args = hw.build_parser().parse_args(REQ)
    assert (args.lr, args.exp_pref, args.batch_size, args.go_value) == (0.001, "exp_", 10, -1.0)
    assert not (args.use_dev_part or args.use_previous or args.att_all_layers or args.verbose)
    assert args.mdlfn is None and args.compress_layers is None
    assert hw.build_parser().parse_args(REQ + ["-go", "-0.5", "-B", "32"]).go_value == "-0.5"
    assert hw.main(["--help"]) == 0
    out = capsys.readouterr().out.replace("\n", " ")
    assert "{X_train_descr, X_train,Y_train,X_dev,Y_dev}" in " ".join(out.split())
    assert "[-1.0]" in out
    assert hw.main(REQ + ["-v", "1"]) == 2
    assert hw.main([a for a in REQ if a not in ("-H", "32")]) == 2


@pytest.mark.parametrize("extra, signature", [
    ([], "exp_lr0.0010_LS32x1noL2B10"),
    (["-use_dev_partition"], "exp_lr0.0010_LS32x1noL2B10_trOnDev"),
    (["-exp", "run_", "-subsample_train", "0.5", "-lr", "0.0005", "-H", "64", "-nl", "2", "-compress", "10,2,10",
      "-l2", "0.001", "-att", "4", "-AL", "-up_t", "3", "-B", "32", "-train_dev_suffixes", "_train,_test"],
     "run_TrSubsamp0.50lr0.0005_LS64x2Compr10_2_10L20.0010AttAL4UsePrevt3B32_trOnTrain"),
    (["-l2", "0", "-up"], "exp_lr0.0010_LS32x1L20.0000UsePrevB10"),
    (["-att", "2", "-AL"], "exp_lr0.0010_LS32x1noL2Att2B10"),
    (["-dropout", "0.5, 0.8,0.5", "-dropout_encdec"], "exp_lr0.0010_LS32x1noL2B10DrOutEncDec0.5_ 0.8_0.5"),
    (["-train_dev_suffixes", " _a , _b "], "exp_lr0.0010_LS32x1noL2B10_trOnA"),
])
def test_experiment_signature(extra, signature):
    S, args = _settings(*extra)
    assert hw.experiment_signature(S, args) == signature


def test_partition_choice_and_lines(capsys):
    S, _ = _settings("-use_dev_partition", "-train_dev_suffixes", "_train,_test", "-go", "0")
    assert S.what_to_train_on == ("X_train", "Y_train") and S.what_to_validate_on == ("X_test", "Y_test")
    assert capsys.readouterr().out.splitlines() == ["INFO: Using non-default go value of 0.000000",
                                                    "INFO: Will train on DEV partition!",
                                                    "INFO: Will train/dev on _train/_test "]


@pytest.mark.parametrize("extra, exc, text", [
    (["-dropout", "0.5,0.5"], ValueError, 'ERROR: Dropout keep probs must come in threes. ("0.5,0.5"'),
    (["-dropout", "0.9,0.9,0.9", "-att", "2"], NotImplementedError, "ERROR: Dropout not implemented for Attention"),
    (["-train_dev_suffixes", "_a"], ValueError, ""),
    (["-B", "2.5"], ValueError, ""),
])
def test_setting_refusals(extra, exc, text):
    with pytest.raises(exc, match=None if not text else text.replace("(", r"\(").replace(".", r"\.")):
        _settings(*extra)


def test_locations_and_info_file(tmp_path, capsys):
    info = tmp_path / "loc.txt"
    S, args = _settings("-tv", "9", "-maxcpt", "3", "-infofn_exploc", str(info))
    hw.run_locations(S, args)
    assert S.run_dir == "runs/exp_lr0.0010_LS32x1noL2B10/checkpoints" and S.tensorboard_dir == "logs/"
    assert (S.tensorboard_verbose, S.max_checkpoints) == (4, 3)
    assert "\n\nWARNING: capping -tv value 9 to 4 - max. supported by tflearn\n\n\n" in capsys.readouterr().out
    assert info.read_text() == ("Rundir=runs/exp_lr0.0010_LS32x1noL2B10/checkpoints\n"
                                "Logdir=logs/exp_lr0.0010_LS32x1noL2B10\n")


def _h5(path, **datasets):
    with h5py.File(path, "w") as f:
        for k, v in datasets.items():
            f.create_dataset(k, data=v)
    return str(path)


def _load(path, *extra):
    S, args = _settings("-i", path, *extra)
    return hw.load_training_data(S, args)


def test_loading_checks_and_subsampling(tmp_path, capsys):
    X = np.arange(10 * 3 * 2).reshape(10, 3, 2)
    good = _h5(tmp_path / "g.h5", X_train=X, Y_train=X, X_dev=X[:4], Y_dev=X[:4], X_train_descr='[["discrete", 9]]')
    S = _load(good, "-subsample_train", "0.25", "-subsample_dev", "1")
    assert S.X_train.shape == (2, 3, 2) and S.X_train_dims == (10, 3, 2) and S.descr == [["discrete", 9]]
    np.testing.assert_array_equal(S.X_train, S.Y_train)
    assert sorted(S.X_dev[:, 0, 0].tolist()) == sorted(X[:4, 0, 0].tolist())
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2:] == ["INFO Randomly subsampled DEV set from 4 to 4 samples (fraction 1.000)",
                          "INFO Randomly subsampled TRAIN set from 10 to 2 samples (fraction 0.250)"]
    with pytest.raises(ValueError, match="-subsample_train expects a fraction of at least 0"):
        _load(good, "-subsample_train", "-0.5")
    flat = _h5(tmp_path / "f.h5", X_train=np.zeros([1200, 20]), Y_train=np.zeros([1200, 20]))
    with pytest.raises(RuntimeError, match=r"^ERROR: input data expected to be a 3d-tensor \(found \(1200, 20\)\)\.$"):
        _load(flat)
    uneven = _h5(tmp_path / "u.h5", X_train=X, Y_train=X[:7], X_dev=X, Y_dev=X, X_train_descr="[]")
    with pytest.raises(ValueError, match="X_train has 10 samples, Y_train has 7"):
        _load(uneven)


def test_unbuilt_model_types_stop_after_the_directories(feature_files, tmp_path, capsys):
    _, first, _ = feature_files
    rd, ld = tmp_path / "runs", tmp_path / "logs"
    rc = hw.main(["-i", first, "-rd", str(rd), "-ld", str(ld), "-e", "1", "-nl", "1", "-H", "4", "-att", "2"])
    err = capsys.readouterr().err
    assert rc == 1 and "Unknown seq2seq model requested attention_rnn" in err
    assert (rd / "exp_lr0.0010_LS4x1noL2Att2B10" / "checkpoints").is_dir()
    assert (ld / "exp_lr0.0010_LS4x1noL2Att2B10").is_dir()


def test_end_to_end_extract_merge_train(feature_files, tmp_path, capsys):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import sparrowin

    _, first, second = feature_files
    pool = str(tmp_path / "pool.h5")
    assert sparrowin.main(["-i", write_fof(tmp_path / "fof", [first, second]), "-o", pool]) == 0
    rd, ld, info = tmp_path / "runs", tmp_path / "logs", tmp_path / "where.txt"
    rc = hw.main(["-i", pool, "-rd", str(rd), "-ld", str(ld), "-e", "1", "-nl", "1", "-H", "8", "-B", "16",
                  "-lr", "0.01", "-l2", "0.001", "-infofn_exploc", str(info)])
    text, err = capsys.readouterr()
    assert rc == 0, err
    exp = "exp_lr0.0100_LS8x1L20.0010B16"
    assert "INFO: Training completed. Locations:\nModel dir = %s/%s/checkpoints\nLog dir = %s/" % (rd, exp, ld) in text
    assert "Learning rate=0.010000" in text
    with h5py.File(pool, "r") as f:
        steps = -(-f["X_train"].shape[0] // 16)
    saved = os.listdir(rd / exp)
    assert "checkpoints-%d.index" % steps in saved and "checkpoints" in saved
    assert info.read_text().splitlines() == ["Rundir=%s/%s/checkpoints" % (rd, exp), "Logdir=%s/%s" % (ld, exp)]
    assert os.listdir(ld / exp)  # tensorboard summaries
    # a second run continues from the checkpoint of the first
    rc = hw.main(["-i", pool, "-rd", str(rd), "-ld", str(ld), "-e", "1", "-nl", "1", "-H", "8", "-B", "16",
                  "-lr", "0.01", "-l2", "0.001", "-m", str(rd / exp / ("checkpoints-%d" % steps))])
    text, err = capsys.readouterr()
    assert rc == 0, err
    assert 'INFO: Using existing dir "' in text and "INFO: loading pre-existing model from " in text


def test_previous_output_training_with_two_layers_and_compression(feature_files, tmp_path, capsys):
    _, first, _ = feature_files
    rd, ld = tmp_path / "runs", tmp_path / "logs"
    rc = hw.main(["-i", first, "-rd", str(rd), "-ld", str(ld), "-e", "1", "-nl", "2", "-H", "6", "-B", "64",
                  "-up_t", "2", "-AL", "-compress", "6,3,6", "-maxcpt", "1", "-v"])
    text, err = capsys.readouterr()
    assert rc == 0, err
    exp = "exp_lr0.0010_LS6x2Compr6_3_6noL2UsePrevt2B64"
    assert "INFO: using decoder inputs (GT) for time slot t=1" in text
    assert "INFO: using previous decoder output for time slot t=2" in text
    assert "Compress network active (sizes=Compr6_3_6)" in text
    assert "Will only keep most recent 1 checkpoints (per option)" in text
    assert any(p.endswith(".index") for p in os.listdir(rd / exp))


@pytest.mark.parametrize("layers, cells, descr, compress", [
    (1, 8, [["discrete", 5]], None),
    (2, 6, [["discrete", 3], ["discrete", 7]], None),
    (3, 4, [["discrete", 2]] * 3, None),
    (1, 8, [["discrete", 4], ["discrete", 2]], [5, 2, 5]),
    (2, 4, [["discrete", 6]], [3]),
])
def test_the_weight_count_is_that_of_the_built_model(layers, cells, descr, compress):
    """The count that refuses a model too large to hold, against the trainable variables of the graph."""
    import tensorflow as tf

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

    ae = duskarn(4, descr, verbose=False, hidden_state_ae_layers=compress)
    _, graph = ae.get_model_graph("train", num_layers=layers, cell_size=cells, checkpoint_path="/dev/null",
                                  tensorboard_dir="/dev/null")
    with graph.as_default():
        built = sum(int(np.prod(v.shape)) for v in tf.compat.v1.trainable_variables())
    assert hw.model_weights(layers, cells, sum(w for _, w in descr), compress) == built
