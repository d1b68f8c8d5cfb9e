"""How CMake chooses the Eigen to build with (ZAV_EIGEN in CMakeLists.txt).

Configure-only runs of the checkout's CMakeLists.txt (no Python extension, no
compilation) against stand-ins of an installed Eigen: a 3.2 and a 3.4 whose
headers are missing. AUTO falls back to the bundled copy, saying why in one
line; SYSTEM stops with one line naming the version found and the fallback.
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUNDLED = ROOT / "third_party" / "eigen"


def find_cmake():
    proc = subprocess.run(["sh", str(ROOT / "tools" / "find-cmake")], capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 else None


CMAKE = find_cmake()
pytestmark = pytest.mark.skipif(CMAKE is None or shutil.which("c++") is None and shutil.which("g++") is None,
                                reason="needs cmake >= 3.18 and a C++ compiler")


def bundled_version():
    text = (BUNDLED / "Eigen" / "src" / "Core" / "util" / "Macros.h").read_text()
    parts = [re.search(rf"#define EIGEN_{p}_VERSION\s+(\d+)", text).group(1) for p in ("WORLD", "MAJOR", "MINOR")]
    return ".".join(parts)


def fake_eigen(where, version, with_headers):
    """A package folder for find_package(Eigen3 CONFIG) claiming `version`,
    whose include folder has Eigen/Dense or nothing."""
    where.mkdir()
    (where / "inc").mkdir()
    if with_headers:
        (where / "inc" / "Eigen").mkdir()
        (where / "inc" / "Eigen" / "Dense").write_text("")
    (where / "Eigen3Config.cmake").write_text(
        "if(NOT TARGET Eigen3::Eigen)\n"
        "  add_library(Eigen3::Eigen INTERFACE IMPORTED)\n"
        "  set_target_properties(Eigen3::Eigen PROPERTIES\n"
        '    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/inc")\n'
        "endif()\n")
    (where / "Eigen3ConfigVersion.cmake").write_text(
        f'set(PACKAGE_VERSION "{version}")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n')
    return where


# Under make test-sanitize the interpreter runs with the ASan runtime
# preloaded; CMake and the compiler it probes run without it.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC")


def configure(tmp_path, *defines):
    build = tmp_path / "build"
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV}
    proc = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(build), "-DZAV_BUILD_PYTHON=OFF", *defines],
                          capture_output=True, text=True, timeout=300, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def zav_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("-- zavmodel:")]


@pytest.fixture
def eigen32(tmp_path):
    return fake_eigen(tmp_path / "eigen32", "3.2.10", with_headers=True)


@pytest.fixture
def eigen_no_headers(tmp_path):
    return fake_eigen(tmp_path / "eigen34", "3.4.0", with_headers=False)


def test_auto_falls_back_from_an_old_eigen(tmp_path, eigen32):
    rc, out, err = configure(tmp_path, f"-DEigen3_DIR={eigen32}")
    assert rc == 0, err
    v = bundled_version()
    assert zav_lines(out) == [
        f"-- zavmodel: installed Eigen 3.2.10 ({eigen32}) is older than 3.3; using the bundled Eigen {v} "
        "(third_party/eigen)",
        f"-- zavmodel: Eigen {v}, bundled ({BUNDLED})",
    ]


@pytest.mark.parametrize("which, problem", [
    ("eigen32", "is older than 3.3"),
    ("eigen_no_headers", "lacks the header Eigen/Dense"),
])
def test_system_stops_with_one_line(tmp_path, request, which, problem):
    fake = request.getfixturevalue(which)
    rc, out, err = configure(tmp_path, "-DZAV_EIGEN=SYSTEM", f"-DEigen3_DIR={fake}")
    assert rc != 0
    found = "3.2.10" if which == "eigen32" else "3.4.0"
    lines = [line.strip() for line in err.splitlines() if "ZAV_EIGEN=SYSTEM" in line]
    assert lines == [
        f"ZAV_EIGEN=SYSTEM: installed Eigen {found} ({fake}) {problem}; configure with "
        f"-DZAV_EIGEN=BUNDLED (or AUTO) to build with the bundled Eigen {bundled_version()} in third_party/eigen"
    ], err


def test_system_stops_when_no_eigen_is_found(tmp_path):
    rc, out, err = configure(tmp_path, "-DZAV_EIGEN=SYSTEM", "-DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON")
    assert rc != 0
    assert "ZAV_EIGEN=SYSTEM: no installed Eigen (CMAKE_DISABLE_FIND_PACKAGE_Eigen3 is ON); configure with " \
           "-DZAV_EIGEN=BUNDLED" in err, err


@pytest.mark.parametrize("defines", [["-DZAV_EIGEN=BUNDLED"], ["-DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON"]])
def test_bundled(tmp_path, defines):
    rc, out, err = configure(tmp_path, *defines)
    assert rc == 0, err
    assert zav_lines(out)[-1] == f"-- zavmodel: Eigen {bundled_version()}, bundled ({BUNDLED})"


def test_auto_takes_a_usable_installed_eigen(tmp_path):
    rc, out, err = configure(tmp_path)
    assert rc == 0, err
    lines = zav_lines(out)
    if lines[-1].endswith(f"bundled ({BUNDLED})"):
        # No installed Eigen here: the fallback must say why.
        assert len(lines) == 2 and "using the bundled Eigen" in lines[0], lines
    else:
        assert len(lines) == 1 and re.fullmatch(r"-- zavmodel: Eigen 3\.\d+\.\d+, installed \(.+\)", lines[0]), lines


def test_unknown_choice_stops(tmp_path):
    rc, out, err = configure(tmp_path, "-DZAV_EIGEN=maybe")
    assert rc != 0
    assert "ZAV_EIGEN is 'maybe': use AUTO, SYSTEM or BUNDLED" in err


def test_bundled_copy_is_complete():
    """Eigen's headers, its marker file and its licences, and no more than Eigen/."""
    assert (BUNDLED / "Eigen" / "Dense").is_file()
    assert (BUNDLED / "signature_of_eigen3_matrix_library").is_file()
    for name in ("COPYING.MPL2", "COPYING.APACHE", "COPYING.BSD", "README.md"):
        assert (BUNDLED / name).is_file(), name
    assert "Mozilla Public License Version 2.0" in (BUNDLED / "COPYING.MPL2").read_text()
    assert sorted(p.name for p in BUNDLED.iterdir()) == sorted(
        ["Eigen", "signature_of_eigen3_matrix_library", "COPYING.MPL2", "COPYING.APACHE", "COPYING.BSD",
         "README.md"])
    assert bundled_version() in (BUNDLED / "README.md").read_text().splitlines()[0]
