"""Pictures as NumPy arrays, before any encoding."""

import numpy as np


def natural_image(height, width, seed=0, noise=4.0):
    """A deterministic RGB picture that looks roughly like a photograph:
    smooth gradients, a few soft-edged shapes and, unless noise is 0, mild
    Gaussian grain. Grain keeps PNG from compressing it so well that the
    module's decompression-ratio check would refuse it."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    base = rng.uniform(40, 200, 3).astype(np.float32)
    slope_y = rng.uniform(-50, 50, 3).astype(np.float32)
    slope_x = rng.uniform(-50, 50, 3).astype(np.float32)
    image = np.empty((height, width, 3), np.float32)
    for c in range(3):
        image[..., c] = base[c] + slope_y[c] * y + slope_x[c] * x
    for _ in range(4):
        cy, cx = rng.uniform(0.15, 0.85, 2)
        radius = rng.uniform(0.1, 0.3)
        colour = rng.uniform(-60, 60, 3).astype(np.float32)
        distance = np.sqrt((y - cy) ** 2 + (x - cx) ** 2) / radius
        weight = np.clip(1.5 - distance, 0.0, 1.0)  # soft edge
        image += weight[..., None] * colour
    if noise:
        image += rng.standard_normal(image.shape, dtype=np.float32) * np.float32(noise)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)
