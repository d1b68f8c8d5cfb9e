"""Chain diagnostics: ArviZ's container, the R-hat and effective sample size
tables, and the convergence warning, on real chains of the sampler and on
synthetic ones."""

import warnings

import arviz
import numpy as np
import pytest
import xarray as xr

from conftest import ar1, flagged_table
from zavmodel import ConvergenceWarning, PyZAV, unpack_covariances
from zavmodel._covariance import pack_covariances
from zavmodel.diagnostics import (
    check_convergence,
    ensemble_diagnostics,
    parameter_diagnostics,
    to_inference_data,
)

NAMES = ["x0", "x1", "x2"]
PARAMETERS = ["mu[a]", "mu[b]", "mu[c]", "cov[a, a]", "cov[a, b]", "cov[a, c]", "cov[b, b]",
              "cov[b, c]", "cov[c, c]"]


def _layer_posterior(mu, cov, names):
    """The table layer's posterior: (chain, draw, variable[, variable2])."""
    return xr.Dataset(
        {"mu": (("chain", "draw", "variable"), mu),
         "cov": (("chain", "draw", "variable", "variable2"), cov)},
        coords={"variable": names, "variable2": names},
    )


@pytest.fixture(scope="module")
def slow_table():
    """x1 and x2 correlated 0.97 with each other and 0.5 with x0; x2 missing
    in 50 of 60 periods. Filling those cells in from the current parameters
    and the parameters from the filled table is a slowly mixing chain for
    x2's parameters (about 5/6 of their information is missing)."""
    corr = np.array([[1.0, 0.5, 0.5], [0.5, 1.0, 0.97], [0.5, 0.97, 1.0]])
    rng = np.random.default_rng(0)
    table = np.linalg.cholesky(corr) @ rng.standard_normal((3, 60))
    gone = [(2, t) for t in rng.choice(60, 50, replace=False)]
    return flagged_table(table, missing=gone, missing_value=0.0)


def _run_chains(table, burn_in, chain_length, chains=4):
    """Posterior and forecast members of x1 and x2 given x0 = 0.5 from
    `chains` independent PyZAV fits (seeds 1, 2, ...) as chains."""
    obs, cm, left, right = table
    predictors = np.array([0.5, 0.0, 0.0])
    pcm = np.array([1, 3, 3], dtype=np.int32)
    mus, covs, members = [], [], []
    for seed in range(1, chains + 1):
        mu, cov, fc = PyZAV(3, burn_in, chain_length, seed, quiet=True).sample_and_forecast(
            obs, cm, predictors, pcm, left, right)
        mus.append(mu)
        covs.append(unpack_covariances(cov))
        members.append(fc[:, 1:])
    members = np.stack(members)
    return (_layer_posterior(np.stack(mus), np.stack(covs), NAMES),
            {"x1": members[..., 0], "x2": members[..., 1]})


def test_a_short_chain_on_a_slowly_mixing_table_is_flagged_and_a_long_one_passes(slow_table):
    # 4 chains x 250 kept draws: 1000 independent draws would have an
    # effective size near 1000, 2.5 times the threshold of 400, so a flag
    # here comes from the draws' autocorrelation, not from their number.
    # Over eight sets of seeds the smallest bulk ESS was 85-330 and the
    # largest R-hat 1.015-1.038, both beyond their thresholds.
    short, _ = _run_chains(slow_table, burn_in=50, chain_length=300)
    table = parameter_diagnostics(short)
    with pytest.warns(ConvergenceWarning, match="x2") as record:
        assert not check_convergence(table)
    message = str(record[0].message)
    assert "R-hat of" in message and "bulk effective sample size of" in message
    assert "chain_length" in message
    # What is flagged is the parameters of the variable with the missing
    # cells; those of a fully observed one mix almost as independent draws
    # would (ESS 980-1130 over those seeds).
    assert "x2" in table["ess_bulk"].idxmin() and "x2" in table["r_hat"].idxmax()
    assert table.loc["mu[x0]", "ess_bulk"] > 600

    # 4 x 3000 kept draws: the smallest bulk ESS was 2000-2400 over six sets
    # of seeds (800 and more on other data sets of this design), R-hat at
    # most 1.005.
    long, members = _run_chains(slow_table, burn_in=200, chain_length=3200)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        assert check_convergence(parameter_diagnostics(long))

    # Forecast members are one Gibbs sweep apart: x1 and x2 are correlated 0.97
    # given x0, so successive members are correlated about 0.9 and the
    # effective size of an ensemble is near N (1 - 0.9) / (1 + 0.9) = N / 19.
    ensembles = ensemble_diagnostics(members)
    assert list(ensembles.index) == ["x1", "x2"]
    n_members = members["x1"].size
    assert (ensembles["ess_bulk"] < n_members / 5).all()
    with pytest.warns(ConvergenceWarning, match=r"bulk effective sample size of variable=x\d is \d+"):
        check_convergence(ensembles, what="the forecast", min_ess_bulk=n_members / 5)


def _iid_posterior(seed, chains=4, draws=1000):
    """Independent draws for every parameter, except cov[b, c] (and its
    mirror), whose chains sit at different levels."""
    rng = np.random.default_rng(seed)
    mu = rng.standard_normal((chains, draws, 3))
    cov = rng.standard_normal((chains, draws, 3, 3))
    cov = (cov + cov.transpose(0, 1, 3, 2)) / 2
    cov[:, :, 1, 2] += np.arange(chains)[:, None]
    cov[:, :, 2, 1] = cov[:, :, 1, 2]
    return mu, cov


@pytest.mark.parametrize("form", ["layer dataset", "packed arrays", "datatree"])
def test_parameter_table_has_one_labelled_row_per_free_parameter(form):
    mu, cov = _iid_posterior(seed=1)
    names = ["a", "b", "c"]
    posterior = {
        "layer dataset": lambda: _layer_posterior(mu, cov, names),
        "packed arrays": lambda: {"mu": mu, "cov": pack_covariances(cov)},
        "datatree": lambda: to_inference_data(_layer_posterior(mu, cov, names)),
    }[form]()
    table = parameter_diagnostics(posterior, variables=names if form == "packed arrays" else None)
    assert list(table.index) == PARAMETERS and list(table.columns) == ["r_hat", "ess_bulk", "ess_tail"]
    # The label points at the element that does not mix: a transposed or
    # shifted layout would name another row.
    assert table["r_hat"].idxmax() == "cov[b, c]" and table.loc["cov[b, c]", "r_hat"] > 1.5
    assert (table["r_hat"].drop("cov[b, c]") < 1.01).all()
    # 4000 independent draws: ESS near 4000 (its estimate varies by a few %).
    assert (table["ess_bulk"].drop("cov[b, c]").between(3000, 5000)).all()


def test_inference_data_goes_straight_into_arviz():
    mu, cov = _iid_posterior(seed=2)
    idata = to_inference_data(_layer_posterior(mu, cov, ["a", "b", "c"]))
    assert isinstance(idata, xr.DataTree)
    assert idata["posterior"]["cov"].dims == ("chain", "draw", "var", "var2")
    summary = arviz.summary(idata, kind="diagnostics", round_to="none")
    ours = parameter_diagnostics(idata)
    np.testing.assert_allclose(summary.loc[ours.index, ["r_hat", "ess_bulk", "ess_tail"]], ours)
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    arviz.plot_trace(idata, backend="matplotlib")
    matplotlib.pyplot.close("all")


def test_one_chain_is_checked_by_its_halves():
    rng = np.random.default_rng(3)
    steady = ar1(0.3, (1, 2000, 3), rng)
    drifting = steady + np.linspace(0, 1.5, 2000)[None, :, None]  # the chain has not settled
    cov = np.broadcast_to(np.eye(3), (1, 2000, 3, 3)).copy()
    cov += 0.01 * rng.standard_normal(cov.shape)
    cov = (cov + cov.transpose(0, 1, 3, 2)) / 2
    assert check_convergence(parameter_diagnostics({"mu": steady, "cov": cov}))
    table = parameter_diagnostics({"mu": drifting, "cov": cov})
    assert table.filter(like="mu[", axis=0)["r_hat"].min() > 1.05
    with pytest.warns(ConvergenceWarning, match=r"R-hat of mu\[x\d\] is 1\.\d{3} \(above 1.01\)"):
        check_convergence(table)


def test_ensemble_table_per_case_and_predictand():
    rng = np.random.default_rng(4)
    chains, members = 4, 5000
    phis = {"fast": 0.0, "slow": 0.5}
    arrays = {name: ar1(phi, (chains, members), rng) for name, phi in phis.items()}
    table = ensemble_diagnostics(arrays)
    n = chains * members
    for name, phi in phis.items():
        # AR(1): ESS = N (1 - phi) / (1 + phi). The estimate's relative sd is
        # about sqrt(2 (2M + 1) / N) for an autocorrelation window of M lags
        # (Sokal): under 6 % here (M <= 15), so 25 % is over four sd.
        assert table.loc[name, "ess_bulk"] == pytest.approx(n * (1 - phi) / (1 + phi), rel=0.25)

    # The layer's layout: (case, member, variable) with the chains' members
    # end to end; cut back into chains it gives the same table as the chains.
    stacked = np.stack([arrays["fast"], arrays["slow"]], axis=-1)  # (chain, member, variable)
    by_chain = xr.DataArray(stacked[None], dims=("case", "chain", "member", "variable"),
                            coords={"case": [1990], "variable": list(phis)})
    end_to_end = by_chain.stack(m=("chain", "member")).transpose("case", "m", "variable")
    end_to_end = end_to_end.drop_vars(["m", "chain", "member"]).rename(m="member")
    a = ensemble_diagnostics(by_chain)
    b = ensemble_diagnostics(end_to_end, chains=chains)
    assert a.index.names == ["case", "variable"]
    np.testing.assert_allclose(a.to_numpy(), b.to_numpy())
    np.testing.assert_allclose(a.xs(1990)["ess_bulk"], table["ess_bulk"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: parameter_diagnostics({"mu": np.zeros((2, 10, 3))}), "needs arrays 'mu' and 'cov'"),
        (lambda: parameter_diagnostics({"mu": np.zeros((2, 10, 3)), "cov": np.zeros((2, 10, 5))}),
         "each packed row must hold 6 values"),
        (lambda: parameter_diagnostics(xr.Dataset({"mu": (("chain", "draw"), np.zeros((2, 10)))})),
         "'mu' must have dims"),
        (lambda: ensemble_diagnostics(xr.DataArray(np.zeros((2, 10)), dims=("chain", "draw"))),
         "no 'member' dimension"),
        (lambda: ensemble_diagnostics(xr.DataArray(np.zeros((2, 10)), dims=("chain", "member")), chains=2),
         "already have a 'chain' dimension"),
    ],
)
def test_malformed_samples_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()
