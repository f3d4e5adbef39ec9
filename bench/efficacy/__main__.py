"""`python bench/efficacy`: puts bench/ (prose.py, machine.py) and tools/
(sample_images) on the path, as the other benchmarks do, then runs."""

import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH), str(BENCH.parent / "tools")]

from efficacy.run import main  # noqa: E402

sys.exit(main())
