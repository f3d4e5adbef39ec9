"""sanitize_bytes side by side with what a user would write otherwise.

Every implementation does the same transformation on the same bytes: decode
to RGB, keep the top 5 bits of each sample, 3 × 3 median, JPEG at quality 80,
decode. Ours runs with jpeg_quality_lo = jpeg_quality_hi = 80 so that its
quality is not drawn at random. Before anything is timed, each peer must pass
a work probe (a picture with one mark per stage) and give our output's shape
and nearly our pixels on every input, so that no peer is timed doing less.

    python -m bench.compare [--sizes 256,1024,2048,4096] [--repeats 9] [--quick]

writes bench/results/compare.md and compare.png (--quick: sizes 256 and 1024,
three rounds, into build/bench-quick so that the committed results stay).
scripts/bench.sh sets everything up, builds the C++ helper that gives the
codec floor and the stage shares, and runs this; without the helper those
two sections are left out.

This file runs the steps in order; the implementations are in impls.py,
the checks in checks.py, the timing in measure.py, and the report in
report.py and figure.py with its words in templates/compare.md.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import time
from pathlib import Path

from bench import inputs
from bench.compare import figure, report
from bench.compare.checks import check_work
from bench.compare.impls import IMPLS, available, by_key, cv2
from bench.compare.measure import (
    ROOT,
    CodecFloor,
    find_codec_floor,
    measure_memory,
    memory_child,
    time_latency,
    time_throughput,
)


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sizes", help="picture sides, comma-separated (default 256,1024,2048,4096)"
    )
    parser.add_argument(
        "--repeats", type=int, help="least timed calls per implementation and input (default 9)"
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a smoke run: sizes 256,1024 and three rounds unless given, into build/bench-quick",
    )
    parser.add_argument(
        "--min-seconds", type=float, help="keep timing an input at least this long (default 4)"
    )
    parser.add_argument(
        "--budget", type=float, default=60.0, help="seconds per input before fewer repeats"
    )
    parser.add_argument("--out", type=Path, help="results directory (default bench/results)")
    parser.add_argument("--inputs", type=Path, default=ROOT / "build" / "bench-inputs")
    parser.add_argument("--codec-floor", help="path of the built codec_floor helper")
    parser.add_argument(
        "--update-readme", action="store_true", help="refresh README.md between its markers"
    )
    parser.add_argument("--memory-child", nargs=2, metavar=("IMPL", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    defaults = ("256,1024", 3, 1.0) if args.quick else ("256,1024,2048,4096", 9, 4.0)
    args.sizes = args.sizes or defaults[0]
    args.repeats = args.repeats or defaults[1]
    args.min_seconds = args.min_seconds if args.min_seconds is not None else defaults[2]
    args.out = args.out or (
        ROOT / "build" / "bench-quick" if args.quick else ROOT / "bench" / "results"
    )
    return args


def measure(args: argparse.Namespace) -> dict:
    """Checks every implementation's work, then times it: the run the report shows."""
    sizes = [int(size) for size in args.sizes.split(",")]
    started = time.perf_counter()
    load_start = os.getloadavg()[0]

    impls = [impl for impl in IMPLS if available(impl)]
    missing = [f"{impl.label} ({impl.package})" for impl in IMPLS if impl not in impls]
    print(f"inputs in {args.inputs} …", flush=True)
    files = inputs.make_inputs(args.inputs, sizes)
    inputs.check_gate(files)

    print("checking each implementation's output …", flush=True)
    checks = check_work(impls, files)

    binary = find_codec_floor(args.codec_floor)
    helper = CodecFloor(binary) if binary else None
    print(f"latency{f', with {binary} for the codec floor' if helper else ''} …", flush=True)
    latency, floor = {}, {} if helper else None
    for (size, fmt), path in sorted(files.items()):
        latency[size, fmt], figures = time_latency(
            impls, path, (args.repeats, args.min_seconds, args.budget), helper
        )
        if helper:
            floor[size, fmt] = figures
        print(
            f"  {size}² {fmt}: "
            + ", ".join(
                f"{impl.key} {report.ms(latency[size, fmt][impl.key].median)} ms"
                for impl in impls
            ),
            flush=True,
        )
    if helper:
        helper.close()

    throughput_input = (1024, "jpeg") if (1024, "jpeg") in files else min(files)
    print(f"throughput on {throughput_input} …", flush=True)
    throughput = time_throughput(
        impls,
        files[throughput_input].read_bytes(),
        latency[throughput_input],
        3 if args.quick else 7,
    )

    print("peak memory, one fresh process per call …", flush=True)
    memory = measure_memory(impls, files, [sys.executable, "-m", "bench.compare", "--memory-child"])

    return {
        "impls": impls,
        "missing": missing,
        "checks": checks,
        "latency": latency,
        "floor": floor,
        "throughput": throughput,
        "throughput_input": throughput_input,
        "memory": memory,
        "date": datetime.date.today().isoformat(),
        "command": " ".join(["python -m bench.compare", *sys.argv[1:]]),
        "seconds": time.perf_counter() - started,
        "load": (load_start, os.getloadavg()[0]),
    }


def main() -> None:
    args = parse_args()
    if cv2 is not None:
        cv2.setNumThreads(1)
    if args.memory_child:
        key, path = args.memory_child
        memory_child(by_key(key), path)
        return
    args.out.mkdir(parents=True, exist_ok=True)
    run = measure(args)
    (args.out / "compare.md").write_text(report.render(run))
    figure.plot(args.out / "compare.png", run)
    print(f"wrote {args.out / 'compare.md'} and {args.out / 'compare.png'}")
    if args.update_readme and args.out == ROOT / "bench" / "results":
        print(
            "README.md updated"
            if report.update_readme(ROOT / "README.md", run)
            else "README.md has no bench-results markers"
        )


if __name__ == "__main__":
    main()
