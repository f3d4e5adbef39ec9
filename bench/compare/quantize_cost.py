"""What the dithered default costs beside truncation, per call.

Times ``tessary.sanitize`` on the benchmark photographs (bench/inputs.py) at
each size and format, ``quantize="dither"`` and ``quantize="truncate"`` called
back to back in turns within one process, at one fixed JPEG quality so that
both do the same codec work. Reports the median time of each and the median
of the per-round ratios (a drifting machine moves both calls of a round
alike). Needs scikit-image for the photographs (bench/requirements.txt).

    python -m bench.compare.quantize_cost [--sizes 1024 2048] [--rounds 41]
"""

from __future__ import annotations

import argparse
import statistics
import time

import tessary
from bench.inputs import encode, picture

QUALITY = (80, 80)


def call_time(data: bytes, quantize: str, repeat: int) -> float:
    """The best of `repeat` back-to-back calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        tessary.sanitize(data, quality=QUALITY, quantize=quantize)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024])
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--repeat", type=int, default=3,
                        help="calls per mode and round; the round keeps the fastest")
    args = parser.parse_args()

    print("| input | truncate, ms | dither, ms | dither ÷ truncate (median of rounds) |")
    print("|---|---:|---:|---:|")
    for size in args.sizes:
        pixels = picture(size)
        for fmt in ("jpeg", "png"):
            data = encode(pixels, fmt)
            for quantize in ("dither", "truncate"):  # warm up
                tessary.sanitize(data, quality=QUALITY, quantize=quantize)
            times: dict[str, list[float]] = {"dither": [], "truncate": []}
            ratios = []
            for i in range(args.rounds):
                # Alternate which goes first, so neither always meets a cache
                # the other left warm.
                order = ("dither", "truncate") if i % 2 == 0 else ("truncate", "dither")
                for quantize in order:
                    times[quantize].append(call_time(data, quantize, args.repeat))
                ratios.append(times["dither"][-1] / times["truncate"][-1])
            print(f"| {fmt.upper()} {size}² | {statistics.median(times['truncate']) * 1e3:.2f} | "
                  f"{statistics.median(times['dither']) * 1e3:.2f} | "
                  f"{statistics.median(ratios):.3f} |")


if __name__ == "__main__":
    main()
