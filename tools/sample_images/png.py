"""PNG files: written by Pillow where it can (8-bit grey, grey + alpha, RGB,
RGBA, palettes of 1 to 8 bits, tRNS, ancillary chunks), by pypng for the
rest (Adam7 interlacing, 16 bits, grey at 1, 2 or 4 bits), and the chunk
pieces the refusal tests assemble.

Pillow chooses each row's filter itself and pypng filters none, so pypng's
rows are refiltered here, cycling through all five filter types: every
filter is then undone at every depth and in every interlace pass."""

import io
import struct
import zlib

import numpy as np
import png as pypng
from PIL import Image, PngImagePlugin

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

_PILLOW_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def png(samples, bit_depth=8, interlace=False, palette=None, trns=None, level=6,
        idat_parts=1, extra_chunks=(), pad_to=None):
    """A PNG of `samples`: (H, W) grey or (H, W, channels) with 2 (grey +
    alpha), 3 (RGB) or 4 (RGBA) channels, values in the range of `bit_depth`.
    With a palette (a list of (r, g, b)), `samples` are indices. `trns` is
    the tRNS chunk's payload: one alpha byte per palette entry, or the
    colour key as 16-bit samples. `extra_chunks` ((kind, payload) pairs) and
    `pad_to` (a tEXt comment that grows the file to exactly that many bytes)
    need an 8-bit, non-interlaced picture."""
    samples = np.asarray(samples)
    if samples.ndim == 2:
        samples = samples[:, :, None]
    if not interlace and (bit_depth == 8 or palette is not None):
        data = _pillow_png(samples, bit_depth, palette, trns, level, extra_chunks, pad_to)
    else:
        if extra_chunks or pad_to is not None:
            raise ValueError("extra chunks and padding need an 8-bit, non-interlaced PNG")
        data = _refilter(_pypng_png(samples, bit_depth, interlace, palette, trns, level), level)
    # The writers pick some header fields themselves; a file other than the
    # one asked for would test something else without saying so.
    depth, colour_type, interlaced = data[24], data[25], data[28]
    expected_type = 3 if palette is not None else {1: 0, 2: 4, 3: 2, 4: 6}[samples.shape[2]]
    assert (depth, colour_type, interlaced) == (bit_depth, expected_type, int(bool(interlace)))
    return split_idat(data, idat_parts) if idat_parts > 1 else data


def _pillow_png(samples, bit_depth, palette, trns, level, extra_chunks, pad_to):
    height, width, channels = samples.shape
    params = {"compress_level": level}
    if palette is not None:
        image = Image.frombytes("P", (width, height), samples.astype(np.uint8).tobytes())
        # Pillow takes its bit depth from the palette's length: a full
        # palette for the depth asked for.
        entries = np.zeros((1 << bit_depth, 3), np.uint8)
        entries[:len(palette)] = palette
        image.putpalette(entries.tobytes())
        params["bits"] = bit_depth
        if trns is not None:
            params["transparency"] = trns
    else:
        image = Image.frombytes(_PILLOW_MODES[channels], (width, height),
                                samples.astype(np.uint8).tobytes())
        if trns is not None:
            key = struct.unpack(f">{len(trns) // 2}H", trns)
            params["transparency"] = key[0] if channels == 1 else key
    info = PngImagePlugin.PngInfo()
    for kind, payload in extra_chunks:
        info.add(kind, payload)
    params["pnginfo"] = info

    def save():
        out = io.BytesIO()
        image.save(out, format="PNG", **params)
        return out.getvalue()

    data = save()
    if pad_to is not None:
        fill = pad_to - len(data) - len(png_chunk(b"tEXt", b"Comment\0"))
        if fill < 0:
            raise ValueError(f"PNG is already longer than {pad_to} bytes")
        info.add_text("Comment", "x" * fill)
        data = save()
        assert len(data) == pad_to
    return data


def _pypng_png(samples, bit_depth, interlace, palette, trns, level):
    height, width, channels = samples.shape
    options = {"bitdepth": bit_depth, "interlace": bool(interlace), "compression": level}
    if palette is not None:
        entries = [tuple(int(v) for v in colour) for colour in palette]
        if trns is not None:
            entries = [colour + (trns[i],) if i < len(trns) else colour + (255,)
                       for i, colour in enumerate(entries)]
        options["palette"] = entries
    else:
        options["greyscale"] = channels in (1, 2)
        options["alpha"] = channels in (2, 4)
        if trns is not None:
            key = struct.unpack(f">{len(trns) // 2}H", trns)
            options["transparent"] = key[0] if channels == 1 else key
    writer = pypng.Writer(width, height, **options)
    out = io.BytesIO()
    writer.write(out, samples.reshape(height, width * channels).astype(np.uint16).tolist())
    return out.getvalue()


_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
          (1, 0, 2, 2), (0, 1, 1, 2))
_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def _filter_row(kind, row, prev, bpp):
    """PNG filter `kind` (0-4) applied to `row` given the previous raw row
    (both bytes). Every predictor reads raw bytes only, so a whole row is
    filtered at once."""
    if kind == 0:
        return bytes(row)
    x = np.frombuffer(row, dtype=np.uint8).astype(np.int16)
    a = np.concatenate([np.zeros(min(bpp, len(x)), np.int16), x[:-bpp]])  # left
    b = np.zeros_like(x) if prev is None else np.frombuffer(prev, np.uint8).astype(np.int16)
    c = np.concatenate([np.zeros(min(bpp, len(b)), np.int16), b[:-bpp]])  # upper left
    if kind == 1:
        predictor = a
    elif kind == 2:
        predictor = b
    elif kind == 3:
        predictor = (a + b) // 2
    else:  # Paeth: the nearest of a, b and c to a + b - c, ties in that order
        p = a + b - c
        pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
        predictor = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return ((x - predictor) & 0xFF).astype(np.uint8).tobytes()


def _refilter(data, level, filters=(0, 1, 2, 3, 4)):
    """The PNG with its rows, all unfiltered as pypng writes them, filtered
    again with `filters` in turn, and the image data compressed anew."""
    width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    channels = _CHANNELS[colour_type]
    bpp = max(1, channels * depth // 8)
    raw = zlib.decompress(idat_data(data))
    out, at, row_index = bytearray(), 0, 0
    for x0, y0, dx, dy in _ADAM7 if interlace else ((0, 0, 1, 1),):
        pass_width = max(0, -(-(width - x0) // dx))
        pass_height = max(0, -(-(height - y0) // dy))
        if pass_width == 0:
            continue  # an empty pass has no rows at all, not even filter bytes
        row_length = -(-pass_width * channels * depth // 8)
        prev = None
        for _ in range(pass_height):
            assert raw[at] == 0, "pypng wrote a filtered row"
            row = raw[at + 1:at + 1 + row_length]
            kind = filters[row_index % len(filters)]
            out.append(kind)
            out += _filter_row(kind, row, prev, bpp)
            prev, at, row_index = row, at + 1 + row_length, row_index + 1
    assert at == len(raw)
    stream = zlib.compress(bytes(out), level)
    chunks = [(kind, data[p + 8:p + 8 + n]) for p, n, kind in png_chunks(data)]
    before_idat = [c for c in chunks if c[0] != b"IDAT"][:-1]  # all but IEND
    return (PNG_SIGNATURE + b"".join(png_chunk(kind, payload) for kind, payload in before_idat)
            + png_chunk(b"IDAT", stream) + png_chunk(b"IEND", b""))


# ---------------------------------------------------------------------------
# Chunk structure: for headers cut short, broken checksums and the like.


def png_chunk(kind, payload, crc=None):
    """One chunk; `crc` overrides the computed checksum (for broken files)."""
    if crc is None:
        crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)


def png_ihdr(width, height, bit_depth=8, color_type=2, interlace=0):
    """An IHDR chunk; colour type 2 is RGB. Only the refusal tests need one on
    its own: dimensions past the limits, depths PNG does not define."""
    return png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type,
                                          0, 0, interlace))


def png_header(width, height, bit_depth=8, color_type=2):
    """The signature and an IHDR chunk: the first 33 bytes of a PNG file."""
    return PNG_SIGNATURE + png_ihdr(width, height, bit_depth, color_type)


def png_chunks(data):
    """(offset, length, kind) of every chunk of a PNG, in file order."""
    chunks, p = [], 8
    while p + 8 <= len(data):
        length = struct.unpack(">I", data[p:p + 4])[0]
        chunks.append((p, length, data[p + 4:p + 8]))
        p += 12 + length
    return chunks


def idat_data(data):
    """The zlib stream of a PNG: its IDAT payloads joined."""
    return b"".join(data[p + 8:p + 8 + n] for p, n, kind in png_chunks(data) if kind == b"IDAT")


def replace_chunk(data, kind, payload):
    """The PNG with the payload of its first chunk of `kind` replaced, for
    contents no encoder writes, such as a palette shorter than the indices
    the image uses."""
    for p, n, k in png_chunks(data):
        if k == kind:
            return data[:p] + png_chunk(kind, payload) + data[p + 12 + n:]
    raise ValueError(f"no {kind!r} chunk")


def split_idat(data, parts):
    """The same PNG with its image data spread over `parts` IDAT chunks.
    Pillow writes a small picture's data as one IDAT where other encoders
    cut it into pieces of a few KiB; this gives small files that shape."""
    stream = idat_data(data)
    step = -(-len(stream) // parts)
    out, wrote = PNG_SIGNATURE, False
    for p, n, kind in png_chunks(data):
        if kind != b"IDAT":
            out += data[p:p + 12 + n]
        elif not wrote:
            out += b"".join(png_chunk(b"IDAT", stream[i:i + step])
                            for i in range(0, len(stream), step))
            wrote = True
    return out
