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

This file runs the steps in order; the measurements are in
efficacy_measure.py, the checks that stop a run in efficacy_checks.py, the
report in efficacy_report.py and efficacy_figure.py, with its words in
templates/efficacy.md.
"""

from __future__ import annotations

import argparse
import datetime
import sys
from pathlib import Path

import numpy as np

from efficacy_checks import MeasurementError, check_dependencies
from efficacy_figure import write_figure
from efficacy_measure import (
    Sanitizer,
    load_photos,
    measure_fidelity,
    measure_panels,
    measure_payloads,
    measure_perturbations,
)
from efficacy_report import render


def measure(args: argparse.Namespace) -> dict:
    """Every measurement, in the order that fixes what the seed draws."""
    rng = np.random.default_rng(args.seed)
    check_dependencies()
    sanitizer = Sanitizer()
    photos = load_photos()
    payloads = measure_payloads(photos, sanitizer, rng)
    perturbations = measure_perturbations(photos, sanitizer, rng)
    fidelity = measure_fidelity(photos, sanitizer, args.repeats)
    panels = measure_panels(photos, sanitizer, rng)
    return {
        "photo_sizes": {name: (im.shape[1], im.shape[0]) for name, im in photos.items()},
        "seed": args.seed,
        "repeats": args.repeats,
        "calls": sanitizer.calls,
        "date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}",
        "payloads": payloads,
        "perturbations": perturbations,
        "fidelity": fidelity,
        "panels": panels,
    }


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
        results = measure(args)
        args.out.mkdir(parents=True, exist_ok=True)
        write_figure(args.out / "efficacy.png", results["panels"], results["payloads"],
                     results["perturbations"], results["fidelity"])
        (args.out / "efficacy.md").write_text(render(results), encoding="utf-8")
    except MeasurementError as err:
        print(f"efficacy: measurement failed: {err}", file=sys.stderr)
        return 1
    print(f"efficacy: wrote {args.out / 'efficacy.md'} and {args.out / 'efficacy.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
