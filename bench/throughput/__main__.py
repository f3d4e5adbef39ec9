"""Images per second through the three ways of sanitizing many files, on the
same 200 mixed files: one thread (a plain loop over tessary.sanitize), the
command line with --jobs 2, and Ray Data (examples/ray_folder.py) on a
cluster started on this machine in three shapes: one node with one CPU, one
node with two, and two nodes (a head and a worker) with one CPU each. The
three take turns, round by round, each on a cluster of its own.

    .venv/bin/python -m bench.throughput            # 3 rounds each, median
    .venv/bin/python -m bench.throughput --rounds 1 --no-ray

The mix: 120 photographs (four sizes from 256 x 256 to 1600 x 1200, half
JPEG and half PNG), 50 screenshot-like flat pictures (PNG, a few JPEG) and 30
files that are refused (truncated JPEGs and PNGs, text, HTML). Every path
reads each file, sanitizes it to JPEG and writes the result; the limits are
Limits(max_ratio=0), as advised for screenshots. Needs Pillow (to encode the
inputs) and, for the Ray rows, tessary[ray].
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
from collections.abc import Callable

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


def timed(fn: Callable[[pathlib.Path, pathlib.Path], None], source: pathlib.Path,
          scratch: pathlib.Path, rounds: int) -> list[tuple[float, float]]:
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


# (row name, CPUs of each node): the cluster shapes Ray Data runs on.
RAY_SHAPES = [("Ray Data, one node, 1 CPU", [1]), ("Ray Data, one node, 2 CPUs", [2]),
              ("Ray Data, two nodes on this machine, 1 CPU each", [1, 1])]


def ray_rows(source: pathlib.Path, scratch: pathlib.Path, rounds: int) -> list[tuple[str, list[tuple[float, float]]]]:
    """Each round starts each cluster shape in turn (ray.cluster_utils: a
    head, and a worker node for the two-node shape), runs the example once
    to start the workers, times one run and shuts the cluster down. The
    start-up is not counted; its median is given in the row's name."""
    import ray
    import ray.cluster_utils

    # The clusters' address file stays in a folder of ours instead of
    # /tmp/ray, where a bare ray.init() elsewhere on the machine would find it.
    ray_temp = tempfile.mkdtemp(prefix="tsy-", dir="/tmp")
    os.environ["RAY_TMPDIR"] = ray_temp
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    example = load_ray_example()
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name, _ in RAY_SHAPES}
    started: dict[str, list[float]] = {name: [] for name, _ in RAY_SHAPES}
    for _ in range(rounds):
        for name, cpus in RAY_SHAPES:
            start = time.perf_counter()
            cluster = ray.cluster_utils.Cluster(
                initialize_head=True, enable_token_auth=False,
                head_node_args={"num_cpus": cpus[0], "include_dashboard": False,
                                "object_store_memory": 300 * 2**20 // len(cpus)})
            for more in cpus[1:]:
                cluster.add_node(num_cpus=more, object_store_memory=300 * 2**20 // len(cpus))
            cluster.wait_for_nodes()
            ray.init(address=cluster.address, log_to_driver=False, logging_level="ERROR")
            ray.data.DataContext.get_current().enable_progress_bars = False
            started[name].append(time.perf_counter() - start)

            def ray_run(src: pathlib.Path, out: pathlib.Path) -> None:
                example.run(str(src), str(out), limits=LIMITS)

            try:
                ray_run(source, scratch / "warm-up")  # the first run starts the workers
                shutil.rmtree(scratch / "warm-up")
                runs[name] += timed(ray_run, source, scratch, 1)
            finally:
                ray.shutdown()
                cluster.shutdown()
    shutil.rmtree(ray_temp, ignore_errors=True)
    return [(f"{name} (start: {statistics.median(started[name]):.1f} s, not counted)", runs[name])
            for name, _ in RAY_SHAPES]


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
            rows += ray_rows(source, scratch, args.rounds)

        print()
        print("| path | seconds | images/s | cores busy |")
        print("|---|---|---|---|")
        for name, runs in rows:
            seconds = statistics.median(wall for wall, _ in runs)
            busy = "—" if name.startswith("Ray") else f"{statistics.median(b for _, b in runs):.2f}"
            print(f"| {name} | {seconds:.2f} | {count / seconds:.1f} | {busy} |")


if __name__ == "__main__":
    main()
