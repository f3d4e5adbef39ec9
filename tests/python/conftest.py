"""Fixtures shared by the tessary_ext tests."""

import pytest

import sample_images as si


@pytest.fixture(scope="session")
def png_rgb():
    """A 48x64 RGB PNG with grain, and its pixels."""
    pixels = si.natural_image(48, 64, seed=1)
    return si.png(pixels), pixels


@pytest.fixture(scope="session")
def jpeg_rgb():
    """A 48x64 colour JPEG, and the pixels it was encoded from."""
    pixels = si.natural_image(48, 64, seed=2)
    return si.jpeg(pixels, quality=95, subsampling="4:4:4"), pixels


@pytest.fixture(scope="session")
def big_png():
    """A 4096x2048 RGB PNG, large enough that one call takes a while."""
    return si.png(si.natural_image(2048, 4096, seed=3), level=1)
