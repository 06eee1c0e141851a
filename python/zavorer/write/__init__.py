"""The output folder and publishing an analysis into it."""
