"""`python -m bench.efficacy`: runs the measurements in the order that fixes
what the seed draws, then writes the report and the figures (the package's
docstring says what each measures)."""

from __future__ import annotations

import argparse
import datetime
import sys
import time
from pathlib import Path

import numpy as np

from bench.efficacy import __doc__ as OVERVIEW
from bench.efficacy.checks import MeasurementError, check_dependencies
from bench.efficacy.fidelity import measure_fidelity
from bench.efficacy.figure import write_attack_figure, write_figure
from bench.efficacy.hidden_text import measure_hidden_text
from bench.efficacy.payloads import measure_payloads
from bench.efficacy.perturbations import measure_panels, measure_perturbations
from bench.efficacy.report import render
from bench.efficacy.sanitizer import Sanitizer, check_extension_agrees, load_photos
from bench.efficacy.scaling import measure_scaling
from bench.efficacy.transparency import measure_transparency

RESULTS = Path(__file__).resolve().parents[1] / "results"


def measure(args: argparse.Namespace) -> dict:
    rng = np.random.default_rng(args.seed)
    check_dependencies()
    sanitizer = Sanitizer()
    photos = load_photos()
    started = time.monotonic()
    steps = {}

    def step(name, run):
        began = time.monotonic()
        steps[name] = run()
        print(f"efficacy: {name}: {time.monotonic() - began:.0f} s", file=sys.stderr, flush=True)

    step("sanitize_bytes", lambda: check_extension_agrees(photos, sanitizer))
    step("payloads", lambda: measure_payloads(photos, sanitizer, rng))
    step("perturbations", lambda: measure_perturbations(photos, sanitizer, rng))
    step("fidelity", lambda: measure_fidelity(photos, sanitizer, args.repeats, rng))
    step("panels", lambda: measure_panels(photos, sanitizer, rng))
    step("hidden_text", lambda: measure_hidden_text(sanitizer, rng))
    step("transparency", lambda: measure_transparency(sanitizer))
    step("scaling", lambda: measure_scaling(sanitizer))
    steps.pop("sanitize_bytes")
    return {
        "photo_sizes": {name: (im.shape[1], im.shape[0]) for name, im in photos.items()},
        "seed": args.seed,
        "repeats": args.repeats,
        "calls": sanitizer.calls,
        "minutes": (time.monotonic() - started) / 60,
        "date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}",
        **steps,
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.efficacy",
                                     description=OVERVIEW.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=RESULTS,
                        help="directory for efficacy.md, efficacy.png and efficacy_attacks.png "
                             "(default: bench/results)")
    parser.add_argument("--seed", type=int, default=20240611,
                        help="seed of the payloads, patterns, noise and quality draws")
    parser.add_argument("--repeats", type=int, default=6,
                        help="calls per photograph, setting and mode for the fidelity table")
    args = parser.parse_args(argv)
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    try:
        results = measure(args)
        args.out.mkdir(parents=True, exist_ok=True)
        write_figure(args.out / "efficacy.png", results)
        write_attack_figure(args.out / "efficacy_attacks.png", results)
        (args.out / "efficacy.md").write_text(render(results), encoding="utf-8")
    except MeasurementError as err:
        print(f"efficacy: measurement failed: {err}", file=sys.stderr)
        return 1
    print(f"efficacy: wrote efficacy.md, efficacy.png and efficacy_attacks.png in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
