"""The objects the docstrings' examples use (``make docs``, doctest pass).

Made once per build, when the doctest setup of the first page imports this
module; every page's examples then see the same names. Files the examples
write (a hindcast store, a table as CSV) go into ``scratch``, a temporary
directory removed when the build ends.
"""

import atexit
import os
import shutil
import tempfile
import warnings

import numpy as np
import pandas as pd
import xarray as xr

import zavmodel
from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, FittedModel, Model, combine
from zavmodel.hindcast import fit_fold, leave_one_out, score

np.set_printoptions(precision=4, suppress=True)
rng = np.random.default_rng(0)
df = pd.DataFrame(
    rng.multivariate_normal([0, 0, 0], [[1.0, 0.8, 0.6], [0.8, 1.0, 0.7], [0.6, 0.7, 1.0]], size=40),
    columns=["rain", "flow", "nitrate"], index=pd.RangeIndex(1981, 2021, name="year"))
df.loc[1990, "flow"] = np.nan
df.loc[df["nitrate"] < -1.0, "nitrate"] = -1.0
model = Model(burn_in=100, chain_length=600, chains=2, seed=1, left={"nitrate": -1.0},
              check_convergence=False)
fit = model.fit(df)
cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan, "nitrate": np.nan},
                     index=pd.Index([2021, 2022], name="year"))
hindcast = leave_one_out(df, ["flow", "nitrate"], model)

# Short chains for the examples of collections, stores and candidates.
small = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)

scratch = tempfile.mkdtemp(prefix="zavmodel-doctest-")
atexit.register(shutil.rmtree, scratch, ignore_errors=True)

# A network of two sites over different years, hindcast into a store.
meuse = pd.DataFrame(
    rng.multivariate_normal([0.5, 0.5, 0], [[1.0, 0.7, 0.5], [0.7, 1.0, 0.6], [0.5, 0.6, 1.0]], size=30),
    columns=["rain", "flow", "nitrate"], index=pd.RangeIndex(1991, 2021, name="year"))
network = {"Rhine": df, "Meuse": meuse}
store = os.path.join(scratch, "network.zarr")
network_hindcast = leave_one_out(network, "flow", small, store=store)

# Two candidate models of flow, and a case to forecast.
candidates = {"rain": ["rain"], "nitrate": ["nitrate"]}
hindcasts = combine.hindcasts(df, ["flow"], candidates, small)
next_year = pd.DataFrame({"rain": [1.5], "flow": [np.nan], "nitrate": [0.2]},
                         index=pd.Index([2021], name="year"))
