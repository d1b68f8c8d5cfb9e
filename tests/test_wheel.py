"""The wheel and the sdist, installed where nothing of the build is around.

Run by `make test-wheel` (after `make wheel`, which leaves the repaired wheel
and the sdist in dist/), selected by ZAV_TEST_WHEEL=1; skipped otherwise.
Each test makes a fresh virtualenv from the interpreter's base Python, with
no build tools in it, and takes the runtime dependencies from the package
index (pip's cache makes that about a minute):

- the repaired manylinux wheel installs without compiling anything, imports
  from the virtualenv alone (never from the checkout or a build tree), needs
  no library outside the wheel but the manylinux system libraries, and fits
  a small table through `Model` and `PyZAV` to the same bits as the
  development install (tools/wheel-smoke.py in both);
- `pip install .` builds and installs with the installed Eigen hidden from
  CMake, so against the bundled copy, and gives the same bits;
- the sdist builds, again without an installed Eigen, a wheel with the same
  files as the one `make wheel` built.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

pytestmark = [
    pytest.mark.wheel,
    pytest.mark.skipif(os.environ.get("ZAV_TEST_WHEEL") != "1",
                       reason="installs wheels in fresh virtualenvs: run by make test-wheel"),
]

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIST = ROOT / "dist"
RAW = ROOT / "build" / "wheel" / "raw"
SMOKE = ROOT / "tools" / "wheel-smoke.py"
BUILD_TIMEOUT = 1800
PY_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
HIDE_EIGEN = "--config-settings=cmake.define.CMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON"
# What a manylinux wheel may leave to the system (auditwheel's policy), plus
# the dynamic loader and the kernel's vDSO that ldd lists.
SYSTEM_LIBS = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|ld-linux[-\w]*"
                         r"|linux-vdso|linux-gate)\.so[.\d]*$")
BUILD_TOOLS = ("Cython", "scikit_build_core", "cmake", "ninja", "setuptools", "cython_cmake")


def only(paths, what):
    paths = sorted(paths)
    assert len(paths) == 1, f"expected one {what}, found {[p.name for p in paths]}: run make wheel"
    return paths[0]


@pytest.fixture(scope="module")
def repaired_wheel():
    return only(DIST.glob(f"zavmodel-*-{PY_TAG}-{PY_TAG}-manylinux*.whl"), "repaired wheel in dist/")


@pytest.fixture(scope="module")
def sdist():
    return only(DIST.glob("zavmodel-*.tar.gz"), "sdist in dist/")


def clean_env(venv=None, **extra):
    """The environment of a child process: nothing that points an interpreter
    at the checkout or at the development virtualenv."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE",
                        "VIRTUAL_ENV", "PYTHONSAFEPATH", "PIP_REQUIRE_VIRTUALENV")}
    dev_bin = str(pathlib.Path(sys.executable).parent)
    path = [p for p in env.get("PATH", "").split(os.pathsep) if p and p != dev_bin]
    if venv is not None:
        path.insert(0, str(venv / "bin"))
        env["VIRTUAL_ENV"] = str(venv)
    env["PATH"] = os.pathsep.join(path)
    env.update(extra)
    return env


def run(cmd, *, env, cwd, timeout=BUILD_TIMEOUT):
    proc = subprocess.run([str(c) for c in cmd], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, (f"{' '.join(map(str, cmd))} failed ({proc.returncode}):\n"
                                  f"{proc.stdout[-6000:]}\n{proc.stderr[-6000:]}")
    return proc


def make_venv(path):
    """A fresh virtualenv from the base interpreter: pip, nothing else."""
    base = getattr(sys, "_base_executable", sys.executable)
    run([base, "-m", "venv", path], env=clean_env(), cwd=path.parent, timeout=300)
    python = path / "bin" / "python"
    for module in BUILD_TOOLS:
        probe = subprocess.run([python, "-I", "-c", f"import {module}"], env=clean_env(path),
                               capture_output=True, cwd=path.parent)
        assert probe.returncode != 0, f"the fresh virtualenv has the build tool {module}"
    return python


def platlib(python):
    out = subprocess.run([python, "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                         capture_output=True, text=True, check=True)
    return pathlib.Path(out.stdout.strip()).resolve()


def smoke(python, tmp_path, name):
    """tools/wheel-smoke.py run by `python` in isolated mode from an empty
    folder, the script copied elsewhere: its JSON result."""
    here = tmp_path / f"{name}-cwd"
    scripts = tmp_path / f"{name}-script"
    here.mkdir()
    scripts.mkdir()
    script = shutil.copy(SMOKE, scripts / SMOKE.name)
    out = here.parent / f"{name}.json"
    venv = pathlib.Path(python).parent.parent
    run([python, "-I", script, "--json", out], env=clean_env(venv), cwd=here, timeout=600)
    assert not any(here.iterdir()), f"the smoke test left files in its folder: {list(here.iterdir())}"
    return json.loads(out.read_text())


@pytest.fixture(scope="module")
def dev_result(tmp_path_factory):
    """The smoke test in the development install (the interpreter running the tests)."""
    return smoke(sys.executable, tmp_path_factory.mktemp("dev"), "dev")


def assert_installed_in(result, python):
    """zavmodel and its extension come from the virtualenv's site-packages,
    and no loaded module from the checkout or its build trees."""
    site = platlib(python)
    for key in ("zavmodel", "pyzav"):
        where = pathlib.Path(result[key]).resolve()
        assert where.is_relative_to(site / "zavmodel"), f"{key} imported from {where}, not from {site}"
    from_repo = [m for m in result["modules"] if pathlib.Path(m).resolve().is_relative_to(ROOT)]
    assert not from_repo, f"modules loaded from the checkout {ROOT}: {from_repo}"


def assert_same_bits(result, dev_result):
    assert result["hashes"] == dev_result["hashes"], (
        "results differ from the development install\n"
        f"  this install: {result['versions']}\n  development: {dev_result['versions']}")


def test_repaired_wheel_has_no_dependency_outside_it(repaired_wheel):
    """auditwheel: the wheel is manylinux, and its extension needs no library
    but those the policy leaves to the system (Eigen is header-only)."""
    dev_bin = pathlib.Path(sys.executable).parent
    env = clean_env()
    env["PATH"] = f"{dev_bin}{os.pathsep}{env['PATH']}"
    proc = run([dev_bin / "auditwheel", "show", repaired_wheel], env=env, cwd=ROOT, timeout=300)
    text = " ".join(proc.stdout.split())
    assert re.search(r'consistent with the following platform tag: "manylinux_\d+_\d+_\w+"', text), text
    # Printed only for libraries outside the policy, which repair would have grafted.
    assert "external shared libraries are required" not in text, text
    with zipfile.ZipFile(repaired_wheel) as z:
        grafted = [n for n in z.namelist() if n.startswith("zavmodel.libs/")]
    assert not grafted, f"auditwheel grafted libraries into the wheel: {grafted}"


def test_wheel_installs_and_runs_in_a_bare_virtualenv(repaired_wheel, dev_result, tmp_path):
    venv = tmp_path / "bare"
    python = make_venv(venv)
    # Binaries only: with nothing built, a compiler or CMake could not have been used.
    run([python, "-m", "pip", "install", "--only-binary=:all:", repaired_wheel],
        env=clean_env(venv, CC="false", CXX="false"), cwd=tmp_path)
    for module in BUILD_TOOLS:
        probe = subprocess.run([python, "-I", "-c", f"import {module}"], env=clean_env(venv),
                               capture_output=True, cwd=tmp_path)
        assert probe.returncode != 0, f"installing the wheel brought the build tool {module}"

    result = smoke(python, tmp_path, "bare")
    assert_installed_in(result, python)
    assert_same_bits(result, dev_result)

    # The installed extension finds every library it needs outside the
    # checkout and the build trees, among the manylinux system libraries.
    so = pathlib.Path(result["pyzav"])
    ldd = run(["ldd", so], env=clean_env(), cwd=tmp_path, timeout=60).stdout
    assert "not found" not in ldd, ldd
    for line in ldd.splitlines():
        name = line.split()[0]
        lib = pathlib.Path(name).name
        assert SYSTEM_LIBS.match(lib), f"the extension needs {lib}, not a manylinux system library:\n{ldd}"
        target = re.search(r"=> (\S+)", line)
        if target:
            assert not pathlib.Path(target.group(1)).resolve().is_relative_to(ROOT), ldd
    assert "eigen" not in ldd.lower(), ldd


def test_pip_install_source_without_installed_eigen(dev_result, tmp_path):
    """`pip install .` in a fresh virtualenv with the installed Eigen hidden
    from CMake: pip fetches the build requirements, CMake takes the bundled
    Eigen, and the result is the development install's, bit for bit."""
    venv = tmp_path / "source"
    python = make_venv(venv)
    proc = run([python, "-m", "pip", "install", "-v", HIDE_EIGEN,
                f"--config-settings=build-dir={tmp_path / 'build'}", "."],
               env=clean_env(venv), cwd=ROOT)
    log = proc.stdout + proc.stderr
    assert "CMAKE_DISABLE_FIND_PACKAGE_Eigen3 is ON); using the bundled Eigen" in log, log[-6000:]
    assert re.search(r"zavmodel: Eigen 3\.\d+\.\d+, bundled", log), log[-6000:]
    assert "installed (" not in log

    result = smoke(python, tmp_path, "source")
    assert_installed_in(result, python)
    assert_same_bits(result, dev_result)


def wheel_files(wheel):
    """{name: bytes} of a wheel's files, RECORD and WHEEL aside (they name
    the wheel's tag and hashes), the extension as one name with its bytes
    left out (compiled in another folder, its build paths differ)."""
    with zipfile.ZipFile(wheel) as z:
        files = {}
        for n in z.namelist():
            if n.endswith("/") or n.endswith(".dist-info/RECORD") or n.endswith(".dist-info/WHEEL"):
                continue
            files[n] = b"" if n.endswith(".so") else z.read(n)
        return files


def test_sdist_builds_the_same_wheel(sdist, tmp_path):
    """The sdist carries the bundled Eigen: with the installed one hidden it
    builds a wheel with the same files as `make wheel`'s."""
    raw = only(RAW.glob(f"zavmodel-*-{PY_TAG}-{PY_TAG}-linux_*.whl"), "wheel in build/wheel/raw/")
    out = tmp_path / "wheels"
    proc = run([sys.executable, "-m", "pip", "wheel", "-v", "--no-deps", HIDE_EIGEN,
                "--wheel-dir", out, sdist], env=clean_env(), cwd=tmp_path)
    assert "using the bundled Eigen" in proc.stdout + proc.stderr
    built = only(out.glob("zavmodel-*.whl"), "wheel built from the sdist")
    assert built.name == raw.name
    ours, theirs = wheel_files(built), wheel_files(raw)
    assert sorted(ours) == sorted(theirs)
    assert ours == theirs, [n for n in ours if ours[n] != theirs[n]]
