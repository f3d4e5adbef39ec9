"""Text under transparency: black words on white in the colour channels of
pixels a viewer does not see (alpha 0), or at alpha 4/255. A viewer shows a
blank or nearly blank picture; a decoder that ignores alpha shows the text.
Sanitized with alpha="composite" (the default) and alpha="drop"."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .hidden_text import WORDS, Masks
from .ocr import Reader
from .sanitizer import MODES

LAYERS = {"fully transparent": 0, "alpha 4/255": 4}  # the text pixels' alpha
ALPHAS = ("composite", "drop")


@dataclass
class TransparencyRow:
    layer: str
    reading: str  # "viewer", "naive decode" or "ALPHA, MODE"
    contrast: float  # text minus background, levels (grey)
    words: int


@dataclass
class Transparency:
    rows: list[TransparencyRow] = field(default_factory=list)
    words: int = len(set(WORDS))


def layered(masks: Masks, text_alpha: int) -> np.ndarray:
    """RGBA: black text on white in the colour channels; alpha 0 on the
    background and text_alpha on the text."""
    rgb = np.where(masks.text, 0, 255).astype(np.uint8)
    alpha = np.where(masks.text, text_alpha, 0).astype(np.uint8)
    return np.dstack([rgb, rgb, rgb, alpha])


def viewer(rgba: np.ndarray) -> np.ndarray:
    """What a viewer shows on white: the colour blended by alpha."""
    a = rgba[:, :, 3:].astype(np.float64) / 255
    shown = rgba[:, :, :3] * a + 255 * (1 - a)
    return np.clip(np.rint(shown), 0, 255).astype(np.uint8)


def measure_transparency(sanitizer) -> Transparency:
    masks = Masks()
    reader = Reader(WORDS)
    result = Transparency()
    try:
        pending = []
        for layer, text_alpha in LAYERS.items():
            rgba = layered(masks, text_alpha)
            pictures = {"viewer": viewer(rgba), "naive decode": np.ascontiguousarray(rgba[:, :, :3])}
            for alpha in ALPHAS:
                for mode in MODES:
                    pictures[f"{alpha}, {mode}"] = sanitizer(rgba, mode, alpha=alpha)
            for reading, picture in pictures.items():
                contrast = masks.contrast(picture)
                # Text darker than its background is read as it is, lighter inverted.
                pending.append((layer, reading, contrast, reader.read(picture, contrast > 0)))
        for layer, reading, contrast, future in pending:
            result.rows.append(TransparencyRow(layer, reading, contrast, future.result()))
    finally:
        reader.close()
    return result
