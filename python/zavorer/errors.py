"""The one exception type for problems with the user's data or options."""

from __future__ import annotations

__all__ = ["ZavorerInputError"]


class ZavorerInputError(ValueError):
    """A problem with the input data or options, described in one line.

    The message names what is wrong and where: the file or DataFrame, the column, the row
    (1-based, counting data rows, not the header) and the problem. The command line prints it
    as ``error: <message>`` and exits with status 2.

    Examples
    --------
    >>> import zavorer
    >>> zavorer.Settings(window=0)
    Traceback (most recent call last):
        ...
    zavorer.errors.ZavorerInputError: Settings: window must be at least 1, got 0
    >>> issubclass(zavorer.ZavorerInputError, ValueError)
    True
    """
