"""The implementations bench/compare times: bytes in, H × W × 3 RGB out.

Every one does the same transformation: decode to RGB, keep the top 5 bits
of each sample, 3 × 3 median, JPEG at quality 80, decode. Ours runs with
jpeg_quality_lo = jpeg_quality_hi = 80 so that its quality is not drawn at
random.
"""

from __future__ import annotations

import functools
import io
import warnings
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import tessary_ext

try:
    from PIL import Image, ImageFilter
except ImportError:
    Image = ImageFilter = None
try:
    import cv2
except ImportError:
    cv2 = None

QUALITY = 80
BITS = 5
MASK = 0xFF & ~((1 << (8 - BITS)) - 1)  # 0xF8


def ours(data: bytes) -> np.ndarray:
    return tessary_ext.sanitize_bytes(
        data, bit_depth=BITS, jpeg_quality_lo=QUALITY, jpeg_quality_hi=QUALITY
    )


def pillow_numpy(data: bytes) -> np.ndarray:
    rgb = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
    smoothed = Image.fromarray(rgb & MASK).filter(ImageFilter.MedianFilter(3))
    jpeg = io.BytesIO()
    smoothed.save(jpeg, format="JPEG", quality=QUALITY)
    return np.asarray(Image.open(jpeg).convert("RGB"))


def opencv(data: bytes) -> np.ndarray:
    # OpenCV works in BGR; masking, the median and JPEG do not care, so the
    # channels are swapped back once at the end.
    bgr = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    bgr = cv2.bitwise_and(bgr, (MASK, MASK, MASK, 0))  # a bare int would mask blue only
    bgr = cv2.medianBlur(bgr, 3)
    ok, jpeg = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
    if not ok:
        raise RuntimeError("cv2.imencode failed")
    return cv2.cvtColor(cv2.imdecode(jpeg, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


@functools.cache
def _art_preprocessors():
    with warnings.catch_warnings():  # ART warns when PyTorch is absent
        warnings.simplefilter("ignore")
        from art.defences.preprocessor import FeatureSqueezing, JpegCompression, SpatialSmoothing
    return (
        FeatureSqueezing(clip_values=(0, 255), bit_depth=BITS),
        SpatialSmoothing(window_size=3, channels_first=False, clip_values=(0, 255)),
        JpegCompression(clip_values=(0, 255), quality=QUALITY, channels_first=False),
    )


def art(data: bytes) -> np.ndarray:
    # ART has no decoder: it takes decoded pixels as a float batch (N, H, W, C),
    # here from Pillow. FeatureSqueezing keeps 5 bits its own way: it rounds
    # to 32 levels spaced 255/31 apart, where we truncate to multiples of 8.
    batch = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), np.float32)[np.newaxis]
    for preprocessor in _art_preprocessors():
        batch, _ = preprocessor(batch)
    return batch[0]


@dataclass(frozen=True)
class Impl:
    key: str
    label: str
    run: Callable[[bytes], np.ndarray]
    package: str  # distribution whose absence makes the peer unavailable


IMPLS = [
    Impl("ours", "tessary", ours, "numpy"),
    Impl("pillow", "Pillow + NumPy", pillow_numpy, "pillow"),
    Impl("opencv", "OpenCV", opencv, "opencv-python-headless"),
    Impl("art", "ART", art, "adversarial-robustness-toolbox"),
]


def by_key(key: str) -> Impl:
    return next(impl for impl in IMPLS if impl.key == key)


def peers_of(impls: list[Impl]) -> list[Impl]:
    return [impl for impl in impls if impl.key != "ours"]


def available(impl: Impl) -> bool:
    if impl.key in ("pillow", "art") and Image is None:
        return False
    if impl.key == "opencv" and cv2 is None:
        return False
    if impl.key == "art":
        try:
            _art_preprocessors()
        except ImportError:
            return False
    return True
