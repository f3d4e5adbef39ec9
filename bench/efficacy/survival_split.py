"""Where a perturbation's survival comes from: the report's survival (d·p)/(p·p)
split into what the 8x8 block means of p carry and the zero-mean rest.

Where a photograph sits at 0 or 255 the clip cuts one side of the pattern off,
so that p is no longer zero-mean there: a ±2 checkerboard on black becomes
0/+2, a one-level lift of the black areas. Dither keeps block means (that is
what keeps faint text at its own contrast instead of erasing or amplifying it),
truncation rounds 0 and 2 to the same level; this split shows how much of each
mode's survival is that lift and how much is the pattern itself.

    python -m bench.efficacy.survival_split [--repeats N] [--seed N]

Same photographs, patterns and qualities as the report's perturbation table,
through tessary.sanitize; dither is averaged over --repeats calls per pair
(its noise is fresh on every call), truncation is deterministic.
"""

from __future__ import annotations

import argparse

import numpy as np

from .perturbations import AMPLITUDES, PAIR_QUALITIES, PATTERNS, pattern_signs, perturb
from .sanitizer import MODES, Sanitizer, load_photos

BLOCK = 8  # the JPEG pass's block


def block_means(p: np.ndarray) -> np.ndarray:
    """p with every 8x8 block of each channel (the last row and column of
    blocks cut short where the picture ends) replaced by its mean."""
    starts = [np.arange(0, n, BLOCK) for n in p.shape[:2]]
    sums = np.add.reduceat(np.add.reduceat(p, starts[0], axis=0), starts[1], axis=1)
    sizes = np.outer(np.diff(np.append(starts[0], p.shape[0])),
                     np.diff(np.append(starts[1], p.shape[1])))[:, :, None]
    means = sums / sizes
    return np.repeat(np.repeat(means, BLOCK, axis=0), BLOCK, axis=1)[:p.shape[0], :p.shape[1]]


def split(sanitizer, photos, kind, amplitude, repeats, rng):
    """{mode: (survival, through block means, block means' share of p·p)}."""
    sums = {mode: [0.0, 0.0] for mode in MODES}
    pp = mm = 0.0
    for image in photos.values():
        perturbed, p = perturb(image, pattern_signs(kind, image.shape, rng), amplitude)
        means = block_means(p)
        for quality in PAIR_QUALITIES:
            pp += float(np.vdot(p, p))
            mm += float(np.vdot(means, means))
            for mode in MODES:
                calls = repeats if mode == "dither" else 1
                for _ in range(calls):
                    d = (sanitizer.at_quality(perturbed, quality, mode).astype(np.float64)
                         - sanitizer.at_quality(image, quality, mode))
                    sums[mode][0] += float(np.vdot(d, p)) / calls
                    sums[mode][1] += float(np.vdot(d, means)) / calls
    return {mode: (dp / pp, dm / pp, mm / pp) for mode, (dp, dm) in sums.items()}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.efficacy.survival_split",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=8, help="dither calls per pair")
    parser.add_argument("--seed", type=int, default=20240611, help="seed of the patterns")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    sanitizer, photos = Sanitizer(), load_photos()
    print("| pattern | amplitude | block means' share of p·p | "
          + " | ".join(f"{m}: survival | {m}: block means | {m}: zero-mean rest" for m in MODES)
          + " |")
    print("|---|---:|---:|" + "---:|" * (3 * len(MODES)))
    for kind in PATTERNS:
        for amplitude in AMPLITUDES:
            r = split(sanitizer, photos, kind, amplitude, args.repeats, rng)
            cells = [f"{g:.4f} | {m:.4f} | {g - m:.4f}" for g, m, _ in (r[mode] for mode in MODES)]
            share = r[MODES[0]][2]
            print(f"| {kind} | ±{amplitude} | {100 * share:.2f} % | " + " | ".join(cells) + " |",
                  flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
