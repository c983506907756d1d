# cython: boundscheck=True, wraparound=True
import abc
import sys

if sys.version_info >= (3, 4):
    ABC = abc.ABC
else:
    ABC = abc.ABCMeta("ABC", (), {})

import numpy as np


class Inputdata(ABC):
    """Base class for input data objects that are consumed by causal algorithms.

    Causal algorithms take two kinds of input:
    (a) a multivariate time series, whose samples come at regular steps, so no
        time stamps are needed, and
    (b) a timestamped event sequence, whose samples come at irregular times, so
        the time stamps are stored with the data.
    In both the data sit in a data matrix: either one scalar per causal
    variable and sample, of form (nsamples, nvariables), or, in general, one
    feature vector per variable and sample, held flat as
    (nsamples, nvariables*nfeatures) or three-dimensional as
    (nsamples, nvariables, nfeatures), whichever layout an algorithm consumes.
    create_dm allocates the flat layout and create_dm3d the three-dimensional one.
    """

    def __init__(self):
        """Initialize an empty dictionary of (key, ndarray) pairs
        that holds all data needed by an algorithm"""
        self._datadict = {}
        self._datadict["dm"] = None

    def get_datadict(self):
        """returns data dictionary"""
        return self._datadict

    def create_dm(self, nsamples, nvariables, nfeatures=1, dtype=float):
        """allocate space for datamatrix in 2d format (nsamples, nvariables*nfeatures)"""
        self._datadict["dm"] = np.zeros((nsamples, nvariables * nfeatures), dtype=dtype)

    def create_dm3d(self, nsamples, nvariables, nfeatures=1, dtype=float):
        """allocate space for datamatrix in 3d format (nsamples, nvariable, nfeatures)"""
        self._datadict["dm"] = np.zeros((nsamples, nvariables, nfeatures), dtype=dtype)

    def set_dm(self, mat):
        """sets datamatrix based in an input ndarray"""
        self._datadict["dm"] = mat

    def get_dm(self):
        """Returns the datamatrix"""
        return self._datadict["dm"]


class tes(Inputdata):
    """Base class for Timestamped event sequence(tes) data objects consumed by causal algorithms"""

    def __init__(self):
        """Initialize an empty dictionary that holds all data & timestamps"""
        super(tes, self).__init__()
        self._datadict["ts"] = None

    def create_ts(self, nsamples, dtype=float):
        """allocates space for timestamps"""
        self._datadict["ts"] = np.zeros((nsamples, 1), dtype=dtype)

    def set_ts(self, ts_arr):
        """Set timestamps based on list or numpy array"""
        if type(ts_arr) is list:
            ts_arr = np.array(ts_arr)
        self._datadict["ts"] = ts_arr.reshape(-1, 1)

    def get_ts(self):
        """returns timestamps"""
        return self._datadict["ts"]

    def create_eid(self, nsamples, dtype=int):
        """allocate space for event ids"""
        self._datadict["eid"] = np.zeros((nsamples, 1), dtype=dtype)

    def set_eid(self, eid_arr):
        """Set event ids based on list or numpy array"""
        if type(eid_arr) is list:
            eid_arr = np.array(eid_arr)
        self._datadict["eid"] = eid_arr.reshape(-1, 1)

    def get_eid(self):
        """Returns event ids"""
        return self._datadict["eid"]


class mts(Inputdata):
    """Base class for multivarite timeseries data objects consumed by causal algorithms"""

    def __init__(self):
        """Initialize an empty dictionary that will hold
        all the data"""
        super(mts, self).__init__()
