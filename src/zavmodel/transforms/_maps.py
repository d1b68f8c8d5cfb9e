"""Transforms of one variable towards normality, fitted under censoring.

The model treats every variable as normal over periods. Rainfall, streamflow
and many other quantities are positive and skewed, so each variable may be
fitted on a transformed scale ``y = g(x)`` and its forecasts taken back with
``g⁻¹``. Every transform here is increasing, so a left-censored cell stays
left-censored at the transformed limit and a right-censored one right-censored.

- ``"none"``: ``g(x) = x``, any value;
- ``"log"``: ``g(x) = log(x + shift)``, values above ``-shift`` (``Log(shift=...)``);
- ``"boxcox"``: ``g(x) = (x**λ - 1) / λ`` (``log x`` for λ = 0), positive values;
- ``"yeojohnson"``: Box-Cox with λ of ``1 + x`` for ``x >= 0``, minus Box-Cox
  with ``2 - λ`` of ``1 - x`` for ``x < 0``; any value;
- ``"logsinh"``: ``g(x) = log(sinh(a + b x)) / b`` with a, b > 0, values above
  ``-a/b``: like ``log(x + a/b)`` for small values, like ``x`` for large ones.

A name gives a transform whose parameters (λ, or a and b) are fitted (:meth:`Transform.fit`) by maximum
likelihood on the variable's own cells, censoring included: observed cells
contribute the normal log density of ``g(x)`` plus the log Jacobian
``log g'(x)``, left-censored cells ``log Φ((g(left) - m) / s)``,
right-censored cells ``log(1 - Φ((g(right) - m) / s))`` and missing cells
nothing. An instance with its parameters given (``BoxCox(lmbda=0.3)``) is used
as it is.

    >>> t = BoxCox().fit(values, flags, left=0.1, variable="rain")
    >>> t
    BoxCox(lmbda=0.2413)
    >>> y, left_t, right_t = transform_with_limits(t, values, flags, 0.1, np.inf)

A density of ``g(x)`` becomes a density of ``x`` by adding
:meth:`Transform.log_jacobian` to its logarithm; probabilities of censored
ranges need nothing added.
"""

from __future__ import annotations

import math
from collections.abc import Hashable
from dataclasses import dataclass
from typing import ClassVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zavmodel._flags import LEFTCENSORED, OBSERVED, RIGHTCENSORED, VALID_FLAGS
from zavmodel.transforms._fitting import Cells, fit_parameters, log_likelihood, profile, transformed_limit

__all__ = [
    "BoxCox",
    "Log",
    "LogSinh",
    "NoTransform",
    "TRANSFORM_NAMES",
    "Transform",
    "TransformFit",
    "YeoJohnson",
    "fit_transform",
    "resolve_transform",
    "transform_with_limits",
]

_Float = NDArray[np.float64]

#: Fewest observed cells a variable needs for its transform to be fitted.
MIN_OBSERVED = 3

@dataclass(frozen=True)
class TransformFit:
    """What a maximum likelihood fit of a transform found.

    ``loc`` and ``scale`` are the mean and standard deviation of the normal
    distribution of the transformed values at the optimum; ``log_likelihood``
    is in data units (the Jacobian included), so values compare across
    transforms of the same cells. ``fitted`` names the transform's parameters
    that were estimated (empty for a transform given with its parameters).

    Examples
    --------
    >>> from zavmodel.transforms import BoxCox
    >>> info = BoxCox().fit([1.0, 2.5, 4.0, 9.0, 3.0, 0.5], [1] * 6).fit_info
    >>> info.fitted
    ('lmbda',)
    """

    loc: float
    scale: float
    log_likelihood: float
    n_observed: int
    n_left: int
    n_right: int
    fitted: tuple[str, ...]


class Transform:
    """An increasing map ``g`` from data units to the scale fitted as normal.

    Subclasses set ``name`` and implement the maps for given parameters; a
    transform whose parameters are not all given must be fitted before use.

    Parameters
    ----------
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.transforms import Log
    >>> t = Log(shift=1.0)
    >>> t.forward([0.0, np.e - 1]), t.inverse([0.0]), t.params
    (array([0., 1.]), array([0.]), {'shift': 1.0})
    """

    name: ClassVar[str]
    #: Parameters estimated by :meth:`fit` when given as ``None``.
    parameter_names: ClassVar[tuple[str, ...]] = ()

    def __init__(self, *, fit_info: TransformFit | None = None) -> None:
        self.fit_info = fit_info

    # ------------------------------------------------------------- parameters
    @property
    def params(self) -> dict[str, float | None]:
        """The transform's parameters by name (``None`` where still to be fitted).

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox().params, BoxCox(lmbda=0.5).params
        ({'lmbda': None}, {'lmbda': 0.5})
        """
        return {}

    @property
    def is_fixed(self) -> bool:
        """Whether every parameter is known (the transform can be applied).

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox().is_fixed, BoxCox(lmbda=0.5).is_fixed
        (False, True)
        """
        return all(v is not None for v in self.params.values())

    def with_params(self, **params: float) -> Transform:
        """A transform of the same kind with these parameters.

        Parameters
        ----------
        **params : float
            The parameters by name; those not given keep their values.

        Returns
        -------
        Transform
            A new transform, without a ``fit_info``; this one is left as it is.

        Raises
        ------
        TypeError
            For a parameter the transform does not have.

        Examples
        --------
        >>> from zavmodel.transforms import LogSinh
        >>> LogSinh(a=1.0).with_params(b=0.5)
        LogSinh(a=1, b=0.5)
        """
        return type(self)(**{**self.params, **params}, fit_info=None)

    def _require_fixed(self) -> None:
        if not self.is_fixed:
            missing = ", ".join(k for k, v in self.params.items() if v is None)
            raise ValueError(
                f"{self!r} has no value for {missing} yet: fit it to the variable's data "
                f"(.fit(values, flags, left, right)) or give {missing} explicitly"
            )

    # ------------------------------------------------------------------- maps
    @property
    def domain(self) -> tuple[float, float]:
        """Open interval of data values the transform takes.

        Examples
        --------
        >>> from zavmodel.transforms import Log, YeoJohnson
        >>> Log(shift=1.0).domain, YeoJohnson(lmbda=1.0).domain
        ((-1.0, inf), (-inf, inf))
        """
        return (-np.inf, np.inf)

    @property
    def range(self) -> tuple[float, float]:
        """Open interval of the transformed values (``g`` of the domain).

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox(lmbda=0.5).range
        (-2.0, inf)
        """
        return (-np.inf, np.inf)

    def forward(self, x: ArrayLike) -> _Float:
        """``g(x)``, elementwise; NaN outside the domain, the limit of ``g`` at
        its edges.

        Parameters
        ----------
        x : array_like
            Values in data units.

        Returns
        -------
        numpy.ndarray
            The transformed values, float64.

        Raises
        ------
        ValueError
            If the transform still has a parameter to fit.

        Examples
        --------
        >>> from zavmodel.transforms import Log
        >>> Log().forward([1.0, -1.0])
        array([ 0., nan])
        """
        self._require_fixed()
        x = np.asarray(x, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            return np.asarray(self._forward(x), dtype=np.float64)

    def inverse(self, y: ArrayLike) -> _Float:
        """``g⁻¹(y)``, back to data units, elementwise.

        A value beyond the range of ``g`` (a normal draw below ``-1/λ`` for a
        Box-Cox transform with λ > 0, say) goes to the nearest edge of the
        domain: 0 or ±inf. NaN stays NaN.

        Parameters
        ----------
        y : array_like
            Values on the transformed scale.

        Returns
        -------
        numpy.ndarray
            The values in data units, float64.

        Raises
        ------
        ValueError
            If the transform still has a parameter to fit.

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox(lmbda=0.5).inverse([0.0, 2.0, -3.0])
        array([1., 4., 0.])
        """
        self._require_fixed()
        y = np.asarray(y, dtype=np.float64)
        lo, hi = self.range
        dlo, dhi = self.domain
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            x = np.asarray(self._inverse(y), dtype=np.float64)
        x = np.where(y <= lo, dlo, x)
        x = np.where(y >= hi, dhi, x)
        return x

    def log_jacobian(self, x: ArrayLike) -> _Float:
        """``log g'(x)``, elementwise: add it to the log density of ``g(x)``
        to get the log density of ``x``.

        Parameters
        ----------
        x : array_like
            Values in data units.

        Returns
        -------
        numpy.ndarray
            ``log g'(x)``, float64.

        Raises
        ------
        ValueError
            If the transform still has a parameter to fit.

        Examples
        --------
        >>> from zavmodel.transforms import Log
        >>> print(Log().log_jacobian([2.0, 4.0]).round(4).tolist())      # g'(x) = 1/x
        [-0.6931, -1.3863]
        """
        self._require_fixed()
        x = np.asarray(x, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.asarray(self._log_jacobian(x), dtype=np.float64)

    def _forward(self, x: _Float) -> _Float:
        return x.copy()

    def _inverse(self, y: _Float) -> _Float:
        return y.copy()

    def _log_jacobian(self, x: _Float) -> _Float:
        return np.zeros_like(x)

    # ---------------------------------------------------------------- fitting
    def log_likelihood(
        self,
        values: ArrayLike,
        flags: ArrayLike,
        left: float = -np.inf,
        right: float = np.inf,
        *,
        loc: float,
        scale: float,
    ) -> float:
        """Log-likelihood in data units of one variable's cells when ``g(x)``
        is normal with mean ``loc`` and standard deviation ``scale``: the
        quantity :meth:`fit` maximises.

        Parameters
        ----------
        values : array_like, shape (T,)
            The variable's values, as in :meth:`fit`.
        flags : array_like of int, shape (T,)
            Their flags, as in :meth:`fit`.
        left, right : float, optional
            The variable's censoring limits in data units.
        loc : float
            The mean of the normal on the transformed scale.
        scale : float
            Its standard deviation.

        Returns
        -------
        float
            The log-likelihood, the Jacobian included.

        Raises
        ------
        ValueError
            If the transform still has a parameter to fit, or on cells it
            cannot take (as :meth:`fit`).

        Examples
        --------
        >>> from zavmodel.transforms import NoTransform
        >>> print(round(NoTransform().log_likelihood([0.0], [1], loc=0.0, scale=1.0), 4))
        -0.9189
        """
        self._require_fixed()
        cells = self._cells(values, flags, left, right, variable=None)
        return log_likelihood(self, cells, float(loc), float(scale))

    def fit(
        self,
        values: ArrayLike,
        flags: ArrayLike,
        left: float = -np.inf,
        right: float = np.inf,
        *,
        variable: Hashable | None = None,
    ) -> Transform:
        """Fit the transform to one variable's cells by maximum likelihood.

        Parameters
        ----------
        values : array_like, shape (T,)
            The variable's values over the periods. Censored cells are read at
            their limit whatever they hold; missing cells are ignored (NaN is
            fine there).
        flags : array_like of int, shape (T,)
            1 OBSERVED, 2 LEFTCENSORED, 3 MISSING, 4 RIGHTCENSORED.
        left, right : float
            The variable's censoring limits in data units.
        variable : hashable, optional
            The variable's name, for error messages.

        Returns
        -------
        Transform
            A new transform of the same kind with every parameter set: the
            maximum likelihood estimates of those that were ``None``, the
            given values of the others. Its ``fit_info`` holds the normal's
            location and scale and the maximised log-likelihood.

        Raises
        ------
        ValueError
            On malformed input, fewer than three observed cells or observed
            values all equal, or cells outside the domain of a log or Box-Cox
            transform (the message says to set a left limit above zero or to
            use ``"yeojohnson"``).

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> fitted = BoxCox().fit([1.0, 2.5, 4.0, 9.0, 3.0, 0.5], [1] * 6, variable="flow")
        >>> fitted.is_fixed, fitted.fit_info.fitted
        (True, ('lmbda',))
        """
        cells = self._cells(values, flags, left, right, variable=variable)
        label = _label(variable)
        if cells.observed.size < MIN_OBSERVED:
            raise ValueError(
                f"{label} has {cells.observed.size} observed cells: fitting its {self.name!r} "
                f"transform needs at least {MIN_OBSERVED}"
            )
        if np.ptp(cells.observed) == 0.0:
            raise ValueError(
                f"{label}: every observed value is {cells.observed[0]:g}; a transform cannot "
                "be fitted to a constant"
            )
        free = tuple(k for k, v in self.params.items() if v is None)
        if not free:
            estimates: dict[str, float] = {}
            ll, loc, scale = profile(self, cells)
        else:
            estimates, ll, loc, scale = fit_parameters(self, cells)
        if not np.isfinite(ll):
            raise ValueError(f"{label}: no finite likelihood for a {self.name!r} transform")
        info = TransformFit(
            loc=loc,
            scale=scale,
            log_likelihood=ll,
            n_observed=int(cells.observed.size),
            n_left=cells.n_left,
            n_right=cells.n_right,
            fitted=free,
        )
        return type(self)(**{**self.params, **estimates}, fit_info=info)

    # ------------------------------------------------------------- internals
    def _cells(
        self, values: ArrayLike, flags: ArrayLike, left: float, right: float, *, variable: Hashable | None
    ) -> Cells:
        values, flags, left, right = _check_variable(values, flags, left, right, variable)
        observed = values[flags == OBSERVED]
        n_left = int(np.count_nonzero(flags == LEFTCENSORED))
        n_right = int(np.count_nonzero(flags == RIGHTCENSORED))
        self._check_domain(observed, n_left, n_right, left, right, variable)
        return Cells(observed=observed, n_left=n_left, n_right=n_right, left=left, right=right)

    def _check_domain(
        self,
        observed: _Float,
        n_left: int,
        n_right: int,
        left: float,
        right: float,
        variable: Hashable | None,
    ) -> None:
        bound = self.domain[0]
        if bound == -np.inf:
            return
        bad_observed = observed[observed <= bound]
        where = "zero" if bound == 0 else f"{bound:g}"
        problems = []
        if bad_observed.size:
            problems.append(
                f"{bad_observed.size} observed cells are "
                + ("zero or negative" if bound == 0 else f"at or below {where}")
                + f" (smallest {bad_observed.min():g})"
            )
        if n_left and left <= bound:
            problems.append(f"{n_left} cells are left-censored at {left:g}")
        if n_right and right <= bound:
            problems.append(f"{n_right} cells are right-censored at {right:g}")
        if problems:
            raise ValueError(
                f"{_label(variable)}: a {self.name!r} transform needs values above {where}, but "
                + " and ".join(problems)
                + f"; give the variable a left limit above {where} (values at or below it are "
                "then left-censored, as at a detection limit) or use the 'yeojohnson' "
                "transform, which takes zeros and negative values"
            )

    # ---------------------------------------------------------------- display
    def __repr__(self) -> str:
        args = ", ".join(
            f"{k}={'None' if v is None else format(v, '.4g')}" for k, v in self.params.items()
        )
        return f"{type(self).__name__}({args})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other.params == self.params

    def __hash__(self) -> int:
        return hash((type(self), tuple(self.params.items())))


class NoTransform(Transform):
    """The identity: the variable is fitted as it is.

    Parameters
    ----------
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> from zavmodel.transforms import NoTransform
    >>> NoTransform().forward([1.0, -2.0])
    array([ 1., -2.])
    """

    name = "none"


class Log(Transform):
    """``log(x + shift)``, for values above ``-shift``.

    Parameters
    ----------
    shift : float, default 0
        Added to the values before the logarithm.
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.transforms import Log
    >>> Log().forward([1.0, np.e]), Log(shift=0.5).domain
    (array([0., 1.]), (-0.5, inf))
    """

    name = "log"

    def __init__(self, shift: float = 0.0, *, fit_info: TransformFit | None = None) -> None:
        super().__init__(fit_info=fit_info)
        self.shift = _finite(shift, "the shift of a log transform")

    @property
    def params(self) -> dict[str, float | None]:
        """The transform's parameters by name: ``shift``.

        Examples
        --------
        >>> from zavmodel.transforms import Log
        >>> Log(shift=1.0).params
        {'shift': 1.0}
        """
        return {"shift": self.shift}

    @property
    def domain(self) -> tuple[float, float]:
        """Open interval of data values the transform takes: above ``-shift``.

        Examples
        --------
        >>> from zavmodel.transforms import Log
        >>> Log(shift=1.0).domain
        (-1.0, inf)
        """
        return (0.0 - self.shift, np.inf)  # 0.0 - 0.0 is +0.0, not -0.0

    def _forward(self, x: _Float) -> _Float:
        return np.log(x + self.shift)

    def _inverse(self, y: _Float) -> _Float:
        return np.exp(y) - self.shift

    def _log_jacobian(self, x: _Float) -> _Float:
        return -np.log(x + self.shift)


class _PowerTransform(Transform):
    """A transform with one power parameter λ, fitted when ``None``."""

    parameter_names = ("lmbda",)

    def __init__(self, lmbda: float | None = None, *, fit_info: TransformFit | None = None) -> None:
        super().__init__(fit_info=fit_info)
        self.lmbda = None if lmbda is None else _finite(lmbda, f"λ of a {self.name!r} transform")

    @property
    def params(self) -> dict[str, float | None]:
        return {"lmbda": self.lmbda}


class BoxCox(_PowerTransform):
    """``(x**λ - 1) / λ`` (``log x`` for λ = 0), for positive values.

    For λ > 0 the transformed values are above ``-1/λ``, for λ < 0 below it;
    :meth:`inverse` sends normal draws beyond that edge to 0 or +inf.

    Parameters
    ----------
    lmbda : float, optional
        The power λ; fitted by :meth:`fit` when not given.
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> from zavmodel.transforms import BoxCox
    >>> BoxCox(lmbda=0.5).forward([1.0, 4.0])
    array([0., 2.])
    >>> BoxCox(lmbda=0.5).inverse([-3.0])                 # below -1/λ: the edge of the domain
    array([0.])
    >>> BoxCox().is_fixed                                  # λ still to be fitted
    False
    """

    name = "boxcox"

    @property
    def domain(self) -> tuple[float, float]:
        """Open interval of data values the transform takes: the positive values.

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox(lmbda=0.5).domain
        (0.0, inf)
        """
        return (0.0, np.inf)

    @property
    def range(self) -> tuple[float, float]:
        """Open interval of the transformed values: above ``-1/λ`` for λ > 0, below it for λ < 0.

        Examples
        --------
        >>> from zavmodel.transforms import BoxCox
        >>> BoxCox(lmbda=0.5).range
        (-2.0, inf)
        """
        lmbda = self.lmbda
        if lmbda is None or lmbda == 0:
            return (-np.inf, np.inf)
        return (-1.0 / lmbda, np.inf) if lmbda > 0 else (-np.inf, -1.0 / lmbda)

    def _forward(self, x: _Float) -> _Float:
        from scipy import special

        y: _Float = special.boxcox(x, self.lmbda)
        return y

    def _inverse(self, y: _Float) -> _Float:
        from scipy import special

        x: _Float = special.inv_boxcox(y, self.lmbda)
        return x

    def _log_jacobian(self, x: _Float) -> _Float:
        assert self.lmbda is not None
        return (self.lmbda - 1.0) * np.log(x)


class YeoJohnson(_PowerTransform):
    """Yeo and Johnson's power transform, for values of either sign.

    ``((1 + x)**λ - 1) / λ`` for x ≥ 0 and ``-((1 - x)**(2 - λ) - 1) / (2 - λ)``
    for x < 0 (logarithms at λ = 0 and λ = 2). It maps the real line onto
    itself for 0 ≤ λ ≤ 2; for λ < 0 the transformed values are below
    ``-1/λ``, for λ > 2 above ``1/(2 - λ)``, and :meth:`inverse` sends draws
    beyond those edges to ±inf.

    Parameters
    ----------
    lmbda : float, optional
        The power λ; fitted by :meth:`fit` when not given.
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> from zavmodel.transforms import YeoJohnson
    >>> YeoJohnson(lmbda=1.0).forward([-1.0, 0.0, 2.0])    # λ = 1: the identity
    array([-1.,  0.,  2.])
    """

    name = "yeojohnson"

    @property
    def range(self) -> tuple[float, float]:
        """Open interval of the transformed values: the real line for 0 ≤ λ ≤ 2.

        Examples
        --------
        >>> from zavmodel.transforms import YeoJohnson
        >>> YeoJohnson(lmbda=0.5).range
        (-inf, inf)
        """
        lmbda = self.lmbda
        if lmbda is None or 0 <= lmbda <= 2:
            return (-np.inf, np.inf)
        return (-np.inf, -1.0 / lmbda) if lmbda < 0 else (1.0 / (2.0 - lmbda), np.inf)

    def _forward(self, x: _Float) -> _Float:
        from scipy import stats

        y: _Float = stats.yeojohnson(x, lmbda=self.lmbda)
        return y

    def _inverse(self, y: _Float) -> _Float:
        # Each branch is Box-Cox's inverse of (1 + x) or (1 - x), which SciPy has.
        from scipy import special

        lmbda = float(self.lmbda)  # type: ignore[arg-type]
        x = np.full_like(y, np.nan)
        up = y >= 0
        down = y < 0
        x[up] = special.inv_boxcox(y[up], lmbda) - 1.0
        x[down] = 1.0 - special.inv_boxcox(-y[down], 2.0 - lmbda)
        return x

    def _log_jacobian(self, x: _Float) -> _Float:
        assert self.lmbda is not None
        return (self.lmbda - 1.0) * np.sign(x) * np.log1p(np.abs(x))


class LogSinh(Transform):
    """The log-sinh transform, ``log(sinh(a + b x)) / b``, for values above
    ``-a/b`` (a, b > 0).

    Near the lower end of its domain it behaves like ``log(x + a/b)`` (up to
    a constant factor), for large values like ``x + (a - log 2) / b``, so it
    takes the skew out of small values without squeezing large ones as a
    logarithm would. It maps its domain onto the whole real line; its slope
    is ``coth(a + b x)``. Given by name, a and b are fitted by maximum
    likelihood; ``LogSinh(a=0.5, b=0.1)`` fixes them.

    The maps are written so that they stay finite and accurate where
    ``sinh(a + b x)`` overflows (``log sinh u = u + log(1 - exp(-2u)) - log 2``)
    and close to the lower end of the domain.

    Parameters
    ----------
    a, b : float, optional
        The parameters, both positive; fitted by :meth:`fit` when not
        given.
    fit_info : TransformFit, optional
        What the fit that gave these parameters found; :meth:`fit` sets it
        on the transform it returns, :meth:`with_params` leaves it out.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import LEFTCENSORED, OBSERVED
    >>> from zavmodel.transforms import LogSinh
    >>> t = LogSinh(a=1.0, b=2.0)
    >>> t.forward([0.0, 1e6]).tolist()      # the second is 1e6 + (1 - log 2) / 2
    [0.0807196807855..., 1000000.153426...]

    a and b by maximum likelihood, with the values at or below 0.5 censored:

    >>> flows = np.array([0.5, 0.8, 1.2, 3.1, 2.2, 8.5, 0.5, 1.7, 4.0, 0.9, 14.2, 2.6])
    >>> flags = np.where(flows <= 0.5, LEFTCENSORED, OBSERVED)
    >>> fitted = LogSinh().fit(flows, flags, left=0.5, variable="flow")
    >>> fitted.is_fixed, sorted(fitted.params)
    (True, ['a', 'b'])
    """

    name = "logsinh"
    parameter_names = ("a", "b")

    def __init__(
        self, a: float | None = None, b: float | None = None, *, fit_info: TransformFit | None = None
    ) -> None:
        super().__init__(fit_info=fit_info)
        self.a = None if a is None else _positive(a, "a of a 'logsinh' transform")
        self.b = None if b is None else _positive(b, "b of a 'logsinh' transform")

    @property
    def params(self) -> dict[str, float | None]:
        """The transform's parameters by name: ``a`` and ``b``.

        Examples
        --------
        >>> from zavmodel.transforms import LogSinh
        >>> LogSinh(a=1.0, b=2.0).params
        {'a': 1.0, 'b': 2.0}
        """
        return {"a": self.a, "b": self.b}

    @property
    def domain(self) -> tuple[float, float]:
        """Open interval of data values the transform takes: above ``-a/b``.

        Examples
        --------
        >>> from zavmodel.transforms import LogSinh
        >>> LogSinh(a=1.0, b=2.0).domain
        (-0.5, inf)
        """
        if self.a is None or self.b is None:
            return (-np.inf, np.inf)
        return (-self.a / self.b, np.inf)

    def _forward(self, x: _Float) -> _Float:
        assert self.a is not None and self.b is not None
        u = self.a + self.b * x
        # log(1 - exp(-2u)) as log(-expm1(-2u)): accurate for small u too.
        y: _Float = (u + np.log(-np.expm1(-2.0 * u)) - math.log(2.0)) / self.b
        return y

    def _inverse(self, y: _Float) -> _Float:
        # u = asinh(exp(t)), t = b y: asinh(e^t) = t + log(1 + sqrt(1 + e^-2t))
        # for t > 0 (where e^t may overflow), asinh itself below.
        assert self.a is not None and self.b is not None
        t = self.b * y
        up = t > 0
        u = np.empty_like(t)
        u[up] = t[up] + np.log1p(np.sqrt(1.0 + np.exp(-2.0 * t[up])))
        u[~up] = np.arcsinh(np.exp(t[~up]))
        return (u - self.a) / self.b

    def _log_jacobian(self, x: _Float) -> _Float:
        # log coth u = -log tanh u = log(1 + e^-2u) - log(1 - e^-2u).
        assert self.a is not None and self.b is not None
        u = self.a + self.b * x
        e = np.exp(-2.0 * u)
        return np.log1p(e) - np.log(-np.expm1(-2.0 * u))


_BY_NAME: dict[str, type[Transform]] = {
    cls.name: cls for cls in (NoTransform, Log, BoxCox, YeoJohnson, LogSinh)
}

#: The transforms by name, as ``Model(transform=...)`` takes them.
TRANSFORM_NAMES: tuple[str, ...] = tuple(_BY_NAME)


def resolve_transform(choice: str | Transform | None) -> Transform:
    """A transform from a name (one of :data:`TRANSFORM_NAMES`: ``"none"``,
    ``"log"``, ``"boxcox"``, ``"yeojohnson"``, ``"logsinh"``), an instance
    (returned as it is) or ``None`` (no transform). A named Box-Cox or
    Yeo-Johnson transform has its λ fitted, a named log-sinh its a and b.

    Parameters
    ----------
    choice : str, Transform or None
        The transform.

    Returns
    -------
    Transform
        The transform; a new one for a name.

    Raises
    ------
    ValueError
        For an unknown name.
    TypeError
        For anything else than a name, a transform or None.

    Examples
    --------
    >>> from zavmodel.transforms import resolve_transform
    >>> resolve_transform("boxcox"), resolve_transform(None)
    (BoxCox(lmbda=None), NoTransform())
    """
    if choice is None:
        return NoTransform()
    if isinstance(choice, Transform):
        return choice
    if isinstance(choice, str):
        try:
            return _BY_NAME[choice]()
        except KeyError:
            raise ValueError(
                f"unknown transform {choice!r}; use one of "
                + ", ".join(repr(k) for k in _BY_NAME)
                + " or an instance such as BoxCox(lmbda=0.3)"
            ) from None
    raise TypeError(
        f"a transform is a name ({', '.join(repr(k) for k in _BY_NAME)}) or a Transform "
        f"instance, got {type(choice).__name__}"
    )


def fit_transform(
    choice: str | Transform | None,
    values: ArrayLike,
    flags: ArrayLike,
    left: float = -np.inf,
    right: float = np.inf,
    *,
    variable: Hashable | None = None,
) -> Transform:
    """:func:`resolve_transform` then :meth:`Transform.fit`.

    Parameters
    ----------
    choice : str, Transform or None
        The transform, as :func:`resolve_transform` takes it.
    values : array_like, shape (T,)
        The variable's values, as in :meth:`Transform.fit`.
    flags : array_like of int, shape (T,)
        Their flags.
    left, right : float, optional
        The variable's censoring limits in data units.
    variable : hashable, optional
        The variable's name, for error messages.

    Returns
    -------
    Transform
        The fitted transform.

    Raises
    ------
    ValueError, TypeError
        As :func:`resolve_transform` and :meth:`Transform.fit` raise them.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import LEFTCENSORED
    >>> from zavmodel.transforms import fit_transform
    >>> values = np.array([0.1, 2.5, 4.0, 9.0, 3.0, 0.5, 1.2])
    >>> flags = np.array([LEFTCENSORED, 1, 1, 1, 1, 1, 1])
    >>> fit_transform("log", values, flags, left=0.1)
    Log(shift=0)
    """
    return resolve_transform(choice).fit(values, flags, left, right, variable=variable)


def transform_with_limits(
    transform: Transform,
    values: ArrayLike,
    flags: ArrayLike,
    left: float = -np.inf,
    right: float = np.inf,
    *,
    variable: Hashable | None = None,
) -> tuple[_Float, float, float]:
    """One variable's cells and limits on the transformed scale.

    ``y`` holds ``g`` of the observed values, the transformed left limit in left-censored cells, the
    transformed right limit in right-censored cells and NaN in missing cells;
    ``left_t`` and ``right_t`` are the transformed limits. Infinite limits stay
    infinite, and a left limit at or below the domain of a log or Box-Cox
    transform (allowed when no cell lies at or below it) becomes -inf.

    Parameters
    ----------
    transform : Transform
        A transform with every parameter set.
    values : array_like, shape (T,)
        The variable's values, as in :meth:`Transform.fit`.
    flags : array_like of int, shape (T,)
        Their flags.
    left, right : float, optional
        The variable's censoring limits in data units.
    variable : hashable, optional
        The variable's name, for error messages.

    Returns
    -------
    y : numpy.ndarray
        The cells on the transformed scale.
    left_t, right_t : float
        The transformed limits.

    Raises
    ------
    ValueError
        As :meth:`Transform.fit` does for cells outside the domain, and
        when the transform still has a parameter to fit.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import LEFTCENSORED, MISSING
    >>> from zavmodel.transforms import Log, transform_with_limits
    >>> y, left_t, right_t = transform_with_limits(Log(), [1.0, 0.5, np.nan], [1, LEFTCENSORED, MISSING], left=0.5)
    >>> print(y.round(4).tolist(), round(left_t, 4), right_t)
    [0.0, -0.6931, nan] -0.6931 inf
    """
    transform._require_fixed()
    values, flags, left, right = _check_variable(values, flags, left, right, variable)
    observed = flags == OBSERVED
    n_left = int(np.count_nonzero(flags == LEFTCENSORED))
    n_right = int(np.count_nonzero(flags == RIGHTCENSORED))
    transform._check_domain(values[observed], n_left, n_right, left, right, variable)
    if right <= transform.domain[0]:
        raise ValueError(
            f"{_label(variable)}: the right limit {right:g} is not inside the domain of its "
            f"{transform.name!r} transform (values above {transform.domain[0]:g})"
        )
    left_t = transformed_limit(transform, left, -1)
    right_t = transformed_limit(transform, right, 1)
    y = np.full(values.shape, np.nan)
    y[observed] = transform.forward(values[observed])
    y[flags == LEFTCENSORED] = left_t
    y[flags == RIGHTCENSORED] = right_t
    return y, left_t, right_t


# ----------------------------------------------------------------- internals


def _finite(value: float, what: str) -> float:
    """`value` as a float, refused unless finite."""
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{what} must be finite, got {value}")
    return value


def _positive(value: float, what: str) -> float:
    """`value` as a float, refused unless finite and above zero."""
    value = _finite(value, what)
    if not value > 0:
        raise ValueError(f"{what} must be above zero, got {value:g}")
    return value


def _label(variable: Hashable | None) -> str:
    if variable is None:
        return "the variable"
    return f"variable {(variable.item() if isinstance(variable, np.generic) else variable)!r}"


def _check_variable(
    values: ArrayLike, flags: ArrayLike, left: float, right: float, variable: Hashable | None
) -> tuple[_Float, NDArray[np.int_], float, float]:
    label = _label(variable)
    values = np.asarray(values, dtype=np.float64)
    flags = np.asarray(flags)
    if values.ndim != 1 or flags.shape != values.shape:
        raise ValueError(
            f"{label}: values and flags must be 1-D of one length, got shapes "
            f"{values.shape} and {flags.shape}"
        )
    if flags.size and not np.isin(flags, VALID_FLAGS).all():
        bad = np.unique(flags[~np.isin(flags, VALID_FLAGS)])
        raise ValueError(
            f"{label}: flags must be 1 OBSERVED, 2 LEFTCENSORED, 3 MISSING or 4 RIGHTCENSORED, "
            f"got {bad.tolist()}"
        )
    left, right = float(left), float(right)
    if np.isnan(left) or np.isnan(right) or not left < right:
        raise ValueError(f"{label}: the left limit {left} must be below the right limit {right}")
    observed = values[flags == OBSERVED]
    if not np.isfinite(observed).all():
        raise ValueError(f"{label}: observed cells must hold finite values (NaN or inf found)")
    if (flags == LEFTCENSORED).any() and not np.isfinite(left):
        raise ValueError(f"{label} has left-censored cells but no finite left limit")
    if (flags == RIGHTCENSORED).any() and not np.isfinite(right):
        raise ValueError(f"{label} has right-censored cells but no finite right limit")
    return values, flags, left, right
