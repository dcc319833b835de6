#!/usr/bin/env bash
# Time and peak memory of the Btrfs module's bitmap pass: a large sparse
# filesystem made by mkfs.btrfs, and one with many files and snapshots
# (many tree blocks, shared subtrees walked once per snapshot).
# Usage: bench/btrfs-bitmap.sh [SIZE_GIB] [FILES] [BUILD_DIR]
set -euo pipefail
size_gib=${1:-1024}
files=${2:-300000}
build=${3:-$(cd "$(dirname "$0")/.." && pwd)/build}
driver=$build/tests/btrfsclone_driver
work=$(mktemp -d "${TMPDIR:-/var/tmp}/qvbench.XXXXXX")
trap 'umount "$work/m" 2>/dev/null || true; rm -rf "$work"' EXIT

measure() {  # label, image
    /usr/bin/time -o "$work/time" -f "$1: %e s, peak %M KiB" "$driver" "$2" /dev/null > /dev/null 2>&1
    cat "$work/time"
}

truncate -s "${size_gib}G" "$work/fresh.img"
mkfs.btrfs -q -f "$work/fresh.img"
measure "fresh ${size_gib} GiB" "$work/fresh.img"

truncate -s 8G "$work/files.img"
mkfs.btrfs -q -f -n 4096 "$work/files.img"
mkdir "$work/m"
mount -o loop "$work/files.img" "$work/m"
btrfs -q subvolume create "$work/m/sv"
python3 - "$work/m/sv" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(d, f"d{i // 1000}")
    if i % 1000 == 0:
        os.mkdir(sub)
    with open(os.path.join(sub, f"f{i}"), "wb") as f:
        f.write(os.urandom(1 + i % 5000))
PY
for i in 1 2 3; do btrfs -q subvolume snapshot "$work/m/sv" "$work/m/snap$i"; done
umount "$work/m"
measure "8 GiB, $files files, 3 snapshots, 4 KiB nodes" "$work/files.img"
