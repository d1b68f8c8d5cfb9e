"""Fixed seeds give the same numbers from one release to the next: a fit, a
forecast and a hindcast of a table with missing cells and a left-censored
predictor (no transform, no limit on the predictand), bit for bit as
recorded in tests/data/golden.npz (see golden_cases.py)."""

import numpy as np
import pytest

from golden_cases import PATH, outputs


@pytest.fixture(scope="module")
def now():
    return outputs()


@pytest.mark.parametrize("name", sorted(np.load(PATH).files))
def test_fixed_seed_outputs_are_unchanged(now, name):
    recorded = np.load(PATH)[name]
    assert now[name].shape == recorded.shape
    np.testing.assert_array_equal(now[name], recorded)
