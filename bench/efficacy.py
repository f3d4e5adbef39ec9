"""What sanitize_bytes removes from a picture, and what it costs the picture.

Three measurements on the photographs scikit-image ships (astronaut, coffee,
chelsea), each fed to the module as a lossless PNG:

1. Hidden payloads. A random bit string fills the lowest 1, 2 and 3 bits of
   every sample. After sanitizing, an attacker reads the same bits back; the
   bit error rate (BER) of the best such reading is reported. 50 % means the
   reading is a coin toss: nothing survived.
2. Fine perturbations. A checkerboard and a field of random signs, amplitude
   ±2, ±4, ±8 and ±16 (±8 is the common 8/255 budget of adversarial attacks),
   are added to the picture. With d = sanitized(perturbed) - sanitized(clean)
   and p the perturbation actually added (after clipping to 0..255), the
   share of p that survives is the projection (d·p)/(p·p), given in dB
   (20·log10: an amplitude ratio). The energy of d, |d|²/|p|² in dB
   (10·log10, so both read on one scale), is reported beside it: bit-depth
   reduction turns a small perturbation into uncorrelated quantisation noise,
   so d's energy can grow while the perturbation itself is gone. Both images
   of a pair are sanitized at the same fixed JPEG quality (once at each end of
   the default range, 70 and 85), so d holds what the perturbation did and
   nothing of two different random qualities.
3. Fidelity. PSNR and SSIM of the sanitized picture against the original, at
   the default settings and for each bit_depth from 3 to 8 (other settings
   default; the JPEG quality is drawn at random as in normal use, so every
   picture is sanitized several times).

It writes results/efficacy.md (tables) and results/efficacy.png (a
before/after panel and the curves). Every number in them comes from this run;
when a measurement cannot be made the script stops with an error.

    python bench/efficacy.py [--out DIR] [--seed N] [--repeats N]

Needs numpy, scikit-image, matplotlib and Pillow (bench/requirements.txt) and
an importable tessary_ext.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import io
import math
import platform
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

PHOTOS = ("astronaut", "coffee", "chelsea")
PAYLOAD_BITS = (1, 2, 3)
AMPLITUDES = (2, 4, 8, 16)
PATTERNS = ("checkerboard", "random signs")
PAIR_QUALITIES = (70, 85)  # both ends of the default quality range
BIT_DEPTHS = (3, 4, 5, 6, 7, 8)
DEFAULT_BIT_DEPTH = 5
CHANCE_DRAWS = 16  # independent patterns used to measure the projection's chance level
FIGURE_AMPLITUDE = 8
FIGURE_GAIN = 8  # difference panels show 128 + 8 x difference
FIGURE_CROP = (slice(40, 168), slice(170, 298))  # astronaut's face, 128 x 128


class MeasurementError(RuntimeError):
    """A measurement could not be made; the results would be wrong or missing."""


def require(condition: bool, message: str) -> None:
    if not condition:
        raise MeasurementError(message)


# --------------------------------------------------------------------------
# Inputs and the module


def check_dependencies() -> None:
    for module, use in (("skimage", "the photographs and SSIM"), ("PIL", "PNG encoding"),
                        ("matplotlib", "the figure")):
        try:
            __import__(module)
        except ImportError as err:
            raise MeasurementError(
                f"{module} is needed for {use} ({err}); pip install -r bench/requirements.txt"
            ) from err


def load_photos() -> dict[str, np.ndarray]:
    from skimage import data

    photos = {}
    for name in PHOTOS:
        image = np.ascontiguousarray(getattr(data, name)())
        require(image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3,
                f"skimage.data.{name}() is not an 8-bit RGB picture: "
                f"{image.dtype} {image.shape}")
        photos[name] = image
    return photos


def encode_png(image: np.ndarray) -> bytes:
    from PIL import Image

    out = io.BytesIO()
    Image.fromarray(image, "RGB").save(out, format="PNG", compress_level=6)
    return out.getvalue()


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
            raise MeasurementError(f"sanitize_bytes refused a {image.shape} picture: {err}") from err
        self.calls += 1
        require(out.dtype == np.uint8 and out.shape == image.shape,
                f"sanitize_bytes returned {out.dtype} {out.shape} for a {image.shape} picture")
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
        require(result.errors_before == 0,
                f"the {k}-bit payload cannot be read back from the unsanitized carrier")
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
        require(pp > 0, "the perturbation vanished when clipped to 0..255")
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
    # The measurement itself, checked on a "sanitizer" that changes nothing:
    # there d = p exactly, so the projection and the energy must both be 1.
    identity = project(lambda image, quality: image, photos, "random signs", 8, rng, {})
    require(abs(identity.gain - 1) < 1e-12 and abs(identity.energy - 1) < 1e-12,
            f"projection self-check failed: gain {identity.gain}, energy {identity.energy}")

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
    require(mse > 0, "a sanitized picture is identical to its original; PSNR is undefined")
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
        require(all(map(math.isfinite, result.psnr + result.ssim)),
                f"non-finite PSNR or SSIM for setting {label}")
        results.append(result)
    return results


# --------------------------------------------------------------------------
# Report


def fmt_db(value: float) -> str:
    return "−∞" if value == -math.inf else f"{value:+.1f}".replace("-", "−")


def fmt_pct(value: float, digits: int = 2) -> str:
    return f"{100 * value:.{digits}f} %"


def spread(values) -> str:
    return f"{np.mean(values):.{2}f} ({min(values):.2f}–{max(values):.2f})"


def spread_ssim(values) -> str:
    return f"{np.mean(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def survival_cell(projection: Projection) -> str:
    gain = projection.gain
    if gain <= 2 * projection.chance_level:
        return f"{gain:+.4f} (at chance)"
    return f"{gain:.4f}"


def payload_survives(r: PayloadResult) -> bool:
    """The best reading beats luck by more than three standard deviations."""
    return r.ber_best < r.ber_decoy - 3 * 0.5 / math.sqrt(r.embedded)


def perturbation_verdict(p: Projection) -> str:
    if p.gain <= 2 * p.chance_level:
        return "nothing measurable is left"
    return "attenuated, not erased" if p.gain < 1 else "not attenuated"


def energy_without_survival(perturbations) -> str:
    """The rows of this run where d outweighs p though under a tenth of p survives."""
    rows = [f"±{a} {kind}" for (kind, a), p in perturbations.items()
            if p.energy > 1 and p.gain < 0.1]
    return f" (in this run: {', '.join(rows)})" if rows else ""


def headline(payloads, perturbations, fidelity) -> list[str]:
    default = fidelity[0]
    best = min(payloads, key=lambda r: r.ber_best)
    survivors = [r.bits for r in payloads if payload_survives(r)]
    verdict = ("Low-bit payloads are gone." if not survivors else
               f"Low-bit payloads of {survivors} bits per sample partly survive.")
    lines = [
        f"- **{verdict}** With the payload in the lowest 1, 2 or 3 bits of every sample, "
        f"the attacker's best reading of those bits after sanitizing errs on "
        f"{fmt_pct(best.ber_best)} of them or more; the same reading scored against a bit "
        f"string that was never embedded errs on {fmt_pct(best.ber_decoy)} "
        f"(50 % is a coin toss).",
    ]
    for kind in PATTERNS:
        p = perturbations[kind, FIGURE_AMPLITUDE]
        lines.append(
            f"- **±{FIGURE_AMPLITUDE} {kind}** (the 8/255 budget): "
            f"{fmt_db(amplitude_db(p.gain))} dB of its amplitude survives "
            f"(projection {p.gain:.3f}; worst photograph and quality "
            f"{fmt_db(amplitude_db(max(p.gains)))} dB): {perturbation_verdict(p)}.")
    strongest = perturbations["checkerboard", AMPLITUDES[-1]]
    lines.append(
        f"- **±{AMPLITUDES[-1]} checkerboard**: {fmt_db(amplitude_db(strongest.gain))} dB "
        f"(projection {strongest.gain:.3f}): {perturbation_verdict(strongest)}.")
    lines.append(
        f"- **Fidelity at the default settings**: PSNR {np.mean(default.psnr):.1f} dB, "
        f"SSIM {np.mean(default.ssim):.3f} (means over photographs and random qualities).")
    return lines


def versions() -> str:
    parts = [f"Python {platform.python_version()}"]
    for dist in ("tessary", "numpy", "scikit-image", "Pillow", "matplotlib"):
        try:
            parts.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            parts.append(f"{dist} (not installed as a distribution)")
    return ", ".join(parts)


def write_markdown(path: Path, photos, payloads, perturbations, fidelity, args, calls) -> None:
    sizes = ", ".join(f"{n} {im.shape[1]}×{im.shape[0]}" for n, im in photos.items())
    out = [
        "# tessary efficacy",
        "",
        "Written by `bench/efficacy.py` (run it with `bash scripts/efficacy.sh`); every "
        "number below was measured by that run. Do not edit by hand.",
        "",
        f"Photographs: scikit-image's {sizes}, RGB, given to `sanitize_bytes` as PNG. "
        f"Seed {args.seed}; {calls} calls to `sanitize_bytes`. "
        f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}, {platform.machine()}, "
        f"{versions()}.",
        "",
        "## Headline",
        "",
        *headline(payloads, perturbations, fidelity),
        "",
        "## Hidden payloads in low bits",
        "",
        "A random bit string replaces the lowest *k* bits of every sample (every "
        "channel of every pixel). After `sanitize_bytes` with the default settings, the "
        "attacker reads the same *k* bits of the same samples. *Direct* reads them as they "
        "are; *best* reads each bit plane as is or inverted, whichever errs less. 50 % is "
        "a coin toss: nothing of the payload is left. Before sanitizing, the same reading "
        "recovers the payload exactly (checked on every run). Picking the better of two "
        "readings per bit plane lands a little under 50 % by luck alone; the column scored "
        "against a string that was never embedded shows how far.",
        "",
        "| payload bits per sample | bits embedded | BER before | BER after, direct "
        "| BER after, best | best reading against a string never embedded "
        "| 95 % band of a coin toss |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in payloads:
        out.append(
            f"| {r.bits} | {r.embedded:,} | {fmt_pct(r.ber_before)} | {fmt_pct(r.ber_direct)} "
            f"| {fmt_pct(r.ber_best)} | {fmt_pct(r.ber_decoy)} "
            f"| 50 % ± {fmt_pct(r.chance_halfwidth, 3)} |")
    out += [
        "",
        "## Fine perturbations",
        "",
        "A perturbation p of amplitude ±a, one sign per sample, is added to the "
        "photograph (clipped to 0..255; p is what was actually added): a *checkerboard* "
        "(signs alternate between neighbouring pixels, the same in all three channels) "
        "or *random signs* (independent per sample). Both pictures are sanitized at "
        f"the same JPEG quality, once at {PAIR_QUALITIES[0]} and once at "
        f"{PAIR_QUALITIES[1]}, the ends of the default range; other settings default. "
        "With d = sanitized(perturbed) − sanitized(clean):",
        "",
        "- *survival* is the projection (d·p)/(p·p): the share of the perturbation's "
        "amplitude still present (1 = untouched, 0 = gone), pooled over photographs and "
        "qualities, and in dB as 20·log10;",
        "- *chance level* is the RMS projection of the same d on "
        f"{CHANCE_DRAWS} random-sign patterns it never contained: survival near it means "
        "nothing measurable is left;",
        "- *energy of d* is |d|²/|p|², in dB as 10·log10 so that it reads on the same scale.",
        "",
        "The energy of d is not a measure of what survives. Reducing the bit depth "
        "turns a small perturbation into quantisation noise uncorrelated with it: a "
        "sample pushed across a quantisation step moves by a whole step, one that is not "
        "does not move at all. So d can carry more energy than p while hardly any of p "
        f"is left in it{energy_without_survival(perturbations)}. Read the survival column "
        "for what an attacker keeps; the energy column only says how much the sanitized "
        "picture moved.",
        "",
        "| pattern | amplitude | survival (d·p)/(p·p) | survival, dB | worst photograph "
        "and quality, dB | chance level, dB | energy of d, dB |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for (kind, amplitude), p in perturbations.items():
        out.append(
            f"| {kind} | ±{amplitude} | {survival_cell(p)} | {fmt_db(amplitude_db(p.gain))} "
            f"| {fmt_db(amplitude_db(max(p.gains)))} | {fmt_db(amplitude_db(p.chance_level))} "
            f"| {fmt_db(power_db(p.energy))} |")
    out += [
        "",
        "## Fidelity",
        "",
        "PSNR and SSIM (scikit-image, 7×7 window, per channel) of the sanitized picture "
        f"against the original, {args.repeats} calls per photograph at a JPEG quality "
        "drawn at random as in normal use: mean (lowest–highest). *default* is "
        f"`sanitize_bytes(data)`, bit_depth {DEFAULT_BIT_DEPTH}; the other rows change "
        "bit_depth only. At bit_depth 8 no bits are cleared: the median and the JPEG "
        "round trip alone. *Mean shift* is the average of sanitized − original in "
        "levels of 0..255: clearing low bits rounds every sample down.",
        "",
        "| setting | PSNR, dB | SSIM | mean shift |",
        "|---|---:|---:|---:|",
    ]
    for f in fidelity:
        label = "default" if f.label == "default" else f"bit_depth {f.label}"
        shift = f"{np.mean(f.shift):+.2f}".replace("-", "−")
        out.append(f"| {label} | {spread(f.psnr)} | {spread_ssim(f.ssim)} | {shift} |")
    out += [
        "",
        "## Figure",
        "",
        "`efficacy.png`: top, a crop of astronaut with the ±8 checkerboard and the ±8 "
        "random signs: original, the perturbation (×8), the perturbed picture, the "
        f"sanitized picture (quality {PAIR_QUALITIES[0]}) and d (×8); bottom, the three "
        "tables as curves.",
        "",
    ]
    path.write_text("\n".join(out), encoding="utf-8")


def write_figure(path: Path, photos, sanitizer, payloads, perturbations, fidelity, rng) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def amplified(diff: np.ndarray) -> np.ndarray:
        return np.clip(128 + FIGURE_GAIN * diff, 0, 255).astype(np.uint8)

    image = photos["astronaut"]
    quality = PAIR_QUALITIES[0]
    clean = sanitizer.at_quality(image, quality).astype(np.float64)
    fig = plt.figure(figsize=(15, 9), layout="constrained")
    grid = fig.add_gridspec(3, 15)
    for row, kind in enumerate(PATTERNS):
        perturbed, p = perturb(image, pattern_signs(kind, image.shape, rng), FIGURE_AMPLITUDE)
        sanitized = sanitizer.at_quality(perturbed, quality)
        d = sanitized.astype(np.float64) - clean
        panels = [
            ("original", image),
            (f"perturbation ±{FIGURE_AMPLITUDE} {kind} (×{FIGURE_GAIN})", amplified(p)),
            ("perturbed", perturbed),
            (f"sanitized (quality {quality})", sanitized),
            (f"d = sanitized − sanitized clean (×{FIGURE_GAIN})", amplified(d)),
        ]
        for col, (title, picture) in enumerate(panels):
            ax = fig.add_subplot(grid[row, 3 * col:3 * col + 3])
            ax.imshow(picture[FIGURE_CROP], interpolation="nearest")
            ax.set_title(title, fontsize=9)
            ax.set_axis_off()

    ax = fig.add_subplot(grid[2, 0:5])
    ax.plot([r.bits for r in payloads], [100 * r.ber_direct for r in payloads], "o-",
            label="after, direct")
    ax.plot([r.bits for r in payloads], [100 * r.ber_best for r in payloads], "s--",
            label="after, best")
    ax.plot([r.bits for r in payloads], [100 * r.ber_before for r in payloads], "^:",
            label="before sanitizing")
    ax.axhline(50, color="grey", lw=0.8)
    ax.set_xticks(PAYLOAD_BITS)
    ax.set_ylim(-3, 55)
    ax.set_xlabel("payload bits per sample")
    ax.set_ylabel("bit error rate, %")
    ax.set_title("Low-bit payload: 50 % = nothing left", fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[2, 5:10])
    for kind, marker, colour in zip(PATTERNS, "os", ("C0", "C2")):
        series = [perturbations[kind, a] for a in AMPLITUDES]
        ax.plot(AMPLITUDES, [amplitude_db(max(s.gain, 1e-6)) for s in series], marker + "-",
                color=colour, label=f"{kind}: survival")
        ax.plot(AMPLITUDES, [power_db(s.energy) for s in series], marker + ":",
                color=colour, mfc="none", label=f"{kind}: energy of d")
    chance = [max(perturbations[k, a].chance_level for k in PATTERNS) for a in AMPLITUDES]
    ax.plot(AMPLITUDES, [amplitude_db(c) for c in chance], color="grey", lw=0.8,
            label="chance level")
    ax.axhline(0, color="black", lw=0.5)
    ax.set_xscale("log", base=2)
    ax.set_xticks(AMPLITUDES, [f"±{a}" for a in AMPLITUDES])
    ax.set_xlabel("perturbation amplitude")
    ax.set_ylabel("dB relative to the perturbation")
    ax.set_title("Perturbation after sanitizing", fontsize=10)
    ax.legend(fontsize=7, loc="lower right", bbox_to_anchor=(1, 0.1))

    ax = fig.add_subplot(grid[2, 10:15])
    depth_rows = [f for f in fidelity if f.label != "default"]
    depths = [int(f.label) for f in depth_rows]
    ax.errorbar(depths, [np.mean(f.psnr) for f in depth_rows],
                yerr=[[np.mean(f.psnr) - min(f.psnr) for f in depth_rows],
                      [max(f.psnr) - np.mean(f.psnr) for f in depth_rows]],
                fmt="o-", color="C0", capsize=3)
    ax.set_xlabel("bit_depth (default 5)")
    ax.set_ylabel("PSNR, dB", color="C0")
    twin = ax.twinx()
    twin.plot(depths, [np.mean(f.ssim) for f in depth_rows], "s--", color="C1")
    twin.set_ylabel("SSIM", color="C1")
    ax.set_title("Fidelity against the original", fontsize=10)

    fig.savefig(path, dpi=72, metadata={"Software": None}, pil_kwargs={"optimize": True})
    plt.close(fig)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results",
                        help="directory for efficacy.md and efficacy.png (default: bench/results)")
    parser.add_argument("--seed", type=int, default=20240611,
                        help="seed of the payloads and perturbation patterns")
    parser.add_argument("--repeats", type=int, default=6,
                        help="calls per photograph and setting for the fidelity table")
    args = parser.parse_args(argv)
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    try:
        rng = np.random.default_rng(args.seed)
        check_dependencies()
        sanitizer = Sanitizer()
        photos = load_photos()
        payloads = measure_payloads(photos, sanitizer, rng)
        perturbations = measure_perturbations(photos, sanitizer, rng)
        fidelity = measure_fidelity(photos, sanitizer, args.repeats)
        args.out.mkdir(parents=True, exist_ok=True)
        write_figure(args.out / "efficacy.png", photos, sanitizer, payloads, perturbations,
                     fidelity, rng)
        write_markdown(args.out / "efficacy.md", photos, payloads, perturbations, fidelity,
                       args, sanitizer.calls)
    except MeasurementError as err:
        print(f"efficacy: measurement failed: {err}", file=sys.stderr)
        return 1
    print(f"efficacy: wrote {args.out / 'efficacy.md'} and {args.out / 'efficacy.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
