"""Tests of the zavorer package (a package, so its conftest does not shadow tests/conftest.py)."""
