"""sanitize_bytes side by side with what a user would write otherwise.

Every implementation does the same transformation on the same bytes: decode
to RGB, keep the top 5 bits of each sample, 3 × 3 median, JPEG at quality 80,
decode. Ours runs with jpeg_quality_lo = jpeg_quality_hi = 80 so that its
quality is not drawn at random. Before anything is timed, each peer must pass
a work probe (a picture with one mark per stage) and give our output's shape
and nearly our pixels on every input, so that no peer is timed doing less.

    python bench/compare.py [--sizes 256,1024,2048,4096] [--repeats 9] [--quick]

writes bench/results/compare.md and compare.png (--quick: sizes 256 and 1024,
three rounds, into build/bench-quick so that the committed results stay).
scripts/bench.sh sets everything up, builds the C++ helper that gives the
codec floor and the stage shares, and runs this; without the helper those
two sections are left out.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import datetime
import functools
import gc
import importlib.metadata
import io
import json
import os
import platform
import subprocess
import sys
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import inputs
import tessary_ext

try:
    from PIL import Image, ImageFilter
except ImportError:
    Image = ImageFilter = None
try:
    import cv2
except ImportError:
    cv2 = None

ROOT = Path(__file__).resolve().parent.parent
QUALITY = 80
BITS = 5
MASK = 0xFF & ~((1 << (8 - BITS)) - 1)  # 0xF8


# --- the implementations: bytes in, H × W × 3 RGB out ------------------------


def ours(data: bytes) -> np.ndarray:
    return tessary_ext.sanitize_bytes(
        data, bit_depth=BITS, jpeg_quality_lo=QUALITY, jpeg_quality_hi=QUALITY
    )


def pillow_numpy(data: bytes) -> np.ndarray:
    rgb = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
    smoothed = Image.fromarray(rgb & MASK).filter(ImageFilter.MedianFilter(3))
    jpeg = io.BytesIO()
    smoothed.save(jpeg, format="JPEG", quality=QUALITY)
    return np.asarray(Image.open(jpeg).convert("RGB"))


def opencv(data: bytes) -> np.ndarray:
    # OpenCV works in BGR; masking, the median and JPEG do not care, so the
    # channels are swapped back once at the end.
    bgr = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    bgr = cv2.bitwise_and(bgr, (MASK, MASK, MASK, 0))  # a bare int would mask blue only
    bgr = cv2.medianBlur(bgr, 3)
    ok, jpeg = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
    if not ok:
        raise RuntimeError("cv2.imencode failed")
    return cv2.cvtColor(cv2.imdecode(jpeg, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


@functools.cache
def _art_preprocessors():
    with warnings.catch_warnings():  # ART warns when PyTorch is absent
        warnings.simplefilter("ignore")
        from art.defences.preprocessor import FeatureSqueezing, JpegCompression, SpatialSmoothing
    return (
        FeatureSqueezing(clip_values=(0, 255), bit_depth=BITS),
        SpatialSmoothing(window_size=3, channels_first=False, clip_values=(0, 255)),
        JpegCompression(clip_values=(0, 255), quality=QUALITY, channels_first=False),
    )


def art(data: bytes) -> np.ndarray:
    # ART has no decoder: it takes decoded pixels as a float batch (N, H, W, C),
    # here from Pillow. FeatureSqueezing keeps 5 bits its own way: it rounds
    # to 32 levels spaced 255/31 apart, where we truncate to multiples of 8.
    batch = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), np.float32)[np.newaxis]
    for preprocessor in _art_preprocessors():
        batch, _ = preprocessor(batch)
    return batch[0]


@dataclass(frozen=True)
class Impl:
    key: str
    label: str
    run: Callable[[bytes], np.ndarray]
    package: str  # distribution whose absence makes the peer unavailable


IMPLS = [
    Impl("ours", "tessary", ours, "numpy"),
    Impl("pillow", "Pillow + NumPy", pillow_numpy, "pillow"),
    Impl("opencv", "OpenCV", opencv, "opencv-python-headless"),
    Impl("art", "ART", art, "adversarial-robustness-toolbox"),
]


def peers_of(impls: list[Impl]) -> list[Impl]:
    return [impl for impl in impls if impl.key != "ours"]


def available(impl: Impl) -> bool:
    if impl.key in ("pillow", "art") and Image is None:
        return False
    if impl.key == "opencv" and cv2 is None:
        return False
    if impl.key == "art":
        try:
            _art_preprocessors()
        except ImportError:
            return False
    return True


# --- checking the work before timing it ---------------------------------------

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


# --- measuring ------------------------------------------------------------------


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


MAX_ROUNDS = 100


class CodecFloor:
    """The C++ helper (bench/codec_floor.cc) in serve mode: one round of stage
    and floor timings per request, so that its rounds can take their turn
    among ours and the peers'."""

    def __init__(self, binary: Path):
        self.process = subprocess.Popen(
            [str(binary), "--quality", str(QUALITY), "--serve"],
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


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory_child(key: str, path: str) -> None:
    """Runs in a fresh process: the growth of resident memory during one call.

    The peak is the kernel's high-water mark of this process, reset just
    before the call (clear_refs). ru_maxrss would not do here: a child
    started from this runner inherits the runner's own peak through exec.
    """
    impl = next(impl for impl in IMPLS if impl.key == key)
    data = Path(path).read_bytes()
    tiny = np.asarray(inputs.square_tile("astronaut", 32))
    for fmt in inputs.FORMATS:  # load lazily imported code and tables first
        impl.run(inputs.encode(tiny, fmt))
    gc.collect()
    try:  # hand freed heap back, or the call would reuse pages already counted
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before, method = _status_kib("VmRSS"), "VmHWM"
    except OSError:
        import resource

        before, method = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "ru_maxrss"
    out = impl.run(data)
    if method == "VmHWM":
        peak = _status_kib("VmHWM")
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del out
    print(json.dumps({"bytes": (peak - before) * 1024, "method": method}))


def measure_memory(impls, files) -> dict:
    result = {}
    for (size, fmt), path in sorted(files.items()):
        for impl in impls:
            child = subprocess.run(
                [sys.executable, __file__, "--memory-child", impl.key, str(path)],
                capture_output=True,
                text=True,
                check=True,
            )
            result[size, fmt, impl.key] = json.loads(child.stdout.strip().splitlines()[-1])
    return result


def find_codec_floor(explicit: str | None) -> Path | None:
    if explicit:
        return Path(explicit)
    if os.environ.get("TESSARY_CODEC_FLOOR"):
        return Path(os.environ["TESSARY_CODEC_FLOOR"])
    found = sorted((ROOT / "build").glob("bench*/**/codec_floor"))
    return next((path for path in found if path.is_file() and os.access(path, os.X_OK)), None)


# --- describing the machine -------------------------------------------------------


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def simd_target() -> str:
    # The module does not say which target its dispatch chose; it chooses
    # AVX2 whenever the processor has it, so the flags answer the question.
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = next((line for line in cpuinfo if line.startswith("flags")), "").split()
    except OSError:
        flags = []
    if "avx2" in flags:
        return "AVX2 (dispatch picks AVX2 on any CPU that has it)"
    return "x86-64 baseline (no AVX2 on this CPU: SSE2, or EMU128 on Highway 1.0)"


def version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def tessary_version() -> str:
    installed = version("tessary")
    if installed != "not installed":
        return installed
    import tomllib  # a module built elsewhere and put on the path: say which source

    with open(ROOT / "pyproject.toml", "rb") as pyproject:
        return (
            tomllib.load(pyproject)["project"]["version"] + " (this tree, module from PYTHONPATH)"
        )


# --- the report --------------------------------------------------------------------


def ms(seconds: float) -> str:
    value = seconds * 1e3
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


def ms_spread(stat: Stat) -> str:
    return f"{ms(stat.median)} ±{stat.spread * 100:.0f}%"


def mib(n_bytes: float) -> str:
    return f"{n_bytes / 2**20:.1f}"


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


def latency_table(impls, latency) -> list[str]:
    header = ["size", "format", "rounds"] + [
        impl.label + (" (ms)" if impl.key == "ours" else " (ms, × ours)") for impl in impls
    ]
    rows = []
    for (size, fmt), stats in sorted(latency.items()):
        base = stats["ours"].median
        row = [f"{size}²", fmt.upper(), str(stats["ours"].n), ms_spread(stats["ours"])]
        for impl in peers_of(impls):
            stat = stats[impl.key]
            row.append(f"{ms_spread(stat)} · **×{stat.median / base:.2f}**")
        rows.append(row)
    return table(header, rows)


def write_report(out_dir: Path, run: dict) -> str:
    impls, latency = run["impls"], run["latency"]
    lines = [
        "# Benchmark: sanitize_bytes beside the usual alternatives",
        "",
        f"Run on {run['date']} by `{run['command']}` ({run['seconds']:.0f} s).",
        "",
        (
            "Every implementation does the same work on the same bytes: decode to RGB, keep "
            f"the top {BITS} bits of each sample, 3 × 3 median, JPEG at quality {QUALITY}, "
            f"decode. Ours runs with `jpeg_quality_lo = jpeg_quality_hi = {QUALITY}`. Each "
            "figure is the median of repeated runs, ± half its interquartile range; "
            "**× ours** is a peer's figure divided by ours from the same run, so for "
            "latency above 1 means we are faster."
        ),
        "",
        "## Machine",
        "",
        (
            f"- CPU: {cpu_model()}, {os.cpu_count()} logical cores, **shared with other jobs "
            f"during the run** (load average {run['load'][0]:.1f} at the start, "
            f"{run['load'][1]:.1f} at the end): single figures move by up to ±10 % between "
            "runs; the interleaved rounds keep the ratios steadier than that."
        ),
        f"- SIMD target of our kernels: {simd_target()}.",
        (
            f"- Python {platform.python_version()}, NumPy {np.__version__}, "
            f"tessary {tessary_version()}, Pillow {version('pillow')}, "
            f"OpenCV {version('opencv-python-headless')} (one thread per call: "
            "`cv2.setNumThreads(1)`, like ours), ART "
            f"{version('adversarial-robustness-toolbox')} (SciPy {version('scipy')}), "
            f"scikit-image {version('scikit-image')}."
        ),
        f"- Inputs: {inputs.DESCRIPTION}.",
    ]
    if run["missing"]:
        lines.append(f"- Not installed, so not measured: {', '.join(run['missing'])}.")
    lines += ["", "## Latency of one call", ""] + latency_table(impls, latency)
    lines += [
        "![latency per size](compare.png)",
        "",
        (
            "All implementations share one process and take turns, so a peer that allocates "
            "through malloc (OpenCV, Pillow, NumPy) may be handed heap memory that the call "
            "before it freed, already mapped; ours maps fresh memory for every call and pays "
            "for the kernel to fault it in and clear it. Called back to back on its own, "
            "without Pillow or ART in the process, OpenCV pays much of that cost too and is "
            "slower than in this rotation; ours is not."
        ),
        "",
        "## Output check",
        "",
        (
            "Before timing, every implementation passes a work probe, a 256² picture with a "
            "patch of value 4 (any 5-bit squeeze makes it 0), lone white pixels on grey (a "
            "median removes them) and a photographic strip whose samples, once masked and "
            "filtered, are all multiples of 8 until a JPEG round trip spreads them (the probe "
            "itself must catch Pillow pipelines that skip each stage in turn); then, on every "
            "input, it must give our shape and a mean absolute difference from our pixels of "
            f"at most {MAX_MEAN_ABS_DIFF:g} levels. Differences remain because the JPEG codecs "
            "differ in detail (each peer bundles its own libjpeg-turbo and sets it up its own way) "
            "and because ART's 5 bits "
            "are 32 levels spaced 255/31 apart, rounded, where ours are multiples of 8, truncated."
        ),
        "",
    ]
    lines += table(
        ["implementation", "work probe", "largest mean |difference| from ours"],
        [
            [
                impl.label,
                run["checks"][impl.key]["probe"],
                f"{run['checks'][impl.key]['worst_mad']:.2f}",
            ]
            for impl in peers_of(impls)
        ],
    )
    floor = run.get("floor")
    if floor:
        lines += [
            "## Codec floor and our overhead",
            "",
            (
                "The floor is the three codec steps alone — decode, encode at quality "
                f"{QUALITY}, decode — through the same codec seam we use (libjpeg-turbo for JPEG, "
                "libspng for PNG input; `bench/codec_floor.cc`, "
                "C++, a fresh arena per round like each call of ours; its rounds took turns "
                "with the latency rounds above). The overhead is everything else in our call: "
                "gate, masking, median, copies, the Python binding."
            ),
            "",
        ]
        rows = []
        for key, entry in sorted(floor.items()):
            call = latency[key]["ours"].median
            floor_stat = Stat.of(entry["floor"])
            rows.append(
                [
                    f"{key[0]}²",
                    key[1].upper(),
                    ms_spread(floor_stat),
                    ms(call),
                    f"{call / floor_stat.median:.2f}",
                    ms(call - floor_stat.median),
                    f"{(call - floor_stat.median) / call * 100:.0f}%",
                ]
            )
        lines += table(
            [
                "size",
                "format",
                "floor (ms)",
                "our call (ms)",
                "ours ÷ floor",
                "overhead (ms)",
                "overhead",
            ],
            rows,
        )
        lines += [
            "## Where our time goes",
            "",
            (
                "Share of each stage in one call. The C++ helper times the stages of each round "
                "separately (`codec_floor`, the same functions `Pipeline::run` calls, in its "
                "order); a share is the median over rounds of the stage's part of that round. "
                "Beside it, our Python-side call and the median C++ total: the difference is "
                "what the binding adds (argument conversion, releasing the lock, the final copy "
                "into a NumPy array, about as long as *copy out*), and within this machine's "
                "noise it is indistinguishable from zero. `bench/kernels_bench.cc` times the "
                "kernels themselves."
            ),
            "",
        ]
        stages = ["setup", "gate", "decode", "mask", "median", "encode", "redecode", "copy_out"]
        rows = []
        for key, entry in sorted(floor.items()):
            per_round = np.array([entry["stages"][stage] for stage in stages])
            totals = per_round.sum(axis=0)
            shares = dict(zip(stages, np.median(per_round / totals, axis=1)))
            shares["gate"] += shares.pop("setup")  # the arena's first block: microseconds
            rows.append(
                [f"{key[0]}²", key[1].upper(), ms(latency[key]["ours"].median)]
                + [ms(float(np.median(totals)))]
                + [f"{shares[stage] * 100:.1f}%" for stage in stages[1:]]
            )
        lines += table(
            [
                "size",
                "format",
                "our call (ms)",
                "C++ stages (ms)",
                "arena & gate",
                "decode",
                "5-bit mask",
                "median",
                "JPEG encode",
                "JPEG decode",
                "copy out",
            ],
            rows,
        )
    else:
        lines += [
            "## Codec floor",
            "",
            "Not measured: the `codec_floor` helper was not built (scripts/bench.sh builds it).",
            "",
        ]
    throughput, counts = run["throughput"]["rates"], run["throughput"]["counts"]
    busy, scaling = run["throughput"]["busy"], run["throughput"]["scaling"]
    size, fmt = run["throughput_input"]
    lines += [
        "## Throughput",
        "",
        (
            f"Images per second on the {size}² {fmt.upper()} input with one and two Python "
            "threads (`concurrent.futures.ThreadPoolExecutor`, a batch of about one second of "
            "work per run; a one-thread and a two-thread run back to back make a pair, and "
            "the scaling is the median of the pairs' ratios), and the cores the process kept "
            "busy with two threads (its CPU time over wall time): near 2 means the calls ran "
            f"side by side. With {os.cpu_count()} cores shared with other jobs the second core "
            "is not always free, so the best pair is given too; an implementation that holds "
            "the GIL stays near 1 busy core whatever the load."
        ),
        "",
    ]
    rows = []
    base1, base2 = throughput["ours", 1].median, throughput["ours", 2].median
    for impl in impls:
        one, two = throughput[impl.key, 1], throughput[impl.key, 2]
        ratio = "" if impl.key == "ours" else f" · ×{one.median / base1:.2f}"
        ratio2 = "" if impl.key == "ours" else f" · ×{two.median / base2:.2f}"
        rows.append(
            [
                impl.label,
                str(counts[impl.key]),
                f"{one.median:.3g} ±{one.spread * 100:.0f}%{ratio}",
                f"{two.median:.3g} ±{two.spread * 100:.0f}%{ratio2}",
                f"{scaling[impl.key].median:.2f} (best {scaling[impl.key].high:.2f})",
                f"{busy[impl.key].median:.2f} (best {busy[impl.key].high:.2f})",
            ]
        )
    lines += table(
        [
            "implementation",
            "images per run",
            "1 thread (img/s, × ours)",
            "2 threads (img/s, × ours)",
            "scaling, 2 threads ÷ 1",
            "cores busy, 2 threads",
        ],
        rows,
    )
    memory = run["memory"]
    if memory:
        method = next(iter(memory.values()))["method"]
        if method == "VmHWM":
            how = "the kernel's high-water mark VmHWM, reset just before the call"
        else:
            how = "ru_maxrss, which may hide a call that stays below the start-up peak"
        lines += [
            "## Peak memory of one call",
            "",
            (
                "Growth of resident memory during a single call, each in a fresh process "
                f"({how}; after a warm-up call on a 32² picture of each format, so that "
                "lazily loaded code is not counted), in MiB "
                "and as a multiple of the decoded image (width × height × 3 bytes). The result "
                "array, which the caller keeps, is included."
            ),
            "",
        ]
        rows = []
        for size, fmt in sorted({(s, f) for s, f, _ in memory}):
            decoded = size * size * 3
            row = [f"{size}²", fmt.upper(), mib(decoded)]
            for impl in impls:
                peak = memory[size, fmt, impl.key]["bytes"]
                row.append(f"{mib(peak)} ({peak / decoded:.1f}×)")
            rows.append(row)
        lines += table(["size", "format", "decoded (MiB)"] + [impl.label for impl in impls], rows)
    text = "\n".join(lines)
    (out_dir / "compare.md").write_text(text)
    return "\n".join(latency_table(impls, latency))


def plot(out_dir: Path, run: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    impls, latency = run["impls"], run["latency"]
    formats = sorted({fmt for _, fmt in latency})
    fig, axes = plt.subplots(
        1, len(formats), figsize=(5.5 * len(formats), 4.5), sharey=True, squeeze=False
    )
    for ax, fmt in zip(axes[0], formats):
        sizes = sorted(size for size, f in latency if f == fmt)
        for impl in impls:
            stats = [latency[size, fmt][impl.key] for size in sizes]
            medians = np.array([s.median for s in stats]) * 1e3
            errors = np.array([[s.median - s.q1, s.q3 - s.median] for s in stats]).T * 1e3
            ax.errorbar(
                sizes,
                medians,
                yerr=errors,
                marker="o",
                capsize=3,
                label=impl.label,
                linewidth=2.5 if impl.key == "ours" else 1.5,
            )
        if run.get("floor"):
            floor = [Stat.of(run["floor"][size, fmt]["floor"]).median * 1e3 for size in sizes]
            ax.plot(sizes, floor, "k--", label="codec floor (libjpeg-turbo + libspng, ours)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes, [f"{s}²" for s in sizes])
        ax.set_xlabel("input size (pixels)")
        ax.set_title(f"{fmt.upper()} input")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("latency of one call (ms, median, IQR bars)")
    axes[0][-1].legend(fontsize=8)
    fig.suptitle(
        f"decode → 5 bits → 3×3 median → JPEG q{QUALITY} → decode  ·  {cpu_model()}", fontsize=10
    )
    fig.tight_layout()
    fig.savefig(out_dir / "compare.png", dpi=120)
    plt.close(fig)


README_START = "<!-- bench-results:start -->"
README_END = "<!-- bench-results:end -->"


def update_readme(summary: str) -> bool:
    """Puts the latest latency table between the README's markers, if it has them."""
    readme = ROOT / "README.md"
    text = readme.read_text()
    if README_START not in text or README_END not in text:
        return False
    head, rest = text.split(README_START, 1)
    _, tail = rest.split(README_END, 1)
    block = (
        f"{README_START}\nMedian latency of one call; **× ours** is a peer's time divided by "
        "ours in the same run, so above 1 we are faster.\n\n"
        f"{summary.rstrip()}\n\n![latency per size](bench/results/compare.png)\n\n"
        f"Full results, with the codec floor, threads and memory: "
        f"[bench/results/compare.md](bench/results/compare.md).\n{README_END}"
    )
    readme.write_text(head + block + tail)
    return True


# --- main ------------------------------------------------------------------------


def main() -> None:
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
    if cv2 is not None:
        cv2.setNumThreads(1)
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    defaults = ("256,1024", 3, 1.0) if args.quick else ("256,1024,2048,4096", 9, 4.0)
    args.sizes = args.sizes or defaults[0]
    args.repeats = args.repeats or defaults[1]
    args.min_seconds = args.min_seconds if args.min_seconds is not None else defaults[2]
    out_dir = args.out or (
        ROOT / "build" / "bench-quick" if args.quick else ROOT / "bench" / "results"
    )
    out_dir.mkdir(parents=True, exist_ok=True)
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
                f"{impl.key} {ms(latency[size, fmt][impl.key].median)} ms" for impl in impls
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
    memory = measure_memory(impls, files)

    run = {
        "impls": impls,
        "missing": missing,
        "checks": checks,
        "latency": latency,
        "floor": floor,
        "throughput": throughput,
        "throughput_input": throughput_input,
        "memory": memory,
        "date": datetime.date.today().isoformat(),
        "command": " ".join(["python bench/compare.py", *sys.argv[1:]]),
        "seconds": time.perf_counter() - started,
        "load": (load_start, os.getloadavg()[0]),
    }
    summary = write_report(out_dir, run)
    plot(out_dir, run)
    print(f"wrote {out_dir / 'compare.md'} and {out_dir / 'compare.png'}")
    if args.update_readme and out_dir == ROOT / "bench" / "results":
        print(
            "README.md updated"
            if update_readme(summary)
            else "README.md has no bench-results markers"
        )


if __name__ == "__main__":
    main()
