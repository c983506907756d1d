import pickle

import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.vask.transformers.feature_engineering.timeseries import torbanel


@pytest.mark.parametrize("name, values, expected", [
    ("identity", [1.0, 2.0], [1.0, 2.0]),
    ("rate_of_change", [2.0, 3.0, 5.0], 1.5),
    ("rate_of_change", [-2.0, 1.0, -1.0], 0.5),
    ("rate_of_change", [0.0, 1.0, 2.0], 2.0),
    ("rate_of_change", [0.0, 0.0], 0.0),
    ("absoluate_sum_of_change", [1.0, 3.0, 2.0], 3.0),
    ("trend_slop", [1.0, 3.0, 2.0, 6.0], 1.4),
    ("trend_slop", [0.1, 0.1, 0.1], 0.0),
    ("mean_second_derivate_central", [1.0, 3.0, 2.0, 6.0], 0.5),
    ("last_location_of_maximum", [2.0, 5.0, 5.0, 1.0], 0.75),
    ("first_location_of_maximum", [2.0, 5.0, 5.0, 1.0], 0.25),
    ("wavelet_feature_haar", [1.0, 3.0, 2.0], np.array([4.0, 4.0, -2.0, 0.0]) / np.sqrt(2.0)),
    ("fft_coefficient_real", [1.0, 2.0, 3.0, 4.0], [10.0, -2.0, -2.0]),
    ("quantile_25", [1.0, 2.0, 3.0, 4.0], 1.75),
    ("quantile_range", [1.0, 2.0, 3.0, 4.0], 1.5),
    ("abs_energy", [1.0, np.nan], np.nan),
    ("corr_coefficient", [1.0, 1.0, 1.0, 1.0], 0.0),
    ("corr_coefficient", [2.0, 2.0, 2.0, 9.0], 0.0),
    ("corr_coefficient", [1.0, 3.0, 2.0, 6.0], -0.2401922307076307),
    ("corr_coefficient", [1.0, 2.0], np.nan),
])
def test_feature_definitions(name, values, expected):
    got = torbanel.mapper(name)(pd.Series(values))
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-14)


def test_mapper_functions_are_importable_by_workers_and_unknown_names_fail():
    for name in torbanel.MAPPER_FEATURES:
        f = torbanel.mapper(name)
        assert pickle.loads(pickle.dumps(f)) is f
    with pytest.raises(KeyError, match="no_such_feature"):
        torbanel.mapper("no_such_feature")
    assert torbanel.mapper(np.ptp) is np.ptp


def test_random_featureset_returns_new_lists_of_known_names():
    np.random.seed(3)
    first = torbanel.get_random_featureset(5)
    np.random.seed(3)
    second = torbanel.get_random_featureset(5)
    assert first == second and first[0] is not second[0] and first[1] is not second[1]
    pd_names, map_names = first
    assert len(pd_names) + len(map_names) == 5
    assert set(pd_names) <= set(torbanel.PD_FEATURES)
    assert set(map_names) <= set(torbanel.MAPPER_FEATURES) - {"identity"}
    everything = torbanel.get_random_featureset(1000)
    assert len(everything[0]) + len(everything[1]) == len(torbanel.PD_FEATURES) + len(torbanel.MAPPER_FEATURES) - 1
    assert torbanel.get_random_featureset(0) == ([], [])
