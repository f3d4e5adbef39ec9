"""Reading text back with tesseract, as an attacker's best reader would:
grey, a 5 x 5 median, auto-contrast, dark text on light.

The median is part of the reader on purpose: sanitizing ends in a median
too, and a reader without one would credit the sanitizer with denoising that
any reader can do for itself. Tesseract runs one thread per process (its
OpenMP threads only contend on a small machine), two processes at a time."""

from __future__ import annotations

import io
import os
import re
import subprocess
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np

WORKERS = 2
AUTOCONTRAST_CUTOFF = 1  # per cent of the darkest and the lightest samples clipped
READER_MEDIAN = 5


def prepared(image: np.ndarray, text_lighter: bool) -> bytes:
    """The PNG tesseract reads: the picture as the reader prepares it."""
    from PIL import Image, ImageFilter, ImageOps

    grey = np.rint(image.astype(np.float64).mean(axis=2)).astype(np.uint8)
    picture = Image.fromarray(grey).filter(ImageFilter.MedianFilter(READER_MEDIAN))
    picture = ImageOps.autocontrast(picture, cutoff=AUTOCONTRAST_CUTOFF)
    if text_lighter:
        picture = ImageOps.invert(picture)
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


def words_in(text: str) -> set[str]:
    return {word for word in re.findall(r"[a-z]+", text.lower())}


class Reader:
    """Counts how many of a text's words tesseract finds in a picture; reads
    run in the background (read returns a Future of the count)."""

    def __init__(self, words: list[str]) -> None:
        self.words = set(words)
        self.pool = ThreadPoolExecutor(WORKERS)
        self.env = {**os.environ, "OMP_THREAD_LIMIT": "1"}
        self.reads = 0

    def _count(self, png: bytes) -> int:
        done = subprocess.run(["tesseract", "stdin", "stdout", "--psm", "6"], input=png,
                              capture_output=True, check=True, env=self.env)
        return len(self.words & words_in(done.stdout.decode("utf-8", "replace")))

    def read(self, image: np.ndarray, text_lighter: bool) -> Future:
        self.reads += 1
        return self.pool.submit(self._count, prepared(image, text_lighter))

    def close(self) -> None:
        self.pool.shutdown()

    @staticmethod
    def version() -> str:
        done = subprocess.run(["tesseract", "--version"], capture_output=True, text=True)
        first = (done.stdout or done.stderr).splitlines()
        return first[0] if first else "tesseract (version unknown)"
