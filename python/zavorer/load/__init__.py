"""Reading and checking input: the only layer that opens files or judges cells."""
