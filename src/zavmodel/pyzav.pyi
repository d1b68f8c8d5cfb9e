# Type stubs for the compiled extension module zavmodel.pyzav.
#
# n = num_vars, T = number of time periods (columns of obs),
# K = chain_length - burn_in kept samples, F = chain_length - 2 * burn_in
# forecast / climatology members, P = n * (n + 1) // 2 packed covariance values.
#
# Every array argument must be a writable buffer of the exact element type
# (float64 or int32) and number of dimensions; a read-only array, a list or a
# wrong dtype is refused. Data flags: 1 OBSERVED, 2 LEFTCENSORED, 3 MISSING,
# 4 RIGHTCENSORED.

from collections.abc import Callable
from typing import overload, type_check_only

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Self

_Float2D = NDArray[np.float64]
_Float1D = NDArray[np.float64]
_Int2D = NDArray[np.int32]
_Int1D = NDArray[np.int32]

@type_check_only
class _CovarianceView:
    """The packed covariance samples: a Cython typed memory view (not a
    builtin ``memoryview``) over a (K, P) float64 array. It exports a buffer,
    so ``numpy.asarray(view)`` gives the array without copying."""

    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def strides(self) -> tuple[int, ...]: ...
    @property
    def ndim(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def itemsize(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def base(self) -> NDArray[np.float64]: ...
    @property
    def T(self) -> _CovarianceView: ...
    @overload
    def __getitem__(self, index: tuple[int, int]) -> float: ...
    @overload
    def __getitem__(
        self, index: int | slice | tuple[int, slice] | tuple[slice, int] | tuple[slice, slice]
    ) -> _CovarianceView: ...
    def __setitem__(self, index: tuple[int, int], value: float) -> None: ...
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def copy(self) -> _CovarianceView: ...
    def copy_fortran(self) -> _CovarianceView: ...
    def is_c_contig(self) -> bool: ...
    def is_f_contig(self) -> bool: ...

class PyZAV:
    """A Bayesian multivariate normal model of n variables, fitted by Gibbs sampling.

    The frozen interface over the core, kept as it was for the programs
    written against it; new code fits tables with ``zavmodel.Model``.

    By default the constructor prints two progress lines and every fit one
    more, on the process's standard output (file descriptor 1); ``quiet`` and
    ``log`` send them elsewhere, per object.

    ``sample``, ``sample_and_forecast``, ``forecast``, ``gen_climatology`` and
    ``calc_densities`` release the interpreter lock while the core runs, so
    fits of separate objects run side by side on threads. Each object has a
    lock of its own: calls on one object from several threads run one after
    another. Ctrl-C (SIGINT) raises KeyboardInterrupt within about 0.2 s. A
    call that fails or is interrupted leaves the object's previous fit (kept
    samples, sampled state) in place and the object usable.
    """

    def __new__(
        cls,
        num_vars: int,
        burn_in: int,
        chain_length: int,
        random_seed: int,
        *,
        quiet: bool = False,
        log: Callable[[str], object] | None = None,
        order_seed: int | None = None,
        progress: Callable[[int, int], object] | None = None,
    ) -> Self:
        """Set up a model of ``num_vars`` variables whose chains run
        ``chain_length`` iterations and discard the first ``burn_in``.

        ``quiet``: discard every line the core prints (progress lines, Wishart
        retries, the line printed before an error is raised); errors still
        raise as usual.

        ``log``: receives each core line, without its newline, in order, on the
        calling thread, instead of standard output; the lines printed before
        a failure arrive before the exception. Not together with ``quiet``
        (ValueError); a non-callable raises TypeError.

        ``order_seed``: an int in 0 .. 2**32 - 1 (else ValueError or
        OverflowError). Every sweep's visit order, in fits and forecasts, then
        comes from a generator of its own seeded with it once, here, and
        continuing across calls, instead of the platform's random device; the
        main random stream is consumed as before. A fresh object's calls are
        then reproducible bit for bit from ``(random_seed, order_seed)``.

        ``progress``: called as ``progress(done, total)`` about every 0.1 s
        while a long method runs, and once at its end with ``done == total``
        (chain iterations for ``sample`` and ``sample_and_forecast``, forecast
        sweeps for ``forecast``, members for ``gen_climatology``, cases for
        ``calc_densities``), on the calling thread. An exception it raises
        stops the call and propagates, the previous fit kept.
        """

    def sample(
        self,
        obs: _Float2D,
        cm: _Int2D,
        leftCensorThresholds: _Float1D,
        rightCensorThresholds: _Float1D,
    ) -> tuple[NDArray[np.float64], _CovarianceView]:
        """Fit the model to the table ``obs`` (n, T) flagged by ``cm`` (n, T).

        Returns ``(mu, cov)``: ``mu`` of shape (K, n), one kept mean vector per
        row, and a memory view of shape (K, P) holding the kept covariance
        matrices packed as the upper triangle row by row
        (``zavmodel.unpack_covariances`` gives (K, n, n)).
        Raises RuntimeError when a variable is MISSING in every period.
        """

    def sample_and_forecast(
        self,
        obs: _Float2D,
        cm: _Int2D,
        predictors: _Float1D,
        pcm: _Int1D,
        leftCensorThresholds: _Float1D,
        rightCensorThresholds: _Float1D,
    ) -> tuple[NDArray[np.float64], _CovarianceView, NDArray[np.float64]]:
        """Fit as :meth:`sample`, then forecast one case.

        ``predictors`` (n,) and ``pcm`` (n,) give that case's values and flags,
        the variables to forecast flagged MISSING (3). Returns
        ``(mu, cov, forecasts)`` with ``forecasts`` of shape (F, n): one member
        per row, one column per variable (the MISSING columns are the forecast).
        """

    def forecast(
        self,
        predictors: _Float1D,
        pcm: _Int1D,
        leftCensorThresholds: _Float1D,
        rightCensorThresholds: _Float1D,
    ) -> NDArray[np.float64]:
        """Forecast one case from the latest fit; returns (F, n) members.

        Before any fit it prints a message and raises SystemExit.
        """

    def gen_climatology(self) -> NDArray[np.float64]:
        """Unconditional draws of all variables from the latest fit, (F, n);
        the same array on every call for the same fit.

        Before any fit it prints a message and raises SystemExit.
        """

    def calc_densities(
        self,
        obs: _Float2D,
        flags: _Int1D,
        leftCensorThresholds: _Float1D,
        rightCensorThresholds: _Float1D,
        position: int,
    ) -> NDArray[np.float64]:
        """Log predictive density of variable ``position`` in each case
        (column) of ``obs`` (n, T) given all the other variables of that case,
        averaged over the latest fit's kept samples; shape (T,).

        ``flags`` (n,) holds one flag per variable for every case; a censored
        predictand gives the log probability of its censored range. A flag
        MISSING prints a line and raises ValueError. ``position`` outside
        0 .. n - 1 raises IndexError. Before any fit it prints a message and
        raises SystemExit.
        """
