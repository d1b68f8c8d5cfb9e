"""Sphinx configuration of the zavmodel documentation (``make docs``).

The site is built from the installed package: the API reference from its
docstrings (numpydoc, autosummary), the user guide and examples from MyST
pages whose code cells run at build (myst-nb, on the ``python3`` kernel of
the environment running Sphinx). Nothing is fetched from the network.
"""

from __future__ import annotations

import doctest
import os
import sys
from pathlib import Path

import zavmodel

ROOT = Path(__file__).resolve().parent

project = "zavmodel"
author = "the zavmodel developers"
copyright = "the zavmodel developers"
version = release = zavmodel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_nb",
]

source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
exclude_patterns = ["_build", "**.ipynb_checkpoints", "Thumbs.db", ".DS_Store"]
templates_path = ["_templates"]
root_doc = "index"
nitpicky = False
suppress_warnings = [
    # MyST pages that are notebooks get a lexer from their kernel.
    "misc.highlighting_failure",
]

# ------------------------------------------------------------ the layers
# docs/layers.toml is what tests/test_layout.py holds the package to; the
# development page includes this drawing of it.
def _draw_layers() -> None:
    import tomllib

    layers = tomllib.loads((ROOT / "layers.toml").read_text())["layer"]
    width = max(len(name) for layer in layers for name in layer) + 2
    lines = ["```text"]
    for level, layer in enumerate(layers):
        if level:
            lines.append(f"{'':{width}}  ↓ imports only what is below")
        for name, what in layer.items():
            lines.append(f"{name:{width}}{what}")
    lines.append("```")
    out = ROOT / "_generated"
    out.mkdir(exist_ok=True)
    (out / "layers.md").write_text("\n".join(lines) + "\n")


_draw_layers()
exclude_patterns.append("_generated")

# ------------------------------------------------------------------ no network
# No inventories from elsewhere: references to NumPy, pandas or xarray stay
# plain text.
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}
# Formulas are written as text and Unicode: no page loads MathJax.

# ----------------------------------------------------------- API reference
autosummary_generate = True
autosummary_imported_members = False
autodoc_default_options = {"members": False}
autodoc_typehints = "none"
autoclass_content = "class"
numpydoc_show_class_members = False
numpydoc_show_inherited_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_attributes_as_param_list = True
# Every docstring the reference shows is validated; a failure is a warning,
# and -W makes it fail the build. The checks kept are what a reader needs
# of each function and method: a summary (SS01-SS04), every parameter
# documented with a type and a description, none that is not in the
# signature, in its order (PR01-PR10), a Returns or Yields section where it
# returns or yields (RT01-RT03, YD01), an Examples section (EX01), no object
# without a docstring (GL08), and sections known, once each and in order
# (GL03-GL07, GL09, GL10). numpydoc has no check that a Raises section is
# present: that is kept by review. Left out, as matters of the package's
# prose style rather than of content:
#   ES01  an extended summary: short functions have none to give;
#   SA01  a See Also section: the user guide says how names go together;
#   GL01, GL02  text on the line of the opening or closing quotes;
#   SS05  a summary that starts with a verb: summaries here say what is
#         returned ("The alpha index of ..."), as for a value;
#   SS06  a one-line summary: summaries here may wrap onto a second line.
numpydoc_validation_checks = {"all", "ES01", "SA01", "GL01", "GL02", "SS05", "SS06"}
# Not validated: data (module constants, class attributes such as a
# transform's parameter_names), which have no parameters, returns or
# examples; and the classes of results the package makes (a fit, a fold, a
# batch's entries, the errors it raises), whose constructors are not for
# users: their fields are documented as Attributes, not as Parameters.
# Their methods and properties are validated.
numpydoc_validation_exclude = {
    r"\.[A-Z][A-Z0-9_]*$",
    r"\.parameter_names$",
    r"^zavmodel\.(model\.)?FittedModel$",
    r"^zavmodel\.hindcast\.(HindcastFold|FoldError)$",
    r"^zavmodel\.forecasts\.ForecastError$",
    r"^zavmodel\.batch\.(LabelledBatch|LabelledFit|TaskError|BatchError)$",
    r"^zavmodel\.transforms\.TransformFit$",
    r"^zavmodel\.selection\.Selection$",
}

# A constant re-exported from a private module has its "#:" comment there:
# autodoc, reading the public module, would find none and show the docstring
# of the value's type (float's, str's) instead.
def _constant_docs(app, what, name, obj, options, lines):  # noqa: ARG001
    if what != "data":
        return
    from sphinx.pycode import ModuleAnalyzer

    attr = name.rpartition(".")[2]
    for modname, module in sorted(sys.modules.items()):
        if not modname.startswith("zavmodel") or getattr(module, attr, None) is not obj:
            continue
        try:
            docs = ModuleAnalyzer.for_module(modname).find_attr_docs()
        except Exception:  # noqa: BLE001 - a compiled or missing source
            continue
        if ("", attr) in docs:
            lines[:] = [line for line in docs[("", attr)]]
            return
    if obj.__doc__ == type(obj).__doc__:
        lines[:] = []


def setup(app):
    # Before numpydoc (priority 500) reads the docstring.
    app.connect("autodoc-process-docstring", _constant_docs, priority=400)


# ------------------------------------------------------------ executed pages
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
nb_execution_mode = "cache"
nb_execution_cache_path = str(ROOT / "_build" / ".jupyter_cache")
nb_execution_timeout = 600
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True
# Every page runs on the Python that runs Sphinx (.venv), whatever kernels the
# machine has registered elsewhere.
nb_kernel_rgx_aliases = {".*": "python3"}
nb_execution_excludepatterns: list[str] = []
# The pages' kernels inherit this environment: no progress bars on the pages,
# and no warning that a kernel without ipywidgets has no notebook bars.
os.environ["TQDM_DISABLE"] = "1"
os.environ["PYTHONWARNINGS"] = "ignore:IProgress not found"

# ------------------------------------------------------------------ doctests
# A docstring's examples make their own data. The shared objects of
# _doctest_objects.py (a table df, a model, its fit, cases, a hindcast and a
# hindcast store), made once per build and imported by every page's setup,
# serve the examples that need files made beforehand (a store to open or
# score from the command line).
sys.path.insert(0, str(ROOT))
doctest_global_setup = "from _doctest_objects import *"
doctest_default_flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
doctest_test_doctest_blocks = "default"

# ----------------------------------------------------------------- the site
html_theme = "pydata_sphinx_theme"
html_title = f"zavmodel {release}"
html_static_path = ["_static"]
html_last_updated_fmt = None
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "navbar_align": "left",
    "header_links_before_dropdown": 7,
    "navbar_end": ["theme-switcher"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
    "check_switcher": False,
}
html_context = {"default_mode": "light"}
