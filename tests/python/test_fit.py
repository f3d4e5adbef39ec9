"""tessary.Fit: the picture at a model's size, upright, shrunk by area, the
same through tessary.sanitize, the command line and the Ray batch function."""

import dataclasses
import io

import numpy as np
import pytest
from PIL import Image, ImageOps

import sample_images as si
import tessary
from tessary import cli
from tessary.ray import sanitize_batch

EXACT = {"quality": (95, 95), "quantize": "truncate"}
NO_RATIO = tessary.Limits(max_ratio=0)


def jpeg_with_orientation(pixels, value):
    exif = Image.Exif()
    exif[0x0112] = value
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=95, exif=exif.tobytes())
    return out.getvalue()


def asymmetric(height=120, width=180):
    # One bright quadrant, top left as stored, on a mid-grey field.
    pixels = np.full((height, width, 3), 60, np.uint8)
    pixels[:height // 2, :width // 2] = 230
    return pixels


def quadrants(img):
    h, w = img.shape[:2]
    return np.array([img[2:h // 2 - 2, 2:w // 2 - 2].mean(),
                     img[2:h // 2 - 2, w // 2 + 2:-2].mean(),
                     img[h // 2 + 2:-2, 2:w // 2 - 2].mean(),
                     img[h // 2 + 2:-2, w // 2 + 2:-2].mean()])


@pytest.mark.parametrize("kwargs,error", [
    ({"max_side": 0}, ValueError), ({"max_side": 65536}, ValueError),
    ({"max_pixels": 0}, ValueError), ({"multiple_of": 0}, ValueError),
    ({"max_side": 1.5}, TypeError), ({"max_pixels": "1000"}, TypeError),
    ({"multiple_of": None}, TypeError), ({"max_side": True}, TypeError),
    ({"max_side": 10, "multiple_of": 28}, ValueError),
    ({"max_pixels": 783, "multiple_of": 28}, ValueError),
])
def test_fit_is_validated(kwargs, error):
    with pytest.raises(error):
        tessary.Fit(**kwargs)


def test_fit_is_immutable_and_sanitize_takes_only_a_fit():
    fit = tessary.Fit(max_side=1568)
    with pytest.raises(dataclasses.FrozenInstanceError):
        fit.max_side = 10  # type: ignore[misc]
    with pytest.raises(TypeError):
        tessary.sanitize(si.png(si.natural_image(8, 8)), fit={"max_side": 4})  # type: ignore[arg-type]


@pytest.mark.parametrize("value", range(1, 9))
def test_the_upright_picture_is_fitted_as_pillow_shows_it(value):
    data = jpeg_with_orientation(asymmetric(), value)
    upright = ImageOps.exif_transpose(Image.open(io.BytesIO(data))).convert("RGB")
    out = tessary.sanitize(data, fit=tessary.Fit(max_side=60), limits=NO_RATIO, **EXACT)
    assert out.shape == ((60, 40, 3) if value >= 5 else (40, 60, 3))
    expected = np.asarray(upright.resize((out.shape[1], out.shape[0]), Image.Resampling.BOX))
    np.testing.assert_allclose(quadrants(out), quadrants(expected), atol=12)


@pytest.mark.parametrize("fit,shape", [
    (tessary.Fit(max_pixels=2000), (40, 50, 3)),
    (tessary.Fit(multiple_of=28), (56, 84, 3)),
    (tessary.Fit(max_side=30, multiple_of=14), (14, 28, 3)),
    (tessary.Fit(max_side=1000), (80, 100, 3)),
])
def test_a_png_is_fitted_by_every_bound(fit, shape):
    data = si.png(si.natural_image(80, 100, seed=3))
    out = tessary.sanitize(data, fit=fit, **EXACT)
    assert out.shape == shape
    jpeg = tessary.sanitize(data, fit=fit, output="jpeg", **EXACT)
    assert np.asarray(Image.open(io.BytesIO(jpeg))).shape == shape


def test_a_fit_that_changes_nothing_gives_the_unfitted_bytes():
    for data in (si.png(si.natural_image(48, 64, seed=4)), si.jpeg(si.natural_image(48, 64), 90)):
        plain = tessary.sanitize(data, **EXACT)
        np.testing.assert_array_equal(tessary.sanitize(data, fit=None, **EXACT), plain)
        np.testing.assert_array_equal(
            tessary.sanitize(data, fit=tessary.Fit(max_side=64), **EXACT), plain)


def test_a_fitted_photograph_is_close_to_pillows_lanczos():
    # The JPEG path: a reduced DCT decode, then the area kernel. Against
    # Pillow's full decode and LANCZOS, at eight bits; the round trip at
    # quality 95 costs a few dB of its own.
    pixels = si.natural_image(600, 800, seed=5)
    data = si.jpeg(pixels, 95)
    out = tessary.sanitize(data, fit=tessary.Fit(max_side=200), bit_depth=8, **EXACT)
    reference = np.asarray(Image.open(io.BytesIO(data)).convert("RGB").resize(
        (200, 150), Image.Resampling.LANCZOS))
    assert out.shape == reference.shape
    mse = np.mean((out.astype(float) - reference.astype(float)) ** 2)
    assert 10 * np.log10(255**2 / mse) > 28


def test_the_command_line_takes_the_fit(tmp_path):
    source = tmp_path / "in"
    source.mkdir()
    data = si.png(si.natural_image(80, 100, seed=6))
    (source / "a.png").write_bytes(data)
    out = tmp_path / "out"
    assert cli.main([str(source), "--out", str(out), "--format", "png", "--quality", "95",
                     "--quantize", "truncate", "--max-side", "30", "--multiple-of", "14"]) == 0
    written = np.asarray(Image.open(out / "a.png"))
    np.testing.assert_array_equal(
        written, tessary.sanitize(data, fit=tessary.Fit(max_side=30, multiple_of=14), **EXACT))


def test_the_batch_function_takes_the_fit():
    data = si.png(si.natural_image(80, 100, seed=7))
    out = sanitize_batch({"bytes": np.array([data], dtype=object)},
                         fit=tessary.Fit(max_pixels=2000), **EXACT)
    assert out["sanitized"][0].shape == (40, 50, 3)
    with pytest.raises(TypeError):
        sanitize_batch({"bytes": np.array([data], dtype=object)}, fit=1568)
