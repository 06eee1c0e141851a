"""The one place the app reaches below the package's public names.

The form offers the columns of the uploaded file before any choice is made, so it needs the
reader's own column labels (the file read as ``analyze`` reads it, nothing interpreted).
"""

from __future__ import annotations

from ..load.read import Source, read_part

__all__ = ["Source", "read_part"]
