#!/usr/bin/env python3
"""Writes the fuzzing seed corpus: small valid JPEGs and PNGs of many kinds
(so that the fuzzer starts inside every decoder path instead of having to
discover the formats) and crafted headers for the gate.

    python3 fuzz/make_corpus.py OUTDIR

Needs NumPy, Pillow, pypng and tools/sample_images (scripts/setup.sh puts
them all into .venv).
The output is deterministic; every file stays under 8 KiB so that a run
through the sanitized pipeline takes milliseconds.
"""

import struct
import sys
import zlib
from pathlib import Path

import numpy as np
import sample_images as si

MAX_SEED_BYTES = 8192
# The hostile seeds need room for their payload (hundreds of scans, a long
# zlib stream); they are few.
MAX_HOSTILE_SEED_BYTES = 65536


def picture(height, width, channels=3, seed=0):
    """Smooth gradients with some noise: compresses, but not so well that the
    decompression-ratio limit of the gate refuses it."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    planes = [x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), (x + 2 * y) * 7 % 256,
              (x * y) % 256]
    base = np.stack(planes[:channels], axis=2).astype(np.int64)
    noise = rng.integers(-24, 25, size=base.shape)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def png_seeds():
    out = {}
    sizes = [(1, 1), (5, 7), (16, 16), (9, 33)]
    for h, w in sizes:
        rgb = picture(h, w, 3, seed=h * w)
        tag = f"{w}x{h}"
        out[f"png-rgb8-{tag}"] = si.png(rgb)
        out[f"png-rgb8-interlaced-{tag}"] = si.png(rgb, interlace=1)
        out[f"png-rgba8-{tag}"] = si.png(picture(h, w, 4, seed=1))
        out[f"png-grey8-{tag}"] = si.png(rgb[..., 0])
        out[f"png-greyalpha8-{tag}"] = si.png(picture(h, w, 2, seed=2))
    h, w = 12, 10
    wide = picture(h, w, 4, seed=3).astype(np.uint16) * 257
    out["png-rgb16"] = si.png(wide[..., :3], bit_depth=16)
    out["png-rgba16-interlaced"] = si.png(wide, bit_depth=16, interlace=1)
    out["png-grey16"] = si.png(wide[..., 0], bit_depth=16)
    out["png-greyalpha16"] = si.png(wide[..., :2], bit_depth=16, interlace=1)
    out["png-grey16-trns"] = si.png(wide[..., 0], bit_depth=16, trns=struct.pack(">H", 257))
    out["png-rgb8-trns"] = si.png(picture(h, w, 3), trns=b"\0\1\0\2\0\3")
    for depth in (1, 2, 4):
        levels = picture(h, w, 1)[..., 0] >> (8 - depth)
        out[f"png-grey{depth}"] = si.png(levels, bit_depth=depth)
        out[f"png-grey{depth}-interlaced"] = si.png(levels, bit_depth=depth, interlace=1)
    for depth in (1, 2, 4, 8):
        count = 1 << depth
        palette = [(i * 37 % 256, i * 91 % 256, 255 - i) for i in range(count)]
        indices = picture(h, w, 1)[..., 0] >> (8 - depth)
        out[f"png-palette{depth}"] = si.png(indices, bit_depth=depth, palette=palette)
        out[f"png-palette{depth}-trns-interlaced"] = si.png(
            indices, bit_depth=depth, palette=palette, interlace=1,
            trns=bytes(range(0, 256, 256 // count)))
    rgb = picture(20, 24, 3, seed=5)
    out["png-split-idat"] = si.png(rgb, idat_parts=5)
    out["png-stored-deflate"] = si.png(picture(6, 6), level=0)
    out["png-ancillary-chunks"] = si.png(
        picture(6, 8), extra_chunks=[(b"gAMA", struct.pack(">I", 45455)),
                                     (b"tEXt", b"Comment\0fuzz seed"),
                                     (b"pHYs", struct.pack(">IIB", 2835, 2835, 1))])
    return out


def jpeg_seeds():
    out = {}
    sizes = [(1, 1), (8, 8), (17, 9), (20, 33), (48, 64)]
    for h, w in sizes:
        rgb = picture(h, w, 3, seed=w)
        tag = f"{w}x{h}"
        out[f"jpeg-420-{tag}"] = si.jpeg(rgb, 85)
        out[f"jpeg-progressive-{tag}"] = si.jpeg(rgb, 85, progressive=True)
    rgb = picture(24, 40, 3, seed=7)
    ink = 255 - np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 230, np.uint8)], axis=2)
    variants = {
        "jpeg-444": dict(subsampling="4:4:4"),
        "jpeg-422": dict(subsampling="4:2:2"),
        "jpeg-restart1": dict(restart_interval=1),
        "jpeg-restart3-444": dict(restart_interval=3, subsampling="4:4:4"),
        "jpeg-adobe-rgb": dict(keep_rgb=True),
        "jpeg-quality10": dict(quality=10),
        "jpeg-quality100": dict(quality=100),
        "jpeg-progressive-restart": dict(progressive=True, restart_interval=2),
        "jpeg-progressive-444": dict(progressive=True, subsampling="4:4:4"),
    }
    for name, kwargs in variants.items():
        kwargs.setdefault("quality", 80)
        out[name] = si.jpeg(rgb, **kwargs)
    out["jpeg-440"] = si.jpeg_from_planes(rgb, [(1, 2), (1, 1), (1, 1)], 80)
    out["jpeg-411"] = si.jpeg_from_planes(rgb, [(4, 1), (1, 1), (1, 1)], 80)
    out["jpeg-one-scan-per-component"] = si.jpeg_from_planes(rgb, [(1, 1)] * 3, 80)
    out["jpeg-rgb-ids"] = si.drop_segments(out["jpeg-adobe-rgb"], 0xEE)
    out["jpeg-adobe-ycc"] = si.insert_segment(si.jpeg(rgb, 80), 0xEE,
                                              b"Adobe" + struct.pack(">HHHB", 100, 0, 0, 1))
    out["jpeg-sof1"] = si.with_sof_marker(si.jpeg(rgb, 80), 0xC1)
    # Black and white blocks at quality 100: DC differences and AC values in
    # the widest Huffman categories.
    blocks = (np.indices((24, 40)) // 8).sum(axis=0) % 2 * 255
    blocks[::5, ::3] = 255 - blocks[::5, ::3]
    out["jpeg-wide-coefficients"] = si.jpeg(blocks, 100)
    baseline = out["jpeg-444"]
    exif = b"Exif\0\0MM\0*" + bytes(48)
    out["jpeg-exif-comment-fill"] = (baseline[:2] + si.jpeg_segment(0xE1, exif)
                                     + si.jpeg_segment(0xFE, b"hi\0") + b"\xFF\xFF" + baseline[2:])
    # EXIF orientation 6 (turn clockwise), little- and big-endian, so that the
    # orientation reader and the turn are exercised from the start.
    for order, tiff in (("le", b"II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0"),
                        ("be", b"MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0")):
        out[f"jpeg-exif-orientation6-{order}"] = si.insert_segment(baseline, 0xE1,
                                                                   b"Exif\0\0" + tiff)
    out["jpeg-grey"] = si.jpeg(rgb[..., 0], 80)
    out["jpeg-grey-progressive"] = si.jpeg(rgb[..., 0], 80, progressive=True)
    out["jpeg-grey-2x2"] = si.jpeg_from_planes(rgb[..., 0], [(2, 2)], 80)
    out["jpeg-cmyk"] = si.jpeg(ink, 80)
    out["jpeg-ycck"] = si.jpeg_ycck(ink, 80)
    out["jpeg-cmyk-progressive"] = si.jpeg(ink, 80, progressive=True)
    out["jpeg-cmyk-no-adobe"] = si.drop_segments(out["jpeg-cmyk"], 0xEE)
    return out


def header_seeds():
    """Crafted headers: what the gate must parse or refuse on its own."""
    soi = b"\xFF\xD8"
    seg, sof = si.jpeg_segment, si.jpeg_sof

    def ihdr_png(width, height, tail=b""):
        return si.png_header(width, height) + tail

    filler = bytes(300)
    out = {
        "hdr-jpeg-soi-only": soi,
        "hdr-jpeg-bomb-8192": soi + sof(0xC0, 8192, 8192) + filler,
        "hdr-jpeg-8193-wide": soi + sof(0xC0, 8193, 1) + filler,
        "hdr-jpeg-zero-height": soi + sof(0xC0, 16, 0) + filler,
        "hdr-jpeg-65535": soi + sof(0xC2, 65535, 65535) + filler,
        "hdr-jpeg-after-app-and-fill": soi + seg(0xE1, b"Exif\0\0" + bytes(40)) + b"\xFF\xFF\xFF"
        + seg(0xFE, b"comment") + sof(0xC0, 16, 16) + filler,
        "hdr-jpeg-rst-before-sof": soi + b"\xFF\xD0\xFF\x01" + sof(0xC0, 8, 8) + filler,
        "hdr-jpeg-short-length": soi + b"\xFF\xE0\x00\x01" + sof(0xC0, 8, 8),
        "hdr-jpeg-cut-in-sof": soi + sof(0xC0, 16, 16)[:7],
        "hdr-jpeg-sof3-then-sof0": soi + sof(0xC3, 4096, 4096) + sof(0xC0, 8, 8) + filler,
        "hdr-jpeg-sof9-arithmetic": soi + sof(0xC9, 16, 16) + seg(0xDA, b"\1\1\0\0\x3F\0") + filler,
        "hdr-jpeg-12bit": soi + seg(0xC1, struct.pack(">BHHB", 12, 16, 16, 1) + b"\1\x11\0")
        + filler,
        "hdr-jpeg-garbage-after-segment": soi + seg(0xE0, b"JFIF\0") + b"\x00\x00"
        + sof(0xC0, 8, 8),
        "hdr-png-signature-only": si.PNG_SIGNATURE,
        "hdr-png-bomb-8192": ihdr_png(8192, 8192, si.png_chunk(b"IDAT", zlib.compress(bytes(300)))),
        "hdr-png-8193-wide": ihdr_png(8193, 1, bytes(300)),
        "hdr-png-zero-width": ihdr_png(0, 16, bytes(300)),
        "hdr-png-2pow31": ihdr_png(1 << 31, 1 << 31),
        "hdr-png-cgbi-first": si.PNG_SIGNATURE + si.png_chunk(b"CgBI", b"\0\0\0\0")
        + si.png_ihdr(8, 8) + bytes(64),
        "hdr-png-no-ihdr": si.PNG_SIGNATURE + si.png_chunk(b"IDAT", zlib.compress(bytes(64))),
        "hdr-webp": b"RIFF" + struct.pack("<I", 30) + b"WEBPVP8 " + bytes(22),
        "hdr-gif": b"GIF89a\x10\x00\x10\x00\x00\x00\x00" + bytes(20),
        "hdr-two-bytes": b"\xFF\xD8",
    }
    return out


def webp_gif_seeds():
    """Every kind of WebP and GIF the decoders take, written by Pillow: VP8,
    VP8L, VP8X with alpha, animations; GIF87a and 89a, interlaced or not,
    global and local palettes, transparency, many frames."""
    rgb = si.natural_image(24, 32, seed=9)
    rgba = np.dstack([rgb, np.linspace(0, 255, 32, dtype=np.uint8)[None, :].repeat(24, 0)])
    index = rgb[..., 1] // 16
    greys = [(16 * i, 16 * i, 16 * i) for i in range(16)]
    reds = [(255 - 16 * i, 0, 0) for i in range(16)]
    frames = [(15 - index, reds), (index // 2, greys)]
    return {
        "webp-vp8": si.webp(rgb, quality=80),
        "webp-vp8l": si.webp(rgb, lossless=True),
        "webp-vp8x-alpha": si.webp(rgba, quality=80),
        "webp-vp8l-alpha": si.webp(rgba, lossless=True),
        "webp-animated": si.webp(rgba, lossless=True, frames=[255 - rgba, rgba // 2]),
        "webp-animated-lossy": si.webp(rgb, quality=60, frames=[255 - rgb]),
        "gif87a": si.gif(index, greys, interlace=False),
        "gif-interlaced": si.gif(si.natural_image(40, 40, seed=3)[..., 0] // 16, greys),
        "gif89a-transparent": si.gif(index, greys, transparency=3),
        "gif-local-palettes": si.gif(index, greys, frames=frames),
        "gif-many-frames": si.gif(index, greys, transparency=0, frames=frames * 10),
    }


def hostile_seeds():
    """One file of each class that once cost a decoder its memory safety,
    minutes of CPU or gigabytes of memory; the fuzzer mutates from there."""
    return {
        "hostile-png-distance-zero-interlaced": si.png_distance_zero_interlaced(),
        "hostile-jpeg-520-scans": si.jpeg_many_scans(520),
        "hostile-jpeg-200-scans-24x24": si.jpeg_many_scans(200, size=24),
        "hostile-png-inflate-bomb-32mib": si.png_inflate_bomb(32 << 20),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    seeds = {**png_seeds(), **jpeg_seeds(), **webp_gif_seeds(), **header_seeds(),
             **hostile_seeds()}
    for name, data in seeds.items():
        cap = MAX_HOSTILE_SEED_BYTES if name.startswith("hostile-") else MAX_SEED_BYTES
        if len(data) > cap:
            sys.exit(f"seed {name} is {len(data)} bytes; keep it under {cap}")
        ext = ".png" if data.startswith(si.PNG_SIGNATURE) else \
            ".jpg" if data.startswith(b"\xFF\xD8") else \
            ".webp" if data[8:12] == b"WEBP" else ".gif" if data[:3] == b"GIF" else ".bin"
        (outdir / (name + ext)).write_bytes(data)
    total = sum(len(d) for d in seeds.values())
    print(f"make_corpus: {len(seeds)} seeds, {total} bytes, in {outdir}")


if __name__ == "__main__":
    main()
