"""The C++ core's folders and what each binding sees of them.

src/core/engine is the Gibbs engine; src/core/layer what zavmodel._core binds
(Chain, Folds, Predictive, TransformFit, Flags.h, ...); src/core/frozen the ZavWrapper
facade that PyZAV binds. Includes run down or sideways, never up: the engine
reads only the flags of the layer, the layer never sees the frozen facade, and
each binding reaches only its own path.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE = ROOT / "src" / "core"
PKG = ROOT / "src" / "zavmodel"
INCLUDE = re.compile(r'#include\s+"([^"]+)"|cdef extern from "([^"<]+)"')

# What each part may include, by folder (a bare name is its own folder).
ALLOWED = {
    "engine": {"engine", "layer/Flags.h"},
    "layer": {"engine", "layer"},
    "frozen": {"engine", "frozen"},
    "_core": {"engine", "layer"},
    "pyzav": {"engine", "frozen"},
}


def includes(text, own):
    found = []
    for match in INCLUDE.finditer(text):
        name = match.group(1) or match.group(2)
        if not name.endswith(".h"):
            continue
        found.append(name if "/" in name else f"{own}/{name}")
    return found


def allowed(part, header):
    rules = ALLOWED[part]
    return header.split("/")[0] in rules or header in rules


def parts():
    for folder in ("engine", "layer", "frozen"):
        for path in sorted((CORE / folder).glob("*.[hc]*")):
            yield folder, path
    for name in ("_core.pyx", "_libzav.pxd"):
        yield "_core", PKG / name
    for name in ("pyzav.pyx", "pyzav.pxd"):
        yield "pyzav", PKG / name
    for name in ("_common.pxd", "_calls.pxi"):  # shared: the engine's only
        yield "engine", PKG / name


def test_core_has_only_its_three_folders():
    assert sorted(p.name for p in CORE.iterdir()) == ["engine", "frozen", "layer"]


def test_includes_follow_the_layers():
    wrong = [f"{path.relative_to(ROOT)} includes {header}"
             for part, path in parts()
             for header in includes(path.read_text(), part if part in ("engine", "layer", "frozen") else "?")
             if not allowed(part, header)]
    assert not wrong, wrong


@pytest.mark.parametrize("part, header, ok", [
    ("layer", "frozen/ZavWrapper.h", False),
    ("engine", "layer/Chain.h", False),
    ("engine", "layer/Flags.h", True),
    ("pyzav", "layer/Chain.h", False),
    ("_core", "frozen/ZavWrapper.h", False),
    ("_core", "engine/Output.h", True),
])
def test_rule_refuses_an_upward_or_crossing_include(part, header, ok):
    assert allowed(part, header) is ok
