#!/usr/bin/env bash
# Sets up (scripts/setup.sh), installs what the measurement needs on top
# (tesseract and the DejaVu fonts from Debian, bench/requirements.txt into
# .venv) and measures what sanitization removes and what it costs the picture:
# writes bench/results/efficacy.md, efficacy.png and efficacy_attacks.png.
# Arguments go to python -m bench.efficacy (--out DIR, --seed N, --repeats N).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# tesseract reads the hidden text back; the text is drawn in DejaVu Sans.
APT_PACKAGES=(tesseract-ocr tesseract-ocr-eng fonts-dejavu-core)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "efficacy: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -q update >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -q install -y "${missing[@]}" >/dev/null
fi

.venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt
.venv/bin/python -m bench.efficacy "$@"
