"""Unpacking the packed covariance rows that PyZAV returns."""

import numpy as np
import pytest

from zavmodel._covariance import pack_covariances, packed_size, unpack_covariances
from zavmodel.pyzav import PyZAV


def test_one_variable_gives_one_by_one_matrices():
    got = unpack_covariances(np.array([[2.5], [4.0]]))
    assert got.shape == (2, 1, 1)
    np.testing.assert_array_equal(got[:, 0, 0], [2.5, 4.0])


def test_three_variables_follow_the_row_by_row_upper_triangle():
    # V(i, j) = 10 * (i + 1) + (j + 1) in the upper triangle, packed row by row
    # from the diagonal; the second sample is the first plus 100.
    packed = np.array([[11, 12, 13, 22, 23, 33], [111, 112, 113, 122, 123, 133]], dtype=float)
    expected = np.array([[11, 12, 13], [12, 22, 23], [13, 23, 33]], dtype=float)
    got = unpack_covariances(packed)
    assert got.shape == (2, 3, 3)
    np.testing.assert_array_equal(got[0], expected)
    np.testing.assert_array_equal(got[1], expected + 100)
    np.testing.assert_array_equal(unpack_covariances(packed, n=3), got)
    # A single packed row keeps its (missing) leading shape.
    np.testing.assert_array_equal(unpack_covariances(packed[0]), expected)


def test_pack_and_unpack_are_inverse_and_symmetric():
    rng = np.random.default_rng(3)
    a = rng.normal(size=(7, 5, 5))
    spd = a @ np.swapaxes(a, 1, 2) + 5 * np.eye(5)
    packed = pack_covariances(spd)
    assert packed.shape == (7, packed_size(5)) == (7, 15)
    unpacked = unpack_covariances(packed)
    np.testing.assert_array_equal(unpacked, spd)
    np.testing.assert_array_equal(unpacked, np.swapaxes(unpacked, 1, 2))
    np.testing.assert_array_equal(pack_covariances(unpacked), packed)


@pytest.mark.parametrize(
    "packed, n, match",
    [
        (np.zeros((2, 5)), None, "5 packed values"),
        (np.zeros((2, 6)), 4, "must hold 10 values"),
        (np.float64(1.0), None, "at least one dimension"),
    ],
)
def test_rows_of_the_wrong_length_are_refused(packed, n, match):
    with pytest.raises(ValueError, match=match):
        unpack_covariances(packed, n=n)


def test_unpacks_the_view_returned_by_sample():
    # Three variables on very different scales with distinct correlations, so
    # any misplaced element shows; every cell is observed, so the posterior
    # is centred on the sample covariance (up to ~1 % from the prior).
    rng = np.random.default_rng(7)
    sd = np.array([1.0, 3.0, 10.0])
    corr = np.array([[1.0, 0.6, -0.4], [0.6, 1.0, 0.2], [-0.4, 0.2, 1.0]])
    obs = rng.multivariate_normal([5.0, -2.0, 40.0], corr * np.outer(sd, sd), size=400).T.copy()
    cm = np.ones(obs.shape, dtype=np.int32)

    model = PyZAV(3, 100, 500, 11)
    _, cov_view = model.sample(obs, cm, np.zeros(3), np.zeros(3))
    v = unpack_covariances(cov_view)

    assert v.shape == (400, 3, 3)
    np.testing.assert_array_equal(v, np.swapaxes(v, 1, 2))
    np.linalg.cholesky(v)  # every kept sample positive definite
    np.testing.assert_array_equal(pack_covariances(v), np.asarray(cov_view))

    sample_cov = np.cov(obs)
    mean_v = v.mean(axis=0)
    # Posterior sd of a variance is about sqrt(2/400) = 7 % of it, so the mean
    # of 400 nearly independent kept samples has a Monte Carlo error of about
    # 0.4 %; that of a correlation about 0.002. A misplaced element is off by
    # a factor of 3 or more, or by at least 0.2 in correlation.
    np.testing.assert_allclose(np.diag(mean_v), np.diag(sample_cov), rtol=0.05)
    d = np.sqrt(np.diag(mean_v))
    np.testing.assert_allclose(mean_v / np.outer(d, d), np.corrcoef(obs), atol=0.03)
