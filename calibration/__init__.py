"""Calibration of the report's tests by simulation: a generator of coded conversations, the
rows every analysis claims, and the runner behind ``make calibrate``."""
