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
