"""Sizes checked before memory is spent: a run too large for the memory
available (or the cap) refused at the entry of every call that runs, in one
line naming the size, before any chain is made or any store written."""

import numpy as np
import pandas as pd
import pytest

import zavmodel.model._fitted
from zavmodel import Model
from zavmodel._memory import RunTooLarge, format_size, memory_cap, parse_size
from zavmodel.cli import main
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import leave_one_out

HUGE = Model(burn_in=0, chain_length=10**9, chains=4096, seed=1, check_convergence=False)
SMALL = Model(burn_in=10, chain_length=60, chains=2, seed=1, check_convergence=False)


@pytest.fixture
def table():
    rng = np.random.default_rng(2)
    return pd.DataFrame(rng.normal(size=(12, 2)), columns=["x", "y"], index=pd.RangeIndex(1990, 2002))


@pytest.fixture
def no_core(monkeypatch):
    """Every chain the layer would make fails the test."""

    def made(*args, **kwargs):
        raise AssertionError("a chain was made before the size was checked")

    monkeypatch.setattr(zavmodel.model._fitted, "_prepare", made)


@pytest.mark.parametrize(
    ("call", "what"),
    [
        (lambda t, m: m.fit(t, progress=False), "the fit would hold"),
        (lambda t, m: leave_one_out(t, ["y"], m, progress=False), "the hindcast would hold"),
        (lambda t, m: forecast_network({"a": t}, {"a": t[["x"]].iloc[:2]}, ["y"], m, progress=False),
         "the network forecast would hold"),
    ],
    ids=["fit", "leave_one_out", "forecast_network"],
)
def test_a_huge_run_is_refused_before_any_chain(table, no_core, tmp_path, call, what):
    with pytest.raises(RunTooLarge, match=what) as refused:
        call(table, HUGE)
    message = str(refused.value)
    assert "\n" not in message and " TB " in message and "4096 chains x 1000000000 draws" in message
    assert isinstance(refused.value, ValueError)
    assert not list(tmp_path.iterdir())


def test_a_forecast_of_many_cases_is_refused_under_a_cap(table):
    fit = SMALL.fit(table, progress=False)
    cases = pd.DataFrame({"x": np.zeros(1000), "y": np.nan})
    with memory_cap(2**20), pytest.raises(RunTooLarge, match=r"the forecast would hold .* 1000 cases"):
        fit.forecast(cases, progress=False)
    assert fit.forecast(cases.iloc[:3], progress=False).sizes["case"] == 3  # the cap gone with its block


def test_the_command_refuses_a_huge_run_in_one_line(table, tmp_path, capsys, monkeypatch, no_core):
    table.to_csv(tmp_path / "t.csv")
    base = ["hindcast", str(tmp_path / "t.csv"), "-p", "y", "--store", str(tmp_path / "h.zarr"), "--seed", "1"]
    for extra in (["--chain-length", "1000000000"], ["--max-memory", "1K"]):
        assert main([*base, *extra]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "would hold" in err and "--max-memory" in err, err
    monkeypatch.setenv("ZAVMODEL_MAX_MEMORY", "1K")
    assert main(base) == 2 and "the cap ZAVMODEL_MAX_MEMORY (1 kB)" in capsys.readouterr().err
    assert not (tmp_path / "h.zarr").exists()


@pytest.mark.parametrize(("text", "size"), [("8G", 8 * 2**30), ("512m", 512 * 2**20), ("1.5T", int(1.5 * 2**40)),
                                            ("1000", 1000), ("2KiB", 2048)])
def test_sizes_read_and_shown(text, size):
    assert parse_size(text) == size
    with pytest.raises(ValueError, match="a memory size is a number of bytes"):
        parse_size("lots")
    assert format_size(3 * 2**30) == "3 GB" and format_size(512) == "512 bytes"
