"""The objects the docstrings' examples use (``make docs``, doctest pass).

Made once per build, when the doctest setup of the first page imports this
module; every page's examples then see the same names.
"""

import warnings
import numpy as np
import pandas as pd
import xarray as xr
import zavmodel
from zavmodel import Model, FittedModel, OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED
from zavmodel.hindcast import leave_one_out, fit_fold, score

np.set_printoptions(precision=4, suppress=True)
rng = np.random.default_rng(0)
df = pd.DataFrame(
    rng.multivariate_normal([0, 0, 0], [[1.0, 0.8, 0.6], [0.8, 1.0, 0.7], [0.6, 0.7, 1.0]], size=40),
    columns=["rain", "flow", "nitrate"], index=pd.RangeIndex(1981, 2021, name="year"))
df.loc[1990, "flow"] = np.nan
df.loc[df["nitrate"] < -1.0, "nitrate"] = -1.0
model = Model(burn_in=100, chain_length=600, chains=2, seed=1, left={"nitrate": -1.0},
              check_convergence=False, progress=False)
fit = model.fit(df)
cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan, "nitrate": np.nan},
                     index=pd.Index([2021, 2022], name="year"))
hindcast = leave_one_out(df, ["flow", "nitrate"], model)
