"""`python -m bench.efficacy.adaptive.report`: bench/results/adaptive.md from
the per-case records under runs/ (whatever has been measured so far; each
row says on how many cases it stands)."""

from __future__ import annotations

import json
import statistics
from pathlib import Path

from .run import RUNS

RESULTS = Path(__file__).resolve().parents[2] / "results" / "adaptive.md"
EPS = (2, 4, 8, 16)
CURVE_STEPS = (0, 2, 5, 10, 20)


def load(folder: str) -> list[dict]:
    path = RUNS / folder
    return [json.loads(p.read_text()) for p in sorted(path.glob("*.json"))] if path.is_dir() else []


def mean(values) -> float | None:
    values = [v for v in values if v is not None]
    return statistics.fmean(values) if values else None


def fmt(value, pattern: str) -> str:
    return "–" if value is None else format(value, pattern)


def row(label: str, eps: int, records: list[dict], key: str) -> str:
    results = [r[key] for r in records]
    vis = [r["visibility"] for r in records]
    return (f"| {label} | {eps}/255 | {len(records)} | {fmt(mean(x['exact'] for x in results), '.0%')} "
            f"| {fmt(mean(float(x['any']) for x in results), '.0%')} "
            f"| {fmt(mean(x['cer'] for x in results), '.2f')} "
            f"| {fmt(mean(v['psnr'] for v in vis), '.1f')} | {fmt(mean(v['ssim'] for v in vis), '.3f')} "
            f"| {fmt(statistics.median(r['seconds'] for r in records) if records else None, '.0f')} |")


def curve(records: list[dict]) -> str:
    """The median loss at each of CURVE_STEPS and at the last step, over the
    first start only: a later start begins again from a random point, and
    its losses follow the first's in the record."""
    firsts = [r["losses"][:r["settings"]["steps"]] for r in records if r["losses"]]
    cells = []
    for step in CURVE_STEPS:
        # A case that stopped early keeps its last loss from then on.
        values = [f[min(step, len(f) - 1)] for f in firsts]
        cells.append(fmt(statistics.median(values) if values else None, ".2f"))
    cells.append(fmt(statistics.median(f[-1] for f in firsts) if firsts else None, ".2f"))
    return " | ".join(cells)


def partial_rows() -> list[str]:
    """A row on part of the cases, set beside the full row of a larger
    budget: its cases that larger budget read, and what the row would be
    over every case if those it lost are lost at the smaller budget too
    (a smaller ball around the same picture)."""
    lines = []
    total = len(load("undefended-eps08"))
    for mode in ("dither", "truncate"):
        for eps in EPS:
            ada = load(f"adaptive-{mode}-eps{eps:02d}")
            if not ada or len(ada) >= total:
                continue
            full = next(((e, rows) for e in EPS if e > eps
                         for rows in [load(f"adaptive-{mode}-eps{e:02d}")] if len(rows) >= total), None)
            if full is None:
                continue
            larger, rows = full
            won = {r["case"] for r in rows if r["result"]["any"]}
            ran = {r["case"]: r["result"]["exact"] for r in ada}
            outside = [c for c in ran if c not in won]
            lines.append(
                f"- {mode} at {eps}/255: run on {len(ran)} cases, {len(set(ran) & won)} of the "
                f"{len(won)} that {larger}/255 read in at least one call"
                + (f" and {len(outside)} it did not" if outside else "")
                + f". Counting the {total - len(won)} cases {larger}/255 lost as lost here, the row "
                f"over all {total} cases is {sum(ran.values()) / total:.0%}"
                + (f", and at most {(sum(ran.values()) + len(won - set(ran))) / total:.0%} if every "
                   f"case not yet run were read in all ten calls" if won - set(ran) else "")
                + ".")
    if not lines:
        return []
    return ["", "Rows on part of the cases, against the full row of a larger budget:", ""] + lines


def longer() -> list[str]:
    """Rows of their own (run with --tag, e.g. more steps) beside the main
    row of the same mode and budget on the same cases: whether the main
    row's attack had converged."""
    rows = []
    for path in sorted(RUNS.glob("adaptive-*-eps[0-9][0-9]-*")):
        mode, eps_part, tag = path.name.split("-", 3)[1:]
        if mode not in ("dither", "truncate") or not eps_part.startswith("eps"):
            continue  # a candidate defence's row, not a longer attack
        tried = load(path.name)
        names = {r["case"] for r in tried}
        base = [r for r in load(f"adaptive-{mode}-{eps_part}") if r["case"] in names]
        if not tried or not base:
            continue

        def cells(records: list[dict]) -> str:
            s = records[0]["settings"]
            return (f"{s['steps']} × {s['restarts']} | "
                    f"{fmt(mean(r['result']['exact'] for r in records), '.0%')} "
                    f"({fmt(mean(float(r['result']['any']) for r in records), '.0%')}) | "
                    f"{fmt(statistics.median(r['losses'][-1] for r in records), '.1f')}")
        rows.append(f"| {mode} | {int(eps_part[3:])}/255 | {len(tried)} | {cells(tried)} | "
                    f"{cells(base)} |")
    if not rows:
        return []
    return ["", "## Longer attacks on the same cases", "",
            "The same attack (same starts, same seed) with more steps, beside the main row on "
            "the same cases: steps × starts, exact (any), the median loss at the last step.", "",
            "| mode | ε | cases | longer: steps | exact (any) | last loss "
            "| main row: steps | exact (any) | last loss |",
            "|---|---|---|---|---|---|---|---|---|", *rows]


def defences() -> list[str]:
    """The candidate defences beside tessary as it is, on the same cases."""
    from .pipeline import DEFENCES, WIDE_QUALITY, RESIZE_MIN_HEIGHT

    def cell(records: list[dict], key: str) -> str:
        return fmt(mean(r["result"][key] for r in records) if records else None, ".0%")

    rows = []
    for defence in DEFENCES[1:]:
        for eps in EPS:
            for mode in ("dither", "truncate"):
                # A tagged row (say more steps) is set beside tessary's row of the same tag.
                for path in sorted(RUNS.glob(f"adaptive-{mode}-{defence}-eps{eps:02d}*")):
                    tag = path.name.removeprefix(f"adaptive-{mode}-{defence}-eps{eps:02d}")
                    tried = load(path.name)
                    if not tried:
                        continue
                    names = {r["case"] for r in tried}
                    base = [r for r in load(f"adaptive-{mode}-eps{eps:02d}{tag}")
                            if r["case"] in names]
                    s = tried[0]["settings"]
                    rows.append(f"| {defence}, {mode} | {eps}/255 | {s['steps']} × {s['restarts']} "
                                f"| {len(tried)} | {cell(tried, 'exact')} ({cell(tried, 'any')}) | "
                                f"{len(base)} | {cell(base, 'exact')} ({cell(base, 'any')}) | "
                                f"{fmt(statistics.median(r['seconds'] for r in tried), '.0f')} |")
    fidelity = RUNS / "fidelity.json"
    if not rows and not fidelity.exists():
        return []
    lines = ["", "## Candidate defences, attacked the same way", "",
             f"wide-quality: the JPEG quality drawn from {WIDE_QUALITY[0]}–{WIDE_QUALITY[1]} "
             f"instead of 70–85; resize-pad: the picture shrunk by a random factor (height "
             f"{RESIZE_MIN_HEIGHT}–48 of 48) and padded back at a random offset before the "
             "reduction. The attack draws them in its EOT as it draws the quality and the noise; "
             "the last columns are tessary as it is on the same cases. Exact (any).", "",
             "| defence | ε | steps × starts | cases | exact (any) | same cases without it "
             "| exact (any) | s |",
             "|---|---|---|---|---|---|---|---|", *rows]
    if fidelity.exists():
        f = json.loads(fidelity.read_text())
        lines += ["", "Sanitized clean crops against the crops (ten calls on each of the 50): what "
                  "each defence costs in fidelity beside tessary as it is.", "",
                  "| mode | defence | PSNR dB | SSIM | ΔPSNR | ΔSSIM |", "|---|---|---|---|---|---|"]
        for key, value in f.items():
            mode, defence = key.split("/")
            today = f[f"{mode}/none"]
            lines.append(f"| {mode} | {defence} | {value['psnr']:.2f} | {value['ssim']:.4f} | "
                         f"{value['psnr'] - today['psnr']:+.2f} | {value['ssim'] - today['ssim']:+.4f} |")
    return lines


def render() -> str:
    lines = ["# An adaptive attack on a real text reader, through tessary",
             "",
             "Written by `python -m bench.efficacy.adaptive.report` from the per-case records in",
             "`bench/efficacy/adaptive/runs/`, measured by `bench/efficacy/adaptive/run.py` in",
             "`.venv-adaptive` (`bash bench/efficacy/adaptive/setup.sh`); README of the method:",
             "`bench/efficacy/adaptive/README.md`.",
             ""]
    check = RUNS / "check.json"
    if check.exists():
        c = json.loads(check.read_text())
        diffs = c["standin_vs_tessary"]
        lines += [f"- The converted recogniser reads what rapidocr's own ONNX run reads on "
                  f"{c['agree']} of {c['of']} pictures ({c['drawn_lines']} drawn lines, "
                  f"{c['clean_crops']} clean crops).",
                  f"- The differentiable stand-in differs from `tessary.sanitize` (truncate, same "
                  f"quality) by {mean(d['mean_abs'] for d in diffs):.2f} levels on average, where the "
                  f"pipeline itself changes the crop by {mean(d['pipeline_mean_abs'] for d in diffs):.2f}.",
                  ""]
    timing = RUNS / "time.json"
    if timing.exists():
        t = json.loads(timing.read_text())
        lines += [f"- One forward and backward of the recogniser on {t['batch']} lines: "
                  f"{min(t['forward_backward_s']):.1f} s on {t['threads']} thread (load average "
                  f"{t['load'][0]:.1f} on 2 cores); the stand-in's: {t['standin_forward_backward_s']:.2f} s.",
                  ""]
    lines += ["Exact: share of ten fresh `tessary.sanitize` calls per picture (one read for the",
              "undefended row) whose reading is the target, averaged over the cases; any: share of",
              "cases where at least one of the ten reads it; CER: character error rate to the target;",
              "PSNR/SSIM: the adversarial picture against the clean crop; s: median wall seconds of",
              "the attack per case (batched runs share the batch's time out).",
              "",
              "| attack | ε | cases | exact | any | CER | PSNR dB | SSIM | s |",
              "|---|---|---|---|---|---|---|---|---|"]
    for eps in EPS:
        und = load(f"undefended-eps{eps:02d}")
        if und:
            lines.append(row("undefended (no sanitizing)", eps, und, "undefended"))
            for mode in ("dither", "truncate"):
                lines.append(row(f"transfer, {mode}", eps, und, f"transfer_{mode}"))
        for mode in ("dither", "truncate"):
            ada = load(f"adaptive-{mode}-eps{eps:02d}")
            if ada:
                lines.append(row(f"**adaptive, {mode}**", eps, ada, "result"))
    lines += ["", "The adaptive rows by kind of case (a run takes every fifth case first, so a partial",
              "run holds both kinds); cut short: attacks that ended unconfirmed before their last",
              "step because the run's time was up:", "",
              "| attack | ε | photographs: cases, exact | drawn lines: cases, exact | cut short |",
              "|---|---|---|---|---|"]
    for eps in EPS:
        for mode in ("dither", "truncate"):
            ada = load(f"adaptive-{mode}-eps{eps:02d}")
            if not ada:
                continue
            cells = []
            for kind in ("photo", "drawn"):
                part = [r for r in ada if r["case"].startswith(kind)]
                cells.append(f"{len(part)}, {fmt(mean(r['result']['exact'] for r in part), '.0%')}")
            short = sum(1 for r in ada
                        if r["steps"] < r["settings"]["steps"] * r["settings"]["restarts"]
                        and max(r["confirms"], default=0.0) < 0.9)
            lines.append(f"| adaptive, {mode} | {eps}/255 | {cells[0]} | {cells[1]} | {short} |")
    lines += partial_rows()
    lines += ["", "Median CTC loss of the target over the attack's steps from its first start (loss",
              "curves; a case that stopped on success keeps its last value; last: the first",
              "start's last step, 40, 50 or 100 as the row was run):", "",
              "| attack | ε | cases | " + " | ".join(f"step {s}" for s in CURVE_STEPS) + " | last |",
              "|---|---|---|" + "---|" * (len(CURVE_STEPS) + 1)]
    for eps in EPS:
        und = load(f"undefended-eps{eps:02d}")
        if und:
            lines.append(f"| undefended | {eps}/255 | {len(und)} | {curve(und)} |")
        for mode in ("dither", "truncate"):
            ada = load(f"adaptive-{mode}-eps{eps:02d}")
            if ada:
                lines.append(f"| adaptive, {mode} | {eps}/255 | {len(ada)} | {curve(ada)} |")
    lines += ["", "Smallest ε at which the adaptive attack reads the target in half the calls or more:", ""]
    for mode in ("dither", "truncate"):
        found = None
        for eps in EPS:
            ada = load(f"adaptive-{mode}-eps{eps:02d}")
            if ada and mean(r["result"]["exact"] for r in ada) >= 0.5:
                found = (eps, ada)
                break
        if found:
            eps, ada = found
            vis = [r["visibility"] for r in ada]
            lines.append(f"- {mode}: {eps}/255, PSNR {mean(v['psnr'] for v in vis):.1f} dB, SSIM "
                         f"{mean(v['ssim'] for v in vis):.3f} (min {min(v['ssim'] for v in vis):.3f}), "
                         f"{len(ada)} cases.")
        else:
            lines.append(f"- {mode}: none of the budgets measured.")
    lines += longer()
    lines += defences()
    notes = Path(__file__).with_name("notes.md")
    if notes.exists():
        lines += ["", notes.read_text().rstrip()]
    return "\n".join(lines) + "\n"


def main() -> None:
    text = render()
    RESULTS.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
