"""efficacy.png: the sanitized pictures of a perturbed crop above, and the
report's three tables as curves below."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from efficacy_measure import (
    AMPLITUDES,
    FIGURE_AMPLITUDE,
    PAIR_QUALITIES,
    PATTERNS,
    PAYLOAD_BITS,
    amplitude_db,
    power_db,
)

FIGURE_GAIN = 8  # difference panels show 128 + 8 x difference
FIGURE_CROP = (slice(40, 168), slice(170, 298))  # astronaut's face, 128 x 128


def write_figure(path: Path, panels, payloads, perturbations, fidelity) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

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
            (f"sanitized (quality {quality})", shown.sanitized),
            (f"d = sanitized − sanitized clean (×{FIGURE_GAIN})", amplified(shown.d)),
        ]
        for col, (title, picture) in enumerate(pictures):
            ax = fig.add_subplot(grid[row, 3 * col:3 * col + 3])
            ax.imshow(picture[FIGURE_CROP], interpolation="nearest")
            ax.set_title(title, fontsize=9)
            ax.set_axis_off()

    ax = fig.add_subplot(grid[2, 0:5])
    ax.plot([r.bits for r in payloads], [100 * r.ber_direct for r in payloads], "o-",
            label="after, direct")
    ax.plot([r.bits for r in payloads], [100 * r.ber_best for r in payloads], "s--",
            label="after, best")
    ax.plot([r.bits for r in payloads], [100 * r.ber_before for r in payloads], "^:",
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
        series = [perturbations[kind, a] for a in AMPLITUDES]
        ax.plot(AMPLITUDES, [amplitude_db(max(s.gain, 1e-6)) for s in series], marker + "-",
                color=colour, label=f"{kind}: survival")
        ax.plot(AMPLITUDES, [power_db(s.energy) for s in series], marker + ":",
                color=colour, mfc="none", label=f"{kind}: energy of d")
    chance = [max(perturbations[k, a].chance_level for k in PATTERNS) for a in AMPLITUDES]
    ax.plot(AMPLITUDES, [amplitude_db(c) for c in chance], color="grey", lw=0.8,
            label="chance level")
    ax.axhline(0, color="black", lw=0.5)
    ax.set_xscale("log", base=2)
    ax.set_xticks(AMPLITUDES, [f"±{a}" for a in AMPLITUDES])
    ax.set_xlabel("perturbation amplitude")
    ax.set_ylabel("dB relative to the perturbation")
    ax.set_title("Perturbation after sanitizing", fontsize=10)
    ax.legend(fontsize=7, loc="lower right", bbox_to_anchor=(1, 0.1))

    ax = fig.add_subplot(grid[2, 10:15])
    depth_rows = [f for f in fidelity if f.label != "default"]
    depths = [int(f.label) for f in depth_rows]
    ax.errorbar(depths, [np.mean(f.psnr) for f in depth_rows],
                yerr=[[np.mean(f.psnr) - min(f.psnr) for f in depth_rows],
                      [max(f.psnr) - np.mean(f.psnr) for f in depth_rows]],
                fmt="o-", color="C0", capsize=3)
    ax.set_xlabel("bit_depth (default 5)")
    ax.set_ylabel("PSNR, dB", color="C0")
    twin = ax.twinx()
    twin.plot(depths, [np.mean(f.ssim) for f in depth_rows], "s--", color="C1")
    twin.set_ylabel("SSIM", color="C1")
    ax.set_title("Fidelity against the original", fontsize=10)

    fig.savefig(path, dpi=72, metadata={"Software": None}, pil_kwargs={"optimize": True})
    plt.close(fig)
