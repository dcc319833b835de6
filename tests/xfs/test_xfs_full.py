#!/usr/bin/env python3
"""Changes through the XFS library on nearly full filesystems made by
Debian's mkfs.xfs in the case's work directory and filled through a kernel
mount: attribute sets and directory creates on free space cut into small
holes end in a clean -28 that keeps every earlier change of the run, with
and without reverse-mapping btrees; the allocator's fallback when stripe
alignment shortens the largest free extent. Judged by xfs_repair -n, the
library's lookups and the kernel reading back after a read-write mount.
"""
import errno
import os
import subprocess
import sys

import casetable
import test_xfs
import test_xfs_inode
from test_xfs import xfs_db
from test_xfs_change import DRIVER, drive, repair_clean

DIR_DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_dir_driver")
MIB = 1 << 20


def holes_fs(image, *options):
    """A 64 MiB filesystem of four 16 MiB AGs filled with 2-block files,
    every other one then deleted: its free space is all 2-block holes.
    Holds /a (an empty file) and /d (the directory of the files)."""
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    test_xfs._mkfs(image, "-d", "agsize=16m", *options)

    def fill(mnt):
        open(os.path.join(mnt, "a"), "w").close()
        d = os.path.join(mnt, "d")
        os.mkdir(d)
        block = os.statvfs(mnt).f_bsize
        n = 0
        try:
            while True:
                with open(os.path.join(d, f"f{n:05d}"), "wb") as f:
                    f.write(b"x" * 2 * block)
                n += 1
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        for i in range(0, n, 2):
            os.unlink(os.path.join(d, f"f{i:05d}"))
    test_xfs_inode.mounted_check(image, fill)
    return test_xfs_inode.ino_of(image, "/a"), test_xfs_inode.ino_of(image, "/d")


def until_full(driver, image, command):
    """Runs a filling command of a driver that must stop at -28 by itself
    (exit status 1, not an abort); the index of the first name refused."""
    p = subprocess.run([driver, image] + [str(w) for w in command], capture_output=True, text=True)
    lines = p.stdout.splitlines()
    assert p.returncode == 1 and lines[-1] == f"{command[0]} error -28", (p.returncode, lines[-3:], p.stderr[-500:])
    return int(lines[-2].split()[1][1:7])


def no_space_refused_cleanly(*options):
    """Attributes of 1000 bytes set until the holes run out, the kernel
    frees a few holes, files created in a directory until they run out,
    the kernel frees a few more, attributes of 3000 bytes (remote values)
    until they run out: each run ends in -28 before its last change
    touches anything, every earlier change of the run stays (the kernel
    reads the first and last attribute and file back, the refused one is
    absent), xfs_repair -n passes (free counts included) and the kernel
    can still change the filesystem afterwards."""
    def case():
        img = os.path.join(casetable.work_dir(), "holes.img")
        a, d = holes_fs(img, *options)
        name = "n%06d-in-a-full-directory"
        freed = iter(range(1, 1 << 20, 2))

        def free_holes(mnt):
            for _ in range(100):
                os.unlink(os.path.join(mnt, "d", f"f{next(freed):05d}"))
        p = until_full(DRIVER, img, ("attr-fill", a, "user", "p", 0, 100000, "@1000:1"))
        repair_clean(img)
        test_xfs_inode.mounted_check(img, free_holes)
        made = until_full(DIR_DRIVER, img, ("create-many", d, name, 0, 100000))
        repair_clean(img)
        test_xfs_inode.mounted_check(img, free_holes)
        q = until_full(DRIVER, img, ("attr-fill", a, "user", "q", 0, 100000, "@3000:1"))
        repair_clean(img)
        assert min(p, made, q) > 0, (p, made, q)

        def look(mnt):
            path = os.path.join(mnt, "a")
            for prefix, size, last in (("p", 1000, p), ("q", 3000, q)):
                for i in (0, last - 1):
                    assert len(os.getxattr(path, f"user.{prefix}{i:05d}")) == size
                try:
                    os.getxattr(path, f"user.{prefix}{last:05d}")
                    raise AssertionError(f"the refused attribute {prefix}{last:05d} exists")
                except OSError as e:
                    assert e.errno == errno.ENODATA, e
            names = set(os.listdir(os.path.join(mnt, "d")))
            assert {name % 0, name % (made - 1)} <= names and name % made not in names
            # Enough for the kernel's own reserve pool (5% of the blocks),
            # which it fills first, and the new file.
            for n in sorted(names)[:1000]:
                os.unlink(os.path.join(mnt, "d", n))
            with open(os.path.join(mnt, "after"), "wb") as f:
                f.write(b"y" * 65536)
        test_xfs_inode.mounted_check(img, look)
        repair_clean(img)
    return case


def aligned_fallback_when_the_longest_is_misaligned():
    """A filesystem with a 64 KiB stripe unit (16 blocks) whose free space
    is two extents: the longest (40 blocks) starts 5 blocks past a stripe
    boundary, a smaller one (32 blocks) starts on one. A new file's first
    40 blocks ask for stripe alignment: no aligned extent holds them all,
    so the request shrinks to what an aligned extent can give, and the
    search goes on from the longest extent (29 aligned blocks) to the
    smaller one, whose 32 aligned blocks are more. The file's first extent
    is the smaller one, the rest follows, and xfs_repair -n passes."""
    img = os.path.join(casetable.work_dir(), "stripe.img")
    with open(img, "wb") as f:
        f.truncate(64 * MIB)
    test_xfs._mkfs(img, "-d", "agcount=2,su=64k,sw=1", "-m", "reflink=0,finobt=0,rmapbt=0")
    test_xfs_inode.mounted_check(img, lambda mnt: open(os.path.join(mnt, "empty"), "w").close())
    ino = test_xfs_inode.ino_of(img, "/empty")
    g = test_xfs.geometry(img)
    unit, ag = 16, (ino >> (g["agblklog"] + int(test_xfs.fields(xfs_db(img, "sb 0", "p inopblog"))["inopblog"])))
    taken = set()
    for a in (0, 1):
        extents = os.path.join(casetable.work_dir(), f"drained-{a}")
        drive(img, ("drain", a, extents))
        if a == ag:
            for line in open(extents):
                _, b, n = map(int, line.split())
                taken.update(range(b, b + n))
    longest = next(b for b in sorted(taken) if b % unit == 5 and all(x in taken for x in range(b - 1, b + 41)))
    aligned = next(b for b in sorted(taken) if b % unit == 0 and b > longest + 48
                   and all(x in taken for x in range(b - 1, b + 33)))
    drive(img, ("free", ag, longest, 40), ("free", ag, aligned, 32))
    bs = g["blocksize"]
    assert drive(img, ("pwrite", ino, 0, 40 * bs, 1)) == ["pwrite ok"]
    repair_clean(img)
    maps = test_xfs_inode.db_inodes(img, [ino])[ino]["data"]
    assert maps[0] == (0, (ag << g["agblklog"]) + aligned, 32, 0), (maps, longest, aligned)
    assert sum(m[2] for m in maps) == 40, maps


CASES = {
    "aligned_fallback": aligned_fallback_when_the_longest_is_misaligned,
    "no_space_rmapbt": no_space_refused_cleanly("-m", "rmapbt=1,reflink=1"),
    "no_space_plain": no_space_refused_cleanly("-m", "rmapbt=0,reflink=0"),
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
