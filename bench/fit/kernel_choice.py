"""Which filter the fit stage resamples with: speed and PSNR against Pillow's
LANCZOS resize of the same picture.

    python -m bench.fit.kernel_choice --helper build/bench/bench/resize_filters

The picture is the upright phone photograph of bench/fit/phone.py (3024 x
4032), taken to 1176 x 1568 (a long side of 1568) two ways:

- from the full decode, as the fit stage shrinks a PNG: our area and
  Lanczos-3 filters beside Pillow's LANCZOS (the reference) and BOX;
- from the half-scale DCT decode the fit of a JPEG starts from (Pillow's
  draft, the same libjpeg scaling): what the fit of a JPEG gives in the end.

PSNR is over all samples against Pillow's LANCZOS of the full decode. Times
are medians over the rounds; our filters take turns within each round.
"""

from __future__ import annotations

import argparse
import io
import json
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageOps

from bench.fit import phone


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


def ours(helper: str, source: np.ndarray, rounds: int, folder: Path) -> tuple[dict, dict]:
    height, width = source.shape[:2]
    raw = folder / "source.rgb"
    raw.write_bytes(np.ascontiguousarray(source).tobytes())
    out = subprocess.run([helper, str(raw), str(width), str(height), str(phone.FIT_WIDTH),
                          str(phone.FIT_HEIGHT), str(folder / "out"), str(rounds)],
                         check=True, capture_output=True, text=True)
    times = json.loads(out.stdout)
    pictures = {name: np.fromfile(folder / f"out.{name}.rgb", np.uint8).reshape(
        phone.FIT_HEIGHT, phone.FIT_WIDTH, 3) for name in times}
    return times, pictures


def pillow_ms(image: Image.Image, method: Image.Resampling, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        image.resize((phone.FIT_WIDTH, phone.FIT_HEIGHT), method)
        times.append((time.perf_counter() - start) * 1000)
    return float(np.median(times))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--helper", required=True, help="the resize_filters executable")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    data = phone.phone_jpeg()
    full = ImageOps.exif_transpose(Image.open(io.BytesIO(data)).convert("RGB"))
    half = Image.open(io.BytesIO(data))
    half.draft("RGB", (phone.WIDTH // 2, phone.HEIGHT // 2))
    half = ImageOps.exif_transpose(half.convert("RGB"))
    reference = np.asarray(full.resize((phone.FIT_WIDTH, phone.FIT_HEIGHT),
                                       Image.Resampling.LANCZOS))
    box = np.asarray(full.resize((phone.FIT_WIDTH, phone.FIT_HEIGHT), Image.Resampling.BOX))

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for start, source in (("full decode", full), ("half-scale decode", half)):
            times, pictures = ours(args.helper, np.asarray(source), args.rounds, Path(tmp))
            for name, picture in pictures.items():
                rows.append((f"ours, {name}", start, f"{source.width}x{source.height}",
                             times[name], psnr(picture, reference)))
    rows.append(("Pillow BOX", "full decode", f"{full.width}x{full.height}",
                 pillow_ms(full, Image.Resampling.BOX, args.rounds), psnr(box, reference)))
    rows.append(("Pillow LANCZOS", "full decode", f"{full.width}x{full.height}",
                 pillow_ms(full, Image.Resampling.LANCZOS, args.rounds), float("inf")))
    print(f"to {phone.FIT_WIDTH}x{phone.FIT_HEIGHT}; PSNR against Pillow LANCZOS of the full decode")
    print("| filter | from | source | ms per call | PSNR dB |")
    print("|---|---|---|---:|---:|")
    for name, start, size, ms, db in rows:
        print(f"| {name} | {start} | {size} | {ms:.1f} | {db:.1f} |")


if __name__ == "__main__":
    main()
