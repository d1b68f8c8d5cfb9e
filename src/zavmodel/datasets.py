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
    """The packaged Niño 1+2 table: years (61,) and temperatures (61, 12) in
    degrees C, one column per month JAN..DEC.

    Examples
    --------
    >>> from zavmodel.datasets import load_nino12
    >>> years, sst = load_nino12()
    >>> years[[0, -1]], sst.shape
    (array([1950, 2010]), (61, 12))
    """
    source = resources.files("zavmodel") / "data" / DATA_FILE
    with source.open("r", encoding="utf-8") as fh:
        header = fh.readline().strip().split(",")
        if header != ["YEAR", *MONTHS]:
            raise ValueError(f"unexpected header in {DATA_FILE}: {header}")
        table = np.loadtxt(fh, delimiter=",", ndmin=2)
    return table[:, 0].astype(np.int64), np.ascontiguousarray(table[:, 1:])


def nino12_frame() -> pd.DataFrame:
    """The packaged Niño 1+2 table as a DataFrame: one row per year (index
    ``year``), one column per month JAN..DEC, degrees C.

    Examples
    --------
    >>> from zavmodel.datasets import nino12_frame
    >>> table = nino12_frame()
    >>> table.shape, table.index.name, list(table.columns[:3])
    ((61, 12), 'year', ['JAN', 'FEB', 'MAR'])
    """
    years, table = load_nino12()
    return pd.DataFrame(table, index=pd.Index(years, name="year"), columns=list(MONTHS))
