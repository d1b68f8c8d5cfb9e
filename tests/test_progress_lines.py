"""Progress without a terminal (cron, nohup, a batch job): log lines while
the run goes on, each few percent or each minute, and one at its end."""

import re

import zavmodel._progress as progress
from zavmodel._progress import progress_reporter


def test_log_lines_come_while_a_run_without_a_terminal_goes_on(monkeypatch, capsys):
    monkeypatch.setattr(progress, "LOG_QUIET", 0.0)
    seen = []
    with progress_reporter(True, 200, desc="hindcast", unit="folds") as report:
        for done in range(1, 201):
            report(done)
            seen.append(capsys.readouterr().err)
    lines = "".join(seen).splitlines() + capsys.readouterr().err.splitlines()
    shares = [int(m.group(1)) for m in map(re.compile(r"hindcast: \d+/200 folds done \((\d+) %\)").match, lines)
              if m]
    assert shares == list(range(5, 100, 5))  # each 5 %, written as the run goes
    assert seen[9].startswith("hindcast: 10/200 folds done (5 %) after ")
    assert re.fullmatch(r"hindcast: 200/200 folds done in \d+\.\d s", lines[-1])


def test_a_minute_without_a_step_writes_a_line_and_nothing_left_says_so(monkeypatch, capsys):
    clock = iter([0.0, 10.0, 75.0, 80.0, 80.0])
    monkeypatch.setattr(progress.time, "perf_counter", lambda: next(clock))
    with progress_reporter(True, 1000, desc="forecast", unit="tasks") as report:
        report(1)  # 10 s: no step, no minute
        report(2)  # 75 s: a minute since the start
    assert capsys.readouterr().err.splitlines()[0] == "forecast: 2/1000 tasks done (0 %) after 75.0 s"
    with progress_reporter(True, 0, desc="hindcast", unit="folds"):
        pass
    assert capsys.readouterr().err == "hindcast: no folds left to run\n"


def test_a_hindcast_piped_to_a_file_writes_progress_lines_before_it_ends(tmp_path):
    """The command in a child process, its standard error a pipe (no
    terminal): a progress line is read while the child still runs."""
    import os
    import selectors
    import subprocess
    import sys
    import time

    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(3)
    pd.DataFrame({"rain": rng.gamma(2.0, size=24).round(3), "sst": rng.normal(size=24).round(3)},
                 index=pd.RangeIndex(1981, 2005, name="year")).to_csv(tmp_path / "a.csv")
    # Long chains make each of the 24 folds take a while; no quiet start,
    # so the first folds' lines come at once.
    code = ("import sys, zavmodel._progress as p; p.LOG_QUIET = 0.0; from zavmodel.cli import main; "
            "sys.exit(main(sys.argv[1:]))")
    argv = [sys.executable, "-c", code, "hindcast", str(tmp_path / "a.csv"), "-p", "rain", "--store",
            str(tmp_path / "h.zarr"), "--burn-in", "100", "--chain-length", "40000", "--chains", "2", "--seed", "1",
            "--threads", "1"]
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        sel = selectors.DefaultSelector()
        sel.register(child.stderr, selectors.EVENT_READ)
        text, deadline = b"", time.monotonic() + 120.0
        while b"folds done (" not in text and time.monotonic() < deadline:
            if sel.select(timeout=1.0):
                chunk = os.read(child.stderr.fileno(), 4096)
                if not chunk:
                    break  # the child ended
                text += chunk
        # A line "hindcast: 1/24 folds done (4 %) after 0.3 s" while the run goes on.
        assert b"/24 folds done (" in text, text.decode()
        assert child.poll() is None, "the hindcast ended before its first progress line was read"
    finally:
        child.kill()
        child.wait(timeout=30)
        child.stderr.close()
