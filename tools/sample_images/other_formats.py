"""Formats users send by mistake, written by Pillow."""

import io

import numpy as np
from PIL import Image


def bmp(rgb):
    """A 24-bit BMP."""
    out = io.BytesIO()
    Image.fromarray(np.asarray(rgb, dtype=np.uint8)).save(out, format="BMP")
    return out.getvalue()
