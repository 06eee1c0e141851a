// Filled in as this submodule lands.
