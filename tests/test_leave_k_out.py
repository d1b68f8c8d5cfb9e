"""Leave-k-out hindcasts: each fold fits without the held-out period and the
k periods on either side of it."""

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model
from zavmodel.hindcast import fit_fold, leave_one_out, score

pytest.importorskip("scoringrules")

MODEL = Model(burn_in=10, chain_length=100, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)


def _table(periods=14):
    rng = np.random.default_rng(0)
    x = rng.normal(size=periods)
    return pd.DataFrame({"x": x, "y": 0.8 * x + 0.5 * rng.normal(size=periods)},
                        index=pd.RangeIndex(1990, 1990 + periods, name="year"))


def test_exclude_zero_is_leave_one_out_bit_for_bit():
    df = _table()
    default, zero = leave_one_out(df, "y", MODEL), leave_one_out(df, "y", MODEL, exclude=0)
    for name in ("forecast", "climatology", "log_density"):
        assert np.array_equal(default[name].values, zero[name].values, equal_nan=True)
    assert "exclude" not in zero.attrs


@pytest.mark.parametrize("period, k", [(1990, 2), (1996, 2), (2003, 3), (1991, 1)])
def test_a_fold_fits_on_exactly_the_periods_beyond_its_block(period, k):
    df = _table()
    fold = fit_fold(df, "y", period, MODEL, exclude=k)
    position = df.index.get_loc(period)
    expected = df.index[np.abs(np.arange(len(df)) - position) > k]
    assert list(fold.fit.periods) == list(expected)
    hindcast = leave_one_out(df, "y", MODEL, exclude=k, periods=[period])
    assert np.array_equal(hindcast["forecast"].sel(period=period).values, fold.forecast.values)
    assert hindcast.attrs["exclude"] == k


def test_a_store_records_the_scheme_and_refuses_another(tmp_path):
    pytest.importorskip("zarr")
    df = _table()
    leave_one_out(df, "y", MODEL, exclude=2, store=tmp_path / "h.zarr")
    with pytest.raises(ValueError, match="its periods excluded on either side of each held-out one differs"):
        leave_one_out(df, "y", MODEL, store=tmp_path / "h.zarr")
    with pytest.raises(ValueError, match=r"exclude=6\) fits at most 1"):
        leave_one_out(df, "y", MODEL, exclude=6)


def test_leave_k_out_takes_away_the_skill_that_persistence_lends_leave_one_out():
    """Four predictors with no bearing on y, all of them (and y) AR(1) with
    φ = 0.95 over 30 years: a fold's neighbours are near copies of it, so
    leave-one-out finds skill where there is none. Over seeds 0-3 the
    leave-one-out CRPSS is 0.26-0.44 and the leave-3-out one 0.18-0.48
    lower; the chains' Monte Carlo error in a CRPSS is a few hundredths."""
    rng = np.random.default_rng(0)
    z = np.zeros((30, 5))
    z[0] = rng.normal(size=5)
    for t in range(1, 30):
        z[t] = 0.95 * z[t - 1] + np.sqrt(1 - 0.95**2) * rng.normal(size=5)
    df = pd.DataFrame(z, columns=["x0", "x1", "x2", "x3", "y"])
    model = Model(burn_in=50, chain_length=350, chains=2, seed=1, check_convergence=False)
    loo = score(leave_one_out(df, "y", model, density=None))["crpss"].item()
    lko = score(leave_one_out(df, "y", model, density=None, exclude=3))["crpss"].item()
    assert loo > 0.15 and lko < loo - 0.1


@pytest.mark.parametrize("k", [0, 2])
def test_the_observed_reference_is_the_other_periods_records(k):
    """With 14 periods and 160 members, each period's reference holds the
    other 13 records (of leave-2-out, 9 to 11), each 12 or 13 times (14 to
    18 times): its CRPS is that of the records within a few per cent, the
    weight of one member in 160 moved between records."""
    sr = pytest.importorskip("scoringrules")
    df = _table()
    df.iloc[2, 1] = -1.5  # censored at the limit -1
    hindcast = leave_one_out(df, "y", MODEL, exclude=k)
    scores = score(hindcast, reference="observed")
    y = np.clip(df["y"].to_numpy(), -1.0, None)
    for t in (0, 7, 13):
        others = y[np.abs(np.arange(14) - t) > k]
        exact = float(sr.crps_ensemble(y[t], others))
        got = float(scores["crps_climatology_by_period"].isel(period=t).item())
        assert abs(got - exact) <= 0.05 * exact + 1e-9
    assert not np.allclose(scores["crpss"].values, score(hindcast)["crpss"].values)


def test_the_observed_reference_of_tables_of_different_periods_leaves_out_each_folds_own_block():
    """Site A covers 1990-2013, site B the same years without 2000. Of B,
    the fold holding out 1999 leaves out 1998, 1999 and 2001 (its
    neighbours in B's own periods), so its reference holds B's other 20
    records; counted along the union of periods it would keep 2001."""
    sr = pytest.importorskip("scoringrules")
    from zavmodel.scores import CRPS_ESTIMATOR

    a = _table(24)
    b = a.drop(index=2000).assign(y=lambda t: t["y"] * 0.7 + 0.2)
    model = Model(burn_in=10, chain_length=110, chains=2, seed=3, check_convergence=False)
    hindcast = leave_one_out({"A": a, "B": b}, "y", model, exclude=1, density=None)
    scores = score(hindcast, reference="observed")
    members = hindcast.sizes["member"]
    grid = (np.arange(members) + 0.5) / members
    for key, table in {"A": a, "B": b}.items():
        y = table["y"].to_numpy()
        for j, period in enumerate(table.index):
            kept = y[np.abs(np.arange(len(y)) - j) > 1]
            reference = np.quantile(kept, grid, method="inverted_cdf")
            exact = float(sr.crps_ensemble(y[j], reference, estimator=CRPS_ESTIMATOR))
            got = float(scores["crps_climatology_by_period"].sel(task=key, period=period, variable="y"))
            np.testing.assert_allclose(got, exact, rtol=1e-12, err_msg=f"task {key}, period {period}")
    # B's 1999 reference: the 20 records other than 1998, 1999 and 2001.
    assert len(np.delete(b["y"].to_numpy(), [8, 9, 10])) == 20 and b.index[10] == 2001
