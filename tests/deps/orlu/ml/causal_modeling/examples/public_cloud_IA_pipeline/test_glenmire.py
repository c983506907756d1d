import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.glenmire as gm  # noqa: E402


def test_constants_shared_with_the_feature_files():
    names = [n for n in dir(gm) if n.isupper()]
    assert len(names) == 33
    assert (gm.TRAINSET_X_KEY, gm.TRAINSET_Y_KEY, gm.TRAINSET_DESCR_KEY, gm.DEVSET_X_KEY, gm.DEVSET_Y_KEY) == \
        ("X_train", "Y_train", "X_train_descr", "X_dev", "Y_dev")
    assert gm.TESTSET_SIMID == "testset_simid" and gm.METASET_JID == "metaset_jrnlid" and gm.ZEROPAD_TOKEN == -1
    assert gm.__doc__ == " Useful routines for the Incident-Alert Pipeline and Demo "


@pytest.mark.parametrize("descr, emb, proj, expected", [
    ([("discrete", 10), ("discrete", 20)], [8, 4], None, [("emb", 10, 8), ("emb", 20, 4)]),
    ([("discrete", 10), ("discrete", 20)], [8, 4, 16], None, [("emb", 10, 8), ("emb", 20, 4)]),
    ([], [], None, []),
    ([("discrete", 10), ("vector", 5), ("discrete", 7)], [8, 6], [3], [("emb", 10, 8), ("vec", 5, 3), ("emb", 7, 6)]),
    ([("vector", 5), ("vector", 2)], [], [3], [("vec", 5, 3), ("vec", 2, None)]),
    ([("other", 5), ["discrete", 10, "x"]], [8], None, [("emb", 10, 8)]),
])
def test_generate_data_definition(descr, emb, proj, expected):
    assert gm.generate_data_definition(descr, emb, proj) == expected


def test_generate_data_definition_errors():
    descr = [("discrete", 10), ("discrete", 20), ("discrete", 30)]
    with pytest.raises(RuntimeError) as err:
        gm.generate_data_definition(descr, [8, 4])
    assert str(err.value) == ("ERROR: count of embedding dims (8,4) does not match source data "
                              "'discrete/10, discrete/20, discrete/30'")
    with pytest.raises(RuntimeError):
        gm.generate_data_definition(descr, [8, None, 4])
    for bad in ([("discrete",)], [("discrete", 10.0)]):
        with pytest.raises(AssertionError):
            gm.generate_data_definition(bad, [8])


def test_total_input_dim():
    assert gm.get_total_input_dim([]) == 0
    assert gm.get_total_input_dim([("emb", 10, 8), ("vec", 5, 3)]) == 11
    with pytest.raises(ValueError):
        gm.get_total_input_dim([("discrete", 10)])


@pytest.fixture
def X():
    return np.random.RandomState(0).rand(30, 4) + 0.1


def test_scatter_writes_image_with_axes_swapped(tmp_path, X):
    out = tmp_path / "scatter.png"
    gm.show_3D_scatter(X, title="t", which_norm="log", filename=str(out))
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    ax = plt.gcf().axes[0]
    assert ax.get_title() == "t"
    (coll,) = ax.collections
    xs, ys, zs = coll._offsets3d
    np.testing.assert_allclose(xs, X[:, 2])
    np.testing.assert_allclose(zs, X[:, 0])
    assert isinstance(coll.norm, matplotlib.colors.LogNorm)
    assert plt.rcParams["image.cmap"] == "jet" and list(plt.rcParams["figure.figsize"]) == [10, 8]
    plt.close("all")


@pytest.mark.parametrize("norm", [None, "linear", "LOG"])
def test_scatter_linear_norm_otherwise(X, norm):
    gm.show_3D_scatter(X, which_norm=norm)
    (coll,) = plt.gcf().axes[0].collections
    assert type(coll.norm) is matplotlib.colors.Normalize
    plt.close("all")


def test_color_scatter_groups_every_label_and_wraps_colours(tmp_path, X):
    ncolours = len(plt.rcParams["axes.prop_cycle"].by_key()["color"])
    labels = np.arange(30) % (ncolours + 2)  # more labels than colours in the cycle
    labels[0] = -1  # never drawn
    out = tmp_path / "groups.png"
    gm.show_3D_scatter_color(X, labels, title="g", filename=str(out))
    assert out.stat().st_size > 0
    colls = plt.gcf().axes[0].collections
    assert len(colls) == ncolours + 2  # the largest label has its group too
    assert [len(c._offsets3d[0]) for c in colls] == [int((labels == k).sum()) for k in range(ncolours + 2)]
    np.testing.assert_allclose(colls[ncolours].get_facecolor()[0], colls[0].get_facecolor()[0])
    plt.close("all")
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
