"""The command's refusals: one line each, in the command line's words
(options, "forecast store"), before any fit; and its run-time checks: the
chains' convergence named by task, the seed of every run."""

import numpy as np
import pandas as pd
import pytest

from zavmodel.cli import main

pytest.importorskip("zarr")

SHORT = ["--burn-in", "10", "--chain-length", "60", "--chains", "2", "--seed", "1"]


@pytest.fixture(scope="module")
def d(tmp_path_factory):
    d = tmp_path_factory.mktemp("refusals")
    rng = np.random.default_rng(4)
    for site, start in (("a", 1990), ("b", 1990), ("late", 2010)):
        pd.DataFrame({"x": rng.normal(size=12).round(3), "y": rng.normal(size=12).round(3)},
                     index=pd.RangeIndex(start, start + 12, name="year")).to_csv(d / f"{site}.csv")
    (d / "cases.csv").write_text("case,x,task\n2002,0.1,a\n2002,0.2,\n2003,0.3,b\n")
    (d / "good.csv").write_text("case,x,task\n2002,0.1,a\n2003,0.3,b\n")
    (d / "late-cases.csv").write_text("case,x,task\n2002,0.1,a\n2022,0.3,late\n")
    (d / "stranger.csv").write_text("case,x,task\n2002,0.1,a\n2003,0.3,c\n")
    (d / "notes").mkdir()
    (d / "notes" / "mine.txt").write_text("x")
    assert main(["forecast", str(d / "a.csv"), str(d / "b.csv"), str(d / "good.csv"), "-p", "y", *SHORT,
                 "--store", str(d / "fc.zarr"), "-o", str(d / "fc.nc"), "--no-check"]) == 0
    assert main(["hindcast", str(d / "a.csv"), "-p", "y", *SHORT, "--store", str(d / "h.zarr"), "--no-check"]) == 0
    return d


NETWORK = ["forecast", "{d}/a.csv", "{d}/b.csv"]
REFUSALS = [
    ([*NETWORK, "{d}/cases.csv", "-p", "y", "-o", "{t}/o.nc"], "1 row (2002) name no task in column 'task'"),
    ([*NETWORK, "{d}/stranger.csv", "-p", "y", "-o", "{t}/o.nc"], "names tasks without a table: c"),
    (["forecast", "{d}/a.csv", "{d}/late.csv", "{d}/late-cases.csv", "-p", "y", "--reorder", "-o", "{t}/o.nc"],
     "--reorder links the members after the records of the periods all the tables share, and they share none"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--task-dim", "variable", "-o", "{t}/o.nc"],
     "'variable' names another dimension of the outputs"),
    (["hindcast", "{d}/a.csv", "{d}/b.csv", "-p", "y", "--task-dim", "member", "--store", "{t}/h.zarr"],
     "'member' names another dimension of the outputs"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--store", "{d}/notes", "-o", "{t}/o.nc"],
     "is not a forecast store of zavmodel"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--store", "{d}/fc.zarr", "--chains", "3", "-o", "{t}/o.nc"],
     "the forecast store"),
    (["hindcast", "{d}/a.csv", "-p", "y", "--store", "{d}/h.zarr", "--chains", "3"],
     "pass --overwrite to start afresh"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--merge", "{d}/h.zarr", "-o", "{t}/o.nc"], "at least two candidates"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--max-memory", "lots", "-o", "{t}/o.nc"], "a memory size is"),
    ([*NETWORK, "{d}/good.csv", "-p", "y", "--exceedance", "{t}/e.txt", "-o", "{t}/o.nc"],
     "--exceedance {t}/e.txt: unknown kind of file '.txt'"),
    (["score", "{d}/h.zarr", "--plot", "{t}/pit.gif"], "--plot {t}/pit.gif: unknown kind of file '.gif'"),
]


@pytest.mark.parametrize(("argv", "message"), REFUSALS,
                         ids=["case without task", "unknown task", "reorder without shared periods",
                              "task-dim variable", "task-dim member", "foreign forecast store",
                              "forecast store of another run", "hindcast store of another run", "one candidate",
                              "memory size", "exceedance kind", "plot kind"])
def test_each_refusal_is_one_line_in_the_command_lines_words(d, tmp_path, capsys, argv, message):
    stores = {p: sorted(p.rglob("*")) for p in (d / "fc.zarr", d / "h.zarr")}
    argv = [a.format(d=d, t=tmp_path) for a in argv]
    status = main([*argv, *(SHORT if argv[0] != "score" and "--chains" not in argv else [])])
    err = capsys.readouterr().err
    message = message.format(d=d, t=tmp_path)
    assert status == 2 and err.count("\n") == 1 and message in err, err
    assert "overwrite=True" not in err and "Traceback" not in err
    if "forecast store" in message:
        assert "hindcast store" not in err
    assert not list(tmp_path.iterdir())
    assert {p: sorted(p.rglob("*")) for p in stores} == stores  # stores untouched


def test_the_chains_are_checked_by_task_and_the_seed_printed(d, tmp_path, capsys):
    argv = ["hindcast", str(d / "a.csv"), str(d / "b.csv"), "-p", "y", "--burn-in", "10", "--chain-length", "40",
            "--chains", "2", "--store", str(tmp_path / "h.zarr")]
    assert main(argv) == 0
    out, err = capsys.readouterr()
    assert "ConvergenceWarning: the chains have not converged in 2 tasks (a, b)" in err
    assert "--no-check" in err
    assert "(seed " in out
    assert main([*argv, "--no-check"]) == 0  # resumed: nothing left to run, nothing checked
    out, err = capsys.readouterr()
    assert "ConvergenceWarning" not in err and "hindcast: no folds left to run" in err
