"""Pictures of forecasts and hindcasts, drawn with matplotlib.

Three functions, each drawing on one matplotlib ``Axes`` (``ax=``, by default
the current one) and returning it, so that they fit into figures of your own:

- :func:`hindcast`: a hindcast's forecasts through the periods, their median
  and central intervals, the climatology median and what was recorded;
- :func:`fan`: a fan chart of a forecast's ensembles, case by case;
- :func:`pit_histogram`: the PIT histogram of one or several predictands
  (flat when the forecasts are calibrated);
- :func:`pit_uniform`, :func:`reliability_diagram`, :func:`roc_curve`,
  :func:`skill_matrix` and :func:`exceedance`: the verification of a
  hindcast (PIT uniform probability plot with its Kolmogorov band, events,
  the skill of a network, exceedance curves against the record).

matplotlib is an optional dependency: ``pip install 'zavmodel[plot]'``. This
module imports it only when a function draws.

Examples
--------
>>> from matplotlib.figure import Figure
>>> from zavmodel import plot
>>> from zavmodel.hindcast import leave_one_out, score
>>> ds = leave_one_out(df, ["flow"], model)
>>> fig = Figure(figsize=(12, 4), layout="constrained")
>>> ax, ax_pit = fig.subplots(1, 2, width_ratios=[2.6, 1])
>>> plot.hindcast_bands(ds, "flow", ax=ax)
>>> plot.pit_histogram(score(ds)["pit"], ax=ax_pit)
>>> fig.savefig("flow.png")
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import xarray as xr
from numpy.typing import NDArray

from zavmodel._flags import LEFTCENSORED, RIGHTCENSORED
from zavmodel._validation import check_int
from zavmodel._verification_plots import exceedance, pit_uniform, reliability_diagram, roc_curve, skill_matrix
from zavmodel.hindcast._schema import check_hindcast

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.axes import Axes

__all__ = ["exceedance", "fan", "hindcast_bands", "pit_histogram", "pit_uniform", "reliability_diagram", "roc_curve",
           "skill_matrix"]

_BAND_COLOR = "tab:blue"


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


def _intervals(intervals: Sequence[float]) -> list[float]:
    widths = sorted((float(w) for w in intervals), reverse=True)
    bad = [w for w in widths if not 0.0 < w < 1.0]
    if bad:
        raise ValueError(f"intervals must lie strictly between 0 and 1, got {bad}")
    return widths


def _ensemble(da: xr.DataArray, along: Hashable, what: str) -> NDArray[np.float64]:
    """``da`` as a (``along``, member) array; refuses other dimensions."""
    extra = [d for d in da.dims if d not in (along, "member")]
    if extra or along not in da.dims or "member" not in da.dims:
        raise ValueError(f"{what} must lie along ({along!r}, 'member') once a variable is selected, got "
                         f"dimensions {da.dims}; select one of each other dimension first, "
                         f"e.g. .sel({extra[0] if extra else 'dim'}=...)")
    return np.asarray(da.transpose(along, "member").values, dtype=np.float64)


def _bands(ax: Axes, x: Any, members: NDArray[np.float64], intervals: Sequence[float]) -> None:
    """Central intervals of each row's members, widest first and lightest,
    and the median line."""
    widths = _intervals(intervals)
    for k, w in enumerate(widths):
        lo, hi = np.nanquantile(members, [0.5 - w / 2, 0.5 + w / 2], axis=1)
        alpha = 0.2 + 0.2 * k / max(1, len(widths) - 1) if len(widths) > 1 else 0.3
        ax.fill_between(x, lo, hi, color=_BAND_COLOR, alpha=alpha, lw=0,
                        label=f"forecast {100 * w:g} % interval")
    ax.plot(x, np.nanmedian(members, axis=1), color=_BAND_COLOR, lw=1.5, label="forecast median")


def hindcast_bands(
    ds: xr.Dataset,
    variable: Hashable,
    *,
    ax: Axes | None = None,
    intervals: Sequence[float] = (0.5, 0.9),
    climatology: bool = True,
) -> Axes:
    """Draw one predictand's hindcast through the periods.

    The forecast median of every held-out period with its central intervals
    as bands, the median of the climatology ensemble (dashed) and the
    recorded values (dots; values at a limit, censored, as open triangles).

    Parameters
    ----------
    ds : xarray.Dataset
        A hindcast by name, as :func:`zavmodel.hindcast.leave_one_out`
        returns it: ``forecast`` (period, member, variable), ``observed``
        (period, variable) and, if present, ``climatology`` and ``flag``.
        Of a hindcast of several tables, select one first
        (``ds.sel(task="a")``).
    variable : hashable
        The predictand to draw.
    ax : matplotlib.axes.Axes, optional
        Where to draw; by default pyplot's current Axes.
    intervals : sequence of float
        Central intervals drawn as bands, as fractions of the ensemble
        (default 50 % and 90 %).
    climatology : bool
        Draw the climatology median (when ``ds`` has a ``climatology``).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on, with a legend; x is the period, y the
        predictand in the data's units.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> from zavmodel.hindcast import leave_one_out
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ax = plot.hindcast_bands(hindcast, "flow", ax=Figure(figsize=(8, 3)).subplots())
    >>> ax.get_xlabel()
    'period (each forecast made without it)'
    >>> ax.figure.savefig("flow.png")  # doctest: +SKIP

    Of a collection, one task over its own periods:

    >>> sites = {"Rhine": table, "Meuse": table.iloc[10:]}
    >>> network = leave_one_out(sites, "flow", model, progress=False)
    >>> ax = plot.hindcast_bands(network.sel(task="Meuse", period=sites["Meuse"].index), "flow",
    ...                    ax=Figure().subplots())
    """
    check_hindcast(ds, what="ds")
    ax = _axes(ax)
    # Members at the limits, as scored, also of a hindcast holding draws beyond them.
    lo = (float(ds["left_limit"].sel(variable=variable))
          if "left_limit" in ds and ds["left_limit"].ndim == 1 else -np.inf)
    hi = (float(ds["right_limit"].sel(variable=variable))
          if "right_limit" in ds and ds["right_limit"].ndim == 1 else np.inf)
    members = np.clip(_ensemble(ds["forecast"].sel(variable=variable), "period", "the hindcast's forecast"), lo, hi)
    x = ds["period"].values
    _bands(ax, x, members, intervals)
    if climatology and "climatology" in ds:
        clim = np.clip(_ensemble(ds["climatology"].sel(variable=variable), "period", "the hindcast's climatology"),
                       lo, hi)
        ax.plot(x, np.nanmedian(clim, axis=1), color="0.5", lw=1, ls="--", label="climatology median")
    observed = np.asarray(ds["observed"].sel(variable=variable).values, dtype=np.float64)
    flag = ds["flag"].sel(variable=variable).values if "flag" in ds else np.zeros(observed.shape, np.int32)
    below, above = flag == LEFTCENSORED, flag == RIGHTCENSORED
    exact = ~(below | above)
    ax.plot(x[exact], observed[exact], "o", color="black", ms=3.5, label="observed")
    if below.any():
        ax.plot(x[below], observed[below], "v", mfc="none", mec="black", ms=5, label="at or below its limit")
    if above.any():
        ax.plot(x[above], observed[above], "^", mfc="none", mec="black", ms=5, label="at or above its limit")
    ax.set_xlabel("period (each forecast made without it)")
    ax.set_ylabel(str(variable))
    ax.set_title(f"leave-one-out hindcast of {variable}", fontsize="medium")
    ax.legend(loc="upper left", ncol=3, fontsize="small", frameon=False)
    ax.grid(alpha=0.3)
    return ax


def fan(
    forecast: xr.DataArray,
    variable: Hashable,
    *,
    ax: Axes | None = None,
    intervals: Sequence[float] = (0.5, 0.9),
) -> Axes:
    """Draw a fan chart of one variable's forecast, case by case.

    The median of each case's ensemble, and its central intervals as
    bands. Cases with numbers or dates as labels are placed at them;
    others (and a single case, drawn as a block) one after the other,
    labelled.

    Parameters
    ----------
    forecast : xarray.DataArray
        (case, member, variable), as :meth:`zavmodel.FittedModel.forecast`
        returns it.
    variable : hashable
        The variable to draw.
    ax : matplotlib.axes.Axes, optional
        Where to draw; by default pyplot's current Axes.
    intervals : sequence of float
        Central intervals drawn as bands, as fractions of the ensemble
        (default 50 % and 90 %).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on, with a legend.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> fit = model.fit(table, progress=False)
    >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan}, index=pd.Index([2021, 2022], name="year"))
    >>> fc = fit.forecast(cases, progress=False)
    >>> ax = plot.fan(fc, "flow", ax=Figure().subplots(), intervals=[0.8])
    >>> [label for label in ax.get_legend_handles_labels()[1]]
    ['forecast 80 % interval', 'forecast median']
    """
    ax = _axes(ax)
    members = _ensemble(forecast.sel(variable=variable), "case", "the forecast")
    labels = forecast["case"].values
    placed = len(labels) > 1 and (np.issubdtype(labels.dtype, np.number)
                                  or np.issubdtype(labels.dtype, np.datetime64))
    if placed:
        x: Any = labels
    else:
        x = np.arange(len(labels), dtype=np.float64)
        ax.set_xticks(x, [str(label) for label in labels])
        if len(labels) == 1:  # a band needs a width
            x = np.array([-0.4, 0.4])
            members = np.repeat(members, 2, axis=0)
    _bands(ax, x, members, intervals)
    ax.set_xlabel(str(forecast["case"].name))
    ax.set_ylabel(str(variable))
    ax.set_title(f"forecast of {variable}", fontsize="medium")
    ax.legend(loc="upper left", fontsize="small", frameon=False)
    ax.grid(alpha=0.3)
    return ax


def pit_histogram(
    pit: xr.DataArray,
    *,
    variables: Sequence[Hashable] | None = None,
    ax: Axes | None = None,
    bins: int = 10,
    pooled: bool = True,
) -> Axes:
    """Draw the histogram of probability integral transforms (PIT).

    Each forecast's PIT is its observation's position within its ensemble
    (:func:`zavmodel.scores.pit`); calibrated forecasts spread them evenly
    (a flat histogram, the dashed line), forecasts too sharp give a U, too
    wide a hump.

    Parameters
    ----------
    pit : xarray.DataArray
        PIT values with a ``variable`` dimension, e.g. ``score(ds)["pit"]``
        (period, variable); every other dimension (period, task) is pooled.
        NaN (unscored) values are left out.
    variables : sequence of hashable, optional
        The predictands to draw; all by default.
    ax : matplotlib.axes.Axes, optional
        Where to draw; by default pyplot's current Axes.
    bins : int
        Equal bins over [0, 1].
    pooled : bool
        One histogram of all the predictands' values (default), or one bar
        per predictand and bin, side by side.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on, with a legend.

    Raises
    ------
    ValueError
        For PITs without a ``variable`` dimension, ``bins`` that is not a
        positive int, or an empty ``variables``.

    Examples
    --------
    >>> from matplotlib.figure import Figure
    >>> from zavmodel import Model, plot
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> from zavmodel.hindcast import leave_one_out, score
    >>> scores = score(leave_one_out(table, "flow", model, progress=False))
    >>> ax = plot.pit_histogram(scores["pit"], variables=["flow"], bins=5, ax=Figure().subplots())
    >>> ax.get_title().splitlines()
    ['PIT histogram (30 forecasts)', 'flat when calibrated']

    Of a collection, every task pooled:

    >>> network = leave_one_out({"Rhine": table, "Meuse": table.iloc[10:]}, "flow", model, progress=False)
    >>> ax = plot.pit_histogram(score(network)["pit"], ax=Figure().subplots())
    """
    ax = _axes(ax)
    if "variable" not in pit.dims:
        raise ValueError(f"pit needs a 'variable' dimension, got dimensions {pit.dims}")
    bins = check_int("bins", bins, 1, None)
    names = list(pit["variable"].values) if variables is None else list(variables)
    if not names:
        raise ValueError("variables is empty: name at least one")
    per_variable = []
    for name in names:
        values = np.asarray(pit.sel(variable=name).values, dtype=np.float64).ravel()
        per_variable.append(values[~np.isnan(values)])
    edges = np.linspace(0.0, 1.0, bins + 1).tolist()
    text = " ".join(str(n) for n in names)
    if pooled or len(names) == 1:
        values = np.concatenate(per_variable)
        counts, _, _ = ax.hist(values, bins=edges, color=_BAND_COLOR, alpha=0.7, edgecolor="white",
                               label=text if len(names) == 1 else f"{text} pooled")
        flat = values.size / bins
        total = values.size
    else:
        counts, _, _ = ax.hist(per_variable, bins=edges, alpha=0.8, edgecolor="white",
                               label=[str(n) for n in names])
        flat = np.mean([v.size for v in per_variable]) / bins
        total = sum(v.size for v in per_variable)
    ax.axhline(flat, color="0.3", lw=1, ls="--", label="flat: calibrated")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1.3 * max(float(np.max(counts)) if np.size(counts) else 0.0, flat, 1.0))  # room for the legend
    ax.set_xlabel("PIT: observation's position within its ensemble")
    ax.set_ylabel("forecasts")
    ax.set_title(f"PIT histogram ({total} forecasts)\nflat when calibrated", fontsize="medium")
    ax.legend(fontsize="small", frameon=False, loc="upper center")
    return ax
