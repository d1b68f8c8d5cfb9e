"""Packed covariance samples <-> full symmetric matrices.

``PyZAV.sample`` and ``PyZAV.sample_and_forecast`` return the kept covariance
samples packed, one row per sample: the upper triangle including the diagonal,
row by row, each row from the diagonal rightwards::

    V00, V01, ..., V0,n-1, V11, V12, ..., V1,n-1, ..., Vn-1,n-1

so a row holds n(n+1)/2 values. Read column by column, the same sequence is
the lower triangle.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["unpack_covariances", "pack_covariances", "packed_size"]


def packed_size(n: int) -> int:
    """Number of values of one packed n x n covariance matrix, n(n+1)/2.

    Parameters
    ----------
    n : int
        The number of variables.

    Returns
    -------
    int
        The packed size, n(n+1)/2.

    Raises
    ------
    ValueError
        If n is negative.

    Examples
    --------
    >>> from zavmodel import packed_size
    >>> packed_size(3)
    6
    """
    if n < 0:
        raise ValueError(f"n must be non-negative, got {n}")
    return n * (n + 1) // 2


def _n_from_packed_size(p: int) -> int:
    n = (math.isqrt(8 * p + 1) - 1) // 2
    if packed_size(n) != p:
        raise ValueError(
            f"{p} packed values per sample is not n(n+1)/2 for any n "
            f"(nearest: n={n} gives {packed_size(n)}, n={n + 1} gives {packed_size(n + 1)})"
        )
    return n


def unpack_covariances(packed: Any, n: int | None = None) -> NDArray[np.float64]:
    """Unpack packed covariance rows into full symmetric matrices.

    Parameters
    ----------
    packed : array_like or buffer, shape (K, n(n+1)/2)
        The packed samples, e.g. the memory view returned as the second element
        of ``PyZAV.sample(...)``. Any leading shape is kept: a single packed
        row of shape (n(n+1)/2,) gives one (n, n) matrix.
    n : int, optional
        Number of variables. Inferred from the row length when omitted; when
        given, the row length must be n(n+1)/2.

    Returns
    -------
    ndarray of float64, shape (K, n, n)
        A new array (the input is not modified or referenced); every matrix is
        exactly symmetric.

    Raises
    ------
    ValueError
        If the input has no dimension or its last extent is not n(n+1)/2.

    Examples
    --------
    >>> from zavmodel import unpack_covariances
    >>> unpack_covariances([[1.0, 0.5, 2.0]])
    array([[[1. , 0.5],
            [0.5, 2. ]]])
    """
    values = np.asarray(packed, dtype=np.float64)
    if values.ndim == 0:
        raise ValueError("packed covariances must have at least one dimension")
    p = values.shape[-1]
    if n is None:
        n = _n_from_packed_size(p)
    elif packed_size(n) != p:
        raise ValueError(f"for n={n} each packed row must hold {packed_size(n)} values, got {p}")
    rows, cols = np.triu_indices(n)
    out = np.empty(values.shape[:-1] + (n, n), dtype=np.float64)
    out[..., rows, cols] = values
    out[..., cols, rows] = values
    return out


def pack_covariances(matrices: Any) -> NDArray[np.float64]:
    """Pack (K, n, n) matrices into rows of shape (K, n(n+1)/2), the inverse of
    :func:`unpack_covariances`.

    Only the upper triangle (diagonal included) is read; the matrices are
    assumed symmetric and this is not checked.

    Parameters
    ----------
    matrices : (..., n, n) array_like
        The covariance matrices.

    Returns
    -------
    (..., n(n+1)/2) numpy.ndarray
        Their upper triangles, row by row, float64.

    Raises
    ------
    ValueError
        If the matrices are not square.

    Examples
    --------
    >>> from zavmodel import pack_covariances
    >>> pack_covariances([[[1.0, 0.5], [0.5, 2.0]]])
    array([[1. , 0.5, 2. ]])
    """
    values = np.asarray(matrices, dtype=np.float64)
    if values.ndim < 2 or values.shape[-1] != values.shape[-2]:
        raise ValueError(f"expected square matrices of shape (..., n, n), got {values.shape}")
    rows, cols = np.triu_indices(values.shape[-1])
    return np.ascontiguousarray(values[..., rows, cols])
