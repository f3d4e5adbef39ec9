"""The run's two figures: efficacy.png (a perturbed crop sanitized, and the
payload, perturbation and fidelity tables as curves, both modes) and
efficacy_attacks.png (the hidden text and a scaling attack, before and after)."""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np

from .ocr import prepared
from .payloads import PAYLOAD_BITS
from .perturbations import (
    AMPLITUDES,
    FIGURE_AMPLITUDE,
    PAIR_QUALITIES,
    PATTERNS,
    amplitude_db,
)
from .sanitizer import MODES

FIGURE_GAIN = 8  # difference panels show 128 + 8 x difference
FIGURE_CROP = (slice(40, 168), slice(170, 298))  # astronaut's face, 128 x 128
LINE = {"truncate": "--", "dither": "-"}


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _save(fig, path: Path) -> None:
    fig.savefig(path, dpi=72, metadata={"Software": None}, pil_kwargs={"optimize": True})


def _show(ax, picture, title, **kwargs) -> None:
    ax.imshow(picture, interpolation="nearest", **kwargs)
    ax.set_title(title, fontsize=9)
    ax.set_axis_off()


def write_figure(path: Path, results: dict) -> None:
    plt = _pyplot()
    panels, payloads = results["panels"], results["payloads"]
    perturbations, fidelity = results["perturbations"], results["fidelity"]

    def amplified(diff: np.ndarray) -> np.ndarray:
        return np.clip(128 + FIGURE_GAIN * diff, 0, 255).astype(np.uint8)

    quality = PAIR_QUALITIES[0]
    fig = plt.figure(figsize=(15, 9), layout="constrained")
    grid = fig.add_gridspec(3, 15)
    for row, shown in enumerate(panels):
        pictures = [
            ("original", shown.original),
            (f"perturbation ±{FIGURE_AMPLITUDE} {shown.kind} (×{FIGURE_GAIN})",
             amplified(shown.p)),
            ("perturbed", shown.perturbed),
            (f"sanitized, dither (quality {quality})", shown.sanitized),
            (f"d = sanitized − sanitized clean (×{FIGURE_GAIN})", amplified(shown.d)),
        ]
        for col, (title, picture) in enumerate(pictures):
            _show(fig.add_subplot(grid[row, 3 * col:3 * col + 3]), picture[FIGURE_CROP], title)

    ax = fig.add_subplot(grid[2, 0:5])
    for mode in MODES:
        rows = payloads[mode]
        ax.plot([r.bits for r in rows], [100 * r.ber_best for r in rows], "o" + LINE[mode],
                label=f"after, best reading, {mode}")
    ax.plot(PAYLOAD_BITS, [100 * r.ber_before for r in payloads[MODES[0]]], "^:",
            label="before sanitizing")
    ax.axhline(50, color="grey", lw=0.8)
    ax.set_xticks(PAYLOAD_BITS)
    ax.set_ylim(-3, 55)
    ax.set_xlabel("payload bits per sample")
    ax.set_ylabel("bit error rate, %")
    ax.set_title("Low-bit payload: 50 % = nothing left", fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[2, 5:10])
    for kind, marker, colour in zip(PATTERNS, "os", ("C0", "C2")):
        for mode in MODES:
            series = [perturbations[mode][kind, a] for a in AMPLITUDES]
            ax.plot(AMPLITUDES, [amplitude_db(max(s.gain, 1e-6)) for s in series],
                    marker + LINE[mode], color=colour, label=f"{kind}, {mode}")
    chance = [max(perturbations[m][k, a].chance_level for k in PATTERNS for m in MODES)
              for a in AMPLITUDES]
    ax.plot(AMPLITUDES, [amplitude_db(c) for c in chance], color="grey", lw=0.8,
            label="chance level")
    ax.axhline(0, color="black", lw=0.5)
    ax.set_xscale("log", base=2)
    ax.set_xticks(AMPLITUDES, [f"±{a}" for a in AMPLITUDES])
    ax.set_xlabel("perturbation amplitude")
    ax.set_ylabel("survival, dB of the perturbation")
    ax.set_title("Perturbation after sanitizing", fontsize=10)
    ax.legend(fontsize=7, loc="lower right", bbox_to_anchor=(1, 0.1))

    ax = fig.add_subplot(grid[2, 10:15])
    twin = ax.twinx()
    for mode in MODES:
        depth_rows = [f for f in fidelity[mode] if f.label != "default"]
        depths = [int(f.label) for f in depth_rows]
        ax.plot(depths, [np.mean(f.psnr) for f in depth_rows], "o" + LINE[mode], color="C0",
                label=f"PSNR, {mode}")
        twin.plot(depths, [np.mean(f.ssim) for f in depth_rows], "s" + LINE[mode], color="C1",
                  label=f"SSIM, {mode}")
    ax.set_xlabel("bit_depth (default 5)")
    ax.set_ylabel("PSNR, dB", color="C0")
    twin.set_ylabel("SSIM", color="C1")
    ax.legend(fontsize=7, loc="lower right")
    ax.set_title("Fidelity against the original", fontsize=10)
    _save(fig, path)
    plt.close(fig)


def write_attack_figure(path: Path, results: dict) -> None:
    from PIL import Image

    plt = _pyplot()
    text, scaling = results["hidden_text"], results["scaling"]
    fig, axes = plt.subplots(3, 4, figsize=(15, 8.5), layout="constrained")
    for row, sigma in enumerate(sorted({s for s, _ in text.examples})):
        picture = text.examples[sigma, "input"]
        noise = "no noise" if not sigma else f"noise σ = {sigma:g}"
        _show(axes[row, 0], picture, f"hidden text, {noise}: as shown", vmin=0, vmax=255)
        for col, key in enumerate(("input", *MODES), start=1):
            reader = np.asarray(Image.open(io.BytesIO(prepared(text.examples[sigma, key], True))))
            title = "input" if key == "input" else f"sanitized, {key}"
            _show(axes[row, col], reader, f"{title}: as OCR reads it", cmap="gray",
                  vmin=0, vmax=255)
    ex = scaling.examples
    _show(axes[2, 0], ex["crafted"], "crafted picture (full size)")
    _show(axes[2, 1], ex["before"], "its downscale: the payload")
    for col, mode in enumerate(MODES, start=2):
        _show(axes[2, col], ex[mode], f"downscale after {mode}")
    _save(fig, path)
    plt.close(fig)
