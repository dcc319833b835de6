#!/usr/bin/env bash
# Time and peak memory of the XFS module's bitmap pass on large sparse
# filesystems made by mkfs.xfs: one fresh, one with a fragmented AG.
# Usage: bench/xfs-bitmap.sh [SIZE_GIB] [BUILD_DIR]
set -euo pipefail
size_gib=${1:-1024}
build=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
driver=$build/tests/xfsclone_driver
work=$(mktemp -d "${TMPDIR:-/var/tmp}/qvbench.XXXXXX")
trap 'umount "$work/m" 2>/dev/null || true; rm -rf "$work"' EXIT

measure() {  # label, image
    /usr/bin/time -f "$1: %e s, peak %M KiB" "$driver" "$2" /dev/null > /dev/null 2> "$work/time"
    tail -1 "$work/time"
}

truncate -s "${size_gib}G" "$work/fresh.img"
mkfs.xfs -q -f "$work/fresh.img"
measure "fresh ${size_gib} GiB" "$work/fresh.img"

# 100000 one-block holes in one AG: a deep by-block free-space btree.
truncate -s 8G "$work/frag.img"
mkfs.xfs -q -f -d agcount=1 "$work/frag.img" 2>/dev/null || mkfs.xfs -q -f "$work/frag.img"
mkdir "$work/m"
mount -o loop "$work/frag.img" "$work/m"
python3 - "$work/m" <<'PY'
import os, sys
d = sys.argv[1]
a = os.open(os.path.join(d, "a"), os.O_CREAT | os.O_RDWR)
b = os.open(os.path.join(d, "b"), os.O_CREAT | os.O_RDWR)
for i in range(100000):
    os.posix_fallocate(a, i * 4096, 4096)
    os.posix_fallocate(b, i * 4096, 4096)
os.close(a); os.close(b)
os.unlink(os.path.join(d, "b"))
PY
umount "$work/m"
measure "8 GiB, 100000 free extents" "$work/frag.img"
