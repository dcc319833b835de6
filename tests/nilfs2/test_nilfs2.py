#!/usr/bin/env python3
"""quorvalin.nilfs2 on real NILFS2 volumes made by mkfs.nilfs2. This
machine's kernel has no NILFS2, so here the program must fail at the mount
and leave nothing behind; the round trips run inside a small guest whose
kernel mounts NILFS2: a clean volume with 4 KiB blocks, one with 1 KiB
blocks, and a copy taken while mounted, which needs log recovery and must
not be written by the clone (its newest data, made durable by fdatasync,
lies in logs past the latest checkpoint). Each volume keeps history (files
deleted after a checkpoint), the module's bitmap must mark exactly the
blocks the on-disk layout read in Python calls used (nilfs2_layout.py),
every one of those blocks must come back byte for byte, and a restored
volume must show the files a plain mount of its source shows."""
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
sys.path.insert(0, HERE)
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import nilfs2_layout  # noqa: E402
import oracle  # noqa: E402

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


def layout_reader_on_fresh_volumes():
    """The layout reader that judges the round trips, on what mkfs.nilfs2
    writes: one log ending in a super root, segment 0 and the next one in
    use, both super blocks; with the primary super block damaged it reads
    the volume through the secondary, with both damaged it refuses."""
    work = casetable.work_dir()
    for name, options, block_size, per_segment in (("4k", ("-B", "512"), 4096, 512),
                                                   ("1k", ("-b", "1024", "-B", "2048"), 1024, 2048)):
        image = make_volume(os.path.join(work, name + ".img"), 4, *options)
        second = nilfs2_layout.secondary_super_at(SIZE)
        expected = oracle.Bits(SIZE // block_size)
        expected.set_range(0, 2 * per_segment)
        expected.set_range(second // block_size, 1)
        for damaged in ((), (1024 + 20,), (1024 + 20, second + 20)):
            with open(image, "r+b") as f:
                for at in damaged:
                    f.seek(at)
                    f.write(b"\x7f")
            if len(damaged) == 2:
                try:
                    nilfs2_layout.used_blocks(image)
                except nilfs2_layout.Nilfs2Error:
                    continue
                raise AssertionError(f"{name}: a volume without a valid super block was read")
            volume = nilfs2_layout.Volume(image)
            assert [log["flags"] & nilfs2_layout.SUMMARY_SUPER_ROOT for log in volume.logs] == \
                [nilfs2_layout.SUMMARY_SUPER_ROOT], (name, volume.logs)
            assert volume.used_segments() == [0, 1], (name, damaged, volume.segment_usage()[:4])
            assert volume.sb["at"] == (second if damaged else 1024), (name, damaged)
            oracle.assert_same(volume.used_bits(), expected, f"{name} {damaged}")
            volume.close()


GUEST_JOB = r"""
set -e
listing() { (cd "$1" && { find . -type f ! -path ./.nilfs -exec md5sum {} \; | sort -k 2; \
    find . -type l | sort | while read -r l; do echo "$l -> $(readlink "$l")"; done; }); }
# Files written in a checkpoint of their own and deleted later fill whole
# segments that only older checkpoints reach (which can be mounted as
# snapshots): no file of the latest one reads them, the clone keeps them.
fill() {
    mount -t nilfs2 "$1" /mnt
    tar -xf trash.tar -C /mnt
    sync
    tar -xf tree.tar -C /mnt
    sync
    rm -rf /mnt/trash
    sync
}
# the module's facts and bitmap, the bitmap at $2 MiB on the last disk
bitmap() {
    $LOADER ./nilfsclone_driver "$1" /tmp/bitmap > /tmp/facts 2>&1 || { cat /tmp/facts; exit 1; }
    sed "s|^|FACT $1 |" /tmp/facts
    dd if=/tmp/bitmap of=/dev/vdh bs=1M seek="$2" 2>/dev/null
}
# what a plain mount shows of a copy of $1 (a mount that replays the log
# writes to its device, so it gets the scratch disk)
replayed() {
    dd if="$1" of=/dev/vdg bs=1M 2>/dev/null
    mount -t nilfs2 /dev/vdg /mnt
    listing /mnt
    umount /mnt
}
image() {
    before=$(md5sum < "$1")
    ./quorvalin.nilfs2 -c -s "$1" -O /tmp/i.qv -L /tmp/clone.log -q >/dev/null 2>&1 || { cat /tmp/clone.log; exit 1; }
    [ "$(md5sum < "$1")" = "$before" ] || { echo "SOURCE CHANGED $1"; exit 1; }
    ./quorvalin.restore -s /tmp/i.qv -O "$2" -L /tmp/restore.log -q >/dev/null 2>&1 || { cat /tmp/restore.log; exit 1; }
    rm /tmp/i.qv
    replayed "$2" > /tmp/got
    cmp /tmp/want /tmp/got || { diff /tmp/want /tmp/got; exit 1; }
    echo "RESTORED $1 $2"
}
mkdir /tmp/tree
tar -xf tree.tar -C /tmp/tree
listing /tmp/tree > /tmp/want
[ -s /tmp/want ]

fill /dev/vda
# Data made durable by fdatasync after the last checkpoint lives only in
# logs past the latest super root, over more segments than the usage table
# counts: at the checkpoint the big file holds other bytes.
dd if=/dev/urandom of=/mnt/bulk/part00.bin bs=1M count=4 conv=notrunc 2>/dev/null
sync
dd if=/tmp/tree/bulk/part00.bin of=/mnt/bulk/part00.bin bs=1M conv=notrunc 2>/dev/null
sync -d /mnt/bulk/part00.bin
# a copy taken while mounted: NILFS2 must replay its log to mount it
dd if=/dev/vda of=/dev/vdb bs=1M iflag=direct 2>/dev/null
umount /mnt
fill /dev/vde
umount /mnt

bitmap /dev/vda 0
bitmap /dev/vdb 1
bitmap /dev/vde 2
image /dev/vda /dev/vdc
image /dev/vdb /dev/vdd
image /dev/vde /dev/vdf
if ls /tmp | grep -q quorvalin_nilfs2; then echo "MOUNT DIRECTORY LEFT"; exit 1; fi
if grep -q quorvalin_nilfs2 /proc/mounts; then echo "STILL MOUNTED"; exit 1; fi

# proof that the copy needs its log replayed: without that the big file
# holds the checkpoint's bytes, and a plain read-only mount writes
dd if=/dev/vdb of=/dev/vdg bs=1M 2>/dev/null
mount -t nilfs2 -o ro,norecovery /dev/vdg /mnt
listing /mnt > /tmp/stale
umount /mnt
cmp -s /tmp/want /tmp/stale || echo "ONLY THE LOG HOLDS SYNCED DATA"
before=$(md5sum < /dev/vdg)
mount -t nilfs2 -o ro /dev/vdg /mnt
umount /mnt
[ "$(md5sum < /dev/vdg)" != "$before" ] && echo "RECOVERY WRITES"
echo "GUEST DONE"
"""

BITMAP_SLOT = M  # each bitmap's place on the guest's last disk


def with_libraries(files, path):
    """Adds a program and the libraries ldd names (the loader too) to a
    guest's files, and gives the command prefix that runs it there: the
    guest has no libraries of its own. A static program needs none."""
    files[os.path.basename(path)] = path
    loader = None
    # ldd fails on a static program: it names nothing
    text = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    for line in text.splitlines():
        words = line.split()
        lib = words[2] if len(words) > 2 and words[1] == "=>" else words[0]
        if lib.startswith("/"):
            files[os.path.basename(lib)] = os.path.realpath(lib)
            if "=>" not in words:
                loader = os.path.basename(lib)
    return f"./{loader} --library-path /payload" if loader else ""


def module_bitmap(text, device, slot, out_disk):
    """(facts, Bits) the driver reported for `device` in the guest."""
    facts = oracle.parse_facts("\n".join(line.split(" ", 2)[2] for line in text.splitlines()
                                         if line.startswith(f"FACT {device} ")))
    assert facts.get("fs") == "NILFS", f"no facts for {device}:\n{text}"
    with open(out_disk, "rb") as f:
        f.seek(slot * BITMAP_SLOT)
        return facts, oracle.Bits.from_bytes(f.read((facts["totalblock"] + 7) // 8), facts["totalblock"])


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
    fx.make_tree(staging, seed=51, bulk=6 * M, symlinks=True, trash=12)
    tar, trash = os.path.join(work, "tree.tar"), os.path.join(work, "trash.tar")
    fx.run(["tar", "-cf", tar, "-C", staging, "--exclude=./trash", "."])
    fx.run(["tar", "-cf", trash, "-C", staging, "./trash"])
    source = make_volume(os.path.join(work, "a.img"), 1, "-B", "512")
    # no timed checkpoint between the writes and the copy taken while mounted
    with e2e.loop_device(source) as device:
        fx.run(["nilfs-tune", "-i", "600", device])
    disks = [source,
             os.path.join(work, "a-copy.img"),
             os.path.join(work, "a-restored.img"),
             os.path.join(work, "a-copy-restored.img"),
             make_volume(os.path.join(work, "c.img"), 2, "-b", "1024", "-B", "2048"),
             os.path.join(work, "c-restored.img")]
    for seed, path in enumerate(disks):
        if not os.path.exists(path):
            fx.fill_random(path, SIZE, 100 + seed)
    scratch, out_disk = os.path.join(work, "recovery.img"), os.path.join(work, "bitmaps.img")
    for path, size in ((scratch, SIZE), (out_disk, 3 * BITMAP_SLOT)):
        with open(path, "wb") as f:
            f.truncate(size)
    files = {"quorvalin.nilfs2": casetable.program(PROGRAM),
             "quorvalin.restore": casetable.program("quorvalin.restore"),
             "tree.tar": tar, "trash.tar": trash}
    loader = with_libraries(files, casetable.driver("nilfsclone.cpp"))
    text = guest.run(f"LOADER='{loader}'\n" + GUEST_JOB, disks + [scratch, out_disk],
                     modules=["nilfs2"], timeout=600, files=files)
    for pair in ("/dev/vda /dev/vdc", "/dev/vdb /dev/vdd", "/dev/vde /dev/vdf"):
        assert f"RESTORED {pair}" in text, text
    assert "RECOVERY WRITES" in text, "the mounted copy did not need recovery:\n" + text
    assert "ONLY THE LOG HOLDS SYNCED DATA" in text, "the synced data reached a checkpoint:\n" + text
    assert "GUEST DONE" in text, text
    # both super blocks come back (the secondary lies past the last segment)
    for source, restored in ((disks[0], disks[2]), (disks[4], disks[5])):
        second = (SIZE // 4096 - 1) * 4096
        assert sha(source, 1024, 1024) == sha(restored, 1024, 1024), "primary super block"
        assert sha(source, second, 1024) == sha(restored, second, 1024), "secondary super block"
    for slot, (device, source, restored) in enumerate((("/dev/vda", disks[0], disks[2]),
                                                       ("/dev/vdb", disks[1], disks[3]),
                                                       ("/dev/vde", disks[4], disks[5]))):
        used, block_size = nilfs2_layout.used_blocks(source)
        facts, bits = module_bitmap(text, device, slot, out_disk)
        name = os.path.basename(source)
        assert (facts["block_size"], facts["totalblock"]) == (block_size, used.total), (name, facts)
        oracle.assert_same(bits, used, f"of {name}")
        assert facts["usedblocks"] == used.count(), (name, facts)
        count, runs = oracle.differing_blocks(source, restored, used, block_size)
        assert count == 0, f"{name}: {count} used blocks differ after the round trip: {runs}"


CASES = {
    "mount_refused_leaves_nothing": mount_refused_leaves_nothing,
    # checked before the kernel is asked to mount it
    "refuse_other_filesystem": lambda: e2e.refuses_other_filesystem(
        PROGRAM, casetable.work_dir(), ["nilfsclone: ERROR: {source} holds no NILFS2 file system: no super block "
                                        "carries its magic\n"], ["cannot mount"]),
    "layout_reader_on_fresh_volumes": layout_reader_on_fresh_volumes,
    "guest_round_trips": guest_round_trips,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
