"""The verification report of a hindcast: its tables as CSV and its
pictures as PNG (``zavmodel score STORE --report DIR``)."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from pathlib import Path

import pandas as pd
import xarray as xr

from zavmodel.hindcast import score
from zavmodel.hindcast._verification import CLASSES, SKILLS, confidence, events, network_summary, tercile_scores

__all__ = ["report"]


def _table(ds: xr.Dataset, keep: Sequence[Hashable]) -> pd.DataFrame:
    frame = ds[list(keep)].to_dataframe()
    return frame[list(keep)].reset_index()


def report(hindcast: xr.Dataset, directory: str | Path, *, thresholds: Sequence[float] = (),
           quantiles: Sequence[float] = (0.9,), draws: int = 1000, block: int = 1, seed: int | None = 0,
           figures: bool = True) -> dict[str, Path]:
    """Writes the verification of a hindcast into ``directory``: the tables
    as CSV (``scores``, ``events``, ``reliability_diagram``, ``terciles``,
    ``confidence``, ``summary``) and, with ``figures`` (needs matplotlib),
    the pictures as PNG (``pit`` per task, ``reliability_diagram``, ``roc``,
    ``skill_matrix``, ``exceedance``). Returns the paths by file name.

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
    conf = confidence(s, ev, te, draws=draws, block=block, seed=seed)
    summary = network_summary(s, conf)
    paths: dict[str, Path] = {}

    def csv(name: str, frame: pd.DataFrame) -> None:
        paths[f"{name}.csv"] = out / f"{name}.csv"
        frame.to_csv(paths[f"{name}.csv"], index=False)

    per_variable = [k for k in s.data_vars if "period" not in s[k].dims]
    csv("scores", _table(s, per_variable))
    csv("events", _table(ev, ["brier", "brier_climatology", "brier_skill", "roc_area", "n_events"]))
    csv("reliability_diagram", _table(ev, ["mean_probability", "observed_frequency", "count"]))
    csv("terciles", _table(te, ["rps", "rps_climatology", "rpss"]))
    parts = ("low", "high", "p_value")
    per_skill: list[pd.DataFrame] = [
        _table(conf, [f"{name}_{part}" for part in parts]).rename(
            columns={f"{name}_{part}": part for part in parts}).assign(skill=name)
        for name, _, _ in SKILLS if f"{name}_low" in conf]
    csv("confidence", pd.concat(per_skill, ignore_index=True))
    csv("summary", _table(summary, list(CLASSES)))
    if figures:
        from zavmodel._verification_plots import report_figures

        paths.update(report_figures(hindcast, s, ev, conf, out))
    return paths
