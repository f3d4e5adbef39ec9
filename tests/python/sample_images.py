"""Image files of the kinds users send, written from NumPy arrays without any
imaging library: PNG (every colour type and bit depth, interlaced or not,
chunk-level control for broken files), JPEG (baseline or progressive, grey,
YCbCr, RGB and Adobe CMYK/YCCK, any sampling factors, restart intervals), and
small GIF and BMP files; header-only PNG and JPEG pieces for the refusal
tests, and a synthetic photograph-like picture. Shared by every Python test
and by the fuzzing seed generator (fuzz/make_corpus.py), so every writer is
deterministic.
"""

import struct
import zlib

import numpy as np

# ---------------------------------------------------------------------------
# PNG

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# PNG colour types and the samples per pixel each one carries.
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
_PNG_CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}

# Adam7: (x start, y start, x step, y step) of each pass.
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
          (1, 0, 2, 2), (0, 1, 1, 2))


def png_chunk(kind, payload, crc=None):
    """One chunk; `crc` overrides the computed checksum (for broken files)."""
    if crc is None:
        crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)


def png_ihdr(width, height, bit_depth=8, color_type=RGB, interlace=0):
    return png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type,
                                          0, 0, interlace))


def png_header(width, height, bit_depth=8, color_type=RGB):
    """The signature and an IHDR chunk: the first 33 bytes of a PNG file."""
    return PNG_SIGNATURE + png_ihdr(width, height, bit_depth, color_type)


def _pack_row(samples, bit_depth):
    """A row of samples (1-D uint array) as PNG bytes for the given depth."""
    if bit_depth == 8:
        return samples.astype(np.uint8).tobytes()
    if bit_depth == 16:
        return samples.astype(">u2").tobytes()
    per_byte = 8 // bit_depth
    padded = np.zeros(-(-len(samples) // per_byte) * per_byte, dtype=np.uint16)
    padded[:len(samples)] = samples
    padded = padded.reshape(-1, per_byte)
    out = np.zeros(len(padded), dtype=np.uint16)
    for i in range(per_byte):
        out |= padded[:, i] << (8 - bit_depth * (i + 1))
    return out.astype(np.uint8).tobytes()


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


def png_scanlines(samples, bit_depth=8, color_type=RGB, interlace=0, filters=(0,)):
    """The filtered, uncompressed image data of a PNG: `samples` is (H, W) or
    (H, W, channels) holding values in the range of `bit_depth`. Row filters
    cycle through `filters`."""
    samples = np.asarray(samples)
    if samples.ndim == 2:
        samples = samples[:, :, None]
    height, width, channels = samples.shape
    assert channels == _PNG_CHANNELS[color_type]
    bpp = max(1, channels * bit_depth // 8)
    passes = _ADAM7 if interlace else ((0, 0, 1, 1),)
    out = bytearray()
    row_index = 0
    for x0, y0, dx, dy in passes:
        sub = samples[y0::dy, x0::dx]
        if sub.shape[0] == 0 or sub.shape[1] == 0:
            continue  # an empty pass has no rows at all, not even filter bytes
        prev = None
        for row in sub:
            raw = _pack_row(row.reshape(-1), bit_depth)
            kind = filters[row_index % len(filters)]
            row_index += 1
            out.append(kind)
            out += _filter_row(kind, raw, prev, bpp)
            prev = raw
    return bytes(out)


def png(samples, bit_depth=8, color_type=None, interlace=0, palette=None, trns=None,
        filters=(0, 1, 2, 3, 4), idat_parts=1, extra_chunks=(), level=6, pad_to=None):
    """A complete PNG. The colour type defaults from the channel count; a
    palette (list or array of (r, g, b)) makes it type 3 with `samples` as
    indices. With pad_to, a tEXt chunk right after IHDR grows the file to
    exactly that many bytes (decoders skip it)."""
    samples = np.asarray(samples)
    if color_type is None:
        if palette is not None:
            color_type = PALETTE
        else:
            channels = 1 if samples.ndim == 2 else samples.shape[2]
            color_type = {1: GREY, 2: GREY_ALPHA, 3: RGB, 4: RGBA}[channels]
    height, width = samples.shape[:2]
    data = zlib.compress(png_scanlines(samples, bit_depth, color_type, interlace, filters),
                         level)
    head = PNG_SIGNATURE + png_ihdr(width, height, bit_depth, color_type, interlace)
    body = b""
    for kind, payload in extra_chunks:
        body += png_chunk(kind, payload)
    if palette is not None:
        body += png_chunk(b"PLTE", bytes(np.asarray(palette, dtype=np.uint8).reshape(-1)))
    if trns is not None:
        body += png_chunk(b"tRNS", trns)
    step = -(-len(data) // idat_parts)
    for i in range(0, len(data), step):
        body += png_chunk(b"IDAT", data[i:i + step])
    body += png_chunk(b"IEND", b"")
    if pad_to is not None:
        fill = pad_to - len(head) - len(body) - len(png_chunk(b"tEXt", b"Comment\0"))
        if fill < 0:
            raise ValueError(f"PNG is already longer than {pad_to} bytes")
        body = png_chunk(b"tEXt", b"Comment\0" + b"x" * fill) + body
    return head + body


def png_chunks(data):
    """(offset, length, kind) of every chunk of a PNG, in file order."""
    chunks, p = [], 8
    while p + 8 <= len(data):
        length = struct.unpack(">I", data[p:p + 4])[0]
        chunks.append((p, length, data[p + 4:p + 8]))
        p += 12 + length
    return chunks


# ---------------------------------------------------------------------------
# JPEG

_LUMA_QUANT = np.array([
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]).reshape(8, 8)
_CHROMA_QUANT = np.full((8, 8), 99)
_CHROMA_QUANT[:4, :4] = [[17, 18, 24, 47], [18, 21, 26, 66], [24, 26, 56, 99],
                         [47, 66, 99, 99]]


def _zigzag():
    order = sorted(((y, x) for y in range(8) for x in range(8)),
                   key=lambda p: (p[0] + p[1], p[0] if (p[0] + p[1]) % 2 else p[1]))
    return [y * 8 + x for y, x in order]


ZIGZAG = _zigzag()  # ZIGZAG[k] = natural (row-major) index of zigzag position k

_DCT = np.array([[(np.sqrt(0.125) if u == 0 else 0.5) * np.cos((2 * x + 1) * u * np.pi / 16)
                  for x in range(8)] for u in range(8)])


def _scaled_quant(base, quality):
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    return np.clip((base * scale + 50) // 100, 1, 255).astype(np.int64)


def _category(value):
    return int(abs(value)).bit_length()


def _extra_bits(value, size):
    return value if value >= 0 else value + (1 << size) - 1


def huffman_table(counts):
    """(bits[1..16], symbols) of an optimal length-limited table for the
    symbol counts: Huffman merging, then codes longer than 16 bits moved up
    the tree as JPEG encoders usually do."""
    freq = [0] * 257
    for symbol, count in counts.items():
        freq[symbol] = count
    freq[256] = 1  # reserves the all-ones code
    codesize, others = [0] * 257, [-1] * 257
    while True:
        c1 = c2 = -1
        for i in range(257):
            if freq[i] and (c1 < 0 or freq[i] <= freq[c1]):
                c1 = i
        for i in range(257):
            if freq[i] and i != c1 and (c2 < 0 or freq[i] <= freq[c2]):
                c2 = i
        if c2 < 0:
            break
        freq[c1] += freq[c2]
        freq[c2] = 0
        codesize[c1] += 1
        while others[c1] >= 0:
            c1 = others[c1]
            codesize[c1] += 1
        others[c1] = c2
        codesize[c2] += 1
        while others[c2] >= 0:
            c2 = others[c2]
            codesize[c2] += 1
    bits = [0] * 40
    for size in codesize:
        if size:
            bits[size] += 1
    for i in range(39, 16, -1):
        while bits[i] > 0:
            j = i - 2
            while bits[j] == 0:
                j -= 1
            bits[i] -= 2
            bits[i - 1] += 1
            bits[j + 1] += 2
            bits[j] -= 1
    i = 16
    while bits[i] == 0:
        i -= 1
    bits[i] -= 1  # drop the reserved symbol
    symbols = [s for size in range(1, 40) for s in range(256) if codesize[s] == size]
    return bits[1:17], symbols


def _huffman_codes(bits, symbols):
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.acc >> self.count) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)  # byte stuffing
        self.acc &= (1 << self.count) - 1

    def flush(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)  # pad with ones


def _segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(pixels, quality=75, progressive=False, sampling=None, restart_interval=0,
         adobe_transform=None, jfif=None, rgb_ids=False, sof=None, dc_refine=False,
         coefficient_scale=1, separate_scans=False):
    """A JPEG of `pixels` ((H, W) grey, (H, W, 3) RGB or (H, W, 4) CMYK).

    sampling: (h, v) per component, default 2x2 luma with 1x1 chroma for RGB.
    progressive: SOF2 with a DC scan (successive approximation when
    dc_refine), then AC scans that each carry one band of coefficients of
    one component, EOB runs included.
    adobe_transform: writes an Adobe APP14 segment with this transform (0:
    RGB/CMYK as stored, 1: YCbCr, 2: YCCK); the JFIF segment is then left
    out unless `jfif` asks for it. RGB is stored untransformed when rgb_ids or
    adobe_transform == 0. Four-channel input holds ink amounts (CMYK), which
    are stored inverted, as Adobe does.
    coefficient_scale multiplies every quantised coefficient (large values
    reach the widest Huffman categories).
    separate_scans: a sequential JPEG with one scan per component instead of
    one interleaved scan.
    """
    pixels = np.asarray(pixels, dtype=np.float64)
    if jfif is None:
        jfif = adobe_transform is None and not rgb_ids
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    height, width, ncomp = pixels.shape
    if ncomp == 3 and not rgb_ids and adobe_transform != 0:
        r, g, b = pixels[..., 0], pixels[..., 1], pixels[..., 2]
        pixels = np.stack([0.299 * r + 0.587 * g + 0.114 * b,
                           -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                           0.5 * r - 0.418688 * g - 0.081312 * b + 128], axis=2)
    if ncomp == 4:
        # Ink amounts in; Adobe stores them inverted, and YCCK is the YCbCr
        # transform of the (uninverted) CMY ink with K inverted.
        if adobe_transform == 2:
            c, m, y = pixels[..., 0], pixels[..., 1], pixels[..., 2]
            pixels = np.stack([0.299 * c + 0.587 * m + 0.114 * y,
                               -0.168736 * c - 0.331264 * m + 0.5 * y + 128,
                               0.5 * c - 0.418688 * m - 0.081312 * y + 128,
                               255.0 - pixels[..., 3]], axis=2)
        else:
            pixels = 255.0 - pixels
    if sampling is None:
        sampling = [(2, 2), (1, 1), (1, 1)] if ncomp == 3 and not rgb_ids else [(1, 1)] * ncomp
    hmax = max(h for h, _ in sampling)
    vmax = max(v for _, v in sampling)
    mcux = -(-width // (8 * hmax))
    mcuy = -(-height // (8 * vmax))
    quant = [_scaled_quant(_LUMA_QUANT, quality), _scaled_quant(_CHROMA_QUANT, quality)]
    qsel = [0] + [1] * (ncomp - 1) if ncomp == 3 else [0] * ncomp

    # Quantised coefficients per component, in zigzag order, over the padded
    # block grid of the interleaved MCUs.
    coefs = []
    comp_blocks = []  # (blocks across, blocks down) of the component's own area
    for c, (h, v) in enumerate(sampling):
        cw = -(-width * h // hmax)
        ch = -(-height * v // vmax)
        comp_blocks.append((-(-cw // 8), -(-ch // 8)))
        plane = pixels[..., c]
        fy, fx = vmax // v, hmax // h
        ph, pw = -(-height // fy) * fy, -(-width // fx) * fx
        plane = np.pad(plane, ((0, ph - height), (0, pw - width)), mode="edge")
        plane = plane.reshape(ph // fy, fy, pw // fx, fx).mean(axis=(1, 3))
        bw, bh = mcux * h, mcuy * v
        plane = np.pad(plane, ((0, bh * 8 - plane.shape[0]), (0, bw * 8 - plane.shape[1])),
                       mode="edge") - 128.0
        blocks = plane.reshape(bh, 8, bw, 8).transpose(0, 2, 1, 3)
        dct = np.einsum("ux,abxy,vy->abuv", _DCT, blocks, _DCT)
        q = np.round(dct / quant[qsel[c]]).astype(np.int64) * coefficient_scale
        q = np.clip(q, -1023, 1023)
        coefs.append(q.reshape(bh, bw, 64)[:, :, ZIGZAG])

    if progressive:
        dc_shift = 1 if dc_refine else 0
        scans = [(list(range(ncomp)), 0, 0, 0, dc_shift)]
        if dc_refine:
            scans.append((list(range(ncomp)), 0, 0, 1, 0))
        for c in range(ncomp):
            scans += [([c], 1, 5, 0, 0), ([c], 6, 63, 0, 0)]
    elif separate_scans:
        scans = [([c], 0, 63, 0, 0) for c in range(ncomp)]
    else:
        scans = [(list(range(ncomp)), 0, 63, 0, 0)]

    out = bytearray(b"\xFF\xD8")
    if jfif:
        out += _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    if adobe_transform is not None:
        out += _segment(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, adobe_transform))
    for t in sorted(set(qsel)):
        out += _segment(0xDB, bytes([t]) + bytes(quant[t].reshape(-1)[ZIGZAG].tolist()))
    ids = [ord(ch) for ch in "RGB"] if rgb_ids and ncomp == 3 else list(range(1, ncomp + 1))
    frame = struct.pack(">BHHB", 8, height, width, ncomp)
    for c in range(ncomp):
        frame += bytes([ids[c], sampling[c][0] << 4 | sampling[c][1], qsel[c]])
    out += _segment(sof if sof is not None else (0xC2 if progressive else 0xC0), frame)
    if restart_interval:
        out += _segment(0xDD, struct.pack(">H", restart_interval))

    for comps, ss, se, ah, al in scans:
        out += _scan(coefs, comps, ss, se, ah, al, sampling, comp_blocks, mcux, mcuy,
                     restart_interval, ids)
    return bytes(out + b"\xFF\xD9")


def _scan_units(comps, sampling, comp_blocks, mcux, mcuy):
    """The MCUs of a scan, each a list of (component, block row, block col)."""
    if len(comps) == 1:
        c = comps[0]
        bw, bh = comp_blocks[c]
        return [[(c, y, x)] for y in range(bh) for x in range(bw)]
    units = []
    for my in range(mcuy):
        for mx in range(mcux):
            unit = []
            for c in comps:
                h, v = sampling[c]
                unit += [(c, my * v + y, mx * h + x) for y in range(v) for x in range(h)]
            units.append(unit)
    return units


def _scan(coefs, comps, ss, se, ah, al, sampling, comp_blocks, mcux, mcuy, restart,
          ids):
    """One scan (DHT, SOS and entropy-coded data). Symbols are gathered
    first so the Huffman tables can be fitted to them."""
    units = _scan_units(comps, sampling, comp_blocks, mcux, mcuy)
    # Each event: ("dc"|"ac", component, symbol, extra value, extra length),
    # ("bits", value, length) or ("restart", n).
    events = []
    pred = {c: 0 for c in comps}
    eobrun = 0

    def flush_eobrun(c):
        nonlocal eobrun
        if eobrun:
            r = eobrun.bit_length() - 1
            events.append(("ac", c, r << 4, eobrun - (1 << r), r))
            eobrun = 0

    for i, unit in enumerate(units):
        if restart and i and i % restart == 0:
            if ss > 0:
                flush_eobrun(unit[0][0])
            events.append(("restart", (i // restart - 1) % 8))
            pred = {c: 0 for c in comps}
        for c, by, bx in unit:
            block = coefs[c][by, bx]
            if ss == 0:
                if ah:  # DC refinement: the next bit, raw
                    events.append(("bits", (int(block[0]) >> al) & 1, 1))
                    continue
                value = int(block[0]) >> al
                diff = value - pred[c]
                pred[c] = value
                size = _category(diff)
                events.append(("dc", c, size, _extra_bits(diff, size), size))
                if se == 0:
                    continue
            band = [int(x) for x in block[max(ss, 1):se + 1]]
            last = max((k for k, x in enumerate(band) if x), default=-1)
            if last >= 0 and ss > 0:
                flush_eobrun(c)
            run = 0
            for x in band[:last + 1]:
                if x == 0:
                    run += 1
                    continue
                while run > 15:
                    events.append(("ac", c, 0xF0, 0, 0))
                    run -= 16
                size = _category(x)
                events.append(("ac", c, run << 4 | size, _extra_bits(x, size), size))
                run = 0
            if last < len(band) - 1:
                if ss > 0:
                    eobrun += 1
                    if eobrun == 0x7FFF:
                        flush_eobrun(c)
                else:
                    events.append(("ac", c, 0x00, 0, 0))
    if ss > 0 and units:
        flush_eobrun(units[-1][0][0])

    # The first component of the scan gets tables 0, the others share tables
    # 1 (baseline decoders accept no more than two of each class).
    slot_of = {c: min(i, 1) for i, c in enumerate(comps)}
    tables = {}
    for kind in ("dc", "ac"):
        for slot in sorted(set(slot_of.values())):
            counts = {}
            for e in events:
                if e[0] == kind and slot_of[e[1]] == slot:
                    counts[e[2]] = counts.get(e[2], 0) + 1
            if counts:
                tables[kind, slot] = huffman_table(counts)
    out = bytearray()
    for (kind, slot), (bits, symbols) in sorted(tables.items()):
        out += _segment(0xC4, bytes([(0 if kind == "dc" else 16) | slot]) + bytes(bits)
                        + bytes(symbols))
    header = bytes([len(comps)])
    for c in comps:
        header += bytes([ids[c], slot_of[c] << 4 | slot_of[c]])
    out += _segment(0xDA, header + bytes([ss, se, ah << 4 | al]))
    codes = {key: _huffman_codes(*table) for key, table in tables.items()}
    w = _BitWriter()
    for e in events:
        if e[0] == "restart":
            w.flush()
            out += w.out
            w.out = bytearray()
            out += bytes([0xFF, 0xD0 + e[1]])
        elif e[0] == "bits":
            w.put(e[1], e[2])
        else:
            code, length = codes[e[0], slot_of[e[1]]][e[2]]
            w.put(code, length)
            if e[4]:
                w.put(e[3], e[4])
    w.flush()
    return bytes(out + w.out)


def jpeg_header(width, height):
    """The start of a baseline JPEG: SOI, a JFIF APP0 segment and an SOF0
    frame header declaring width x height with three components; no tables
    and no scan follow."""
    components = b"\x01\x11\x00\x02\x11\x01\x03\x11\x01"
    return (b"\xFF\xD8" + _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + _segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + components))


def jpeg_segments(data):
    """(offset, marker) of every marker segment up to the first SOS."""
    out, p = [], 2
    while p + 4 <= len(data) and data[p] == 0xFF:
        marker = data[p + 1]
        out.append((p, marker))
        if marker == 0xDA:
            break
        p += 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
    return out


def jpeg_scan_data_offset(data):
    """Offset of the first byte of entropy-coded data of the first scan."""
    p, marker = jpeg_segments(data)[-1]
    assert marker == 0xDA
    return p + 2 + struct.unpack(">H", data[p + 2:p + 4])[0]


def jpeg_keep_scans(data, count):
    """The JPEG cut after its first `count` scans, with the end marker added:
    components or refinements the later scans carried are then missing."""
    p = 2
    for _ in range(count):
        p = data.index(b"\xFF\xDA", p)
        p += 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
        while not (data[p] == 0xFF and data[p + 1] != 0 and not 0xD0 <= data[p + 1] <= 0xD7):
            p += 1
    return data[:p] + b"\xFF\xD9"


# ---------------------------------------------------------------------------
# Pictures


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


# ---------------------------------------------------------------------------
# Other formats users send by mistake


def gif(indices, palette):
    """A GIF89a of palette indices (values < 4) with a 4-colour table. The
    LZW stream sends a clear code every two codes, so all codes stay 3 bits."""
    indices = np.asarray(indices, dtype=np.uint8)
    height, width = indices.shape
    table = bytes(np.asarray(palette, dtype=np.uint8).reshape(-1))
    table = table.ljust(12, b"\0")[:12]
    codes = []
    for i, value in enumerate(indices.reshape(-1)):
        if i % 2 == 0:
            codes.append(4)  # clear
        codes.append(int(value))
    codes.append(5)  # end of information
    acc, nbits, stream = 0, 0, bytearray()
    for code in codes:
        acc |= code << nbits
        nbits += 3
        while nbits >= 8:
            stream.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        stream.append(acc & 0xFF)
    blocks = b"".join(bytes([len(stream[i:i + 255])]) + bytes(stream[i:i + 255])
                      for i in range(0, len(stream), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0) + table
            + b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02" + blocks
            + b"\x00\x3B")


def bmp(rgb):
    """A bottom-up 24-bit BMP."""
    rgb = np.asarray(rgb, dtype=np.uint8)
    height, width, _ = rgb.shape
    row = -(-width * 3 // 4) * 4
    pixels = bytearray()
    for y in range(height - 1, -1, -1):
        pixels += rgb[y, :, ::-1].tobytes().ljust(row, b"\0")
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835,
                         2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + len(pixels), 0, 0, 54) + header + pixels


# ---------------------------------------------------------------------------
# Hostile files that no encoder writes on purpose; each targets a decoder
# weakness of a known class.


class _DeflateBits:
    """Deflate's bit order: values LSB first, Huffman codes MSB first."""

    def __init__(self):
        self.out, self.acc, self.bits = bytearray(), 0, 0

    def put(self, value, count):
        self.acc |= value << self.bits
        self.bits += count
        while self.bits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.bits -= 8

    def code(self, value, count):
        self.put(int(f"{value:0{count}b}"[::-1], 2), count)

    def flush(self):
        if self.bits:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def _fixed_literal(w, byte):
    if byte < 144:
        w.code(0x30 + byte, 8)
    else:
        w.code(0x190 + byte - 144, 9)


def png_distance_zero_interlaced(width=16, height=16):
    """An Adam7 RGB PNG whose deflate stream, after one literal row, copies
    the rest of the image from distance code 30, which deflate leaves
    undefined: a decoder that maps it to a distance of 0 copies bytes it
    never wrote (on one old decoder, pixels of an earlier image). zlib
    refuses the stream."""
    raw_length = len(png_scanlines(np.zeros((height, width, 3), np.uint8), interlace=1))
    w = _DeflateBits()
    w.put(1, 1)  # final block
    w.put(1, 2)  # fixed Huffman codes
    for byte in b"\x00\x10\x20\x30":
        _fixed_literal(w, byte)
    remaining = raw_length - 4
    while remaining > 0:
        w.code(0b11000101, 8)  # length code 285: 258 bytes
        w.code(30, 5)  # distance code 30: undefined
        remaining -= 258
    w.code(0, 7)  # end of block
    stream = b"\x78\x01" + w.flush() + b"\x00\x00\x00\x01"
    return (PNG_SIGNATURE + png_ihdr(width, height, interlace=1) + png_chunk(b"IDAT", stream)
            + png_chunk(b"IEND", b""))


def png_inflate_bomb(inflated_bytes, width=1, height=1):
    """A valid RGB PNG of width x height whose zlib stream goes on, after the
    image's own bytes, with `inflated_bytes` of zeros in full-flushed pieces:
    about 1 KB of file per MiB inflated, and no work to build. A decoder that
    inflates the whole stream spends time (and, if it buffers, memory) in
    proportion to `inflated_bytes`, not to the picture."""
    piece = 1 << 20
    image = png_scanlines(np.full((height, width, 3), 128, np.uint8))
    z = zlib.compressobj(9)
    head = z.compress(image) + z.flush(zlib.Z_FULL_FLUSH)
    # After a full flush the compressor forgets its history, so every piece
    # of zeros compresses to the same bytes.
    block = z.compress(bytes(piece)) + z.flush(zlib.Z_FULL_FLUSH)
    count = inflated_bytes // piece
    tail = z.flush(zlib.Z_FINISH)[:-4]  # final empty block; checksum recomputed
    adler = zlib.adler32(image)
    a, b = adler & 0xFFFF, adler >> 16
    total_zeros = count * piece
    b = (b + a * total_zeros) % 65521
    stream = head + block * count + tail + struct.pack(">I", (b << 16) | a)
    return (PNG_SIGNATURE + png_ihdr(width, height) + png_chunk(b"IDAT", stream)
            + png_chunk(b"IEND", b""))


def jpeg_many_scans(scans, size=8):
    """A progressive grey JPEG whose last refinement scan is repeated until
    the file holds `scans` scans. Each repeat is a dozen bytes and revisits
    every coefficient of the image, so a decoder without a scan limit spends
    time in proportion to scans x pixels."""
    grey = np.full((size, size), 100, np.uint8)
    grey[::2, ::2] = 160
    data = jpeg(grey, 80, progressive=True, dc_refine=True)
    last = data.rindex(b"\xFF\xDA")
    end = data.rindex(b"\xFF\xD9")
    have = data.count(b"\xFF\xDA")
    return data[:end] + data[last:end] * max(scans - have, 0) + data[end:]
