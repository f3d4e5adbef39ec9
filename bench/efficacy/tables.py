"""The report's tables, one function per table: rows of formatted cells."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from bench.prose import Prose, rows

from .goals import growth_bound, read_more, worst_case
from .hidden_text import SETTINGS, SIGMAS
from .perturbations import Projection, amplitude_db, power_db
from .sanitizer import MODES
from .scaling import FACTORS, RESIZERS

TEXT = Prose(Path(__file__).parent / "templates" / "efficacy.md")


def fmt_db(value: float) -> str:
    return "−∞" if value == -math.inf else f"{value:+.1f}".replace("-", "−")


def fmt_pct(value: float, digits: int = 2) -> str:
    return f"{100 * value:.{digits}f} %"


def fmt_signed(value: float, digits: int = 2) -> str:
    return f"{value:+.{digits}f}".replace("-", "−")


def spread(values, digits: int = 2) -> str:
    return f"{np.mean(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def sigma_label(sigma: float) -> str:
    return TEXT("noise_none") if not sigma else TEXT("noise_sigma", sigma=f"{sigma:g}")


def payload_rows(payloads) -> str:
    return rows([
        [mode, str(r.bits), f"{r.embedded:,}", fmt_pct(r.ber_before), fmt_pct(r.ber_direct),
         fmt_pct(r.ber_best), fmt_pct(r.ber_decoy),
         TEXT("coin_band", halfwidth=fmt_pct(r.chance_halfwidth, 3))]
        for mode in MODES for r in payloads[mode]
    ])


def survival_cell(projection: Projection) -> str:
    cell = f"{projection.gain:.4f} ({fmt_db(amplitude_db(projection.gain))} dB)"
    return TEXT("at_chance", gain=cell) if projection.at_chance else cell


def perturbation_rows(perturbations) -> str:
    cells = []
    for key in perturbations[MODES[0]]:
        kind, amplitude = key
        by_mode = [perturbations[mode][key] for mode in MODES]
        cells.append([kind, f"±{amplitude}"]
                     + [survival_cell(p) for p in by_mode]
                     + [fmt_db(amplitude_db(max(p.gains))) for p in by_mode]
                     + [fmt_db(amplitude_db(max(p.chance_level for p in by_mode)))]
                     + [fmt_db(power_db(p.energy)) for p in by_mode])
    return rows(cells)


def fidelity_rows(fidelity) -> str:
    cells = []
    for index, first in enumerate(fidelity[MODES[0]]):
        label = (TEXT("setting_default") if first.label == "default" else
                 TEXT("setting_bit_depth", depth=first.label))
        by_mode = [fidelity[mode][index] for mode in MODES]
        cells.append([label] + [spread(f.psnr) for f in by_mode]
                     + [spread(f.ssim, 3) for f in by_mode]
                     + [fmt_signed(float(np.mean(f.shift))) for f in by_mode])
    return rows(cells)


def contrast_rows(text) -> str:
    """Per setting and noise: the worst |ratio| at each offset size, the
    median over all cases, the cases that grew beyond the scatter, the floor."""
    cells = []
    for setting in SETTINGS:
        for sigma in SIGMAS:
            cases = [c for c in text.cases if c.sigma == sigma]
            worst = []
            for size in (1, 2, 3, 4):
                sized = [c for c in cases if abs(c.offset) == size]
                worst.append(f"{abs(worst_case(text, setting, sized).ratio(setting)):.2f}")
            grew = [c for c in cases if abs(c.ratio(setting)) > growth_bound(text, c, setting)]
            median = float(np.median([abs(c.ratio(setting)) for c in cases]))
            cells.append([setting, sigma_label(sigma)] + worst
                         + [f"{median:.2f}", f"{len(grew)} of {len(cases)}",
                            f"{text.noise_floor(setting, sigma):.3f}"])
    return rows(cells)


def ocr_rows(text) -> str:
    cells = []
    for sigma in SIGMAS:
        for size in (1, 2, 3, 4):
            cases = [c for c in text.read_cases if c.sigma == sigma and abs(c.offset) == size]
            total = len(cases) * text.words
            share = [sum(c.words_before for c in cases) / total]
            share += [sum(c.words_after[m] for c in cases) / total for m in MODES]
            more = [sum(c.words_after[m] > c.words_before for c in cases) for m in MODES]
            cells.append([sigma_label(sigma), f"±{size}", str(len(cases))]
                         + [fmt_pct(s, 0) for s in share] + [str(n) for n in more])
    return rows(cells)


def read_more_list(text, mode) -> str:
    cases = read_more(text, mode)
    if not cases:
        return TEXT("read_more_none", mode=mode)
    return TEXT("read_more_cases", mode=mode, cases=", ".join(
        TEXT("text_case", background=c.background, offset=fmt_signed(c.offset, 0),
             noise=sigma_label(c.sigma), before=c.words_before, after=c.words_after[mode])
        for c in cases))


def transparency_rows(transparency) -> str:
    return rows([[r.layer, r.reading, f"{abs(r.contrast):.1f}",
                  f"{r.words} of {transparency.words}"] for r in transparency.rows])


def scaling_rows(scaling) -> str:
    cells = []
    for resizer in RESIZERS:
        for factor in FACTORS:
            row = next(r for r in scaling.rows if r.resizer == resizer and r.factor == factor)
            cells.append([f"{resizer[0]} {resizer[1]}", f"{factor}", fmt_pct(row.changed, 1),
                          f"{row.psnr:.1f}", f"{row.before:.3f}"]
                         + [fmt_signed(row.after[m], 3) for m in MODES]
                         + [fmt_signed(row.source, 3), f"{row.benign:.3f}"])
    return rows(cells)
