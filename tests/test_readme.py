"""Every Python block of README.md runs as pasted, and prints what the README
says it prints.

The blocks run one after the other in a fresh interpreter, from an empty
temporary directory, as a visitor pasting them into a session would; a
```` ```python ```` block followed by "prints" and a plain block must print
that block (up to trailing spaces).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def readme_blocks() -> list[tuple[str, str | None]]:
    """``(code, expected output or None)`` for each Python block, in order."""
    text = README.read_text(encoding="utf-8")
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in BLOCK.finditer(text)]
    out = []
    for k, (lang, body, _, end) in enumerate(blocks):
        if lang != "python":
            continue
        expected = None
        if k + 1 < len(blocks) and blocks[k + 1][0] == "":
            between = text[end:blocks[k + 1][2]].strip()
            if between == "prints":
                expected = blocks[k + 1][1]
        out.append((body, expected))
    return out


def test_readme_has_python_blocks():
    assert readme_blocks(), "README.md has no ```python block"


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_block_runs_as_pasted(index, tmp_path):
    blocks = readme_blocks()
    # Earlier blocks run first: a later block may use what they defined.
    setup = "".join(code for code, _ in blocks[:index])
    code, expected = blocks[index]
    marker = "--- readme block output ---"
    program = f"{setup}\nprint({marker!r})\n{code}"
    env = {**os.environ, "TQDM_DISABLE": "1"}
    run = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"README block {index} failed:\n{run.stderr}"
    if expected is not None:
        printed = run.stdout.split(marker + "\n", 1)[1]
        # pandas pads some lines with spaces that a README does not keep.
        assert [line.rstrip() for line in printed.splitlines()] == expected.splitlines()
