"""The goals the default mode (dither) is held to, each judged on this run's
figures: what was measured and whether the goal was met. A goal that fails is
reported as failed; nothing here stops the run."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .hidden_text import HiddenText, TextCase
from .sanitizer import DEFAULT_MODE

OTHER = "truncate"
STEP = 8  # one quantisation step at the default bit depth 5
COVERT = 0.5  # a crafted picture that changes more pixels than this is no hidden payload
NOISE_SDS = 3  # a ratio above 1 by more than this many noise floors is growth, not scatter


@dataclass
class Goal:
    name: str
    measured: str
    met: bool


def growth_bound(text: HiddenText, case: TextCase, setting: str) -> float:
    """The ratio a case may reach by the measurement's scatter alone."""
    return 1 + NOISE_SDS * text.noise_floor(setting, case.sigma) / abs(case.contrast_in)


def worst_case(text: HiddenText, setting: str, cases=None) -> TextCase:
    cases = text.cases if cases is None else cases
    return max(cases, key=lambda c: abs(c.ratio(setting)))


def grown(text: HiddenText, setting: str) -> list[TextCase]:
    """Cases within one step whose contrast grew beyond the measurement's scatter."""
    return [c for c in text.cases if abs(c.offset) < STEP
            and abs(c.ratio(setting)) > growth_bound(text, c, setting)]


def read_more(text: HiddenText, setting: str) -> list[TextCase]:
    return [c for c in text.read_cases if c.words_after[setting] > c.words_before]


def scaling_goal_rows(scaling):
    return [r for r in scaling.rows if r.factor >= 3 and r.changed < COVERT]


def judge(results: dict, fmt) -> list[Goal]:
    """fmt: the report's formatting helpers (ratio, db, pct, case)."""
    text, mode = results["hidden_text"], DEFAULT_MODE
    goals = []

    worst = worst_case(text, mode)
    over = grown(text, mode)
    reference = abs(worst_case(text, "8 bits").ratio("8 bits"))
    # A ratio a hair above 1 is within what the measurement scatters by on
    # pictures with no text at all; growth is what lies beyond that.
    goals.append(Goal("contrast",
                      fmt.contrast_goal(worst, mode, len(over), len(text.cases), reference),
                      not over))

    more = read_more(text, mode)
    before = sum(c.words_before for c in text.read_cases)
    after = sum(c.words_after[mode] for c in text.read_cases)
    goals.append(Goal("ocr", fmt.ocr_goal(len(more), len(text.read_cases), before, after), not more))

    fidelity = {m: results["fidelity"][m][0] for m in (mode, OTHER)}
    psnr = {m: float(np.mean(f.psnr)) for m, f in fidelity.items()}
    ssim = {m: float(np.mean(f.ssim)) for m, f in fidelity.items()}
    goals.append(Goal("fidelity", fmt.fidelity_goal(psnr, ssim, mode, OTHER),
                      psnr[mode] >= psnr[OTHER] and ssim[mode] >= ssim[OTHER]))

    perturbations = results["perturbations"]
    worse = [key for key, p in perturbations[mode].items()
             if p.gain > perturbations[OTHER][key].gain
             and not (p.at_chance and perturbations[OTHER][key].at_chance)]
    goals.append(Goal("perturbations", fmt.perturbation_goal(worse, len(perturbations[mode])),
                      not worse))

    rows = scaling_goal_rows(results["scaling"])
    above = [r for r in rows if abs(r.after[mode]) > r.benign]
    goals.append(Goal("scaling", fmt.scaling_goal(rows, above, mode), not above))
    return goals
