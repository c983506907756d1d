# cython: binding=True
""" Useful routines for the Incident-Alert Pipeline and Demo """
import os

import matplotlib.colors as colors
import matplotlib.pyplot as plt
import numpy as np

from quorin_ts_zove.utils.atomic_file import atomic_write

TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
TRAINSET_Y_ORIG_KEY = "Y_train_original"
TRAINSET_FILENAMES = "trainset_filenames"
TRAINSET_DESCR_KEY = "X_train_descr"
TRAINSET_Y_DESCR_KEY = "Y_train_descr"
TRAINSET_SIMID = "trainset_simid"
TRAINSET_JID = "trainset_jrnlid"

DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"
DEVSET_Y_ORIG_KEY = "Y_dev_original"
DEVSET_FILENAMES = "devset_filenames"
DEVSET_SIMID = "devset_simid"
DEVSET_JID = "devset_jrnlid"

METASET_X_KEY = "X_meta"
METASET_Y_KEY = "Y_meta"
METASET_Y_ORIG_KEY = "Y_meta_original"
METASET_FILENAMES = "metaset_filenames"
METASET_SIMID = "metaset_simid"
METASET_JID = "metaset_jrnlid"

TESTSET_X_KEY = "X_test"
TESTSET_Y_KEY = "Y_test"
TESTSET_Y_ORIG_KEY = "Y_test_original"
TESTSET_FILENAMES = "testset_filenames"
TESTSET_SIMID = "testset_simid"
TESTSET_JID = "testset_jrnlid"

X_STDSCALER = "x_stdscalerobj"
INP_STDSCALER = "inp_stdscalerobj"
INP_STDDIMS = "inp_stddims"
WORD_EMBED_LOOKUP = "word_embed_lookup"
W2V_WEMB_INDEX = "w2v_index"
W2V_WEMB_DATA = "w2v_data"
ZEROPAD_TOKEN = -1


def generate_data_definition(descr, embed_dims, proj_dims=None):
    data_def = []
    if not proj_dims:
        proj_dims = []
    embed_iter = iter(embed_dims)
    proj_iter = iter(proj_dims)
    for entry in descr:
        if not (2 <= len(entry) <= 3 and isinstance(entry[0], str) and isinstance(entry[1], int)):
            raise AssertionError()
        kind, width = entry[0], entry[1]
        if kind == "discrete":
            dim = next(embed_iter, None)
            if dim is None:
                raise RuntimeError("ERROR: count of embedding dims (" + ",".join(str(d) for d in embed_dims)
                                   + ") does not match source data '"
                                   + ", ".join(str(e[0]) + "/" + str(e[1]) for e in descr) + "'")
            data_def.append(("emb", width, dim))
        elif kind == "vector":
            data_def.append(("vec", width, next(proj_iter, None)))
    return data_def


def get_total_input_dim(raw_input_def):
    total = 0
    for entry in raw_input_def:
        _, _, dim = entry
        total += dim
    return total


def _new_3d_axes():
    plt.rcParams["figure.figsize"] = (10, 8)
    fig = plt.figure()
    plt.clf()
    return fig, fig.add_subplot(111, projection="3d")


def _show(fig, filename):
    """Show the figure; with ``filename`` it is also written there whole (format from the suffix)."""
    if filename:
        fmt = os.path.splitext(os.fspath(filename))[1].lstrip(".") or "png"
        with atomic_write(filename, "wb") as fh:
            fig.savefig(fh, format=fmt)
    plt.show()


def show_3D_scatter(X, title="", which_norm=None, dotsize=20, filename=None):
    """3-D scatter of the first three columns of ``X`` (drawn at x = col 2, y = col 1, z = col 0).

    Points take their colour from column 0 through the "jet" map and the linear norm, or the
    logarithmic one for ``which_norm`` "log".

    ``filename``, when given, also saves the figure to that file (a PNG or any other format the
    plotting library writes, chosen by the suffix), so it can be looked at without a display.
    """
    fig, ax = _new_3d_axes()
    plt.gca().set_facecolor("white")
    norm_class = colors.LogNorm if which_norm == "log" else colors.Normalize
    norm = norm_class()
    plt.set_cmap("jet")
    # points are coloured by their first column (drawn as height), so the chosen norm shows
    ax.scatter(X[:, 2], X[:, 1], X[:, 0], c=X[:, 0], marker="s", s=dotsize, norm=norm)
    pane = (0.8, 0.8, 0.8, 1.0)
    ax.xaxis.set_pane_color(pane)
    ax.yaxis.set_pane_color(pane)
    ax.zaxis.set_pane_color(pane)
    plt.gca().set_title(title)
    _show(fig, filename)


def show_3D_scatter_color(X, labels, title="", dotsize=20, filename=None):
    """3-D scatter with one group (and one cycle colour) per integer label 0 .. max(labels).

    Colours repeat when there are more labels than colours in the cycle. ``filename`` as in
    ``show_3D_scatter``.
    """
    fig, ax = _new_3d_axes()
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    labels = np.asarray(labels)
    top = int(np.max(labels)) if labels.size else -1
    for i in range(top + 1):
        idx = np.where(labels == i)[0]
        sel = X[idx]
        ax.scatter(sel[:, 2], sel[:, 1], sel[:, 0], c=cycle[i % len(cycle)], marker=".", s=dotsize)
    plt.gca().set_title(title)
    _show(fig, filename)
