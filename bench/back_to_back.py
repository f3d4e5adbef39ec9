#!/usr/bin/env python3
"""Ours beside OpenCV with each called back to back on its own: every
measurement is a fresh process that times N calls of one implementation on
one file (after a warm-up call), the two implementations taking turns for
several rounds. compare.py instead rotates every implementation through one
process, where what ran before shapes the heap each one finds.

    python bench/back_to_back.py [--rounds 3]

Needs OpenCV and Pillow (bench/requirements.txt).
"""

import argparse
import io
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import sample_images as si  # noqa: E402

OURS = """
import sys, time, tessary_ext
data = open(sys.argv[1], "rb").read()
run = lambda: tessary_ext.sanitize_bytes(data, jpeg_quality_lo=80, jpeg_quality_hi=80)
"""
OPENCV = """
import sys, time, cv2, numpy as np
cv2.setNumThreads(1)
data = np.frombuffer(open(sys.argv[1], "rb").read(), np.uint8)
def run():
    img = cv2.imdecode(data, cv2.IMREAD_COLOR)
    img &= 0xF8
    img = cv2.medianBlur(img, 3)
    ok, enc = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 80])
    return cv2.cvtColor(cv2.imdecode(enc, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
"""
TIMING = """
run()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); run(); times.append(time.perf_counter() - t)
print(sorted(times)[len(times) // 2])
"""


def median_call(code, path, calls):
    out = subprocess.run([sys.executable, "-c", code + TIMING, str(path), str(calls)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print("| size | format | ours (ms) | OpenCV (ms) | ours ÷ OpenCV |\n|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for side in (1024, 2048, 4096):
            picture = Image.fromarray(si.natural_image(side, side, seed=side))
            for fmt, params in (("JPEG", {"quality": 90}), ("PNG", {})):
                path = Path(tmp) / f"{side}.{fmt.lower()}"
                buffer = io.BytesIO()
                picture.save(buffer, fmt, **params)
                path.write_bytes(buffer.getvalue())
                calls = 5 if side == 4096 else 15
                ours, theirs = [], []
                for _ in range(args.rounds):
                    theirs.append(median_call(OPENCV, path, calls))
                    ours.append(median_call(OURS, path, calls))
                ratio = statistics.median(o / t for o, t in zip(ours, theirs))
                print(f"| {side}² | {fmt} | {statistics.median(ours) * 1e3:.1f} "
                      f"| {statistics.median(theirs) * 1e3:.1f} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
