"""Measuring for bench/compare: latency in rotating rounds (with the C++
codec-floor helper taking its turn), throughput with one and two threads,
and the peak memory of one call in a fresh process."""

from __future__ import annotations

import concurrent.futures
import gc
import json
import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from bench import inputs
from bench.resident import peak_growth
from bench.compare.impls import QUALITY, Impl

ROOT = Path(__file__).resolve().parents[2]
MAX_ROUNDS = 100


@dataclass
class Stat:
    median: float
    q1: float
    q3: float
    n: int
    high: float

    @classmethod
    def of(cls, samples) -> Stat:
        q1, median, q3 = np.percentile(samples, [25, 50, 75])
        return cls(float(median), float(q1), float(q3), len(samples), float(np.max(samples)))

    @property
    def spread(self) -> float:
        """Half the interquartile range, relative to the median."""
        return (self.q3 - self.q1) / 2 / self.median if self.median else 0.0


class CodecFloor:
    """The C++ helper (codec_floor.cc): one round of stage and floor timings
    per request, so that its rounds can take their turn among ours and the
    peers'."""

    def __init__(self, binary: Path):
        self.process = subprocess.Popen(
            [str(binary), "--quality", str(QUALITY)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def round(self, path: Path) -> dict:
        self.process.stdin.write(f"{path}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"codec_floor stopped on {path} (exit {self.process.wait()})")
        return json.loads(line)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def find_codec_floor(explicit: str | None) -> Path | None:
    if explicit:
        return Path(explicit)
    if os.environ.get("TESSARY_CODEC_FLOOR"):
        return Path(os.environ["TESSARY_CODEC_FLOOR"])
    found = sorted((ROOT / "build").glob("bench*/**/codec_floor"))
    return next((path for path in found if path.is_file() and os.access(path, os.X_OK)), None)


def time_latency(impls, path: Path, rounds: tuple[int, float, float], helper: CodecFloor | None):
    """One call at a time, the implementations (and the helper's round) taking
    turns in a rotating order, so that a busy spell on the machine hits all of
    them alike. `rounds` is (at least this many, and for at least this many
    seconds, but past three rounds no longer than this many seconds): small
    inputs get many rounds, large ones as many as the time allows. Returns the
    latency per implementation and the helper's figures ({"floor": [...],
    "stages": {name: [...]}}), or None without the helper."""
    least, min_seconds, budget = rounds
    data = path.read_bytes()
    slots = impls + ([None] if helper else [])
    samples = {impl.key: [] for impl in impls}
    floor = {"floor": [], "stages": {}} if helper else None
    gc.collect()
    started = time.perf_counter()
    for round_ in range(MAX_ROUNDS):
        for i in range(len(slots)):
            impl = slots[(round_ + i) % len(slots)]
            if impl is None:
                figures = helper.round(path)
                floor["floor"] += figures["floor"]
                for stage, values in figures["stages"].items():
                    floor["stages"].setdefault(stage, []).extend(values)
                continue
            t0 = time.perf_counter()
            impl.run(data)
            samples[impl.key].append(time.perf_counter() - t0)
        elapsed, done = time.perf_counter() - started, round_ + 1
        if (done >= least and elapsed >= min_seconds) or (done >= 3 and elapsed > budget):
            break
    return {key: Stat.of(values) for key, values in samples.items()}, floor


def time_throughput(impls, data: bytes, latency: dict[str, Stat], repeats: int):
    """Images per second with one and with two Python threads, the scaling
    of each pair of runs, and how many cores the process kept busy with two
    threads (CPU time over wall time): near 2 means the calls really ran side
    by side; near 1 means the GIL, or another job holding the second core,
    kept them in turn."""
    rates = {(impl.key, n): [] for impl in impls for n in (1, 2)}
    busy = {impl.key: [] for impl in impls}
    scaling = {impl.key: [] for impl in impls}
    counts = {}
    for impl in impls:  # about a second of work per run and thread count
        count = int(np.clip(round(1.0 / latency[impl.key].median), 4, 64))
        counts[impl.key] = count + count % 2
    for _ in range(repeats):
        for impl in impls:
            for threads in (1, 2):
                with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                    list(pool.map(lambda _: None, range(threads)))  # threads started
                    wall, cpu = time.perf_counter(), time.process_time()
                    list(pool.map(impl.run, [data] * counts[impl.key]))
                    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                rates[impl.key, threads].append(counts[impl.key] / wall)
            busy[impl.key].append(cpu / wall)
            scaling[impl.key].append(rates[impl.key, 2][-1] / rates[impl.key, 1][-1])
    return {
        "rates": {key: Stat.of(values) for key, values in rates.items()},
        "busy": {key: Stat.of(values) for key, values in busy.items()},
        "scaling": {key: Stat.of(values) for key, values in scaling.items()},
        "counts": counts,
    }


def memory_child(impl: Impl, path: str) -> None:
    """Runs in a fresh process: the growth of resident memory during one call."""
    data = Path(path).read_bytes()
    tiny = np.asarray(inputs.square_tile("astronaut", 32))
    for fmt in inputs.FORMATS:  # load lazily imported code and tables first
        impl.run(inputs.encode(tiny, fmt))
    grown, method = peak_growth(lambda: impl.run(data))
    print(json.dumps({"bytes": grown, "method": method}))


def measure_memory(impls, files, child: list[str]) -> dict:
    """`child` is the command that runs memory_child for the implementation
    and file appended to it, in a process of its own."""
    result = {}
    for (size, fmt), path in sorted(files.items()):
        for impl in impls:
            run = subprocess.run(
                [*child, impl.key, str(path)], capture_output=True, text=True, check=True, cwd=ROOT
            )
            result[size, fmt, impl.key] = json.loads(run.stdout.strip().splitlines()[-1])
    return result
