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
import test_xfs_inode
from fixtures import Recipe
from test_xfs import fields, fixture, xfs_db
from test_xfs_change import DRIVER, digest, drive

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


# what, xfs_db commands after "inode INO" (the first leaf of /frag's btree)
DAMAGE = [
    ("overlapping records", ["addr u3.bmbt.ptrs[1]", "write recs[3].startoff 7"]),
    ("start block outside the filesystem", ["addr u3.bmbt.ptrs[1]", "write recs[2].startblock 0xfffffffff"]),
    ("empty record", ["addr u3.bmbt.ptrs[1]", "write recs[2].blockcount 0"]),
    ("more records than the inode counts", ["write core.nextents 100"]),
]


def damaged_mappings_refused():
    """A btree-format fork whose records are damaged (ranges, overlaps,
    counts) is refused with -117 when its mappings are loaded, and nothing
    is written."""
    base = fixture("xfs-v5").image
    ino = test_xfs_inode.ino_of(base, "/frag")
    for what, writes in DAMAGE:
        img = test_xfs.private_copy("xfs-v5")
        xfs_db(img, f"inode {ino}", *writes, expert=True)
        before = digest(img)
        p = subprocess.run([DRIVER, img, "bmap", str(ino)], capture_output=True, text=True)
        assert p.returncode == 1 and f"bmap {ino} error -117" in p.stdout, (what, p.stdout, p.stderr)
        assert digest(img) == before, what
        os.unlink(img)


CASES = {"damaged_mappings_refused": damaged_mappings_refused}
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-rmap", "xfs-forks", "xfs-forks-rmap"):
    CASES[f"lookups_{_name}"] = lookups_match(_name)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
