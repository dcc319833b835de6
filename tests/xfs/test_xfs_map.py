#!/usr/bin/env python3
"""File mappings, reverse mappings and reference counts through the XFS
library, driven by the test-only xfs_change_driver on copies of
filesystems made by Debian's mkfs.xfs and filled through a kernel mount
(v5 and v4, 1 KiB and 4 KiB blocks, with and without the reverse-mapping
and reflink btrees). Lookups must equal xfs_db's bmap and fsmap; every
committed change is judged by xfs_repair -n, xfs_db and a kernel mount
that reads the files back.
"""
import os
import re
import subprocess
import sys

import casetable
import test_xfs
import test_xfs_change
import test_xfs_inode
from fixtures import Recipe
from test_xfs import fields, fixture, xfs_db
from test_xfs_change import DRIVER, digest, drive, repair_clean

MIB = 1 << 20

RECIPES = {r.name: r for r in [
    Recipe("xfs-forks-rmap", "xfs", 128 * MIB, test_xfs_inode.forks_maker("-m", "rmapbt=1,reflink=1"), bulk=100,
           symlinks=True),
]}
test_xfs.RECIPES.update(RECIPES)


# --- the library's view and xfs_db's --------------------------------------------------------

def merged(maps):
    """Mappings as the lookup returns them: neighbours contiguous in offset
    and block and of one state made one."""
    out = []
    for off, fsb, count, state in maps:
        if out and out[-1][0] + out[-1][2] == off and out[-1][1] + out[-1][2] == fsb and out[-1][3] == state:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + count, state)
        else:
            out.append((off, fsb, count, state))
    return out


def lookups(image, which=("all",)):
    """ino -> {"data": [...], "attr": [...]} from the driver's bmap."""
    out, cur = {}, None
    for line in drive(image, ("bmap", *which)):
        w = line.split()
        if w[0] == "ino":
            cur = out[int(w[1])] = {"data": [], "attr": []}
        else:
            cur[w[0]].append(tuple(int(x) for x in w[1:]))
    return out


def assert_lookups_equal_xfs_db(image, which=("all",)):
    lib = lookups(image, which)
    db = test_xfs_inode.db_inodes(image, sorted(lib))
    problems = []
    for ino, ours in lib.items():
        for fork in ("data", "attr"):
            want = merged(db[ino][fork])
            if ours[fork] != want:
                problems.append(f"{ino} {fork}: library {ours[fork][:4]} xfs_db {want[:4]}")
    assert not problems, "\n".join(problems[:20])
    return lib


FSMAP = re.compile(r"\d+: (\d+)/(\d+) len (\d+) owner (-?\d+) offset (\d+) bmbt (\d) attrfork (\d) extflag (\d)")


def fsmap(image):
    """AG -> reverse mappings as xfs_db's fsmap prints them."""
    out = {}
    for m in FSMAP.finditer(xfs_db(image, "fsmap")):
        ag, bno, length, owner, offset, bmbt, attr, unwritten = map(int, m.groups())
        out.setdefault(ag, []).append((bno, length, owner, offset, attr | bmbt << 1 | unwritten << 2))
    return out


def rmaps(image, ag):
    return [tuple(int(x) for x in line.split()) for line in drive(image, ("rmap", ag))]


def assert_rmaps_equal_fsmap(image):
    want = fsmap(image)
    for ag in range(test_xfs.geometry(image)["agcount"]):
        assert rmaps(image, ag) == want.get(ag, []), f"AG {ag}"


# --- a model of file contents and mapping states --------------------------------------------

def pattern(seed, start, length):
    """The bytes the driver's pwrite writes at file positions start.."""
    return bytes(((p * 2654435761 + seed * 97) >> 7) & 0xFF for p in range(start, start + length))


class FileModel:
    """What a file must read back as, and the state of each of its blocks
    ("w" written, "u" unwritten; absent: a hole)."""

    def __init__(self, image, path, tree):
        self.path = path
        self.ino = test_xfs_inode.ino_of(image, path)
        self.bs = test_xfs.geometry(image)["blocksize"]
        with open(os.path.join(tree, path.lstrip("/")), "rb") as f:
            self.data = bytearray(f.read())
        self.states = block_states(image, self.ino)

    @classmethod
    def allocated(cls, image, ino):
        """An empty regular file the driver allocated (named by no directory)."""
        m = cls.__new__(cls)
        m.path, m.ino, m.data, m.states = None, ino, bytearray(), {}
        m.bs = test_xfs.geometry(image)["blocksize"]
        return m

    def blocks(self, pos, length):
        return range(pos // self.bs, (pos + length + self.bs - 1) // self.bs)

    def prealloc(self, pos, length):
        for b in self.blocks(pos, length):
            self.states.setdefault(b, "u")

    def pwrite(self, pos, length, seed):
        if pos + length > len(self.data):
            self.data.extend(bytes(pos + length - len(self.data)))
        for b in self.blocks(pos, length):
            if self.states.get(b) != "w":
                # A block that reads as zeros keeps reading as zeros around the write.
                lo, hi = b * self.bs, min((b + 1) * self.bs, len(self.data))
                self.data[lo:hi] = bytes(max(0, hi - lo))
            self.states[b] = "w"
        self.data[pos:pos + length] = pattern(seed, pos, length)

    def punch(self, off, count):
        """Blocks off.. unmapped: holes that read as zeros."""
        for b in range(off, off + count):
            self.states.pop(b, None)
            lo, hi = b * self.bs, min((b + 1) * self.bs, len(self.data))
            if lo < hi:
                self.data[lo:hi] = bytes(hi - lo)

    def collapse(self, off, count):
        """Blocks off.. taken out, everything after moved down."""
        self.states = {(b if b < off else b - count): st for b, st in self.states.items()
                       if not off <= b < off + count}
        del self.data[off * self.bs:(off + count) * self.bs]

    def insert(self, off, count):
        """A hole of count blocks opened at off, everything after moved up."""
        self.states = {(b if b < off else b + count): st for b, st in self.states.items()}
        self.data[off * self.bs:off * self.bs] = bytes(count * self.bs)

    def split(self, off):
        pass

    def unwrite(self, off, count):
        """Blocks off.. made unwritten (mapping flags prealloc + convert)."""
        for b in range(off, off + count):
            self.states[b] = "u"
            lo, hi = b * self.bs, min((b + 1) * self.bs, len(self.data))
            if lo < hi:
                self.data[lo:hi] = bytes(hi - lo)


def block_states(image, ino):
    out = {}
    for off, _, count, state in test_xfs_inode.db_inodes(image, [ino])[ino]["data"]:
        for b in range(off, off + count):
            out[b] = "u" if state else "w"
    return out


def read_back_v4(image, ino, size):
    """A file's bytes through xfs_db's mappings, unwritten blocks as zeros
    (this kernel cannot mount version 4 filesystems)."""
    g = test_xfs.geometry(image)
    data = bytearray(size)
    with open(image, "rb") as dev:
        for off, fsb, count, state in test_xfs_inode.db_inodes(image, [ino])[ino]["data"]:
            if state:
                continue
            ag, agb = fsb >> g["agblklog"], fsb & ((1 << g["agblklog"]) - 1)
            dev.seek((ag * g["agblocks"] + agb) * g["blocksize"])
            chunk = dev.read(count * g["blocksize"])
            start = off * g["blocksize"]
            data[start:start + len(chunk)] = chunk[:max(0, size - start)]
    return bytes(data[:size])


def check_models(image, models):
    """xfs_repair -n clean; each file's blocks in the states the model has;
    each file reads back as the model says (the kernel for v5)."""
    repair_clean(image)
    for m in models:
        assert block_states(image, m.ino) == m.states, m.path
        size = int(fields(xfs_db(image, f"inode {m.ino}", "p core.size"))["core.size"])
        assert size == len(m.data), (m.path, size, len(m.data))
    if not test_xfs._is_v5(image):
        for m in models:
            assert read_back_v4(image, m.ino, len(m.data)) == m.data, m.path
        return

    def look(mnt):
        for m in models:
            with open(os.path.join(mnt, m.path.lstrip("/")), "rb") as f:
                assert f.read() == m.data, m.path
    test_xfs_inode.mounted_check(image, look)


def fork_format(image, ino):
    return int(fields(xfs_db(image, f"inode {ino}", "p core.format"))["core.format"].split()[0])


# --- cases --------------------------------------------------------------------------------------

def lookups_match(name):
    """Every file's mappings (extent and btree forks, data and attribute
    forks) through the lookup equal xfs_db's bmap; on reverse-mapping
    filesystems every AG's records equal xfs_db's fsmap."""
    def case():
        image = fixture(name).image
        lib = assert_lookups_equal_xfs_db(image)
        if name != "xfs-64k" and not name.startswith("xfs-v4"):
            assert any(len(i["data"]) > 30 for i in lib.values()), "no btree-format fork in the fixture"
        if "forks" in name:
            assert any(len(i["attr"]) > 30 for i in lib.values()), "no btree-format attribute fork"
        if int(fields(xfs_db(image, "sb 0", "p features_ro_compat"))["features_ro_compat"], 0) & 2:
            assert_rmaps_equal_fsmap(image)
    return case


# what, xfs_db commands after "inode INO" (/frag's btree: its in-inode root
# and first leaf)
DAMAGE = [
    ("overlapping records", ["addr u3.bmbt.ptrs[1]", "write recs[3].startoff 7"]),
    ("start block outside the filesystem", ["addr u3.bmbt.ptrs[1]", "write recs[2].startblock 0xfffffffff"]),
    ("empty record", ["addr u3.bmbt.ptrs[1]", "write recs[2].blockcount 0"]),
    ("more records than the inode counts", ["write core.nextents 100"]),
    ("root keys out of order", ["write -d u3.bmbt.keys[3].startoff 100"]),
    ("root key past the offset range", ["write -d u3.bmbt.keys[3].startoff 0x40000000000000"]),
    # xfs_db writes no key with the top bit set: the bytes are set directly
    # (set_key_top_bit), then the inode's checksum is made again.
    ("root key with the top bit set", ["crc -r"]),
]


def set_key_top_bit(image, ino):
    """The third key of an inode's in-inode btree root gets its top bit."""
    text = xfs_db(image, f"inode {ino}", "stack")
    at = int(re.search(r"byte offset (\d+),", text).group(1)) + 176 + 4 + 2 * 8
    with open(image, "r+b") as f:
        f.seek(at)
        f.write((1 << 63 | 1).to_bytes(8, "big"))


def damaged_mappings_refused():
    """A btree-format fork whose records or root keys are damaged (ranges,
    order, overlaps, counts) is refused with -117 when its mappings are
    loaded, for a lookup and for a write, and nothing is written."""
    base = fixture("xfs-v5").image
    ino = test_xfs_inode.ino_of(base, "/frag")
    bs = test_xfs.geometry(base)["blocksize"]
    for what, writes in DAMAGE:
        img = test_xfs.private_copy("xfs-v5")
        if "top bit" in what:
            set_key_top_bit(img, ino)
        xfs_db(img, f"inode {ino}", *writes, expert=True)
        before = digest(img)
        for command, failure in [(["bmap", str(ino)], f"bmap {ino} error -117"),
                                 (["pwrite", str(ino), str(1100 * bs), str(bs), "1"], "pwrite error -117")]:
            p = subprocess.run([DRIVER, img] + command, capture_output=True, text=True)
            assert p.returncode == 1 and failure in p.stdout, (what, command[0], p.returncode, p.stdout[-300:],
                                                                p.stderr[-300:])
            assert digest(img) == before, (what, command[0])
        os.unlink(img)


def preallocate_and_write(name):
    """Preallocation past the end of a file, writes into the middle of the
    unwritten range (written in the middle, unwritten around it), writes
    that fill a hole far past the end, writes over written blocks and over
    a block boundary, written blocks made unwritten again: after each step
    xfs_repair -n passes, xfs_db shows each block in the expected state and
    the files read back as the model says (untouched ranges unchanged,
    holes and unwritten blocks zero)."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        small, big = FileModel(img, "/small.txt", tree), FileModel(img, "/big.bin", tree)
        models = [small, big]
        bs = small.bs
        steps = [
            (small, ("prealloc", 16 * bs, 64 * bs)),
            (small, ("pwrite", 20 * bs + 100, 3 * bs, 7)),
            (small, ("pwrite", 300 * bs + 5, 100, 3)),
            (big, ("pwrite", 10, 2 * bs, 11)),
            (big, ("pwrite", 40 * bs - 1, 2, 12)),
            (big, ("prealloc", 100 * bs, 10 * bs)),
            (big, ("unwrite", 2, 3)),
            (small, ("pwrite", 16 * bs, 64 * bs, 5)),
        ]
        for m, step in steps:
            if step[0] == "prealloc":
                out = drive(img, ("prealloc", m.ino, step[1], step[2]))
                assert out == ["prealloc ok"], out
                m.prealloc(step[1], step[2])
            elif step[0] == "pwrite":
                assert drive(img, ("pwrite", m.ino, *step[1:])) == ["pwrite ok"]
                m.pwrite(*step[1:])
            else:
                out = drive(img, ("map", m.ino, step[1], step[2], 0x28))
                assert all(line.startswith("map ") and line.endswith(" 1") for line in out), out
                m.unwrite(step[1], step[2])
            check_models(img, models)
    return case


def overlapping_writes_in_one_session(name):
    """Writes that overlap earlier ones of the same session through buffers
    of other shapes (a later start, the same start and a longer range once
    a hole behind the first block is filled, a range inside an earlier
    one): every write reads and keeps the bytes the session wrote before,
    nothing older reaches the disk, and no lookup meets a cached buffer of
    another length. Judged by the file model (xfs_repair -n, the blocks'
    states, the kernel or xfs_db reading the files back)."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        big, small = FileModel(img, "/big.bin", tree), FileModel(img, "/small.txt", tree)
        bs = big.bs
        steps = [
            (big, (2 * bs + 5, 4 * bs, 1)),
            (big, (4 * bs + 100, 5 * bs, 2)),
            (big, (2 * bs, 3 * bs + 7, 3)),
            (big, (3 * bs - 9, 20, 4)),
            (small, (10, 3 * bs, 5)),
            (small, (bs + 1, 4 * bs, 6)),
        ]
        args = [DRIVER, img]
        for m, (pos, length, seed) in steps:
            args += ([","] if len(args) > 2 else []) + ["pwrite", str(m.ino), str(pos), str(length), str(seed)]
            m.pwrite(pos, length, seed)
        p = subprocess.run(args, capture_output=True, text=True)
        assert p.returncode == 0 and p.stdout.splitlines() == ["pwrite ok"] * len(steps), p.stdout + p.stderr
        assert "Badness" not in p.stderr, p.stderr
        check_models(img, [big, small])
    return case


def extents_to_btree_and_back(name):
    """Past the inode's room for mappings a data fork becomes a btree, both
    when holes get blocks (every other block of an empty file written) and
    when writes split a preallocated range (every other block of it
    written); writing the rest of the range merges the mappings again and
    the fork goes back into the inode."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        empty, small = FileModel(img, "/empty", tree), FileModel(img, "/small.txt", tree)
        inode = int(fields(xfs_db(img, "sb 0", "p inodesize"))["inodesize"])
        capacity = (inode - (176 if test_xfs._is_v5(img) else 100)) // 16
        n, bs = capacity + 6, empty.bs

        def write(m, offsets, seed):
            drive(img, *[("pwrite", m.ino, b * bs, bs, seed + b) for b in offsets])
            for b in offsets:
                m.pwrite(b * bs, bs, seed + b)
        write(empty, range(0, 2 * n, 2), 0)
        assert fork_format(img, empty.ino) == 3
        assert drive(img, ("prealloc", small.ino, 16 * bs, (2 * n + 1) * bs)) == ["prealloc ok"]
        small.prealloc(16 * bs, (2 * n + 1) * bs)
        pieces = len(test_xfs_inode.db_inodes(img, [small.ino])[small.ino]["data"])
        write(small, range(17, 16 + 2 * n, 2), 1000)
        assert fork_format(img, small.ino) == 3
        check_models(img, [empty, small])
        write(small, range(16, 17 + 2 * n, 2), 2000)
        check_models(img, [empty, small])
        maps = test_xfs_inode.db_inodes(img, [small.ino])[small.ino]["data"]
        assert len(maps) <= pieces and fork_format(img, small.ino) == 2, maps
    return case


def apply(image, m, step):
    """Runs one step through the driver and on the model."""
    kind, args = step[0], step[1:]
    expected = {kind: f"{kind} ok" for kind in ("prealloc", "pwrite", "punch", "collapse", "insert", "split")}
    out = drive(image, (kind, m.ino, *args))
    assert out == [expected[kind]], (kind, out)
    getattr(m, kind)(*args)


def punch_holes(name):
    """Ranges unmapped from the middle, the front and the back of written
    and unwritten mappings, across several mappings, and a whole file; a
    btree-format fork thinned until its mappings fit in the inode again.
    Freed blocks are free again (xfs_repair -n), the files read back with
    zeros in the holes."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        big, readme = FileModel(img, "/big.bin", tree), FileModel(img, "/docs/readme.txt", tree)
        bs = big.bs
        nblocks = (len(big.data) + bs - 1) // bs
        for m, step in [
            (big, ("punch", 10, 5)),
            (big, ("punch", 0, 2)),
            (big, ("punch", nblocks - 3, 3)),
            (big, ("prealloc", 40 * bs, 20 * bs)),
            (big, ("punch", 45, 2)),
            (big, ("punch", 30, 20)),
            (readme, ("punch", 0, (len(readme.data) + bs - 1) // bs)),
        ]:
            apply(img, m, step)
        check_models(img, [big, readme])
        if not os.path.exists(os.path.join(tree, "frag")):
            return  # made through a protofile: no fragmented file
        frag = FileModel(img, "/frag", tree)
        # The fragmented file: all but its first mappings go.
        maps = test_xfs_inode.db_inodes(img, [frag.ino])[frag.ino]["data"]
        assert fork_format(img, frag.ino) == 3 and len(maps) > 100
        keep = maps[5][0]
        apply(img, frag, ("punch", keep, maps[-1][0] + maps[-1][2] - keep))
        assert fork_format(img, frag.ino) == 2
        check_models(img, [big, readme, frag])
    return case


def refcounts(image, ag):
    """(start, length, count, "cow"|"shared") records of an AG through the library."""
    return [(int(w[0]), int(w[1]), int(w[2]), w[3]) for w in (line.split() for line in drive(image, ("refc", ag)))]


def assert_refcounts_equal_xfs_db(image):
    """Every AG's reference-count records equal xfs_db's dump of the btree."""
    for ag in range(test_xfs.geometry(image)["agcount"]):
        want = [(r[0], r[1], r[2], "cow" if r[3] else "shared")
                for r in test_xfs_change.btdump_records(image, f"agf {ag}", "refcntroot")]
        assert refcounts(image, ag) == want, f"AG {ag}"


def count_of(image, fsb):
    """The reference count of a filesystem block (1 without a record)."""
    g = test_xfs.geometry(image)
    ag, agbno = fsb >> g["agblklog"], fsb & ((1 << g["agblklog"]) - 1)
    for start, length, count, domain in refcounts(image, ag):
        if domain == "shared" and start <= agbno < start + length:
            return count
    return 1


def block_of(image, ino, off):
    for o, fsb, count, _ in test_xfs_inode.db_inodes(image, [ino])[ino]["data"]:
        if o <= off < o + count:
            return fsb + off - o
    return None


def sharing(name):
    """Blocks shared into a second file and shared again raise their
    reference counts; unsharing a range copies it to new blocks (through
    staged copy-on-write blocks) and lowers them; unmapping a shared range
    lowers them and frees what no file maps any more. Each step: the
    records equal xfs_db's, xfs_repair -n checks the counts (and the
    reverse mappings) against the files, and both files read back."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        big, empty = FileModel(img, "/big.bin", tree), FileModel(img, "/empty", tree)
        bs = big.bs

        def share(soff, doff, n):
            assert drive(img, ("share", big.ino, empty.ino, soff, doff, n)) == ["share ok"]
            end = (doff + n) * bs - max(0, (soff + n) * bs - len(big.data))
            if end > len(empty.data):
                empty.data.extend(bytes(end - len(empty.data)))
            empty.data[doff * bs:end] = big.data[soff * bs:soff * bs + end - doff * bs]
            for b in range(n):
                empty.states[doff + b] = "w"

        def check():
            check_models(img, [big, empty])
            assert_refcounts_equal_xfs_db(img)
        src = [block_of(img, big.ino, b) for b in range(30)]
        share(0, 0, 20)
        share(10, 40, 20)
        check()
        assert [count_of(img, src[b]) for b in (0, 9, 10, 19, 20, 29)] == [2, 2, 3, 3, 2, 2]
        out = drive(img, ("unshare", empty.ino, 5, 3))
        assert out[0].startswith("unshare "), out
        check()
        assert [count_of(img, src[b]) for b in (4, 5, 7, 8)] == [2, 1, 1, 2]
        assert all(block_of(img, empty.ino, b) not in src for b in (5, 6, 7))
        apply(img, big, ("punch", 0, 12))
        check()
        assert [count_of(img, src[b]) for b in (0, 8, 10, 12, 20)] == [1, 1, 2, 3, 2]
        apply(img, empty, ("punch", 40, 20))
        check()
        assert [count_of(img, src[b]) for b in (10, 12, 20)] == [1, 2, 1]
    return case


def cow_staging_recovered(name):
    """Copy-on-write blocks staged and left behind (an interrupted write):
    xfs_repair -n finds the left-over staging extents; the recovery pass
    frees them and the filesystem is clean again, its files unchanged."""
    def case():
        img = test_xfs.private_copy(name)
        m = FileModel(img, "/big.bin", fixture(name).tree)
        out = drive(img, ("cow-stage", m.ino, 3, 4), ("cow-stage", m.ino, 60, 2))
        assert len(out) >= 2 and all(line.startswith("cow ") for line in out), out
        staged = [r for ag in range(test_xfs.geometry(img)["agcount"]) for r in refcounts(img, ag) if r[3] == "cow"]
        assert staged, "no staging records"
        assert_refcounts_equal_xfs_db(img)
        p = subprocess.run(["xfs_repair", "-n", "-f", img], capture_output=True, text=True)
        assert p.returncode == 1 and "leftover CoW extent" in p.stdout + p.stderr, p.stdout[-2000:]
        assert drive(img, ("recover-cow",)) == ["recover-cow ok"]
        assert not [r for ag in range(test_xfs.geometry(img)["agcount"]) for r in refcounts(img, ag)
                    if r[3] == "cow"]
        check_models(img, [m])
        assert_refcounts_equal_xfs_db(img)
    return case


def mapping_starts(image, ino):
    return [m[0] for m in test_xfs_inode.db_inodes(image, [ino])[ino]["data"]]


def shifts_and_splits(name):
    """A mapping split at an offset; ranges collapsed out of files (the
    later mappings and the size move down) and opened in them (they move
    up, leaving a hole); an insertion collapsed again merges the moved
    mapping back with its left neighbour. The same in a btree-format fork.
    Each step: xfs_repair -n (reverse mappings included), xfs_db shows the
    moved mappings and the kernel reads the files back."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        big = FileModel(img, "/big.bin", tree)
        models = [big]
        assert drive(img, ("split", big.ino, 10)) == ["split ok"]
        assert 10 in mapping_starts(img, big.ino)
        check_models(img, models)
        before = len(mapping_starts(img, big.ino))
        for step in [("collapse", 5, 3), ("insert", 20, 4)]:
            apply(img, big, step)
            check_models(img, models)
        assert len(mapping_starts(img, big.ino)) > before
        apply(img, big, ("collapse", 20, 4))
        check_models(img, models)
        assert len(mapping_starts(img, big.ino)) == before, "the moved mapping did not merge back"
        if not os.path.exists(os.path.join(tree, "frag")):
            return
        frag = FileModel(img, "/frag", tree)
        models.append(frag)
        assert fork_format(img, frag.ino) == 3
        for step in [("insert", 101, 7), ("collapse", 50, 20), ("split", 300)]:
            apply(img, frag, step)
            check_models(img, models)
    return case


def reflink_small_ags(image):
    """A 64 MiB reflink + rmapbt filesystem of 16 MiB AGs, with a
    reflinked file /x of written, unwritten and unmapped ranges whose
    first two ranges lie apart on disk (a freed file between them), so
    that a record of the file ends at the right file offset but elsewhere
    on disk."""
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    test_xfs._mkfs(image, "-m", "rmapbt=1,reflink=1", "-d", "agsize=16m")

    def fill(mnt):
        x = os.path.join(mnt, "x")
        k = 4096

        def io(path, *cmds):
            args = ["xfs_io", "-f"]
            for c in cmds:
                args += ["-c", c]
            subprocess.run(args + [path], check=True, capture_output=True)
        io(x, f"pwrite -S 0x61 0 {10 * k}", "fsync")
        io(os.path.join(mnt, "f1"), f"pwrite 0 {100 * k}", "fsync")
        io(x, f"falloc {10 * k} {10 * k}", f"pwrite -S 0x62 {20 * k} {10 * k}", f"falloc {40 * k} {10 * k}",
           f"pwrite -S 0x63 {50 * k} {2 * k}", "fsync")
        os.unlink(os.path.join(mnt, "f1"))
        io(os.path.join(mnt, "y"), f"reflink {x} {20 * k} 0 {k}")
    test_xfs_inode.mounted_check(image, fill)
    return test_xfs_inode.ino_of(image, "/x")


def reflinked_conversion():
    """Unwritten ranges of a reflinked file (reverse mappings that may
    overlap) converted to written: at the front of a range whose left
    neighbour by file offset lies elsewhere on disk, in its middle, at its
    end next to a written neighbour, and a range after a hole. Every
    record stays where its blocks are (xfs_repair -n, the library's
    records equal xfs_db's fsmap); afterwards the kernel and the library
    change the file again and the checker still passes."""
    img = os.path.join(casetable.work_dir(), "reflink.img")
    x = reflink_small_ags(img)
    # No record between the file's first range and its second on disk: a
    # lookup of the block before the second lands on the first.
    first, second = block_of(img, x, 0), block_of(img, x, 10)
    between = [r for r in fsmap(img)[0] if first < r[0] < second]
    assert second > first + 10 and not between, (first, second, between)
    for off, count in [(10, 4), (16, 4), (14, 2), (42, 3), (40, 2)]:
        out = drive(img, ("map", x, off, count, 0x20))
        assert out == [f"map {off} {block_of(img, x, off)} {count} 0"], out
        repair_clean(img)
        assert_rmaps_equal_fsmap(img)
    states = block_states(img, x)
    # (blocks 30-39 may hold the kernel's preallocation past the end then)
    want = "w" * 30 + "?" * 10 + "w" * 5 + "u" * 5 + "ww"
    assert all(w in ("?", states.get(b)) for b, w in enumerate(want)), states

    def rewrite(mnt):
        with open(os.path.join(mnt, "x"), "r+b") as f:
            f.seek(8 * 4096)
            f.write(b"k" * 8 * 4096)
            os.fsync(f.fileno())
    test_xfs_inode.mounted_check(img, rewrite)
    assert drive(img, ("punch", x, 12, 20)) == ["punch ok"]
    repair_clean(img)
    assert_rmaps_equal_fsmap(img)


def refused_changes_leave_no_trace():
    """Changes refused before anything is touched (no room for the
    preallocation, shifts past the end of the file, sharing onto a range
    that is not a hole) return their error; a deferred chain that fails
    after an earlier step changed something (the reference count raised,
    then the mapping refused by the deferred mapping work) ends the process
    as a dirty cancel does, before anything reaches the disk. Each time the
    image is unchanged and xfs_repair -n passes."""
    img = test_xfs.private_copy("xfs-rmap")
    small, big = (test_xfs_inode.ino_of(img, p) for p in ("/small.txt", "/big.bin"))
    free = int(fields(xfs_db(img, "sb 0", "p fdblocks"))["fdblocks"])
    bs = test_xfs.geometry(img)["blocksize"]
    before = digest(img)
    for command, expected in [
        (("prealloc", small, 0, (free + 10) * bs), "prealloc error -28"),
        (("collapse", big, 0, 100000), "collapse error -22"),
        (("insert", big, 100000, 4), "insert error -22"),
        (("share", small, big, 0, 0, 1), "share error -22"),
    ]:
        out = drive(img, command, ok=False)
        assert out == [expected], (command, out)
        assert digest(img) == before, command
    p = subprocess.run([DRIVER, img, "share", str(small), str(big), "0", "0", "1", "unchecked"],
                       capture_output=True, text=True)
    assert p.returncode == 1 and "Cancelling dirty transaction!" in p.stderr, (p.returncode, p.stdout, p.stderr)
    assert digest(img) == before
    repair_clean(img)


def pattern64(seed, start, length):
    """The driver's pattern where positions times its multiplier pass 2^64
    (it computes in 64 bits)."""
    return bytes((((p * 2654435761 + seed * 97) % (1 << 64)) >> 7) & 0xFF for p in range(start, start + length))


def offsets_past_the_largest(name):
    """Ranges past the largest file offset (2^63 bytes, in blocks L) are
    refused before anything is written: the mapping writer's, the
    preallocation's and writes' (-27), shifts and shares reaching past it
    (-27 from the checks the kernel's calls make, -22 from the shift's own
    check of a mapping beyond the end of the file, -22 for a range that
    wraps), and a share left unchecked is refused by the deferred remap,
    ending the process before anything reaches the disk. The image stays
    byte-identical. At the edge everything works: a write cut short at the
    largest size, preallocation of the last blocks, an insertion moving a
    mapping to end exactly at L. Judged by xfs_repair -n, xfs_db and the
    kernel reading the bytes back."""
    def case():
        img = test_xfs.private_copy(name)
        tree = fixture(name).tree
        big, small, empty = (FileModel(img, p, tree) for p in ("/big.bin", "/small.txt", "/empty"))
        bs = big.bs
        limit = (1 << 63) // bs
        before = digest(img)
        for command, expected in [
            (("collapse", big.ino, 0, 1 << 60), "collapse error -27"),
            (("collapse", big.ino, 1, (1 << 64) - 1), "collapse error -22"),
            (("insert", big.ino, 0, 1 << 53), "insert error -27"),
            (("insert", big.ino, 0, limit - 1), "insert error -27"),
            (("map", empty.ino, (1 << 54) - 2, 4, 0), "map error -27"),
            (("map", empty.ino, limit - 2, 4, 8), "map error -27"),
            (("share", big.ino, empty.ino, 0, (1 << 54) - 4, 8), "share error -27"),
            (("share", big.ino, empty.ino, 0, limit - 4, 8), "share error -27"),
            (("pwrite", big.ino, (1 << 63) - 1, 10, 1), "pwrite error -27"),
            (("pwrite", big.ino, 1 << 63, 10, 1), "pwrite error -22"),
            (("prealloc", big.ino, (1 << 63) - 5, 10), "prealloc error -27"),
            (("punch", big.ino, limit, 1), "punch error -27"),
            (("unshare", big.ino, limit - 1, 2), "unshare error -27"),
        ]:
            out = drive(img, command, ok=False)
            assert out == [expected], (command, out)
            assert digest(img) == before, command
        # (the reference count was raised first: the process ends)
        p = subprocess.run([DRIVER, img, "share", str(big.ino), str(empty.ino), "0", str((1 << 54) - 4), "8",
                            "unchecked"], capture_output=True, text=True)
        assert p.returncode != 0 and "share ok" not in p.stdout, (p.returncode, p.stdout, p.stderr)
        assert digest(img) == before
        # The edge: the last blocks preallocated (to the last byte, 2^63 - 2;
        # one more reaches past the largest size), and a mapping beyond the
        # end of the file that an insertion may move up to the limit only.
        assert drive(img, ("prealloc", empty.ino, (limit - 2) * bs, 2 * bs), ok=False) == ["prealloc error -27"]
        for m, step in [(empty, ("prealloc", (limit - 2) * bs, 2 * bs - 1)),
                        (big, ("prealloc", (limit - 10) * bs, 5 * bs))]:
            apply(img, m, step)
        at_edge = digest(img)
        assert drive(img, ("insert", big.ino, 0, 6), ok=False) == ["insert error -22"]
        assert digest(img) == at_edge
        apply(img, big, ("insert", 0, 5))
        assert max(block_states(img, big.ino)) == limit - 1
        check_models(img, [big, empty])
        # A write reaching past the largest size is cut short there.
        assert drive(img, ("pwrite", small.ino, (1 << 63) - 5, 10, 7)) == ["pwrite ok"]
        repair_clean(img)
        assert int(fields(xfs_db(img, f"inode {small.ino}", "p core.size"))["core.size"]) == (1 << 63) - 1

        def look(mnt):
            fd = os.open(os.path.join(mnt, "small.txt"), os.O_RDONLY)
            try:
                assert os.pread(fd, len(small.data), 0) == small.data
                # (no read may reach past the largest size)
                assert os.pread(fd, 4, (1 << 63) - 5) == pattern64(7, (1 << 63) - 5, 4)
            finally:
                os.close(fd)
        test_xfs_inode.mounted_check(img, look)
    return case


def extent_hint_rounding(mkfs_args):
    """With an extent-size hint of 16 blocks the allocations of writes into
    holes are rounded out to the hint's grid, and the blocks the rounding
    added stay unwritten (a write of 10 bytes into a hole, one of two
    blocks, one across the grid into an unwritten neighbour, a
    preallocation): on blocks a deleted file's bytes still fill, the kernel
    reads zeros everywhere but where the library wrote. Judged by xfs_db's
    block states, xfs_repair -n and the kernel reading the file."""
    def case():
        img = os.path.join(casetable.work_dir(), "hint.img")
        with open(img, "wb") as f:
            f.truncate(64 * MIB)
        test_xfs._mkfs(img, *mkfs_args)

        def fill(mnt):
            open(os.path.join(mnt, "new"), "w").close()
            # A file filling the free space, then deleted: every block the
            # library allocates afterwards holds its bytes.
            with open(os.path.join(mnt, "old"), "wb") as f:
                try:
                    while True:
                        f.write(b"X" * MIB)
                        f.flush()
                except OSError:
                    pass
                os.fsync(f.fileno())
            os.unlink(os.path.join(mnt, "old"))
        test_xfs_inode.mounted_check(img, fill)
        m = FileModel.allocated(img, test_xfs_inode.ino_of(img, "/new"))
        m.path = "/new"
        bs = m.bs
        assert drive(img, ("chinode", m.ino, "flags", 0x800, "extsize", 16)) == ["chinode ok"]
        want = {}
        for pos, length, seed, unwritten, written in [
            (5 * bs + 7, 10, 1, range(0, 16), [5]),
            (40 * bs, 2 * bs, 2, range(32, 48), [40, 41]),
            (30 * bs + 1, 4 * bs, 3, range(16, 32), [30, 31, 32, 33, 34]),
        ]:
            assert drive(img, ("pwrite", m.ino, pos, length, seed)) == ["pwrite ok"]
            m.pwrite(pos, length, seed)
            want.update({b: "u" for b in unwritten if b not in want})
            want.update({b: "w" for b in written})
        assert drive(img, ("prealloc", m.ino, 64 * bs, 3 * bs)) == ["prealloc ok"]
        want.update({b: "u" for b in range(64, 80)})
        m.states = want
        check_models(img, [m])
    return case


def write_lands_next_to_the_nearer_neighbour():
    """A write into a hole between two mappings is placed after the left
    one's blocks or before the right one's, whichever lies nearer in file
    offset: a block written just before a mapping lands on the free block
    before it on disk and the two merge into one mapping."""
    img = test_xfs.private_copy("xfs-v5")
    m = FileModel(img, "/empty", fixture("xfs-v5").tree)
    bs = m.bs
    for step in [("pwrite", 0, 10 * bs, 1), ("pwrite", 100 * bs, bs, 2), ("punch", 5, 5), ("pwrite", 99 * bs, bs, 3)]:
        apply(img, m, step)
    check_models(img, [m])
    assert block_of(img, m.ino, 99) + 1 == block_of(img, m.ino, 100)
    assert [mp for mp in test_xfs_inode.db_inodes(img, [m.ino])[m.ino]["data"] if mp[0] >= 99][0][2] == 2


def literal_area(image):
    inode = int(fields(xfs_db(image, "sb 0", "p inodesize"))["inodesize"])
    return inode - (176 if test_xfs._is_v5(image) else 100)


def root_field(image, ino, name):
    """A field of an inode's in-inode btree root (xfs_db names the fork u3 on v5, u on v4)."""
    key = ("u3" if test_xfs._is_v5(image) else "u") + ".bmbt." + name
    return int(fields(xfs_db(image, f"inode {ino}", "p " + key))[key])


def attr_fork_added(name):
    """An attribute fork added to inodes that had none: an inline symlink
    target the smaller data fork cannot hold moves into a block; a file's
    mapping list that no longer fits becomes a btree; a device gets the
    smallest fork offset; (1 KiB blocks) a btree root with more pointers
    than the smaller fork holds is pushed down into a block. Judged by
    xfs_repair -n (the driver's new inodes are named by no directory),
    xfs_db (formats, mappings) and the contents: the link target through
    the kernel (v5) or its block, the file through its mappings."""
    def case():
        img = test_xfs.private_copy(name)
        bs, lit = test_xfs.geometry(img)["blocksize"], literal_area(img)
        link = None
        if os.path.islink(os.path.join(fixture(name).tree, "link-to-readme")):
            link = test_xfs_inode.ino_of(img, "/link-to-readme")
            target = "/".join(f"{c * 30}" for c in "abcdefghijklmnop")[:lit - 16]
            out = drive(img, ("chinode", link, "symlink", target), ("attrfork", link, 10))
            forkoff = int(out[1].split()[1])
            assert 0 < forkoff * 8 < len(target), out
            f = fields(xfs_db(img, f"inode {link}", "p core.format core.nblocks core.aformat"))
            assert (f["core.format"], f["core.nblocks"], f["core.aformat"]) == ("2 (extents)", "1", "2 (extents)"), f
        inos = [int(drive(img, ("ialloc", 0, mode))[0].split()[1]) for mode in (0o100644, 0o20644, 0o100644)]
        files = [FileModel.allocated(img, inos[0]), FileModel.allocated(img, inos[2])]
        # Fills the inode's mapping room but for one; the fork offset takes more than one.
        capacity = lit // 16 - 1
        drive(img, *[("pwrite", inos[0], 2 * b * bs, bs, b) for b in range(capacity)])
        for b in range(capacity):
            files[0].pwrite(2 * b * bs, bs, b)
        assert fork_format(img, inos[0]) == 2
        assert drive(img, ("attrfork", inos[0], 10), ("attrfork", inos[1], 10))[1] == "attrfork 1"
        assert fork_format(img, inos[0]) == 3
        if bs == 1024:
            after = ((lit - 36) // 8 * 8 - 4) // 16
            blocks = 0
            # Leaves take dozens of mappings each: the root passes the
            # smaller room some batches before it would grow a level.
            while (root_field(img, inos[2], "numrecs") if fork_format(img, inos[2]) == 3 else 0) <= after:
                drive(img, *[("pwrite", inos[2], 2 * b * bs, bs, b) for b in range(blocks, blocks + 25)])
                for b in range(blocks, blocks + 25):
                    files[1].pwrite(2 * b * bs, bs, b)
                blocks += 25
            assert root_field(img, inos[2], "level") == 1
            drive(img, ("attrfork", inos[2], 10))
            assert root_field(img, inos[2], "level") == 2
            assert root_field(img, inos[2], "numrecs") <= after
        test_xfs_inode.repair_only_disconnected(img, inos)
        for m in files:
            assert block_states(img, m.ino) == m.states
            assert read_back_v4(img, m.ino, len(m.data)) == m.data
        if link is None:
            return
        if test_xfs._is_v5(img):
            def look(mnt):
                assert os.readlink(os.path.join(mnt, "link-to-readme")) == target
            test_xfs_inode.mounted_check(img, look)
        else:
            assert read_back_v4(img, link, len(target)) == target.encode()
    return case


CASES = {"damaged_mappings_refused": damaged_mappings_refused,
         "offsets_past_the_largest_xfs-v5": offsets_past_the_largest("xfs-v5"),
         "offsets_past_the_largest_xfs-1k": offsets_past_the_largest("xfs-1k"),
         "extent_hint_rounding_4k": extent_hint_rounding(()),
         "write_lands_next_to_the_nearer_neighbour": write_lands_next_to_the_nearer_neighbour,
         "extent_hint_rounding_1k_rmap": extent_hint_rounding(("-b", "size=1024", "-m", "rmapbt=1")),
         "refused_changes_leave_no_trace": refused_changes_leave_no_trace,
         "reflinked_conversion": reflinked_conversion}
for _name in ("xfs-v5", "xfs-1k", "xfs-v4", "xfs-rmap"):
    CASES[f"writes_{_name}"] = preallocate_and_write(_name)
    CASES[f"overlapping_writes_{_name}"] = overlapping_writes_in_one_session(_name)
    CASES[f"btree_and_back_{_name}"] = extents_to_btree_and_back(_name)
    CASES[f"punch_{_name}"] = punch_holes(_name)
for _name in ("xfs-v5", "xfs-1k", "xfs-v4", "xfs-rmap"):
    CASES[f"shifts_{_name}"] = shifts_and_splits(_name)
for _name in ("xfs-v5", "xfs-1k", "xfs-v4", "xfs-v4-1k", "xfs-rmap"):
    CASES[f"attr_fork_{_name}"] = attr_fork_added(_name)
for _name in ("xfs-v5", "xfs-rmap"):
    CASES[f"sharing_{_name}"] = sharing(_name)
    CASES[f"cow_recovery_{_name}"] = cow_staging_recovered(_name)
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-rmap", "xfs-forks", "xfs-forks-rmap"):
    CASES[f"lookups_{_name}"] = lookups_match(_name)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
