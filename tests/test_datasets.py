"""The example tables: seeded, of the stated law, and flagged as their
documentation says when fitted."""

import numpy as np
import pandas as pd
import pytest

from zavmodel import LEFTCENSORED, MISSING, Model
from zavmodel.datasets import example_network, example_table


def test_the_same_arguments_give_the_same_table():
    pd.testing.assert_frame_equal(example_table(seed=3), example_table(seed=3))
    assert not example_table(seed=3).equals(example_table(seed=4))
    network = example_network(("a", "b", "c"), 12, ("x", "y", "z"), start=2001, seed=5)
    # The first site is the table of the same seed; the others are draws of their own.
    pd.testing.assert_frame_equal(network["a"], example_table(12, ("x", "y", "z"), start=2001, seed=5))
    assert not network["b"].equals(network["a"]) and not network["c"].equals(network["b"])
    assert list(network["c"].index) == list(range(2001, 2013)) and network["c"].index.name == "year"


@pytest.mark.parametrize(("correlation", "expected"), [
    (0.7, [[1, 0.7, 0.7], [0.7, 1, 0.7], [0.7, 0.7, 1]]),
    # Each predictor with the predictand as given, with each other through it.
    ((0.8, -0.3), [[1, -0.24, 0.8], [-0.24, 1, -0.3], [0.8, -0.3, 1]]),
])
def test_values_are_standard_normal_correlated_as_documented(correlation, expected):
    table = example_table(20_000, ("a", "b", "c"), correlation=correlation, seed=1)
    # Monte Carlo error over n = 20000 rows: the means' is 1/sqrt(n) = 0.007, the
    # standard deviations' about 1/sqrt(2n) = 0.005, a correlation r's (1 - r**2)/sqrt(n),
    # at most 0.007; five of each bounds them.
    np.testing.assert_allclose(table.mean(), 0.0, atol=0.035)
    np.testing.assert_allclose(table.std(), 1.0, atol=0.025)
    np.testing.assert_allclose(table.corr().to_numpy(), expected, atol=0.035)


@pytest.mark.parametrize("variables", [("rain", "flow"), ("flow",)])
def test_missing_and_censored_cells_are_flagged_by_a_fit(variables):
    table = example_table(variables=variables, missing=True, left=-1.0)
    last = variables[-1]
    fit = Model(burn_in=20, chain_length=100, chains=1, seed=1, left={last: -1.0},
                check_convergence=False).fit(table, progress=False)
    flags = fit.flags[last]
    assert flags.loc[1995] == MISSING and int((flags == MISSING).sum()) == 1
    assert int((flags == LEFTCENSORED).sum()) == int((table[last] == -1.0).sum()) > 0


@pytest.mark.parametrize(("arguments", "message"), [
    (dict(periods=0), "at least one period and one variable"),
    (dict(variables=()), "at least one period and one variable"),
    (dict(variables=("a", "b", "c"), correlation=-0.6), r"correlation must be between -0.5 and 1"),
    (dict(correlation=1.0), r"correlation must be between -1 and 1"),
    (dict(variables=("a", "b", "c"), correlation=(0.5,)), "one value between -1 and 1 .* of the 2 variables"),
    (dict(correlation=(1.0,)), "one value between -1 and 1"),
])
def test_tables_that_cannot_be_drawn_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        example_table(**arguments)
    with pytest.raises(ValueError, match=message):
        example_network(**arguments)
