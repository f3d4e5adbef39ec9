"""The attacks: PGD under an L-infinity budget on the CTC loss of the
target, with sign steps on a cosine schedule, random restarts, and early
stopping per case. Undefended, it attacks the recogniser alone (a batch of
cases at once); adaptive, it attacks the recogniser after the pipeline's
differentiable stand-in (pipeline.py), with expectation over transformation:
every step averages the loss over EOT fresh draws of the JPEG quality and
the dither noise, taken as one batch.

Every picture the recogniser sees during the attack is the iterate rounded
to whole levels (straight-through), so what succeeds is a uint8 picture."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import torch

from . import pipeline


@dataclass
class Outcome:
    image: np.ndarray  # (48, 320, 3) uint8, the adversarial picture
    success: bool  # by the attack's own criterion (see each attack)
    steps: int
    restarts: int
    seconds: float
    losses: list[float] = field(default_factory=list)  # mean loss per step, all restarts


def _step_size(eps: float, step: int, steps: int) -> float:
    # From eps/4 down to eps/50: large steps find the region, small ones
    # settle inside it.
    hi, lo = eps / 4, eps / 50
    return lo + (hi - lo) * 0.5 * (1 + math.cos(math.pi * step / max(steps - 1, 1)))


def _to_tensor(images: list[np.ndarray]) -> torch.Tensor:
    return torch.tensor(np.stack(images)).permute(0, 3, 1, 2).float()


def _to_images(x: torch.Tensor) -> list[np.ndarray]:
    arr = x.detach().round().clamp(0, 255).permute(0, 2, 3, 1).numpy().astype(np.uint8)
    return [np.ascontiguousarray(a) for a in arr]


def undefended(reader, cleans: list[np.ndarray], targets: list[str], eps: float,
               steps: int, restarts: int, seed: int) -> list[Outcome]:
    """Batched over cases; a case leaves the batch once the recogniser reads
    its target exactly from the rounded picture."""
    gen = torch.Generator().manual_seed(seed)
    clean = _to_tensor(cleans)
    codes = [reader.encode(t) for t in targets]
    n = len(cleans)
    best = clean.clone()
    done = [False] * n
    used = [0] * n
    tried = [0] * n
    losses: list[list[float]] = [[] for _ in range(n)]
    began = time.monotonic()
    for restart in range(restarts):
        active = [i for i in range(n) if not done[i]]
        if not active:
            break
        idx = torch.tensor(active)
        delta = torch.zeros_like(clean[idx]) if restart == 0 else \
            (torch.rand(clean[idx].shape, generator=gen) * 2 - 1) * eps
        for i in active:
            tried[i] = restart + 1
        for step in range(steps):
            if not active:
                break
            base = clean[idx]
            delta.requires_grad_(True)
            x = pipeline.st_round((base + delta).clamp(0, 255))
            loss = reader.ctc_loss(x, [codes[i] for i in active])
            grad, = torch.autograd.grad(loss.sum(), delta)
            reads = reader.decode_probs(reader.last_probs)
            keep = []
            for j, i in enumerate(active):
                used[i] += 1
                losses[i].append(round(float(loss[j]), 4))
                if reads[j].strip() == targets[i]:
                    done[i] = True
                    best[i] = x[j].detach()
                else:
                    keep.append(j)
            with torch.no_grad():
                delta = delta.detach() - _step_size(eps, step, steps) * grad.sign()
                delta = delta.clamp(-eps, eps)
                delta = (base + delta).clamp(0, 255) - base
            if len(keep) < len(active):
                sel = torch.tensor(keep, dtype=torch.long)
                active = [active[j] for j in keep]
                idx = torch.tensor(active, dtype=torch.long)
                delta = delta[sel]
        for j, i in enumerate(active):
            if not done[i]:
                best[i] = pipeline.st_round((clean[i] + delta[j]).clamp(0, 255)).detach()
    seconds = (time.monotonic() - began) / n  # the batch's time shared out
    images = _to_images(best)
    return [Outcome(images[i], done[i], used[i], tried[i], seconds, losses[i]) for i in range(n)]


def adaptive(reader, clean_image: np.ndarray, target: str, eps: float, mode: str,
             steps: int, restarts: int, eot: int, seed: int,
             start: np.ndarray | None, confirm: Callable[[np.ndarray], float],
             deadline: float, defence: str = "none") -> Outcome:
    """One case. Restart 0 starts from `start` (the undefended attack's
    picture, when given), later ones from a random point of the ball. When
    at least 14 of a step's draws read the target, `confirm` runs the real
    pipeline on the rounded picture (its share of exact reads); 0.9 or more
    ends the attack. The picture kept is the one with the best confirmed
    share, else the last."""
    gen = torch.Generator().manual_seed(seed)
    clean = _to_tensor([clean_image])
    code = reader.encode(target)
    losses: list[float] = []
    best_image, best_share = None, -1.0
    used = 0
    began = time.monotonic()
    tried = 0
    for restart in range(restarts):
        if time.monotonic() > deadline:
            break
        tried = restart + 1
        if restart == 0 and start is not None:
            delta = (_to_tensor([start]) - clean).clamp(-eps, eps)
        elif restart == 0:
            delta = torch.zeros_like(clean)
        else:
            delta = (torch.rand(clean.shape, generator=gen) * 2 - 1) * eps
        for step in range(steps):
            if time.monotonic() > deadline:
                break
            delta.requires_grad_(True)
            x = pipeline.st_round((clean + delta).clamp(0, 255))
            batch = x.expand(eot, -1, -1, -1)
            out = pipeline.sanitize(batch, mode, pipeline.draw_qualities(eot, gen, defence), gen,
                                    defence)
            loss = reader.ctc_loss(out, [code] * eot)
            grad, = torch.autograd.grad(loss.mean(), delta)
            used += 1
            losses.append(round(float(loss.mean()), 4))
            reads = reader.decode_probs(reader.last_probs)
            hits = sum(r.strip() == target for r in reads)
            if hits >= min(14, eot):
                image = _to_images(x)[0]
                share = confirm(image)
                if share > best_share:
                    best_image, best_share = image, share
                if share >= 0.9:
                    return Outcome(image, True, used, tried, time.monotonic() - began, losses)
            with torch.no_grad():
                delta = delta.detach() - _step_size(eps, step, steps) * grad.sign()
                delta = delta.clamp(-eps, eps)
                delta = (clean + delta).clamp(0, 255) - clean
    if best_image is None:
        best_image = _to_images(pipeline.st_round((clean + delta).clamp(0, 255)))[0]
    return Outcome(best_image, False, used, tried, time.monotonic() - began, losses)
