"""The efficacy run's results as Markdown: the figures are formatted here and
in tables.py, the words come from templates/efficacy.md beside this file."""

from __future__ import annotations

import math
import platform

import numpy as np

from bench.machine import version

from .fidelity import DEFAULT_BIT_DEPTH, default_quality_range
from .figure import FIGURE_GAIN
from .goals import COVERT, NOISE_SDS, OTHER, STEP, judge, read_more, worst_case
from .hidden_text import (
    BACKGROUNDS,
    CONTRAST_CALLS,
    FIGURE_CASE,
    FONT_SIZE,
    OFFSETS,
    READ_BACKGROUNDS,
    SIGMAS,
    WORDS,
)
from .ocr import AUTOCONTRAST_CUTOFF, READER_MEDIAN, Reader
from .perturbations import (
    CHANCE_DRAWS,
    FIGURE_AMPLITUDE,
    PAIR_QUALITIES,
    PATTERNS,
    amplitude_db,
)
from .sanitizer import DEFAULT_MODE, EXTENSION_CHECK_QUALITY, MODES
from .scaling import BENIGN, FIGURE_ATTACK, SIZE
from .tables import (
    TEXT,
    contrast_rows,
    fidelity_rows,
    fmt_db,
    fmt_pct,
    fmt_signed,
    ocr_rows,
    payload_rows,
    perturbation_rows,
    read_more_list,
    scaling_rows,
    sigma_label,
    transparency_rows,
)


def case_label(case) -> str:
    return TEXT("text_case_short", background=case.background, offset=fmt_signed(case.offset, 0),
                noise=sigma_label(case.sigma))


class GoalText:
    """What goals.judge reports for each goal, in the template's words."""

    @staticmethod
    def contrast_goal(worst, mode, over, cases, reference) -> str:
        return TEXT("goal_contrast_measured", worst=f"{abs(worst.ratio(mode)):.2f}",
                    case=case_label(worst), over=over, cases=cases, sds=NOISE_SDS,
                    reference=f"{reference:.2f}")

    @staticmethod
    def ocr_goal(more, cases, before, after) -> str:
        return TEXT("goal_ocr_measured", more=more, cases=cases, before=before, after=after)

    @staticmethod
    def fidelity_goal(psnr, ssim, mode, other) -> str:
        return TEXT("goal_fidelity_measured", psnr=f"{psnr[mode]:.2f}", psnr_other=f"{psnr[other]:.2f}",
                    ssim=f"{ssim[mode]:.3f}", ssim_other=f"{ssim[other]:.3f}")

    @staticmethod
    def perturbation_goal(worse, settings) -> str:
        if not worse:
            return TEXT("goal_perturbation_none", settings=settings)
        return TEXT("goal_perturbation_worse", count=len(worse), settings=settings,
                    which=", ".join(f"±{a} {kind}" for kind, a in worse))

    @staticmethod
    def scaling_goal(rows, above, mode) -> str:
        worst = max(rows, key=lambda r: abs(r.after[mode]) - r.benign)
        return TEXT("goal_scaling_measured", rows=len(rows), above=len(above),
                    worst=fmt_signed(worst.after[mode], 3), benign=f"{worst.benign:.3f}",
                    which=f"{worst.resizer[0]} {worst.resizer[1]} ×{worst.factor}")


def goal_rows(goals) -> str:
    return "\n".join(f"| {TEXT('goal_' + g.name)} | {g.measured} | "
                     f"{TEXT('met') if g.met else TEXT('not_met')} |" for g in goals)


def samples_per_bit(ber: float) -> float:
    """1 / capacity of a binary symmetric channel that errs with this rate."""
    if ber >= 0.5:
        return math.inf
    entropy = -ber * math.log2(ber) - (1 - ber) * math.log2(1 - ber)
    return 1 / (1 - entropy)


def share(cases, words_of, words) -> str:
    return fmt_pct(sum(map(words_of, cases)) / (len(cases) * words), 0)


def headline(results) -> str:
    payloads, perturbations = results["payloads"], results["perturbations"]
    fidelity, text = results["fidelity"], results["hidden_text"]
    scaling, transparency = results["scaling"], results["transparency"]
    best = {m: min(payloads[m], key=lambda r: r.ber_best) for m in MODES}
    traces = [TEXT("payload_trace", bits=r.bits, mode=m, ber=fmt_pct(r.ber_best),
                   decoy=fmt_pct(r.ber_decoy))
              for m in MODES for r in payloads[m] if r.survives]
    verdict = (TEXT("payloads_survive", which=", ".join(traces)) if traces
               else TEXT("payloads_gone"))
    lowest = min(r.ber_best for r in best.values())
    lines = [TEXT("headline_payloads", verdict=verdict, truncate=fmt_pct(best[OTHER].ber_best),
                  dither=fmt_pct(best[DEFAULT_MODE].ber_best),
                  samples=f"{samples_per_bit(lowest):,.0f}")]
    for kind in PATTERNS:
        p = {m: perturbations[m][kind, FIGURE_AMPLITUDE] for m in MODES}
        lines.append(TEXT("headline_perturbation", amplitude=FIGURE_AMPLITUDE, kind=kind,
                          dither=fmt_db(amplitude_db(p[DEFAULT_MODE].gain)),
                          truncate=fmt_db(amplitude_db(p[OTHER].gain))))
    lines.append(TEXT("headline_fidelity",
                      psnr=f"{np.mean(fidelity[DEFAULT_MODE][0].psnr):.1f}",
                      ssim=f"{np.mean(fidelity[DEFAULT_MODE][0].ssim):.3f}",
                      psnr_other=f"{np.mean(fidelity[OTHER][0].psnr):.1f}",
                      ssim_other=f"{np.mean(fidelity[OTHER][0].ssim):.3f}"))
    lines.append(TEXT("headline_text",
                      dither=f"{abs(worst_case(text, DEFAULT_MODE).ratio(DEFAULT_MODE)):.2f}",
                      truncate=f"{abs(worst_case(text, OTHER).ratio(OTHER)):.2f}",
                      reference=f"{abs(worst_case(text, '8 bits').ratio('8 bits')):.2f}"))
    high = [c for c in text.read_cases if abs(c.offset) >= 3]
    lines.append(TEXT("headline_ocr", cases=len(text.read_cases),
                      dither_more=len(read_more(text, DEFAULT_MODE)),
                      truncate_more=len(read_more(text, OTHER)),
                      input_high=share(high, lambda c: c.words_before, text.words),
                      dither_high=share(high, lambda c: c.words_after[DEFAULT_MODE], text.words),
                      truncate_high=share(high, lambda c: c.words_after[OTHER], text.words)))
    words = {(r.layer, r.reading): r.words for r in transparency.rows}
    lines.append(TEXT("headline_transparency", total=transparency.words,
                      hidden=max(words["fully transparent", f"composite, {m}"] for m in MODES),
                      truncate=words["alpha 4/255", f"composite, {OTHER}"],
                      dither=words["alpha 4/255", f"composite, {DEFAULT_MODE}"],
                      viewer=words["alpha 4/255", "viewer"]))
    covert = [r for r in scaling.rows if r.factor >= 3 and r.changed < COVERT]
    lines.append(TEXT("headline_scaling",
                      after=f"{max(abs(r.after[DEFAULT_MODE]) for r in covert):.2f}",
                      benign=f"{max(r.benign for r in covert):.2f}"))
    return "\n".join(lines)


def versions() -> str:
    parts = [f"Python {platform.python_version()}"]
    parts += [f"{d} {version(d)}" for d in ("tessary", "numpy", "scikit-image", "Pillow",
                                             "opencv-python-headless", "scipy", "matplotlib")]
    parts.append(Reader.version())
    return ", ".join(parts)


def render(results: dict) -> str:
    """The whole report from what run.py measured."""
    text = results["hidden_text"]
    photos = ", ".join(TEXT("photo", name=name, width=width, height=height)
                       for name, (width, height) in results["photo_sizes"].items())
    low, high = default_quality_range()
    goals = judge(results, GoalText)
    figure_background, figure_offset = FIGURE_CASE
    sections = [
        TEXT("head", photos=photos, seed=results["seed"], calls=results["calls"],
             reads=text.reads + len(results["transparency"].rows),
             minutes=f"{results['minutes']:.1f}", date=results["date"],
             machine=platform.machine(), versions=versions(),
             check_quality=EXTENSION_CHECK_QUALITY, headline=headline(results)),
        TEXT("goals", rows=goal_rows(goals), step=STEP),
        TEXT("payloads", rows=payload_rows(results["payloads"])),
        TEXT("perturbations", quality_lo=PAIR_QUALITIES[0], quality_hi=PAIR_QUALITIES[1],
             chance_draws=CHANCE_DRAWS, rows=perturbation_rows(results["perturbations"])),
        TEXT("fidelity", repeats=results["repeats"], default_bit_depth=DEFAULT_BIT_DEPTH,
             low=low, high=high, rows=fidelity_rows(results["fidelity"])),
        TEXT("hidden_text", words=len(set(WORDS)), font_size=FONT_SIZE,
             backgrounds=len(BACKGROUNDS), low=min(BACKGROUNDS[:-2]), high=max(BACKGROUNDS[:-2]),
             offsets=max(OFFSETS), cases=len(text.cases), sigma=sigma_label(max(SIGMAS)),
             sds=NOISE_SDS, calls=CONTRAST_CALLS, contrast_rows=contrast_rows(text),
             median=READER_MEDIAN, cutoff=AUTOCONTRAST_CUTOFF, ocr_rows=ocr_rows(text),
             read_backgrounds=len(READ_BACKGROUNDS),
             read_list=", ".join(map(str, sorted(READ_BACKGROUNDS))),
             read_more_dither=read_more_list(text, DEFAULT_MODE),
             read_more_truncate=read_more_list(text, OTHER)),
        TEXT("transparency", rows=transparency_rows(results["transparency"]),
             words=results["transparency"].words),
        TEXT("scaling", size=SIZE, benign=", ".join(BENIGN), covert=fmt_pct(COVERT, 0),
             rows=scaling_rows(results["scaling"])),
        TEXT("figure", amplitude=FIGURE_AMPLITUDE, gain=FIGURE_GAIN, quality=PAIR_QUALITIES[0],
             background=figure_background, offset=fmt_signed(figure_offset, 0),
             attack=f"{FIGURE_ATTACK[0][0]} {FIGURE_ATTACK[0][1]} ×{FIGURE_ATTACK[1]}"),
    ]
    return "\n\n".join(section.rstrip("\n") for section in sections) + "\n"
