"""Speed and memory of tessary.sanitize with fit, on the phone photograph of
bench/fit/phone.py (4032 x 3024, quality 90, 4:2:0, EXIF orientation 6) to a
long side of 1568.

    python -m bench.fit.fit_speed [--rounds 15]

Three calls doing the same work, timed in turns within each round (the order
rotating), one call each per round:

- fit: tessary.sanitize(data, fit=Fit(max_side=1568)), which decodes at the
  DCT scale that covers 1176 x 1568 and shrinks the rest by area;
- full: the same call without fit;
- opencv: a full cv2.imdecode (EXIF orientation applied), cv2.resize with
  INTER_AREA to 1176 x 1568, the mask, cv2.medianBlur 3, and a JPEG round
  trip through cv2.imencode / cv2.imdecode, on one thread.

Ours truncates to 5 bits at quality 80 like the OpenCV pipeline. The ratios
are taken within each round, and their medians reported. Peak memory is the
growth of resident memory (VmHWM after clear_refs) over one call in a fresh
process per call kind, after a warm-up call on a small picture.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import tessary
from bench.fit import phone
from bench.resident import peak_growth

REPO = Path(__file__).resolve().parents[2]

QUALITY = 80
BITS = 5
MASK = 0xFF & ~((1 << (8 - BITS)) - 1)
OPTIONS = {"bit_depth": BITS, "quantize": "truncate", "quality": (QUALITY, QUALITY)}


def fit(data: bytes) -> np.ndarray:
    return tessary.sanitize(data, fit=tessary.Fit(max_side=phone.MAX_SIDE), **OPTIONS)


def full(data: bytes) -> np.ndarray:
    return tessary.sanitize(data, **OPTIONS)


def opencv(data: bytes) -> np.ndarray:
    import cv2

    bgr = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    bgr = cv2.resize(bgr, (phone.FIT_WIDTH, phone.FIT_HEIGHT), interpolation=cv2.INTER_AREA)
    bgr = cv2.bitwise_and(bgr, (MASK, MASK, MASK, 0))
    bgr = cv2.medianBlur(bgr, 3)
    ok, jpeg = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
    if not ok:
        raise RuntimeError("cv2.imencode failed")
    return cv2.cvtColor(cv2.imdecode(jpeg, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


CALLS = {"fit": fit, "full": full, "opencv": opencv}


def memory_child(kind: str, path: str) -> None:
    """In a fresh process: resident memory's growth over one call."""
    import cv2

    cv2.setNumThreads(1)
    data = Path(path).read_bytes()
    small = phone.phone_jpeg(np.full((64, 96, 3), 128, np.uint8))
    CALLS[kind](small)  # lazily loaded code and tables first
    grown, _ = peak_growth(lambda: CALLS[kind](data))
    print(json.dumps({"bytes": grown}))


def take_turns(calls: dict[str, Callable[[bytes], Any]], data: bytes,
               rounds: int) -> dict[str, np.ndarray]:
    """Each call's times in seconds, one call each per round, the order
    rotating from round to round so that a busy spell hits all alike."""
    times: dict[str, list[float]] = {kind: [] for kind in calls}
    kinds = list(calls)
    for r in range(rounds):
        for kind in kinds[r % len(kinds):] + kinds[:r % len(kinds)]:
            start = time.perf_counter()
            calls[kind](data)
            times[kind].append(time.perf_counter() - start)
    return {kind: np.array(v) for kind, v in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--memory-child", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return

    import cv2

    cv2.setNumThreads(1)
    data = phone.phone_jpeg()
    shapes = {kind: call(data).shape for kind, call in CALLS.items()}
    assert shapes["fit"] == shapes["opencv"] == (phone.FIT_HEIGHT, phone.FIT_WIDTH, 3), shapes
    t = take_turns(CALLS, data, args.rounds)

    with tempfile.NamedTemporaryFile(suffix=".jpg") as file:
        file.write(data)
        file.flush()
        memory = {}
        for kind in CALLS:
            run = subprocess.run([sys.executable, "-m", "bench.fit.fit_speed", "--memory-child",
                                  kind, file.name], cwd=REPO, check=True, capture_output=True,
                                 text=True)
            memory[kind] = json.loads(run.stdout.strip().splitlines()[-1])["bytes"]

    mib = 1 << 20
    print(f"{phone.WIDTH}x{phone.HEIGHT} JPEG ({len(data) / mib:.1f} MiB, orientation "
          f"{phone.ORIENTATION}) to max_side={phone.MAX_SIDE}; {args.rounds} interleaved rounds")
    print("| call | output | median ms | peak memory MiB |")
    print("|---|---|---:|---:|")
    for kind in CALLS:
        h, w = shapes[kind][:2]
        print(f"| {kind} | {w}x{h} | {np.median(t[kind]) * 1000:.0f} | {memory[kind] / mib:.0f} |")
    print()
    print(f"full / fit time: {np.median(t['full'] / t['fit']):.2f}x (median of per-round ratios)")
    print(f"opencv / fit time: {np.median(t['opencv'] / t['fit']):.2f}x")
    print(f"fit / full peak memory: {memory['fit'] / memory['full']:.2f}")


if __name__ == "__main__":
    main()
