"""JPEG files, written by libjpeg-turbo through Pillow: grey, YCbCr at
4:4:4, 4:2:2 or 4:2:0, RGB kept untransformed, Adobe CMYK, baseline or
progressive, with or without restart markers. Around that output, the few
structures Pillow cannot choose are assembled from its segments (YCCK, one
scan per component, other sampling factors, other frame markers), and the
header pieces the refusal tests need."""

import io
import struct

import numpy as np
from PIL import Image

SOI, EOI = b"\xFF\xD8", b"\xFF\xD9"
SOF0, SOS, APP14 = 0xC0, 0xDA, 0xEE
_MODES = {1: "L", 3: "RGB", 4: "CMYK"}


def jpeg(pixels, quality=75, progressive=False, subsampling=None, restart_interval=0,
         keep_rgb=False):
    """A JPEG of `pixels`: (H, W) grey, (H, W, 3) RGB, or (H, W, 4) CMYK ink
    amounts (stored inverted under an Adobe marker, as Adobe does).

    subsampling: "4:4:4", "4:2:2" or "4:2:0" (libjpeg's default, 4:2:0).
    progressive: libjpeg's progression, DC and AC in successive approximation.
    restart_interval: a restart marker every that many MCUs.
    keep_rgb: RGB stored as is (component ids R, G, B and an Adobe marker).
    """
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    image = Image.frombytes(_MODES[channels], (pixels.shape[1], pixels.shape[0]),
                            pixels.tobytes())
    params = {"quality": quality, "progressive": progressive, "keep_rgb": keep_rgb}
    if subsampling is not None:
        params["subsampling"] = subsampling
    if restart_interval:
        params["restart_marker_blocks"] = restart_interval
    out = io.BytesIO()
    image.save(out, format="JPEG", **params)
    return out.getvalue()


def jpeg_ycck(ink, quality=75):
    """An Adobe YCCK JPEG of CMYK ink amounts: the YCbCr transform of the CMY
    ink and the inverted K, as Photoshop writes them. Pillow cannot choose
    that colour transform, so its CMYK writer carries the transformed planes
    and the Adobe marker's transform byte is then set to 2 (YCCK)."""
    ink = np.asarray(ink, dtype=np.float64)
    c, m, y = ink[..., 0], ink[..., 1], ink[..., 2]
    stored = np.stack([0.299 * c + 0.587 * m + 0.114 * y,
                       -0.168736 * c - 0.331264 * m + 0.5 * y + 128,
                       0.5 * c - 0.418688 * m - 0.081312 * y + 128,
                       255.0 - ink[..., 3]], axis=2)
    # Pillow's CMYK writer inverts every sample, as Adobe CMYK is stored.
    data = bytearray(jpeg(255 - np.clip(np.rint(stored), 0, 255), quality))
    p = next(p for p, marker in jpeg_segments(bytes(data)) if marker == APP14)
    assert data[p + 4:p + 9] == b"Adobe"
    data[p + 15] = 2
    return bytes(data)


def jpeg_from_planes(pixels, sampling, quality=75):
    """A sequential JPEG with one scan per component and any sampling
    factors ((h, v) per component), which Pillow does not write: each
    component is downsampled by averaging, encoded by Pillow as a grey JPEG,
    and the scans are joined under one frame header. A scan of a single
    component is never interleaved, so its bytes are the same whatever the
    frame's sampling factors. Three channels are RGB, stored as YCbCr."""
    pixels = np.asarray(pixels, dtype=np.uint8)
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    height, width, channels = pixels.shape
    if channels == 3:
        pixels = np.asarray(Image.fromarray(pixels).convert("YCbCr"))
    hmax = max(h for h, _ in sampling)
    vmax = max(v for _, v in sampling)
    head, scans = b"", b""
    for c, (h, v) in enumerate(sampling):
        fy, fx = vmax // v, hmax // h
        plane = pixels[..., c].astype(np.float64)
        ph, pw = -(-height // fy) * fy, -(-width // fx) * fx
        plane = np.pad(plane, ((0, ph - height), (0, pw - width)), mode="edge")
        plane = plane.reshape(ph // fy, fy, pw // fx, fx).mean(axis=(1, 3))
        grey = jpeg(np.rint(plane), quality)
        segments = jpeg_segments(grey)
        if c == 0:  # SOI, JFIF, the quantisation table
            head = grey[:next(p for p, marker in segments if marker == SOF0)]
        tables = next(p for p, marker in segments if marker == 0xC4)
        sos = segments[-1][0]
        scan = bytearray(grey[tables:grey.rindex(EOI)])
        scan[sos - tables + 5] = c + 1  # the scan's component id
        scans += bytes(scan)
    frame = jpeg_sof(SOF0, width, height, [(c + 1, h, v, 0) for c, (h, v) in
                                           enumerate(sampling)])
    return head + frame + scans + EOI


# ---------------------------------------------------------------------------
# Segment structure: for headers cut short, markers no encoder here writes,
# and files that stop early.


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg_sof(marker, width, height, components=3, precision=8):
    """A frame header; `components` is a count (ids 1..n, 1x1, table 0) or a
    list of (id, h, v, table)."""
    if isinstance(components, int):
        components = [(c + 1, 1, 1, 0) for c in range(components)]
    body = struct.pack(">BHHB", precision, height, width, len(components))
    for ident, h, v, table in components:
        body += bytes([ident, h << 4 | v, table])
    return jpeg_segment(marker, body)


def jpeg_header(width, height):
    """The start of a baseline JPEG: SOI, a JFIF APP0 segment and an SOF0
    frame header declaring width x height with three components; no tables
    and no scan follow."""
    return (SOI + jpeg_segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + jpeg_sof(SOF0, width, height))


def jpeg_segments(data):
    """(offset, marker) of every marker segment up to the first SOS."""
    out, p = [], 2
    while p + 4 <= len(data) and data[p] == 0xFF:
        marker = data[p + 1]
        out.append((p, marker))
        if marker == SOS:
            break
        p += 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
    return out


def jpeg_scan_data_offset(data):
    """Offset of the first byte of entropy-coded data of the first scan."""
    p, marker = jpeg_segments(data)[-1]
    assert marker == SOS
    return p + 2 + struct.unpack(">H", data[p + 2:p + 4])[0]


def insert_segment(data, marker, payload):
    """The JPEG with a segment added right after SOI (EXIF, an Adobe marker,
    a comment: segments a decoder must read or step over)."""
    return data[:2] + jpeg_segment(marker, payload) + data[2:]


def drop_segments(data, marker):
    """The JPEG without its header segments of one kind: an Adobe marker
    removed leaves the component ids, or nothing, to say what the colours
    are, as in files from encoders that write no marker."""
    out, last = bytearray(data[:2]), 2
    for p, m in jpeg_segments(data):
        out += data[last:p]
        last = p if m != marker else p + 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
    return bytes(out + data[last:])


def with_sof_marker(data, marker):
    """The JPEG with its frame marker replaced, e.g. SOF1 (extended
    sequential), which decodes as SOF0 does but no encoder here writes for
    8-bit tables."""
    p = next(p for p, m in jpeg_segments(data) if 0xC0 <= m <= 0xC2)
    return data[:p + 1] + bytes([marker]) + data[p + 2:]


def jpeg_keep_scans(data, count):
    """The JPEG cut after its first `count` scans, with the end marker added:
    components or refinements the later scans carried are then missing."""
    p = 2
    for _ in range(count):
        p = data.index(b"\xFF\xDA", p)
        p += 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
        while not (data[p] == 0xFF and data[p + 1] != 0 and not 0xD0 <= data[p + 1] <= 0xD7):
            p += 1
    return data[:p] + EOI
