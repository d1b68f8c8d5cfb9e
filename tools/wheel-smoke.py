#!/usr/bin/env python3
"""Smoke test of an installed zavmodel: import it, fit a small table through
`Model` and `PyZAV`, check the results' shapes, print one line of hashes.

    python tools/wheel-smoke.py [--json FILE]

Run by cibuildwheel's test command against each wheel it builds, and by
tests/test_wheel.py in a bare virtualenv and in the development install,
whose hashes must agree bit for bit.  The input table is made without
NumPy's random generators, so it is the same under any NumPy version.
--json writes the hashes, where the package was imported from and the files of
every loaded module.
"""

import argparse
import hashlib
import json
import math
import sys
import warnings


def table(n, T):
    """An (n, T) fully observed table of correlated values from sines:
    deterministic, no random generator involved."""
    rows = []
    for v in range(n):
        rows.append([math.sin(0.7 * t + 1.3 * v) + 0.5 * math.sin(0.31 * t * (v + 1))
                     + 0.8 * math.sin(0.7 * t) for t in range(T)])
    return rows


def digest(array):
    import numpy as np

    a = np.ascontiguousarray(array, dtype=np.float64)
    return hashlib.sha256(a.tobytes()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()

    import numpy as np
    import pandas as pd

    import zavmodel
    import zavmodel.pyzav
    from zavmodel import MISSING, OBSERVED, ConvergenceWarning, Model, PyZAV

    # Short chains: the point is the same numbers everywhere, not convergence.
    warnings.simplefilter("ignore", ConvergenceWarning)

    n, T = 3, 30
    obs = np.array(table(n, T), dtype=np.float64)
    cm = np.full((n, T), OBSERVED, dtype=np.int32)
    left = np.full(n, -np.inf)
    right = np.full(n, np.inf)

    # A fixed order_seed: without one, the sweeps' visit order comes from the OS.
    core = PyZAV(n, 50, 250, 7, quiet=True, order_seed=3)
    mu, cov = core.sample(obs, cm, left, right)
    assert mu.shape == (200, n) and cov.shape == (200, n * (n + 1) // 2), (mu.shape, cov.shape)
    predictors = np.array([0.5, 0.0, 0.0])
    pcm = np.array([OBSERVED, MISSING, MISSING], dtype=np.int32)
    fc = core.forecast(predictors, pcm, left, right)
    assert fc.shape == (150, n) and np.isfinite(fc).all(), fc.shape

    df = pd.DataFrame(obs.T, columns=["rain", "flow", "nitrate"],
                      index=pd.RangeIndex(1991, 1991 + T, name="year"))
    fit = Model(burn_in=50, chain_length=250, chains=2, seed=11).fit(df)
    post_mu = fit.posterior["mu"].values
    assert post_mu.shape == (2, 200, n), post_mu.shape
    cases = pd.DataFrame({"rain": [0.5], "flow": np.nan, "nitrate": np.nan},
                         index=pd.Index([2021], name="year"))
    model_fc = fit.forecast(cases).values
    assert model_fc.shape == (1, 300, n) and np.isfinite(model_fc).all(), model_fc.shape

    result = {
        "pyzav_mu": digest(mu),
        "pyzav_cov": digest(cov),
        "pyzav_forecast": digest(fc),
        "model_mu": digest(post_mu),
        "model_cov": digest(fit.posterior["cov"].values),
        "model_forecast": digest(model_fc),
    }
    where = {
        "zavmodel": zavmodel.__file__,
        "pyzav": zavmodel.pyzav.__file__,
        "versions": {"zavmodel": zavmodel.__version__, "numpy": np.__version__,
                     "pandas": pd.__version__, "python": sys.version.split()[0]},
        "modules": sorted({str(getattr(m, "__file__", None)) for m in list(sys.modules.values())
                           if getattr(m, "__file__", None)}),
    }
    print(f"zavmodel {zavmodel.__version__} from {zavmodel.pyzav.__file__}: "
          f"PyZAV and Model fits ok; model_mu sha256 {result['model_mu'][:16]}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"hashes": result, **where}, f, indent=1)


if __name__ == "__main__":
    main()
