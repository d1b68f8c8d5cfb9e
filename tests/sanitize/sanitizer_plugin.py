"""pytest plugin of the sanitizer run (loaded by tools/sanitize-run): leak
checks by LeakSanitizer while the interpreter is still alive, and UBSan
reports written to a file.

The interpreter does not free everything at exit (interned strings, static
types, NumPy's module state), so a check at exit reports the interpreter's own
leftovers. Checked while the interpreter runs, every object it still knows of
is reachable from its state, and what LeakSanitizer finds unreachable has
really been lost: a C++ allocation of the core never freed, or a Python
object whose reference count was never brought back to zero. (An object the
cyclic collector tracks stays linked into its lists and so never looks lost;
tests/test_repeated_use.py watches those through tracemalloc.)

UBSan: linked beside ASan, its runtime ignores log_path, and a report it
prints on standard error while pytest captures that is lost when the report
ends the process; the plugin gives the runtime the log_path of UBSAN_OPTIONS.

A leak check runs after the last test of each test file (after every test with
ZAV_LSAN_EACH_TEST=1, to find the one that leaks), until the first one finds
a leak (every later check would report the same blocks again). The report
goes where ASAN_OPTIONS log_path says; the session then fails.
"""

import ctypes
import gc
import os
import sys

import pytest

try:
    _leak_check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    _leak_check.restype = ctypes.c_int
except AttributeError:  # not running under the sanitizer runtime
    _leak_check = None

_leaked_after = []
_each_test = os.environ.get("ZAV_LSAN_EACH_TEST") == "1"


def _check(where):
    if _leak_check is None or _leaked_after:
        return
    # The interpreter keeps the frames of running functions in memory mapped
    # outside malloc, which LeakSanitizer does not scan, so a frame object
    # made for one of them (by a traceback, say) would look lost. Held in a
    # list here, they are reachable: those of this thread and of every other
    # live thread (a thread pool's or a Dask client's workers, tqdm's monitor).
    live_frames = []
    for frame in [sys._getframe(), *sys._current_frames().values()]:
        while frame is not None:
            live_frames.append(frame)
            frame = frame.f_back
    gc.collect()
    if _leak_check():
        _leaked_after.append(where)
    del live_frames, frame


def pytest_configure(config):
    options = dict(kv.split("=", 1) for kv in os.environ.get("UBSAN_OPTIONS", "").split(":") if "=" in kv)
    if "log_path" not in options:
        return
    import zavmodel.pyzav  # noqa: F401  (loads the UBSan runtime it is linked with)
    try:
        ubsan = ctypes.CDLL("libubsan.so.1", mode=os.RTLD_NOLOAD)
    except OSError:  # an extension built without UBSan
        return
    ubsan.__sanitizer_set_report_path(options["log_path"].encode())


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown(item, nextitem):
    yield
    if _each_test or nextitem is None or nextitem.path != item.path:
        _check(item.nodeid if _each_test else str(item.path))


def pytest_sessionfinish(session, exitstatus):
    _check("the session")
    if _leaked_after:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _leak_check is None:
        terminalreporter.write_line("LeakSanitizer: not loaded, no leak check", yellow=True)
    elif _leaked_after:
        terminalreporter.write_line(f"LeakSanitizer: leaks found, first after {_leaked_after[0]}", red=True)
    else:
        terminalreporter.write_line("LeakSanitizer: no leaks")
