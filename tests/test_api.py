"""The public surface: every public module's ``__all__`` is what docs/api.md
documents under that module, and names only what the module has."""

import importlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

API_PAGE = Path(__file__).resolve().parents[1] / "docs" / "api.md"

PUBLIC_MODULES = [
    "zavmodel",
    "zavmodel.model",
    "zavmodel.hindcast",
    "zavmodel.combine",
    "zavmodel.forecasts",
    "zavmodel.selection",
    "zavmodel.scores",
    "zavmodel.plot",
    "zavmodel.transforms",
    "zavmodel.diagnostics",
    "zavmodel.batch",
    "zavmodel.runner",
    "zavmodel.datasets",
    "zavmodel.cli",
    "zavmodel.demo",
]

_CURRENT = re.compile(r"^\.\. currentmodule:: (\S+)\s*$")
_DIRECTIVE = re.compile(r"^\.\. (\w+)::\s*(.*)$")
_OBJECT = re.compile(r"^\.\. (?:py:)?(?:class|data|function|exception):: ([A-Za-z_]\w*)")


def documented() -> dict[str, set[str]]:
    """The names the page documents, by the module current where they stand:
    the entries of its autosummary tables and its hand-written object
    directives."""
    names: dict[str, set[str]] = {}
    module = None
    in_summary = False
    for line in API_PAGE.read_text().splitlines():
        if (m := _CURRENT.match(line)) is not None:
            module, in_summary = m.group(1), False
            continue
        if (m := _DIRECTIVE.match(line)) is not None:
            in_summary = m.group(1) == "autosummary"
            if (o := _OBJECT.match(line)) is not None:
                names.setdefault(module, set()).add(o.group(1))
            continue
        if not in_summary:
            continue
        entry = line.strip()
        if not line.startswith("   ") or not entry or entry.startswith(":"):
            if line and not line.startswith(" "):
                in_summary = False
            continue
        names.setdefault(module, set()).add(entry.lstrip("~"))
    return names


def test_the_page_documents_only_public_modules() -> None:
    assert set(documented()) == set(PUBLIC_MODULES)


@pytest.mark.parametrize("name", PUBLIC_MODULES)
def test_all_is_what_the_page_documents(name: str) -> None:
    module = importlib.import_module(name)
    exported = module.__all__
    assert len(exported) == len(set(exported)), f"{name}.__all__ repeats a name"
    missing = [n for n in exported if not hasattr(module, n)]
    assert not missing, f"{name}.__all__ names what {name} does not have: {missing}"
    page = documented()[name]
    assert set(exported) == page, (
        f"{name}: in __all__, not on docs/api.md: {sorted(set(exported) - page)}; "
        f"on docs/api.md, not in __all__: {sorted(page - set(exported))}")


def test_public_modules_are_attributes_of_the_package() -> None:
    # In a fresh interpreter: here the modules are imported already.
    names = [m.rpartition(".")[2] for m in PUBLIC_MODULES[1:]]
    code = ("import importlib, zavmodel\n"
            f"for n in {names!r}:\n"
            "    assert getattr(zavmodel, n) is importlib.import_module('zavmodel.' + n), n\n"
            "    assert n in dir(zavmodel), n\n")
    subprocess.run([sys.executable, "-c", code], check=True)
