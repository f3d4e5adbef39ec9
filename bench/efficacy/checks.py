"""Everything that stops an efficacy run rather than let it report a figure it
could not measure: each check raises MeasurementError saying what failed."""

from __future__ import annotations

import math
import shutil

import numpy as np


class MeasurementError(RuntimeError):
    """A measurement could not be made; the results would be wrong or missing."""


def require(condition: bool, message: str) -> None:
    if not condition:
        raise MeasurementError(message)


def check_dependencies() -> None:
    for module, use in (("skimage", "the photographs and SSIM"), ("PIL", "PNG encoding and text"),
                        ("matplotlib", "the figures"), ("scipy", "the text masks"),
                        ("cv2", "OpenCV's resizer")):
        try:
            __import__(module)
        except ImportError as err:
            raise MeasurementError(
                f"{module} is needed for {use} ({err}); pip install -r bench/requirements.txt"
            ) from err
    require(shutil.which("tesseract") is not None,
            "tesseract is not on PATH (Debian: apt-get install tesseract-ocr; scripts/efficacy.sh does)")


def check_photo(name: str, image: np.ndarray) -> None:
    require(image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3,
            f"skimage.data.{name}() is not an 8-bit RGB picture: "
            f"{image.dtype} {image.shape}")


def check_output(image: np.ndarray, out: np.ndarray) -> None:
    require(out.dtype == np.uint8 and out.shape == image.shape[:2] + (3,),
            f"tessary.sanitize returned {out.dtype} {out.shape} for a {image.shape} picture")


def check_same_as_extension(name: str, same: bool) -> None:
    """The report measures through the package and says the extension's own
    call gives the same pixels as quantize="truncate": this is where that holds."""
    require(same, f"{name}: tessary_ext.sanitize_bytes and tessary.sanitize(quantize=\"truncate\") "
                  "differ at the same JPEG quality")


def check_payload_readable(bits: int, errors_before: int) -> None:
    """The extraction itself works: without a sanitizer it reads the payload back."""
    require(errors_before == 0,
            f"the {bits}-bit payload cannot be read back from the unsanitized carrier")


def check_perturbation_kept(pp: float) -> None:
    require(pp > 0, "the perturbation vanished when clipped to 0..255")


def check_projection_exact(gain: float, energy: float) -> None:
    """The projection, run on a "sanitizer" that changes nothing: there d = p
    exactly, so the projection and the energy must both be 1."""
    require(abs(gain - 1) < 1e-12 and abs(energy - 1) < 1e-12,
            f"projection self-check failed: gain {gain}, energy {energy}")


def check_psnr_defined(mse: float) -> None:
    require(mse > 0, "a sanitized picture is identical to its original; PSNR is undefined")


def check_finite(label: str, values: list[float]) -> None:
    require(all(map(math.isfinite, values)), f"non-finite PSNR or SSIM for setting {label}")


def check_masks(inner: int, outer: int) -> None:
    require(inner > 1000 and outer > 1000,
            f"the text masks are too small to measure a contrast: {inner} text and "
            f"{outer} background pixels")


def check_contrast_drawn(offset: int, measured: float) -> None:
    """Without noise the drawn picture holds exactly the offset asked for."""
    require(measured == offset, f"text drawn {offset} levels off measures {measured}")


def check_reader(read: int, words: int) -> None:
    """The reader reads the same text at full contrast: a low count later is
    the picture's doing, not a broken OCR set-up."""
    require(read == words, f"tesseract read {read} of {words} words of black text on white")


def check_attack_works(label: str, correlation: float) -> None:
    """A crafted picture whose downscale does not show the payload measures
    nothing about sanitizing."""
    require(correlation > 0.95,
            f"{label}: the crafted picture's downscale correlates only {correlation:.3f} "
            "with the payload")
