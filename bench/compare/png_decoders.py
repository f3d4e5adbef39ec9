"""Which of Debian's PNG decoders is faster: libspng (row by row) against
libpng's progressive reader as our backend drives it, whole and in bands of
16 rows, on the benchmark photographs, screenshots and every PNG kind.

    cmake --preset bench && cmake --build --preset bench --target png_decoders
    .venv/bin/python -m bench.compare.png_decoders            # 9 rounds
    .venv/bin/python -m bench.compare.png_decoders --rounds 15 --helper build/bench/bench/png_decoders
    .venv/bin/python -m bench.compare.png_decoders --out bench/results/png_decoders.md

The helper (png_decoders.cc) decodes each file with the three in turn, the
order rotating every round, and checks first that their pixels agree (in
RGB, and in RGBA with tRNS applied). The table gives each decoder's median
and the ratio libpng ÷ libspng per round's pair, summarised by its median
and quartiles: below 1 is libpng faster. Needs scikit-image (the
photographs) and Pillow and pypng (the writers in tools/sample_images).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import sample_images as si

from bench import inputs, machine
from bench.throughput.__main__ import screenshot

ROOT = Path(__file__).resolve().parents[2]
KIND_SIDE = 1024


def find_helper(explicit: str | None) -> Path:
    if explicit:
        return Path(explicit)
    found = sorted((ROOT / "build").glob("bench*/**/png_decoders"))
    for path in found:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise SystemExit("build the helper first: cmake --preset bench && "
                     "cmake --build --preset bench --target png_decoders")


def kinds(photo: np.ndarray) -> dict[str, bytes]:
    """Every colour type and depth a PNG can have, from one photograph."""
    grey = (photo.astype(np.uint32) @ np.array([77, 150, 29]) >> 8).astype(np.uint8)
    alpha = np.tile(np.linspace(0, 255, photo.shape[1]).astype(np.uint8), (photo.shape[0], 1))
    # A 3-3-2 palette: 256 entries, each index the photo's colour, rounded.
    index = (photo[..., 0] & 0xE0) | ((photo[..., 1] >> 3) & 0x1C) | (photo[..., 2] >> 6)
    palette = [((i & 0xE0) | 16, ((i << 3) & 0xE0) | 16, ((i << 6) & 0xC0) | 32) for i in range(256)]
    trns = bytes((i * 7) & 0xFF for i in range(256))
    return {
        "rgb8": si.png(photo),
        "rgba8": si.png(np.dstack([photo, alpha])),
        "grey8": si.png(grey),
        "grey+alpha8": si.png(np.dstack([grey, alpha])),
        "palette8": si.png(index, palette=palette),
        "palette8+trns": si.png(index, palette=palette, trns=trns),
        "palette4": si.png(index >> 4, bit_depth=4, palette=palette[::16]),
        "rgb16": si.png(photo.astype(np.uint16) * 257 + np.uint16(0x35), bit_depth=16),
        "rgba16": si.png(np.dstack([photo, alpha]).astype(np.uint16) * 257, bit_depth=16),
        "grey16": si.png(grey.astype(np.uint16) * 257, bit_depth=16),
        "grey1": si.png(grey >> 7, bit_depth=1),
        "grey2": si.png(grey >> 6, bit_depth=2),
        "grey4": si.png(grey >> 4, bit_depth=4),
        "rgb8-interlaced": si.png(photo, interlace=True),
        "rgba8-interlaced": si.png(np.dstack([photo, alpha]), interlace=True),
    }


def make_files(folder: Path, sizes: list[int]) -> list[tuple[str, Path]]:
    files: list[tuple[str, Path]] = []
    photos = inputs.make_inputs(folder / "photos", sizes)
    for size in sizes:
        files.append((f"photograph {size}²", photos[size, "png"]))
    for h, w in [(800, 1280), (1080, 1920)]:
        path = folder / f"screenshot_{w}x{h}.png"
        path.write_bytes(si.png(screenshot(h, w, seed=w)))
        files.append((f"screenshot {w}×{h}", path))
    # The inflate bomb: 1x1, its zlib stream going on for 2 GiB of zeros.
    bomb = folder / "bomb_1x1_2gib.png"
    bomb.write_bytes(si.png_inflate_bomb(2 << 30))
    files.append(("1×1 inflating to 2 GiB", bomb))
    for name, data in kinds(inputs.picture(KIND_SIDE)).items():
        path = folder / f"kind_{name}.png"
        path.write_bytes(data)
        files.append((f"{name} {KIND_SIDE}²", path))
    return files


def quartiles(values: list[float]) -> tuple[float, float, float]:
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--helper", help="the png_decoders executable")
    parser.add_argument("--sizes", default="256,1024,2048,4096", help="photograph sides")
    parser.add_argument("--out", help="also write the report (Markdown) here")
    args = parser.parse_args()
    helper = find_helper(args.helper)
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        files = make_files(Path(tmp), sizes)
        run = subprocess.run([str(helper), str(args.rounds), *(str(p) for _, p in files)],
                             capture_output=True, text=True, check=True)
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    lines = [
        f"Debian's PNG decoders on {machine.cpu_model()}, load average "
        f"{os.getloadavg()[0]:.1f} at the end: libspng {pkg_version('spng')} row by row, and "
        f"libpng {pkg_version('libpng')} through our backend (its progressive reader), whole "
        f"and in 16-row bands. {args.rounds} interleaved rounds; the ratio is libpng ÷ libspng "
        "per round (median [q1, q3]), below 1 libpng is faster. Pixels compared in RGB and in "
        "RGBA (tRNS applied), whole and in bands.",
        "",
        "| input | bytes | identical RGB / RGBA | libspng ms | libpng ms | libpng ÷ libspng "
        "| libpng in 16-row bands ÷ libspng |",
        "|---|---|---|---|---|---|---|",
    ]
    for (label, _), row in zip(files, rows):
        spng, whole, bands = row["libspng"], row["libpng"], row["libpng_bands16"]
        r_whole = quartiles([w / s for w, s in zip(whole, spng)])
        r_bands = quartiles([b / s for b, s in zip(bands, spng)])
        same = f"{'yes' if row['identical_rgb'] else 'NO'} / {'yes' if row['identical_rgba'] else 'NO'}"
        lines.append(
            f"| {label} | {row['bytes']} | {same} | {statistics.median(spng) * 1e3:.3f} "
            f"| {statistics.median(whole) * 1e3:.3f} "
            f"| {r_whole[1]:.3f} [{r_whole[0]:.3f}, {r_whole[2]:.3f}] "
            f"| {r_bands[1]:.3f} [{r_bands[0]:.3f}, {r_bands[2]:.3f}] |")
    print("\n".join(lines))
    if args.out:
        Path(args.out).write_text("# PNG decoders\n\n" + "\n".join(lines) + "\n")


def pkg_version(name: str) -> str:
    found = subprocess.run(["pkg-config", "--modversion", name], capture_output=True, text=True)
    return found.stdout.strip() or "?"


if __name__ == "__main__":
    main()
