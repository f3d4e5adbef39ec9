"""Test images built in memory with the standard library and NumPy only, so
the tests need no imaging library: a PNG writer, header-only PNG and JPEG
pieces for the refusal tests and a synthetic photograph-like picture. Real
JPEG files come from jpeg_writer."""

import struct
import zlib

import numpy as np

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# PNG colour types and the samples per pixel each one carries.
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
_SAMPLES = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}


def png_chunk(kind, payload):
    """One PNG chunk: length, type, payload and CRC over type and payload."""
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png_header(width, height, colour_type=RGB, bit_depth=8):
    """The signature and an IHDR chunk: the first 33 bytes of a PNG file."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return PNG_SIGNATURE + png_chunk(b"IHDR", ihdr)


def encode_png(samples, colour_type=None, palette=None, level=6, pad_to=None):
    """Encode samples as a PNG file.

    samples: uint8 array (uint16 for 16-bit samples) of shape (h, w) or
    (h, w, n); for a palette image, (h, w) indices into `palette`, an (n, 3)
    uint8 array. The colour type follows from the channel count unless given.
    With pad_to, a tEXt chunk grows the file to exactly that many bytes
    (decoders skip it).
    """
    samples = np.asarray(samples)
    sixteen_bit = samples.dtype == np.uint16
    if not sixteen_bit:
        samples = samples.astype(np.uint8, copy=False)
    if samples.ndim == 2:
        samples = samples[:, :, None]
    height, width, channels = samples.shape
    if colour_type is None:
        colour_type = PALETTE if palette is not None else {1: GREY, 2: GREY_ALPHA, 3: RGB, 4: RGBA}[channels]
    if _SAMPLES[colour_type] != channels:
        raise ValueError(f"colour type {colour_type} takes {_SAMPLES[colour_type]} samples per pixel")
    if sixteen_bit and colour_type == PALETTE:
        raise ValueError("palette images take 8-bit indices")
    rows = samples.astype(">u2" if sixteen_bit else np.uint8).reshape(height, -1).view(np.uint8)
    raw = np.concatenate([np.zeros((height, 1), np.uint8), rows], axis=1)  # filter 0
    body = b""
    if colour_type == PALETTE:
        body += png_chunk(b"PLTE", np.asarray(palette, np.uint8).reshape(-1).tobytes())
    body += png_chunk(b"IDAT", zlib.compress(raw.tobytes(), level))
    head = png_header(width, height, colour_type, 16 if sixteen_bit else 8)
    tail = png_chunk(b"IEND", b"")
    if pad_to is not None:
        text_overhead = 12 + len(b"Comment\x00")
        fill = pad_to - len(head) - len(body) - len(tail) - text_overhead
        if fill < 0:
            raise ValueError(f"PNG is already longer than {pad_to} bytes")
        body = png_chunk(b"tEXt", b"Comment\x00" + b"x" * fill) + body
    return head + body + tail


def natural_image(height, width, seed=0, noise=4.0):
    """A deterministic RGB picture that looks roughly like a photograph:
    smooth gradients, a few soft-edged shapes and, unless noise is 0, mild
    Gaussian grain. Grain keeps PNG from compressing it so well that the
    module's decompression-ratio check would refuse it."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    base = rng.uniform(40, 200, 3).astype(np.float32)
    slope_y = rng.uniform(-50, 50, 3).astype(np.float32)
    slope_x = rng.uniform(-50, 50, 3).astype(np.float32)
    image = np.empty((height, width, 3), np.float32)
    for c in range(3):
        image[..., c] = base[c] + slope_y[c] * y + slope_x[c] * x
    for _ in range(4):
        cy, cx = rng.uniform(0.15, 0.85, 2)
        radius = rng.uniform(0.1, 0.3)
        colour = rng.uniform(-60, 60, 3).astype(np.float32)
        distance = np.sqrt((y - cy) ** 2 + (x - cx) ** 2) / radius
        weight = np.clip(1.5 - distance, 0.0, 1.0)  # soft edge
        image += weight[..., None] * colour
    if noise:
        image += rng.standard_normal(image.shape, dtype=np.float32) * np.float32(noise)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def jpeg_header(width, height):
    """The start of a baseline JPEG: SOI, a JFIF APP0 segment and an SOF0
    frame header declaring width x height with three components; no tables
    and no scan follow."""
    app0 = b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    components = b"\x01\x11\x00\x02\x11\x01\x03\x11\x01"
    sof0 = struct.pack(">BHHB", 8, height, width, 3) + components
    return (b"\xff\xd8"
            + b"\xff\xe0" + struct.pack(">H", len(app0) + 2) + app0
            + b"\xff\xc0" + struct.pack(">H", len(sof0) + 2) + sof0)
