"""The measurements of bench/efficacy.py: hidden payloads, fine perturbations
and fidelity, on scikit-image's photographs fed to sanitize_bytes as PNG, and
the sanitized pictures the figure shows."""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import sample_images as si  # noqa: E402

from efficacy_checks import (
    MeasurementError,
    check_finite,
    check_output,
    check_payload_readable,
    check_perturbation_kept,
    check_photo,
    check_projection_exact,
    check_psnr_defined,
)

PHOTOS = ("astronaut", "coffee", "chelsea")
PAYLOAD_BITS = (1, 2, 3)
AMPLITUDES = (2, 4, 8, 16)
PATTERNS = ("checkerboard", "random signs")
PAIR_QUALITIES = (70, 85)  # both ends of the default quality range
BIT_DEPTHS = (3, 4, 5, 6, 7, 8)
DEFAULT_BIT_DEPTH = 5
CHANCE_DRAWS = 16  # independent patterns used to measure the projection's chance level
FIGURE_AMPLITUDE = 8


# --------------------------------------------------------------------------
# Inputs and the module


def load_photos() -> dict[str, np.ndarray]:
    from skimage import data

    photos = {}
    for name in PHOTOS:
        image = np.ascontiguousarray(getattr(data, name)())
        check_photo(name, image)
        photos[name] = image
    return photos


def encode_png(image: np.ndarray) -> bytes:
    return si.png(image, level=6)


class Sanitizer:
    """tessary_ext.sanitize_bytes on PNG-encoded pictures, output checked."""

    def __init__(self) -> None:
        try:
            import tessary_ext
        except ImportError as err:
            raise MeasurementError(
                f"tessary_ext is not importable ({err}); build it first (scripts/setup.sh)"
            ) from err
        self.module = tessary_ext
        self.calls = 0

    def __call__(self, image: np.ndarray, **settings: int) -> np.ndarray:
        try:
            out = self.module.sanitize_bytes(encode_png(image), **settings)
        except RuntimeError as err:
            raise MeasurementError(
                f"sanitize_bytes refused a {image.shape} picture: {err}"
            ) from err
        self.calls += 1
        check_output(image, out)
        return out

    def at_quality(self, image: np.ndarray, quality: int) -> np.ndarray:
        return self(image, jpeg_quality_lo=quality, jpeg_quality_hi=quality)


# --------------------------------------------------------------------------
# 1. Low-bit payloads


@dataclass
class PayloadResult:
    bits: int
    embedded: int = 0  # payload bits, all photographs
    errors_before: int = 0  # reading the unsanitized carrier: the extraction works
    errors_direct: int = 0
    errors_best: int = 0  # each bit plane read as is or inverted, whichever is better
    # The same best reading scored against a bit string that was never embedded:
    # what choosing the better of two readings scores by luck alone.
    errors_decoy: int = 0

    @property
    def ber_before(self) -> float:
        return self.errors_before / self.embedded

    @property
    def ber_direct(self) -> float:
        return self.errors_direct / self.embedded

    @property
    def ber_best(self) -> float:
        return self.errors_best / self.embedded

    @property
    def ber_decoy(self) -> float:
        return self.errors_decoy / self.embedded

    @property
    def chance_halfwidth(self) -> float:
        """95 % interval of a fair coin's error rate over this many bits."""
        return 1.96 * 0.5 / math.sqrt(self.embedded)

    @property
    def survives(self) -> bool:
        """The best reading beats luck by more than three standard deviations."""
        return self.ber_best < self.ber_decoy - 3 * 0.5 / math.sqrt(self.embedded)


def best_reading_errors(read: np.ndarray, sent: np.ndarray) -> int:
    """Errors of reading one bit plane as is or inverted, whichever errs less."""
    wrong = int(np.count_nonzero(read != sent))
    return min(wrong, sent.size - wrong)


def measure_payloads(photos, sanitize, rng) -> list[PayloadResult]:
    results = []
    for k in PAYLOAD_BITS:
        result = PayloadResult(k)
        mask = np.uint8((1 << k) - 1)
        for image in photos.values():
            payload = rng.integers(0, 1 << k, image.shape, dtype=np.uint8)
            decoy = rng.integers(0, 1 << k, image.shape, dtype=np.uint8)
            carrier = (image & ~mask) | payload
            before = carrier & mask  # what a reader gets with no sanitizer in the way
            after = sanitize(carrier) & mask
            for plane in range(k):
                sent = (payload >> plane) & 1
                read = (after >> plane) & 1
                result.errors_before += int(np.count_nonzero(((before >> plane) & 1) != sent))
                result.errors_direct += int(np.count_nonzero(read != sent))
                result.errors_best += best_reading_errors(read, sent)
                result.errors_decoy += best_reading_errors(read, (decoy >> plane) & 1)
            result.embedded += payload.size * k
        check_payload_readable(k, result.errors_before)
        results.append(result)
    return results


# --------------------------------------------------------------------------
# 2. Perturbations


def pattern_signs(kind: str, shape, rng) -> np.ndarray:
    if kind == "checkerboard":
        y, x = np.indices(shape[:2])
        signs = np.where((y + x) % 2 == 0, 1, -1)
        return np.repeat(signs[:, :, None], shape[2], axis=2)
    if kind == "random signs":
        return rng.choice(np.array([-1, 1]), size=shape)
    raise ValueError(kind)


@dataclass
class Projection:
    """Sums over every sample of every photograph and quality of a setting."""

    dp: float = 0.0
    pp: float = 0.0
    dd: float = 0.0
    chance: list[float] = field(default_factory=list)  # projections on unrelated patterns
    gains: list[float] = field(default_factory=list)  # per photograph and quality

    def add(self, d: np.ndarray, p: np.ndarray, unrelated: list[np.ndarray]) -> None:
        dp, pp, dd = float(np.vdot(d, p)), float(np.vdot(p, p)), float(np.vdot(d, d))
        check_perturbation_kept(pp)
        self.dp += dp
        self.pp += pp
        self.dd += dd
        self.gains.append(dp / pp)
        self.chance.extend(float(np.vdot(d, q)) / float(np.vdot(q, q)) for q in unrelated)

    @property
    def gain(self) -> float:
        return self.dp / self.pp

    @property
    def energy(self) -> float:
        return self.dd / self.pp

    @property
    def chance_level(self) -> float:
        """RMS projection of d on patterns it never saw."""
        return math.sqrt(float(np.mean(np.square(self.chance))))

    @property
    def at_chance(self) -> bool:
        """Nothing measurable of the perturbation is left."""
        return self.gain <= 2 * self.chance_level


def amplitude_db(ratio: float) -> float:
    return 20 * math.log10(ratio) if ratio > 0 else -math.inf


def power_db(ratio: float) -> float:
    return 10 * math.log10(ratio) if ratio > 0 else -math.inf


def perturb(image: np.ndarray, signs: np.ndarray, amplitude: int):
    perturbed = np.clip(image.astype(np.int16) + amplitude * signs, 0, 255).astype(np.uint8)
    return perturbed, perturbed.astype(np.float64) - image


def project(sanitize, photos, kind, amplitude, rng, clean_cache) -> Projection:
    projection = Projection()
    for name, image in photos.items():
        signs = pattern_signs(kind, image.shape, rng)
        perturbed, p = perturb(image, signs, amplitude)
        unrelated = [amplitude * pattern_signs("random signs", image.shape, rng).astype(np.float64)
                     for _ in range(CHANCE_DRAWS)]
        for quality in PAIR_QUALITIES:
            key = (name, quality)
            if key not in clean_cache:
                clean_cache[key] = sanitize(image, quality).astype(np.float64)
            d = sanitize(perturbed, quality).astype(np.float64) - clean_cache[key]
            projection.add(d, p, unrelated)
    return projection


def measure_perturbations(photos, sanitizer, rng):
    # The measurement itself first, on a "sanitizer" that changes nothing.
    identity = project(lambda image, quality: image, photos, "random signs", 8, rng, {})
    check_projection_exact(identity.gain, identity.energy)

    results = {}
    clean_cache: dict = {}
    for kind in PATTERNS:
        for amplitude in AMPLITUDES:
            results[kind, amplitude] = project(sanitizer.at_quality, photos, kind, amplitude,
                                               rng, clean_cache)
    return results


# --------------------------------------------------------------------------
# 3. Fidelity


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


def measure_fidelity(photos, sanitize, repeats) -> list[Fidelity]:
    from skimage.metrics import structural_similarity

    settings = [("default", {})] + [(str(b), {"bit_depth": b}) for b in BIT_DEPTHS]
    results = []
    for label, kwargs in settings:
        result = Fidelity(label)
        for image in photos.values():
            for _ in range(repeats):
                out = sanitize(image, **kwargs)
                result.psnr.append(psnr(image, out))
                result.shift.append(float(np.mean(out.astype(np.float64) - image)))
                result.ssim.append(float(structural_similarity(
                    image, out, channel_axis=2, data_range=255)))
        check_finite(label, result.psnr + result.ssim)
        results.append(result)
    return results


# --------------------------------------------------------------------------
# The figure's pictures


@dataclass
class Panels:
    """One perturbation of astronaut, sanitized: a row of the figure."""

    kind: str
    original: np.ndarray
    p: np.ndarray  # the perturbation actually added
    perturbed: np.ndarray
    sanitized: np.ndarray
    d: np.ndarray  # sanitized(perturbed) - sanitized(clean)


def measure_panels(photos, sanitizer, rng) -> list[Panels]:
    """Astronaut with the ±8 checkerboard and the ±8 random signs, sanitized at
    the lower pair quality."""
    image = photos["astronaut"]
    quality = PAIR_QUALITIES[0]
    clean = sanitizer.at_quality(image, quality).astype(np.float64)
    rows = []
    for kind in PATTERNS:
        perturbed, p = perturb(image, pattern_signs(kind, image.shape, rng), FIGURE_AMPLITUDE)
        sanitized = sanitizer.at_quality(perturbed, quality)
        rows.append(Panels(kind, image, p, perturbed, sanitized,
                           sanitized.astype(np.float64) - clean))
    return rows
