"""A minimal PNG writer for sanitized pictures: 8-bit RGB, no filtering, one
IDAT. The extension has no PNG encoder and the command line should not need
Pillow just to store an array it already holds."""

from __future__ import annotations

import struct
import zlib

import numpy as np
import numpy.typing as npt

_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _chunk(kind: bytes, payload: bytes) -> bytes:
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload)))


def encode_png(pixels: npt.NDArray[np.uint8], level: int = 6) -> bytes:
    """The PNG file of a uint8 (height, width, 3) array."""
    if pixels.dtype != np.uint8 or pixels.ndim != 3 or pixels.shape[2] != 3:
        raise ValueError(f"expected a uint8 (height, width, 3) array, not {pixels.dtype} {pixels.shape}")
    height, width = pixels.shape[:2]
    if not (1 <= height <= 2**31 - 1 and 1 <= width <= 2**31 - 1):
        raise ValueError(f"a PNG cannot hold a {width} x {height} picture")
    # Each scanline starts with its filter type; 0 (none) keeps this a copy,
    # and zlib still finds the long runs a flat picture has.
    rows = np.zeros((height, 1 + width * 3), np.uint8)
    rows[:, 1:] = pixels.reshape(height, width * 3)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (_SIGNATURE + _chunk(b"IHDR", ihdr)
            + _chunk(b"IDAT", zlib.compress(rows.tobytes(), level)) + _chunk(b"IEND", b""))
