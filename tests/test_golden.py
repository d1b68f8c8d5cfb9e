"""Fixed seeds give the same numbers from one release to the next: a fit, a
forecast and a hindcast of a table with missing cells and a left-censored
predictor (no transform, no limit on the predictand), recorded from 0.2.0;
a network forecast, a network hindcast with a log-sinh transform and
censored cells, a leave-2-out hindcast and a batch, recorded from 0.3.0;
bit for bit as recorded in tests/data/golden.npz (see golden_cases.py), two
arrays within 1e-12 (below)."""

import numpy as np
import pytest

from golden_cases import PATH, outputs, outputs_030


@pytest.fixture(scope="module")
def now():
    return outputs() | outputs_030()


# Arrays whose arithmetic moved into the core in 0.3.0 and adds in another
# order there: the climatology's mu + L z (the core's Cholesky factor and
# product in place of LAPACK's and einsum's) and the held-out log density
# (the chains' sums combined by logaddexp in place of one logsumexp over
# every sample). The draws and the noise are the same, so they agree to a
# few units in the last place; 1e-12 relative leaves room for that and for
# nothing else.
_REORDERED = {"climatology", "hindcast_log_density"}


@pytest.mark.parametrize("name", sorted(np.load(PATH).files))
def test_fixed_seed_outputs_are_unchanged(now, name):
    recorded = np.load(PATH)[name]
    assert now[name].shape == recorded.shape
    if name in _REORDERED:
        np.testing.assert_allclose(now[name], recorded, rtol=1e-12, atol=0)
    else:
        np.testing.assert_array_equal(now[name], recorded)
