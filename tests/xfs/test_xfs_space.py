#!/usr/bin/env python3
"""Realtime free space, symbolic-link targets, quota blocks and file-mapping
exchange through the XFS library, driven by the test-only xfs_change_driver
on filesystems made by Debian's mkfs.xfs in the case's work directory.
Realtime changes are judged by xfs_repair -n -r (bitmap and summary against
the files' mappings) and xfs_db; symlinks by xfs_repair -n and the kernel's
readlink. This kernel has no realtime support, so realtime files are made
empty by mkfs (a prototype file) and given blocks by the driver.
"""
import os
import re
import subprocess
import sys

import casetable
import test_xfs_inode
from guest import GuestUnavailable
import guest
from test_xfs import fields, xfs_db
from test_xfs_change import DRIVER, digest

MIB = 1 << 20


def run(args, **kw):
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    assert p.returncode == 0, f"{' '.join(map(str, args))}: {p.returncode}\n{p.stdout}{p.stderr}"
    return p.stdout


def drive_env(image, commands, rtdev=None, ok=True):
    """The driver over the image (and realtime device); its output lines."""
    args = [DRIVER, image]
    for i, c in enumerate(commands):
        if i:
            args.append(",")
        args += [str(w) for w in c]
    env = dict(os.environ)
    if rtdev:
        env["XFS_CHANGE_RTDEV"] = rtdev
    p = subprocess.run(args, capture_output=True, text=True, env=env)
    if ok and p.returncode != 0:
        raise AssertionError(f"driver failed ({p.returncode}): {' '.join(args)}\n{p.stdout}{p.stderr}")
    if not ok and p.returncode == 0:
        raise AssertionError(f"driver should have failed: {' '.join(args)}\n{p.stdout}")
    return p.stdout.splitlines()


def repair_clean(image, rtdev=None):
    args = ["xfs_repair", "-n", "-f"] + (["-r", rtdev] if rtdev else []) + [image]
    p = subprocess.run(args, capture_output=True, text=True)
    assert p.returncode == 0, f"xfs_repair -n exit {p.returncode}:\n{p.stdout[-3000:]}{p.stderr[-2000:]}"


def sb_value(image, name):
    return int(fields(xfs_db(image, "sb 0", f"p {name}"))[name], 0)


def inode_field(image, ino, name):
    return fields(xfs_db(image, f"inode {ino}", f"p {name}"))[name]


def mkfs_with_proto(image, proto_entries, *mkfs_args, size=320 * MIB):
    """A filesystem whose root holds the prototype's entries (name, mode
    word, source file)."""
    work = os.path.dirname(image)
    lines = ["dummy", "0 0", "d--755 0 0"]
    for name, mode, src in proto_entries:
        lines.append(f"{name} {mode} 0 0 {src}")
    lines.append("$")
    proto = os.path.join(work, "proto")
    with open(proto, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.xfs", "-q", "-f", *mkfs_args, "-p", proto, image])


# --- realtime ---------------------------------------------------------------------------------

def free_runs(image, rtdev):
    runs, count, sb = [], None, None
    for line in drive_env(image, [("rt-free",)], rtdev):
        w = line.split()
        if w[0] == "rtfree":
            runs.append((int(w[1]), int(w[2])))
        elif w[0] == "frextents":
            count, sb = int(w[1]), int(w[3])
    return runs, count, sb


def runs_of(free):
    """Runs of a set of free extents."""
    out = []
    for x in sorted(free):
        if out and out[-1][0] + out[-1][1] == x:
            out[-1] = (out[-1][0], out[-1][1] + 1)
        else:
            out.append((x, 1))
    return out


def rt_mappings(image, ino):
    return test_xfs_inode.db_inodes(image, [ino])[ino]["data"]


# name, mkfs arguments, extent size in blocks, (file block, extent, count) allocations, punches
RT_VARIANTS = [
    ("4k", ["-r", "extsize=16384"], 4,
     [(0, 100, 50), (400, 10, 3), (1000, 4000, 96)], [(100, 16), (0, 4), (1000, 384)]),
    # 1 KiB blocks: 8192 extents a bitmap block, so runs cross block borders;
    # five-block extents are not a power of two.
    ("1k-odd", ["-b", "size=1024", "-r", "extsize=5120"], 5,
     [(0, 8100, 200), (1200, 0, 1), (3000, 12800, 300)], [(30, 60), (0, 5), (3000, 1500)]),
    ("v4", ["-m", "crc=0", "-i", "size=256", "-r", "extsize=4096"], 1,
     [(0, 31, 2), (10, 33, 31), (100, 64, 1)], [(11, 5), (100, 1)]),
]


def realtime(variant):
    """On a filesystem with a realtime section the library finds every free
    realtime extent (their count equal to xfs_db's frextents); ranges marked
    in use and mapped into a realtime file, then unmapped again (frees run as
    deferred work; blocks off the extent grid are refused with -5), keep the bitmap, summary and counters right: xfs_repair
    -n -r is clean after each change and the runs equal a model. A range not
    wholly free is refused with the images unchanged; when everything is
    free again the bitmap file carries its all-free mark."""
    _, mkfs_args, rext, allocs, punches = next(v for v in RT_VARIANTS if v[0] == variant)

    def case():
        work = casetable.work_dir()
        image, rtdev = os.path.join(work, "fs.img"), os.path.join(work, "rt.img")
        with open(os.path.join(work, "empty"), "wb"):
            pass
        with open(rtdev, "wb") as f:
            f.truncate(64 * MIB)
        reflink_off = [] if "crc=0" in mkfs_args else ["-m", "reflink=0"]
        mkfs_with_proto(image, [("rtfile", "---644", os.path.join(work, "empty"))], *reflink_off, *mkfs_args,
                        "-r", f"rtdev={rtdev}")
        rextents = sb_value(image, "rextents")
        runs, count, sb = free_runs(image, rtdev)
        assert count == sb == sb_value(image, "frextents") == rextents, (count, sb, rextents)
        assert runs == [(0, rextents)]
        ino = test_xfs_inode.ino_of(image, "/rtfile")
        drive_env(image, [("chinode", ino, "flags", 1)], rtdev)
        free = set(range(rextents))
        mapped = {}
        for off, rtx, n in allocs:
            drive_env(image, [("rt-alloc", ino, off, rtx, n)], rtdev)
            free -= set(range(rtx, rtx + n))
            for i in range(n * rext):
                mapped[off + i] = rtx * rext + i
            repair_clean(image, rtdev)
            runs, count, sb = free_runs(image, rtdev)
            assert runs == runs_of(free) and count == sb == sb_value(image, "frextents") == len(free)
        got = {}
        for off, fsb, n, _ in rt_mappings(image, ino):
            for i in range(n):
                got[off + i] = fsb + i
        assert got == mapped
        # Overlapping a used extent: refused, nothing written.
        before = digest(image) + digest(rtdev)
        off, rtx, n = allocs[0]
        drive_env(image, [("rt-alloc", ino, 5000, rtx + n - 1, 2)], rtdev, ok=False)
        assert digest(image) + digest(rtdev) == before
        if rext > 1:
            # Blocks that do not start or end on an extent border: -5.
            out = "\n".join(drive_env(image, [("rt-dfree", rtx * rext + 1, rext)], rtdev, ok=False))
            assert "error -5" in out, out
            assert digest(image) + digest(rtdev) == before
        for off, n in punches:
            drive_env(image, [("punch", ino, off, n)], rtdev)
            for b in range(off, off + n):
                if b in mapped:
                    free.add(mapped.pop(b) // rext)
            repair_clean(image, rtdev)
            runs, count, sb = free_runs(image, rtdev)
            assert runs == runs_of(free) and count == sb == sb_value(image, "frextents") == len(free)
        drive_env(image, [("punch", ino, 0, 1 << 20)], rtdev)
        repair_clean(image, rtdev)
        assert free_runs(image, rtdev)[0] == [(0, rextents)]
        assert sb_value(image, "frextents") == rextents
        rbmino = sb_value(image, "rbmino")
        assert int(inode_field(image, rbmino, "core.newrtbm")) == 1
    return case


# xfs_db commands after "inode RBMINO" or "inode RSUMINO", and the file
RT_DAMAGE = [
    ("bitmap with a project id", "rbmino", ["write core.projid_lo 7"]),
    ("summary without its block", "rsumino", ["write u3.bmx[0].startoff 5"]),
]


def realtime_damage_refused():
    """A bitmap file that names the wrong group and a summary file whose
    block is not mapped where the summary needs it are refused (-117) and
    nothing is written."""
    work = casetable.work_dir()
    image, rtdev = os.path.join(work, "fs.img"), os.path.join(work, "rt.img")
    with open(os.path.join(work, "empty"), "wb"):
        pass
    with open(rtdev, "wb") as f:
        f.truncate(16 * MIB)
    mkfs_with_proto(image, [("rtfile", "---644", os.path.join(work, "empty"))], "-m", "reflink=0",
                    "-r", f"extsize=4096,rtdev={rtdev}")
    ino = test_xfs_inode.ino_of(image, "/rtfile")
    drive_env(image, [("chinode", ino, "flags", 1)], rtdev)
    for what, which, writes in RT_DAMAGE:
        bad = os.path.join(work, "bad.img")
        run(["cp", "--sparse=always", image, bad])
        target = sb_value(bad, which)
        xfs_db(bad, f"inode {target}", *writes, expert=True)
        before = digest(bad) + digest(rtdev)
        out = "\n".join(drive_env(bad, [("rt-alloc", ino, 0, 0, 1)], rtdev, ok=False))
        assert "error -117" in out, (what, out)
        assert digest(bad) + digest(rtdev) == before, what


# --- symbolic links ---------------------------------------------------------------------------

def target(n, seed):
    return "".join("abcdefghijklmnopqrstuvwxyz/._-0123456789"[(i * 7 + seed) % 40] for i in range(n))


# name, mkfs arguments, steps of (target length, seed)
SYMLINK_VARIANTS = [
    ("v5", [], [(40, 1), (700, 2), (1023, 3), (12, 4), (1000, 5), (1, 6)]),
    ("1k", ["-b", "size=1024"], [(900, 1), (1023, 2), (969, 3), (30, 4), (968, 5)]),
    ("v4", ["-m", "crc=0", "-i", "size=256"], [(200, 1), (1023, 2), (100, 3), (700, 4)]),
]


def symlinks(variant):
    """Symlink targets replaced short to long (into one or more blocks) and
    back, long to long: xfs_repair -n is clean, the library reads each
    target back, the kernel's readlink returns it (v5), the fork is inline
    exactly when the target fits. A 1024-byte target is refused with -36 and
    nothing written."""
    _, mkfs_args, steps = next(v for v in SYMLINK_VARIANTS if v[0] == variant)

    def case():
        work = casetable.work_dir()
        image = os.path.join(work, "fs.img")
        mkfs_with_proto(image, [("link", "l--777", "first-target")], *mkfs_args)
        ino = test_xfs_inode.ino_of(image, "/link")
        isize = sb_value(image, "inodesize")
        room = isize - (176 if "crc=0" not in mkfs_args else 100)
        for n, seed in steps:
            t = target(n, seed)
            out = drive_env(image, [("symlink", ino, t), ("readlink", ino)])
            assert out[0] == "symlink " + ("local" if n <= room else "remote"), (n, out)
            assert out[1] == "readlink " + t
            repair_clean(image)
            fmt = int(inode_field(image, ino, "core.format").split()[0])
            assert fmt == (1 if n <= room else 2), (n, fmt)
            assert int(inode_field(image, ino, "core.size")) == n
            if "crc=0" not in mkfs_args:
                test_xfs_inode.mounted_check(image, lambda mnt: assert_link(mnt, t))
        # From an inline target, so that the refusal comes before any change.
        drive_env(image, [("symlink", ino, "short")])
        before = digest(image)
        out = "\n".join(drive_env(image, [("symlink", ino, "x" * 1024)], ok=False))
        assert "error -36" in out, out
        assert digest(image) == before
    return case


def assert_link(mnt, want):
    got = os.readlink(os.path.join(mnt, "link"))
    assert got == want, (len(got), len(want))


def symlink_damage_refused():
    """A remote symlink block whose header names another owner, or whose
    checksum is wrong, is refused on read (-117, -74); one whose size claims
    more than the format holds is refused before any read."""
    work = casetable.work_dir()
    image = os.path.join(work, "fs.img")
    mkfs_with_proto(image, [("link", "l--777", "x")])
    ino = test_xfs_inode.ino_of(image, "/link")
    drive_env(image, [("symlink", ino, target(600, 9))])
    cases = [("owner", ["dblock 0", "type symlink", "write -d owner 12345"], -117),
             ("checksum", ["dblock 0", "type symlink", "write -c bytes 599"], -74),
             ("size", ["write core.size 5000"], -117)]
    for what, writes, err in cases:
        bad = os.path.join(work, "bad.img")
        run(["cp", "--sparse=always", image, bad])
        xfs_db(bad, f"inode {ino}", *writes, expert=True)
        out = "\n".join(drive_env(bad, [("readlink", ino)], ok=False))
        assert f"error {err}" in out, (what, out)


# --- quota blocks -----------------------------------------------------------------------------

# xfs_quota and what it loads, for the guest (this kernel has no XFS quotas).
QUOTA_FILES = {"xfs_quota": "/usr/sbin/xfs_quota", "ld-linux-x86-64.so.2": "/lib64/ld-linux-x86-64.so.2"}
for _lib in ("libedit.so.2", "libc.so.6", "libtinfo.so.6", "libbsd.so.0", "libmd.so.0"):
    QUOTA_FILES[_lib] = "/lib/x86_64-linux-gnu/" + _lib

QUOTA_JOB = """mkdir -p /mnt
mount -t xfs -o uquota,gquota,pquota /dev/vda /mnt || exit 3
for t in u g p; do
  echo "report $t"
  ./ld-linux-x86-64.so.2 --library-path . ./xfs_quota -x -c "report -n -$t -b -i" /mnt || exit 4
done
umount /mnt
"""

REPORT_ROW = re.compile(r"^#(\d+)\s+(\d+)\s+\d+\s+\d+\s+\S+\s+\S+\s+(\d+)")


def quota_report(text):
    """type -> {id: (KiB used, inodes used)} from xfs_quota's reports."""
    out, cur = {}, None
    for line in text.splitlines():
        if line.startswith("report "):
            cur = out[line.split()[1]] = {}
        m = REPORT_ROW.match(line)
        if m and cur is not None:
            cur[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
    return out


def dquots(image, t, ok=True):
    out = {}
    lines = drive_env(image, [("dquots", t)], ok=ok)
    for line in lines:
        w = line.split()
        if w[0] == "dquot":
            out[int(w[1])] = (int(w[2]), int(w[3]))
    return out, lines


def quota_blocks():
    """On a filesystem filled by files of many owners, groups and projects
    and mounted with uquota,gquota,pquota (in the guest, whose kernel has XFS
    quotas), every quota block passes the library's verifier and the usage
    records equal xfs_quota -x -c report; a record with a wrong id (good
    checksum) is refused with -117, one with a bad checksum with -74."""
    if not guest.available():
        raise casetable.Skip("no guest")
    work = casetable.work_dir()
    image = os.path.join(work, "fs.img")
    with open(image, "wb") as f:
        f.truncate(320 * MIB)
    run(["mkfs.xfs", "-q", "-f", image])

    def fill(mnt):
        for k in range(40):
            uid, gid = 1000 + 37 * k, 500 + 53 * k
            d = os.path.join(mnt, f"d{k}")
            os.mkdir(d)
            for i in range(k % 4 + 1):
                path = os.path.join(d, f"f{i}")
                with open(path, "wb") as f:
                    f.write(bytes([k]) * (4096 * (i + 1) + 100 * k))
                os.chown(path, uid, gid)
                if k % 3 == 0:
                    run(["xfs_io", "-c", f"chproj {10 + k}", path])
            os.chown(d, uid, gid)
    test_xfs_inode.mounted_check(image, fill)
    try:
        text = guest.run(QUOTA_JOB, disks=(image,), files=QUOTA_FILES, modules=("crc32c_generic", "xfs"))
    except GuestUnavailable as e:
        raise casetable.Skip(str(e))
    report = quota_report(text)
    bs = sb_value(image, "blocksize")
    repair_clean(image)
    for t in ("u", "g", "p"):
        ours, _ = dquots(image, t)
        want = report[t]
        assert len(want) > 10 if t != "p" else len(want) > 5, (t, want)
        assert {i: (b * bs // 1024, n) for i, (b, n) in ours.items()} == want, t
    for what, write, err in [("id", "write -d diskdq.id 5", -117), ("checksum", "write -c diskdq.bcount 7", -74)]:
        bad = os.path.join(work, "bad.img")
        run(["cp", "--sparse=always", image, bad])
        xfs_db(bad, "dquot -u 1037", write, expert=True)
        _, lines = dquots(bad, "u", ok=False)
        assert f"dquots error {err}" in lines, (what, lines)


CASES = {"quota_blocks": quota_blocks,
         "realtime_damage_refused": realtime_damage_refused,
         "symlink_damage_refused": symlink_damage_refused}
for _v in RT_VARIANTS:
    CASES[f"realtime_{_v[0]}"] = realtime(_v[0])
for _v in SYMLINK_VARIANTS:
    CASES[f"symlinks_{_v[0]}"] = symlinks(_v[0])

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
