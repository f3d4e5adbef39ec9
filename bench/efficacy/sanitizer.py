"""The call every measurement goes through: tessary.sanitize on a PNG of the
picture, in either reduction mode, output checked; and the photographs."""

from __future__ import annotations

import numpy as np
import sample_images as si

from .checks import MeasurementError, check_output, check_photo, check_same_as_extension

PHOTOS = ("astronaut", "coffee", "chelsea")
# Truncation first: the order of every table. Dither is the default.
MODES = ("truncate", "dither")
DEFAULT_MODE = "dither"
EXTENSION_CHECK_QUALITY = 80


def load_photos() -> dict[str, np.ndarray]:
    from skimage import data

    photos = {}
    for name in PHOTOS:
        image = np.ascontiguousarray(getattr(data, name)())
        check_photo(name, image)
        photos[name] = image
    return photos


class Sanitizer:
    """tessary.sanitize on PNG-encoded pictures (RGB or RGBA), output checked."""

    def __init__(self) -> None:
        try:
            import tessary
        except ImportError as err:
            raise MeasurementError(
                f"tessary is not importable ({err}); build it first (scripts/setup.sh)"
            ) from err
        self.module = tessary
        self.calls = 0

    def __call__(self, image: np.ndarray, quantize: str = DEFAULT_MODE,
                 **settings) -> np.ndarray:
        data = si.png(image)
        try:
            out = self.module.sanitize(data, quantize=quantize, **settings)
        except RuntimeError as err:
            raise MeasurementError(f"tessary.sanitize refused a {image.shape} picture: {err}") from err
        self.calls += 1
        check_output(image, out)
        return out

    def at_quality(self, image: np.ndarray, quality: int, quantize: str = DEFAULT_MODE,
                   **settings) -> np.ndarray:
        return self(image, quantize, quality=(quality, quality), **settings)


def check_extension_agrees(photos: dict[str, np.ndarray], sanitize: Sanitizer) -> None:
    """tessary_ext.sanitize_bytes keeps the plain mask: on an opaque picture at
    one JPEG quality it gives the pixels quantize="truncate" gives, so the
    truncate columns stand for it too."""
    import tessary_ext

    q = EXTENSION_CHECK_QUALITY
    for name, image in photos.items():
        ext = tessary_ext.sanitize_bytes(si.png(image), jpeg_quality_lo=q, jpeg_quality_hi=q)
        ours = sanitize.at_quality(image, q, "truncate")
        check_same_as_extension(name, bool(np.array_equal(ext, ours)))
