"""The default of every numeric setting, as the extension defines them."""

from __future__ import annotations

from typing import Any

import tessary_ext

# The extension's settings record, private to it (its type stub leaves it
# out); a fresh one holds the defaults.
Config: Any = getattr(tessary_ext, "_Config")
_fresh = Config()

BIT_DEPTH: int = _fresh.bit_depth
QUALITY: tuple[int, int] = (_fresh.quality_lo, _fresh.quality_hi)
BACKGROUND: tuple[int, int, int] = _fresh.background
MAX_WIDTH: int = _fresh.max_width
MAX_HEIGHT: int = _fresh.max_height
MAX_FILE_SIZE: int = _fresh.max_file_size
MAX_RATIO: int = _fresh.max_ratio
# The package's own: the ratio rule judges only pictures larger than this
# (the extension's call judges every picture).
RATIO_MIN_PIXELS: int = Config.package_ratio_min_pixels
# Formats by name, as bits of the extension's format sets; the package takes
# every format the extension decodes unless its caller narrows them.
FORMAT_BITS: dict[str, int] = dict(Config.format_bits)
FORMATS: tuple[str, ...] = tuple(name for name, bit in FORMAT_BITS.items()
                                 if Config.package_formats & bit)
