"""sanitize_request against a plain loop over tessary.sanitize: one OpenAI
Chat request holding four 1024 x 1024 JPEGs as data URLs.

    .venv/bin/python -m bench.request              # 15 rounds, writes bench/results/request.md
    .venv/bin/python -m bench.request --rounds 5 --no-write

Each round times, in turn, the serial loop (the four sanitize calls one after
the other, on the decoded bytes), the same calls split over one plain thread
per core (what the machine gives a parallel run at that moment, whatever its
load), the request (sanitize_request on the whole body: base64 in, the
call's threads, base64 out, the body copied), the walk alone
(sanitize_request with its sanitize swapped for a function returning the
sanitized JPEG already made: base64 both ways and the copy, no picture
work), and the machine's floor (arithmetic alone, on one thread and then
split over one per core). The report gives each figure's median over the
rounds, the median of each round's ratios (a round's figures are taken
moments apart), then the best round's ratio, which a shared machine's load
distorts least. It checks too that the result differs from the input in its
images alone, and that a denied address sees no connection.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import socket
import statistics
import threading
import time
from pathlib import Path

import sample_images as si

import tessary
from bench import machine
from bench.prose import Prose
from tessary import _request

ROOT = Path(__file__).resolve().parents[2]
REPORT = ROOT / "bench" / "results" / "request.md"
PROSE = Prose(Path(__file__).resolve().parent / "templates" / "report.md")
IMAGES = 4
SIDE = 1024


def request_body(jpegs: list[bytes]) -> dict[str, object]:
    parts: list[dict[str, object]] = [{"type": "text", "text": "Compare these pictures."}]
    for jpeg in jpegs:
        url = "data:image/jpeg;base64," + base64.b64encode(jpeg).decode()
        parts.append({"type": "image_url", "image_url": {"url": url, "detail": "high"}})
    return {"model": "bench", "messages": [
        {"role": "system", "content": "You describe pictures."},
        {"role": "user", "content": parts}], "max_tokens": 300}


# CPU seconds of the process's threads, kept per kind of round beside the
# wall-clock figures.
CPU: dict[str, list[float]] = {"serial": [], "split": [], "request": [], "walk": []}


def serial(jpegs: list[bytes]) -> float:
    start, cpu = time.perf_counter(), time.process_time()
    for jpeg in jpegs:
        tessary.sanitize(jpeg, output="jpeg")
    CPU["serial"].append(time.process_time() - cpu)
    return time.perf_counter() - start


def split(jpegs: list[bytes]) -> float:
    """The same calls spread over one plain thread per core: the most the
    machine gives a parallel run at this moment, whatever its load."""
    cores = os.cpu_count() or 1
    shares = [jpegs[i::cores] for i in range(cores)]
    threads = [threading.Thread(target=lambda share=share: [
        tessary.sanitize(jpeg, output="jpeg") for jpeg in share]) for share in shares]
    start, cpu = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    CPU["split"].append(time.process_time() - cpu)
    return time.perf_counter() - start


# The floor: arithmetic alone, with nothing shared between the threads but
# the cores. SHA-256 of a buffer that stays in each core's cache releases the
# interpreter lock and touches no memory beyond it, so two threads of it show
# what the machine gives two threads at that moment: a core shared with
# another guest, or two virtual cores on one physical core, shows here
# without any picture work in it.
FLOOR_BLOCK = bytes(range(256)) * 1024


def floor_units(target_seconds: float) -> int:
    """How many hashes take about as long as the serial loop."""
    start = time.perf_counter()
    for _ in range(20):
        hashlib.sha256(FLOOR_BLOCK).digest()
    each = (time.perf_counter() - start) / 20
    return max(2, 2 * round(target_seconds / each / 2))


def floor(units: int, threads: int) -> float:
    def run(count: int) -> None:
        for _ in range(count):
            hashlib.sha256(FLOOR_BLOCK).digest()
    workers = [threading.Thread(target=run, args=(units // threads,)) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def whole(body: dict[str, object]) -> float:
    start, cpu = time.perf_counter(), time.process_time()
    tessary.sanitize_request(body)
    CPU["request"].append(time.process_time() - cpu)
    return time.perf_counter() - start


def walk_only(body: dict[str, object], made: bytes) -> float:
    real = _request.sanitize
    _request.sanitize = lambda data, **options: made  # type: ignore[assignment]
    try:
        start, cpu = time.perf_counter(), time.process_time()
        tessary.sanitize_request(body)
        CPU["walk"].append(time.process_time() - cpu)
        return time.perf_counter() - start
    finally:
        _request.sanitize = real


def images_only_changed(body: dict[str, object]) -> bool:
    """Whether the result equals the input once each image URL is blanked."""
    out = tessary.sanitize_request(body)

    def blank(value: dict[str, object]) -> str:
        copy = json.loads(json.dumps(value))
        for part in copy["messages"][1]["content"][1:]:
            assert part["image_url"]["url"].startswith("data:image/")
            part["image_url"]["url"] = ""
        return json.dumps(copy)

    return blank(out) == blank(body) and out != body


def denied_connections() -> int:
    """Connections a loopback listener saw while requests named it by
    denied spellings (the default policy, http allowed)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    port = listener.getsockname()[1]
    seen = 0
    stop = threading.Event()

    def accept() -> None:
        nonlocal seen
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            seen += 1
            conn.close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    policy = tessary.FetchPolicy(allow_http=True)
    for host in ("127.0.0.1", "2130706433", "0x7f.1", "[::ffff:7f00:1]", "localhost", "0"):
        body = {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": f"http://{host}:{port}/a.png"}]}]}
        try:
            tessary.sanitize_request(body, urls="fetch", fetch=policy)
        except tessary.Refused as refused:
            assert refused.reason == "url_not_allowed", refused
    stop.set()
    thread.join(5)
    listener.close()
    return seen


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--no-write", action="store_true", help="print the report only")
    args = parser.parse_args()

    jpegs = [si.jpeg(si.natural_image(SIDE, SIDE, seed=seed), quality=90)
             for seed in range(IMAGES)]
    body = request_body(jpegs)
    made = tessary.sanitize(jpegs[0], output="jpeg")
    # Warm: the pool's threads, the module's arenas.
    whole(body)
    units = floor_units(serial(jpegs))
    cores = os.cpu_count() or 1

    for kind in CPU.values():
        kind.clear()
    load_before = os.getloadavg()[0]
    serials, splits, wholes, walks, floor_ones, floor_splits = [], [], [], [], [], []
    for _ in range(args.rounds):
        serials.append(serial(jpegs))
        splits.append(split(jpegs))
        wholes.append(whole(body))
        walks.append(walk_only(body, made))
        floor_ones.append(floor(units, 1))
        floor_splits.append(floor(units, cores))
    load_after = os.getloadavg()[0]
    s, p, w, k = (statistics.median(x) for x in (serials, splits, wholes, walks))
    # Ratios within each round, then their median: the rounds interleave
    # the kinds, so a round's figures share the machine's mood of the moment.
    def ratio(tops: list[float], bottoms: list[float]) -> float:
        return statistics.median(a / b for a, b in zip(tops, bottoms))
    request_ratio, split_ratio, against_split = (ratio(wholes, serials), ratio(splits, serials),
                                                 ratio(wholes, splits))
    best = min(b / a for a, b in zip(serials, wholes))
    floor_ratio = ratio(floor_splits, floor_ones)
    serial_cpu, split_cpu, request_cpu, walk_cpu = (
        statistics.median(CPU[kind]) for kind in ("serial", "split", "request", "walk"))
    fields = {
        "cpu": machine.cpu_model(), "cores": str(os.cpu_count()),
        "version": machine.tessary_version(), "rounds": str(args.rounds),
        "images": str(IMAGES), "side": str(SIDE),
        "input_kib": f"{sum(map(len, jpegs)) / IMAGES / 1024:.0f}",
        "serial_ms": f"{s * 1000:.1f}", "request_ms": f"{w * 1000:.1f}",
        "walk_ms": f"{k * 1000:.2f}", "split_ms": f"{p * 1000:.1f}",
        "split_per_second": f"{IMAGES / p:.1f}", "split_ratio": f"{split_ratio:.2f}",
        "against_split": f"{against_split:.2f}",
        "floor_ratio": f"{floor_ratio:.2f}", "floor_ms": f"{statistics.median(floor_ones) * 1000:.1f}",
        "ratio": f"{request_ratio:.2f}", "best_ratio": f"{best:.2f}",
        "walk_share": f"{100 * k / s:.1f}",
        "walk_cpu_ms": f"{walk_cpu * 1000:.2f}", "serial_cpu_ms": f"{serial_cpu * 1000:.1f}",
        "walk_cpu_share": f"{100 * walk_cpu / serial_cpu:.1f}",
        "split_cpu_ms": f"{split_cpu * 1000:.1f}", "request_cpu_ms": f"{request_cpu * 1000:.1f}",
        "split_cpu_ratio": f"{split_cpu / serial_cpu:.2f}",
        "request_cpu_ratio": f"{request_cpu / serial_cpu:.2f}",
        "cores_used": f"{request_cpu / w:.2f}", "split_cores_used": f"{split_cpu / p:.2f}",
        "per_second": f"{IMAGES / w:.1f}", "serial_per_second": f"{IMAGES / s:.1f}",
        "ratio_goal": "met" if request_ratio <= 0.6 else "missed",
        "walk_goal": "met" if k / s <= 0.10 else "missed",
        "unchanged": "yes" if images_only_changed(body) else "NO",
        "connections": str(denied_connections()),
        "load": f"{load_before:.1f} before, {load_after:.1f} after",
    }
    report = PROSE("report", **fields) + "\n"
    print(report)
    if not args.no_write:
        REPORT.write_text(report)
        print(f"written to {REPORT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
