"""Formats users send by mistake, written by Pillow."""

import io

import numpy as np
from PIL import Image


def gif(indices, palette):
    """A GIF of palette indices with the given (r, g, b) colours."""
    indices = np.ascontiguousarray(indices, dtype=np.uint8)
    image = Image.frombytes("P", (indices.shape[1], indices.shape[0]), indices.tobytes())
    image.putpalette(bytes(np.asarray(palette, dtype=np.uint8).reshape(-1)))
    out = io.BytesIO()
    image.save(out, format="GIF")
    return out.getvalue()


def bmp(rgb):
    """A 24-bit BMP."""
    out = io.BytesIO()
    Image.fromarray(np.asarray(rgb, dtype=np.uint8)).save(out, format="BMP")
    return out.getvalue()
