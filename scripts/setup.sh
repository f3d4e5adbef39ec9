#!/usr/bin/env bash
# Installs everything a fresh Debian 12 or 13 machine lacks and builds tessary
# into .venv. Safe to run again: it installs only what is missing and the
# build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ pkg-config libhwy-dev libjpeg62-turbo-dev libspng-dev libgtest-dev libbenchmark-dev valgrind
              python3-dev python3-venv)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python >= 3.12: the lowest one found builds the module (its stable ABI then
# covers every later version); another, if present, proves that in the tests.
version_of() { "$1" -c 'import sys; print("%d.%02d" % sys.version_info[:2])' 2>/dev/null || true; }
candidates=("${TESSARY_PYTHON:-}" python3 python3.12 python3.13 python3.14
            /usr/bin/python3.12 /usr/bin/python3.13 /usr/bin/python3.14)
for dir in "$HOME"/.pyenv/versions/3.1[2-9]*/bin; do
  [ -d "$dir" ] && candidates+=("$dir/python3")
done
declare -A by_version=()
for c in "${candidates[@]}"; do
  [ -n "$c" ] || continue
  exe=$(command -v "$c" 2>/dev/null) || continue
  v=$(version_of "$exe")
  [[ -n "$v" && ! "$v" < "3.12" ]] || continue
  [ -n "${by_version[$v]:-}" ] || by_version[$v]=$exe
done
versions=($(printf '%s\n' "${!by_version[@]}" | sort))
if ((${#versions[@]} == 0)); then
  echo "setup: no Python >= 3.12 found (set TESSARY_PYTHON to one)" >&2
  exit 1
fi
PY=${by_version[${versions[0]}]}

make_venv() {  # make_venv DIR PYTHON
  if [ ! -x "$1/bin/python" ] || [ "$(version_of "$1/bin/python")" != "$(version_of "$2")" ]; then
    rm -rf "$1"
    "$2" -m venv "$1"
  fi
}

make_venv .venv "$PY"
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja numpy pytest mypy
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
echo "setup: tessary built with $(.venv/bin/python --version) in .venv"

if ((${#versions[@]} > 1)); then
  OTHER=${by_version[${versions[-1]}]}
  make_venv .venv-abi "$OTHER"
  .venv-abi/bin/python -m pip install -q --disable-pip-version-check numpy pytest
  echo "setup: $(.venv-abi/bin/python --version) in .venv-abi checks the stable ABI"
fi
