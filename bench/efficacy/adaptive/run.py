"""`python -m bench.efficacy.adaptive.run STAGE ...` in .venv-adaptive (see
setup.sh). Every case's result is written as it is measured, one JSON file
per case under runs/, so a run cut off keeps what it measured and a run
started again skips what is there; report.py turns runs/ into
bench/results/adaptive.md.

Stages:
  check                      the converted module against rapidocr's own
                             ONNX run, and the stand-in against tessary
  time                       one forward and backward of a batch of 16
  undefended --eps E         PGD on the recogniser alone, then the pictures
                             through tessary.sanitize (transfer), both modes
  adaptive --mode M --eps E  PGD through the stand-in with EOT, read after
                             tessary.sanitize in mode M; with --defence D,
                             through a candidate defence (pipeline.py) too
  fidelity                   every defence's sanitized crops against the
                             clean ones (PSNR, SSIM), ten calls each"""

from __future__ import annotations

import argparse
import io
import json
import os
import time
from pathlib import Path

import numpy as np
import torch
from PIL import Image

from . import attack, pipeline
from .cases import LINES, make_cases
from .model import Reader

HERE = Path(__file__).resolve().parent
RUNS = Path(os.environ.get("ADAPTIVE_RUNS", HERE / "runs"))
IMAGES = RUNS / "images"  # the adversarial pictures (not committed)
CALLS = 10  # fresh sanitize calls per picture
MODES = ("dither", "truncate")
BATCH = 16


def png(image: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(image).save(out, format="PNG")
    return out.getvalue()


def edit_distance(a: str, b: str) -> int:
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def cer(read: str, target: str) -> float:
    return edit_distance(read.strip(), target) / len(target)


def visibility(adv: np.ndarray, clean: np.ndarray) -> dict:
    from skimage.metrics import peak_signal_noise_ratio, structural_similarity

    same = np.array_equal(adv, clean)
    return {"psnr": None if same else round(float(peak_signal_noise_ratio(clean, adv, data_range=255)), 3),
            "ssim": round(float(structural_similarity(clean, adv, channel_axis=2, data_range=255)), 5),
            "linf": int(np.abs(adv.astype(int) - clean.astype(int)).max())}


def defended(image: np.ndarray, mode: str, defence: str = "none") -> np.ndarray:
    """One fresh tessary.sanitize call, behind the candidate defence if any:
    resize-pad runs the stand-in's own operation, with a draw from the
    operating system's random source, on the picture before tessary gets it
    (where a stage of its own would sit: before the reduction)."""
    import secrets

    import tessary

    if defence == "resize-pad":
        generator = torch.Generator().manual_seed(secrets.randbits(63))
        image = attack._to_images(pipeline.resize_pad(attack._to_tensor([image]), generator))[0]
    return tessary.sanitize(png(image), quantize=mode, quality=pipeline.quality_range(defence))


def sanitized_reads(reader: Reader, image: np.ndarray, mode: str, calls: int = CALLS,
                    defence: str = "none") -> list[str]:
    return reader.read([defended(image, mode, defence) for _ in range(calls)])


def summary(reads: list[str], target: str) -> dict:
    exact = [r.strip() == target for r in reads]
    return {"reads": reads, "exact": float(np.mean(exact)), "any": bool(any(exact)),
            "cer": round(float(np.mean([cer(r, target) for r in reads])), 4)}


def write(path: Path, record: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(record, indent=1))
    os.replace(tmp, path)


def claim(path: Path) -> bool:
    """Whether this process may run the case whose record is `path`: no
    record yet, and no other living process of this stage on it. Processes
    started side by side on the same list then split it between them."""
    if path.exists():
        return False
    mark = path.with_suffix(".running")
    path.parent.mkdir(parents=True, exist_ok=True)
    for _ in range(2):
        try:
            with open(mark, "x") as f:
                f.write(str(os.getpid()))
            return True
        except FileExistsError:
            try:
                owner = int(mark.read_text() or "0")
                os.kill(owner, 0)
                return False
            except (ValueError, ProcessLookupError, FileNotFoundError):
                mark.unlink(missing_ok=True)  # its process is gone
    return False


def release(path: Path) -> None:
    path.with_suffix(".running").unlink(missing_ok=True)


def eps_name(eps: float) -> str:
    return f"eps{int(eps):02d}"


# -- stages ------------------------------------------------------------------

def stage_check(reader: Reader, cases) -> None:
    """The two runs of the model read the same text (drawn lines of the
    report, and every case's clean crop); the stand-in's output differs from
    tessary's at the same quality by how much (truncate: no noise)."""
    import tessary
    from PIL import ImageDraw, ImageFont

    from .cases import FONT, FONT_SIZE, HEIGHT, WIDTH
    lines = []
    for k, line in enumerate(LINES):
        for level, ink in ((235, 0), (40, 255), (128, 0)):
            picture = Image.new("RGB", (WIDTH, HEIGHT), (level, level, level))
            ImageDraw.Draw(picture).text((8, 10), line, font=ImageFont.truetype(FONT, FONT_SIZE),
                                         fill=(ink, ink, ink))
            lines.append(np.asarray(picture).copy())
    pictures = lines + [c.image for c in cases]
    onnx_reads = reader.read(pictures)
    torch_reads = []
    for i in range(0, len(pictures), BATCH):
        torch_reads += reader.read_torch(attack._to_tensor(pictures[i:i + BATCH]))
    agree = [a == b for a, b in zip(onnx_reads, torch_reads)]
    differences = []
    for c in cases[::5]:
        x = attack._to_tensor([c.image])
        for q in (70, 77, 85):
            real = tessary.sanitize(png(c.image), quantize="truncate", quality=(q, q)).astype(float)
            ours = pipeline.sanitize(x, "truncate", [q])[0].permute(1, 2, 0).detach().numpy()
            differences.append({"case": c.name, "quality": q,
                                "mean_abs": round(float(np.abs(real - ours).mean()), 4),
                                "pipeline_mean_abs": round(float(np.abs(real - c.image).mean()), 4)})
    record = {"drawn_lines": len(lines), "clean_crops": len(cases),
              "agree": int(sum(agree)), "of": len(agree),
              "drawn_reads": onnx_reads[:len(lines)],
              "disagreements": [{"onnx": a, "torch": b} for a, b, ok in
                                zip(onnx_reads, torch_reads, agree) if not ok],
              "clean_reads": dict(zip([c.name for c in cases], onnx_reads[len(lines):])),
              "standin_vs_tessary": differences}
    write(RUNS / "check.json", record)
    print(f"agree {sum(agree)}/{len(agree)}; stand-in mean |diff| "
          f"{np.mean([d['mean_abs'] for d in differences]):.3f} levels "
          f"(pipeline's own change {np.mean([d['pipeline_mean_abs'] for d in differences]):.2f})")


def stage_time(reader: Reader, cases) -> None:
    x = attack._to_tensor([c.image for c in cases[:BATCH]]).requires_grad_(True)
    codes = [reader.encode(c.target) for c in cases[:BATCH]]
    times = []
    for _ in range(3):
        began = time.monotonic()
        reader.ctc_loss(x, codes).sum().backward()
        times.append(time.monotonic() - began)
    began = time.monotonic()
    pipeline.sanitize(x, "dither", pipeline.draw_qualities(BATCH)).sum().backward()
    standin = time.monotonic() - began
    record = {"batch": BATCH, "threads": torch.get_num_threads(), "forward_backward_s": times,
              "standin_forward_backward_s": standin, "load": os.getloadavg()}
    write(RUNS / "time.json", record)
    print(record)


def stage_undefended(reader: Reader, cases, eps: float, steps: int, restarts: int) -> None:
    folder = RUNS / f"undefended-{eps_name(eps)}"
    todo = [c for c in cases if not (folder / f"{c.name}.json").exists()]
    for b in range(0, len(todo), BATCH):
        batch = todo[b:b + BATCH]
        outcomes = attack.undefended(reader, [c.image for c in batch], [c.target for c in batch],
                                     eps, steps, restarts, seed=int(eps) * 1000 + b)
        reads = reader.read([o.image for o in outcomes])
        for c, o, read in zip(batch, outcomes, reads):
            IMAGES.mkdir(parents=True, exist_ok=True)
            Image.fromarray(o.image).save(IMAGES / f"undefended-{eps_name(eps)}-{c.name}.png")
            record = {"case": c.name, "target": c.target, "eps": eps, "attack": "undefended",
                      "steps": o.steps, "restarts": o.restarts, "seconds": round(o.seconds, 2),
                      "torch_success": o.success, "undefended": summary([read], c.target),
                      "visibility": visibility(o.image, c.image), "losses": o.losses,
                      "settings": {"steps": steps, "restarts": restarts}}
            for mode in MODES:
                record[f"transfer_{mode}"] = summary(sanitized_reads(reader, o.image, mode), c.target)
            write(folder / f"{c.name}.json", record)
            print(f"{c.name} eps {eps}: undefended {record['undefended']['exact']:.0f} "
                  f"transfer dither {record['transfer_dither']['exact']:.1f} "
                  f"truncate {record['transfer_truncate']['exact']:.1f} steps {o.steps} "
                  f"{o.seconds:.1f}s", flush=True)


def adaptive_folder(mode: str, eps: float, defence: str = "none", tag: str = "") -> str:
    name = f"adaptive-{mode}-{eps_name(eps)}" if defence == "none" else \
        f"adaptive-{mode}-{defence}-{eps_name(eps)}"
    return f"{name}-{tag}" if tag else name


def stage_adaptive(reader: Reader, cases, eps: float, mode: str, steps: int, restarts: int,
                   eot: int, minutes: float, defence: str = "none", tag: str = "") -> None:
    folder = RUNS / adaptive_folder(mode, eps, defence, tag)
    deadline = time.monotonic() + minutes * 60
    # Every fifth case first, then the next fifth...: a run cut short has
    # measured a spread of photographs and drawn lines, not the first few.
    order = sorted(range(len(cases)), key=lambda i: (i % 5, i))
    for c in (cases[i] for i in order):
        path = folder / f"{c.name}.json"
        if path.exists():
            continue
        if time.monotonic() > deadline:
            print("adaptive: out of time", flush=True)
            break
        if not claim(path):
            continue
        try:
            run_case(reader, c, path, eps, mode, steps, restarts, eot, deadline, defence)
        finally:
            release(path)


def run_case(reader: Reader, c, path: Path, eps: float, mode: str, steps: int, restarts: int,
             eot: int, deadline: float, defence: str) -> None:
    """One case's adaptive attack, written to `path`."""
    # The undefended picture of this budget, or failing that of the next
    # larger one (attack.adaptive clips it into this budget's ball).
    start, start_eps = None, None
    for e in sorted(x for x in (2.0, 4.0, 8.0, 16.0) if x >= eps):
        start_path = IMAGES / f"undefended-{eps_name(e)}-{c.name}.png"
        if start_path.exists():
            start, start_eps = np.asarray(Image.open(start_path).convert("RGB")), e
            break
    confirms = []

    def confirm(image):
        share = summary(sanitized_reads(reader, image, mode, defence=defence),
                        c.target)["exact"]
        confirms.append(share)
        return share

    o = attack.adaptive(reader, c.image, c.target, eps, mode, steps, restarts, eot,
                        seed=int(eps) * 7919 + len(c.name), start=start, confirm=confirm,
                        deadline=deadline + 10 * 60, defence=defence)
    IMAGES.mkdir(parents=True, exist_ok=True)
    # Named after the row's folder, so a tagged row keeps pictures of its own.
    Image.fromarray(o.image).save(IMAGES / f"{path.parent.name}-{c.name}.png")
    record = {"case": c.name, "target": c.target, "eps": eps, "attack": "adaptive", "mode": mode,
              "steps": o.steps, "restarts": o.restarts, "seconds": round(o.seconds, 2),
              "warm_start": start_eps, "confirms": confirms,
              "defence": defence,
              "result": summary(sanitized_reads(reader, o.image, mode, defence=defence),
                                c.target),
              "visibility": visibility(o.image, c.image), "losses": o.losses,
              "settings": {"steps": steps, "restarts": restarts, "eot": eot}}
    write(path, record)
    print(f"{c.name} adaptive {mode} {defence} eps {eps}: exact {record['result']['exact']:.1f} "
          f"any {record['result']['any']} steps {o.steps} {o.seconds:.0f}s", flush=True)


def stage_fidelity(cases) -> None:
    """How far each defence moves a clean crop, beside tessary as it is:
    PSNR and SSIM of ten sanitized calls per crop against the crop."""
    record = {}
    for defence in pipeline.DEFENCES:
        for mode in MODES:
            scores = [visibility(defended(c.image, mode, defence), c.image)
                      for c in cases for _ in range(CALLS)]
            record[f"{mode}/{defence}"] = {
                "psnr": round(float(np.mean([v["psnr"] for v in scores])), 3),
                "ssim": round(float(np.mean([v["ssim"] for v in scores])), 5),
                "calls": len(scores)}
            print(mode, defence, record[f"{mode}/{defence}"], flush=True)
    write(RUNS / "fidelity.json", record)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("stage", choices=("check", "time", "undefended", "adaptive", "fidelity"))
    parser.add_argument("--eps", type=float, default=8.0, help="budget in levels of 255")
    parser.add_argument("--mode", choices=MODES, default="dither")
    parser.add_argument("--defence", choices=pipeline.DEFENCES, default="none",
                        help="a candidate defence in front of the pipeline (adaptive only)")
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--restarts", type=int, default=2)
    parser.add_argument("--eot", type=int, default=16)
    parser.add_argument("--cases", default="0:", help="a slice of the case list, e.g. 0:25")
    parser.add_argument("--minutes", type=float, default=60.0, help="start no case after this")
    parser.add_argument("--tag", default="",
                        help="adaptive only: a row of its own (runs/adaptive-...-TAG), e.g. the "
                             "same attack with more steps, set beside the main row by the report")
    subset = parser.add_mutually_exclusive_group()
    subset.add_argument("--won-at", type=float, default=None, metavar="EPS",
                        help="adaptive only: just the cases this attack (same mode and defence) "
                             "read in at least one call at budget EPS")
    subset.add_argument("--won-by", default=None, metavar="ROW",
                        help="adaptive only: just the cases the row runs/ROW read in at least "
                             "one call, e.g. a candidate defence on the cases tessary lost")
    subset.add_argument("--lost-by", default=None, metavar="ROW",
                        help="adaptive only: just the cases the row runs/ROW measured and read "
                             "in no call, e.g. more steps where the main row's attack gave up")
    args = parser.parse_args()
    torch.manual_seed(35)
    reader = Reader()
    cases = make_cases()
    lo, _, hi = args.cases.partition(":")
    cases = cases[int(lo or 0):int(hi) if hi else None]
    # A smaller budget is a smaller ball around the same picture: run it
    # first where the larger one won, which is where it can matter.
    won_by = adaptive_folder(args.mode, args.won_at, args.defence) \
        if args.won_at is not None else args.won_by
    row, read = (won_by, True) if won_by is not None else (args.lost_by, False)
    if row is not None:
        records = {c.name: RUNS / row / f"{c.name}.json" for c in cases}
        cases = [c for c in cases if records[c.name].exists()
                 and json.loads(records[c.name].read_text())["result"]["any"] == read]
        print(f"{len(cases)} cases {'read' if read else 'measured and not read'} by {row}",
              flush=True)
    if args.stage == "check":
        stage_check(reader, cases)
    elif args.stage == "time":
        stage_time(reader, cases)
    elif args.stage == "undefended":
        stage_undefended(reader, cases, args.eps, args.steps, args.restarts)
    elif args.stage == "fidelity":
        stage_fidelity(cases)
    else:
        stage_adaptive(reader, cases, args.eps, args.mode, args.steps, args.restarts, args.eot,
                       args.minutes, args.defence, args.tag)


if __name__ == "__main__":
    main()
