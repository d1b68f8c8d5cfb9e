"""The zavmodel command: each subcommand end to end on a small table, the
wiring of the hindcast into leave_one_out, and input errors."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zavmodel.hindcast
from conftest import needs
from zavmodel import Model
from zavmodel.cli import UsageError, main, scores_table
from zavmodel.hindcast import leave_one_out, open_hindcast, score

SHORT = ["--chains", "2", "--burn-in", "20", "--chain-length", "100", "--seed", "1"]
MEMBERS = 2 * (100 - 2 * 20)


def short_model(**options):
    """The model of SHORT, without bars or convergence checks (no effect on draws)."""
    defaults = dict(burn_in=20, chain_length=100, chains=2, seed=1, check_convergence=False)
    return Model(**{**defaults, **options})


@pytest.fixture(scope="module")
def table():
    """25 years of sst, rain and flow; flow gauged down to 1.5."""
    rng = np.random.default_rng(0)
    z = rng.multivariate_normal([0, 0, 0], [[1, 0.7, 0.5], [0.7, 1, 0.6], [0.5, 0.6, 1]], size=25)
    df = pd.DataFrame({"sst": z[:, 0].round(2), "rain": (10 * np.exp(z[:, 1])).round(1),
                       "flow": np.exp(1 + z[:, 2]).round(2)}, index=pd.RangeIndex(1990, 2015, name="year"))
    df.loc[df["flow"] < 1.5, "flow"] = 1.5
    return df


@pytest.fixture(scope="module")
def files(table, tmp_path_factory):
    """The table as CSV and NetCDF; cases.csv without a flow column, its
    2016 rain recorded (a predictor there)."""
    d = tmp_path_factory.mktemp("tables")
    table.to_csv(d / "table.csv")
    table.to_xarray().to_netcdf(d / "table.nc")
    cases = pd.DataFrame({"sst": [0.5, -1.0], "rain": [np.nan, 12.0]}, index=pd.Index([2015, 2016], name="year"))
    cases.to_csv(d / "cases.csv")
    return d


@pytest.fixture(scope="module")
def hindcast(table):
    return leave_one_out(table, ["rain", "flow"], short_model(), progress=False)


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


# ------------------------------------------------------------------ forecast


def test_forecast_ensemble_is_the_models(files, table, tmp_path, capsys):
    out = tmp_path / "fc.nc"
    status, stdout, _ = run(capsys, "forecast", files / "table.csv", files / "cases.csv", "-p", "flow",
                            "-p", "rain", "--left", "flow=1.5", "--transform", "flow=log", *SHORT, "-o", out)
    assert status == 0 and str(out) in stdout
    written = xr.open_dataset(out)["forecast"].load()
    cases = pd.read_csv(files / "cases.csv", index_col=0).assign(flow=np.nan)
    expected = (short_model(left={"flow": 1.5}, transform={"flow": "log"}).fit(table)
                .forecast(cases).sel(variable=["flow", "rain"]))
    assert written.dims == ("case", "member", "variable") and written.shape == (2, MEMBERS, 2)
    assert list(written["variable"].values) == ["flow", "rain"]
    # The same draws; back on the data's scale, NumPy's vectorised exp may
    # round the last bit otherwise for arrays laid out otherwise in memory.
    np.testing.assert_allclose(written.values, expected.values, rtol=1e-15, atol=0)
    assert (written.sel(case=2016, variable="rain") == 12.0).all()  # recorded: a predictor


@pytest.mark.parametrize(
    ("name", "options", "check"),
    [
        # CSV: the default quantiles, one row per case and quantile
        ("q.csv", [], lambda out: pd.read_csv(out, index_col=[0, 1])),
        ("q.csv", ["--quantiles", "0.1,0.9"], lambda out: pd.read_csv(out, index_col=[0, 1])),
        ("thin.zarr", ["--members", "7"], lambda out: xr.open_zarr(out)["forecast"].load()),
        ("q.nc", ["--quantiles", "0.5"], lambda out: xr.open_dataset(out)["forecast"].load()),
    ],
)
def test_forecast_output_by_extension(files, tmp_path, capsys, name, options, check):
    out = tmp_path / name
    status, _, _ = run(capsys, "forecast", files / "table.nc", files / "cases.csv", "-p", "rain", "-p", "flow",
                       *SHORT, *options, "-o", out)
    assert status == 0
    result = check(out)
    if name.endswith(".csv"):
        quantiles = [0.1, 0.9] if options else [0.05, 0.25, 0.5, 0.75, 0.95]
        assert list(result.index.names) == ["year", "quantile"] and list(result.columns) == ["rain", "flow"]
        assert list(result.index) == [(y, q) for y in (2015, 2016) for q in quantiles]
        assert (result.groupby("year").diff().dropna() >= 0).all().all()
        assert (result.loc[2016, "rain"] == 12.0).all()
    elif "--members" in options:
        assert result.sizes == {"case": 2, "member": 7, "variable": 2}
        np.testing.assert_array_equal(result["member"], np.linspace(0, MEMBERS - 1, 7).round())
    else:
        assert result.sizes == {"quantile": 1, "case": 2, "variable": 2}


# ------------------------------------------------------------------ hindcast


class FakeLeaveOneOut:
    """Records how the command calls leave_one_out."""

    def __init__(self, hindcast, raises=None):
        self.hindcast, self.raises, self.calls = hindcast, raises, []

    def __call__(self, data, predictands, model, **options):
        self.calls.append((data, predictands, model, options))
        if self.raises is not None:
            raise self.raises
        return self.hindcast


def test_hindcast_passes_tables_and_options_on(files, table, hindcast, tmp_path, monkeypatch, capsys):
    fake = FakeLeaveOneOut(hindcast)
    monkeypatch.setattr(zavmodel.hindcast, "leave_one_out", fake)
    b = tmp_path / "b.csv"
    table.iloc[:20].to_csv(b)
    store = tmp_path / "h.zarr"

    assert run(capsys, "hindcast", files / "table.csv", "-p", "flow", "--store", store, "--left", "flow=1.5",
               *SHORT)[0] == 0
    assert run(capsys, "hindcast", files / "table.csv", b, "-p", "flow", "-p", "rain", "--store", store,
               "--task-dim", "site", "--members", "30", "--overwrite", "--exclude", "2", *SHORT)[0] == 0
    assert run(capsys, "hindcast", files / "table.csv", "-p", "flow", "--store", store, "--method", "psis",
               "--k-threshold", "0.5", *SHORT)[0] == 0

    (one, _, model, options), (several, predictands, _, several_options), (*_, psis_options) = fake.calls
    assert psis_options == dict(options, method="psis", k_threshold=0.5)
    pd.testing.assert_frame_equal(one, table)
    assert model == short_model(left={"flow": 1.5}, check_convergence=False)
    assert options == dict(store=str(store), overwrite=False, members=None, progress=True, client=None,
                           on_error="record", exclude=0, threads=None)
    assert list(several) == ["table", "b"] and predictands == ["flow", "rain"]
    pd.testing.assert_frame_equal(several["b"], table.iloc[:20])
    assert several_options == dict(store=str(store), overwrite=True, members=30, progress=True, client=None,
                                   on_error="record", exclude=2, task_dim="site", threads=None)


def test_hindcast_on_a_scheduler_and_ctrl_c(files, hindcast, tmp_path, monkeypatch, capsys):
    distributed = pytest.importorskip("distributed")
    clients = []

    class FakeClient:
        def __init__(self, address):
            self.address, self.closed = address, False
            clients.append(self)

        def close(self):
            self.closed = True

    monkeypatch.setattr(distributed, "Client", FakeClient)
    fake = FakeLeaveOneOut(hindcast, raises=KeyboardInterrupt())
    monkeypatch.setattr(zavmodel.hindcast, "leave_one_out", fake)
    store = tmp_path / "h.zarr"
    status, _, err = run(capsys, "hindcast", files / "table.csv", "-p", "flow", "--store", store,
                         "--scheduler", "tcp://scheduler:8786")
    assert status == 130
    assert err == f"zavmodel: interrupted; the same command resumes the hindcast in {store}\n"
    ((client,),) = [clients]
    assert client.address == "tcp://scheduler:8786" and client.closed
    assert fake.calls[0][3]["client"] is client


def test_hindcast_into_a_store_resumes_and_scores(files, table, tmp_path, capsys):
    store = tmp_path / "h.zarr"
    argv = ["hindcast", files / "table.csv", "-p", "flow", "-p", "rain", "--store", store, *SHORT]
    assert run(capsys, *argv)[0] == 0
    first = open_hindcast(store).load()
    expected = leave_one_out(table, ["flow", "rain"], short_model(), progress=False)
    np.testing.assert_array_equal(first["forecast"].values, expected["forecast"].values)
    assert run(capsys, *argv)[0] == 0  # a finished store: resumed, nothing redone
    xr.testing.assert_identical(open_hindcast(store).load(), first)

    b = tmp_path / "b.csv"
    table.iloc[:20].to_csv(b)
    sites = tmp_path / "sites.zarr"
    assert run(capsys, "hindcast", files / "table.csv", b, "-p", "flow", "--store", sites, "--task-dim", "site",
               *SHORT)[0] == 0
    assert list(xr.open_zarr(sites)["site"].values) == ["table", "b"]
    pytest.importorskip("scoringrules", reason="the score command needs scoringrules: pip install 'zavmodel[hindcast]'")
    csv = tmp_path / "scores.csv"
    assert run(capsys, "score", sites, "-o", csv)[0] == 0
    written = pd.read_csv(csv)
    assert list(written.columns[:2]) == ["site", "variable"] and len(written) == 2


# --------------------------------------------------------------------- score


@needs("scoringrules", "hindcast")
@needs("matplotlib", "plot")
@pytest.mark.filterwarnings("ignore:Consolidated metadata:UserWarning")
def test_score_a_written_hindcast(hindcast, tmp_path, capsys):
    store = tmp_path / "h.zarr"
    hindcast.to_zarr(store)
    csv, png = tmp_path / "scores.csv", tmp_path / "pit.png"
    status, out, _ = run(capsys, "score", store, "-o", csv, "--plot", png)
    assert status == 0
    written = pd.read_csv(csv)
    expected = score(hindcast)
    assert list(written["variable"]) == ["rain", "flow"]
    # The table carries six significant digits.
    np.testing.assert_allclose(written["crpss"], expected["crpss"], rtol=5e-6)
    np.testing.assert_allclose(written["mean_log_density"], expected["mean_log_density"], rtol=5e-6)
    assert "crpss" in out and "flow" in out
    assert png.read_bytes().startswith(b"\x89PNG")


@needs("scoringrules", "hindcast")
def test_scores_table_of_several_tasks_is_long(hindcast):
    scores = score(hindcast)
    sites = xr.concat([scores, scores], dim=pd.Index(["a", "b"], name="site"))
    frame = scores_table(sites)
    assert list(frame.columns[:3]) == ["site", "variable", "crps_forecast"] and "pit" not in frame
    assert list(zip(frame["site"], frame["variable"])) == [("a", "rain"), ("a", "flow"), ("b", "rain"),
                                                           ("b", "flow")]


# ------------------------------------------------------------ help and errors


@pytest.mark.parametrize("command", ["forecast", "hindcast", "score"])
def test_each_command_help_shows_an_example(command, capsys):
    status, out, _ = run(capsys, command, "--help")
    assert status == 0
    assert "examples:" in out and f"zavmodel {command} " in out.split("examples:")[1]


def test_installed_console_script_help():
    script = Path(sys.executable).with_name("zavmodel")
    done = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0
    assert all(c in done.stdout for c in ("forecast", "hindcast", "score"))


ERRORS = [
    # (arguments after the files, exception under --debug, part of the message)
    (["forecast", "{d}/missing.csv", "{d}/cases.csv", "-p", "flow", "-o", "{t}/o.nc"],
     FileNotFoundError, "missing.csv does not exist"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flwo", "-o", "{t}/o.nc"],
     ValueError, "'flwo': not a variable of"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--left", "flow", "-o", "{t}/o.nc"],
     UsageError, "'flow' is not NAME=VALUE"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--left", "flow=low", "-o", "{t}/o.nc"],
     UsageError, "'low' is not a number"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--left", "flwo=1", "-o", "{t}/o.nc"],
     ValueError, "flwo"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--transform", "flow=lgo", "-o", "{t}/o.nc"],
     UsageError, "'lgo' is not a transform"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "-o", "{t}/o.txt"],
     ValueError, "unknown kind of file '.txt'"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--members", "100000", "-o", "{t}/o.nc"],
     ValueError, "--members 100000 exceeds"),
    (["forecast", "{d}/table.csv", "{d}/cases.csv", "-p", "flow", "--burn-in", "60", "--chain-length", "100",
      "-o", "{t}/o.nc"], ValueError, "must exceed 2 * burn_in"),
    (["hindcast", "{d}/table.csv", "-p", "flwo", "--store", "{t}/h.zarr"], ValueError, "'flwo': not a variable"),
    (["hindcast", "{d}/table.csv", "{d}/table.nc", "-p", "flow", "--store", "{t}/h.zarr"],
     ValueError, "two tables are named 'table'"),
    (["score", "{t}/missing.zarr"], FileNotFoundError, "missing.zarr does not exist"),
    (["forecast", "{d}/table.csv"], UsageError, "required"),
]


# (arguments, the module taken away, the extra that brings it)
WITHOUT_EXTRAS = [
    (["score", "{t}/h.zarr"], "scoringrules", "hindcast"),
    (["score", "{t}/h.zarr", "--plot", "{t}/pit.png"], "matplotlib", "plot"),
    (["hindcast", "{d}/table.csv", "-p", "flow", "--store", "{t}/new.zarr", "--scheduler", "tcp://127.0.0.1:9",
      *SHORT], "distributed", "dask"),
]


@pytest.mark.filterwarnings("ignore:Consolidated metadata:UserWarning")
@pytest.mark.parametrize(("argv", "module", "extra"), WITHOUT_EXTRAS, ids=[m for _, m, _ in WITHOUT_EXTRAS])
def test_a_command_without_its_extra_names_it_in_one_line(files, hindcast, tmp_path, capsys, monkeypatch,
                                                          argv, module, extra):
    hindcast.to_zarr(tmp_path / "h.zarr")
    monkeypatch.setitem(sys.modules, module, None)  # as in an install without the extra
    status, _, err = run(capsys, *[a.format(d=files, t=tmp_path) for a in argv])
    assert status == 1
    assert err.count("\n") == 1 and f"pip install 'zavmodel[{extra}]'" in err and "Traceback" not in err


@pytest.mark.parametrize(("argv", "raised", "message"), ERRORS)
def test_input_error_is_one_line_with_status_2(files, tmp_path, capsys, argv, raised, message):
    argv = [a.format(d=files, t=tmp_path) for a in argv]
    status, _, err = run(capsys, *argv)
    assert status == 2
    assert err.startswith("zavmodel: error: ") and err.endswith("\n") and err.count("\n") == 1
    assert message in err and "Traceback" not in err
    with pytest.raises(raised):
        main([*argv, "--debug"])
