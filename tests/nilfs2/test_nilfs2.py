#!/usr/bin/env python3
"""quorvalin.nilfs2 on real NILFS2 volumes made by mkfs.nilfs2. This
machine's kernel has no NILFS2, so here the program must fail at the mount
and leave nothing behind; the round trips run inside a small guest whose
kernel mounts NILFS2: a clean volume with 4 KiB blocks, one with 1 KiB
blocks, and a copy taken while mounted, which needs log recovery and must
not be written by the clone."""
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
sys.path.insert(0, HERE)
import casetable  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402

PROGRAM = "quorvalin.nilfs2"
M = fx.MIB
SIZE = 64 * M


def make_volume(path, seed, *options):
    """A random-filled device formatted by mkfs.nilfs2: free space keeps the
    random bytes, so a block left out of the image cannot pass by luck."""
    fx.fill_random(path, SIZE, seed)
    fx.run(["mkfs.nilfs2", "-q", "-f", *options, path])
    return path


def mount_refused_leaves_nothing():
    work = casetable.work_dir()
    image = make_volume(os.path.join(work, "v.img"), 3, "-B", "512")
    log = os.path.join(work, "clone.log")
    p = subprocess.run([casetable.program(PROGRAM), "-c", "-s", image, "-O", os.path.join(work, "out.qv"),
                        "-L", log, "-q"], capture_output=True, stdin=subprocess.DEVNULL)
    assert p.returncode == 1, p
    with open(log) as f:
        text = f.read()
    m = re.search(r"nilfsclone: ERROR: cannot mount device (\S+) on (/tmp/quorvalin_nilfs2_\w{6}): (.+)", text)
    assert m and m.group(1) == image, text
    assert not os.path.lexists(m.group(2)), f"{m.group(2)} was left behind"


GUEST_JOB = r"""
set -e
listing() { (cd "$1" && { find . -type f ! -path ./.nilfs -exec md5sum {} \; | sort -k 2; \
    find . -type l | sort | while read -r l; do echo "$l -> $(readlink "$l")"; done; }); }
fill() {
    mount -t nilfs2 "$1" /mnt
    tar -xf tree.tar -C /mnt
    rm -rf /mnt/trash
    sync
}
image() {
    before=$(md5sum < "$1")
    ./quorvalin.nilfs2 -c -s "$1" -O /tmp/i.qv -L /tmp/clone.log -q >/dev/null 2>&1 || { cat /tmp/clone.log; exit 1; }
    [ "$(md5sum < "$1")" = "$before" ] || { echo "SOURCE CHANGED $1"; exit 1; }
    ./quorvalin.restore -s /tmp/i.qv -O "$2" -L /tmp/restore.log -q >/dev/null 2>&1 || { cat /tmp/restore.log; exit 1; }
    rm /tmp/i.qv
    mount -t nilfs2 -o ro,norecovery "$2" /mnt
    listing /mnt > /tmp/got
    umount /mnt
    cmp /tmp/want /tmp/got || { diff /tmp/want /tmp/got; exit 1; }
    echo "RESTORED $1 $2"
}
mkdir /tmp/tree
tar -xf tree.tar -C /tmp/tree
rm -rf /tmp/tree/trash
listing /tmp/tree > /tmp/want
[ -s /tmp/want ]

fill /dev/vda
# a copy taken while mounted: NILFS2 must replay its log to mount it
dd if=/dev/vda of=/dev/vdb bs=1M iflag=direct 2>/dev/null
umount /mnt
fill /dev/vde
umount /mnt

image /dev/vda /dev/vdc
image /dev/vdb /dev/vdd
image /dev/vde /dev/vdf
if ls /tmp | grep -q quorvalin_nilfs2; then echo "MOUNT DIRECTORY LEFT"; exit 1; fi
if grep -q quorvalin_nilfs2 /proc/mounts; then echo "STILL MOUNTED"; exit 1; fi

# proof that the copy needed recovery: a plain read-only mount writes to it
before=$(md5sum < /dev/vdb)
mount -t nilfs2 -o ro /dev/vdb /mnt
umount /mnt
[ "$(md5sum < /dev/vdb)" != "$before" ] && echo "RECOVERY WRITES"
echo "GUEST DONE"
"""


def sha(path, at, length):
    with open(path, "rb") as f:
        f.seek(at)
        return hashlib.sha256(f.read(length)).hexdigest()


def guest_round_trips():
    if not guest.available():
        raise casetable.Skip("the guest kit (qemu, busybox, a Debian kernel) mounts NILFS2")
    work = casetable.work_dir()
    staging = os.path.join(work, "tree")
    os.makedirs(staging)
    fx.make_tree(staging, seed=51, bulk=6 * M, symlinks=True)
    tar = os.path.join(work, "tree.tar")
    fx.run(["tar", "-cf", tar, "-C", staging, "."])
    disks = [make_volume(os.path.join(work, "a.img"), 1, "-B", "512"),
             os.path.join(work, "a-copy.img"),
             os.path.join(work, "a-restored.img"),
             os.path.join(work, "a-copy-restored.img"),
             make_volume(os.path.join(work, "c.img"), 2, "-b", "1024", "-B", "2048"),
             os.path.join(work, "c-restored.img")]
    for seed, path in enumerate(disks):
        if not os.path.exists(path):
            fx.fill_random(path, SIZE, 100 + seed)
    text = guest.run(GUEST_JOB, disks, modules=["nilfs2"], timeout=600, files={
        "quorvalin.nilfs2": casetable.program(PROGRAM),
        "quorvalin.restore": casetable.program("quorvalin.restore"),
        "tree.tar": tar})
    for pair in ("/dev/vda /dev/vdc", "/dev/vdb /dev/vdd", "/dev/vde /dev/vdf"):
        assert f"RESTORED {pair}" in text, text
    assert "RECOVERY WRITES" in text, "the mounted copy did not need recovery:\n" + text
    assert "GUEST DONE" in text, text
    # both super blocks come back (the secondary lies past the last segment)
    for source, restored in ((disks[0], disks[2]), (disks[4], disks[5])):
        second = (SIZE // 4096 - 1) * 4096
        assert sha(source, 1024, 1024) == sha(restored, 1024, 1024), "primary super block"
        assert sha(source, second, 1024) == sha(restored, second, 1024), "secondary super block"


CASES = {
    "mount_refused_leaves_nothing": mount_refused_leaves_nothing,
    "guest_round_trips": guest_round_trips,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
