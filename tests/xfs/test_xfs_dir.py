#!/usr/bin/env python3
"""Directories read and changed through the XFS library by the test-only
xfs_dir_driver, on copies of filesystems made by Debian's mkfs.xfs with
directory blocks of 4, 16 and 64 KiB and filesystem blocks of 1 and 4 KiB,
version 5 (filled through a kernel mount) and version 4 (filled through a
mkfs protofile). Every directory in every form (short form, one block,
leaf, node) is read block by block through the library's verifiers and
its entries compared with xfs_db; copies damaged with xfs_db are refused.
Names added and removed through the library walk a directory from short
form to node form and back; at every step xfs_repair -n, xfs_db, the
library's own lookups and (version 5) a kernel mount judge the result.
"""
import ctypes
import os
import re
import subprocess
import sys

import casetable
import test_xfs
import test_xfs_inode
from fixtures import Recipe
from test_xfs import fixture, private_copy, xfs_db

DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_dir_driver")
MIB = 1 << 20


# --- names ---------------------------------------------------------------------------

def rol32(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def name_hash(name):
    """The directory name hash, for choosing names that collide."""
    h, b = 0, name
    while len(b) >= 4:
        h = (b[0] << 21) ^ (b[1] << 14) ^ (b[2] << 7) ^ b[3] ^ rol32(h, 28)
        b = b[4:]
    if len(b) == 3:
        h = (b[0] << 14) ^ (b[1] << 7) ^ b[2] ^ rol32(h, 21)
    elif len(b) == 2:
        h = (b[0] << 7) ^ b[1] ^ rol32(h, 14)
    elif len(b) == 1:
        h = b[0] ^ rol32(h, 7)
    return h


def colliding(groups, start=0):
    """Groups of four 8-byte names with one hash each: the first block's last
    byte moves bits 4-5, which the hash rotates onto bits 0-1 of the second
    block's last byte."""
    out = []
    for g in range(start, start + groups):
        a, b = f"{g % 1000:03d}", f"{chr(0x61 + g // 1000)}zz"
        group = [(a + chr(0x41 ^ (d << 4)) + b + chr(0x68 ^ d)) for d in range(4)]
        assert len({name_hash(n.encode()) for n in group}) == 1, group
        out.append(group)
    return out


def shape_names(dirblk):
    """Names per directory shape for a directory block size: short form,
    one block, leaf and node form."""
    def plain(n, tag):
        return [f"{tag}{i:05d}" + "x" * (i % 23) for i in range(n)]
    return {
        "sf": plain(5, "s"),
        "block": plain(60, "b") + [n for g in colliding(3) for n in g],
        "leaf": plain(dirblk // 24 + 50, "l"),
        "node": plain(dirblk // 8 + 1000, "n") + [n for g in colliding(40) for n in g],
        "long": ["L" * 255, "M" * 255, "N" * 254, "a", "bb"] + [f"{i:03d}" + "q" * 252 for i in range(20)],
    }


# --- fixtures -----------------------------------------------------------------------------

def dirs_maker(base, dirblk):
    """A fixture maker whose tree holds dirs/<shape> directories of empty
    files, added before the base maker copies the tree in."""
    def make(image, staging, trash):
        for shape, names in shape_names(dirblk).items():
            d = os.path.join(staging, "dirs", shape)
            os.makedirs(d)
            for n in names:
                open(os.path.join(d, n), "w").close()
        base(image, staging, trash)
    return make


def ci_maker(image, staging, trash):
    """A version 4 filesystem with ASCII case-insensitive names."""
    for shape, n in (("ci-block", 60), ("ci-node", 3000)):
        d = os.path.join(staging, "dirs", shape)
        os.makedirs(d)
        for i in range(n):
            open(os.path.join(d, f"MixedCase-{i:05d}-Name"), "w").close()
    test_xfs.proto_maker("-m", "crc=0", "-n", "version=ci")(image, staging, trash)


RECIPES = {r.name: r for r in [
    Recipe("xfs-dir-v5", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker(), 4096), bulk=20),
    Recipe("xfs-dir-n16k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-n", "size=16384"), 16384), bulk=20),
    Recipe("xfs-dir-n64k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-n", "size=65536"), 65536), bulk=20),
    Recipe("xfs-dir-1k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-b", "size=1024"), 4096), bulk=20),
    Recipe("xfs-dir-v4", "xfs", 96 * MIB, dirs_maker(test_xfs.proto_maker("-m", "crc=0"), 4096), bulk=20),
    Recipe("xfs-dir-v4-n16k", "xfs", 96 * MIB,
           dirs_maker(test_xfs.proto_maker("-m", "crc=0", "-b", "size=1024", "-n", "size=16384"), 16384), bulk=20),
]}
CI_RECIPE = Recipe("xfs-dir-v4-ci", "xfs", 96 * MIB, ci_maker, bulk=20)
test_xfs.RECIPES.update(RECIPES)
test_xfs.RECIPES[CI_RECIPE.name] = CI_RECIPE
SHAPES = ("sf", "block", "leaf", "node", "long")


# --- the library's view and xfs_db's ------------------------------------------------------------

def drive(image, *commands, ok=True, readonly=False):
    args = [DRIVER] + (["-r"] if readonly else []) + [image]
    for i, c in enumerate(commands):
        if i:
            args.append(",")
        args += [str(w) for w in c]
    p = subprocess.run(args, capture_output=True, text=True)
    if ok is not None and ok != (p.returncode == 0):
        raise AssertionError(f"driver exit {p.returncode}: {' '.join(args[:12])}...\n{p.stdout[-3000:]}{p.stderr[-2000:]}")
    return p.stdout.splitlines()


def dir_ino(image, path):
    m = re.search(r"current inode number is (\d+)", xfs_db(image, f"path {path}", "inode"))
    return int(m.group(1))


def db_entries(image, path):
    """(name, ino) of every entry xfs_db ls lists, "." and ".." included."""
    out = set()
    for line in xfs_db(image, f"path {path}", "ls").splitlines():
        m = re.match(r"\s*\d+\s+(\d+)\s+\S+\s+0x[0-9a-f]+\s+(\d+)\s(.*) \(good\)$", line)
        assert m, f"unexpected xfs_db ls line: {line!r}"
        name = m.group(3)
        assert len(name.encode()) == int(m.group(2)), line
        out.add((name, int(m.group(1))))
    return out


def lib_entries(image, ino):
    out = set()
    for line in drive(image, ("entries", ino), readonly=True):
        w = line.split()
        assert w[0] == "entry", line
        name = bytes.fromhex(w[3]).decode()
        if name not in (".", ".."):
            out.add((name, int(w[1])))
    return out


def db_blocks(image, ino, dirblk_fsb):
    """File blocks of every directory block the data fork maps."""
    out = set()
    for line in xfs_db(image, f"inode {ino}", "bmap").splitlines():
        m = re.match(r"data offset (\d+) startblock \d+ \(\S+\) count (\d+)", line)
        if m:
            start, count = int(m.group(1)), int(m.group(2))
            out.update(b - b % dirblk_fsb for b in range(start, start + count))
    return out


def lib_blocks(image, ino):
    """file block -> (kind, error) as the driver read each block."""
    out = {}
    for line in drive(image, ("blocks", ino), ok=None, readonly=True):
        w = line.split()
        if w[0] == "block":
            out[int(w[1])] = (w[2], int(w[3]))
    return out


def dir_geometry(image):
    f = test_xfs.fields(xfs_db(image, "sb 0", "p blocksize dirblklog"))
    return int(f["blocksize"]), 1 << int(f["dirblklog"])


KINDS = {"sf": set(), "block": {"xfs_dir3_block"}, "leaf": {"xfs_dir3_data", "xfs_dir3_leaf1"},
         "node": {"xfs_dir3_data", "xfs_dir3_leafn", "xfs_da3_node", "xfs_dir3_free"}}


# --- cases ----------------------------------------------------------------------------------------

def every_block_passes(name):
    """Every block of every directory shape passes the library's verifiers
    and the checks after a read, the blocks are those the fork maps, and
    the forms are the ones the shapes were made for."""
    def case():
        image = fixture(name).image
        _, fsb = dir_geometry(image)
        for shape in SHAPES:
            ino = dir_ino(image, f"/dirs/{shape}")
            blocks = lib_blocks(image, ino)
            assert set(blocks) == db_blocks(image, ino, fsb), shape
            bad = {b: k for b, k in blocks.items() if k[1] != 0}
            assert not bad, (shape, bad)
            kinds = {k for k, _ in blocks.values()}
            if shape in KINDS:
                assert kinds == KINDS[shape], (shape, kinds)
    return case


def entries_equal_xfs_db(name):
    """The entries in the directory's blocks are those xfs_db lists; the
    library's lookup finds each of them with its inode and no name that
    differs by a byte, in every form."""
    def case():
        image = fixture(name).image
        for shape in SHAPES:
            ino = dir_ino(image, f"/dirs/{shape}")
            want = {e for e in db_entries(image, f"/dirs/{shape}") if e[0] not in (".", "..")}
            assert lib_entries(image, ino) == want, shape
            names = sorted(want)
            cmds = [("lookup", ino, hexname(n)) for n, _ in names]
            cmds += [("lookup", ino, hexname(n[:-1] + chr(ord(n[-1]) ^ 1))) for n, _ in names[::7]]
            cmds += [("lookup", ino, hexname(n + "~")) for n, _ in names[::7]]
            others = {n for n, _ in names}
            expect = [f"found {i}" for _, i in names]
            expect += ["missing" if (n[:-1] + chr(ord(n[-1]) ^ 1)) not in others else None for n, _ in names[::7]]
            expect += ["missing"] * len(names[::7])
            out = drive(image, *cmds, readonly=True)
            assert all(e is None or e == o for e, o in zip(expect, out)) and len(out) == len(expect), shape
    return case


# Damage through xfs_db -x on one block of a copy: (shape, file block as a
# function of (dir block in fs blocks), xfs_db write command, expected error).
DAMAGE_V5 = [
    ("block", 0, "write -d bhdr.hdr.owner 999", -117),
    ("block", 0, "write -c bhdr.bestfree[0].length 8", -74),
    ("block", 0, "write -d bhdr.bestfree[1].length 8", -117),
    ("leaf", 0, "write -d dhdr.hdr.bno 12345", -117),
    ("leaf", "leaf", "write -d lhdr.count 60000", -117),
    ("leaf", "leaf", "write -d lhdr.stale 3", -117),
    ("node", "leaf", "write -d nhdr.level 6", -117),
    ("node", "leaf", "write -d nhdr.count 0", -117),
    ("node", "free", "write -d fhdr.nvalid 60000", -117),
    ("node", "free", "write -d fhdr.hdr.uuid 01234567-89ab-cdef-0123-456789abcdef", -117),
]
DAMAGE_V4 = [
    ("block", 0, "write bhdr.bestfree[1].length 8", -117),
    ("block", 0, "write bhdr.magic 0x58443244", -117),
    ("leaf", "leaf", "write lhdr.count 60000", -117),
    ("node", "leaf", "write nhdr.level 0", -117),
    ("node", "free", "write fhdr.firstdb 7", -117),
]


def damaged_blocks_refused(name, table):
    def case():
        img = private_copy(name)
        blocksize, fsb = dir_geometry(img)
        leafblk = (1 << 35) // blocksize
        for shape, where, command, error in table:
            ino = dir_ino(img, f"/dirs/{shape}")
            da = {"leaf": leafblk, "free": 2 * leafblk}.get(where, where)
            work = img + ".damaged"
            subprocess.run(["cp", "--sparse=always", img, work], check=True)
            out = subprocess.run(["xfs_db", "-x", "-c", f"inode {ino}", "-c", f"dblock {da}", "-c", command, work],
                                 capture_output=True, text=True)
            assert out.returncode == 0, out.stderr
            before = open(work, "rb").read()
            blocks = lib_blocks(work, ino)
            assert blocks.get(da, (None, 0))[1] == error, (shape, command, blocks.get(da))
            assert sum(1 for k in blocks.values() if k[1]) == 1, (shape, command)
            assert open(work, "rb").read() == before, "a refused read changed the image"
            os.unlink(work)
    return case


# --- changes ---------------------------------------------------------------------------------------

def repair_clean(image):
    p = subprocess.run(["xfs_repair", "-n", "-f", image], capture_output=True, text=True)
    assert p.returncode == 0, f"xfs_repair -n exit {p.returncode}:\n{p.stdout[-3000:]}{p.stderr[-2000:]}"


def hexname(n):
    return "hex:" + n.encode().hex()


def kernel_view(image, look):
    """look(mount point) on a read-only kernel mount of a copy's image, its
    result; None for version 4 (this kernel refuses it)."""
    if not test_xfs._is_v5(image):
        return None
    mnt = os.path.join(casetable.work_dir(), "mnt")
    os.makedirs(mnt, exist_ok=True)
    subprocess.run(["mount", "-o", "loop,ro,nouuid", image, mnt], check=True, capture_output=True)
    try:
        return look(mnt)
    finally:
        subprocess.run(["umount", mnt], check=True, capture_output=True)


def kernel_listing(image, path):
    """Names the kernel lists in a directory, the first 50 looked up."""
    def look(mnt):
        names = set(os.listdir(os.path.join(mnt, path.lstrip("/"))))
        for n in list(names)[:50]:
            os.stat(os.path.join(mnt, path.lstrip("/"), n))
        return names
    return kernel_view(image, look)


def fmt(image, ino):
    out = drive(image, ("format", ino), readonly=True)
    return int(out[0].split()[1])


def judge(image, path, ino, want, form=None, kernel=True):
    """The directory holds exactly `want` by xfs_db and the kernel, every
    block passes the verifiers, sampled names are found by the library's
    lookup and a missing one is not, and xfs_repair -n finds nothing."""
    repair_clean(image)
    got = {n for n, _ in db_entries(image, path)} - {".", ".."}
    assert got == set(want), (len(got), len(want), sorted(got ^ set(want))[:5])
    blocks = lib_blocks(image, ino)
    assert all(e == 0 for _, e in blocks.values()), blocks
    if form is not None:
        assert fmt(image, ino) == form, (fmt(image, ino), form)
    sample = sorted(want)[:: max(1, len(want) // 40)][:40]
    cmds = [("lookup", ino, hexname(n)) for n in sample] + [("lookup", ino, "no-such-name")]
    out = drive(image, *cmds, readonly=True)
    assert out[:-1] == [l for l in out[:-1] if l.startswith("found ")], out
    assert out[-1] == "missing", out[-1]
    if kernel:
        listed = kernel_listing(image, path)
        assert listed is None or listed == set(want), sorted(listed ^ set(want))[:5]


def ladder_names(dirblk):
    """Names enough for node form, collision groups and the longest names
    among them, in the order they are added."""
    plain = [f"e{i:05d}" + "y" * (i % 17) for i in range(dirblk // 8 + 300)]
    extra = [n for g in colliding(12, start=500) for n in g] + ["Z" * 255, "Y" * 255, "z"]
    return extra[:3] + plain[:40] + extra[3:] + plain[40:]


def chunks(seq, *sizes):
    at = 0
    for n in sizes:
        yield seq[at:at + n]
        at += n


def create_all(image, dino, names):
    for part in [names[i:i + 400] for i in range(0, len(names), 400)]:
        drive(image, *[("create", dino, hexname(n), "file") for n in part])


def unlink_all(image, dino, names):
    for part in [names[i:i + 400] for i in range(0, len(names), 400)]:
        drive(image, *[("unlink", dino, hexname(n)) for n in part])


def format_ladder(name):
    """Names added through the library take a new directory from short form
    to one block, leaf and node form; removed again they take it back to
    short form. Every step is judged."""
    def case():
        img = private_copy(name)
        blocksize, fsb = dir_geometry(img)
        dirblk = blocksize * fsb
        root = dir_ino(img, "/")
        dino = int(drive(img, ("create", root, "ladder", "dir"))[0].split()[1])
        names = ladder_names(dirblk)
        judge(img, "/ladder", dino, [], form=0)
        have = []
        # Sizes that land in each form: a few names, a block's worth, a leaf's, the rest.
        steps = [(3, 0), (dirblk // 64, 1), (dirblk // 20, 2), (len(names), 3)]
        for count, form in steps:
            add = names[len(have):count]
            create_all(img, dino, add)
            have += add
            judge(img, "/ladder", dino, have, form=form)
        for keep, form in [(dirblk // 20, None), (dirblk // 64, None), (3, None), (0, 0)]:
            drop = have[keep:]
            unlink_all(img, dino, drop)
            have = have[:keep]
            judge(img, "/ladder", dino, have, form=form)
        assert fmt(img, dino) == 0
        # The emptied directory goes too; its parent's link count with it.
        drive(img, ("unlink", root, "ladder"))
        repair_clean(img)
    return case


def holes_are_reused(name):
    """Removing the first names added empties data blocks in the middle of
    leaf- and node-form directories (missing best-free and free-index
    entries); new names fill those places again instead of growing the
    directory."""
    def case():
        img = private_copy(name)
        blocksize, fsb = dir_geometry(img)
        dirblk = blocksize * fsb
        root = dir_ino(img, "/")
        for label, count, form in (("h-leaf", dirblk // 16, 2), ("h-node", dirblk // 4 + 800, 3)):
            dino = int(drive(img, ("create", root, label, "dir"))[0].split()[1])
            first = [f"a{i:05d}" + "x" * 18 for i in range(count)]
            create_all(img, dino, first)
            assert fmt(img, dino) == form
            unlink_all(img, dino, first[: count // 2])
            size = int(test_xfs.fields(xfs_db(img, f"inode {dino}", "p core.size"))["core.size"])
            judge(img, f"/{label}", dino, first[count // 2:], form=form)
            second = [f"b{i:05d}" + "y" * 18 for i in range(count // 2)]
            create_all(img, dino, second)
            after = int(test_xfs.fields(xfs_db(img, f"inode {dino}", "p core.size"))["core.size"])
            assert after == size, (label, size, after)
            judge(img, f"/{label}", dino, first[count // 2:] + second, form=form)
    return case


def random_changes(name, seed):
    """A seeded run of adds, removes and renames in one directory that moves
    between the forms many times, against a model of its names; judged
    after every batch."""
    def case():
        import random
        rng = random.Random(seed)
        img = private_copy(name)
        blocksize, fsb = dir_geometry(img)
        dirblk = blocksize * fsb
        root = dir_ino(img, "/")
        dino = int(drive(img, ("create", root, "random", "dir"))[0].split()[1])
        pool = [f"r{i:05d}" + "z" * rng.randrange(0, 40) for i in range(dirblk // 6)]
        pool += [n for g in colliding(30, start=700) for n in g]
        have = set()
        for batch in range(8):
            target = rng.choice([5, dirblk // 50, dirblk // 12, dirblk // 6])
            cmds = []
            for _ in range(400):
                absent = rng.choice(pool)
                if len(have) < target and absent not in have:
                    cmds.append(("create", dino, hexname(absent), "file"))
                    have.add(absent)
                elif have and rng.random() < 0.7:
                    victim = rng.choice(sorted(have))
                    cmds.append(("unlink", dino, hexname(victim)))
                    have.discard(victim)
                elif have and absent not in have:
                    victim = rng.choice(sorted(have))
                    cmds.append(("rename", dino, hexname(victim), dino, hexname(absent)))
                    have.discard(victim)
                    have.add(absent)
            for i in range(0, len(cmds), 200):
                drive(img, *cmds[i:i + 200])
            judge(img, "/random", dino, have, kernel=batch % 3 == 2)
    return case


def two_level_tree(name):
    """200,000 names (links to one file) grow a directory's btree to a root
    two levels above its leaves: nodes split and the root splits as a node;
    removing every name joins nodes and collapses the root back to one
    leaf, then to short form."""
    def case():
        img = private_copy(name)
        blocksize, _ = dir_geometry(img)
        leafblk = (1 << 35) // blocksize
        root = dir_ino(img, "/")
        dino = int(drive(img, ("create", root, "deep", "dir"))[0].split()[1])
        target = int(drive(img, ("create", root, "target", "file"))[0].split()[1])
        pattern, count = "n%07d-abcdefgh", 200000
        drive(img, ("link-many", dino, pattern, 0, count, target))
        level = test_xfs.fields(xfs_db(img, f"inode {dino}", f"dblock {leafblk}", "p nhdr.level"))["nhdr.level"]
        assert level == "2", level
        names = [pattern % i for i in range(count)]
        judge(img, "/deep", dino, names, form=3)
        assert links(img, target) == count + 1
        drive(img, ("unlink-many", dino, pattern, 0, count // 2))
        judge(img, "/deep", dino, names[count // 2:], form=3, kernel=False)
        drive(img, ("unlink-many", dino, pattern, count // 2, count - count // 2))
        judge(img, "/deep", dino, [], form=0)
        assert links(img, target) == 1
    return case


def block_compaction(name):
    """A single-block directory whose leaf table holds stale entries takes a
    name too long for any free region by compacting the table down to one
    stale entry (a 4 KiB directory block); a just-check add says it fits
    and changes nothing."""
    def case():
        img = private_copy(name)
        root = dir_ino(img, "/")
        dino = int(drive(img, ("create", root, "compact", "dir"))[0].split()[1])
        names = [f"c{i:02d}" + "p" * 17 for i in range(95)]
        create_all(img, dino, names)
        assert fmt(img, dino) == 1
        gone = names[0:42:2]
        unlink_all(img, dino, gone)
        # Longer than the longest free region, shorter than what compaction frees.
        text = xfs_db(img, f"inode {dino}", "dblock 0", "p")
        longest = int(re.search(r"bestfree\[0\]\.length = (\S+)", text).group(1), 0)
        v5 = test_xfs._is_v5(img)
        longname = "L" * (longest + 8 - 11 - (1 if v5 else 0))
        assert longest < len(longname) + 11 <= longest + 20 * 8 and len(longname) <= 255
        before = open(img, "rb").read()
        assert drive(img, ("fits", dino, hexname(longname))) == ["fits 0"]
        assert open(img, "rb").read() == before
        drive(img, ("create", dino, hexname(longname), "file"))
        have = sorted(set(names) - set(gone)) + [longname]
        judge(img, "/compact", dino, have, form=1)
        # One stale entry kept by the compaction, then taken by the new name.
        tail = test_xfs.fields(xfs_db(img, f"inode {dino}", "dblock 0", "p btail.count btail.stale"))
        assert (int(tail["btail.count"]), int(tail["btail.stale"])) == (len(have) + 2, 0), tail
    return case


def names_table(name):
    """Lookups and refusals as a table on kernel-made directories of every
    form: "." and "..", colliding names, the longest name, names the format
    cannot store; a refused add changes nothing."""
    def case():
        img = private_copy(name)
        dirs_ino = dir_ino(img, "/dirs")
        a_file = min(i for n, i in db_entries(img, "/dirs/sf") if n not in (".", ".."))
        for shape in SHAPES:
            ino = dir_ino(img, f"/dirs/{shape}")
            out = drive(img, ("lookup", ino, "."), ("lookup", ino, ".."), readonly=True)
            assert out == [f"found {ino}", f"found {dirs_ino}"], (shape, out)
            for n, want in db_entries(img, f"/dirs/{shape}"):
                if n in (".", ".."):
                    continue
                if shape in ("sf", "long") or n.endswith("zzh") or n.endswith("zzi"):
                    assert drive(img, ("lookup", ino, hexname(n)), readonly=True) == [f"found {want}"], (shape, n)
            before = open(img, "rb").read()
            # (the kernel's link calls a 256-byte name too long)
            for bad, error in (("hex:", -22), (hexname("x" * 256), -36)):
                out = drive(img, ("link", ino, bad, a_file), ok=False)
                assert out[-1] == f"link error {error}", out
            taken = next(n for n, _ in db_entries(img, f"/dirs/{shape}") if n not in (".", ".."))
            out = drive(img, ("link", ino, hexname(taken), a_file), ok=False)
            assert out[-1] == "link error -17", out
            assert open(img, "rb").read() == before
        # Collision groups: removing one member leaves the others found.
        ino = dir_ino(img, "/dirs/node")
        group = colliding(40)[7]
        drive(img, ("unlink", ino, hexname(group[1])))
        out = drive(img, *[("lookup", ino, hexname(n)) for n in group], readonly=True)
        assert out[1] == "missing" and all(o.startswith("found ") for i, o in enumerate(out) if i != 1), out
        drive(img, ("create", ino, hexname(group[1]), "file"), ("create", ino, hexname("W" * 255), "file"))
        judge(img, "/dirs/node", ino, {n for n, _ in db_entries(img, "/dirs/node")} - {".", ".."})
    return case


def links(image, ino):
    return int(test_xfs.fields(xfs_db(image, f"inode {ino}", "p core.nlinkv2"))["core.nlinkv2"])


def renames_keep_link_counts(name):
    """Links, renames within and across directories (files and directories,
    onto existing names) and exchanges keep every link count right."""
    def case():
        img = private_copy(name)
        root = dir_ino(img, "/")
        a = int(drive(img, ("create", root, "ra", "dir"))[0].split()[1])
        b = int(drive(img, ("create", root, "rb", "dir"))[0].split()[1])
        root_links = links(img, root)
        f = int(drive(img, ("create", a, "f", "file"))[0].split()[1])
        sub = int(drive(img, ("create", a, "sub", "dir"))[0].split()[1])
        drive(img, ("create", b, "victim", "file"), ("create", b, "emptydir", "dir"))
        create_all(img, b, [f"fill{i:04d}" for i in range(200)])
        assert links(img, a) == 3 and links(img, root) == root_links
        drive(img, ("link", b, "f-again", f))
        assert links(img, f) == 2
        drive(img, ("rename", a, "f", b, "victim"))          # onto an existing file
        drive(img, ("rename", a, "sub", b, "sub-moved"))     # a directory to a new parent
        assert links(img, a) == 2 and links(img, b) == 4, (links(img, a), links(img, b))
        drive(img, ("rename", b, "sub-moved", b, "emptydir"))  # a directory onto an empty one
        assert links(img, b) == 3
        drive(img, ("rename", b, "fill0001", b, "fill0002"))
        drive(img, ("create", a, "g", "file"))
        drive(img, ("exchange", a, "g", b, "emptydir"))       # a file and a directory trade places
        assert links(img, a) == 3 and links(img, b) == 2, (links(img, a), links(img, b))
        repair_clean(img)
        want_b = {f"fill{i:04d}" for i in range(200)} - {"fill0001"} | {"f-again", "victim", "emptydir"}
        judge(img, "/rb", b, want_b)
        judge(img, "/ra", a, {"g"})
    return case


def kernel_inodes(image, paths):
    """Inode numbers the kernel gives each path."""
    return kernel_view(image, lambda mnt: {p: os.stat(os.path.join(mnt, p.lstrip("/"))).st_ino for p in paths})


def node_form_replace(name):
    """In a node-form directory a rename onto an existing name, an exchange
    of two names and a move of the directory itself to another parent
    (its ".." rewritten) change the entries they name: the library's
    lookups, xfs_db, the kernel and xfs_repair -n all see the new inodes."""
    def case():
        img = private_copy(name)
        root = dir_ino(img, "/")
        node = dir_ino(img, "/dirs/node")
        assert fmt(img, node) == 3
        entries = dict(e for e in db_entries(img, "/dirs/node") if e[0] not in (".", ".."))
        a, b, c, d = sorted(entries)[10:14]
        drive(img, ("rename", node, a, node, b), ("exchange", node, c, node, d))
        drive(img, ("rename", dir_ino(img, "/dirs"), "node", root, "moved"))
        out = drive(img, ("lookup", node, b), ("lookup", node, a), ("lookup", node, c), ("lookup", node, d),
                    ("lookup", node, ".."), readonly=True)
        assert out == [f"found {entries[a]}", "missing", f"found {entries[d]}", f"found {entries[c]}",
                       f"found {root}"], out
        assert ("..", root) in db_entries(img, "/moved")
        want = set(entries) - {a}
        judge(img, "/moved", node, want, form=3)
        seen = kernel_inodes(img, [f"/moved/{b}", f"/moved/{c}", f"/moved/{d}"])
        assert seen is None or seen == {f"/moved/{b}": entries[a], f"/moved/{c}": entries[d],
                                        f"/moved/{d}": entries[c]}, seen
    return case


def library_and_kernel_take_turns(name):
    """A directory the library grew to node form is changed by the kernel,
    then by the library again; a kernel-made node directory is emptied by
    the library and refilled by the kernel."""
    def case():
        img = private_copy(name)
        blocksize, fsb = dir_geometry(img)
        dirblk = blocksize * fsb
        root = dir_ino(img, "/")
        dino = int(drive(img, ("create", root, "turns", "dir"))[0].split()[1])
        names = [f"t{i:05d}-lib" for i in range(dirblk // 8 + 200)]
        create_all(img, dino, names)
        assert fmt(img, dino) == 3
        mnt = os.path.join(casetable.work_dir(), "mnt")
        os.makedirs(mnt, exist_ok=True)
        subprocess.run(["mount", "-o", "loop,nouuid", img, mnt], check=True, capture_output=True)
        try:
            d = os.path.join(mnt, "turns")
            for n in names[::3]:
                os.unlink(os.path.join(d, n))
            for i in range(500):
                open(os.path.join(d, f"k{i:05d}-kernel"), "w").close()
            node = os.path.join(mnt, "dirs", "node")
            kernel_node = sorted(os.listdir(node))
        finally:
            subprocess.run(["umount", mnt], check=True, capture_output=True)
        have = set(names) - set(names[::3]) | {f"k{i:05d}-kernel" for i in range(500)}
        judge(img, "/turns", dino, have)
        gone = sorted(have)[::2]
        unlink_all(img, dino, gone)
        create_all(img, dino, [f"u{i:04d}" for i in range(300)])
        have = have - set(gone) | {f"u{i:04d}" for i in range(300)}
        judge(img, "/turns", dino, have)
        # The kernel's node directory emptied by the library, refilled by the kernel.
        nino = dir_ino(img, "/dirs/node")
        unlink_all(img, nino, kernel_node)
        judge(img, "/dirs/node", nino, [], form=0)
        subprocess.run(["mount", "-o", "loop,nouuid", img, mnt], check=True, capture_output=True)
        try:
            for n in kernel_node[:700]:
                open(os.path.join(mnt, "dirs", "node", n), "w").close()
        finally:
            subprocess.run(["umount", mnt], check=True, capture_output=True)
        judge(img, "/dirs/node", nino, kernel_node[:700])
    return case


def refused_changes_write_nothing(name):
    """An add into a directory with a damaged block is refused (-117), an
    exchange that meets the damage after changing names ends the process,
    and an add that does not fit without a reservation is refused (-28),
    the image unchanged each time."""
    def case():
        img = private_copy(name)
        blocksize, _ = dir_geometry(img)
        leafblk = (1 << 35) // blocksize
        a_file = min(i for n, i in db_entries(img, "/dirs/sf") if n not in (".", ".."))
        dirs_ino = dir_ino(img, "/dirs")
        damage = ([("block", 0, "write -d bhdr.hdr.owner 1"), ("node", leafblk, "write -d nhdr.level 3")]
                  if test_xfs._is_v5(img) else
                  [("block", 0, "write bhdr.bestfree[1].length 8"), ("node", leafblk, "write nhdr.level 0")])
        for shape, da, command in damage:
            ino = dir_ino(img, f"/dirs/{shape}")
            work = img + ".damaged"
            subprocess.run(["cp", "--sparse=always", img, work], check=True)
            subprocess.run(["xfs_db", "-x", "-c", f"inode {ino}", "-c", f"dblock {da}", "-c", command, work],
                           check=True, capture_output=True)
            before = open(work, "rb").read()
            out = drive(work, ("link", ino, "new-name", a_file), ok=False)
            assert out[-1] == "link error -117", out
            out = drive(work, ("lookup", ino, "new-name"), ok=False, readonly=True)
            assert out[-1] == "lookup error -117", out
            assert drive(work, ("fits", ino, "new-name")) == ["fits -117"]
            if shape == "block":
                # Exchanged with a file of another directory, the damaged
                # directory's ".." cannot be rewritten after both names
                # were: the process ends before anything is written.
                sf_name = next(n for n, i in db_entries(work, "/dirs/sf") if i == a_file)
                drive(work, ("exchange", dirs_ino, "block", dir_ino(work, "/dirs/sf"), hexname(sf_name)), ok=False)
            assert open(work, "rb").read() == before
            os.unlink(work)
        ino = dir_ino(img, "/dirs/sf")
        before = open(img, "rb").read()
        assert drive(img, ("fits", ino, "short")) == ["fits 0"]
        assert drive(img, ("fits", ino, "q" * 250)) == ["fits -28"]
        assert open(img, "rb").read() == before
    return case


def renameat2_exchange(old, new):
    """The kernel's rename with RENAME_EXCHANGE; 0 or -errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd = -100
    return 0 if libc.renameat2(at_fdcwd, old.encode(), at_fdcwd, new.encode(), 2) == 0 else -ctypes.get_errno()


def kernel_error(call):
    """0 or -errno of a call (or the negative number it returns)."""
    try:
        result = call()
    except OSError as e:
        return -e.errno
    return result if isinstance(result, int) else 0


def changes_refused_as_the_kernel_refuses():
    """Directory changes the kernel's calls refuse are refused by the
    library with the kernel's error, the image byte-identical: a directory
    moved into its own subtree or exchanged with a name below it (-22), a
    directory renamed over a file (-20) and a file over a directory (-21),
    a hard link to a directory (-1), a link or move into a directory of
    another project (-18), names of 256 bytes (-36). The kernel's answers
    come from the same calls on a copy. Names no call can pass (with '/'
    or NUL, empty, "." and "..") are refused with -22, and a move under a
    directory whose ".." chain loops with -117. A fifo without a
    project may be linked into the project's directory, as the kernel
    lets it, directories move and trade places outside their subtrees, and
    a rename onto another name of the same file changes nothing;
    xfs_repair -n passes and the kernel sees the changes."""
    img = os.path.join(casetable.work_dir(), "moves.img")
    with open(img, "wb") as f:
        f.truncate(64 * MIB)
    test_xfs._mkfs(img)
    long_name = "L" * 256

    def build(mnt):
        os.makedirs(os.path.join(mnt, "a/b/c"))
        os.makedirs(os.path.join(mnt, "l1/l2/l3"))
        # a/b in block form: the walk up from c reads its ".." in a block.
        for i in range(120):
            open(os.path.join(mnt, f"a/b/name-{i:03d}"), "w").close()
        os.mkdir(os.path.join(mnt, "e"))
        os.mkdir(os.path.join(mnt, "p"))
        subprocess.run(["xfs_io", "-c", "chproj 5", "-c", "chattr +P", os.path.join(mnt, "p")], check=True,
                       capture_output=True)
        open(os.path.join(mnt, "p/q"), "w").close()
        open(os.path.join(mnt, "reg"), "w").close()
        os.link(os.path.join(mnt, "reg"), os.path.join(mnt, "reglink"))
        os.mkfifo(os.path.join(mnt, "fifo"))
        built["a"] = os.stat(os.path.join(mnt, "a")).st_mtime_ns
    built = {}
    test_xfs_inode.mounted_check(img, build)
    ino = {p: dir_ino(img, "/" + p if p else "/") for p in ("", "a", "a/b", "a/b/c", "e", "p", "reg", "fifo")}
    r, a, b, c, e, p, reg, fifo = (ino[k] for k in ("", "a", "a/b", "a/b/c", "e", "p", "reg", "fifo"))
    # driver command, the kernel's call (relative to the mount point)
    cases = [
        (("rename", r, "a", b, "x"), lambda: os.rename("a", "a/b/x")),
        (("rename", r, "a", a, "x"), lambda: os.rename("a", "a/x")),
        (("rename", a, "b", c, "x"), lambda: os.rename("a/b", "a/b/c/x")),
        (("rename", r, "a", r, "reg"), lambda: os.rename("a", "reg")),
        (("rename", r, "reg", r, "e"), lambda: os.rename("reg", "e")),
        (("rename", b, "name-000", r, "a"), lambda: os.rename("a/b/name-000", "a")),
        (("rename", b, "c", r, "a"), lambda: os.rename("a/b/c", "a")),
        (("link", r, "a2", a), lambda: os.link("a", "a2")),
        (("link", c, "a", a), lambda: os.link("a", "a/b/c/a")),
        (("exchange", r, "a", b, "c"), lambda: renameat2_exchange("a", "a/b/c")),
        (("exchange", b, "c", r, "a"), lambda: renameat2_exchange("a/b/c", "a")),
        (("link", p, "r", reg), lambda: os.link("reg", "p/r")),
        (("rename", r, "reg", p, "r"), lambda: os.rename("reg", "p/r")),
        (("rename", r, "e", p, "e"), lambda: os.rename("e", "p/e")),
        (("exchange", r, "reg", p, "q"), lambda: renameat2_exchange("reg", "p/q")),
        (("create", r, long_name, "file"), lambda: os.close(os.open(long_name, os.O_CREAT | os.O_WRONLY))),
        (("create", r, long_name, "dir"), lambda: os.mkdir(long_name)),
        (("link", r, long_name, reg), lambda: os.link("reg", long_name)),
        (("rename", r, "reg", r, long_name), lambda: os.rename("reg", long_name)),
        (("create", r, "e", "dir"), lambda: os.mkdir("e")),
    ]
    want = []

    def ask(mnt):
        here = os.getcwd()
        os.chdir(mnt)
        try:
            want.extend(kernel_error(call) for _, call in cases)
        finally:
            os.chdir(here)
    kernel_copy = img + ".kernel"
    subprocess.run(["cp", "--sparse=always", img, kernel_copy], check=True)
    test_xfs_inode.mounted_check(kernel_copy, ask)
    os.unlink(kernel_copy)
    assert all(w < 0 for w in want), list(zip([c for c, _ in cases], want))
    unpassable = [("create", r, "hex:612f62", "file"), ("create", r, "hex:610062", "dir"), ("create", r, "hex:", "file"),
                  ("link", r, "hex:612f62", reg), ("rename", r, "reg", r, "hex:610062"), ("rename", r, "reg", r, "."),
                  ("rename", r, ".", r, "z"), ("rename", a, "..", r, "z"), ("exchange", r, "reg", a, ".."),
                  ("unlink", r, "."), ("unlink", a, "..")]
    before = open(img, "rb").read()
    for command, error in [(c, w) for (c, _), w in zip(cases, want)] + [(c, -22) for c in unpassable]:
        out = drive(img, command, ok=False)
        assert out[-1] == f"{command[0]} error {error}", (command, out)
        assert open(img, "rb").read() == before, command
    # A ".." chain that loops (l1's ".." damaged to name l3) is damage
    # the walk up from l3 finds: -117, nothing written.
    looped = img + ".looped"
    subprocess.run(["cp", "--sparse=always", img, looped], check=True)
    l1, l3 = dir_ino(img, "/l1"), dir_ino(img, "/l1/l2/l3")
    xfs_db(looped, f"inode {l1}", f"write u3.sfdir3.hdr.parent.i4 {l3}", expert=True)
    damaged = open(looped, "rb").read()
    assert drive(looped, ("rename", r, "e", l3, "e"), ok=False)[-1] == "rename error -117"
    assert open(looped, "rb").read() == damaged
    os.unlink(looped)
    # Moves the checks let through: a fifo without a project into the
    # project's directory, a directory to a parent outside its subtree.
    assert fmt(img, b) != 0
    # A rename onto another name of the same inode leaves both, as the
    # kernel's does.
    drive(img, ("link", p, "f", fifo), ("rename", b, "c", e, "c"), ("exchange", r, "e", a, "b"),
          ("rename", r, "reg", r, "reglink"))
    repair_clean(img)
    seen = kernel_view(img, lambda mnt: [os.stat(os.path.join(mnt, n)).st_ino for n in ("p/f", "a/b/c", "e", "reg")]
                       + [os.stat(os.path.join(mnt, "reglink")).st_nlink, os.stat(os.path.join(mnt, "a")).st_mtime_ns])
    # (the exchange across two directories changed both)
    assert seen[:5] == [fifo, c, b, reg, 2] and seen[5] > built["a"], seen


def case_insensitive_lookups():
    """On an ASCII case-insensitive filesystem names are found in any letter
    case, in block and node form, and the blocks (hashed case-folded) pass."""
    def case():
        img = fixture("xfs-dir-v4-ci").image
        for shape in ("ci-block", "ci-node"):
            ino = dir_ino(img, f"/dirs/{shape}")
            blocks = lib_blocks(img, ino)
            assert blocks and all(e == 0 for _, e in blocks.values()), blocks
            entries = sorted(e for e in db_entries(img, f"/dirs/{shape}") if e[0] not in (".", ".."))
            cmds, want = [], []
            for n, i in entries[:: max(1, len(entries) // 12)]:
                for variant in (n.upper(), n.lower(), n.swapcase()):
                    cmds.append(("lookup", ino, variant))
                    want.append(f"found {i}")
                cmds.append(("lookup", ino, n + "x"))
                want.append("missing")
            assert drive(img, *cmds, readonly=True) == want, shape
    return case


def case_insensitive_short_form():
    """On an ASCII case-insensitive filesystem (version 4, made by mkfs.xfs
    here) a short-form directory's names are removed, renamed, replaced and
    exchanged by names differing in case, as in the block and leaf forms:
    the entry a lookup finds is the one changed. Judged by the library's
    lookups, xfs_db's listing (stored names keep their case) and
    xfs_repair -n."""
    img = os.path.join(casetable.work_dir(), "ci.img")
    with open(img, "wb") as f:
        f.truncate(64 * MIB)
    test_xfs._mkfs(img, "-m", "crc=0", "-n", "version=ci")
    root = dir_ino(img, "/")
    d = int(drive(img, ("create", root, "d", "dir"))[0].split()[1])
    made = drive(img, *[("create", d, n, "file") for n in ("Alpha", "beta", "zz", "Kappa", "lambda")])
    alpha, beta, zz, kappa, lam = (int(line.split()[1]) for line in made)
    assert fmt(img, d) == 0
    assert drive(img, ("unlink", d, "ALPHA"), ("rename", d, "BETA", d, "gamma")) == [f"unlink {alpha}", "rename ok"]
    assert drive(img, ("rename", d, "GAMMA", d, "ZZ"), ("exchange", d, "KAPPA", d, "LAMBDA")) == ["rename ok",
                                                                                                  "exchange ok"]
    out = drive(img, *[("lookup", d, n) for n in ("alpha", "gamma", "zZ", "kappa", "Lambda")], readonly=True)
    assert out == ["missing", "missing", f"found {beta}", f"found {lam}", f"found {kappa}"], out
    assert db_entries(img, "/d") - {(".", d), ("..", root)} == {("zz", beta), ("Kappa", lam), ("lambda", kappa)}
    assert fmt(img, d) == 0
    repair_clean(img)


CASES = {}
for _n in RECIPES:
    _s = _n[len("xfs-dir-"):].replace("-", "_")
    CASES[f"blocks_{_s}"] = every_block_passes(_n)
    CASES[f"entries_{_s}"] = entries_equal_xfs_db(_n)
CASES["damaged_v5"] = damaged_blocks_refused("xfs-dir-v5", DAMAGE_V5)
CASES["damaged_n16k"] = damaged_blocks_refused("xfs-dir-n16k", DAMAGE_V5)
CASES["damaged_v4"] = damaged_blocks_refused("xfs-dir-v4", DAMAGE_V4)
CASES["case_insensitive_v4"] = case_insensitive_lookups()
CASES["refused_as_the_kernel"] = changes_refused_as_the_kernel_refuses
CASES["case_insensitive_short_form"] = case_insensitive_short_form
CASES["two_level_tree_v5"] = two_level_tree("xfs-dir-v5")
CASES["block_compaction_v5"] = block_compaction("xfs-dir-v5")
CASES["block_compaction_v4"] = block_compaction("xfs-dir-v4")
for _n in RECIPES:
    _s = _n[len("xfs-dir-"):].replace("-", "_")
    CASES[f"ladder_{_s}"] = format_ladder(_n)
    CASES[f"holes_{_s}"] = holes_are_reused(_n)
    CASES[f"random_{_s}"] = random_changes(_n, seed=len(_n))
for _n in ("xfs-dir-v5", "xfs-dir-n16k", "xfs-dir-v4"):
    _s = _n[len("xfs-dir-"):].replace("-", "_")
    CASES[f"names_{_s}"] = names_table(_n)
    CASES[f"renames_{_s}"] = renames_keep_link_counts(_n)
    CASES[f"refusals_{_s}"] = refused_changes_write_nothing(_n)
    CASES[f"node_replace_{_s}"] = node_form_replace(_n)
for _n in ("xfs-dir-v5", "xfs-dir-n64k", "xfs-dir-1k"):
    CASES[f"turns_{_n[len('xfs-dir-'):]}"] = library_and_kernel_take_turns(_n)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
