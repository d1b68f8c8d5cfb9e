"""The pictures of zavmodel.plot, on a hindcast and a forecast built by hand."""

import sys

import numpy as np
import pandas as pd
import pytest
import xarray as xr

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402

from zavmodel import LEFTCENSORED, OBSERVED, plot  # noqa: E402

MEMBERS = 50


@pytest.fixture(scope="module")
def hindcast_ds():
    """Ten periods, two predictands; flow's 2003 value is left-censored."""
    rng = np.random.default_rng(3)
    periods = pd.Index(np.arange(2000, 2010), name="period")
    variables = ["rain", "flow"]
    shape = (len(periods), MEMBERS, len(variables))
    flag = np.full((len(periods), 2), OBSERVED, dtype=np.int32)
    flag[3, 1] = LEFTCENSORED
    return xr.Dataset(
        {
            "forecast": (("period", "member", "variable"), rng.normal(10, 2, shape)),
            "climatology": (("period", "member", "variable"), rng.normal(10, 4, shape)),
            "observed": (("period", "variable"), rng.normal(10, 2, (len(periods), 2))),
            "flag": (("period", "variable"), flag),
        },
        coords={"period": periods, "member": np.arange(MEMBERS), "variable": variables},
        attrs={"predictors": ["sst"]},
    )


def axes():
    return Figure().subplots()


def labels(ax):
    return ax.get_legend_handles_labels()[1]


@pytest.mark.parametrize(
    ("options", "bands", "lines"),
    [
        ({}, ["forecast 90 % interval", "forecast 50 % interval"],
         ["forecast median", "climatology median", "observed", "at or below its limit"]),
        ({"intervals": (0.8,), "climatology": False}, ["forecast 80 % interval"],
         ["forecast median", "observed", "at or below its limit"]),
    ],
)
def test_hindcast_draws_bands_medians_and_records(hindcast_ds, options, bands, lines):
    ax = axes()
    assert plot.hindcast_bands(hindcast_ds, "flow", ax=ax, **options) is ax
    assert [c.get_label() for c in ax.collections] == bands
    assert [line.get_label() for line in ax.lines] == lines
    assert labels(ax) == bands + lines
    median = ax.lines[0]
    np.testing.assert_allclose(median.get_ydata(), hindcast_ds["forecast"].sel(variable="flow").median("member"))
    observed = ax.lines[lines.index("observed")]
    np.testing.assert_array_equal(observed.get_xdata(), np.delete(np.arange(2000, 2010), 3))
    censored = ax.lines[-1]
    assert list(censored.get_xdata()) == [2003]
    assert ax.get_ylabel() == "flow"


def test_hindcast_of_several_tasks_asks_for_one(hindcast_ds):
    tasks = xr.concat([hindcast_ds, hindcast_ds], dim=pd.Index(["a", "b"], name="site"))
    with pytest.raises(ValueError, match=r"select one .*\.sel\(site="):
        plot.hindcast_bands(tasks, "flow", ax=axes())
    plot.hindcast_bands(tasks.sel(site="a"), "flow", ax=axes())


@pytest.mark.parametrize(
    ("cases", "ticks"),
    [
        (pd.Index([2011, 2012, 2013], name="year"), None),  # numbers: placed at their labels
        (pd.Index(["north", "south"], name="case"), ["north", "south"]),
        (pd.Index([2011], name="year"), ["2011"]),  # one case: a block, labelled
    ],
)
def test_fan_draws_each_case_median_and_intervals(cases, ticks):
    rng = np.random.default_rng(4)
    forecast = xr.DataArray(rng.normal(5, 1, (len(cases), 80, 2)), dims=("case", "member", "variable"),
                            coords={"case": cases.rename("case"), "variable": ["sst", "flow"]})
    ax = axes()
    assert plot.fan(forecast, "flow", ax=ax) is ax
    assert [c.get_label() for c in ax.collections] == ["forecast 90 % interval", "forecast 50 % interval"]
    (median,) = ax.lines
    expected = forecast.sel(variable="flow").median("member").values
    if len(cases) == 1:
        expected = np.repeat(expected, 2)
    np.testing.assert_allclose(median.get_ydata(), expected)
    if ticks is None:
        np.testing.assert_array_equal(median.get_xdata(), cases)
    else:
        assert [t.get_text() for t in ax.get_xticklabels()] == ticks


def test_pit_histogram_pools_or_separates_predictands():
    rng = np.random.default_rng(5)
    values = rng.uniform(size=(40, 2))
    values[:4, 0] = np.nan  # unscored
    pit = xr.DataArray(values, dims=("period", "variable"), coords={"variable": ["rain", "flow"]})

    ax = plot.pit_histogram(pit, ax=axes(), bins=5)
    assert len(ax.patches) == 5
    assert sum(p.get_height() for p in ax.patches) == 76
    assert ax.lines[0].get_ydata()[0] == pytest.approx(76 / 5)  # the flat line
    assert labels(ax) == ["rain flow pooled", "flat: calibrated"]

    ax = plot.pit_histogram(pit, ax=axes(), bins=4, pooled=False)
    assert len(ax.patches) == 8
    assert labels(ax) == ["rain", "flow", "flat: calibrated"]

    ax = plot.pit_histogram(pit, variables=["flow"], ax=axes())
    heights = [p.get_height() for p in ax.patches]
    np.testing.assert_array_equal(heights, np.histogram(values[:, 1], bins=10, range=(0, 1))[0])


def test_pyplot_current_axes_by_default():
    import matplotlib.pyplot as plt

    fig = plt.figure()
    try:
        pit = xr.DataArray(np.full((3, 1), 0.5), dims=("period", "variable"), coords={"variable": ["x"]})
        assert plot.pit_histogram(pit) is fig.gca()
    finally:
        plt.close(fig)


def test_without_matplotlib_the_error_names_the_extra(monkeypatch, hindcast_ds):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"zavmodel\[plot\]"):
        plot.hindcast_bands(hindcast_ds, "flow")
