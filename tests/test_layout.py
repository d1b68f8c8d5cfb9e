"""The package's modules import one way: none imports, directly or through
others, a module that imports it."""

import ast
import pathlib

import zavmodel

PACKAGE = pathlib.Path(zavmodel.__file__).parent


def _imports(path: pathlib.Path) -> set[str]:
    """The package's modules that the module at ``path`` imports, anywhere in
    it (at the top, inside functions, for type checkers); ``__init__`` where
    it takes a name the package's ``__init__`` defines (every import of a
    submodule runs ``__init__`` first, which is no circle by itself)."""
    modules = {p.stem for p in PACKAGE.glob("*.py")} | {"pyzav"}
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            parts = node.module.split(".")
            names = [f"{node.module}.{alias.name}" for alias in node.names] if parts == ["zavmodel"] else [node.module]
        else:
            continue
        for name in names:
            parts = name.split(".")
            if parts[0] == "zavmodel":
                found.add(parts[1] if len(parts) > 1 and parts[1] in modules else "__init__")
    return found


def test_no_module_imports_one_that_imports_it():
    graph = {p.stem: _imports(p) - {p.stem} for p in PACKAGE.glob("*.py")}
    assert {"model", "runner", "batch", "hindcast"} <= set(graph)

    def reaches(start: str) -> set[str]:
        seen, todo = set(), list(graph.get(start, ()))
        while todo:
            m = todo.pop()
            if m not in seen:
                seen.add(m)
                todo.extend(graph.get(m, ()))
        return seen

    circles = sorted(m for m in graph if m in reaches(m))
    assert not circles, {m: sorted(graph[m]) for m in circles}
