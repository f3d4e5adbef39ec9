"""Fine perturbations: a checkerboard or random signs of ±2 to ±16 levels
added to the photographs, and how much of them a sanitized picture keeps."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .checks import check_perturbation_kept, check_projection_exact
from .sanitizer import DEFAULT_MODE, MODES

AMPLITUDES = (2, 4, 8, 16)
PATTERNS = ("checkerboard", "random signs")
PAIR_QUALITIES = (70, 85)  # both ends of the default quality range
CHANCE_DRAWS = 16  # independent patterns used to measure the projection's chance level
FIGURE_AMPLITUDE = 8


def pattern_signs(kind: str, shape, rng) -> np.ndarray:
    if kind == "checkerboard":
        y, x = np.indices(shape[:2])
        signs = np.where((y + x) % 2 == 0, 1, -1)
        return np.repeat(signs[:, :, None], shape[2], axis=2)
    if kind == "random signs":
        return rng.integers(0, 2, size=shape, dtype=np.int8) * np.int8(2) - np.int8(1)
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
    """sanitize(image, quality) for every photograph at both pair qualities;
    the clean pictures' outputs are kept in clean_cache across amplitudes."""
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


def measure_perturbations(photos, sanitizer, rng) -> dict[str, dict]:
    """For each mode, {(pattern, amplitude): Projection}. Both modes see the
    same patterns: each draws from a generator seeded alike."""
    # The measurement itself first, on a "sanitizer" that changes nothing.
    identity = project(lambda image, quality: image, photos, "random signs", 8, rng, {})
    check_projection_exact(identity.gain, identity.energy)

    seed = int(rng.integers(2**32))
    results = {}
    for mode in MODES:
        mode_rng = np.random.default_rng(seed)
        clean_cache: dict = {}

        def sanitize(image, quality, mode=mode):
            return sanitizer.at_quality(image, quality, mode)

        results[mode] = {(kind, a): project(sanitize, photos, kind, a, mode_rng, clean_cache)
                         for kind in PATTERNS for a in AMPLITUDES}
    return results


@dataclass
class Panels:
    """One perturbation of astronaut, sanitized with the default mode: a row of
    the figure."""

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
    clean = sanitizer.at_quality(image, quality, DEFAULT_MODE).astype(np.float64)
    rows = []
    for kind in PATTERNS:
        perturbed, p = perturb(image, pattern_signs(kind, image.shape, rng), FIGURE_AMPLITUDE)
        sanitized = sanitizer.at_quality(perturbed, quality, DEFAULT_MODE)
        rows.append(Panels(kind, image, p, perturbed, sanitized,
                           sanitized.astype(np.float64) - clean))
    return rows
