"""Fixed-seed outputs of a small fit, forecast and hindcast, recorded once
(tests/data/golden.npz) and compared bit for bit by test_golden.py.

Run ``python tests/golden_cases.py`` to record them again; only a change that
is meant to move the numbers may do so, and the changelog says which.
"""

import pathlib

import numpy as np
import pandas as pd

import zavmodel
from zavmodel.batch import fit_many
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import leave_one_out

PATH = pathlib.Path(__file__).parent / "data" / "golden.npz"


def table() -> pd.DataFrame:
    """Three variables over 30 periods: a missing cell in each of two
    columns and a predictor left-censored at -0.5; the predictand has no
    limit."""
    rng = np.random.default_rng(20270102)
    cov = np.array([[1.0, 0.6, 0.3], [0.6, 1.0, 0.4], [0.3, 0.4, 1.0]])
    values = rng.multivariate_normal([0.0, 1.0, -0.2], cov, size=30)
    df = pd.DataFrame(values, columns=["flow", "rain", "soil"], index=pd.RangeIndex(1991, 2021, name="year"))
    df.iloc[4, 0] = np.nan
    df.iloc[11, 1] = np.nan
    df.loc[df["soil"] < -0.5, "soil"] = -0.5
    return df


def outputs() -> dict[str, np.ndarray]:
    df = table()
    model = zavmodel.Model(burn_in=30, chain_length=150, chains=2, seed=7, left={"soil": -0.5},
                           check_convergence=False)
    fit = model.fit(df)
    cases = pd.DataFrame({"flow": [np.nan, np.nan], "rain": [1.2, 0.1], "soil": [-0.5, 0.3]})
    hc = leave_one_out(df, "flow", model)
    return {
        "mu": fit.posterior["mu"].values,
        "cov": fit.posterior["cov"].values,
        "forecast": fit.forecast(cases, censor=False).values,
        "climatology": fit.climatology(censor=False).values,
        "log_density": fit.log_density(cases.assign(flow=[0.1, 0.4]), "flow", given=["rain", "soil"]).values,
        "hindcast_forecast": hc["forecast"].values,
        "hindcast_climatology": hc["climatology"].values,
        "hindcast_log_density": hc["log_density"].values,
    }


def network() -> dict[str, pd.DataFrame]:
    """Two sites of different periods and predictors: site B lacks 2003 and
    the soil column; rain is positive and left-censored at 0.2."""
    df = table()
    a = df.assign(rain=np.exp(df["rain"]) / 2)
    a.loc[a["rain"] < 0.2, "rain"] = 0.2
    b = a.drop(columns="soil").drop(index=2003)
    b["flow"] = b["flow"] * 0.5 + 0.1
    return {"A": a, "B": b}


def outputs_030() -> dict[str, np.ndarray]:
    """Recorded from 0.3.0: a network forecast, a leave-2-out hindcast and a
    hindcast of a log-sinh transformed, censored collection, and a batch of
    fits with forecasts."""
    net = network()
    model = zavmodel.Model(burn_in=30, chain_length=150, chains=2, seed=11, left={"rain": 0.2, "soil": -0.5},
                           transform={"rain": "logsinh"}, check_convergence=False)
    cases = {k: pd.DataFrame({"flow": [np.nan], "rain": [1.1]} | ({"soil": [0.2]} if k == "A" else {}),
                             index=pd.Index([2021], name="year")) for k in net}
    fc = forecast_network(net, cases, "flow", model)
    hc = leave_one_out(net, "flow", model)
    plain = zavmodel.Model(burn_in=30, chain_length=150, chains=2, seed=5, left={"soil": -0.5},
                           check_convergence=False)
    k2 = leave_one_out(table(), "flow", plain, exclude=2)
    batch = fit_many([table(), table().iloc[3:]], plain, cases=cases["A"].assign(rain=0.4), predictands="flow",
                     progress=False)
    return {
        "network_forecast": fc["forecast"].values,
        "network_hindcast_forecast": hc["forecast"].values,
        "network_hindcast_log_density": hc["log_density"].values,
        "leave2out_forecast": k2["forecast"].values,
        "leave2out_log_density": k2["log_density"].values,
        "batch_mu": np.stack([batch[i].posterior["mu"].values for i in range(2)]),
        "batch_forecast": np.stack([batch[i].forecast.values for i in range(2)]),
    }


if __name__ == "__main__":
    PATH.parent.mkdir(exist_ok=True)
    np.savez_compressed(PATH, **outputs(), **outputs_030())
    print(f"recorded {PATH}")
