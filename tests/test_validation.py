"""The public API's scalar arguments are checked one way: TypeError for a
wrong type, ValueError for a wrong value, one message form
("NAME must be ..., got VALUE"), NumPy scalars accepted wherever Python
ones are."""

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model
from zavmodel.batch import fit_many
from zavmodel.hindcast import leave_one_out

TABLE = pd.DataFrame(np.random.default_rng(0).normal(size=(12, 2)), columns=["x", "y"],
                     index=pd.RangeIndex(2000, 2012))
FAST = dict(burn_in=5, chain_length=30, chains=2, seed=1, check_convergence=False)


def _model(**kw):
    return Model(**{**FAST, **kw})


def _fit(**kw):
    return _model().fit(TABLE, **kw)


def _forecast(**kw):
    return _model().fit(TABLE).forecast(TABLE.assign(y=np.nan).iloc[:1], **kw)


def _hindcast(**kw):
    return leave_one_out(TABLE, "y", _model(), periods=[2000], **kw)


def _batch(**kw):
    return fit_many([TABLE], _model(), keep_samples=False, **kw)


CALLS = {"Model": _model, "fit": _fit, "forecast": _forecast, "leave_one_out": _hindcast, "fit_many": _batch}

# (call, argument, a wrong type, a wrong value, a NumPy scalar that works)
CASES = [
    ("Model", "burn_in", 2.5, -1, np.int64(5)),
    ("Model", "chain_length", "30", 0, np.int32(30)),
    ("Model", "chains", True, 0, np.int64(2)),
    ("Model", "seed", 1.0, -1, np.uint64(7)),
    ("Model", "check_convergence", 1, None, np.bool_(False)),
    ("fit", "threads", 1.5, 0, np.int64(1)),
    ("fit", "core_lines", 1, "loud", None),
    ("forecast", "threads", "2", 0, np.int16(2)),
    ("forecast", "censor", "yes", None, np.bool_(True)),
    ("leave_one_out", "members", 2.0, 3, np.int64(2)),
    ("leave_one_out", "folds_per_unit", [1], 0, np.int64(1)),
    ("leave_one_out", "threads", 2.0, 0, np.int8(2)),
    ("leave_one_out", "on_error", 0, "ignore", None),
    ("leave_one_out", "overwrite", "no", None, np.bool_(False)),
    ("leave_one_out", "density", 1, "given_everything", None),
    ("leave_one_out", "parallel", 1.5, "always", np.bool_(False)),
    ("fit_many", "threads", 1.5, 0, np.int64(2)),
    ("fit_many", "on_error", None, "skip", None),
    ("fit_many", "climatology", "yes", None, np.bool_(True)),
]


@pytest.mark.parametrize("call, name, wrong_type, wrong_value, numpy_value", CASES,
                         ids=[f"{c}-{n}" for c, n, *_ in CASES])
def test_arguments_are_checked_one_way(call, name, wrong_type, wrong_value, numpy_value):
    run = CALLS[call]
    with pytest.raises(TypeError, match=rf"^{name} must be .*, got "):
        run(**{name: wrong_type})
    if wrong_value is not None:
        with pytest.raises(ValueError, match=rf"^{name} must be .*, got "):
            run(**{name: wrong_value})
    if numpy_value is not None:
        run(**{name: numpy_value})
