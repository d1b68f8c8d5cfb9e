"""The package's layers: each module or folder imports only those of the
layers below its own (docs/layers.toml), and no module imports, directly or
through others, one that imports it."""

import ast
import pathlib
import tomllib

import pytest

import zavmodel

PACKAGE = pathlib.Path(zavmodel.__file__).parent
LAYERS = tomllib.loads((pathlib.Path(__file__).parents[1] / "docs" / "layers.toml").read_text())["layer"]
LEVEL = {unit: level for level, layer in enumerate(LAYERS) for unit in layer}


def _unit(path: pathlib.Path) -> str:
    """The layer entry a file belongs to: its top-level module or folder."""
    rel = path.relative_to(PACKAGE)
    return rel.parts[0] if len(rel.parts) > 1 else rel.stem


def _type_checking_nodes(tree: ast.AST) -> set[ast.AST]:
    """The import statements inside ``if TYPE_CHECKING:`` blocks."""
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
            out.update(n for stmt in node.body for n in ast.walk(stmt))
    return out


def _imports(path: pathlib.Path, *, run_only: bool = False) -> set[str]:
    """The package's modules (dotted, below ``zavmodel``) that the module at
    ``path`` imports anywhere in it: at the top, inside functions, and for
    type checkers unless ``run_only``."""
    found = set()
    tree = ast.parse(path.read_text(encoding="utf-8"))
    skipped = _type_checking_nodes(tree) if run_only else set()
    for node in ast.walk(tree):
        if node in skipped:
            continue
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names = ([f"{node.module}.{alias.name}" for alias in node.names] if node.module == "zavmodel"
                     else [node.module])
        else:
            continue
        for name in names:
            parts = name.split(".")
            if parts[0] == "zavmodel" and len(parts) > 1:
                found.add(".".join(parts[1:]))
    return found


def _modules() -> dict[str, pathlib.Path]:
    out = {}
    for path in PACKAGE.rglob("*.py"):
        rel = path.relative_to(PACKAGE).with_suffix("")
        parts = rel.parts[:-1] if rel.name == "__init__" else rel.parts
        if parts:
            out[".".join(parts)] = path
    return out


def test_every_module_is_in_a_layer():
    units = {_unit(p) for name, p in _modules().items()}
    assert units <= set(LEVEL), sorted(units - set(LEVEL))
    assert set(LEVEL) <= units | {"pyzav", "_core"}, sorted(set(LEVEL) - units)


@pytest.mark.parametrize("name", sorted(_modules()))
def test_imports_follow_the_layers(name):
    path = _modules()[name]
    unit = _unit(path)
    against = []
    for imported in sorted(_imports(path)):
        target = imported.split(".")[0]
        if target not in LEVEL:  # a name of the package's __init__
            continue
        if target != unit and LEVEL[target] <= LEVEL[unit]:
            against.append(imported)
    assert not against, f"{name} ({unit}, layer {LEVEL[unit]}) imports {against} of its own layer or above"


def test_no_module_imports_one_that_imports_it():
    # Imports for type checkers never run, so they make no circle; they do
    # count for the layers above.
    modules = _modules()
    graph = {}
    for name, path in modules.items():
        # An import of a.b.c runs a and a.b first: count the deepest module named.
        targets = set()
        for imported in _imports(path, run_only=True):
            parts = imported.split(".")
            while parts and ".".join(parts) not in modules:
                parts.pop()
            if parts:
                targets.add(".".join(parts))
        graph[name] = targets - {name}

    def reaches(start: str) -> set[str]:
        seen, todo = set(), list(graph.get(start, ()))
        while todo:
            m = todo.pop()
            if m not in seen:
                seen.add(m)
                todo.extend(graph.get(m, ()))
        return seen

    # A package's __init__ importing its own private modules is no circle.
    circles = sorted(m for m in graph if m in reaches(m) and not all(
        m.startswith(t + ".") or t.startswith(m + ".") or t == m for t in graph[m]))
    assert not circles, {m: sorted(graph[m]) for m in circles}
