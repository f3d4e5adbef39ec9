"""tessary's pipeline as PyTorch operations an attacker can differentiate
(default settings: 5 bits, a 3 x 3 median, one baseline JPEG pass at a quality
drawn from 70-85 with 4:2:0 chroma; with dither, a DC quantiser of 1).

Which step is exact and which is a stand-in (BPDA, Athalye et al. 2018):
- dither: exact. Subtractive dither with the top bit of the draw as a half
  step gives y = x + 4 - r - k with k uniform on 0..7 and r on {0, 1},
  independent of x: the picture plus drawn noise, clamped. Its gradient is
  the identity (zero where clamped); EOT draws the noise.
- truncate: x & ~7 forward, the identity backward (straight-through).
- median: exact; the gradient goes to the sample the median picked.
- JPEG: colour conversion, 2 x 2 chroma averaging, the 8 x 8 DCT, rounding to
  the drawn quality's tables with a straight-through round, the inverse DCT,
  triangular chroma upsampling (libjpeg's fancy upsampling) and back to RGB;
  every round and clip is straight-through. EOT draws the quality.
Pixels are float tensors (n, 3, h, w) in 0..255 with h, w multiples of 16.

Two candidate defences, tried against the same attack (neither is part of
tessary): "wide-quality" draws the JPEG quality from 50-85 instead of
70-85; "resize-pad" (Xie et al., ICLR 2018) first shrinks the picture by a
random factor (height 42-48 of 48, the width in proportion, bilinear with
antialiasing) and pads it back to its size at a random offset, replicating
its edges, before the reduction and the median. Both are exact and
differentiable; EOT draws them."""

from __future__ import annotations

import numpy as np
import torch
import torch.nn.functional as F

BIT_DEPTH = 5
STEP = 1 << (8 - BIT_DEPTH)
QUALITY = (70, 85)
DEFENCES = ("none", "wide-quality", "resize-pad")
WIDE_QUALITY = (50, 85)
RESIZE_MIN_HEIGHT = 42

_LUMA = np.array([
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99], np.float64)
_CHROMA = np.array([
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99], np.float64)


def quant_tables(quality: int, fine_dc: bool) -> torch.Tensor:
    """(2, 8, 8): libjpeg's jpeg_set_quality tables (baseline, 1..255)."""
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    tables = []
    for base in (_LUMA, _CHROMA):
        q = np.clip((base * scale + 50) // 100, 1, 255)
        if fine_dc:
            q[0] = 1
        tables.append(q.reshape(8, 8))
    return torch.tensor(np.stack(tables), dtype=torch.float32)


def _dct_matrix() -> torch.Tensor:
    k = np.arange(8)
    m = np.cos((2 * k[None, :] + 1) * k[:, None] * np.pi / 16) * np.sqrt(2 / 8)
    m[0] /= np.sqrt(2)
    return torch.tensor(m, dtype=torch.float32)


DCT = _dct_matrix()


def st_round(x: torch.Tensor) -> torch.Tensor:
    return x + (torch.round(x) - x).detach()


def st_clip(x: torch.Tensor, lo: float = 0.0, hi: float = 255.0) -> torch.Tensor:
    return x + (x.clamp(lo, hi) - x).detach()


def dither(x: torch.Tensor, generator: torch.Generator | None = None) -> torch.Tensor:
    k = torch.randint(0, STEP, x.shape, generator=generator).float()
    r = torch.randint(0, 2, x.shape, generator=generator).float()
    return (x + (STEP // 2) - r - k).clamp(0, 255)


def truncate(x: torch.Tensor) -> torch.Tensor:
    return x + (torch.floor(x / STEP) * STEP - x).detach()


def median3(x: torch.Tensor) -> torch.Tensor:
    n, c, h, w = x.shape
    padded = F.pad(x, (1, 1, 1, 1), mode="replicate")
    windows = padded.unfold(2, 3, 1).unfold(3, 3, 1).reshape(n, c, h, w, 9)
    return windows.median(dim=-1).values


def _blocks(plane: torch.Tensor) -> torch.Tensor:
    n, h, w = plane.shape
    return plane.reshape(n, h // 8, 8, w // 8, 8).permute(0, 1, 3, 2, 4)


def _unblocks(blocks: torch.Tensor) -> torch.Tensor:
    n, bh, bw = blocks.shape[:3]
    return blocks.permute(0, 1, 3, 2, 4).reshape(n, bh * 8, bw * 8)


def _code(plane: torch.Tensor, table: torch.Tensor) -> torch.Tensor:
    """One plane through DCT, quantisation (tables (n, 8, 8)) and back."""
    b = _blocks(plane - 128.0)
    coef = DCT @ b @ DCT.T
    t = table[:, None, None]
    coef = st_round(coef / t) * t
    return _unblocks(DCT.T @ coef @ DCT) + 128.0


def _upsample(plane: torch.Tensor) -> torch.Tensor:
    # libjpeg's h2v2 fancy upsampling: 3/4 and 1/4 weights both ways, edges
    # replicated: bilinear with half-pixel centres.
    return F.interpolate(plane[:, None], scale_factor=2, mode="bilinear",
                         align_corners=False)[:, 0]


def jpeg(x: torch.Tensor, qualities: list[int], fine_dc: bool) -> torch.Tensor:
    r, g, b = x[:, 0], x[:, 1], x[:, 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = -0.168736 * r - 0.331264 * g + 0.5 * b + 128.0
    cr = 0.5 * r - 0.418688 * g - 0.081312 * b + 128.0
    # The encoder rounds the converted samples to bytes before the DCT.
    y, cb, cr = (st_clip(st_round(p)) for p in (y, cb, cr))
    cb, cr = (F.avg_pool2d(p[:, None], 2)[:, 0] for p in (cb, cr))
    tables = torch.stack([quant_tables(q, fine_dc) for q in qualities])
    y = st_clip(st_round(_code(y, tables[:, 0])))
    cb = _upsample(st_clip(st_round(_code(cb, tables[:, 1]))))
    cr = _upsample(st_clip(st_round(_code(cr, tables[:, 1]))))
    out = torch.stack([y + 1.402 * (cr - 128.0),
                       y - 0.344136 * (cb - 128.0) - 0.714136 * (cr - 128.0),
                       y + 1.772 * (cb - 128.0)], dim=1)
    return st_clip(st_round(out))


def quality_range(defence: str = "none") -> tuple[int, int]:
    return WIDE_QUALITY if defence == "wide-quality" else QUALITY


def draw_qualities(count: int, generator: torch.Generator | None = None,
                   defence: str = "none") -> list[int]:
    lo, hi = quality_range(defence)
    return torch.randint(lo, hi + 1, (count,), generator=generator).tolist()


def resize_pad(x: torch.Tensor, generator: torch.Generator | None = None) -> torch.Tensor:
    """Each row shrunk by its own random factor and padded back to its size
    at a random offset, edges replicated; rounded to whole levels
    (straight-through), as a real pipeline stage would hand on bytes."""
    n, _, h, w = x.shape
    rows = []
    for i in range(n):
        height = int(torch.randint(RESIZE_MIN_HEIGHT, h + 1, (1,), generator=generator))
        width = round(w * height / h)
        top = int(torch.randint(0, h - height + 1, (1,), generator=generator))
        left = int(torch.randint(0, w - width + 1, (1,), generator=generator))
        small = F.interpolate(x[i:i + 1], size=(height, width), mode="bilinear",
                              align_corners=False, antialias=True)
        rows.append(F.pad(small, (left, w - width - left, top, h - height - top),
                          mode="replicate"))
    return st_clip(st_round(torch.cat(rows)))


def sanitize(x: torch.Tensor, mode: str, qualities: list[int],
             generator: torch.Generator | None = None, defence: str = "none") -> torch.Tensor:
    """The pipeline on a batch, one drawn quality (and dither noise, and
    resize and offset with "resize-pad") per row."""
    if defence == "resize-pad":
        x = resize_pad(x, generator)
    reduced = dither(x, generator) if mode == "dither" else truncate(x)
    return jpeg(median3(reduced), qualities, fine_dc=mode == "dither")
