"""WebP input to a model's size: ours beside OpenCV's and Pillow's pipelines,
all three reading the file with libwebp.

The phone photograph of bench/fit/phone.py, upright (3024 x 4032), saved as a
lossy WebP by Pillow at quality 90, to a long side of 1568 (1176 x 1568).
Three calls doing the same work, timed in turns within each round:

- ours: tessary.sanitize(data, fit=Fit(max_side=1568)), 5-bit truncation and
  JPEG quality 80;
- opencv: cv2.imdecode, cv2.resize INTER_AREA, the mask, cv2.medianBlur 3, a
  JPEG round trip through cv2.imencode / cv2.imdecode, on one thread;
- pillow: Image.open, resize with BOX (an area average), the mask through
  Image.point, ImageFilter.MedianFilter(3), a JPEG round trip at quality 80.

    python -m bench.fit.webp_speed [--rounds 11]
"""

from __future__ import annotations

import argparse
import io

import numpy as np
from PIL import Image, ImageFilter

from bench.fit import phone
from bench.fit.fit_speed import MASK, QUALITY, opencv, take_turns
from bench.fit.fit_speed import fit as ours

SIZE = (phone.FIT_WIDTH, phone.FIT_HEIGHT)


def webp_input() -> bytes:
    upright = np.ascontiguousarray(np.rot90(phone.stored_pixels(), -1))
    out = io.BytesIO()
    Image.fromarray(upright).save(out, format="WEBP", quality=90)
    return out.getvalue()


def pillow(data: bytes) -> np.ndarray:
    image = Image.open(io.BytesIO(data)).convert("RGB")
    image = image.resize(SIZE, Image.Resampling.BOX)
    image = image.point(lambda v: v & MASK).filter(ImageFilter.MedianFilter(3))
    out = io.BytesIO()
    image.save(out, format="JPEG", quality=QUALITY)
    return np.asarray(Image.open(io.BytesIO(out.getvalue())).convert("RGB"))


CALLS = {"ours": ours, "opencv": opencv, "pillow": pillow}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    import cv2

    cv2.setNumThreads(1)
    data = webp_input()
    shapes = {kind: call(data).shape for kind, call in CALLS.items()}
    assert len(set(shapes.values())) == 1, shapes
    t = take_turns(CALLS, data, args.rounds)
    print(f"3024x4032 lossy WebP ({len(data) / (1 << 20):.1f} MiB) to max_side={phone.MAX_SIDE}; "
          f"{args.rounds} interleaved rounds")
    print("| call | median ms | time ÷ ours (median of rounds) |")
    print("|---|---:|---:|")
    for kind in CALLS:
        print(f"| {kind} | {np.median(t[kind]) * 1000:.0f} | {np.median(t[kind] / t['ours']):.2f} |")


if __name__ == "__main__":
    main()
