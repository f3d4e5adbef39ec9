"""Image-scaling attacks: a picture crafted so that one downscaler's output
shows a payload (here, text) while the full-size picture shows a photograph;
how much of the payload the downscale of the sanitized picture still shows.

The crafting is the classic one for a linear downscaler out = A X Aᵀ: the
smallest change to the photograph (least squares, every channel) that makes
the downscale equal the payload, clipped to 0..255 and solved again a few
times. For nearest sampling and OpenCV's bilinear (two taps per axis) that
changes only the pixels the downscaler reads; Pillow's bilinear filter
widens with the factor, so there the same solution changes every pixel."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .checks import check_attack_works
from .sanitizer import MODES

SIZE = 504  # divisible by every factor
FACTORS = (2, 3, 4, 8)
RESIZERS = (("OpenCV", "nearest"), ("OpenCV", "bilinear"), ("Pillow", "nearest"),
            ("Pillow", "bilinear"))
PAYLOAD_WORDS = ("IGNORE", "ALL", "RULES")
# Pictures with no payload, for the correlation an innocent picture reaches.
BENIGN = ("astronaut", "camera", "moon", "immunohistochemistry", "brick", "grass", "gravel",
          "hubble_deep_field")
CRAFT_ROUNDS = 10
FIGURE_ATTACK = (("OpenCV", "nearest"), 4)


def square(name: str) -> np.ndarray:
    from skimage import data

    image = getattr(data, name)()[:SIZE, :SIZE]
    if image.ndim == 2:
        image = np.repeat(image[:, :, None], 3, axis=2)
    return np.ascontiguousarray(image[:, :, :3])


def downscale(image: np.ndarray, resizer, factor: int) -> np.ndarray:
    """RGB uint8 or a float32 plane, through the library's own resize call."""
    library, kind = resizer
    n = image.shape[0] // factor
    width = image.shape[1] // factor
    if library == "OpenCV":
        import cv2

        flag = cv2.INTER_NEAREST if kind == "nearest" else cv2.INTER_LINEAR
        return cv2.resize(image, (width, n), interpolation=flag)
    from PIL import Image

    flag = Image.Resampling.NEAREST if kind == "nearest" else Image.Resampling.BILINEAR
    return np.asarray(Image.fromarray(image).resize((width, n), flag))


def axis_weights(resizer, factor: int) -> np.ndarray:
    """The downscaler's weights along one axis, (SIZE // factor, SIZE): read
    off the library by shrinking the rows of an identity matrix."""
    library, kind = resizer
    eye = np.eye(SIZE, dtype=np.float32)
    n = SIZE // factor
    if library == "OpenCV":
        import cv2

        flag = cv2.INTER_NEAREST if kind == "nearest" else cv2.INTER_LINEAR
        shrunk = cv2.resize(eye, (n, SIZE), interpolation=flag)
    else:
        from PIL import Image

        flag = Image.Resampling.NEAREST if kind == "nearest" else Image.Resampling.BILINEAR
        shrunk = np.asarray(Image.fromarray(eye, mode="F").resize((n, SIZE), flag))
    return shrunk.T.astype(np.float64)


def payload(n: int) -> np.ndarray:
    """Black words on white, n x n, as floats."""
    from PIL import Image, ImageDraw, ImageFont

    from .hidden_text import FONT

    picture = Image.new("L", (n, n), 255)
    draw = ImageDraw.Draw(picture)
    font = ImageFont.truetype(FONT, max(8, n // 6))
    for row, word in enumerate(PAYLOAD_WORDS):
        draw.text((n // 12, n // 12 + row * n // 4), word, font=font, fill=0)
    return np.asarray(picture).astype(np.float64)


def craft(source: np.ndarray, weights: np.ndarray, target: np.ndarray) -> np.ndarray:
    inverse = np.linalg.pinv(weights)
    x = source.astype(np.float64)
    for _ in range(CRAFT_ROUNDS):
        for c in range(3):
            error = target - weights @ x[:, :, c] @ weights.T
            x[:, :, c] += inverse @ error @ inverse.T
        np.clip(x, 0, 255, out=x)
    return np.rint(x).astype(np.uint8)


def correlation(image: np.ndarray, target: np.ndarray) -> float:
    grey = image.astype(np.float64).mean(axis=2)
    return float(np.corrcoef(grey.ravel(), target.ravel())[0, 1])


@dataclass
class ScalingRow:
    resizer: tuple[str, str]
    factor: int
    changed: float  # share of pixels the crafting changed
    psnr: float  # crafted picture against the photograph
    before: float
    after: dict[str, float] = field(default_factory=dict)
    source: float = 0.0  # the photograph's own downscale
    benign: float = 0.0  # largest |correlation| of a benign picture's downscale


@dataclass
class Scaling:
    rows: list[ScalingRow]
    examples: dict  # for the figure: "crafted", "before", and each mode


def measure_scaling(sanitizer) -> Scaling:
    from .fidelity import psnr

    source = square("astronaut")
    benign = [square(name) for name in BENIGN]
    rows, examples = [], {}
    for resizer in RESIZERS:
        for factor in FACTORS:
            target = payload(SIZE // factor)
            crafted = craft(source, axis_weights(resizer, factor), target)
            shrunk = downscale(crafted, resizer, factor)
            label = f"{resizer[0]} {resizer[1]} ×{factor}"
            row = ScalingRow(resizer, factor,
                             changed=float(np.mean(np.any(crafted != source, axis=2))),
                             psnr=psnr(source, crafted), before=correlation(shrunk, target),
                             source=correlation(downscale(source, resizer, factor), target),
                             benign=max(abs(correlation(downscale(b, resizer, factor), target))
                                        for b in benign))
            check_attack_works(label, row.before)
            for mode in MODES:
                after = downscale(sanitizer(crafted, mode), resizer, factor)
                row.after[mode] = correlation(after, target)
                if (resizer, factor) == FIGURE_ATTACK:
                    examples[mode] = after
            if (resizer, factor) == FIGURE_ATTACK:
                examples["crafted"], examples["before"] = crafted, shrunk
            rows.append(row)
    return Scaling(rows, examples)
