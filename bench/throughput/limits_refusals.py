#!/usr/bin/env python3
"""How often limits refuse real pictures: every PNG and JPEG file under the
given folders (duplicates by content counted once) through tessary.sanitize
under a few Limits, with the share refused and why.

    python -m bench.throughput.limits_refusals FOLDER...
"""

import collections
import hashlib
import sys
from pathlib import Path

import tessary

LIMITS = {
    "`Limits()`: ratio 100 above 4096² pixels": tessary.Limits(),
    "`Limits(ratio_min_pixels=0)`: ratio 100 for every picture, as `sanitize_bytes`":
        tessary.Limits(ratio_min_pixels=0),
    "`Limits(max_ratio=1000, ratio_min_pixels=0)`": tessary.Limits(max_ratio=1000,
                                                                  ratio_min_pixels=0),
    "`Limits(max_ratio=0)`: ratio off": tessary.Limits(max_ratio=0),
}


def pictures(folders):
    seen = set()
    for folder in folders:
        for path in sorted(Path(folder).rglob("*")):
            if path.suffix.lower() not in (".png", ".jpg", ".jpeg") or not path.is_file():
                continue
            data = path.read_bytes()
            digest = hashlib.sha256(data).digest()
            if digest not in seen:
                seen.add(digest)
                yield path, data


def main():
    files = list(pictures(sys.argv[1:]))
    print(f"{len(files)} distinct files")
    print("| limits | refused | reasons |\n|---|---|---|")
    for name, limits in LIMITS.items():
        reasons = collections.Counter()
        for _, data in files:
            try:
                tessary.sanitize(data, limits=limits)
            except tessary.Refused as refused:
                reasons[refused.reason] += 1
        refused = sum(reasons.values())
        detail = ", ".join(f"{r} {n}" for r, n in reasons.most_common()) or "none"
        print(f"| {name} | {refused} of {len(files)} ({100 * refused / max(len(files), 1):.0f} %) "
              f"| {detail} |")


if __name__ == "__main__":
    main()
