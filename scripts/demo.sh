#!/usr/bin/env bash
# The main job on a sample it makes: clone an ext4 filesystem into an image,
# show and check the image, restore it onto a target of random bytes and
# compare. Usage: scripts/demo.sh BIN_DIR (run by quickstart.sh, and by the
# test suite so that the README's first command keeps working).
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== sample: a 64 MiB ext4 filesystem with some files"
mkdir "$work/files"
for i in 1 2 3; do head -c $((i * 1048576)) /dev/urandom > "$work/files/file$i"; done
truncate -s 64M "$work/sample.img"
mkfs.ext4 -q -F -d "$work/files" "$work/sample.img"
clone=$bin/quorvalin.raw
[ -x "$bin/quorvalin.extfs" ] && clone=$bin/quorvalin.extfs
echo "== clone with $(basename "$clone")"
"$clone" -c -s "$work/sample.img" -o "$work/sample.qv" -L "$work/clone.log"
echo "== image information"
"$bin/quorvalin.info" -L "$work/info.log" -s "$work/sample.qv"
echo "== check the image"
"$bin/quorvalin.chkimg" -s "$work/sample.qv" -L "$work/check.log"
echo "== restore onto a target filled with random bytes"
head -c 64M /dev/urandom > "$work/target.img"
"$bin/quorvalin.restore" -s "$work/sample.qv" -O "$work/target.img" -L "$work/restore.log"
e2fsck -fn "$work/target.img" >/dev/null
echo "== e2fsck: restored filesystem is clean"
for i in 1 2 3; do
    if ! debugfs -R "cat /file$i" "$work/target.img" 2>/dev/null | cmp -s - "$work/files/file$i"; then
        echo "   file$i differs" >&2
        exit 1
    fi
    echo "   file$i identical"
done
