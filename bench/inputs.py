"""Benchmark inputs: real photographs, made the same way on every machine.

The pictures are three photographs that scikit-image ships inside its wheel
(no download): ``astronaut`` (NASA, public domain), ``coffee`` (Rachel
Michetti, CC0) and ``chelsea`` (Stefan van der Walt, CC0). A flat or
synthetic picture would not do: it compresses so well that the gate refuses
it as a possible decompression bomb, and it flatters every codec.

A picture of side N is a mosaic of square tiles no larger than 512 pixels:
each tile is a centre crop of one photograph resized with Pillow's LANCZOS
filter, the photographs taking turns, and every other tile mirrored so that
neighbours differ. So a 4096² input carries photographic detail at the
photographs' own scale instead of a 512² photograph blown up eight times,
which would be unnaturally smooth and would shrink the JPEG below the
gate's ratio limit. Each picture is saved as PNG (zlib level 6) and as JPEG
(quality 90, 4:2:0) by Pillow; the bytes depend only on the Pillow version.

``python -m bench.inputs DIR`` writes the files and checks each one against
the gate.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import sample_images as si
from PIL import Image

import tessary

PHOTOS = ("astronaut", "coffee", "chelsea")
TILE = 512
JPEG_QUALITY = 90
PNG_LEVEL = 6
FORMATS = ("jpeg", "png")

# The limits sanitize_bytes holds every file to, which every input must pass
# (it judges the ratio of every picture, whatever ratio_min_pixels says).
LIMITS = tessary.Limits(ratio_min_pixels=0)

DESCRIPTION = (
    "mosaics of scikit-image's bundled photographs astronaut (public domain), "
    "coffee and chelsea (CC0): centre crops resized with Pillow LANCZOS to tiles "
    f"of at most {TILE}², every other tile mirrored; saved by Pillow as PNG "
    f"(level {PNG_LEVEL}) and JPEG (quality {JPEG_QUALITY})"
)


def photo(name: str) -> np.ndarray:
    import skimage.data

    return getattr(skimage.data, name)()


def square_tile(name: str, side: int) -> Image.Image:
    """The centre square of a photograph, resized to side × side."""
    pixels = photo(name)
    height, width = pixels.shape[:2]
    crop = min(height, width)
    top, left = (height - crop) // 2, (width - crop) // 2
    square = Image.fromarray(pixels[top : top + crop, left : left + crop])
    return square.resize((side, side), Image.Resampling.LANCZOS)


def picture(size: int) -> np.ndarray:
    """The size × size RGB test picture."""
    per_row = math.ceil(size / TILE)
    side = math.ceil(size / per_row)
    tiles = {name: np.asarray(square_tile(name, side)) for name in PHOTOS}
    canvas = np.empty((per_row * side, per_row * side, 3), np.uint8)
    for row in range(per_row):
        for col in range(per_row):
            tile = tiles[PHOTOS[(row * per_row + col) % len(PHOTOS)]]
            if col % 2:
                tile = tile[:, ::-1]
            if row % 2:
                tile = tile[::-1, :]
            canvas[row * side : (row + 1) * side, col * side : (col + 1) * side] = tile
    return np.ascontiguousarray(canvas[:size, :size])


def encode(pixels: np.ndarray, fmt: str) -> bytes:
    if fmt == "jpeg":
        return si.jpeg(pixels, JPEG_QUALITY, subsampling="4:2:0")
    return si.png(pixels, level=PNG_LEVEL)


def within_limits(data: bytes, size: int) -> bool:
    return len(data) <= LIMITS.max_file_size and size * size * 3 <= len(data) * LIMITS.max_ratio


def make_inputs(directory: Path, sizes: list[int]) -> dict[tuple[int, str], Path]:
    """Writes (or reuses) one file per size and format; returns their paths.

    A file is rewritten when its bytes differ from what this code produces,
    so a stale cache cannot survive a change here or in Pillow.
    """
    directory.mkdir(parents=True, exist_ok=True)
    paths = {}
    for size in sizes:
        pixels = picture(size)
        for fmt in FORMATS:
            data = encode(pixels, fmt)
            if not within_limits(data, size):
                raise SystemExit(
                    f"input {size}² {fmt} ({len(data)} bytes) breaks the gate's limits"
                )
            path = directory / f"photo_{size}.{'jpg' if fmt == 'jpeg' else 'png'}"
            if not path.exists() or path.read_bytes() != data:
                path.write_bytes(data)
            paths[size, fmt] = path
    return paths


def check_gate(paths: dict[tuple[int, str], Path]) -> None:
    """Every input must pass our own gate: a refused input would time an error path."""
    import tessary_ext

    for (size, fmt), path in sorted(paths.items()):
        out = tessary_ext.sanitize_bytes(path.read_bytes(), jpeg_quality_lo=80, jpeg_quality_hi=80)
        if out.shape != (size, size, 3):
            raise SystemExit(f"{path}: sanitize_bytes returned shape {out.shape}")


# --- the work probe -------------------------------------------------------
# A small picture with one mark per stage, so that the runner can tell that a
# peer really masked, filtered and round-tripped before it times that peer.
PROBE_SIDE = 256
FLAT = (16, 80)  # square [16, 80)² of value 4: any 5-bit squeeze makes it 0
DOTS = (144, 240)  # square of grey 96 with a lone white pixel every 8th
PHOTO_COLS = (96, 136)  # an untouched photographic strip, full height


def _square(lo: int, hi: int) -> np.ndarray:
    area = np.zeros((PROBE_SIDE, PROBE_SIDE), bool)
    area[lo:hi, lo:hi] = True
    return area


def probe() -> tuple[bytes, dict[str, np.ndarray]]:
    """The probe as PNG bytes, and boolean masks of where each mark is read."""
    pixels = np.asarray(square_tile("astronaut", PROBE_SIDE)).copy()
    pixels[_square(*FLAT)] = 4
    pixels[_square(*DOTS)] = 96
    dots = np.zeros((PROBE_SIDE, PROBE_SIDE), bool)
    dots[DOTS[0] + 4 : DOTS[1] - 4 : 8, DOTS[0] + 4 : DOTS[1] - 4 : 8] = True
    pixels[dots] = 255
    # Read 8 pixels in from each patch's edge, where the photograph around
    # it no longer reaches through the filter and the JPEG blocks.
    background = _square(DOTS[0] + 8, DOTS[1] - 8)
    for dy in (-1, 0, 1):  # neither the dots nor their neighbours
        for dx in (-1, 0, 1):
            background &= ~np.roll(dots, (dy, dx), axis=(0, 1))
    photo_strip = np.zeros_like(dots)
    photo_strip[:, PHOTO_COLS[0] : PHOTO_COLS[1]] = True
    return encode(pixels, "png"), {
        "flat": _square(FLAT[0] + 8, FLAT[1] - 8),
        "dots": dots,
        "background": background,
        "photo": photo_strip,
    }


def main() -> None:
    directory = Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench-inputs")
    paths = make_inputs(directory, [256, 1024, 2048, 4096])
    check_gate(paths)
    for (size, fmt), path in sorted(paths.items()):
        data = path.stat().st_size
        print(f"{path}: {data} bytes, ratio {size * size * 3 / data:.1f}")


if __name__ == "__main__":
    main()
