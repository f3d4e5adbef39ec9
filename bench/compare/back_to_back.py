#!/usr/bin/env python3
"""Ours beside OpenCV with each called back to back on its own: every
measurement is a fresh process that times N calls of one implementation on
one file (after a warm-up call), the two implementations taking turns for
several rounds. bench/compare instead rotates every implementation through
one process, where what ran before shapes the heap each one finds.

    python -m bench.compare.back_to_back [--rounds 3]

Needs OpenCV and Pillow (bench/requirements.txt).
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import sample_images as si

ROOT = Path(__file__).resolve().parents[2]

# Each child times one of bench/compare's own implementations, so that both
# views of the comparison run exactly the same work. It runs from the
# repository's root, where `bench` is importable.
CHILD = """
import sys, time
from bench.compare import impls
if impls.cv2 is not None:
    impls.cv2.setNumThreads(1)  # one core each, as in bench/compare
impl = getattr(impls, sys.argv[3])
data = open(sys.argv[1], "rb").read()
run = lambda: impl(data)
run()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); run(); times.append(time.perf_counter() - t)
print(sorted(times)[len(times) // 2])
"""


def median_call(impl, path, calls):
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(calls), impl],
                         capture_output=True, text=True, check=True, cwd=ROOT)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print("| size | format | ours (ms) | OpenCV (ms) | ours ÷ OpenCV |\n|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for side in (1024, 2048, 4096):
            picture = si.natural_image(side, side, seed=side)
            for fmt, data in (("JPEG", si.jpeg(picture, 90)), ("PNG", si.png(picture))):
                path = Path(tmp) / f"{side}.{fmt.lower()}"
                path.write_bytes(data)
                calls = 5 if side == 4096 else 15
                ours, theirs = [], []
                for _ in range(args.rounds):
                    theirs.append(median_call("opencv", path, calls))
                    ours.append(median_call("ours", path, calls))
                ratio = statistics.median(o / t for o, t in zip(ours, theirs))
                print(f"| {side}² | {fmt} | {statistics.median(ours) * 1e3:.1f} "
                      f"| {statistics.median(theirs) * 1e3:.1f} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
