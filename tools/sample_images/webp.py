"""WebP files written by Pillow through libwebp: lossy (VP8), lossless
(VP8L), lossy with alpha (VP8X, ALPH, VP8), animations (VP8X, ANIM, ANMF);
and the chunk pieces the hostile-input tests assemble around that output."""

import io
import struct

import numpy as np
from PIL import Image


def webp(pixels, lossless=False, quality=90, frames=(), exact=False):
    """A WebP of `pixels`, (H, W, 3) RGB or (H, W, 4) RGBA. `frames` are
    further pictures of the same shape, written as an animation (every frame
    then carries its own ANMF chunk). `exact` keeps the colour of fully
    transparent pixels, which the encoder otherwise changes."""
    first = Image.fromarray(np.asarray(pixels, dtype=np.uint8))
    params = {"lossless": lossless, "quality": quality, "exact": exact}
    if frames:
        params.update(save_all=True, duration=40, loop=0, minimize_size=False,
                      append_images=[Image.fromarray(np.asarray(f, dtype=np.uint8))
                                     for f in frames])
    out = io.BytesIO()
    first.save(out, format="WEBP", **params)
    return out.getvalue()


def webp_chunks(data):
    """The chunks of a WebP after its RIFF header, as (tag, payload) pairs."""
    chunks, at = [], 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.append((tag, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def webp_chunk(tag, payload):
    """tag, little-endian size, payload, a pad byte to an even size."""
    return tag + struct.pack("<I", len(payload)) + payload + b"\x00" * (len(payload) & 1)


def riff_webp(chunks):
    """"RIFF", the size of what follows, "WEBP", the chunks (bytes)."""
    return b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WEBP" + chunks
