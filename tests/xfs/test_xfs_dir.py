#!/usr/bin/env python3
"""Directories read and changed through the XFS library by the test-only
xfs_dir_driver, on copies of filesystems made by Debian's mkfs.xfs with
directory blocks of 4, 16 and 64 KiB and filesystem blocks of 1 and 4 KiB,
version 5 (filled through a kernel mount) and version 4 (filled through a
mkfs protofile). Every directory in every form (short form, one block,
leaf, node) is read block by block through the library's verifiers and
its entries compared with xfs_db; copies damaged with xfs_db are refused.
"""
import os
import re
import subprocess
import sys

import casetable
import test_xfs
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


RECIPES = {r.name: r for r in [
    Recipe("xfs-dir-v5", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker(), 4096), bulk=20),
    Recipe("xfs-dir-n16k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-n", "size=16384"), 16384), bulk=20),
    Recipe("xfs-dir-n64k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-n", "size=65536"), 65536), bulk=20),
    Recipe("xfs-dir-1k", "xfs", 96 * MIB, dirs_maker(test_xfs.mounted_maker("-b", "size=1024"), 4096), bulk=20),
    Recipe("xfs-dir-v4", "xfs", 96 * MIB, dirs_maker(test_xfs.proto_maker("-m", "crc=0"), 4096), bulk=20),
    Recipe("xfs-dir-v4-n16k", "xfs", 96 * MIB,
           dirs_maker(test_xfs.proto_maker("-m", "crc=0", "-b", "size=1024", "-n", "size=16384"), 16384), bulk=20),
]}
test_xfs.RECIPES.update(RECIPES)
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
    def case():
        image = fixture(name).image
        for shape in SHAPES:
            ino = dir_ino(image, f"/dirs/{shape}")
            want = {e for e in db_entries(image, f"/dirs/{shape}") if e[0] not in (".", "..")}
            assert lib_entries(image, ino) == want, shape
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


CASES = {}
for _n in RECIPES:
    _s = _n[len("xfs-dir-"):].replace("-", "_")
    CASES[f"blocks_{_s}"] = every_block_passes(_n)
    CASES[f"entries_{_s}"] = entries_equal_xfs_db(_n)
CASES["damaged_v5"] = damaged_blocks_refused("xfs-dir-v5", DAMAGE_V5)
CASES["damaged_n16k"] = damaged_blocks_refused("xfs-dir-n16k", DAMAGE_V5)
CASES["damaged_v4"] = damaged_blocks_refused("xfs-dir-v4", DAMAGE_V4)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
