"""Pictures of a hindcast's verification, drawn with matplotlib on an Axes.

:func:`pit_uniform` (the PIT's uniform probability plot with its Kolmogorov
band), :func:`reliability_diagram`, :func:`roc_curve`, :func:`skill_matrix`
(task × variable, centred at zero, marking significance and unreliable
tasks) and :func:`exceedance` (curves of the censored members against the
historical record). :mod:`zavmodel.plot` re-exports them.
"""

from __future__ import annotations

from collections.abc import Hashable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import xarray as xr

from zavmodel import _verification as v
from zavmodel.hindcast import with_limits

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.axes import Axes


def _axes(ax: Axes | None) -> Axes:
    """``ax``, or pyplot's current Axes; matplotlib imported here, not before."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError("zavmodel.plot needs matplotlib: pip install 'zavmodel[plot]' "
                          "(or pip install matplotlib)") from e
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.gca()


def _one(da: xr.DataArray, keep: tuple[str, ...], what: str) -> xr.DataArray:
    extra = [d for d in da.dims if d not in keep]
    if extra:
        raise ValueError(f"{what} must lie along {keep}, got dimensions {da.dims}; select one of "
                         f"each other dimension first, e.g. .sel({extra[0]}=...)")
    return da


def pit_uniform(pit: xr.DataArray, *, level: float = 0.05, ax: Axes | None = None) -> Axes:
    """The uniform probability plot of PITs: each variable's sorted PITs
    against the uniform quantiles i/(n+1), with the Kolmogorov band about
    the diagonal.

    A curve leaving the band is unreliable at ``level`` (above the diagonal
    in the lower half: forecasts too high; an S shape: too wide, a reversed
    S: too narrow).

    Parameters
    ----------
    pit : xarray.DataArray
        PITs along ``period``, and optionally ``variable``
        (``zavmodel.hindcast.score(...)["pit"]``).
    level : float, default 0.05
        The band's significance level.
    ax : matplotlib.axes.Axes, optional
        The Axes to draw on; by default pyplot's current one.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ValueError
        If the data lie along other dimensions too (select one task of a
        collection first).
    ImportError
        Without matplotlib.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.hindcast import leave_one_out, score
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ax = plot.pit_uniform(score(hindcast)["pit"], ax=Figure().subplots())
    >>> ax.get_xlabel(), ax.get_ylabel()
    ('uniform quantile', 'sorted PIT')
    """
    ax = _axes(ax)
    pit = _one(pit, ("period", "variable"), "pit")
    by = (pit.transpose("period", ...) if "variable" in pit.dims
          else pit.expand_dims(variable=[pit.name or "pit"], axis=1))
    values = by.values
    n_most = int((~np.isnan(values)).sum(axis=0).max()) if values.size else 0
    grid = np.linspace(0, 1, 101)
    band = v.kolmogorov_band(n_most, level) if n_most else np.nan
    ax.fill_between(grid, np.clip(grid - band, 0, 1), np.clip(grid + band, 0, 1), color="0.88",
                    label=f"Kolmogorov band ({1 - level:.0%})")
    ax.plot([0, 1], [0, 1], color="0.4", lw=0.8)
    for k, name in enumerate(by["variable"].values):
        p = np.sort(values[:, k][~np.isnan(values[:, k])])
        if p.size:
            ax.plot(np.arange(1, p.size + 1) / (p.size + 1), p, marker=".", ms=3, lw=1, label=str(name))
    ax.set(xlim=(0, 1), ylim=(0, 1), xlabel="uniform quantile", ylabel="sorted PIT")
    ax.legend(fontsize="small", loc="upper left")
    return ax


def reliability_diagram(events: xr.Dataset, event: Hashable, variable: Hashable, *,
                        ax: Axes | None = None) -> Axes:
    """The reliability diagram of one event and variable of
    :func:`zavmodel.hindcast.events`: observed frequency against mean
    forecast probability per bin, marker areas by count, the
    climatological frequency as a line.

    Parameters
    ----------
    events : xarray.Dataset
        The events of a hindcast (:func:`zavmodel.hindcast.events`), one
        task of a collection selected.
    event : str
        The event's label, e.g. ``"> q0.9"``.
    variable : hashable
        The predictand.
    ax : matplotlib.axes.Axes, optional
        The Axes to draw on; by default pyplot's current one.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ValueError
        If the data lie along other dimensions too (select one task of a
        collection first).
    ImportError
        Without matplotlib.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.hindcast import leave_one_out, events
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ax = plot.reliability_diagram(events(hindcast, quantiles=[0.5]), "> q0.5", "flow",
    ...                               ax=Figure().subplots())
    >>> ax.get_title()
    'flow: > q0.5'
    """
    ax = _axes(ax)
    ev = events.sel(event=event, variable=variable)
    _one(ev["count"], ("bin",), "events")
    count = ev["count"].values
    keep = count > 0
    ax.plot([0, 1], [0, 1], color="0.4", lw=0.8)
    ax.plot(ev["mean_probability"].values[keep], ev["observed_frequency"].values[keep], color="tab:blue", lw=1)
    ax.scatter(ev["mean_probability"].values[keep], ev["observed_frequency"].values[keep],
               s=20 + 200 * count[keep] / max(count.sum(), 1), color="tab:blue", zorder=3)
    base = float(np.nanmean(ev["outcome"].values))
    if np.isfinite(base):
        ax.axhline(base, color="0.6", ls="--", lw=0.8, label="climatological frequency")
    ax.set(xlim=(0, 1), ylim=(0, 1), xlabel="forecast probability", ylabel="observed frequency",
           title=f"{variable}: {event}")
    return ax


def roc_curve(events: xr.Dataset, event: Hashable, variable: Hashable, *, ax: Axes | None = None) -> Axes:
    """The ROC curve of one event and variable of
    :func:`zavmodel.hindcast.events`, with its area in the legend.

    Parameters
    ----------
    events : xarray.Dataset
        The events of a hindcast (:func:`zavmodel.hindcast.events`), one
        task of a collection selected.
    event : str
        The event's label, e.g. ``"> q0.9"``.
    variable : hashable
        The predictand.
    ax : matplotlib.axes.Axes, optional
        The Axes to draw on; by default pyplot's current one.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ValueError
        If the data lie along other dimensions too (select one task of a
        collection first).
    ImportError
        Without matplotlib.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.hindcast import leave_one_out, events
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ax = plot.roc_curve(events(hindcast, quantiles=[0.5]), "> q0.5", "flow",
    ...                     ax=Figure().subplots())
    >>> ax.get_xlabel(), ax.get_ylabel()
    ('false alarm rate', 'hit rate')
    """
    ax = _axes(ax)
    ev = events.sel(event=event, variable=variable)
    _one(ev["probability"], ("period",), "events")
    false, hit = v.roc_curve(ev["probability"].values, ev["outcome"].values)
    ax.plot([0, 1], [0, 1], color="0.4", lw=0.8)
    ax.plot(false, hit, marker=".", label=f"{variable} {event}: area {float(ev['roc_area']):.2f}")
    ax.set(xlim=(0, 1), ylim=(0, 1), xlabel="false alarm rate", ylabel="hit rate")
    ax.legend(fontsize="small", loc="lower right")
    return ax


def skill_matrix(scores: xr.Dataset, confident: xr.Dataset | None = None, *, name: str = "crpss",
                 level: float = 0.05, ax: Axes | None = None) -> Axes:
    """The skill of every task and variable as a matrix (tasks in rows),
    coloured on a scale centred at zero.

    Each cell shows its value (two decimals); "*" marks skill significant
    at ``level`` (from :func:`zavmodel.hindcast.confidence`), "×" a task
    not classed reliable.

    Parameters
    ----------
    scores : xarray.Dataset
        The scores of a hindcast (:func:`zavmodel.hindcast.score`), of a
        collection or of one table.
    confident : xarray.Dataset, optional
        Their :func:`zavmodel.hindcast.confidence`, for the significance
        marks.
    name : str, default "crpss"
        The skill score drawn.
    level : float, default 0.05
        The p-value below which skill is marked significant.
    ax : matplotlib.axes.Axes, optional
        The Axes to draw on; by default pyplot's current one.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ImportError
        Without matplotlib.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.hindcast import confidence, leave_one_out, score
    >>> sites = example_network()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> scores = score(leave_one_out(sites, "flow", model, progress=False))
    >>> ax = plot.skill_matrix(scores, confidence(scores, draws=200), ax=Figure().subplots())
    >>> [t.get_text() for t in ax.get_yticklabels()]
    ['Rhine', 'Meuse']
    """
    ax = _axes(ax)
    def matrix(x: xr.DataArray) -> xr.DataArray:
        task = [d for d in x.dims if d != "variable"]
        return x.transpose(*task, "variable") if task else x.expand_dims(task=["all"])

    da = matrix(scores[name])
    values = da.values
    top = float(np.nanmax(np.abs(values))) if np.isfinite(values).any() else 1.0
    image = ax.imshow(values, cmap="RdBu", vmin=-top, vmax=top, aspect="auto")
    ax.figure.colorbar(image, ax=ax, label=name)
    rows = da[da.dims[0]].values
    ax.set_yticks(range(len(rows)), [str(r) for r in rows])
    ax.set_xticks(range(da.sizes["variable"]), [str(c) for c in da["variable"].values])
    reliable = matrix(scores["reliable"]).values if "reliable" in scores else np.ones(values.shape, bool)
    p = None
    if confident is not None and f"{name}_p_value" in confident:
        p = matrix(confident[f"{name}_p_value"]).values
    for (i, j), value in np.ndenumerate(values):
        mark = ("*" if p is not None and p[i, j] < level else "") + ("" if reliable[i, j] else "×")
        shown = "" if not np.isfinite(value) else f"{value:.2f}"
        if shown or mark:
            ax.text(j, i, shown + mark, ha="center", va="center", fontsize="small")
    ax.set_title(f"{name} (* significant at {level:g}, × unreliable)", fontsize="medium")
    return ax


def exceedance(hindcast: xr.Dataset, variable: Hashable, *, ax: Axes | None = None) -> Axes:
    """Exceedance curves of one variable: the recorded values' against the
    forecast and climatology members' pooled over the periods.

    Members are censored at the limits, so a curve meets its limit with the
    chance of being there.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast (:func:`zavmodel.hindcast.leave_one_out`), one task of a
        collection selected.
    variable : hashable
        The predictand.
    ax : matplotlib.axes.Axes, optional
        The Axes to draw on; by default pyplot's current one.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ValueError
        If the data lie along other dimensions too (select one task of a
        collection first).
    ImportError
        Without matplotlib.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.hindcast import leave_one_out
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ax = plot.exceedance(hindcast, "flow", ax=Figure().subplots())
    >>> ax.get_ylabel()
    'exceedance probability'
    """
    ax = _axes(ax)
    h = with_limits(hindcast).sel(variable=variable)
    _one(h["observed"], ("period",), "hindcast")
    lo, hi = float(h["left_limit"]), float(h["right_limit"])
    for name, color in (("forecast", "tab:blue"), ("climatology", "0.5")):
        x = np.sort(v.censor(h[name].values, lo, hi).ravel())
        x = x[~np.isnan(x)]
        if x.size:
            ax.plot(x, 1 - np.arange(x.size) / x.size, color=color, label=f"{name} members")
    y = np.sort(v.censor(h["observed"].values, lo, hi))
    y = y[~np.isnan(y)]
    if y.size:
        ax.plot(y, 1 - np.arange(y.size) / y.size, "k.", ms=4, label="recorded")
    ax.set(xlabel=str(variable), ylabel="exceedance probability", ylim=(0, 1), title=str(variable))
    ax.legend(fontsize="small")
    return ax


def report_figures(hindcast: xr.Dataset, scores: xr.Dataset, events: xr.Dataset, confident: xr.Dataset,
                   directory: Path, most_tasks: int = 36) -> dict[str, Path]:
    """The report's pictures as PNG files in ``directory``."""
    from matplotlib.figure import Figure

    task = next((d for d in scores["crpss"].dims if d != "variable"), None)
    tasks = list(range(scores.sizes[task]))[:most_tasks] if task else [None]
    variables = list(scores["variable"].values)
    paths: dict[str, Path] = {}

    def pick(ds: xr.Dataset, i: int | None) -> xr.Dataset:
        return ds if i is None else ds.isel({task: i})

    def label(i: int | None) -> str:
        return "" if i is None else str(scores[task].values[i])

    def save(fig: Any, name: str) -> None:
        paths[f"{name}.png"] = directory / f"{name}.png"
        fig.savefig(paths[f"{name}.png"], dpi=100)

    cols = min(len(tasks), 4)
    rows = -(-len(tasks) // cols)
    fig = Figure(figsize=(3.6 * cols, 3.4 * rows), layout="constrained")
    for ax, i in zip(np.ravel(fig.subplots(rows, cols, squeeze=False)), tasks):
        pit_uniform(pick(scores, i)["pit"], ax=ax)
        ax.set_title(label(i) or "PIT", fontsize="medium")
    fig.suptitle("PIT of the hindcast" + ("" if task is None else f" by {task}"))
    save(fig, "pit")
    # One row of panels per task (the first FACETED of a larger network),
    # each panel titled by its task.
    faceted = tasks[:FACETED]
    shown = "" if task is None else (f" ({len(faceted)} of {scores.sizes[task]} {task}s)"
                                     if scores.sizes[task] > len(faceted) else f" (by {task})")

    def titled(ax: Axes, i: int | None) -> None:
        if i is not None:
            ax.set_title(f"{label(i)}: {ax.get_title()}", fontsize="medium")

    for name, draw, what in (("reliability_diagram", reliability_diagram, "Reliability diagrams"),
                             ("roc", roc_curve, "ROC curves")):
        first = pick(events, tasks[0])
        pairs = [(e, var) for e in events["event"].values for var in variables
                 if first["outcome"].sel(event=e, variable=var).notnull().any()]
        if not pairs:
            continue
        fig = Figure(figsize=(3.6 * len(pairs), 3.4 * len(faceted)), layout="constrained")
        grid = fig.subplots(len(faceted), len(pairs), squeeze=False)
        for row, i in zip(grid, faceted):
            for ax, (e, var) in zip(row, pairs):
                draw(pick(events, i), e, var, ax=ax)
                titled(ax, i)
        fig.suptitle(what + shown)
        save(fig, name)
    fig = Figure(figsize=(2 + 1.2 * len(variables), 1.5 + 0.3 * len(tasks)), layout="constrained")
    skill_matrix(scores, confident, ax=fig.subplots())
    fig.suptitle("Skill of the hindcast" + ("" if task is None else f" by {task}"))
    save(fig, "skill_matrix")
    fig = Figure(figsize=(3.8 * len(variables), 3.4 * len(faceted)), layout="constrained")
    grid = fig.subplots(len(faceted), len(variables), squeeze=False)
    for row, i in zip(grid, faceted):
        for ax, var in zip(row, variables):
            exceedance(pick(hindcast, i), var, ax=ax)
            titled(ax, i)
    fig.suptitle("Exceedance: forecasts against records" + shown)
    save(fig, "exceedance")
    return paths


#: The tasks of a network whose reliability, ROC and exceedance panels the
#: report draws (one row each).
FACETED = 12
