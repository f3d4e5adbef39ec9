"""compare.png: latency per input size, one panel per input format."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from bench import machine
from bench.compare.impls import QUALITY
from bench.compare.measure import Stat


def plot(path: Path, run: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    impls, latency = run["impls"], run["latency"]
    formats = sorted({fmt for _, fmt in latency})
    fig, axes = plt.subplots(
        1, len(formats), figsize=(5.5 * len(formats), 4.5), sharey=True, squeeze=False
    )
    for ax, fmt in zip(axes[0], formats):
        sizes = sorted(size for size, f in latency if f == fmt)
        for impl in impls:
            stats = [latency[size, fmt][impl.key] for size in sizes]
            medians = np.array([s.median for s in stats]) * 1e3
            errors = np.array([[s.median - s.q1, s.q3 - s.median] for s in stats]).T * 1e3
            ax.errorbar(
                sizes,
                medians,
                yerr=errors,
                marker="o",
                capsize=3,
                label=impl.label,
                linewidth=2.5 if impl.key == "ours" else 1.5,
            )
        if run.get("floor"):
            floor = [Stat.of(run["floor"][size, fmt]["floor"]).median * 1e3 for size in sizes]
            ax.plot(sizes, floor, "k--", label="codec floor (libjpeg-turbo + libpng, ours)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes, [f"{s}²" for s in sizes])
        ax.set_xlabel("input size (pixels)")
        ax.set_title(f"{fmt.upper()} input")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("latency of one call (ms, median, IQR bars)")
    axes[0][-1].legend(fontsize=8)
    fig.suptitle(
        f"decode → 5 bits → 3×3 median → JPEG q{QUALITY} → decode  ·  {machine.cpu_model()}",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
