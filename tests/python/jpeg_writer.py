"""A small baseline JPEG encoder, so the Python tests can feed the module real
JPEG files without depending on an imaging library.

Greyscale (one component) or YCbCr 4:4:4 (three components, no subsampling),
8-bit baseline DCT, the example quantisation tables of ITU-T T.81 Annex K
scaled by quality the way libjpeg does it, and the Annex K Huffman tables.
It favours being obviously correct over being fast; it is meant for images
of a few hundred pixels on a side.
"""

import struct

import numpy as np

_LUMA_QUANT = np.array([
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
], dtype=np.int32).reshape(8, 8)

_CHROMA_QUANT = np.full((8, 8), 99, dtype=np.int32)
_CHROMA_QUANT[:4, :4] = np.array([
    17, 18, 24, 47,
    18, 21, 26, 66,
    24, 26, 56, 99,
    47, 66, 99, 99,
], dtype=np.int32).reshape(4, 4)

# Huffman tables as (code counts for lengths 1..16, symbols in code order).
_DC_LUMA = (
    [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0],
    list(range(12)),
)
_DC_CHROMA = (
    [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0],
    list(range(12)),
)
_AC_LUMA = (
    [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D],
    [
        0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06,
        0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08,
        0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
        0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
        0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
        0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
        0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75,
        0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
        0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
        0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
        0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
        0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
        0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4,
        0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
    ],
)
_AC_CHROMA = (
    [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77],
    [
        0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41,
        0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91,
        0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
        0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
        0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
        0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
        0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74,
        0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
        0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
        0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
        0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
        0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
        0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4,
        0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
    ],
)


def _zigzag_order():
    """Natural (row-major) indices of an 8x8 block, in zigzag order."""
    cells = [(r, c) for r in range(8) for c in range(8)]
    cells.sort(key=lambda rc: (rc[0] + rc[1], rc[0] if (rc[0] + rc[1]) % 2 else rc[1]))
    return np.array([r * 8 + c for r, c in cells], dtype=np.intp)


_ZIGZAG = _zigzag_order()


def _dct_matrix():
    k = np.arange(8)
    m = np.cos((2 * k[None, :] + 1) * k[:, None] * np.pi / 16) / 2
    m[0, :] /= np.sqrt(2)
    return m


_DCT = _dct_matrix()


def _scaled_quant(base, quality):
    quality = min(max(int(quality), 1), 100)
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    return np.clip((base * scale + 50) // 100, 1, 255).astype(np.int32)


def _huffman_codes(table):
    """Symbol -> (code, length), built as in T.81 Annex C."""
    counts, symbols = table
    codes = {}
    code = 0
    index = 0
    for length, count in enumerate(counts, start=1):
        for _ in range(count):
            codes[symbols[index]] = (code, length)
            code += 1
            index += 1
        code <<= 1
    return codes


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0

    def write(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.nbits += length
        while self.nbits >= 8:
            self.nbits -= 8
            byte = (self.acc >> self.nbits) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0x00)  # byte stuffing
        self.acc &= (1 << self.nbits) - 1

    def flush(self):
        if self.nbits:
            self.write((1 << (8 - self.nbits)) - 1, 8 - self.nbits)  # pad with ones


def _magnitude(value):
    """(category, extra bits) of a coefficient or DC difference."""
    size = int(abs(value)).bit_length()
    bits = value if value >= 0 else value + (1 << size) - 1
    return size, bits


def _segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def _blocks(plane, height, width):
    """Pad a plane to whole 8x8 blocks by edge replication; return
    (rows of blocks, columns of blocks, 8, 8)."""
    ph = -(-height // 8) * 8
    pw = -(-width // 8) * 8
    padded = np.pad(plane, ((0, ph - height), (0, pw - width)), mode="edge")
    return padded.reshape(ph // 8, 8, pw // 8, 8).transpose(0, 2, 1, 3)


def encode_jpeg(pixels, quality=90):
    """Encode a uint8 array of shape (h, w) (grey) or (h, w, 3) (RGB) as a
    baseline JFIF JPEG and return its bytes."""
    pixels = np.asarray(pixels)
    if pixels.dtype != np.uint8:
        raise ValueError("pixels must be uint8")
    if pixels.ndim == 2:
        planes = [pixels.astype(np.float64)]
    elif pixels.ndim == 3 and pixels.shape[2] == 3:
        rgb = pixels.astype(np.float64)
        r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
        planes = [
            0.299 * r + 0.587 * g + 0.114 * b,
            -0.168736 * r - 0.331264 * g + 0.5 * b + 128.0,
            0.5 * r - 0.418688 * g - 0.081312 * b + 128.0,
        ]
    else:
        raise ValueError("pixels must have shape (h, w) or (h, w, 3)")
    height, width = pixels.shape[:2]
    if not (1 <= height <= 65535 and 1 <= width <= 65535):
        raise ValueError("dimensions out of range for JPEG")

    quant = [_scaled_quant(_LUMA_QUANT, quality), _scaled_quant(_CHROMA_QUANT, quality)]
    tables = [
        (_huffman_codes(_DC_LUMA), _huffman_codes(_AC_LUMA)),
        (_huffman_codes(_DC_CHROMA), _huffman_codes(_AC_CHROMA)),
    ]

    # Forward DCT and quantisation for every block of every component at once;
    # the result is each block's 64 coefficients in zigzag order.
    coefficients = []
    for index, plane in enumerate(planes):
        q = quant[min(index, 1)]
        blocks = _blocks(plane - 128.0, height, width)
        dct = np.einsum("ux,abxy,vy->abuv", _DCT, blocks, _DCT)
        quantised = np.rint(dct / q).astype(np.int64)
        coefficients.append(quantised.reshape(quantised.shape[0], quantised.shape[1], 64)[..., _ZIGZAG])

    rows, cols = coefficients[0].shape[:2]
    writer = _BitWriter()
    previous_dc = [0] * len(planes)
    for by in range(rows):
        for bx in range(cols):
            for c, coeffs in enumerate(coefficients):
                dc_codes, ac_codes = tables[min(c, 1)]
                block = coeffs[by, bx].tolist()
                size, bits = _magnitude(block[0] - previous_dc[c])
                previous_dc[c] = block[0]
                writer.write(*dc_codes[size])
                if size:
                    writer.write(bits, size)
                run = 0
                for value in block[1:]:
                    if value == 0:
                        run += 1
                        continue
                    while run > 15:
                        writer.write(*ac_codes[0xF0])  # sixteen zeros
                        run -= 16
                    size, bits = _magnitude(value)
                    writer.write(*ac_codes[(run << 4) | size])
                    writer.write(bits, size)
                    run = 0
                if run:
                    writer.write(*ac_codes[0x00])  # end of block
    writer.flush()

    out = bytearray(b"\xFF\xD8")
    out += _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    for table_id in range(min(len(planes), 2)):
        out += _segment(0xDB, bytes([table_id]) + bytes(quant[table_id].reshape(64)[_ZIGZAG].tolist()))
    components = b"".join(
        bytes([c + 1, 0x11, min(c, 1)]) for c in range(len(planes)))
    out += _segment(0xC0, struct.pack(">BHHB", 8, height, width, len(planes)) + components)
    huffman = [(0x00, _DC_LUMA), (0x10, _AC_LUMA)]
    if len(planes) > 1:
        huffman += [(0x01, _DC_CHROMA), (0x11, _AC_CHROMA)]
    for class_and_id, (counts, symbols) in huffman:
        out += _segment(0xC4, bytes([class_and_id] + counts + symbols))
    selectors = b"".join(
        bytes([c + 1, 0x00 if c == 0 else 0x11]) for c in range(len(planes)))
    out += _segment(0xDA, bytes([len(planes)]) + selectors + b"\x00\x3F\x00")
    out += writer.out
    out += b"\xFF\xD9"
    return bytes(out)
