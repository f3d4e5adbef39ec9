"""Typed use of both tessary_ext functions, checked with mypy --strict.

    python -m mypy --strict examples/typed_usage.py
    python examples/typed_usage.py [IMAGE]

mypy reads the stub installed with the module (the stub-only package
tessary_ext-stubs), so a wrong argument or a misused result is an error here
before anything runs. Without IMAGE, a small gradient is encoded as PNG.
"""

from __future__ import annotations

import io
import sys
from pathlib import Path

import numpy as np
from numpy.typing import NDArray
import PIL.Image

import tessary_ext

Image = NDArray[np.uint8]  # height x width x channels


def sanitize_file(path: Path, bit_depth: int = 5) -> Image:
    """An untrusted file from disk, as clean pixels."""
    return tessary_ext.sanitize_bytes(path.read_bytes(), bit_depth=bit_depth)


def sanitize_pixels(pixels: Image) -> Image:
    """Pixels already in memory; the module takes C-ordered uint8 H x W x C."""
    return tessary_ext.sanitize_array(np.ascontiguousarray(pixels))


def gradient_png(height: int = 64, width: int = 96) -> bytes:
    """A smooth RGB gradient with mild grain, as a PNG file."""
    y, x = np.mgrid[0:height, 0:width]
    grain = np.random.default_rng(0).integers(0, 8, (height, width, 3))
    pixels: Image = np.clip(
        np.stack([x * 255 // width, y * 255 // height, (x + y) % 256], axis=2) + grain, 0, 255
    ).astype(np.uint8)
    out = io.BytesIO()
    PIL.Image.fromarray(pixels).save(out, format="PNG")
    return out.getvalue()


def main(argv: list[str]) -> int:
    data = Path(argv[1]).read_bytes() if len(argv) > 1 else gradient_png()
    try:
        clean: Image = tessary_ext.sanitize_bytes(data, jpeg_quality_lo=75, jpeg_quality_hi=80)
    except RuntimeError as refused:
        print(f"refused: {refused}", file=sys.stderr)
        return 1
    height, width, channels = clean.shape
    print(f"sanitize_bytes: {height}x{width}x{channels} {clean.dtype}, mean {clean.mean():.1f}")
    try:
        again = sanitize_pixels(clean)
    except RuntimeError as unavailable:
        print(f"sanitize_array: {unavailable}")
    else:
        print(f"sanitize_array: {again.shape} {again.dtype}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
