"""Images per second through the three ways of sanitizing many files, on the
same 200 mixed files: one thread (a plain loop over tessary.sanitize), the
command line with --jobs 2, and Ray Data on a local instance with 2 CPUs.

    .venv/bin/python -m bench.throughput            # 3 rounds each, median
    .venv/bin/python -m bench.throughput --rounds 1 --no-ray

The mix: 120 photographs (four sizes from 256 x 256 to 1600 x 1200, half
JPEG and half PNG), 50 screenshot-like flat pictures (PNG, a few JPEG) and 30
files that are refused (truncated JPEGs and PNGs, text, HTML). Every path
reads each file, sanitizes it to JPEG and writes the result; the limits are
Limits(max_ratio=0), as advised for screenshots. Needs Pillow (to encode the
inputs) and, for the Ray row, tessary[ray].
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import sample_images as si

import tessary

ROOT = pathlib.Path(__file__).resolve().parents[2]

LIMITS = tessary.Limits(max_ratio=0)
PHOTO_SIZES = [(256, 256), (480, 640), (768, 1024), (1200, 1600)]  # (height, width)


def encode(pixels: np.ndarray, fmt: str) -> bytes:
    return si.jpeg(pixels, 90) if fmt == "JPEG" else si.png(pixels)


def screenshot(height: int, width: int, seed: int) -> np.ndarray:
    """A flat picture: a window with a title bar, panels and lines of 'text'."""
    rng = np.random.default_rng(seed)
    img = np.full((height, width, 3), 246, np.uint8)
    img[:32] = (52, 58, 70)
    img[32:, : width // 5] = (232, 234, 238)
    for _ in range(6):
        y, x = rng.integers(48, height - 80), rng.integers(width // 5 + 10, width - 300)
        img[y:y + 60, x:x + 280] = rng.integers(150, 255, 3)
    for row in range(48, height - 12, 22):  # words as dark dashes
        x = width // 5 + 24
        while x < width - 80:
            w = int(rng.integers(12, 70))
            img[row:row + 9, x:x + w] = 40
            x += w + 8
    return img


def make_inputs(folder: pathlib.Path) -> int:
    files: dict[str, bytes] = {}
    for i in range(120):
        h, w = PHOTO_SIZES[i % 4]
        fmt = "JPEG" if i % 8 < 4 else "PNG"
        files[f"photos/{i:03}.{fmt.lower()}"] = encode(si.natural_image(h, w, seed=i), fmt)
    for i in range(50):
        h, w = (800, 1280) if i % 2 else (1080, 1920)
        fmt = "JPEG" if i % 10 == 0 else "PNG"
        files[f"screens/{i:03}.{fmt.lower()}"] = encode(screenshot(h, w, seed=i), fmt)
    good_jpeg = files["photos/001.jpeg"]
    good_png = files["photos/005.png"]
    for i in range(30):
        if i % 3 == 0:
            name, data = f"refused/{i:02}.jpg", good_jpeg[: len(good_jpeg) // (2 + i % 5)]
        elif i % 3 == 1:
            name, data = f"refused/{i:02}.png", good_png[: 200 + 37 * i]
        else:
            name, data = f"refused/{i:02}.png", b"<html><body>not a picture</body></html>\n" * (i + 1)
        files[name] = data
    for name, data in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    return len(files)


def one_thread(source: pathlib.Path, out: pathlib.Path) -> None:
    for path in sorted(source.rglob("*")):
        if not path.is_file():
            continue
        try:
            jpeg = tessary.sanitize(path.read_bytes(), limits=LIMITS, output="jpeg")
        except tessary.Refused:
            continue
        target = out / path.relative_to(source).with_suffix(".jpg")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(jpeg)


def command_line(source: pathlib.Path, out: pathlib.Path) -> None:
    subprocess.run([sys.executable, "-m", "tessary", str(source), "--out", str(out), "--jobs", "2",
                    "--max-ratio", "0"], check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def load_ray_example():
    found = importlib.util.spec_from_file_location("ray_folder", ROOT / "examples" / "ray_folder.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)  # type: ignore[union-attr]
    return module


def cpu_seconds() -> float:
    """CPU time of this process and its finished children (the command
    line's run); Ray's workers are neither, so its row has no figure."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(fn, source: pathlib.Path, scratch: pathlib.Path, rounds: int) -> list[tuple[float, float]]:
    """(wall seconds, cores kept busy) of each round."""
    runs = []
    for _ in range(rounds):
        out = scratch / "out"
        shutil.rmtree(out, ignore_errors=True)
        start, cpu = time.perf_counter(), cpu_seconds()
        fn(source, out)
        wall = time.perf_counter() - start
        runs.append((wall, (cpu_seconds() - cpu) / wall))
    return runs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-ray", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tessary-throughput-") as tmp:
        scratch = pathlib.Path(tmp)
        source = scratch / "in"
        count = make_inputs(source)
        print(f"{count} files, {sum(p.stat().st_size for p in source.rglob('*') if p.is_file()) / 1e6:.1f} MB; "
              f"{os.cpu_count()} CPUs; median of {args.rounds} rounds")
        rows = [("one thread (loop over tessary.sanitize)", timed(one_thread, source, scratch, args.rounds)),
                ("command line, --jobs 2", timed(command_line, source, scratch, args.rounds))]
        if not args.no_ray:
            os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
            import ray

            example = load_ray_example()
            start = time.perf_counter()
            ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
            started = time.perf_counter() - start
            ray.data.DataContext.get_current().enable_progress_bars = False

            def ray_local(src: pathlib.Path, out: pathlib.Path) -> None:
                example.run(str(src), str(out), limits=LIMITS)

            ray_local(source, scratch / "warm-up")  # the first run starts the workers
            rows.append((f"Ray Data, local, num_cpus=2 (ray.init: {started:.1f} s, not counted)",
                         timed(ray_local, source, scratch, args.rounds)))
            ray.shutdown()

        print()
        print("| path | seconds | images/s | cores busy |")
        print("|---|---|---|---|")
        for name, runs in rows:
            seconds = statistics.median(wall for wall, _ in runs)
            busy = "—" if name.startswith("Ray") else f"{statistics.median(b for _, b in runs):.2f}"
            print(f"| {name} | {seconds:.2f} | {count / seconds:.1f} | {busy} |")


if __name__ == "__main__":
    main()
