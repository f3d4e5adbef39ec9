"""Image files of the kinds users send, for the Python tests, the fuzzing
seed corpus (fuzz/make_corpus.py) and the benchmarks.

Every well-formed file is written by a library: Pillow (JPEG in grey, RGB and
CMYK, baseline or progressive, with restart markers; PNG at 8 bits, palettes
at 1 to 8 bits; GIF, plain, interlaced, transparent or animated; WebP, lossy,
lossless, with alpha or animated; BMP) or pypng (what Pillow does not write: Adam7
interlacing, 16-bit colour, grey below 8 bits). Bytes are assembled by hand
only around that output, for structures no encoder writes on purpose; each
such function says why. Everything is deterministic.
"""

from .hostile import jpeg_many_scans, png_distance_zero_interlaced, png_inflate_bomb
from .jpeg import (
    drop_segments,
    insert_segment,
    jpeg,
    jpeg_from_planes,
    jpeg_header,
    jpeg_keep_scans,
    jpeg_scan_data_offset,
    jpeg_segment,
    jpeg_segments,
    jpeg_sof,
    jpeg_ycck,
    with_sof_marker,
)
from .gif import gif, gif_blocks, gif_descriptor
from .other_formats import bmp
from .pictures import natural_image
from .png import (
    PNG_SIGNATURE,
    idat_data,
    png,
    png_chunk,
    png_chunks,
    png_header,
    png_ihdr,
    replace_chunk,
    split_idat,
)
from .webp import riff_webp, webp, webp_chunk, webp_chunks

__all__ = [
    "PNG_SIGNATURE", "bmp", "drop_segments", "gif", "gif_blocks", "gif_descriptor", "idat_data", "insert_segment", "jpeg",
    "jpeg_from_planes", "jpeg_header", "jpeg_keep_scans", "jpeg_many_scans",
    "jpeg_scan_data_offset", "jpeg_segment", "jpeg_segments", "jpeg_sof", "jpeg_ycck",
    "natural_image", "png", "png_chunk", "png_chunks", "png_distance_zero_interlaced",
    "png_header", "png_ihdr", "png_inflate_bomb", "replace_chunk", "riff_webp", "split_idat",
    "webp", "webp_chunk", "webp_chunks", "with_sof_marker",
]
