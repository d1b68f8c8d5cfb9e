"""The probability integral transform of observations within their ensembles."""

import numpy as np
import pytest
from scipy import stats

from zavmodel._flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from zavmodel.scores import pit

MEMBERS = np.array([1.0, 2.0, 3.0])

# One observation against the members 1, 2, 3: the ranks it may take among
# the four values, hence the interval its PIT falls in, (low, high + 1) / 4.
RANKS = [
    ("between members", 1.5, OBSERVED, 1, 1),
    ("tied with a member", 2.0, OBSERVED, 1, 2),
    ("below every member", 0.0, OBSERVED, 0, 0),
    ("left-censored at 2.5", 2.5, LEFTCENSORED, 0, 2),
    ("left-censored at 2", 2.0, LEFTCENSORED, 0, 2),
    ("right-censored at 1.5", 1.5, RIGHTCENSORED, 1, 3),
    ("right-censored at 2", 2.0, RIGHTCENSORED, 1, 3),
]


@pytest.mark.parametrize("case, y, flag, low, high", RANKS, ids=[r[0] for r in RANKS])
def test_pit_is_uniform_over_the_ranks_the_data_allow(case, y, flag, low, high):
    copies = 4000
    values = pit(np.full(copies, y), np.tile(MEMBERS, (copies, 1)), np.full(copies, flag), rng=1)
    lo, hi = low / 4, (high + 1) / 4
    assert lo <= values.min() and values.max() <= hi
    # Uniform on (lo, hi): mean in the middle within 5 standard errors
    # (sd (hi - lo) / sqrt(12) over 4000 copies); every rank drawn.
    assert abs(values.mean() - (lo + hi) / 2) < 5 * (hi - lo) / np.sqrt(12 * copies)
    assert len(np.unique(np.floor(values * 4))) == high - low + 1


def test_pit_of_a_missing_observation_is_nan_and_shapes_follow_the_observations():
    y = np.array([[1.5, 2.0], [0.0, 9.0]])
    members = np.broadcast_to(MEMBERS, (2, 2, 3))
    flags = np.array([[OBSERVED, MISSING], [OBSERVED, LEFTCENSORED]])
    values = pit(y, members, flags)
    assert values.shape == (2, 2) and np.isnan(values[0, 1]) and np.isfinite(values[[0, 1, 1], [0, 0, 1]]).all()
    np.testing.assert_array_equal(values, pit(y, members, flags))  # seed 0 by default
    with pytest.raises(ValueError, match="members must have the shape of observations"):
        pit(y, members[0])


def _calibrated(kind, rng, periods=4000, m=20):
    """Observations and ensembles drawn from one distribution: exchangeable."""
    draws = rng.normal(size=(periods, m + 1))
    if kind == "ties":  # a coarse measuring scale: many ties
        draws = np.round(draws)
    y, members = draws[:, 0], draws[:, 1:]
    flags = np.full(periods, OBSERVED)
    if kind == "censored":  # a detection limit on the left, a ceiling on the right
        flags[y <= -0.5] = LEFTCENSORED
        flags[y >= 1.0] = RIGHTCENSORED
        y = np.clip(y, -0.5, 1.0)
    return y, members, flags


@pytest.mark.parametrize("kind", ["continuous", "ties", "censored"])
def test_pit_of_calibrated_ensembles_is_uniform(kind):
    y, members, flags = _calibrated(kind, np.random.default_rng(7))
    values = pit(y, members, flags, rng=3)
    # Under calibration the PIT is exactly uniform, so the KS p-value is
    # itself uniform: below 0.001 one time in a thousand.
    assert stats.kstest(values, "uniform").pvalue > 1e-3


def test_pit_of_too_narrow_ensembles_is_u_shaped():
    y, members, flags = _calibrated("continuous", np.random.default_rng(8))
    values = pit(y, 0.5 * members, flags)
    outer = np.mean((values < 0.1) | (values > 0.9))
    # A calibrated PIT puts 0.2 in the outer tenths, with sd 0.006 over 4000
    # periods; halving the spread puts about 0.5 there.
    assert outer > 0.4
