"""Where the steps run: executors, the Dask cluster, unit blocks and the assembly."""
