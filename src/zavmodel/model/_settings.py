"""The settings of a model: what determines the results of a fit."""

from __future__ import annotations

import dataclasses
import numbers
from collections.abc import Hashable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from zavmodel._typing import CoreLines, PerVariable, ProgressOption, TableLike, TransformOption
from zavmodel._validation import check_bool, check_int
from zavmodel.model._fitted import fit_table
from zavmodel.model._tables import flagged_table, label_text, labels_text
from zavmodel.transforms._maps import TRANSFORM_NAMES, Transform, resolve_transform

if TYPE_CHECKING:
    from zavmodel.model._fitted import FittedModel

__all__ = ["FrozenDict", "Model"]


class FrozenDict(Mapping[Hashable, Any]):
    """A mapping that cannot change and hashes by its items: how a model
    holds settings given by variable name.

    It compares equal to a dict with the same items and prints like one.

    Parameters
    ----------
    items : mapping
        The items.

    Examples
    --------
    >>> from zavmodel.model import FrozenDict
    >>> limits = FrozenDict({"flow": 0.0})
    >>> limits == {"flow": 0.0}, hash(limits) == hash(FrozenDict({"flow": 0.0}))
    (True, True)
    >>> limits
    {'flow': 0.0}
    """

    __slots__ = ("_items", "_hash")

    def __init__(self, items: Mapping[Hashable, Any]) -> None:
        self._items = dict(items)
        self._hash: int | None = None

    def __getitem__(self, key: Hashable) -> Any:
        return self._items[key]

    def __iter__(self) -> Iterator[Hashable]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Mapping) and self._items == dict(other)

    def __hash__(self) -> int:
        if self._hash is None:
            self._hash = hash(frozenset(self._items.items()))
        return self._hash

    def __repr__(self) -> str:
        return repr(self._items)

    def __reduce__(self) -> Any:
        return (FrozenDict, (self._items,))


def _per_variable_option(option: str, value: Any) -> Any:
    # Kept as a FrozenDict or tuple, so that settings hash, compare and
    # print plainly; the names are checked at fit, against the table's columns.
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, pd.Series):
        repeated = value.index[value.index.duplicated()].unique()
        if len(repeated):
            raise ValueError(f"{option} names {labels_text(list(repeated))} more than once")
        return FrozenDict(dict(value.items()))
    if isinstance(value, Mapping):
        return FrozenDict(value)
    if isinstance(value, (np.ndarray, Sequence)) and not isinstance(value, (str, bytes)):
        return tuple(value)
    raise TypeError(f"{option} must be a mapping or Series by variable name, a sequence in "
                    f"column order or one number, got {value!r} ({type(value).__name__})")


def _transform_option(value: Any) -> Any:
    # Kept as given (names or instances, in a FrozenDict or tuple) so that
    # settings hash, compare and print plainly; each entry is checked here,
    # the names at fit.
    def check(entry: Any, where: str = "") -> None:
        try:
            resolve_transform(entry)
        except (TypeError, ValueError) as e:
            raise type(e)(f"transform{where}: {e}") from None

    if value is None or isinstance(value, (str, Transform)):
        check(value)
        return value
    if isinstance(value, pd.Series):
        repeated = value.index[value.index.duplicated()].unique()
        if len(repeated):
            raise ValueError(f"transform names {labels_text(list(repeated))} more than once")
        value = dict(value.items())
    if isinstance(value, Mapping):
        for k, entry in value.items():
            check(entry, f" of {label_text(k)}")
        return FrozenDict(value)
    if isinstance(value, (np.ndarray, Sequence)) and not isinstance(value, bytes) and np.ndim(value) == 1:
        for k, entry in enumerate(value):
            check(entry, f" of column {k}")
        return tuple(value)
    names = ", ".join(repr(name) for name in TRANSFORM_NAMES)
    raise TypeError(f"transform must be a name ({names}) or a Transform "
                    f"instance, or a mapping or Series of them by variable name, or a sequence in "
                    f"column order, got {type(value).__name__}")


def _described(value: Any) -> str:
    """A setting's stable text: what a store records and compares."""
    if isinstance(value, FrozenDict):
        return repr(dict(value))
    if isinstance(value, float) and value.is_integer():
        return repr(value)
    return repr(value)


@dataclasses.dataclass(frozen=True, kw_only=True)
class Model:
    """A Bayesian multivariate normal model, fitted by Gibbs sampling.

    Parameters
    ----------
    burn_in : int
        Iterations of each chain discarded before samples are kept; forecasts
        also run a second burn-in of this many sweeps through the kept samples.
    chain_length : int
        Iterations of each chain. Each chain keeps ``chain_length - burn_in``
        samples (draws) and gives ``chain_length - 2 * burn_in`` forecast or
        climatology members, so it must exceed ``2 * burn_in``.
    chains : int
        Independent chains (run side by side on threads: see the
        ``threads`` argument of :meth:`fit`).
    seed : int or None
        Seed of the whole fit; None draws a fresh one, which the fitted
        result records (``FittedModel.seed``).
    left, right : per variable
        Censoring limits: a value at or below its variable's left limit is
        left-censored at that limit, one at or above its right limit
        right-censored. A mapping or pandas Series by variable name, a
        sequence in column order, or one number for every variable; None,
        NaN or an infinite limit mean none. Limits are in the data's units,
        whatever the transform.
    transform : per variable
        The scale on which each variable is taken as normal:
        ``"none"`` (default), ``"log"``, ``"boxcox"``, ``"yeojohnson"``,
        ``"logsinh"``, or a :mod:`zavmodel.transforms` instance with its
        parameters given (``Log(shift=1.0)``, ``BoxCox(lmbda=0.3)``,
        ``LogSinh(a=0.5, b=0.1)``). The λ of a Box-Cox or Yeo-Johnson
        transform and the a and b of a log-sinh transform given by name are
        fitted at ``fit`` by maximum likelihood on the variable's own cells,
        its censoring included. A
        mapping or Series by variable name, a sequence in column order, or
        one transform for every variable. A variable with zeros or negative
        values under ``"log"`` or ``"boxcox"`` needs a left limit above zero
        (the values at or below it are then left-censored), or
        ``"yeojohnson"``.
    check_convergence : bool
        After a fit, check the chains with split R-hat and bulk effective
        sample size of every parameter, and after a forecast the bulk
        effective size of every predictand's ensemble; issue a
        :class:`zavmodel.ConvergenceWarning` naming the worst one when R-hat
        exceeds 1.01 or an effective size falls below 400. The check does
        not import ArviZ (its cost: :ref:`performance-convergence-check`);
        ``False`` skips it.

    Notes
    -----
    A model holds what determines the results, and nothing of how a run
    executes: threads, a Dask client, progress bars, where the core's lines
    go and what to do with a failing task are arguments of the calls that
    run (:meth:`fit`, :meth:`FittedModel.forecast`,
    :func:`zavmodel.hindcast.leave_one_out`, :func:`zavmodel.batch.fit_many`).
    A model is hashable, two models with the same settings compare equal,
    and :meth:`describe` gives the field-by-field description that a
    hindcast store records and compares.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(missing=True, left=-1.0)
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
    ...               transform={"rain": "yeojohnson"}, check_convergence=False)
    >>> model.chains, model.left
    (2, {'flow': -1.0})
    >>> model == Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
    ...                transform={"rain": "yeojohnson"}, check_convergence=False)
    True
    >>> hash(model) == hash(Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
    ...                            transform={"rain": "yeojohnson"}, check_convergence=False))
    True
    >>> fit = model.fit(table, progress=False)
    >>> fit.transforms["rain"]
    YeoJohnson(lmbda=...)
    """

    burn_in: int = 500
    chain_length: int = 2500
    chains: int = 4
    seed: int | None = None
    left: PerVariable = None
    right: PerVariable = None
    transform: TransformOption = None
    check_convergence: bool = True

    def __post_init__(self) -> None:
        def put(name: str, value: Any) -> None:
            object.__setattr__(self, name, value)

        put("burn_in", check_int("burn_in", self.burn_in, 0, 2**31 - 1))
        put("chain_length", check_int("chain_length", self.chain_length, 1, 2**31 - 1))
        if self.chain_length <= 2 * self.burn_in:
            raise ValueError(f"chain_length ({self.chain_length}) must exceed 2 * burn_in "
                             f"({2 * self.burn_in}): each chain keeps chain_length - burn_in draws "
                             f"and forecasts from the last chain_length - 2 * burn_in of them")
        put("chains", check_int("chains", self.chains, 1, 4096))
        put("seed", check_int("seed", self.seed, 0, None, none=True))
        if self.seed is not None and self.seed >= 2**128:
            raise ValueError(f"seed must be an int < 2**128, got {self.seed}")
        put("check_convergence", check_bool("check_convergence", self.check_convergence))
        put("left", _per_variable_option("left", self.left))
        put("right", _per_variable_option("right", self.right))
        put("transform", _transform_option(self.transform))

    def describe(self) -> dict[str, str]:
        """Every setting by name, as a stable text: what a hindcast store
        records and compares field by field.

        Returns
        -------
        dict of str to str
            The fields in their declared order, each value's ``repr``
            (a mapping by variable name as a dict).

        Examples
        --------
        >>> from zavmodel import Model
        >>> Model(chains=2, seed=1, left={"flow": 0.0}).describe()["left"]
        "{'flow': 0.0}"
        """
        return {f.name: _described(getattr(self, f.name)) for f in dataclasses.fields(self)}

    def fit(self, data: TableLike, flags: TableLike | None = None, *,
            period_dim: Hashable | None = None, threads: int | None = None,
            progress: ProgressOption = True, core_lines: CoreLines = "discard") -> FittedModel:
        """Fit the model to ``data``.

        Parameters
        ----------
        data : DataFrame, array-like, Series, mapping of columns, xarray Dataset or DataArray
            Rows (or the period dimension) are periods, columns variables; the
            index and the column names are kept. A (T, n) array names its
            variables ``x0``, ``x1``, ... NaN, None and pd.NA are missing.
        flags : table, optional
            Explicit flags (``zavmodel.OBSERVED``, ``LEFTCENSORED``,
            ``MISSING``, ``RIGHTCENSORED``) of the same shape, columns and
            index; NaN cells are flagged by the rule (missing or beyond a limit).
        period_dim : hashable, optional
            The period dimension of an xarray input.
        threads : int, optional
            Threads of this process the chains run on (default: one per
            chain, at most one per available core). Results do not depend
            on it.
        progress : bool or callable
            True (default) shows a tqdm progress bar when the fit runs
            longer than about two seconds; a callable is called as
            ``progress(done, total)`` with the chains' iterations; False
            shows nothing.
        core_lines : {"discard", "print", "log"}
            Where the core's progress lines go, for this fit and the
            forecasts from it: discarded (default), printed on standard
            output, or sent to the ``logging`` logger ``"zavmodel"`` (level
            INFO, prefixed with the chain).

        Returns
        -------
        FittedModel
            The kept samples (``posterior``, on each variable's transformed
            scale), the fitted transforms, and the chains' cores to forecast
            from.

        Raises
        ------
        TypeError, ValueError
            Before any sampling, for input the model cannot fit; nothing is kept.

        Warns
        -----
        zavmodel.ConvergenceWarning
            When ``check_convergence`` is on and a parameter's split R-hat
            exceeds 1.01 or its bulk effective sample size is below 400.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True, left=-1.0)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> print(fit)
        <FittedModel: 2 variables ('rain', 'flow') over 30 periods
          cells: ... left-censored ('flow': ...), 0 right-censored, 1 missing ('flow': 1)
          2 chains x 250 draws (burn_in=50, chain_length=300), 200 forecast members per chain, seed=1>
        >>> fit.posterior["mu"].dims
        ('chain', 'draw', 'variable')

        How it runs changes nothing of the result:

        >>> again = model.fit(table, threads=1, progress=False, core_lines="discard")
        >>> bool((again.posterior["mu"] == fit.posterior["mu"]).all())
        True
        """
        data_table = flagged_table(data, self.left, self.right, self.transform, flags, period_dim=period_dim)
        return fit_table(self, data_table, threads=threads, progress=progress, core_lines=core_lines)
