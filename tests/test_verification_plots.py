"""The verification pictures of zavmodel.plot, on a hindcast built by hand
with rain limited at 0."""

import pathlib

import numpy as np
import pytest
import xarray as xr

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402

from zavmodel import plot  # noqa: E402
from zavmodel import scores as sc  # noqa: E402
from zavmodel.hindcast import confidence, events, score  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Passing backend:DeprecationWarning")


@pytest.fixture(scope="module")
def network():
    """Two tasks, 30 periods, 40 members; rain censored at 0, temp not."""
    rng = np.random.default_rng(7)
    mu = rng.normal(size=(2, 30, 1, 2))
    forecast = mu + rng.normal(size=(2, 30, 40, 2))
    truth = mu[:, :, 0] + rng.normal(size=(2, 30, 2))
    left = np.array([[0.0, -np.inf]] * 2)
    flag = np.where(truth <= left[:, None, :], 2, 1).astype(np.int32)
    dims = ("task", "period", "member", "variable")
    return xr.Dataset(
        {"forecast": (dims, forecast), "climatology": (dims, 1.4 * rng.normal(size=forecast.shape)),
         "observed": (dims[:2] + ("variable",), np.maximum(truth, left[:, None, :])),
         "flag": (dims[:2] + ("variable",), flag),
         "log_density": (dims[:2] + ("variable",), np.full(truth.shape, np.nan)),
         "left_limit": (("task", "variable"), left), "right_limit": (("task", "variable"), np.full((2, 2), np.inf))},
        coords={"task": ["a", "b"], "period": np.arange(1990, 2020), "variable": ["rain", "temp"]})


def axes():
    return Figure().subplots()


def test_pit_uniform_draws_the_sorted_pits_inside_their_band(network):
    pit = score(network)["pit"].sel(task="a")
    ax = plot.pit_uniform(pit, ax=axes())
    band = sc.kolmogorov_band(30, 0.05)
    lower = ax.collections[0].get_paths()[0].vertices
    # The band's lower edge at the uniform quantile 0.5 is 0.5 - band.
    assert np.isclose(lower[:, 1][np.isclose(lower[:, 0], 0.5)], 0.5 - band).any()
    for line, var in zip(ax.lines[1:], ["rain", "temp"]):
        np.testing.assert_allclose(line.get_ydata(), np.sort(pit.sel(variable=var).values))
        np.testing.assert_allclose(line.get_xdata(), np.arange(1, 31) / 31)


def test_event_pictures_draw_the_events_data(network):
    ev = events(network).sel(task="b")
    ax = plot.reliability_diagram(ev, "<= left limit", "rain", ax=axes())
    kept = ev["count"].sel(event="<= left limit", variable="rain").values > 0
    np.testing.assert_allclose(ax.lines[1].get_ydata(),
                               ev["observed_frequency"].sel(event="<= left limit", variable="rain").values[kept])
    ax = plot.roc_curve(ev, "<= left limit", "rain", ax=axes())
    false, hit = ax.lines[1].get_data()
    area = float(ev["roc_area"].sel(event="<= left limit", variable="rain"))
    np.testing.assert_allclose(np.sum(np.diff(false) * (hit[1:] + hit[:-1]) / 2), area)
    assert f"{area:.2f}" in ax.get_legend_handles_labels()[1][0]


def test_skill_matrix_is_centred_at_zero_and_marks_significance_and_reliability(network):
    s = score(network)
    c = confidence(s, draws=200)
    ax = plot.skill_matrix(s, c, ax=axes())
    image = ax.images[0]
    assert image.norm.vmin == -image.norm.vmax
    np.testing.assert_array_equal(image.get_array(), s["crpss"].transpose("task", "variable").values)
    marks = {(t.get_position(), t.get_text()) for t in ax.texts}
    for i, task in enumerate(["a", "b"]):
        for j, var in enumerate(["rain", "temp"]):
            one = s.sel(task=task, variable=var)
            mark = (("*" if float(c["crpss_p_value"].sel(task=task, variable=var)) < 0.05 else "")
                    + ("" if bool(one["reliable"]) else "×"))
            # Each cell shows its value, to two decimals, then its marks.
            assert ((j, i), f"{float(one['crpss']):.2f}{mark}") in marks


def test_exceedance_curves_meet_the_limit(network):
    ax = plot.exceedance(network.sel(task="a"), "rain", ax=axes())
    forecast = ax.lines[0]
    assert forecast.get_xdata().min() == 0.0  # censored members at the limit
    members = network["forecast"].sel(task="a", variable="rain").values
    # The curve starts at the limit with exceedance 1 and is flat there for
    # the fraction of members at it.
    np.testing.assert_allclose(forecast.get_ydata()[(members <= 0).sum()], 1 - (members <= 0).mean())


def test_hindcast_bands_of_draws_beyond_the_limit_stop_at_it(network):
    # The members hold draws below rain's limit at 0: the bands and medians
    # show them at the limit, as they are scored.
    one = network.sel(task="a")
    assert (one["forecast"].sel(variable="rain") < 0).any()
    ax = plot.hindcast_bands(one, "rain", ax=axes())
    lowest = min(path.vertices[:, 1].min() for band in ax.collections for path in band.get_paths())
    assert lowest == 0.0
    assert min(np.nanmin(line.get_ydata()) for line in ax.lines[:2]) >= 0.0


def test_the_reports_figures_show_every_task_each_panel_titled(network, tmp_path, monkeypatch):
    from zavmodel._verification_plots import report_figures

    drawn = {}
    monkeypatch.setattr(Figure, "savefig", lambda fig, path, **kw: drawn.__setitem__(pathlib.Path(path).stem, fig))
    s = score(network)
    ev = events(network, [], quantiles=(0.5,))
    report_figures(network, s, ev, confidence(s, ev, draws=50), tmp_path)
    for name in ("reliability_diagram", "roc", "exceedance"):
        fig = drawn[name]
        titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
        assert {t.split(":")[0] for t in titles} == {"a", "b"}, (name, titles)  # a row of panels per task
        assert fig.get_suptitle().endswith("(by task)")
    assert drawn["skill_matrix"].get_suptitle() == "Skill of the hindcast by task"
