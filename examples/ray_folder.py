"""Sanitize a folder of images with Ray Data, on this machine or a cluster.

    python examples/ray_folder.py uploads/ clean/              # a local Ray
    RAY_ADDRESS=ray://head:10001 python examples/ray_folder.py /shared/uploads /shared/clean

Every file under SOURCE is read (read_binary_files), sanitized to JPEG by
tessary.ray.sanitize_batch, and written under DEST with the same relative
path and a .jpg name, whole or not at all. Refused and failed files are listed
in DEST/refusals.jsonl, one JSON object a line: {"input", "outcome", "reason"}.

On a cluster every node must see SOURCE and DEST at the same path (a shared
file system), or DEST may be any URI pyarrow opens (s3://, gs://, ...).
"""

from __future__ import annotations

import argparse
import json
import os
import posixpath
import uuid
from typing import Any

import numpy as np
import pyarrow.fs
import ray

import tessary
from tessary.ray import sanitize_batch


def _filesystem(uri: str) -> tuple[pyarrow.fs.FileSystem, str]:
    if "://" not in uri:
        uri = os.path.abspath(uri)
    return pyarrow.fs.FileSystem.from_uri(uri)  # type: ignore[no-any-return]


def write_jpegs(batch: dict[str, np.ndarray], *, source: str, dest: str) -> dict[str, np.ndarray]:
    """Writes each sanitized row to DEST and keeps only the small columns, so
    what reaches the driver is a manifest, not pictures."""
    fs, base = _filesystem(dest)
    written = np.empty(len(batch["path"]), dtype=object)
    for i, (path, jpeg, outcome) in enumerate(zip(batch["path"], batch["sanitized"],
                                                  batch["outcome"])):
        if outcome != "sanitized":
            continue
        relative = posixpath.relpath(path, source)
        target = posixpath.join(base, posixpath.splitext(relative)[0] + ".jpg")
        fs.create_dir(posixpath.dirname(target), recursive=True)
        # A temporary name beside the target, then a rename: a job stopped
        # half-way leaves no half-written picture under a real name.
        temporary = f"{posixpath.dirname(target)}/.{uuid.uuid4().hex}.part"
        with fs.open_output_stream(temporary) as f:
            f.write(bytes(jpeg))
        fs.move(temporary, target)
        written[i] = target
    return {"path": batch["path"], "output": written, "outcome": batch["outcome"],
            "reason": batch["reason"]}


def run(source: str, dest: str, **options: Any) -> dict[str, int]:
    """Sanitizes SOURCE into DEST; returns how many rows ended in each
    outcome. Ray must already be initialised (or RAY_ADDRESS set)."""
    source = os.path.abspath(source)
    if "://" not in dest:
        dest = os.path.abspath(dest)  # the workers' folder need not be ours
    ds = ray.data.read_binary_files(source, include_paths=True)
    ds = ds.map_batches(sanitize_batch, batch_format="numpy",
                        fn_kwargs={"output": "jpeg", **options})
    ds = ds.map_batches(write_jpegs, batch_format="numpy",
                        fn_kwargs={"source": source, "dest": dest})
    counts: dict[str, int] = {}
    fs, base = _filesystem(dest)
    fs.create_dir(base, recursive=True)
    with fs.open_output_stream(posixpath.join(base, "refusals.jsonl")) as manifest:
        for row in ds.iter_rows():
            counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
            if row["outcome"] != "sanitized":
                line = {"input": row["path"], "outcome": row["outcome"], "reason": row["reason"]}
                manifest.write((json.dumps(line) + "\n").encode())
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("dest")
    parser.add_argument("--address", help="a Ray cluster (default: RAY_ADDRESS, else a local Ray)")
    parser.add_argument("--max-ratio", type=int, default=tessary.Limits().max_ratio,
                        help="0 for screenshots and other flat pictures")
    args = parser.parse_args()
    ray.init(address=args.address)
    counts = run(args.source, args.dest, limits=tessary.Limits(max_ratio=args.max_ratio))
    print(", ".join(f"{outcome} {n}" for outcome, n in sorted(counts.items())),
          f"(refusals in {posixpath.join(args.dest, 'refusals.jsonl')})")


if __name__ == "__main__":
    main()
