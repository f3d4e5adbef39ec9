"""Checking the work before timing it: no implementation is timed doing less.

Each one must pass a work probe (a picture with one mark per stage) and give
our output's shape and nearly our pixels on every input. A failed check stops
the run (SystemExit with what failed).
"""

from __future__ import annotations

import io

import numpy as np

from bench import inputs
from bench.compare.impls import MASK, QUALITY, Image, ImageFilter, ours, peers_of

MAX_MEAN_ABS_DIFF = 4.0  # levels out of 255; see the "Output check" notes


def probe_faults(out: np.ndarray, marks: dict[str, np.ndarray]) -> list[str]:
    """What the work probe shows to be missing from one output, if anything."""
    faults = []
    out = np.asarray(out, np.float64)
    if out.shape != (inputs.PROBE_SIDE, inputs.PROBE_SIDE, 3):
        return [f"shape {out.shape}"]
    grey = out.mean(axis=2)
    if grey[marks["flat"]].mean() > 2.0:  # 4 keeps none of its top 5 bits
        faults.append("no 5-bit squeeze")
    if grey[marks["dots"]].mean() - grey[marks["background"]].mean() > 40.0:
        faults.append("no median (lone pixels survive)")
    # Masked and filtered samples are all multiples of 8 until a JPEG round
    # trip spreads them out again (and a decoded JPEG holds integers).
    photo = out[marks["photo"]]
    if not np.array_equal(photo, np.round(photo)) or np.mean(photo % 8 == 0) > 0.5:
        faults.append("no JPEG round trip")
    return faults


def _lazy_variants():
    """Pillow pipelines each missing one stage: the probe must catch every one."""

    def variant(mask, median, jpeg):
        def run(data):
            rgb = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
            image = Image.fromarray(rgb & MASK if mask else rgb)
            if median:
                image = image.filter(ImageFilter.MedianFilter(3))
            if not jpeg:
                return np.asarray(image)
            buffer = io.BytesIO()
            image.save(buffer, format="JPEG", quality=QUALITY)
            return np.asarray(Image.open(buffer).convert("RGB"))

        return run

    return {
        "no squeeze": variant(False, True, True),
        "no median": variant(True, False, True),
        "no JPEG": variant(True, True, False),
    }


def check_work(impls, files) -> dict[str, dict]:
    """Runs every check; exits when one fails. Returns what was found per peer."""
    probe_bytes, marks = inputs.probe()
    if Image is not None:
        for name, lazy in _lazy_variants().items():
            if not probe_faults(lazy(probe_bytes), marks):
                raise SystemExit(f"the work probe does not notice a pipeline with {name}")
    found = {}
    for impl in impls:
        faults = probe_faults(impl.run(probe_bytes), marks)
        if faults:
            raise SystemExit(f"{impl.label} fails the work probe: {', '.join(faults)}")
        found[impl.key] = {"probe": "passed", "worst_mad": 0.0}
    for (size, fmt), path in sorted(files.items()):
        data = path.read_bytes()
        reference = ours(data).astype(np.float64)
        for impl in peers_of(impls):
            out = np.asarray(impl.run(data))
            if out.shape != reference.shape:
                raise SystemExit(f"{impl.label} on {path.name}: shape {out.shape}")
            mad = float(np.abs(out - reference).mean())
            if mad > MAX_MEAN_ABS_DIFF:
                raise SystemExit(f"{impl.label} on {path.name}: mean |difference| {mad:.2f}")
            found[impl.key]["worst_mad"] = max(found[impl.key]["worst_mad"], mad)
    return found
