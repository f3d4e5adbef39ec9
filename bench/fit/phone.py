"""The phone-style input of the fit benchmarks: a 4032 x 3024 JPEG as a
phone stores it (Pillow, quality 90, 4:2:0) with EXIF orientation 6, so that
the upright picture is 3024 x 4032. Its pixels are bench/inputs.py's
photograph mosaic."""

from __future__ import annotations

import io

import numpy as np
from PIL import Image

from bench import inputs

WIDTH, HEIGHT = 4032, 3024
ORIENTATION = 6
QUALITY = 90
MAX_SIDE = 1568
# The upright picture (3024 x 4032) with its long side at MAX_SIDE.
FIT_WIDTH, FIT_HEIGHT = 1176, 1568


def stored_pixels() -> np.ndarray:
    return np.ascontiguousarray(inputs.picture(WIDTH)[:HEIGHT, :WIDTH])


def phone_jpeg(pixels: np.ndarray | None = None) -> bytes:
    image = Image.fromarray(stored_pixels() if pixels is None else pixels)
    exif = Image.Exif()
    exif[0x0112] = ORIENTATION
    out = io.BytesIO()
    image.save(out, format="JPEG", quality=QUALITY, subsampling=2, exif=exif.tobytes())
    return out.getvalue()
