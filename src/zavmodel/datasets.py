"""The table the package ships: monthly Niño 1+2 sea surface temperatures
(public domain), 1950-2010, the demo's data and the docs' examples."""

from importlib import resources

import numpy as np
import pandas as pd
from numpy.typing import NDArray

__all__ = ["MONTHS", "load_nino12", "nino12_frame"]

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
