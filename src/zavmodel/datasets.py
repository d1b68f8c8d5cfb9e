"""The table the package ships: monthly Niño 1+2 sea surface temperatures
(public domain), 1950-2010, the demo's data and the docs' examples; and
small seeded tables for examples (:func:`example_table`,
:func:`example_network`)."""

from collections.abc import Sequence
from importlib import resources

import numpy as np
import pandas as pd
from numpy.typing import NDArray

__all__ = ["MONTHS", "example_network", "example_table", "load_nino12", "nino12_frame"]

#: The table's columns, one per month.
MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
DATA_FILE = "nino12_sst_monthly.csv"


def load_nino12() -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """The packaged Niño 1+2 table: years and monthly sea surface
    temperatures in degrees C.

    Returns
    -------
    years : (61,) numpy.ndarray of int64
        1950 to 2010.
    temperatures : (61, 12) numpy.ndarray of float64
        One column per month, JAN to DEC (:data:`MONTHS`).

    Raises
    ------
    ValueError
        If the packaged file's header is not the expected one.

    Examples
    --------
    >>> from zavmodel.datasets import load_nino12
    >>> years, sst = load_nino12()
    >>> print(years[0], years[-1], sst.shape)
    1950 2010 (61, 12)
    """
    source = resources.files("zavmodel") / "data" / DATA_FILE
    with source.open("r", encoding="utf-8") as fh:
        header = fh.readline().strip().split(",")
        if header != ["YEAR", *MONTHS]:
            raise ValueError(f"unexpected header in {DATA_FILE}: {header}")
        table = np.loadtxt(fh, delimiter=",", ndmin=2)
    return table[:, 0].astype(np.int64), np.ascontiguousarray(table[:, 1:])


def nino12_frame() -> pd.DataFrame:
    """The packaged Niño 1+2 table as a DataFrame.

    Returns
    -------
    pandas.DataFrame
        One row per year (index ``year``), one column per month JAN to DEC,
        in degrees C.

    Raises
    ------
    ValueError
        If the packaged file's header is not the expected one.

    Examples
    --------
    >>> from zavmodel.datasets import nino12_frame
    >>> table = nino12_frame()
    >>> table.shape, table.index.name, list(table.columns[:3])
    ((61, 12), 'year', ['JAN', 'FEB', 'MAR'])
    """
    years, table = load_nino12()
    return pd.DataFrame(table, index=pd.Index(years, name="year"), columns=list(MONTHS))


def example_table(
    periods: int = 30,
    variables: Sequence[str] = ("rain", "flow"),
    *,
    start: int = 1991,
    correlation: float | Sequence[float] = 0.7,
    missing: bool = False,
    left: float | None = None,
    seed: int = 0,
) -> pd.DataFrame:
    """A small seeded table of correlated variables over years, for examples.

    The values are standard normal (mean 0, standard deviation 1), each two
    variables correlated 0.7 (or as ``correlation`` says), one row per year;
    drawn from ``numpy.random.default_rng(seed)``, so the same arguments
    give the same table.

    Parameters
    ----------
    periods : int, default 30
        The number of years.
    variables : sequence of str, default ("rain", "flow")
        The columns' names.
    start : int, default 1991
        The first year (the index, named ``year``).
    correlation : float or sequence of float, default 0.7
        The correlation of every two variables; or, one per variable but
        the last, each one's correlation with the last variable (the
        predictand), the others correlated only through it (the product
        of theirs). Each between -1 and 1.
    missing : bool, default False
        Whether the second variable (the first, if it is the only one) has
        no value in the fifth year (the last, if fewer): NaN there.
    left : float, optional
        A left limit of the last variable: its values below it are set to
        it, as a gauge reports them; fit the table with
        ``Model(left={name: left})`` to take them as censored.
    seed : int, default 0
        The seed of the draw.

    Returns
    -------
    pandas.DataFrame
        ``periods`` rows (index ``year``), one column per variable.

    See Also
    --------
    example_network : Tables of several sites.

    Examples
    --------
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> table.shape, table.index[0], list(table.columns)
    ((30, 2), 1991, ['rain', 'flow'])
    >>> gauged = example_table(missing=True, left=-1.0)
    >>> int(gauged["flow"].isna().sum()), bool((gauged["flow"].dropna() >= -1.0).all())
    (1, True)

    Two predictors of flow, one much better than the other:

    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> list(table.columns)
    ['rain', 'nitrate', 'flow']
    """
    return _example_table(np.random.default_rng(seed), periods, variables, start, correlation, missing, left)


def example_network(
    sites: Sequence[str] = ("Rhine", "Meuse"),
    periods: int = 30,
    variables: Sequence[str] = ("rain", "flow"),
    *,
    start: int = 1991,
    correlation: float | Sequence[float] = 0.7,
    missing: bool = False,
    left: float | None = None,
    seed: int = 0,
) -> dict[str, pd.DataFrame]:
    """Small seeded tables of several sites over the same years, for
    examples of collections.

    Each site's table is drawn as :func:`example_table` draws one, the
    sites one after the other from one generator
    (``numpy.random.default_rng(seed)``): the first site's table is
    ``example_table(periods, variables, start=start, seed=seed)``.

    Parameters
    ----------
    sites : sequence of str, default ("Rhine", "Meuse")
        The sites' names, the keys of the result.
    periods : int, default 30
        The number of years of each table.
    variables : sequence of str, default ("rain", "flow")
        The columns' names.
    start : int, default 1991
        The first year.
    correlation : float or sequence of float, default 0.7
        As :func:`example_table`.
    missing : bool, default False
        As :func:`example_table`, in every table.
    left : float, optional
        As :func:`example_table`, in every table.
    seed : int, default 0
        The seed of the draw.

    Returns
    -------
    dict of str to pandas.DataFrame
        One table per site, in the order of ``sites``.

    See Also
    --------
    example_table : One table.

    Examples
    --------
    >>> from zavmodel.datasets import example_network
    >>> network = example_network()
    >>> list(network), network["Meuse"].shape
    (['Rhine', 'Meuse'], (30, 2))
    """
    rng = np.random.default_rng(seed)
    return {str(site): _example_table(rng, periods, variables, start, correlation, missing, left)
            for site in sites}


def _example_table(rng: np.random.Generator, periods: int, variables: Sequence[str], start: int,
                   correlation: float | Sequence[float], missing: bool, left: float | None) -> pd.DataFrame:
    names = [str(v) for v in variables]
    if periods < 1 or not names:
        raise ValueError(f"an example table needs at least one period and one variable, got {periods} "
                         f"periods and {len(names)} variables")
    k = len(names)
    corr = _correlations(correlation, k)
    values = rng.standard_normal((periods, k)) @ np.linalg.cholesky(corr).T
    table = pd.DataFrame(values, columns=names, index=pd.RangeIndex(start, start + periods, name="year"))
    if left is not None:
        table[names[-1]] = table[names[-1]].clip(lower=float(left))
    if missing:
        table.iloc[min(4, periods - 1), min(1, k - 1)] = np.nan
    return table


def _correlations(correlation: float | Sequence[float], k: int) -> NDArray[np.float64]:
    """The correlation matrix of ``k`` variables that ``correlation`` describes."""
    if np.ndim(correlation) == 0:
        c = float(correlation)  # type: ignore[arg-type]
        if not -1.0 / max(k - 1, 1) < c < 1.0:
            raise ValueError(f"correlation must be between {-1.0 / max(k - 1, 1):g} and 1 (excluded) for "
                             f"{k} variables, got {c:g}")
        corr = np.full((k, k), c)
    else:
        with_last = np.asarray(correlation, dtype=np.float64)
        if with_last.shape != (k - 1,) or not (np.abs(with_last) < 1.0).all():
            raise ValueError(f"correlation must give one value between -1 and 1 (excluded) for each of the "
                             f"{k - 1} variables before the last, got {with_last.tolist()}")
        corr = np.ones((k, k))
        corr[:-1, :-1] = np.outer(with_last, with_last)
        corr[:-1, -1] = corr[-1, :-1] = with_last
    np.fill_diagonal(corr, 1.0)
    return corr
