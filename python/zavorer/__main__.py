"""``python -m zavorer``: the same as the ``zavorer`` command."""

import sys

from .cli import main

sys.exit(main())
