#!/usr/bin/env bash
# Times clone, check and restore of a raw sample against cat of the same
# bytes, and prints MB/s. Usage: bench/clone-restore.sh [SIZE_MIB] [BUILD_DIR]
set -euo pipefail
size_mib=${1:-2048}
bin=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin
work=$(mktemp -d "${TMPDIR:-/var/tmp}/qvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$((size_mib << 20))" /dev/urandom > "$work/src"
cat "$work/src" > /dev/null  # warm the page cache

rate() {  # label, bytes, command...
    local label=$1 bytes=$2
    shift 2
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    awk -v l="$label" -v b="$bytes" -v s="$start" -v e="$end" \
        'BEGIN { printf "%-28s %8.2f s %10.1f MB/s\n", l, e - s, b / (e - s) / 1e6 }'
}

bytes=$((size_mib << 20))
rate "cat source > file" "$bytes" sh -c "cat '$work/src' > '$work/cat.out'"
rm -f "$work/cat.out"
for mode in 0 1 2 3; do
    rate "clone -a $mode" "$bytes" "$bin/quorvalin.raw" -c -q -s "$work/src" -O "$work/img$mode" -a "$mode" -L "$work/log"
done
rate "chkimg (XXH64 image)" "$bytes" "$bin/quorvalin.chkimg" -s "$work/img2" -L "$work/log"
rate "restore (CRC32 image)" "$bytes" "$bin/quorvalin.restore" -q -s "$work/img1" -O "$work/tgt" -C -L "$work/log"
rate "clone -o - > /dev/null" "$bytes" sh -c "'$bin/quorvalin.raw' -c -q -s '$work/src' -o - -L '$work/log' > /dev/null"
rate "clone -o - | cat > /dev/null" "$bytes" sh -c "'$bin/quorvalin.raw' -c -q -s '$work/src' -o - -L '$work/log' | cat > /dev/null"
