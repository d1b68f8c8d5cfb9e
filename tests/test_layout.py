"""The package's layers: each module or folder imports only those of the
layers below its own (docs/layers.toml), no module imports, directly or
through others, one that imports it, and none takes a private name of a
module in another folder."""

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


def _unit_of(module: str) -> str:
    """The layer entry of a dotted module below ``zavmodel``."""
    return module.split(".")[0]


def _private_names(source: str, unit: str, modules: set[str]) -> list[str]:
    """The private names (one leading underscore; a module is no private
    name, whatever it is called) that ``source``, a module of ``unit``,
    takes from a module of another folder: imported by name, or read as an
    attribute of a module it imported."""
    tree = ast.parse(source)
    found, aliases = [], {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "zavmodel" and len(parts) > 1:
                    # ``import zavmodel.a.b as m`` binds m to a.b; without
                    # ``as``, the name zavmodel.
                    if alias.asname:
                        aliases[alias.asname] = ".".join(parts[1:])
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            parts = node.module.split(".")
            if parts[0] != "zavmodel":
                continue
            module = ".".join(parts[1:])
            for alias in node.names:
                dotted = f"{module}.{alias.name}" if module else alias.name
                if dotted in modules:  # a module, bound to a name
                    aliases[alias.asname or alias.name] = dotted
                    continue
                private = alias.name.startswith("_") and not alias.name.startswith("__")
                if private and module and _unit_of(module) != unit:
                    found.append(f"{module}.{alias.name}")
    for node in ast.walk(tree):
        # m._name, or zavmodel.a.b._name, of a module of another folder.
        if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__"):
            chain, value = [], node.value
            while isinstance(value, ast.Attribute):
                chain.insert(0, value.attr)
                value = value.value
            if not isinstance(value, ast.Name):
                continue
            base = aliases.get(value.id) if value.id != "zavmodel" else ""
            if base is None:
                continue
            module = ".".join([p for p in [base, *chain] if p])
            if module in modules and _unit_of(module) != unit:
                found.append(f"{module}.{node.attr}")
    return sorted(set(found))


_MODULES = {"hindcast", "hindcast._leave_one_out", "hindcast._verification", "diagnostics", "diagnostics._engine",
            "forecasts", "forecasts._network", "batch", "_run", "_run._store", "_version"}


@pytest.mark.parametrize(
    "unit, source, taken",
    [
        # Planted: the private helpers one folder took of another's modules.
        ("forecasts", "from zavmodel.hindcast._leave_one_out import _names, leave_one_out",
         ["hindcast._leave_one_out._names"]),
        ("hindcast", "from zavmodel.batch import _chain_threads", ["batch._chain_threads"]),
        ("_report", "from zavmodel.hindcast._verification import _CLASSES", ["hindcast._verification._CLASSES"]),
        ("forecasts", "import zavmodel.hindcast._leave_one_out as loo\nloo._fold(1)",
         ["hindcast._leave_one_out._fold"]),
        ("forecasts", "import zavmodel.batch\nzavmodel.batch._model_from(None)", ["batch._model_from"]),
        ("forecasts", "from zavmodel import batch\nbatch._with_predictands(1, 2)", ["batch._with_predictands"]),
        # Allowed: public names, modules whatever their names, one's own folder, dunders.
        ("forecasts", "from zavmodel._run import Collection, run_collection", []),
        ("forecasts", "from zavmodel._run._store import DONE", []),
        ("model", "from zavmodel.diagnostics import _engine as diagnostics\ndiagnostics.chain_statistics", []),
        ("hindcast", "from zavmodel.hindcast._leave_one_out import _fold", []),
        ("forecasts", "from zavmodel._version import __version__", []),
    ],
)
def test_a_private_name_of_another_folder_is_found(unit, source, taken):
    assert _private_names(source, unit, _MODULES) == taken


@pytest.mark.parametrize("name", sorted(_modules()))
def test_no_module_takes_a_private_name_of_another_folder(name):
    path = _modules()[name]
    taken = _private_names(path.read_text(encoding="utf-8"), _unit(path), set(_modules()))
    assert not taken, f"{name} takes the private names {taken} of modules in other folders; make them public there"
