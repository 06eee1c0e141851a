"""Formatters of an analysis: tables, the text report, figures and the page."""
