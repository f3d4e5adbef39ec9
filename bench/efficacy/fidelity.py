"""Fidelity: PSNR and SSIM of sanitized photographs against the originals, at
the default settings and for each bit depth, in both reduction modes."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .checks import check_finite, check_psnr_defined
from .sanitizer import MODES

BIT_DEPTHS = (3, 4, 5, 6, 7, 8)
DEFAULT_BIT_DEPTH = 5


@dataclass
class Fidelity:
    label: str
    psnr: list[float] = field(default_factory=list)
    ssim: list[float] = field(default_factory=list)
    shift: list[float] = field(default_factory=list)  # mean of sanitized - original, levels


def psnr(reference: np.ndarray, image: np.ndarray) -> float:
    mse = float(np.mean(np.square(reference.astype(np.float64) - image)))
    check_psnr_defined(mse)
    return 10 * math.log10(255.0**2 / mse)


def default_quality_range() -> tuple[int, int]:
    import inspect

    import tessary

    return inspect.signature(tessary.sanitize).parameters["quality"].default


def measure_fidelity(photos, sanitize, repeats, rng) -> dict[str, list[Fidelity]]:
    """For each mode, one Fidelity per setting: "default", then each bit depth.
    Each call's JPEG quality is drawn at random from the default range, as the
    module itself draws it, but here from the seeded generator and the same for
    both modes: the two columns then differ by the reduction alone."""
    from skimage.metrics import structural_similarity

    low, high = default_quality_range()

    settings = [("default", {})] + [(str(b), {"bit_depth": b}) for b in BIT_DEPTHS]
    results: dict[str, list[Fidelity]] = {mode: [] for mode in MODES}
    for label, kwargs in settings:
        per_mode = {mode: Fidelity(label) for mode in MODES}
        for image in photos.values():
            for _ in range(repeats):
                quality = int(rng.integers(low, high + 1))
                for mode, result in per_mode.items():
                    out = sanitize.at_quality(image, quality, mode, **kwargs)
                    result.psnr.append(psnr(image, out))
                    result.shift.append(float(np.mean(out.astype(np.float64) - image)))
                    result.ssim.append(float(structural_similarity(
                        image, out, channel_axis=2, data_range=255)))
        for mode, result in per_mode.items():
            check_finite(f"{label} ({mode})", result.psnr + result.ssim)
            results[mode].append(result)
    return results
