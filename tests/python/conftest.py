"""Fixtures shared by the tessary_ext tests."""

import pytest

from images import encode_png, natural_image
from jpeg_writer import encode_jpeg


@pytest.fixture(scope="session")
def png_rgb():
    """A 48x64 RGB PNG with grain, and its pixels."""
    pixels = natural_image(48, 64, seed=1)
    return encode_png(pixels), pixels


@pytest.fixture(scope="session")
def jpeg_rgb():
    """A 48x64 colour JPEG, and the pixels it was encoded from."""
    pixels = natural_image(48, 64, seed=2)
    return encode_jpeg(pixels, quality=95), pixels


@pytest.fixture(scope="session")
def big_png():
    """A 4096x2048 RGB PNG, large enough that one call takes a while."""
    return encode_png(natural_image(2048, 4096, seed=3), level=1)
