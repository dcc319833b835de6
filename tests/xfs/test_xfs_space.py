#!/usr/bin/env python3
"""Realtime free space, symbolic-link targets, quota blocks and file-mapping
exchange through the XFS library, driven by the test-only xfs_change_driver
on filesystems made by Debian's mkfs.xfs in the case's work directory.
Realtime changes are judged by xfs_repair -n -r (bitmap and summary against
the files' mappings) and xfs_db; symlinks by xfs_repair -n and the kernel's
readlink. This kernel has no realtime support, so realtime files are made
empty by mkfs (a prototype file) and given blocks by the driver.
"""
import hashlib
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


def drive_env(image, commands, rtdev=None, ok=True, extra_env=None):
    """The driver over the image (and realtime device); its output lines."""
    args = [DRIVER, image]
    for i, c in enumerate(commands):
        if i:
            args.append(",")
        args += [str(w) for w in c]
    env = dict(os.environ)
    if rtdev:
        env["XFS_CHANGE_RTDEV"] = rtdev
    env.update(extra_env or {})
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

def realtime_fs(rt_size, mkfs_args, rt_options="", with_rtfile=False):
    """A filesystem in the case's work folder on a realtime device of
    rt_size bytes, its root holding the empty file "rtfile" when asked;
    rt_options lead the "-r" option that names the device. Returns
    (image, rtdev)."""
    work = casetable.work_dir()
    image, rtdev = os.path.join(work, "fs.img"), os.path.join(work, "rt.img")
    with open(rtdev, "wb") as f:
        f.truncate(rt_size)
    rt = ["-r", f"{rt_options}rtdev={rtdev}"]
    if with_rtfile:
        with open(os.path.join(work, "empty"), "wb"):
            pass
        mkfs_with_proto(image, [("rtfile", "---644", os.path.join(work, "empty"))], *mkfs_args, *rt)
    else:
        with open(image, "wb") as f:
            f.truncate(320 * MIB)
        run(["mkfs.xfs", "-q", "-f", *mkfs_args, *rt, image])
    return image, rtdev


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
        reflink_off = [] if "crc=0" in mkfs_args else ["-m", "reflink=0"]
        image, rtdev = realtime_fs(64 * MIB, [*reflink_off, *mkfs_args], with_rtfile=True)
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


GUEST_MODULES = ("crc32c_generic", "xfs")


def realtime_kernel_files():
    """Realtime files written by a kernel that has realtime support (the
    guest's), then unmapped through the library in whole realtime extents,
    in part of one (the rest stays mapped as unwritten) and whole: the free
    extents counted through the bitmap equal xfs_db's frextents at each
    step, xfs_repair -n -r is clean, and the guest's kernel reads every file
    back with the unmapped ranges as zeros."""
    if not guest.available():
        raise casetable.Skip("no guest")
    work = casetable.work_dir()
    image, rtdev = realtime_fs(64 * MIB, ["-m", "reflink=0", "-d", "rtinherit=1"], "extsize=16384,")
    rnd = __import__("random").Random(11)
    sizes = {"p0": 5 * 4096 + 100, "p1": 40 * 4096, "p2": 77 * 4096 + 5, "p3": 12 * 4096}
    data = {n: bytearray(rnd.getrandbits(8) for _ in range(size)) for n, size in sizes.items()}
    files = {}
    for n, d in data.items():
        files[n] = os.path.join(work, n)
        with open(files[n], "wb") as f:
            f.write(d)
    job = "mkdir -p /mnt\nmount -t xfs -o rtdev=/dev/vdb /dev/vda /mnt || exit 3\n{}umount /mnt\n"
    try:
        guest.run(job.format("cp p0 p1 p2 p3 /mnt/ || exit 4\n"), disks=(image, rtdev), files=files,
                  modules=GUEST_MODULES)
    except GuestUnavailable as e:
        raise casetable.Skip(str(e))
    repair_clean(image, rtdev)
    ino = {n: test_xfs_inode.ino_of(image, "/" + n) for n in data}
    assert all(int(inode_field(image, i, "core.realtime")) == 1 for i in ino.values())
    for name, off, count in (("p1", 8, 8), ("p2", 5, 2), ("p3", 0, 1 << 20)):
        drive_env(image, [("punch", ino[name], off, count)], rtdev)
        d = data[name]
        d[off * 4096:(off + count) * 4096] = bytes(len(d[off * 4096:(off + count) * 4096]))
        repair_clean(image, rtdev)
        _, total, sb = free_runs(image, rtdev)
        assert total == sb == sb_value(image, "frextents"), (name, total, sb)
    out = guest.run(job.format("(cd /mnt && md5sum p0 p1 p2 p3) || exit 5\n"), disks=(image, rtdev),
                    modules=GUEST_MODULES)
    got = dict(reversed(line.split()) for line in out.splitlines() if re.match(r"^[0-9a-f]{32}\s", line))
    for n, d in data.items():
        assert got.get(n) == hashlib.md5(bytes(d)).hexdigest(), n


def realtime_bitmap_refilled():
    """A bitmap file that lost a block (unmapped, as damage would leave it):
    xfs_repair -n -r finds the hole; the block allocated and filled again
    with free words through the library makes the filesystem clean, and the
    word reads back through the bitmap's reader."""
    image, rtdev = realtime_fs(64 * MIB, ["-m", "reflink=0", "-b", "size=1024"], "extsize=5120,")
    rbmino = sb_value(image, "rbmino")
    assert sb_value(image, "rbmblocks") == 2
    drive_env(image, [("punch", rbmino, 1, 1)], rtdev)
    p = subprocess.run(["xfs_repair", "-n", "-f", "-r", rtdev, image], capture_output=True, text=True)
    assert p.returncode == 1 and "hole in rtbitmap file" in p.stdout + p.stderr
    out = drive_env(image, [("rt-fill", 0, 1, 2, "ones"), ("rt-word", 0, 1, 100)], rtdev)
    assert out == ["rt-fill ok", "rt-word 0xffffffff"], out
    repair_clean(image, rtdev)


# xfs_db commands after "inode RBMINO" or "inode RSUMINO", and the file
RT_DAMAGE = [
    ("bitmap with a project id", "rbmino", ["write core.projid_lo 7"]),
    ("summary without its block", "rsumino", ["write u3.bmx[0].startoff 5"]),
]


def realtime_reservation_odd_extents():
    """A preallocation of a realtime file asking for more realtime extents
    than the section holds, where the realtime extent (5 blocks) is not a
    power of two, so its blocks are counted in extents by a division: it is
    refused with -28 before anything changes."""
    image, rtdev = realtime_fs(16 * MIB, ["-m", "reflink=0", "-b", "size=1024", "-d", "rtinherit=1"],
                               "extsize=5120,", with_rtfile=True)
    ino = test_xfs_inode.ino_of(image, "/rtfile")
    assert int(inode_field(image, ino, "core.realtime")) == 1
    before = digest(image) + digest(rtdev)
    assert drive_env(image, [("prealloc", ino, 0, 20 * MIB)], rtdev, ok=False) == ["prealloc error -28"]
    assert digest(image) + digest(rtdev) == before


def realtime_damage_refused():
    """A bitmap file that names the wrong group and a summary file whose
    block is not mapped where the summary needs it are refused (-117) and
    nothing is written."""
    work = casetable.work_dir()
    image, rtdev = realtime_fs(16 * MIB, ["-m", "reflink=0"], "extsize=4096,", with_rtfile=True)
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
        text = guest.run(QUOTA_JOB, disks=(image,), files=QUOTA_FILES, modules=GUEST_MODULES)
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


# --- file-mapping exchange ---------------------------------------------------------------------

def make_files(image, mkfs_args, bs):
    """A filesystem with files of random data, a fragmented file with holes
    and unwritten blocks, a reflinked copy and two files with many extended
    attributes, written by the kernel; path -> bytes."""
    with open(image, "wb") as f:
        f.truncate(320 * MIB)
    run(["mkfs.xfs", "-q", "-f", *mkfs_args, image])
    contents = {}

    def fill(mnt):
        rnd = __import__("random").Random(7)
        for name, size in (("a", 75 * bs + 123), ("b", 25 * bs + 9), ("c", 40 * bs), ("d", 75 * bs + 7)):
            data = bytes(rnd.getrandbits(8) for _ in range(size))
            with open(os.path.join(mnt, name), "wb") as f:
                f.write(data)
            contents[name] = data
        frag = bytearray(65 * bs)  # the preallocation below extends the size
        with open(os.path.join(mnt, "frag"), "wb") as f:
            for i in range(0, 60, 3):
                piece = bytes([i + 1]) * bs
                f.seek(i * bs)
                f.write(piece)
                frag[i * bs:(i + 1) * bs] = piece
        run(["xfs_io", "-c", f"falloc {61 * bs} {4 * bs}", os.path.join(mnt, "frag")])
        contents["frag"] = bytes(frag)
        if "reflink=1" in " ".join(mkfs_args):
            run(["cp", "--reflink=always", os.path.join(mnt, "a"), os.path.join(mnt, "acopy")])
            contents["acopy"] = contents["a"]
        run(["setfattr", "-n", "user.one", "-v", "1", os.path.join(mnt, "b")])
        for name, count, seed in (("x", 60, 1), ("y", 35, 2)):
            path = os.path.join(mnt, name)
            open(path, "w").close()
            for i in range(count):
                run(["setfattr", "-n", f"user.{name}{i:03d}", "-v", f"{seed}-" + "v" * (40 + i), path])
    test_xfs_inode.mounted_check(image, fill)
    return contents


def attrs(mnt, name):
    out = run(["getfattr", "-d", "--absolute-names", os.path.join(mnt, name)])
    return sorted(line for line in out.splitlines() if line.startswith("user."))


def assert_contents(image, want, attr_want=None):
    def look(mnt):
        for name, data in want.items():
            with open(os.path.join(mnt, name), "rb") as f:
                assert f.read() == data, name
        for name, lines in (attr_want or {}).items():
            assert attrs(mnt, name) == lines, name
    test_xfs_inode.mounted_check(image, look)


def swap_blocks(a, b, off1, off2, count, bs):
    """Block ranges of two files' bytes exchanged, sizes kept."""
    a, b = bytearray(a), bytearray(b)
    for i in range(count):
        p, q = (off1 + i) * bs, (off2 + i) * bs
        x = bytes(a[p:p + bs]).ljust(bs, b"\0") if p < len(a) else bytes(bs)
        y = bytes(b[q:q + bs]).ljust(bs, b"\0") if q < len(b) else bytes(bs)
        if p < len(a):
            a[p:p + bs] = y[:len(a[p:p + bs])]
        if q < len(b):
            b[q:q + bs] = x[:len(b[q:q + bs])]
    return bytes(a), bytes(b)


EXCHANGE_VARIANTS = [("v5", []), ("rmap", ["-m", "rmapbt=1,reflink=1"]), ("1k", ["-b", "size=1024"])]


def exchange_data(variant):
    """Data-fork exchanges between kernel-written files, as deferred work:
    whole files with their sizes, block ranges in the middle, a fragmented
    file's written blocks only (holes and unwritten ranges stay), a
    reflinked file with one that is not: after each, xfs_repair -n is clean
    and the kernel reads the contents swapped."""
    mkfs_args = dict(EXCHANGE_VARIANTS)[variant]

    def case():
        work = casetable.work_dir()
        image = os.path.join(work, "fs.img")
        bs = 1024 if "size=1024" in mkfs_args else 4096
        want = make_files(image, mkfs_args, bs)
        ino = {n: test_xfs_inode.ino_of(image, "/" + n) for n in want}
        # Whole files, sizes too.
        drive_env(image, [("exchange", ino["a"], ino["b"], 0, 0, 76, 2)])
        want["a"], want["b"] = want["b"], want["a"]
        repair_clean(image)
        assert_contents(image, want)
        # Ranges in the middle, sizes kept.
        drive_env(image, [("exchange", ino["a"], ino["c"], 5, 20, 10, 0)])
        want["a"], want["c"] = swap_blocks(want["a"], want["c"], 5, 20, 10, bs)
        repair_clean(image)
        assert_contents(image, want)
        # Only where the fragmented file has written blocks.
        before = test_xfs_inode.db_inodes(image, [ino["frag"]])[ino["frag"]]["data"]
        drive_env(image, [("exchange", ino["frag"], ino["c"], 0, 0, 40, 4)])
        written = {off + i for off, _, n, st in before if not st for i in range(n)}
        f, c = bytearray(want["frag"]), bytearray(want["c"])
        for blk in sorted(written):
            if blk < 40:
                f2, c2 = swap_blocks(f, c, blk, blk, 1, bs)
                f, c = bytearray(f2), bytearray(c2)
        want["frag"], want["c"] = bytes(f), bytes(c)
        repair_clean(image)
        assert_contents(image, want)
        after = test_xfs_inode.db_inodes(image, [ino["frag"]])[ino["frag"]]["data"]
        assert [m for m in after if m[0] >= 61] == [m for m in before if m[0] >= 61], "unwritten range moved"
        if "acopy" in want:
            # A reflinked file and one that is not, whole: the flag follows the
            # shared blocks.
            drive_env(image, [("exchange", ino["acopy"], ino["d"], 0, 0, 76, 2)])
            want["acopy"], want["d"] = want["d"], want["acopy"]
            repair_clean(image)
            assert_contents(image, want)
            flags2 = {n: int(inode_field(image, ino[n], "v3.reflink")) for n in ("acopy", "d")}
            assert flags2 == {"acopy": 0, "d": 1}, flags2
    return case


def attr_exchange():
    """Attribute forks of two files (each in block form, their blocks naming
    the other file as owner, as a repair's temporary file does) exchanged:
    xfs_repair
    -n is clean and the kernel lists each file's attributes swapped; an
    exchange with a file whose attributes are in short form is refused (-22)
    with nothing written."""
    work = casetable.work_dir()
    image = os.path.join(work, "fs.img")
    want = make_files(image, [], 4096)
    ino = {n: test_xfs_inode.ino_of(image, "/" + n) for n in ("x", "y", "b")}
    lines = {}
    test_xfs_inode.mounted_check(image, lambda mnt: lines.update({n: attrs(mnt, n) for n in ("x", "y")}))
    assert all(int(inode_field(image, ino[n], "core.aformat").split()[0]) != 1 for n in ("x", "y"))
    maps = {n: test_xfs_inode.db_inodes(image, [ino[n]])[ino[n]]["attr"] for n in ("x", "y")}
    count = max(m[0] + m[2] for n in ("x", "y") for m in maps[n])
    # As a repair's temporary file would hold them: the blocks each file
    # is about to receive already name their new owner.
    for n, other in (("x", "y"), ("y", "x")):
        cmds = [f"inode {ino[n]}"]
        for off, _, length, _ in maps[n]:
            for b in range(off, off + length):
                cmds += [f"ablock {b}", f"write hdr.info.owner {ino[other]}"]
        xfs_db(image, *cmds, expert=True)
    drive_env(image, [("exchange", ino["x"], ino["y"], 0, 0, count, 1)])
    repair_clean(image)
    assert_contents(image, {}, {"x": lines["y"], "y": lines["x"]})
    before = digest(image)
    assert int(inode_field(image, ino["b"], "core.aformat").split()[0]) == 1
    out = "\n".join(drive_env(image, [("exchange", ino["x"], ino["b"], 0, 0, count, 1)], ok=False))
    assert "error -22" in out, out
    assert digest(image) == before


def new_fs():
    """A new 320 MiB filesystem made by mkfs.xfs in the case's work
    directory: its image."""
    image = os.path.join(casetable.work_dir(), "fs.img")
    with open(image, "wb") as f:
        f.truncate(320 * MIB)
    run(["mkfs.xfs", "-q", "-f", image])
    return image


def attr_exchange_needs_new_owners():
    """Attribute forks of a leaf block and a remote value each exchanged
    while their blocks still name their own files (after the exchange each
    file's attributes would be unreadable): refused (-22) with nothing
    written, also when only the leaf blocks name the new owner and the
    remote value blocks do not. Once every block names the file it moves
    to, the exchange is made: xfs_repair -n is clean and the kernel lists
    each file's attributes swapped."""
    image = new_fs()
    lines = {}

    def fill(mnt):
        for name, letter in (("x", "p"), ("y", "q")):
            path = os.path.join(mnt, name)
            open(path, "w").close()
            run(["setfattr", "-n", f"user.{name}-big", "-v", letter * 5000, path])
            for i in range(3):
                run(["setfattr", "-n", f"user.{name}{i}", "-v", letter * 20, path])
        lines.update({n: attrs(mnt, n) for n in ("x", "y")})
    test_xfs_inode.mounted_check(image, fill)
    ino = {n: test_xfs_inode.ino_of(image, "/" + n) for n in ("x", "y")}
    blocks = {}
    for n in ("x", "y"):
        maps = test_xfs_inode.db_inodes(image, [ino[n]])[ino[n]]["attr"]
        blocks[n] = [b for off, _, length, _ in maps for b in range(off, off + length)]
        assert int(inode_field(image, ino[n], "core.aformat").split()[0]) == 2 and len(blocks[n]) > 1, maps
    count = max(max(blocks[n]) for n in blocks) + 1
    exchange = ("exchange", ino["x"], ino["y"], 0, 0, count, 1)

    def name_new_owners(leaf_only):
        for n, other in (("x", "y"), ("y", "x")):
            cmds = [f"inode {ino[n]}"]
            for b in blocks[n]:
                field = "hdr.info.owner" if b == 0 else "hdr.owner"
                if b == 0 or not leaf_only:
                    cmds += [f"ablock {b}", f"write {field} {ino[other]}"]
            xfs_db(image, *cmds, expert=True)
    for leaf_only in (None, True):
        if leaf_only:
            name_new_owners(leaf_only)
        before = digest(image)
        out = "\n".join(drive_env(image, [exchange], ok=False))
        assert "exchange error -22" in out, out
        assert digest(image) == before
    name_new_owners(False)
    drive_env(image, [exchange])
    repair_clean(image)
    assert_contents(image, {}, {"x": lines["y"], "y": lines["x"]})


def attr_exchange_to_short_form():
    """A file whose few attributes took a leaf block only because its data
    fork filled the inode, exchanged (attribute forks, owners named as a
    repair's temporary file does) with a file of many attributes and an empty
    data fork: the second file's new attributes fit in its inode, so its fork
    returns to short form. xfs_repair -n is clean and the kernel lists both
    files' attributes swapped."""
    image = new_fs()
    lines = {}

    def fill(mnt):
        t, y = os.path.join(mnt, "T"), os.path.join(mnt, "Y")
        for i in range(12):
            run(["xfs_io", "-f", "-c", f"pwrite {i * 8192} 4096", t])
        for i in range(1, 5):
            run(["setfattr", "-n", f"user.tattr-{i}", "-v", "t" * 40, t])
        open(y, "w").close()
        for i in range(35):
            run(["setfattr", "-n", f"user.y{i:02d}", "-v", "w" * 50, y])
        lines.update({n: attrs(mnt, n) for n in ("T", "Y")})
    test_xfs_inode.mounted_check(image, fill)
    t, y = (test_xfs_inode.ino_of(image, p) for p in ("/T", "/Y"))
    for ino in (t, y):
        f = fields(xfs_db(image, f"inode {ino}", "p core.aformat core.naextents"))
        assert int(f["core.aformat"].split()[0]) == 2 and int(f["core.naextents"]) == 1, f
    for ino, other in ((t, y), (y, t)):
        xfs_db(image, f"inode {ino}", "ablock 0", f"write hdr.info.owner {other}", expert=True)
    drive_env(image, [("exchange", t, y, 0, 0, 1, 1)])
    repair_clean(image)
    assert int(inode_field(image, y, "core.aformat").split()[0]) == 1
    assert_contents(image, {}, {"Y": lines["T"], "T": lines["Y"]})


def symlink_exchange():
    """A repair's way with a symlink: a temporary symlink gets the new
    target, moved into a block that names the symlink as owner, the data
    forks are exchanged (sizes too), and the symlink takes the target back
    inline since it fits; the temporary file is emptied and freed.
    xfs_repair -n is clean and the kernel reads the new target."""
    work = casetable.work_dir()
    image = os.path.join(work, "fs.img")
    old = target(800, 3)
    mkfs_with_proto(image, [("link", "l--777", old)])
    ino = test_xfs_inode.ino_of(image, "/link")
    assert int(inode_field(image, ino, "core.format").split()[0]) == 2
    tmp = int(drive_env(image, [("ialloc", 128, 0xA1FF, "tmpfile")])[0].split()[1])
    new = target(300, 5)
    drive_env(image, [("symlink", tmp, new), ("symlink-out", tmp, ino), ("exchange", tmp, ino, 0, 0, 1, 2),
                      ("symlink", tmp, "x"), ("ifree", tmp)])
    repair_clean(image)
    assert int(inode_field(image, ino, "core.format").split()[0]) == 1
    assert int(inode_field(image, ino, "core.size")) == 300
    test_xfs_inode.mounted_check(image, lambda mnt: assert_link(mnt, new))


def dir_exchange():
    """Two single-block directories exchanged (their blocks naming the other
    directory as owner and "." as a repair's temporary directory does): the
    second directory's new entries fit in its inode, so it returns to short
    form; the first keeps the block. xfs_repair -n is clean and the kernel
    lists each directory's new entries."""
    image = new_fs()
    many = [f"file-number-{i:02d}-abcdefg" for i in range(40)]
    few = [f"gfile-number-{i}-abcdef" for i in range(6)]

    def fill(mnt):
        os.mkdir(os.path.join(mnt, "D"))
        os.mkdir(os.path.join(mnt, "T"))
        for n in many:
            open(os.path.join(mnt, "D", n), "w").close()
        # A large inline attribute leaves T's entries too little room, so
        # they take a block though D's inode could hold them.
        run(["setfattr", "-n", "user.big", "-v", "v" * 240, os.path.join(mnt, "T")])
        for n in few:
            open(os.path.join(mnt, "T", n), "w").close()
    test_xfs_inode.mounted_check(image, fill)
    d, t = (test_xfs_inode.ino_of(image, p) for p in ("/D", "/T"))
    assert [int(inode_field(image, i, "core.format").split()[0]) for i in (d, t)] == [2, 2]
    for ino, other in ((d, t), (t, d)):
        xfs_db(image, f"inode {ino}", "dblock 0", f"write bhdr.hdr.owner {other}", f"write bu[0].inumber {other}",
               expert=True)
    drive_env(image, [("exchange", t, d, 0, 0, 1, 2)])
    repair_clean(image)
    assert int(inode_field(image, d, "core.format").split()[0]) == 1
    assert int(inode_field(image, t, "core.format").split()[0]) == 2

    def look(mnt):
        assert sorted(os.listdir(os.path.join(mnt, "D"))) == few
        assert sorted(os.listdir(os.path.join(mnt, "T"))) == many
    test_xfs_inode.mounted_check(image, look)


# --- the metadata directory tree -----------------------------------------------------------------

def metadata_directory():
    """Debian 12's mkfs.xfs cannot make a filesystem with the metadata
    directory tree, and its xfs_repair does not know metadata files, so the
    tree is built inside an ordinary filesystem with a kernel-made directory
    as its root (the driver takes the feature as set) and judged by the
    library reading it back in a later run and by xfs_db's listings and
    inode fields: a "quota" directory with the three quota files, an
    "rtgroups" directory with group 0's bitmap and summary files named
    "0.bitmap" and "0.summary" (given blocks whose headers and words read
    back through the realtime-group block verifiers), every one marked as a metadata file of its
    type (permission bits, owner and group cleared, the metadata flags set).
    An existing name is refused (-17) with nothing written; a name loaded
    with the wrong type, or whose entry holds an inode number outside every
    AG, is refused (-117)."""
    image = new_fs()
    test_xfs_inode.mounted_check(image, lambda mnt: os.mkdir(os.path.join(mnt, "meta")))
    root = test_xfs_inode.ino_of(image, "/meta")
    env = {"XFS_CHANGE_METADIR": str(root)}

    def drive(commands, ok=True):
        return drive_env(image, commands, ok=ok, extra_env=env)

    out = drive([("metadir-mkdir", root, "quota"), ("rt-mkdir-parent",), ("rt-create", 0), ("rt-create", 1)])
    quota, rtdir, rbm, rsum = (int(line.split()[1]) for line in out)
    # The group's files get blocks with headers naming them, written and
    # read back through the block verifiers of realtime-group filesystems.
    assert drive([("rt-fill", 0, 0, 3, "ones"), ("rt-fill", 1, 0, 2, "zeros")]) == ["rt-fill ok"] * 2
    out = drive([("dq-create", quota, t) for t in "ugp"])
    files = dict(zip("ugp", (int(line.split()[1]) for line in out)))
    # A later run finds everything by name.
    out = drive([("metadir-load", root, "quota", 1), ("metadir-load", root, "rtgroups", 1)] +
                [("dq-load", quota, t) for t in "ugp"] + [("rt-mload", 0), ("rt-mload", 1)])
    assert [int(line.split()[1]) for line in out] == [quota, rtdir, files["u"], files["g"], files["p"], rbm, rsum]
    assert drive([("rt-word", 0, 2, 7), ("rt-word", 1, 1, 0)]) == ["rt-word 0xffffffff", "rt-word 0x0"]
    maps = test_xfs_inode.db_inodes(image, [rbm, rsum])
    assert [sum(m[2] for m in maps[i]["data"]) for i in (rbm, rsum)] == [3, 2]
    first = maps[rbm]["data"][0][1]
    head = xfs_db(image, f"fsblock {first}", "type data", "p").splitlines()[0]
    assert head.split()[1] == "424d505a", head  # "BMPZ"
    listing = xfs_db(image, "ls /meta/quota", "ls /meta/rtgroups")
    for name, ino in (("user", files["u"]), ("group", files["g"]), ("project", files["p"]),
                      ("0.bitmap", rbm), ("0.summary", rsum)):
        assert re.search(rf"\s{ino}\s+regular\s+0x[0-9a-f]+\s+\d+ {re.escape(name)} \(good\)", listing), name
    for ino, mtype, flags in ((quota, 1, 0x24E8), (rtdir, 1, 0x24E8), (files["u"], 2, 0x20E8),
                              (files["g"], 3, 0x20E8), (files["p"], 4, 0x20E8), (rbm, 5, 0x20E8),
                              (rsum, 6, 0x20E8)):
        f = fields(xfs_db(image, f"inode {ino}", "p core.mode core.flags core.uid core.gid v3.flags2 core.onlink"))
        assert int(f["core.mode"], 8) & 0o777 == 0, ino
        assert int(f["core.flags"], 0) == flags and int(f["core.uid"]) == 0 and int(f["core.gid"]) == 0, (ino, f)
        assert int(f["v3.flags2"], 0) & 0x20 and int(f["core.onlink"]) == mtype, (ino, f)
    for ino in (rbm, rsum):
        assert int(inode_field(image, ino, "core.projid_lo")) == 0
    before = digest(image)
    out = "\n".join(drive([("dq-create", quota, "u")], ok=False))
    assert "error -17" in out, out
    assert digest(image) == before
    out = "\n".join(drive([("metadir-load", root, "quota", 2)], ok=False))
    assert "error -117" in out, out
    xfs_db(image, "path /meta/quota", "write u3.sfdir3.list[0].inumber.i4 0x7fffffff", expert=True)
    out = "\n".join(drive([("dq-load", quota, "u")], ok=False))
    assert "error -117" in out, out


# --- parent pointers ---------------------------------------------------------------------------

def parent_pointers():
    """Debian 12's mkfs.xfs cannot make a filesystem with parent pointers, so
    they are written into an ordinary one with the feature taken as set and
    judged by the library reading them back in later runs (the walk's
    records, lookups by name and parent) with each record's hash equal to
    xfs_db's name hash XOR both halves of the parent's inode number, and by
    xfs_repair -n finding nothing else broken while they are in short form
    (its version hashes leaf entries by name alone): records queued as attribute
    work (added, replaced, removed, forty on one child to go past short
    form and back) and set and removed directly. A child without an
    attribute fork and an invalid name are refused (-117) with nothing
    written."""
    work = casetable.work_dir()
    image = os.path.join(work, "fs.img")
    with open(os.path.join(work, "empty"), "wb"):
        pass
    mkfs_with_proto(image, [("plain", "---644", os.path.join(work, "empty"))])

    def fill(mnt):
        for d in ("d1", "d2"):
            os.mkdir(os.path.join(mnt, d))
        for f in ("a", "b"):
            open(os.path.join(mnt, "d1", f), "w").close()
    test_xfs_inode.mounted_check(image, fill)
    ino = {p: test_xfs_inode.ino_of(image, p) for p in ("/d1", "/d2", "/d1/a", "/d1/b", "/plain")}
    a, b, d1, d2 = ino["/d1/a"], ino["/d1/b"], ino["/d1"], ino["/d2"]
    env = {"XFS_CHANGE_PARENT": "1"}

    def drive(commands, ok=True):
        return drive_env(image, commands, ok=ok, extra_env=env)

    def name_hash(name):
        return int(xfs_db(image, f"hash {name}").split()[0], 0)

    def listed(child):
        out = {}
        for line in drive([("pptr-list", child)]):
            _, name, parent, gen, h = line.split()
            parent = int(parent)
            assert int(h, 0) == name_hash(name) ^ (parent & 0xFFFFFFFF) ^ (parent >> 32), line
            out[name] = parent
        return out

    drive([("pptr-add", a, d1, "a"), ("pptr-add", b, d1, "b"), ("pptr-add", a, d2, "alias")])
    repair_clean(image)
    assert listed(a) == {"a": d1, "alias": d2} and listed(b) == {"b": d1}
    drive([("pptr-get", a, d2, "alias")])
    assert "pptr-get error -61" in drive([("pptr-get", a, d1, "alias")], ok=False)
    drive([("pptr-replace", a, d2, "alias", d1, "moved"), ("pptr-remove", b, d1, "b")])
    repair_clean(image)
    assert listed(a) == {"a": d1, "moved": d1} and listed(b) == {}
    drive([("pptr-set", b, d2, "direct")])
    assert listed(b) == {"direct": d2}
    drive([("pptr-unset", b, d2, "direct")])
    assert listed(b) == {}
    many = {f"link-number-{i:02d}": d2 for i in range(40)}
    drive([("pptr-add", b, d2, n) for n in many])
    # No xfs_repair here: version 6.1 hashes every leaf entry by its name
    # alone, parent pointers included.
    assert listed(b) == many
    assert int(inode_field(image, b, "core.aformat").split()[0]) == 2
    drive([("pptr-remove", b, d2, n) for n in many])
    repair_clean(image)
    assert listed(b) == {}
    before = digest(image)
    out = drive([("pptr-add", ino["/plain"], d1, "plain")], ok=False)
    assert "pptr-add error -117" in out, out
    out = drive([("pptr-set", a, d1, "no/slash")], ok=False)
    assert "pptr-set error -117" in out, out
    assert digest(image) == before


CASES = {"quota_blocks": quota_blocks,
         "parent_pointers": parent_pointers,
         "realtime_kernel_files": realtime_kernel_files,
         "realtime_bitmap_refilled": realtime_bitmap_refilled,
         "metadata_directory": metadata_directory,
         "dir_exchange": dir_exchange,
         "attr_exchange": attr_exchange,
         "attr_exchange_needs_new_owners": attr_exchange_needs_new_owners,
         "attr_exchange_to_short_form": attr_exchange_to_short_form,
         "symlink_exchange": symlink_exchange,
         "realtime_damage_refused": realtime_damage_refused,
         "realtime_reservation_odd_extents": realtime_reservation_odd_extents,
         "symlink_damage_refused": symlink_damage_refused}
for _v in RT_VARIANTS:
    CASES[f"realtime_{_v[0]}"] = realtime(_v[0])
for _v in EXCHANGE_VARIANTS:
    CASES[f"exchange_{_v[0]}"] = exchange_data(_v[0])
for _v in SYMLINK_VARIANTS:
    CASES[f"symlinks_{_v[0]}"] = symlinks(_v[0])

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
