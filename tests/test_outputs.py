"""The command's outputs: nothing written over that the package did not
make, its own outputs replaced only when asked and whole, symbolic links
followed and never moved, the leftovers of a killed replacement completed
or removed by the next run, a finished forecast store kept."""

import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from zavmodel.cli import main

pytest.importorskip("zarr")
pytest.importorskip("scoringrules")

SHORT = ["--burn-in", "10", "--chain-length", "60", "--chains", "2", "--seed", "1"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Two sites' tables, their cases and a hindcast store of one."""
    d = tmp_path_factory.mktemp("inputs")
    rng = np.random.default_rng(7)
    for site in ("a", "b"):
        pd.DataFrame({"rain": rng.gamma(2.0, size=16).round(3), "sst": rng.normal(size=16).round(3)},
                     index=pd.RangeIndex(1991, 2007, name="year")).to_csv(d / f"{site}.csv")
    pd.DataFrame({"sst": [0.1, -0.4], "task": ["a", "b"]}, index=pd.Index([2007, 2008], name="case")) \
        .to_csv(d / "cases.csv")
    assert main(["hindcast", str(d / "a.csv"), "-p", "rain", "--store", str(d / "h.zarr"), *SHORT]) == 0
    return d


def _state(path):
    """What stands at a path: its bytes, or a folder's files with theirs."""
    p = pathlib.Path(path)
    if p.is_dir():
        return {str(f.relative_to(p)): f.read_bytes() for f in sorted(p.rglob("*")) if f.is_file()}
    return p.read_bytes() if p.exists() else None


def _forecast(d, *extra):
    return ["forecast", d / "a.csv", d / "b.csv", d / "cases.csv", "-p", "rain", "--left", "rain=0", *SHORT,
            *extra]


# (command line with {out} the output in question, the output's name)
OPTIONS = [
    (lambda d: _forecast(d, "-o", "{out}"), "fc.csv"),
    (lambda d: _forecast(d, "-o", "{out}"), "fc.nc"),
    (lambda d: _forecast(d, "-o", "{out}"), "fc.zarr"),
    (lambda d: _forecast(d, "-o", "{t}/o.nc", "--exceedance", "{out}"), "exc.csv"),
    (lambda d: _forecast(d, "-o", "{t}/o.nc", "--terciles", "{out}"), "terc.csv"),
    (lambda d: ["score", d / "h.zarr", "-o", "{out}"], "scores.csv"),
    (lambda d: ["score", d / "h.zarr", "--plot", "{out}"], "pit.png"),
    (lambda d: ["score", d / "h.zarr", "--report", "{out}"], "report"),
    (lambda d: ["select", d / "a.csv", "-p", "rain", "--candidates", "sst", "--max", "1", *SHORT, "-o", "{out}"],
     "chosen.json"),
    (lambda d: ["select", d / "a.csv", "-p", "rain", "--candidates", "sst", "--max", "1", *SHORT,
                "-o", "{t}/c.json", "--path", "{out}"], "path.csv"),
]
IDS = ["-o csv", "-o nc", "-o zarr", "--exceedance", "--terciles", "score -o", "--plot", "--report", "select -o",
       "select --path"]


def _argv(build, d, t, out):
    return [str(a).format(out=out, t=t) for a in build(d)]


@pytest.mark.parametrize("foreign", ["file", "folder"])
@pytest.mark.parametrize(("build", "name"), OPTIONS, ids=IDS)
def test_every_output_option_leaves_a_foreign_file_or_folder_as_it_was(inputs, tmp_path, capsys, build, name,
                                                                       foreign):
    pytest.importorskip("matplotlib")
    out = tmp_path / name
    if foreign == "file":
        out.write_bytes(b"a user's own bytes\n")
    else:
        (out / "sub").mkdir(parents=True)
        (out / "sub" / "mine.txt").write_text("kept")
    before = _state(out)
    argv = _argv(build, inputs, tmp_path, out)
    for extra, said in (([], "exists; pass --overwrite"), (["--overwrite"], "exists and is not")):
        assert main([*argv, *extra]) == 2
        err = capsys.readouterr().err
        assert said in err and str(out) in err and err.count("\n") == 1, err
    assert _state(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # nothing else written, nothing left


@pytest.mark.parametrize(("build", "name"), OPTIONS, ids=IDS)
def test_an_own_output_is_replaced_only_with_overwrite_and_through_a_link(inputs, tmp_path, capsys, build, name):
    pytest.importorskip("matplotlib")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link = tmp_path / f"link-{name}"
    link.symlink_to(elsewhere / name)  # its target not there yet: made there
    argv = _argv(build, inputs, tmp_path, link)
    assert main(argv) == 0, capsys.readouterr().err
    assert link.is_symlink() and (elsewhere / name).exists()
    first = _state(elsewhere / name)
    assert main(argv) == 2 and "pass --overwrite" in capsys.readouterr().err
    assert _state(elsewhere / name) == first
    assert main([*argv, "--overwrite"]) == 0
    # The link stays, its target replaced; no hidden sibling left.
    assert link.is_symlink() and os.readlink(link) == str(elsewhere / name)
    assert sorted(p.name for p in elsewhere.iterdir()) == [name]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_report_goes_only_into_a_new_or_empty_folder_never_into_a_store(inputs, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    empty = tmp_path / "empty"
    empty.mkdir()
    assert main(["score", str(inputs / "h.zarr"), "--report", str(empty)]) == 0
    assert (empty / "scores.csv").exists() and (empty / "summary.csv").exists()
    store = _state(inputs / "h.zarr")
    for target in (inputs / "h.zarr", tmp_path / "other.zarr"):
        if target != inputs / "h.zarr":
            assert main(["hindcast", str(inputs / "b.csv"), "-p", "rain", "--store", str(target), *SHORT]) == 0
        held = _state(target)
        assert main(["score", str(inputs / "h.zarr"), "--report", str(target), "--overwrite"]) == 2
        assert str(target) in capsys.readouterr().err
        assert _state(target) == held
    assert _state(inputs / "h.zarr") == store


def test_the_same_path_for_two_outputs_or_an_input_is_refused(inputs, tmp_path, capsys):
    for argv, said in [
        (_forecast(inputs, "-o", tmp_path / "x.csv", "--terciles", tmp_path / "x.csv"), "both name"),
        (_forecast(inputs, "-o", inputs / "cases.csv", "--overwrite"), "is an input of the command"),
        (["score", inputs / "h.zarr", "--report", inputs / "h.zarr"], "is an input of the command"),
    ]:
        assert main([str(a) for a in argv]) == 2
        assert said in capsys.readouterr().err
    assert not list(tmp_path.iterdir())


def test_a_hindcast_store_behind_a_link_is_made_at_its_target_and_the_link_kept(inputs, tmp_path, capsys):
    real = tmp_path / "disk" / "h.zarr"
    real.parent.mkdir()
    link = tmp_path / "link.zarr"
    link.symlink_to(real)
    argv = ["hindcast", str(inputs / "a.csv"), "-p", "rain", "--store", str(link), *SHORT]
    assert main(argv) == 0 and real.is_dir()
    assert main([*argv, "--overwrite", "--seed", "2"]) == 0
    assert link.is_symlink() and os.readlink(link) == str(real) and real.is_dir()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["disk", "link.zarr"]


def test_overwrite_of_a_forecast_output_resumes_its_finished_store(inputs, tmp_path, monkeypatch, capsys):
    store, out = tmp_path / "fc.zarr", tmp_path / "fc.nc"
    argv = [str(a) for a in _forecast(inputs, "--store", store, "-o", out)]
    assert main(argv) == 0
    kept, written = _state(store), _state(out)

    def no_fit(*args, **kwargs):
        raise AssertionError("a finished forecast store was recomputed")

    monkeypatch.setattr("zavmodel.model._settings.fit_table", no_fit)
    assert main([*argv, "--overwrite"]) == 0
    assert _state(store) == kept and _state(out) == written


_KILLED = """
import os, signal, sys
from zavmodel import _outputs

real = os.rename
def rename(src, dst):
    real(src, dst)
    if dst.endswith(".old"):
        os.kill(os.getpid(), signal.SIGKILL)  # between the two renames
os.rename = rename
from zavmodel.cli import main
main(sys.argv[1:])
"""


def test_a_replacement_killed_between_its_renames_is_completed_by_the_next_run(inputs, tmp_path, capsys):
    out = tmp_path / "fc.zarr"
    argv = [str(a) for a in _forecast(inputs, "-o", out)]
    assert main(argv) == 0
    child = subprocess.run([sys.executable, "-c", _KILLED, *argv, "--overwrite", "--seed", "2"], cwd=ROOT,
                           timeout=300)
    assert child.returncode == -signal.SIGKILL
    assert not out.exists() and len(list(tmp_path.iterdir())) == 2  # two hidden copies, no output
    assert main([*argv, "--seed", "3", "-o", str(tmp_path / "other.nc")]) == 0  # another output: untouched
    assert not out.exists()
    assert main([*argv, "--overwrite", "--seed", "2"]) == 0
    assert "completed the replacement of" in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fc.zarr", "other.nc"]
