"""A task dimension may not take the name of another dimension of the
result: refused in one line naming the argument, before any fit."""

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model
from zavmodel.batch import fit_many
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import leave_one_out


@pytest.mark.parametrize(("run", "name"), [("forecast_network", "variable"), ("forecast_network", "member"),
                                           ("forecast_network", "case"), ("forecast_network", "unit"),
                                           ("leave_one_out", "variable"), ("leave_one_out", "period"),
                                           ("leave_one_out", "member"), ("leave_one_out", "unit"),
                                           ("fit_many", "variable")])
def test_a_task_dimension_named_as_another_of_the_result_is_refused(run, name):
    rng = np.random.default_rng(0)
    tables = {k: pd.DataFrame({"x": rng.normal(size=8), "y": rng.normal(size=8)},
                              index=pd.RangeIndex(2000, 2008, name="year")) for k in "ab"}
    cases = {k: pd.DataFrame({"x": [0.1]}, index=pd.Index([2008], name="case")) for k in "ab"}
    model = Model(burn_in=5, chain_length=20, chains=2, seed=1, check_convergence=False)
    calls = {"forecast_network": lambda: forecast_network(tables, cases, "y", model, task_dim=name),
             "leave_one_out": lambda: leave_one_out(tables, "y", model, task_dim=name),
             "fit_many": lambda: fit_many(tables, model, cases=cases, predictands="y", task_dim=name)}
    with pytest.raises(ValueError, match=f"^task_dim='{name}' names another dimension of the result .*; name the "
                                         f"tasks' dimension otherwise"):
        calls[run]()
