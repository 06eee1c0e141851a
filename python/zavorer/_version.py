"""The installed package's version, for what records it (``run.json``, ``--version``)."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("zavorer")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"
