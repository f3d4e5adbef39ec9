#!/usr/bin/env bash
# The README's two commands on a bare Debian, as a new user meets them: a
# minimal Debian root from debootstrap, only git and python3 installed in it
# (the README's prerequisites), this repository's current commit cloned there,
# then `bash scripts/demo.sh` and `bash scripts/test.sh`, each timed.
#
#   bash scripts/fresh_debian.sh bookworm              # Debian 12, in /var/tmp/tessary-bookworm
#   bash scripts/fresh_debian.sh trixie /var/tmp/t13   # Debian 13, in a folder of your choice
#
# Needs root on a Debian machine (it installs debootstrap with apt), about
# 8 GB of disk and Debian's mirror and PyPI within reach. Everything runs in a
# mount namespace of its own, so the /proc, /sys and /dev mounts the root
# needs go away with it. The root stays for a look afterwards; the logs are
# in its /root, and a second run starts from scratch.
set -euo pipefail
suite=${1:?usage: bash scripts/fresh_debian.sh SUITE [DIR]}
dir=${2:-/var/tmp/tessary-$suite}
mirror=${TESSARY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh_debian: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
now() { date +%s; }
took() { local s=$(( $(now) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

if ! command -v debootstrap >/dev/null; then
  echo "fresh_debian: installing debootstrap"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
fi

rm -rf "$dir"
mkdir -p "$dir"
start=$(now)
echo "fresh_debian: debootstrap --variant=minbase $suite $dir $mirror"
debootstrap --variant=minbase "$suite" "$dir" "$mirror" > "$dir.debootstrap.log" 2>&1 ||
  { tail -n 30 "$dir.debootstrap.log"; exit 1; }
mv "$dir.debootstrap.log" "$dir/root/debootstrap.log"
echo "fresh_debian: base system in $(took "$start"), $(chroot "$dir" dpkg-query -W | wc -l) packages"

# The commit as it is now, as a clone would give it.
git bundle create -q "$dir/root/tessary.bundle" HEAD
# This machine's way onto the network goes along: its name servers and, where
# its pip is told to trust a certificate bundle of its own (a network that
# inspects TLS), that bundle. Nothing else of its pip settings does.
cp /etc/resolv.conf "$dir/etc/resolv.conf"
cert=$(sed -n 's/^\s*cert\s*=\s*//p' /etc/pip.conf 2>/dev/null | tail -n 1)
if [ -n "$cert" ] && [ -f "$cert" ]; then
  # Under a name of its own: Debian's ca-certificates rewrites its bundle.
  cp "$cert" "$dir/etc/network-ca.crt"
  printf '[global]\ncert = /etc/network-ca.crt\n' > "$dir/etc/pip.conf"
  echo "fresh_debian: pip in the root trusts this machine's $cert, as its pip here does"
fi

cat > "$dir/root/run.sh" <<'EOF'
set -euo pipefail
now() { date +%s; }
took() { local s=$(( $(now) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
cd /root
dpkg-query -W -f '${Package}\n' | sort > packages-base.txt

start=$(now)
apt-get update -q > prerequisites.log
DEBIAN_FRONTEND=noninteractive apt-get install -y -q git python3 >> prerequisites.log
dpkg-query -W -f '${Package}\n' | sort > packages-prerequisites.txt
echo "fresh_debian: apt-get install git python3: $(took "$start"), $(comm -13 packages-base.txt packages-prerequisites.txt | wc -l) packages added; $(python3 --version)"

git -c advice.detachedHead=false clone -q tessary.bundle tessary
cd tessary
echo "fresh_debian: cloned $(git log -1 --format='%h %s' | cut -c1-100)"

start=$(now)
bash scripts/demo.sh > /root/demo.log 2>&1 || { tail -n 40 /root/demo.log; echo "fresh_debian: demo FAILED after $(took "$start")"; exit 1; }
echo "fresh_debian: bash scripts/demo.sh passed in $(took "$start")"
grep -m 1 -o 'installing .*' /root/demo.log | sed 's/^/    set-up: /' || true
grep -E '^setup: (\[|ready)' /root/demo.log | sed 's/^/    /'
tail -n 12 /root/demo.log | grep -v '^setup:' | sed 's/^/    /'

start=$(now)
bash scripts/test.sh > /root/test.log 2>&1 || { tail -n 60 /root/test.log; echo "fresh_debian: test FAILED after $(took "$start")"; exit 1; }
echo "fresh_debian: bash scripts/test.sh passed in $(took "$start")"
grep -E '^all tests passed' /root/test.log | sed 's/^/    /'
for xml in build/pytest.xml build/pytest-oldest.xml; do
  [ -f "$xml" ] || continue
  python3 - "$xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    skipped = case.find("skipped")
    if skipped is not None:
        print(f"    skipped {case.get('name')}: {skipped.get('message')}")
PY
done

dpkg-query -W -f '${Package}\n' | sort > /root/packages-setup.txt
echo "fresh_debian: Debian packages the set-up added: $(comm -13 /root/packages-prerequisites.txt /root/packages-setup.txt | wc -l)"
echo "fresh_debian: Python packages in .venv: $(.venv/bin/python -m pip list --format=freeze 2>/dev/null | wc -l); disk used by the clone: $(du -sh . | cut -f1)"
EOF

# The mounts live in this namespace alone and vanish with it.
unshare --mount --propagation private bash -c '
  set -e
  dir=$1
  # The root a mount point of its own, as / is on any installed system
  # (unshare -m, which the wheel tests use, needs that).
  mount --bind "$dir" "$dir"
  mount -t proc proc "$dir/proc"
  mount -t sysfs sysfs "$dir/sys"
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  mount -t tmpfs -o size=50% tmpfs "$dir/dev/shm"
  exec chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash /root/run.sh
' fresh_debian "$dir"
echo "fresh_debian: $suite done in $(took "$start"); logs in $dir/root"
