"""The verification report of a hindcast: its tables as CSV and its
pictures as PNG (``zavmodel score STORE --report DIR``)."""

from __future__ import annotations

import math
from collections.abc import Hashable, Sequence
from pathlib import Path

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel.hindcast import score
from zavmodel.hindcast._verification import CLASSES, SKILLS, confidence, events, network_summary, tercile_scores

__all__ = ["block_length", "report"]


def _table(ds: xr.Dataset, keep: Sequence[Hashable]) -> pd.DataFrame:
    frame = ds[list(keep)].to_dataframe()
    return frame[list(keep)].reset_index()


def block_length(hindcast: xr.Dataset) -> int:
    """The default block of the report's bootstrap, from the records'
    autocorrelation: with r the lag-1 autocorrelation of the observed
    records (over periods, averaged over tasks and predictands), the
    periods one independent one is worth under an AR(1) process,
    ``ceil((1 + r) / (1 - r))``; 1 where r <= 0, at most a quarter of the
    periods."""
    observed = hindcast["observed"].transpose(..., "period").values.astype(float)
    rows = observed.reshape(-1, observed.shape[-1])
    lagged = []
    for row in rows:
        a, b = row[:-1], row[1:]
        keep = ~(np.isnan(a) | np.isnan(b))
        if keep.sum() > 2 and a[keep].std() > 0 and b[keep].std() > 0:
            lagged.append(float(np.corrcoef(a[keep], b[keep])[0, 1]))
    r = float(np.mean(lagged)) if lagged else 0.0
    if r <= 0:
        return 1
    return int(max(1, min(math.ceil((1 + r) / (1 - r)), observed.shape[-1] // 4)))


def report(hindcast: xr.Dataset, directory: str | Path, *, thresholds: Sequence[float] = (),
           quantiles: Sequence[float] = (0.9,), draws: int = 1000, block: int | None = None, level: float = 0.9,
           seed: int | None = 0, figures: bool = True) -> dict[str, Path]:
    """Writes the verification of a hindcast into ``directory``: the tables
    as CSV (``scores``, ``events``, ``reliability_diagram``, ``terciles``,
    ``confidence``, ``summary``; numbers to six significant digits) and,
    with ``figures`` (needs matplotlib), the pictures as PNG (``pit`` per
    task, ``reliability_diagram``, ``roc``, ``skill_matrix``,
    ``exceedance``). Returns the paths by file name.

    The confidence is a circular block bootstrap of the periods at
    ``level`` (default 90 %), in blocks of ``block`` periods (default
    :func:`block_length`, from the records' autocorrelation); ``confidence``
    states both in its columns ``level`` and ``block``. ``summary`` holds
    the classes of each task and, in the rows of task ``network``, their
    fractions over the tasks.

    Examples
    --------
    >>> from zavmodel.cli import report
    >>> paths = report(hindcast, scratch + "/report", draws=200)  # doctest: +SKIP
    """
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    s = score(hindcast)
    ev = events(hindcast, thresholds, quantiles=quantiles)
    te = tercile_scores(hindcast)
    block = block_length(hindcast) if block is None else block
    conf = confidence(s, ev, te, draws=draws, block=block, level=level, seed=seed)
    summary = network_summary(s, conf)
    paths: dict[str, Path] = {}

    def csv(name: str, frame: pd.DataFrame) -> None:
        paths[f"{name}.csv"] = out / f"{name}.csv"
        frame.to_csv(paths[f"{name}.csv"], index=False, float_format="%.6g")

    per_variable = [k for k in s.data_vars if "period" not in s[k].dims]
    csv("scores", _table(s, per_variable))
    csv("events", _table(ev, ["brier", "brier_climatology", "brier_skill", "roc_area", "n_events"]))
    csv("reliability_diagram", _table(ev, ["mean_probability", "observed_frequency", "count"]))
    csv("terciles", _table(te, ["rps", "rps_climatology", "rpss"]))
    parts = ("low", "high", "p_value")
    per_skill: list[pd.DataFrame] = [
        _table(conf, [f"{name}_{part}" for part in parts]).rename(
            columns={f"{name}_{part}": part for part in parts}).assign(skill=name, level=level, block=block)
        for name, _, _ in SKILLS if f"{name}_low" in conf]
    csv("confidence", pd.concat(per_skill, ignore_index=True))
    classes = _table(summary, list(CLASSES))
    fractions = [f"fraction_{c}" for c in CLASSES if f"fraction_{c}" in summary]
    if fractions and len(classes.columns) > len(CLASSES) + 1:  # a collection: the network's fractions too
        task_dim = str(classes.columns[0])
        network = summary[fractions].to_dataframe()[fractions].reset_index().rename(
            columns={f: f.removeprefix("fraction_") for f in fractions}).assign(**{task_dim: "network"})
        classes = pd.concat([classes.astype({c: float for c in CLASSES if c in classes}), network],
                            ignore_index=True)[list(classes.columns)]
    csv("summary", classes)
    if figures:
        from zavmodel._verification_plots import report_figures

        paths.update(report_figures(hindcast, s, ev, conf, out))
    return paths
