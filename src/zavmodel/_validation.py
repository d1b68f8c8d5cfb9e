"""The checks of the public API's scalar arguments, one vocabulary for all.

Every integer, float, bool and choice argument goes through one of these,
so that every message has the same form and the same exception type:

- a value of the wrong type raises TypeError:
  ``"chains must be an int, got 2.5 (float)"``;
- a value of the right type out of range raises ValueError:
  ``"chains must be an int >= 1, got 0"``.

NumPy integers, floats and bools are accepted wherever Python ones are; a
bool is not taken for an int (``chains=True`` is a TypeError), and an
integral float is not taken for an int either.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Collection
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["Interval", "check_bool", "check_choice", "check_float", "check_int"]


@dataclass(frozen=True)
class Interval:
    """The range a number must lie in: ``[least, most]`` (None for no bound),
    each end closed unless said otherwise."""

    least: float | None = None
    most: float | None = None
    closed: str = "both"  # "both", "left", "right" or "neither"

    def __contains__(self, value: float) -> bool:
        lo_closed = self.closed in ("both", "left")
        hi_closed = self.closed in ("both", "right")
        if self.least is not None and (value < self.least or (value == self.least and not lo_closed)):
            return False
        return not (self.most is not None and (value > self.most or (value == self.most and not hi_closed)))

    def __str__(self) -> str:
        lo = "[" if self.closed in ("both", "left") else "("
        hi = "]" if self.closed in ("both", "right") else ")"
        if self.least is not None and self.most is not None:
            return f"in {lo}{self.least}, {self.most}{hi}"
        if self.least is not None:
            return f"{'>=' if lo == '[' else '>'} {self.least}"
        if self.most is not None:
            return f"{'<=' if hi == ']' else '<'} {self.most}"
        return ""


def _type_name(value: Any) -> str:
    return type(value).__name__


def _is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def check_int(name: str, value: Any, least: int | None = None, most: int | None = None, *,
              none: bool = False) -> Any:
    """``value`` as a Python int, if it is an integer (Python or NumPy) in
    ``[least, most]``; None passes where ``none`` is true.

    Raises
    ------
    TypeError
        If ``value`` is not an integer (bools and floats included).
    ValueError
        If it is out of range.
    """
    if value is None and none:
        return None
    what = "an int" + (" or None" if none else "")
    if _is_bool(value) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be {what}, got {value!r} ({_type_name(value)})")
    value = int(value)
    interval = Interval(least, most)
    if value not in interval:
        raise ValueError(f"{name} must be an int {interval}, got {value}")
    return value


def check_float(name: str, value: Any, least: float | None = None, most: float | None = None, *,
                closed: str = "both", none: bool = False, finite: bool = True) -> Any:
    """``value`` as a Python float, if it is a real number (ints included)
    in the interval, and finite unless ``finite`` is false; None passes
    where ``none`` is true.

    Raises
    ------
    TypeError
        If ``value`` is not a real number (bools included).
    ValueError
        If it is NaN, infinite where ``finite``, or out of range.
    """
    if value is None and none:
        return None
    what = "a number" + (" or None" if none else "")
    if _is_bool(value) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be {what}, got {value!r} ({_type_name(value)})")
    value = float(value)
    interval = Interval(least, most, closed)
    if math.isnan(value) or (finite and math.isinf(value)):
        raise ValueError(f"{name} must be a finite number{' ' + str(interval) if str(interval) else ''}, "
                         f"got {value}")
    if value not in interval:
        raise ValueError(f"{name} must be a number {interval}, got {value}")
    return value


def check_bool(name: str, value: Any) -> bool:
    """``value`` as a Python bool, if it is True or False (NumPy's too).

    Raises
    ------
    TypeError
        For anything else (0 and 1 included).
    """
    if not _is_bool(value):
        raise TypeError(f"{name} must be True or False, got {value!r} ({_type_name(value)})")
    return bool(value)


def check_choice(name: str, value: Any, choices: Collection[Any]) -> Any:
    """``value`` if it is one of ``choices`` (strings, or True/False/None).

    Raises
    ------
    TypeError
        If ``value`` is of a type none of the choices has.
    ValueError
        If it is of such a type but not a choice.
    """
    listed = ", ".join(repr(c) for c in choices)
    types = {type(c) for c in choices}
    if not any(isinstance(value, t) for t in types) and not (_is_bool(value) and bool in types):
        raise TypeError(f"{name} must be one of {listed}, got {value!r} ({_type_name(value)})")
    for c in choices:
        if c is None:
            same = value is None
        elif isinstance(c, bool):
            same = _is_bool(value) and bool(value) is c
        else:
            same = not _is_bool(value) and value == c
        if same:
            return c
    raise ValueError(f"{name} must be one of {listed}, got {value!r}")
