"""``python -m tessary``: the ``tessary`` command."""

import sys

from tessary.cli import main

sys.exit(main())
