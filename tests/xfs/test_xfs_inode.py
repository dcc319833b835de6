#!/usr/bin/env python3
"""Inodes read and changed through the XFS library by the test-only
xfs_change_driver, on copies of filesystems made by Debian's mkfs.xfs and
filled through a kernel mount (local, extent and btree forks, attributes,
device files, large extent counts, big and old timestamps). Every inode
the library loads must equal what xfs_db prints and the bytes on disk;
damaged inodes are refused with nothing written; changed inodes are judged
by xfs_repair -n, xfs_db and a kernel mount.
"""
import os
import re
import subprocess
import sys
import time

import casetable
import fixtures
import test_xfs
from fixtures import Recipe, run
from test_xfs import fields, fixture, private_copy, xfs_db
import test_xfs_change
from test_xfs_change import DRIVER, btdump_records, digest, drive, records, repair_clean, space_state

MIB = 1 << 20


# --- a fixture with every kind of fork -------------------------------------------------

def _fill_forks(mnt, staging, blocksize):
    """Attributes in short form, in a leaf block and in a btree-format fork,
    device files, a fifo, a sparse file with unwritten extents, a hard link
    and a directory in leaf form."""
    def setx(path, n, size, seed):
        for i in range(n):
            os.setxattr(path, f"user.a{i:04d}", bytes([(seed + i) & 0xFF]) * size)
    for name in ("xa-short", "xa-leaf", "xa-tree", "xa-tree2"):
        open(os.path.join(mnt, name), "w").close()
        open(os.path.join(staging, name), "w").close()
    setx(os.path.join(mnt, "xa-short"), 3, 10, 1)
    setx(os.path.join(mnt, "xa-leaf"), 20, 200, 2)
    # Two files taking attribute blocks in turn: their forks fragment into btrees.
    for i in range(300):
        for name in ("xa-tree", "xa-tree2"):
            os.setxattr(os.path.join(mnt, name), f"user.b{i:04d}", bytes([i & 0xFF]) * 3000)
        if i % 25 == 0:
            os.sync()
    # Device files stay out of the expected tree (they have no contents).
    os.mkdir(os.path.join(mnt, "devices"))
    os.mknod(os.path.join(mnt, "devices", "cdev"), 0o20644, os.makedev(5, 7))
    os.mknod(os.path.join(mnt, "devices", "bdev"), 0o60600, os.makedev(7, 200))
    os.mkfifo(os.path.join(mnt, "devices", "fifo"))
    with open(os.path.join(mnt, "sparse"), "wb") as f:
        f.truncate(64 * blocksize)
        os.posix_fallocate(f.fileno(), 8 * blocksize, 4 * blocksize)
        f.seek(40 * blocksize)
        f.write(b"x" * blocksize)
    with open(os.path.join(staging, "sparse"), "wb") as f:
        f.truncate(64 * blocksize)
        f.seek(40 * blocksize)
        f.write(b"x" * blocksize)
    os.link(os.path.join(mnt, "small.txt"), os.path.join(mnt, "hardlink"))
    os.link(os.path.join(staging, "small.txt"), os.path.join(staging, "hardlink"))
    d = os.path.join(mnt, "wide")
    os.mkdir(d)
    os.mkdir(os.path.join(staging, "wide"))
    for i in range(400):
        open(os.path.join(d, f"entry-with-a-longer-name-{i:05d}"), "w").close()
        open(os.path.join(staging, "wide", f"entry-with-a-longer-name-{i:05d}"), "w").close()


def forks_maker(*options):
    def make(image, staging, trash):
        test_xfs.mounted_maker(*options, fragment=800)(image, staging, trash)
        mnt = os.path.join(os.path.dirname(image), "mnt-forks")
        os.makedirs(mnt, exist_ok=True)
        run(["mount", "-o", "loop", image, mnt])
        try:
            with fixtures.writes_checked(mnt):
                _fill_forks(mnt, staging, os.statvfs(mnt).f_bsize)
            os.sync()
        finally:
            run(["umount", mnt])
            os.rmdir(mnt)
    return make


RECIPES = {r.name: r for r in [
    Recipe("xfs-forks", "xfs", 128 * MIB, forks_maker("-i", "nrext64=1"), bulk=100, symlinks=True),
]}
test_xfs.RECIPES.update(RECIPES)


# --- the library's view and xfs_db's -------------------------------------------------------

def library_inodes(image, which=("all",)):
    """ino -> {"f": fields, "data": [...], "attr": [...], "dlocal": bytes, ...}."""
    out = {}
    cur = None
    for line in drive(image, ("inode", *which)):
        w = line.split()
        if w[0] == "ino":
            cur = {"f": {w[i]: w[i + 1] for i in range(0, len(w), 2)}, "data": [], "attr": []}
            out[int(w[1])] = cur
        elif w[0] in ("data", "attr"):
            cur[w[0]].append(tuple(int(x) for x in w[1:]))
        elif w[0] in ("dlocal", "alocal"):
            cur[w[0]] = bytes.fromhex(w[1]) if len(w) > 1 else b""
        elif w[0] == "dev":
            cur["dev"] = int(w[1])
        else:
            raise AssertionError(f"unexpected driver line: {line}")
    return out


def db_inodes(image, inos):
    """ino -> {"f": xfs_db fields, "offset": byte offset of the inode,
    "data"/"attr": bmap mappings}, from one xfs_db run."""
    cmds = []
    for ino in inos:
        cmds += [f"inode {ino}", "stack", "p", "bmap -d", "bmap -a"]
    out = {}
    cur = None
    for line in xfs_db(image, *cmds).splitlines():
        m = re.match(r"\s*byte offset (\d+), length", line)
        if m:
            cur = {"f": {}, "data": [], "attr": [], "offset": int(m.group(1))}
            continue
        m = re.match(r"\s*inode (\d+), dir inode", line)
        if m:
            out[int(m.group(1))] = cur
            continue
        m = re.match(r"(data|attr) offset (\d+) startblock (\d+) \(\d+/\d+\) count (\d+) flag (\d+)", line)
        if m:
            cur[m.group(1)].append(tuple(int(x) for x in m.groups()[1:]))
            continue
        key, sep, value = line.partition(" = ")
        if sep and cur is not None:
            cur["f"][key.strip()] = value.strip()
    return out


DIFLAG_NAMES = {"realtime": 0x1, "prealloc": 0x2, "newrtbm": 0x4, "immutable": 0x8, "append": 0x10, "sync": 0x20,
                "noatime": 0x40, "nodump": 0x80, "rtinherit": 0x100, "projinherit": 0x200, "nosymlinks": 0x400,
                "extsz": 0x800, "extszinherit": 0x1000, "nodefrag": 0x2000, "filestream": 0x4000}


def _num(v):
    return int(v.split()[0], 0)


def _time_equal(db, prefix, ours):
    sec, nsec = (int(x) for x in ours.split("."))
    return db[f"{prefix}.sec"] == time.ctime(sec) and int(db[f"{prefix}.nsec"]) == nsec


def compare_inode(ino, lib, db, raw, v5):
    """Problems (texts) between the library's inode and xfs_db's and the raw
    bytes of the inode."""
    f, d = lib["f"], db["f"]
    want = {
        "mode": int(d["core.mode"], 8),
        "nlink": _num(d["core.nlinkv2"] if "core.nlinkv2" in d else d["core.onlink"]),
        "uid": _num(d["core.uid"]), "gid": _num(d["core.gid"]),
        "projid": _num(d.get("core.projid_lo", "0")) | _num(d.get("core.projid_hi", "0")) << 16,
        "size": _num(d["core.size"]), "nblocks": _num(d["core.nblocks"]), "extsize": _num(d["core.extsize"]),
        "forkoff": _num(d["core.forkoff"]), "gen": _num(d["core.gen"]),
        "format": _num(d["core.format"]), "aformat": _num(d["core.aformat"]),
        "nextents": _num(d["core.nextents"]), "anextents": _num(d["core.naextents"]),
        "next_unlinked": 0xFFFFFFFF if d["next_unlinked"] == "null" else _num(d["next_unlinked"]),
        "flags": sum(bit for name, bit in DIFLAG_NAMES.items() if d.get(f"core.{name}") == "1"),
    }
    if v5:
        want.update({"changecount": _num(d["v3.change_count"]), "flags2": _num(d["v3.flags2"]),
                     "cowextsize": _num(d["v3.cowextsize"])})
    else:
        want["flushiter"] = _num(d["core.flushiter"])
    problems = [f"{ino} {k}: library {f[k]} xfs_db {v}" for k, v in want.items()
                if int(f[k], 8 if k == "mode" else 0) != v]
    for t in ("atime", "mtime", "ctime") + (("crtime",) if v5 else ()):
        if not _time_equal(d, f"v3.{t}" if t == "crtime" else f"core.{t}", f[t]):
            problems.append(f"{ino} {t}: library {f[t]}")
    if want["mode"] == 0:
        return problems
    for fork in ("data", "attr"):
        if lib[fork] != db[fork]:
            problems.append(f"{ino} {fork} mappings differ: {lib[fork][:3]}... vs {db[fork][:3]}...")
    core = 176 if v5 else 100
    if "dlocal" in lib and lib["dlocal"] != raw[core:core + len(lib["dlocal"])]:
        problems.append(f"{ino} inline data differs from the disk")
    if "alocal" in lib:
        at = core + want["forkoff"] * 8
        if lib["alocal"] != raw[at:at + len(lib["alocal"])]:
            problems.append(f"{ino} inline attributes differ from the disk")
    if "dev" in lib and lib["dev"] != int.from_bytes(raw[core:core + 4], "big"):
        problems.append(f"{ino} device number differs from the disk")
    return problems


def assert_inodes_equal_xfs_db(image, inos=("all",)):
    lib = library_inodes(image, inos)
    sb = {k: int(v) for k, v in fields(xfs_db(image, "sb 0", "p icount ifree inodesize")).items()}
    if inos == ("all",):
        assert len(lib) == sb["icount"] - sb["ifree"], (len(lib), sb)
    db = db_inodes(image, sorted(lib))
    v5 = test_xfs._is_v5(image)
    problems = []
    with open(image, "rb") as dev:
        for ino, ours in lib.items():
            dev.seek(db[ino]["offset"])
            problems += compare_inode(ino, ours, db[ino], dev.read(sb["inodesize"]), v5)
    assert not problems, "\n".join(problems[:20])
    return lib


# --- cases ------------------------------------------------------------------------------------

FRAGMENTED = {"xfs-v5", "xfs-1k", "xfs-minimal", "xfs-forks"}


def every_inode_loads(name):
    def case():
        lib = assert_inodes_equal_xfs_db(fixture(name).image)
        formats = {(int(i["f"]["format"]), int(i["f"]["aformat"]) if int(i["f"]["forkoff"]) else None)
                   for i in lib.values()}
        if name in FRAGMENTED:
            assert any(f == 3 for f, _ in formats), "no btree-format data fork in the fixture"
        if name == "xfs-forks":
            assert {a for _, a in formats} >= {1, 2, 3}, formats
            assert any("dev" in i for i in lib.values())
            assert any(int(i["f"]["flags2"], 0) & 0x10 for i in lib.values()), "no large extent counts"
    return case


def _first_with(lib, pred):
    return next(ino for ino, i in sorted(lib.items()) if pred(i))


DAMAGE = [
    # what, inode choice, xfs_db writes
    ("bad magic", lambda i: i["f"]["format"] == "2", ["write -d core.magic 0x1234"]),
    ("bad fork offset", lambda i: i["f"]["format"] == "2", ["write -d core.forkoff 200"]),
    ("extent count past the fork", lambda i: i["f"]["format"] == "2" and int(i["f"]["nblocks"]) >= 1,
     ["write -d core.nextents 40", "write -d core.nblocks 40"]),
    ("mapping outside the filesystem", lambda i: i["f"]["format"] == "2" and i["data"],
     ["write -d u3.bmx[0].startblock 0xfffffffff"]),
    ("mappings out of order", lambda i: i["f"]["format"] == "2" and len(i["data"]) >= 2,
     ["write -d u3.bmx[1].startoff 0"]),
    ("btree root too high", lambda i: i["f"]["format"] == "3", ["write -d u3.bmbt.level 12"]),
    ("local directory larger than its fork", lambda i: i["f"]["format"] == "1" and i["f"]["mode"] == "040755",
     ["write -d core.size 400"]),
    ("device file in extents format", lambda i: "dev" in i, ["write -d core.format 2"]),
    ("bad inode CRC", lambda i: i["f"]["format"] == "2", ["write -c core.gen 5"]),
]


def damaged_inodes_refused():
    """Each damage is refused with -117 on a read-write mount, and the image
    is not written to."""
    base = fixture("xfs-forks").image
    lib = library_inodes(base)
    for what, pick, writes in DAMAGE:
        img = private_copy("xfs-forks")
        ino = _first_with(lib, pick)
        xfs_db(img, f"inode {ino}", *writes, expert=True)
        before = digest(img)
        p = subprocess.run([DRIVER, img, "inode", str(ino)], capture_output=True, text=True)
        assert p.returncode == 1 and f"inode {ino} error -117" in p.stdout, (what, p.stdout, p.stderr)
        assert digest(img) == before, f"{what}: the refused inode's filesystem was written to"
        os.unlink(img)



def ino_of(image, path):
    return int(re.search(r"inode (\d+),", xfs_db(image, f"path {path}", "stack")).group(1))


def mounted_check(image, fn):
    """Runs fn(mount point) on a read-write kernel mount of the image."""
    mnt = os.path.join(casetable.work_dir(), "mnt")
    os.makedirs(mnt, exist_ok=True)
    run(["mount", "-o", "loop,nouuid", image, mnt])
    try:
        fn(mnt)
    finally:
        p = subprocess.run(["umount", mnt], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr


# path, changes (driver words), library fields expected afterwards
CHANGES = [
    ("/docs/readme.txt", ["size", 1000, "mtime", "1600000000.123456789", "atime", "-100.5", "flags", 0xC0,
                          "uid", 1234, "gid", 4321, "perm", 0o640, "projid", 77, "gen", 42],
     {"size": "1000", "mtime": "1600000000.123456789", "atime": "-100.5", "flags": "0xc0", "uid": "1234",
      "gid": "4321", "mode": "0100640", "projid": "77", "gen": "42"}),
    ("/small.txt", ["flags", 0x800, "extsize", 16, "ctime", "0.0"],
     {"flags": "0x800", "extsize": "16", "ctime": "0.0"}),
    ("/link-to-readme", ["symlink", "docs/deep/nested/notes.txt"], {"size": "26"}),
    ("/big.bin", ["droplast", "mtime", "2000000000.5"], {"size": "0", "nextents": "0", "nblocks": "0"}),
]


def inode_changes(name):
    """Each change in its own transaction, flushed at commit: xfs_repair -n
    passes, xfs_db shows the new values, no other inode changed, and (v5)
    the kernel reads the new values and the files back."""
    def case():
        img = private_copy(name)
        v5 = test_xfs._is_v5(img)
        before = library_inodes(img)
        changed = {}
        for path, words, want in CHANGES:
            if path.startswith("/link") and not v5:
                continue  # protofile symlinks are not inline in this fixture
            ino = ino_of(img, path)
            assert drive(img, ("chinode", ino, *words)) == ["chinode ok"]
            repair_clean(img)
            got = assert_inodes_equal_xfs_db(img, (str(ino),))[ino]["f"]
            for k, v in want.items():
                assert got[k] == v, (path, k, got[k], v)
            changed[ino] = path
        after = library_inodes(img)
        for ino, i in before.items():
            if ino not in changed:
                assert after[ino] == i, f"inode {ino} changed"
        if not v5:
            return

        def look(mnt):
            st = os.stat(os.path.join(mnt, "docs/readme.txt"))
            assert (st.st_size, st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1000, 1234, 4321, 0o640), st
            assert st.st_mtime_ns == 1600000000123456789, st.st_mtime_ns
            with open(os.path.join(fixture(name).tree, "docs/readme.txt"), "rb") as f:
                want = f.read(1000)
            with open(os.path.join(mnt, "docs/readme.txt"), "rb") as f:
                assert f.read() == want
            assert os.readlink(os.path.join(mnt, "link-to-readme")) == "docs/deep/nested/notes.txt"
            assert os.path.getsize(os.path.join(mnt, "big.bin")) == 0
            with open(os.path.join(mnt, "written-after"), "wb") as f:
                f.write(os.urandom(1 << 20))
        mounted_check(img, look)
        repair_clean(img)
    return case


def device_number_changed():
    img = private_copy("xfs-forks")
    ino = ino_of(img, "/devices/cdev")
    new = (9 << 18) | 33  # major 9, minor 33 in the on-disk encoding
    assert drive(img, ("chinode", ino, "rdev", new)) == ["chinode ok"]
    repair_clean(img)
    assert fields(xfs_db(img, f"inode {ino}", "p u3.dev"))["u3.dev"] == hex(new)

    def look(mnt):
        st = os.stat(os.path.join(mnt, "devices/cdev"))
        assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (9, 33), st
    mounted_check(img, look)


def refused_change_writes_nothing():
    img = private_copy("xfs-v5")
    before = digest(img)
    ino = ino_of(img, "/link-to-readme")
    for words in (["symlink", "x" * 400], ["droplast"], ["nosuchfield", 1]):
        p = subprocess.run([DRIVER, img, "chinode", str(ino), *map(str, words)], capture_output=True, text=True)
        assert p.returncode == 1 and "error -22" in p.stdout, (words, p.stdout, p.stderr)
    assert digest(img) == before



# --- allocation and freeing ----------------------------------------------------------------

REPAIR_NOISE = re.compile(r"^(Phase \d|\s+- |No modify flag set|Cannot get host filesystem geometry|"
                          r"Repair may fail if there is a sector size mismatch|the image and the host filesystem)")


def repair_only_disconnected(image, inos):
    """xfs_repair -n finds nothing but the given inodes, which no directory
    names (this library does not build directories)."""
    p = subprocess.run(["xfs_repair", "-n", "-f", image], capture_output=True, text=True)
    found, other = set(), []
    for line in (p.stdout + p.stderr).splitlines():
        m = re.match(r"disconnected inode (\d+), would move to lost\+found", line)
        if m:
            found.add(int(m.group(1)))
        elif line.strip() and not REPAIR_NOISE.match(line):
            other.append(line)
    assert not other, "\n".join(other[:20])
    assert found == set(inos), (sorted(found ^ set(inos))[:10])


def agcount(image):
    return test_xfs.geometry(image)["agcount"]


def inode_btrees(image):
    """AG -> (inode btree records, free inode btree records or None)."""
    v5 = test_xfs._is_v5(image)
    finobt = v5 and int(fields(xfs_db(image, "sb 0", "p features_ro_compat"))["features_ro_compat"], 0) & 1
    out = {}
    for ag in range(agcount(image)):
        out[ag] = (records(image, "ino", ag), records(image, "fino", ag) if finobt else None)
    return out


def check_inode_btrees(image):
    """The AGI counters, the superblock counters, both inode btrees and
    xfs_db's dump of the inode btree agree."""
    trees = inode_btrees(image)
    total = free = 0
    for ag, (ino, fino) in trees.items():
        agi = {k: int(v, 0) for k, v in fields(xfs_db(image, f"agi {ag}", "p count freecount")).items()}
        assert sum(r[1] for r in ino) == agi["count"] and sum(r[2] for r in ino) == agi["freecount"], (ag, agi)
        dumped = btdump_records(image, f"agi {ag}", "root")
        assert [(r[0], r[3]) for r in ino] == [(d[0], d[-1]) for d in dumped], ag
        if fino is not None:
            assert fino == [r for r in ino if r[2] > 0], (ag, fino, ino)
        total += agi["count"]
        free += agi["freecount"]
    sb = {k: int(v) for k, v in fields(xfs_db(image, "sb 0", "p icount ifree")).items()}
    assert (sb["icount"], sb["ifree"]) == (total, free), (sb, total, free)
    return trees


def allocate(image, commands):
    inos = []
    for line in drive(image, *commands):
        w = line.split()
        assert w[0] == "ialloc", line
        inos.append(int(w[1]))
    return inos


def free_all(image, inos):
    """Each inode unlinked (to the head of its unlinked list) and freed."""
    out = drive(image, *[c for i in inos for c in (("unlink", i), ("ifree", i))])
    assert all(line in ("unlink ok", "ifree ok deleted 0", "ifree ok deleted 1") for line in out), out
    return sum(line == "ifree ok deleted 1" for line in out)


def allocation_across_ags(name):
    """New inodes in every AG (a new chunk where the free ones run out);
    the AGI counters and inode btrees agree, the new inodes read back;
    freed again, every chunk the test made is gone and the filesystem is
    as it started."""
    def case():
        img = private_copy(name)
        n = agcount(img)
        g = {k: int(v) for k, v in fields(xfs_db(img, "sb 0", "p logstart agblklog inopblog inopblock")).items()}
        # The AG that holds the log has no room for a chunk.
        ags = sorted({0, 1, n // 2, n - 1} - {g["logstart"] >> g["agblklog"]})
        start = check_inode_btrees(img)
        space = {ag: space_state(img, ag) for ag in ags}
        commands = []
        for ag in ags:
            # Every free inode of the AG, then a few from a new chunk.
            extra = sum(r[2] for r in start[ag][0]) + 3 if ag == ags[1] else 3
            commands += [("ialloc", f"@{ag}", 0o100644)] * extra
        inos = allocate(img, commands)
        assert len(set(inos)) == len(inos)
        assert {i >> (g["inopblog"] + g["agblklog"]) for i in inos} == set(ags), "allocations stayed out of an AG"
        after = check_inode_btrees(img)
        assert len(after[ags[1]][0]) > len(start[ags[1]][0]), "no new chunk was made"
        repair_only_disconnected(img, inos)
        lib = assert_inodes_equal_xfs_db(img, tuple(str(i) for i in inos))
        for i in inos:
            f = lib[i]["f"]
            assert (f["mode"], f["nlink"], f["size"], f["format"]) == ("0100644", "1", "0", "2"), f
        deleted = free_all(img, inos)
        repair_clean(img)
        end = check_inode_btrees(img)
        if g["inopblock"] > 64:
            # Chunks of more than 64 inodes are never freed: the new ones stay, all free.
            assert deleted == 0
            assert all(r[2] == r[1] for ag in ags for r in end[ag][0] if r not in start[ag][0]), end
        else:
            assert deleted >= 1, "no chunk was freed"
            assert end == start
            for ag in ags:
                assert space_state(img, ag) == space[ag], f"AG {ag} free space differs from the start"
        test_xfs_change.mounted_back(img, name)
    return case



def sparse_chunks():
    """With free space cut into 4-block pieces, new chunks are sparse halves
    on the chunk grid; a second half merges into the first record; inodes
    are taken only where the chunks have blocks; freeing every inode frees
    the chunks run by run; xfs_repair -n, xfs_db and the kernel agree."""
    img = private_copy("xfs-v5")
    g = {k: int(v) for k, v in fields(xfs_db(img, "sb 0", "p inoalignmt spino_align inopblock logstart agblklog"))
         .items()}
    assert (g["inoalignmt"], g["spino_align"], g["inopblock"]) == (8, 4, 8), g
    ag = 3
    assert g["logstart"] >> g["agblklog"] != ag
    start_trees, start_space = check_inode_btrees(img), space_state(img, ag)
    assert start_trees[ag][0] == []
    work = casetable.work_dir()
    drained = os.path.join(work, "drained")
    drive(img, ("drain", ag, drained))
    taken = set()
    for line in open(drained):
        _, b, n = map(int, line.split())
        taken.update(range(b, b + n))
    # Holes of 7 blocks starting half way into a chunk: room for a half
    # chunk with its alignment slop, never for a whole aligned chunk.
    holes = [b for b in sorted(taken) if b % 8 == 4 and all(x in taken for x in range(b - 8, b + 8))][:40:8]
    pieces = [b for b in sorted(taken) if b % 8 == 1][-12:]
    first, second = holes[0], holes[1]
    freed = set()

    def free(b, n):
        drive(img, ("free", ag, b, n))
        freed.update(range(b, b + n))
    for b in (first, second):
        free(b, 7)
    for b in pieces:
        free(b, 2)
    want = []
    # The first chunk: the upper half of the chunk at first - 4.
    assert drive(img, ("ichunk", ag)) == [f"ichunk {(first - 4) * 8}"]
    want.append(((first - 4) * 8, 32, 32, 0xFFFFFFFFFFFFFFFF, 0x00FF))
    assert records(img, "ino", ag) == want
    # Its lower half is the nearest piece now: merged into the same record.
    free(first - 7, 7)
    assert drive(img, ("ichunk", ag)) == [f"ichunk {(first - 4) * 8}"]
    want[0] = ((first - 4) * 8, 64, 64, 0xFFFFFFFFFFFFFFFF, 0)
    assert records(img, "ino", ag) == want
    assert drive(img, ("ichunk", ag)) == [f"ichunk {(second - 4) * 8}"]
    want.append(((second - 4) * 8, 32, 32, 0xFFFFFFFFFFFFFFFF, 0x00FF))
    assert records(img, "ino", ag) == want and records(img, "fino", ag) == want
    # Everything else back: what is left allocated is exactly the chunks.
    rest = os.path.join(work, "rest")
    with open(rest, "w") as f:
        for b in sorted(taken - freed):
            f.write(f"{ag} {b} 1\n")
    drive(img, ("refill", rest))
    repair_clean(img)
    check_inode_btrees(img)
    # Every inode of the AG, from both chunks: none in the holes.
    inos = allocate(img, [("ialloc", f"@{ag}", 0o100644)] * 96)
    agino = {i & ((1 << (g["agblklog"] + 3)) - 1) for i in inos}
    assert agino == set(range(want[0][0], want[0][0] + 64)) | set(range(want[1][0] + 32, want[1][0] + 64))
    assert records(img, "fino", ag) == []
    repair_only_disconnected(img, inos)
    assert free_all(img, inos) == 2
    repair_clean(img)
    assert check_inode_btrees(img) == start_trees
    assert space_state(img, ag) == start_space
    test_xfs_change.mounted_back(img, "xfs-v5")



def unlinked_state(image, ag, inos):
    """(bucket -> head AG inode, ino -> (next_unlinked, nlink)) from xfs_db."""
    text = xfs_db(image, f"agi {ag}", "p unlinked")
    heads = {int(b): int(h) for b, h in re.findall(r"(\d+):(\d+)", text.partition("=")[2])}
    cmds = []
    for i in inos:
        cmds += [f"inode {i}", "p next_unlinked core.nlinkv2"]
    f = xfs_db(image, *cmds).split("next_unlinked = ")[1:]
    out = {}
    for i, chunk in zip(inos, f):
        nxt, _, rest = chunk.partition("\n")
        nlink = int(re.search(r"core.nlinkv2 = (\d+)", rest).group(1))
        out[i] = (None if nxt.strip() == "null" else int(nxt), nlink)
    return heads, out


# name, commands on inodes x, y, z (same list: their AG inodes are 64 apart),
# error expected from the last command or None, then the bucket head and
# each inode's (next, link count) afterwards, by inode name.
UNLINKED = [
    ("unlink into an empty list", [("unlink", "x")], None, "x", {"x": (None, 0)}),
    ("unlink onto a list", [("unlink", "x"), ("unlink", "y")], None, "y", {"y": ("x", 0), "x": (None, 0)}),
    ("three on a list", [("unlink", "x"), ("unlink", "y"), ("unlink", "z")], None, "z",
     {"z": ("y", 0), "y": ("x", 0), "x": (None, 0)}),
    ("remove the only one", [("unlink", "x"), ("iunlink-remove", "x")], None, None, {"x": (None, 0)}),
    ("remove the head of two", [("unlink", "x"), ("unlink", "y"), ("iunlink-remove", "y")], None, "x",
     {"y": (None, 0), "x": (None, 0)}),
    ("remove the second: refused", [("unlink", "x"), ("unlink", "y"), ("iunlink-remove", "x")], -117, "y",
     {"y": ("x", 0), "x": (None, 0)}),
    ("remove one that is on no list: refused", [("unlink", "x"), ("iunlink-remove", "y")], -117, "x",
     {"x": (None, 0), "y": (None, 1)}),
    ("put on a list twice: refused", [("unlink", "x"), ("iunlink", "x")], -117, "x", {"x": (None, 0)}),
    ("free the head, then the next", [("unlink", "x"), ("unlink", "y"), ("ifree", "y"), ("ifree", "x")], None,
     None, {}),
    ("free the second: refused", [("unlink", "x"), ("unlink", "y"), ("ifree", "x")], -117, "y",
     {"y": ("x", 0), "x": (None, 0)}),
    ("link count pinned at the maximum", [("chinode", "x", "nlink", 0xFFFFFFFE), ("link", "x")], None, None,
     {"x": (None, 0xFFFFFFFF)}, "Inode 0x%x link count exceeded maximum.  Pinning link count."),
    ("a pinned link count stays", [("chinode", "x", "nlink", 0xFFFFFFFF), ("unlink", "x")], None, None,
     {"x": (None, 0xFFFFFFFF)}),
    ("link count dropped below zero is pinned", [("unlink", "x"), ("iunlink-remove", "x"), ("unlink", "x")], None,
     None, {"x": (None, 0xFFFFFFFF)}, "Inode 0x%x link count dropped below zero.  Pinning link count."),
]


def unlinked_lists(name):
    """Each case on its own copy of one image with three inodes in one
    unlinked list bucket; a refused step changes nothing on disk."""
    def case():
        base = private_copy(name)
        ag = agcount(base) - 1
        inos = allocate(base, [("ialloc", f"@{ag}", 0o100644)] * 130)
        g = {k: int(v) for k, v in fields(xfs_db(base, "sb 0", "p inopblog agblklog")).items()}
        mask = (1 << (g["inopblog"] + g["agblklog"])) - 1
        x = inos[0]
        same = [i for i in inos if (i & mask) % 64 == (x & mask) % 64]
        assert len(same) >= 3, same
        names = dict(zip("xyz", same[:3]))
        work = casetable.work_dir()
        for title, steps, error, head, want, *message in UNLINKED:
            img = os.path.join(work, "case.img")
            fixtures.copy_image(base, img)
            cmds = [tuple(names.get(w, w) if isinstance(w, str) else w for w in step) for step in steps]
            if cmds[:-1]:
                drive(img, *cmds[:-1])
            before = digest(img)
            p = subprocess.run([DRIVER, img] + [str(w) for w in cmds[-1]], capture_output=True, text=True)
            if error is None:
                assert p.returncode == 0, (title, p.stdout, p.stderr)
            else:
                assert p.returncode == 1 and f"error {error}" in p.stdout, (title, p.stdout, p.stderr)
                assert digest(img) == before, f"{title}: a refused step wrote to the image"
            if message:
                assert message[0] % names["x"] in p.stderr, (title, p.stderr)
            heads, state = unlinked_state(img, ag, [names[n] for n in want])
            bucket = (x & mask) % 64
            want_head = None if head is None else names[head] & mask
            assert heads.get(bucket) == want_head, (title, heads)
            for n, (nxt, nlink) in want.items():
                got = state[names[n]]
                assert got == (None if nxt is None else names[nxt] & mask, nlink), (title, n, got)
            os.unlink(img)
        # Every inode unlinked and freed: the filesystem is as it was.
        assert free_all(base, inos) >= 2
        repair_clean(base)
    return case



# --- growing and shrinking ------------------------------------------------------------------

def mkfs_geometry(size, *options):
    """(agcount, agblocks, dblocks) that mkfs.xfs -N gives for a device of size bytes."""
    img = os.path.join(casetable.work_dir(), "mkfs-n.img")
    with open(img, "wb") as f:
        f.truncate(size)
    out = run(["mkfs.xfs", "-N", "-f", *options, img], env_extra=test_xfs.SMALL_FS_ENV).stdout.decode()
    os.unlink(img)
    m = re.search(r"agcount=(\d+), agsize=(\d+)", out)
    b = re.search(r"bsize=\d+\s+blocks=(\d+), imaxpct", out)
    return int(m.group(1)), int(m.group(2)), int(b.group(1))


def xfs_info_blocks(mnt):
    out = run(["xfs_info", mnt]).stdout.decode()
    return int(re.search(r"^data\s+=\s+bsize=\d+\s+blocks=(\d+)", out, re.M).group(1))


def geometry3(image):
    g = test_xfs.geometry(image)
    return g["agcount"], g["agblocks"], g["dblocks"]


def growth(name, new_size, options):
    """Grown to the size of a larger device: the AG geometry mkfs.xfs -N gives
    for that size, xfs_repair -n clean, counters right, and (v5) the kernel
    mounts it at the new size and fills the new space."""
    def case():
        img = private_copy(name)
        g = test_xfs.geometry(img)
        bs = g["blocksize"]
        old = g["dblocks"]
        os.truncate(img, new_size)
        want = mkfs_geometry(new_size, *options, "-d", f"agsize={g['agblocks'] * bs}")
        assert drive(img, ("grow", new_size // bs)) == [f"grow {want[0]} {want[2]}"]
        assert geometry3(img) == want
        repair_clean(img)
        test_xfs_change.counters_agree(img)
        check_inode_btrees(img)
        if not test_xfs._is_v5(img):
            test_xfs_change.mounted_back(img, name)
            return
        data = os.urandom((want[2] - old) * bs * 3 // 4)

        def fill(mnt):
            assert xfs_info_blocks(mnt) == want[2]
            with open(os.path.join(mnt, "new-space"), "wb") as f:
                f.write(data)
        mounted_check(img, fill)

        def read_back(mnt):
            with open(os.path.join(mnt, "new-space"), "rb") as f:
                assert f.read() == data
            os.unlink(os.path.join(mnt, "new-space"))
        mounted_check(img, read_back)
        test_xfs_change.mounted_back(img, name)
    return case


def shrinking():
    """The last AG cut within its free tail: xfs_repair -n clean and the
    kernel mounts it at the new size. Cuts of the whole AG, or that would
    leave it shorter than 64 blocks (which the superblock rules refuse), are
    refused before anything is written; a cut into used space is refused and
    leaves the lengths as they were."""
    img = private_copy("xfs-short-ag")
    ag_count, agblocks, dblocks = geometry3(img)
    last = ag_count - 1
    aglen = dblocks - last * agblocks
    s, n = records(img, "bno", last)[-1]
    assert s + n == aglen, "the last AG does not end in free space"
    before = digest(img)
    for cut in (aglen, aglen - 63):
        p = subprocess.run([DRIVER, img, "shrink", str(cut)], capture_output=True, text=True)
        assert p.returncode == 1 and "shrink error -22" in p.stdout, (cut, p.stdout, p.stderr)
        assert digest(img) == before, cut

    def lengths():
        f = fields(xfs_db(img, f"agf {last}", "p length", f"agi {last}", "p length", "sb 0", "p dblocks"))
        return f["length"], f["dblocks"]
    start = lengths()
    # The tail in use: the whole AG's free space taken for the attempt.
    taken = os.path.join(casetable.work_dir(), "taken")
    drive(img, ("drain", last, taken))
    p = subprocess.run([DRIVER, img, "shrink", "1"], capture_output=True, text=True)
    assert p.returncode == 1 and "shrink error -28" in p.stdout, p.stdout
    assert lengths() == start
    drive(img, ("refill", taken))
    repair_clean(img)
    cut = n // 2
    bs = test_xfs.geometry(img)["blocksize"]
    assert drive(img, ("shrink", cut)) == [f"shrink {dblocks - cut}"]
    os.truncate(img, (dblocks - cut) * bs)
    assert geometry3(img) == (ag_count, agblocks, dblocks - cut)
    repair_clean(img)
    test_xfs_change.counters_agree(img)

    def size(mnt):
        assert xfs_info_blocks(mnt) == dblocks - cut
    mounted_check(img, size)
    test_xfs_change.mounted_back(img, "xfs-short-ag")



# --- block-mapping btrees rooted in the inode ------------------------------------------------

def bmbt_shape(image, ino):
    f = fields(xfs_db(image, f"inode {ino}", "p core.nextents u3.bmbt.level core.nblocks"))
    return int(f["u3.bmbt.level"]) + 1, int(f["core.nextents"]), int(f["core.nblocks"])


def append_until_root_moves(image, ino, records):
    """Appends mappings to a height-2 btree until its root has moved into a
    block (height 3); the mappings appended. How many the in-inode root
    holds depends on how the kernel fragmented the fixture's file."""
    appended, step = 0, 200
    while appended < 20000:
        appended += step
        out = drive(image, ("bmbt-append", ino, step))
        if out == [f"bmbt levels 3 records {records + appended}"]:
            return appended
        assert out == [f"bmbt levels 2 records {records + appended}"], out
    raise AssertionError(f"the root of inode {ino} did not move")


def inode_root_grows_and_shrinks(name):
    """Mappings appended to a file's block-mapping btree fill its in-inode
    root until the root moves into a block (height 2 -> 3); removed again,
    the only child comes back into the inode (3 -> 2) and the file is as it
    was. Each state: xfs_repair -n, xfs_db and the kernel."""
    return lambda: _inode_root_grows_and_shrinks(name)


def _inode_root_grows_and_shrinks(name):
    img = private_copy(name)
    ino = ino_of(img, "/frag")
    size = fields(xfs_db(img, f"inode {ino}", "p core.size"))["core.size"]
    start = bmbt_shape(img, ino)
    start_maps = library_inodes(img, (str(ino),))[ino]["data"]
    assert start[0] == 2, start
    appended = append_until_root_moves(img, ino, start[1])
    assert appended and bmbt_shape(img, ino)[:2] == (3, start[1] + appended)
    repair_clean(img)
    lib = assert_inodes_equal_xfs_db(img, (str(ino),))[ino]
    assert lib["data"][:len(start_maps)] == start_maps and len(lib["data"]) == start[1] + appended

    def prefix(mnt):
        with open(os.path.join(mnt, "frag"), "rb") as f:
            assert f.read(int(size)) == bytes(int(size))
    mounted_check(img, prefix)
    out = drive(img, ("bmbt-delete", ino, start_maps[-1][0] + 1, appended), ("chinode", ino, "size", size))
    assert out == [f"bmbt levels 2 records {start[1]}", "chinode ok"], out
    assert bmbt_shape(img, ino) == start
    assert library_inodes(img, (str(ino),))[ino]["data"] == start_maps
    repair_clean(img)
    test_xfs_change.mounted_back(img, name)


def inode_root_takes_its_child_back():
    """A height-3 block-mapping btree (1 KiB blocks) thinned from its first
    mapping on: leaves join and the root takes its only child back."""
    img = private_copy("xfs-1k")
    ino = ino_of(img, "/frag")
    levels, n, blocks = bmbt_shape(img, ino)
    if levels == 2:
        # The appended mappings lie past the file's end once its size is back.
        size = fields(xfs_db(img, f"inode {ino}", "p core.size"))["core.size"]
        n += append_until_root_moves(img, ino, n)
        assert drive(img, ("chinode", ino, "size", size)) == ["chinode ok"]
    assert bmbt_shape(img, ino)[0] == 3 and n > 500, (levels, n)
    assert drive(img, ("bmbt-delete", ino, 0, n - 500)) == ["bmbt levels 2 records 500"]
    assert bmbt_shape(img, ino)[:2] == (2, 500)
    repair_clean(img)
    assert_inodes_equal_xfs_db(img, (str(ino),))
    test_xfs_change.mounted_back(img, "xfs-1k")



def bmbt_owner_changed():
    """Every block of a file's block-mapping btree given another owner and
    written: xfs_db shows the new owner in each, xfs_repair -n finds them
    wrong; given the file's own number back, the filesystem is clean."""
    img = private_copy("xfs-v5")
    ino = ino_of(img, "/frag")
    levels, _, _ = bmbt_shape(img, ino)
    assert levels == 2
    leaves = int(fields(xfs_db(img, f"inode {ino}", "p u3.bmbt.numrecs"))["u3.bmbt.numrecs"])

    def owners():
        cmds = [f"inode {ino}"]
        for i in range(1, leaves + 1):
            cmds += ["push", f"addr u3.bmbt.ptrs[{i}]", "p owner", "pop"]
        return [int(v) for v in re.findall(r"^owner = (\d+)$", xfs_db(img, *cmds), re.M)]
    assert drive(img, ("bmbt-owner", ino, 12345)) == [f"bmbt-owner {leaves}"]
    assert owners() == [12345] * leaves
    p = subprocess.run(["xfs_repair", "-n", "-f", img], capture_output=True, text=True)
    assert p.returncode == 1, p.stdout[-2000:]
    assert drive(img, ("bmbt-owner", ino, ino)) == [f"bmbt-owner {leaves}"]
    assert owners() == [ino] * leaves
    repair_clean(img)


def inherited_from_parent():
    """New inodes take the group and set-group-id bit, project and inherited
    flags of their parent; a realtime-inherit parent gives no realtime file
    on a filesystem without a realtime section."""
    img = private_copy("xfs-v5")
    parent = ino_of(img, "/docs")
    assert drive(img, ("chinode", parent, "perm", 0o2755, "gid", 77, "flags", 0x1300, "extsize", 16,
                       "projid", 5)) == ["chinode ok"]
    # The directory is made as a temporary file: without entries yet, only
    # a link count of 0 makes it a valid inode.
    f, d = allocate(img, [("ialloc", parent, 0o100644), ("ialloc", parent, 0o40755, "tmpfile")])
    lib = assert_inodes_equal_xfs_db(img, (str(f), str(d)))
    want_file = {"gid": "77", "mode": "0100644", "flags": "0x800", "extsize": "16", "projid": "5", "nlink": "1"}
    want_dir = {"gid": "77", "mode": "042755", "flags": "0x1300", "extsize": "16", "projid": "5", "nlink": "0"}
    for ino, want in ((f, want_file), (d, want_dir)):
        got = {k: lib[ino]["f"][k] for k in want}
        assert got == want, (ino, got)
    assert drive(img, ("ifree", d))[-1].startswith("ifree ok")
    repair_only_disconnected(img, [f])


def read_only_open_writes_nothing():
    img = private_copy("xfs-v5")
    before = digest(img)
    p = subprocess.run([DRIVER, "-r", img, "chinode", str(ino_of(img, "/small.txt")), "size", "3", ",",
                        "ialloc", "@1", str(0o100644)], capture_output=True, text=True)
    assert p.returncode == 1 and "Lost a write to the data device!" in p.stderr, (p.stdout, p.stderr[-500:])
    assert digest(img) == before



def inode_root_bulk_loaded(name):
    """A file's block-mapping btree rebuilt by bulk loading into new blocks,
    its root built in the inode: the same mappings, xfs_repair -n clean,
    and the kernel reads the files back."""
    def case():
        img = private_copy(name)
        ino = ino_of(img, "/frag")
        levels, n, _ = bmbt_shape(img, ino)
        maps = library_inodes(img, (str(ino),))[ino]["data"]
        out = drive(img, ("bmbt-rebuild", ino))
        assert out[0].startswith("bmbt levels ") and out[0].endswith(f" records {n}"), out
        assert library_inodes(img, (str(ino),))[ino]["data"] == maps
        repair_clean(img)
        assert_inodes_equal_xfs_db(img, (str(ino),))
        test_xfs_change.mounted_back(img, name)
    return case


CASES = {}
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-minimal", "xfs-forks"):
    CASES[f"load_{_name}"] = every_inode_loads(_name)
for _name in ("xfs-v5", "xfs-v4", "xfs-minimal", "xfs-forks"):
    CASES[f"changes_{_name}"] = inode_changes(_name)
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-minimal", "xfs-ag32", "xfs-rmap"):
    CASES[f"alloc_{_name}"] = allocation_across_ags(_name)
for _name in ("xfs-v5", "xfs-v4", "xfs-rmap"):
    CASES[f"unlinked_{_name}"] = unlinked_lists(_name)
CASES.update({
    "inherited_from_parent": inherited_from_parent,
    "bmbt_owner_changed": bmbt_owner_changed,
    "read_only_open_writes_nothing": read_only_open_writes_nothing,
    "inode_root_grows_and_shrinks": inode_root_grows_and_shrinks("xfs-v5"),
    "inode_root_grows_and_shrinks_rmap": inode_root_grows_and_shrinks("xfs-rmap"),
    "inode_root_bulk_loaded_rmap": inode_root_bulk_loaded("xfs-rmap"),
    "inode_root_takes_its_child_back": inode_root_takes_its_child_back,
    "inode_root_bulk_loaded_v5": inode_root_bulk_loaded("xfs-v5"),
    "inode_root_bulk_loaded_1k": inode_root_bulk_loaded("xfs-1k"),
    "grow_last_ag_and_new_ags": growth("xfs-short-ag", 97 * MIB, ()),
    "grow_whole_ags": growth("xfs-short-ag", 100 * MIB, ()),
    "grow_v4_1k": growth("xfs-v4-1k", 160 * MIB, ("-m", "crc=0", "-b", "size=1024")),
    "grow_rmap": growth("xfs-rmap", 120 * MIB, ("-m", "rmapbt=1,reflink=1")),
    "shrink_last_ag": shrinking,
    "sparse_chunks": sparse_chunks,
    "damaged_inodes_refused": damaged_inodes_refused,
    "device_number_changed": device_number_changed,
    "refused_change_writes_nothing": refused_change_writes_nothing,
})

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
