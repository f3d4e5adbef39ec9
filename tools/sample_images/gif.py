"""GIF files written by Pillow: GIF87a or GIF89a (Pillow writes 89a when a
frame needs an extension: transparency, animation), interlaced or not (Pillow
interlaces frames of at least 16 x 16 unless told otherwise), global or local
colour tables, transparency, many frames; and the pieces the hostile-input
tests assemble around that output."""

import io
import struct

import numpy as np
from PIL import Image


def _frame(indices, palette):
    indices = np.ascontiguousarray(indices, dtype=np.uint8)
    image = Image.frombytes("P", (indices.shape[1], indices.shape[0]), indices.tobytes())
    image.putpalette(bytes(np.asarray(palette, dtype=np.uint8).reshape(-1)))
    return image


def gif(indices, palette, transparency=None, interlace=True, frames=(), optimize=False):
    """A GIF of palette indices with the given (r, g, b) colours. `frames`
    are further (indices, palette) pairs of the same size, written as an
    animation: each frame whose palette differs from the first's carries a
    local colour table. `transparency` is the transparent index."""
    first = _frame(indices, palette)
    params = {"interlace": interlace, "optimize": optimize}
    if transparency is not None:
        params["transparency"] = transparency
    if frames:
        params.update(save_all=True, append_images=[_frame(i, p) for i, p in frames],
                      duration=40, loop=0, disposal=1)
    out = io.BytesIO()
    first.save(out, format="GIF", **params)
    return out.getvalue()


def gif_blocks(data):
    """Splits a GIF into its header (signature, screen, global table) and its
    blocks, each as bytes: extensions and images with their sub-blocks, then
    the trailer."""
    packed = data[10]
    at = 13 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0)
    header, blocks = data[:at], []
    while at < len(data):
        start = at
        if data[at] == 0x21:
            at += 2
        elif data[at] == 0x2C:
            packed = data[at + 9]
            at += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1  # + LZW size
        else:
            blocks.append(data[at:])
            break
        while data[at] != 0:
            at += data[at] + 1
        at += 1
        blocks.append(data[start:at])
    return header, blocks


def gif_descriptor(left, top, width, height):
    """An image separator and descriptor without a local table, not
    interlaced."""
    return b"\x2c" + struct.pack("<4H", left, top, width, height) + b"\x00"
