"""The analysis steps: arrays in, records out; no executor, no I/O, no formatting."""
