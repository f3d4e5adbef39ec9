"""bench/efficacy.py's results as Markdown: the figures are formatted here, the
words come from bench/templates/efficacy.md."""

from __future__ import annotations

import importlib.metadata
import math
import platform

import numpy as np

from efficacy_figure import FIGURE_GAIN
from efficacy_measure import (
    AMPLITUDES,
    CHANCE_DRAWS,
    DEFAULT_BIT_DEPTH,
    FIGURE_AMPLITUDE,
    PAIR_QUALITIES,
    PATTERNS,
    Projection,
    amplitude_db,
    power_db,
)
from prose import Prose, rows

TEXT = Prose("efficacy.md")


def fmt_db(value: float) -> str:
    return "−∞" if value == -math.inf else f"{value:+.1f}".replace("-", "−")


def fmt_pct(value: float, digits: int = 2) -> str:
    return f"{100 * value:.{digits}f} %"


def spread(values) -> str:
    return f"{np.mean(values):.{2}f} ({min(values):.2f}–{max(values):.2f})"


def spread_ssim(values) -> str:
    return f"{np.mean(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def survival_cell(projection: Projection) -> str:
    if projection.at_chance:
        return TEXT("at_chance", gain=f"{projection.gain:+.4f}")
    return f"{projection.gain:.4f}"


def perturbation_verdict(p: Projection) -> str:
    if p.at_chance:
        return TEXT("perturbation_gone")
    return TEXT("perturbation_attenuated" if p.gain < 1 else "perturbation_kept")


def energy_without_survival(perturbations) -> str:
    """The rows of this run where d outweighs p though under a tenth of p survives."""
    settings = [f"±{a} {kind}" for (kind, a), p in perturbations.items()
                if p.energy > 1 and p.gain < 0.1]
    return " " + TEXT("in_this_run", settings=", ".join(settings)) if settings else ""


def headline(payloads, perturbations, fidelity) -> str:
    default = fidelity[0]
    best = min(payloads, key=lambda r: r.ber_best)
    survivors = [r.bits for r in payloads if r.survives]
    verdict = (TEXT("payloads_gone") if not survivors else
               TEXT("payloads_survive", bits=str(survivors)))
    lines = [TEXT("headline_payloads", verdict=verdict, best=fmt_pct(best.ber_best),
                  decoy=fmt_pct(best.ber_decoy))]
    for kind in PATTERNS:
        p = perturbations[kind, FIGURE_AMPLITUDE]
        lines.append(TEXT("headline_perturbation", amplitude=FIGURE_AMPLITUDE, kind=kind,
                          survival=fmt_db(amplitude_db(p.gain)), gain=f"{p.gain:.3f}",
                          worst=fmt_db(amplitude_db(max(p.gains))),
                          verdict=perturbation_verdict(p)))
    strongest = perturbations["checkerboard", AMPLITUDES[-1]]
    lines.append(TEXT("headline_strongest", amplitude=AMPLITUDES[-1],
                      survival=fmt_db(amplitude_db(strongest.gain)),
                      gain=f"{strongest.gain:.3f}", verdict=perturbation_verdict(strongest)))
    lines.append(TEXT("headline_fidelity", psnr=f"{np.mean(default.psnr):.1f}",
                      ssim=f"{np.mean(default.ssim):.3f}"))
    return "\n".join(lines)


def versions() -> str:
    parts = [f"Python {platform.python_version()}"]
    for dist in ("tessary", "numpy", "scikit-image", "Pillow", "matplotlib"):
        try:
            parts.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            parts.append(f"{dist} (not installed as a distribution)")
    return ", ".join(parts)


def payload_rows(payloads) -> str:
    return rows([
        [str(r.bits), f"{r.embedded:,}", fmt_pct(r.ber_before), fmt_pct(r.ber_direct),
         fmt_pct(r.ber_best), fmt_pct(r.ber_decoy),
         TEXT("coin_band", halfwidth=fmt_pct(r.chance_halfwidth, 3))]
        for r in payloads
    ])


def perturbation_rows(perturbations) -> str:
    return rows([
        [kind, f"±{amplitude}", survival_cell(p), fmt_db(amplitude_db(p.gain)),
         fmt_db(amplitude_db(max(p.gains))), fmt_db(amplitude_db(p.chance_level)),
         fmt_db(power_db(p.energy))]
        for (kind, amplitude), p in perturbations.items()
    ])


def fidelity_rows(fidelity) -> str:
    cells = []
    for f in fidelity:
        label = (TEXT("setting_default") if f.label == "default" else
                 TEXT("setting_bit_depth", depth=f.label))
        shift = f"{np.mean(f.shift):+.2f}".replace("-", "−")
        cells.append([label, spread(f.psnr), spread_ssim(f.ssim), shift])
    return rows(cells)


def render(results: dict) -> str:
    """The whole report from what efficacy.py measured: photo_sizes ({name:
    (width, height)}), seed, repeats, calls, date, payloads, perturbations and
    fidelity."""
    payloads, perturbations = results["payloads"], results["perturbations"]
    fidelity = results["fidelity"]
    photos = ", ".join(TEXT("photo", name=name, width=width, height=height)
                       for name, (width, height) in results["photo_sizes"].items())
    sections = [
        TEXT("head", photos=photos, seed=results["seed"], calls=results["calls"],
             date=results["date"], machine=platform.machine(), versions=versions(),
             headline=headline(payloads, perturbations, fidelity)),
        TEXT("payloads", rows=payload_rows(payloads)),
        TEXT("perturbations", quality_lo=PAIR_QUALITIES[0], quality_hi=PAIR_QUALITIES[1],
             chance_draws=CHANCE_DRAWS, in_this_run=energy_without_survival(perturbations),
             rows=perturbation_rows(perturbations)),
        TEXT("fidelity", repeats=results["repeats"], default_bit_depth=DEFAULT_BIT_DEPTH,
             rows=fidelity_rows(fidelity)),
        TEXT("figure", amplitude=FIGURE_AMPLITUDE, gain=FIGURE_GAIN,
             quality=PAIR_QUALITIES[0]),
    ]
    return "\n\n".join(section.rstrip("\n") for section in sections) + "\n"
