"""A local cluster of workers in this process (``processes=False``) starts
and runs a batch as one of processes does."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel.batch import fit_many
from zavmodel.runner import local_client


def test_a_local_cluster_of_threads_runs_a_batch_as_the_threads_here_do():
    pytest.importorskip("distributed")
    rng = np.random.default_rng(0)
    tables = [pd.DataFrame(rng.normal(size=(20, 2)), columns=["x", "y"]) for _ in range(3)]
    model = Model(burn_in=10, chain_length=60, chains=1, seed=1, check_convergence=False)
    with local_client(n_workers=1, processes=False) as client:
        on_cluster = fit_many(tables, model, client=client, progress=False)
    here = fit_many(tables, model, progress=False)
    assert on_cluster.ok and here.ok and list(on_cluster) == list(here)
    xr.testing.assert_identical(on_cluster.stack("posterior"), here.stack("posterior"))
