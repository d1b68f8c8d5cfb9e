"""Files and folders the command writes at a user's path: nothing there
written over unless asked to and made by this package, and then replaced
whole.

An :class:`Output` names the option that gives the path, what kind of
output it is and how to recognise one. :func:`check_outputs` refuses, before
any work, a path where something stands (unless ``overwrite``), and with
``overwrite`` one that holds anything but an output of that kind; it also
cleans what an interrupted replacement left beside the path. :func:`replace`
writes into a hidden sibling and renames it into place: a kill at any
instant leaves the old output or the new one, and the next run completes
or removes what it finds half done.

A symbolic link is followed: its target is checked and replaced, the link
itself stays where it is.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import secrets
import shutil
from collections.abc import Callable, Sequence
from typing import Any

__all__ = ["PARTIAL", "Output", "check_outputs", "clean_leftovers", "replace", "target"]

#: The infix of the hidden siblings of a replacement under way.
PARTIAL = ".zavmodel-partial-"
#: The suffix of the old output set aside while a folder is replaced.
_OLD = ".old"


@dataclasses.dataclass(frozen=True)
class Output:
    """A path the command writes.

    ``option`` is the command-line option that names it (``-o``,
    ``--plot``), ``kind`` what it is, as a message says it ("an output of
    'zavmodel forecast'"), ``ours`` tells whether a path holds one, and
    ``folder`` whether it is a folder that may be written when empty.
    """

    option: str
    path: str
    kind: str
    ours: Callable[[str], bool]
    folder: bool = False

    @property
    def real(self) -> str:
        """The path written: a symbolic link's target."""
        return target(self.path, self.option)


def target(path: str, option: str) -> str:
    """``path`` absolute, a symbolic link followed to its target; a link
    whose target's folder does not exist, or a loop of links, refused."""
    absolute = os.path.abspath(path)
    if not os.path.islink(absolute):
        return absolute
    try:
        real = os.path.realpath(absolute, strict=False)
        os.stat(os.path.dirname(real))
    except OSError:
        raise ValueError(f"{option} {path} is a symbolic link that leads nowhere; give the path of its target "
                         f"or another path") from None
    if os.path.islink(real):  # a loop: realpath stops on it
        raise ValueError(f"{option} {path} is a loop of symbolic links; give another path")
    return real


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's: alive
        return True
    return True


def _remove(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def clean_leftovers(path: str) -> list[str]:
    """Completes or removes what replacements of ``path`` by processes that
    are gone left beside it; returns what it did, one text each.

    A replacement whose new output was complete (the old one already set
    aside) is completed; a new output still being written is removed, and
    so is an old one set aside once the new one is in place.
    """
    head, name = os.path.split(path)
    prefix = f".{name}{PARTIAL}"
    try:
        entries = sorted(os.listdir(head or "."))
    except OSError:
        return []
    done: list[str] = []
    for entry in entries:
        if not entry.startswith(prefix) or entry.endswith(_OLD):
            continue
        pid = entry[len(prefix):].split("-")[0]
        if not pid.isdigit():
            continue  # not a replacement's (a store's partial sibling names its host first)
        if _alive(int(pid)) and int(pid) != os.getpid():
            continue  # a replacement under way
        new, old = os.path.join(head, entry), os.path.join(head, entry + _OLD)
        if os.path.lexists(old) and not os.path.lexists(path):
            # Killed between its two renames: the new output is whole.
            os.rename(new, path)
            _remove(old)
            done.append(f"completed the replacement of {path} that an earlier run began")
        else:
            _remove(new)
            _remove(old)
            done.append(f"removed what an interrupted replacement of {path} left")
    for entry in entries:
        old = os.path.join(head, entry)
        if entry.startswith(prefix) and entry.endswith(_OLD) and os.path.lexists(old) \
                and not os.path.lexists(old[:-len(_OLD)]):
            pid = entry[len(prefix):].split("-")[0]
            if pid.isdigit() and not (_alive(int(pid)) and int(pid) != os.getpid()):
                _remove(old)
    return done


def check_outputs(outputs: Sequence[Output], overwrite: bool, *, inputs: Sequence[str] = ()) -> list[str]:
    """Refuses, before any work, outputs that would write over what the
    package did not make, that name one path twice or name an input; returns
    what cleaning leftovers of interrupted replacements did.

    Raises
    ------
    ValueError
        If an output's path exists and ``overwrite`` is false (an empty
        folder excepted for a folder output), or it holds anything but an
        output of its kind; if two outputs, or an output and an input, are
        one path.
    """
    seen: dict[str, Output] = {}
    read = {os.path.realpath(p): p for p in inputs}
    notes: list[str] = []
    for out in outputs:
        real = out.real
        if real in seen:
            raise ValueError(f"{seen[real].option} and {out.option} both name {out.path}; give each output a path "
                             f"of its own")
        if real in read:
            raise ValueError(f"{out.option} {out.path} is an input of the command ({read[real]}); choose another "
                             f"path")
        seen[real] = out
        notes += clean_leftovers(real)
        if not os.path.lexists(real):
            continue
        if out.folder and os.path.isdir(real) and not os.listdir(real):
            continue
        if not overwrite:
            raise ValueError(f"{out.option} {out.path} exists; pass --overwrite to replace it (only {out.kind} is "
                             f"replaced) or choose another path")
        if not out.ours(real):
            raise ValueError(f"{out.option} {out.path} exists and is not {out.kind}: it is never replaced; "
                             f"choose another path")
    return notes


def replace(path: str, write: Callable[[str], Any]) -> None:
    """``write(temporary)`` into a hidden sibling of ``path``, then renamed
    into its place: a failed or killed write leaves what was at ``path`` as
    it was, and the next :func:`clean_leftovers` completes a replacement
    killed between its renames. ``path`` is written as it is: follow a
    symbolic link first (:func:`target`)."""
    head, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(head, f".{name}{PARTIAL}{os.getpid()}-{secrets.token_hex(4)}")
    try:
        write(temporary)
        if os.path.isdir(temporary) and os.path.isdir(path) and os.listdir(path):
            # A folder cannot be renamed over a full one: the old one goes
            # aside first, and is removed once the new one is in place.
            old = temporary + _OLD
            os.rename(path, old)
            os.rename(temporary, path)
            shutil.rmtree(old)
        elif os.path.isdir(temporary) and os.path.isdir(path):
            os.rmdir(path)
            os.rename(temporary, path)
        else:
            os.replace(temporary, path)
    finally:
        _remove(temporary)
