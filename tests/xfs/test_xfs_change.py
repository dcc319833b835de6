#!/usr/bin/env python3
"""Changes made through the XFS library by the test-only xfs_change_driver,
on copies of filesystems made by Debian's mkfs.xfs (v5, v4, 1 KiB and 64 KiB
blocks, several AGs, free space fragmented through a kernel mount). Every
committed change is judged by Debian's xfs_repair -n and xfs_db (free
extents, btree dumps, AGF and superblock counters); each v5 result is then
mounted read-write by the kernel, its files read back and unmounted.
"""
import os
import re
import subprocess
import sys

import casetable
import e2e
import test_xfs
from e2e import sha256_file as digest
from fixtures import run
from test_xfs import fields, fixture, geometry, private_copy, xfs_db

DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_change_driver")


# --- driving and judging ----------------------------------------------------------

def drive(image, *commands, ok=True):
    """Runs the driver; each command (a tuple of words) in its own
    transaction. Its output lines."""
    readonly = all(c[0] in ("records", "blocks", "inodes-at") for c in commands)
    args = [DRIVER] + (["-r"] if readonly else []) + [image]
    for i, c in enumerate(commands):
        if i:
            args.append(",")
        args += [str(w) for w in c]
    p = subprocess.run(args, capture_output=True, text=True)
    if ok and p.returncode != 0:
        raise AssertionError(f"driver failed ({p.returncode}): {' '.join(args)}\n{p.stdout}{p.stderr}")
    if not ok and p.returncode == 0:
        raise AssertionError(f"driver should have failed: {' '.join(args)}\n{p.stdout}")
    return p.stdout.splitlines()


def repair_clean(image):
    p = subprocess.run(["xfs_repair", "-n", "-f", image], capture_output=True, text=True)
    assert p.returncode == 0, f"xfs_repair -n exit {p.returncode}:\n{p.stdout[-3000:]}{p.stderr[-2000:]}"


def agf(image, ag):
    f = fields(xfs_db(image, f"agf {ag}", "p freeblks flcount btreeblks longest bnolevel cntlevel"))
    return {k: int(v, 0) for k, v in f.items()}


def fdblocks(image):
    return int(fields(xfs_db(image, "sb 0", "p fdblocks"))["fdblocks"])


def free_blocks(image, ag):
    """Blocks xfs_db's freesp -d calls free in an AG (free extents and the
    free list)."""
    out = set()
    for line in xfs_db(image, f"freesp -d -a {ag}").splitlines():
        m = re.match(r"\s*(\d+)\s+(\d+)\s+(\d+)\s*$", line)
        if m and int(m.group(1)) == ag:
            start, length = int(m.group(2)), int(m.group(3))
            out.update(range(start, start + length))
    return out


def records(image, tree, ag):
    """The driver's walk of a btree: list of record tuples."""
    lines = drive(image, ("records", tree, ag))
    assert lines[-1].startswith("count ")
    recs = [tuple(int(x, 0) for x in line.split()) for line in lines[:-1]]
    assert int(lines[-1].split()[1]) == len(recs)
    return recs


def has_rmapbt(image):
    return int(fields(xfs_db(image, "sb 0", "p features_ro_compat"))["features_ro_compat"], 0) & 2 != 0


def btree_blocks(image, ag):
    """Blocks of the btrees that allocations and frees reshape: the
    free-space btrees and, when there is one, the reverse-mapping btree."""
    out = set()
    for tree in ("bno", "cnt") + (("rmap",) if has_rmapbt(image) else ()):
        for line in drive(image, ("blocks", tree, ag)):
            out.add(int(line.split()[1]))
    return out


def btdump_records(image, header, root):
    """Records of a btree as xfs_db's btdump prints them, in order."""
    text = xfs_db(image, header, f"addr {root}", "btdump")
    return [tuple(int(x, 0) for x in m.group(1).split(","))
            for m in re.finditer(r"^\d+:\[([^\]]+)\]", text, re.M)]


def counters_agree(image):
    """The superblock's free-block count is the sum of every AG's free
    extents, free-list blocks and free-space btree blocks."""
    total = 0
    for ag in range(geometry(image)["agcount"]):
        a = agf(image, ag)
        total += a["freeblks"] + a["flcount"] + a["btreeblks"]
        recs = records(image, "bno", ag)
        assert sum(r[1] for r in recs) == a["freeblks"], (ag, a)
        assert max((r[1] for r in recs), default=0) == a["longest"], (ag, a)
    assert total == fdblocks(image), (total, fdblocks(image))


def space_state(image, ag):
    """The blocks of an AG that are free or hold the free-space btrees: what
    allocations take from and frees give back to."""
    return free_blocks(image, ag) | btree_blocks(image, ag)


def mounted_back(image, name, repair=True):
    """The kernel mounts the result read-write, every file reads back
    unchanged, a new file can be written, and the unmount is clean.
    Version 4 results (this kernel refuses them) are read through xfs_db."""
    fx = fixture(name)
    work = casetable.work_dir()
    if not test_xfs._is_v5(image):
        problems = test_xfs._extract_v4(image, fx.tree, work)
        assert not problems, problems[:10]
        return
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    # Other cases mount copies of the same fixture at the same time.
    run(["mount", "-o", "loop,nouuid", image, mnt])
    try:
        problems = e2e.compare_trees(fx.tree, mnt)
        scratch = os.path.join(mnt, "written-after")
        data = os.urandom(1 << 20)
        with open(scratch, "wb") as f:
            f.write(data)
        os.sync()
        with open(scratch, "rb") as f:
            assert f.read() == data
        os.unlink(scratch)
    finally:
        p = subprocess.run(["umount", mnt], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert not problems, problems[:10]
    if repair:
        repair_clean(image)


# --- cases ---------------------------------------------------------------------------

def walks_equal_xfs_db(name):
    def case():
        img = fixture(name).image
        g = geometry(img)
        v5 = test_xfs._is_v5(img)
        for ag in sorted({0, 1, g["agcount"] - 1}):
            a = agf(img, ag)
            bno, cnt = records(img, "bno", ag), records(img, "cnt", ag)
            assert bno == btdump_records(img, f"agf {ag}", "bnoroot")
            assert cnt == btdump_records(img, f"agf {ag}", "cntroot")
            assert sum(r[1] for r in bno) == a["freeblks"] and sorted(bno) == sorted(cnt)
            assert max(r[1] for r in cnt) == a["longest"]
            agi = {k: int(v, 0) for k, v in fields(xfs_db(img, f"agi {ag}", "p count freecount")).items()}
            ino = records(img, "ino", ag)
            dumped = btdump_records(img, f"agi {ag}", "root")
            # btdump: [startino,freecount,free] or, with sparse chunks,
            # [startino,holemask,count,freecount,free].
            assert [r[0] for r in ino] == [d[0] for d in dumped]
            assert [r[3] for r in ino] == [d[-1] for d in dumped]
            assert sum(r[1] for r in ino) == agi["count"] and sum(r[2] for r in ino) == agi["freecount"]
            if v5:
                fino = records(img, "fino", ag)
                assert [r[0] for r in fino] == [d[0] for d in btdump_records(img, f"agi {ag}", "free_root")]
                assert sum(r[2] for r in fino) == agi["freecount"]
    return case


ALLOCATIONS = [
    # strategy, AG, target block, minlen, maxlen, alignment
    ("exact", 0, None, 3, 3, 1),
    ("near", 0, None, 8, 8, 1),
    ("near", 0, None, 2, 6, 4),
    ("size", 1, 0, 16, 16, 1),
    ("start", 1, 40, 5, 5, 1),
    ("first", 0, 0, 1, 1, 1),
]


def allocations_and_frees(name):
    """Every strategy, each allocation in its own transaction judged at
    once; then everything freed (half of it as deferred frees) and the free
    space back as it started."""
    def case():
        img = private_copy(name)
        g = geometry(img)
        watched = range(min(g["agcount"], 4))  # the allocations stay in the first AGs
        start = {ag: space_state(img, ag) for ag in watched}
        first_free = min(r[0] for r in records(img, "bno", 0) if r[1] >= 40)
        made = []
        for how, ag, target, minlen, maxlen, align in ALLOCATIONS:
            target = first_free + 17 if target is None else target
            before_free, before_sb, before_agf = free_blocks(img, ag), fdblocks(img), agf(img, ag)
            out = drive(img, ("alloc", how, ag, target, minlen, maxlen, align))
            w = out[-1].split()
            assert w[0] == "alloc" and w[1] != "none", out
            got_ag, bno, length = int(w[1]), int(w[2]), int(w[3])
            assert minlen <= length <= maxlen and bno % align == 0, out
            if how == "exact":
                assert (got_ag, bno) == (ag, target), out
            if how == "near":
                assert abs(bno - target) < 64, out
            blocks = set(range(bno, bno + length))
            repair_clean(img)
            assert fdblocks(img) == before_sb - length
            after = agf(img, got_ag)
            if got_ag == ag:
                assert blocks <= before_free and not blocks & free_blocks(img, ag), out
                assert (after["freeblks"] + after["flcount"] + after["btreeblks"] ==
                        before_agf["freeblks"] + before_agf["flcount"] + before_agf["btreeblks"] - length)
            counters_agree(img)
            assert got_ag in watched, out
            made.append((got_ag, bno, length))
        for i, (ag, bno, length) in enumerate(reversed(made)):
            drive(img, ("dfree" if i % 2 else "free", ag, bno, length))
            repair_clean(img)
        counters_agree(img)
        for ag in watched:
            assert space_state(img, ag) == start[ag], f"AG {ag} free space differs from the start"
        mounted_back(img, name)
    return case


def unsatisfiable_changes_nothing():
    img = private_copy("xfs-v5")
    drive(img, ("fl-fix", 0))
    before = digest(img)
    used = min(r[0] + r[1] for r in records(img, "bno", 0))  # the block after a free extent is in use
    longest = agf(img, 0)["longest"]
    out = drive(img, ("alloc", "exact", 0, used, 1, 1), ("alloc", "size", 0, 0, longest + 1, longest + 1),
                ("alloc", "near", 0, 100, 100000, 100000), ("cancel", 0))
    assert out == ["alloc none"] * 3 + ["cancel ok"], out
    assert digest(img) == before, "a refused allocation or a cancelled transaction wrote something"


def double_free_refused():
    img = private_copy("xfs-v5")
    drive(img, ("fl-fix", 0))
    before = digest(img)
    recs = records(img, "bno", 0)
    s, n = next(r for r in recs if r[1] >= 4)
    for bno, length in [(s, n), (s + 1, 2), (s - 1, 2), (s + n - 1, 2)]:
        out = drive(img, ("free", 0, bno, length), ok=False)
        assert out[-1] == "free error -117", out
    assert digest(img) == before, "a refused free changed the filesystem"
    repair_clean(img)


def merges_on_both_sides():
    img = private_copy("xfs-v5")
    s, n = next(r for r in records(img, "bno", 0) if r[1] >= 64)
    a = s + 20
    assert drive(img, ("alloc", "exact", 0, a, 20, 20))[-1] == f"alloc 0 {a} 20"
    steps = [
        (("free", 0, a, 3), {(s, 23), (a + 20, s + n - a - 20)}),               # left merge
        (("dfree", 0, a + 15, 5), {(s, 23), (a + 15, s + n - a - 15)}),          # right merge
        (("free", 0, a + 8, 2), {(s, 23), (a + 8, 2), (a + 15, s + n - a - 15)}),  # no merge
        (("free", 0, a + 3, 5), {(s, 30), (a + 15, s + n - a - 15)}),            # both sides
        (("free", 0, a + 10, 5), {(s, n)}),                                      # both sides
    ]
    for cmd, want in steps:
        drive(img, cmd)
        repair_clean(img)
        got = {r for r in records(img, "bno", 0) if s <= r[0] < s + n}
        assert got == want, (cmd, sorted(got), sorted(want))
        counters_agree(img)
    mounted_back(img, "xfs-v5")


def quiet_ag(image):
    """An AG (not the first) whose btrees that the free list serves are
    single leaves with room to spare. Returning free-list blocks is deferred
    work whose own btree changes (a leaf split takes a block from the list, a
    join gives one) would move the list's length off the exact count; the
    kernel's fragmenting decides which AGs stay quiet, so the test looks."""
    roots = ("bnoroot", "cntroot") + (("rmaproot",) if has_rmapbt(image) else ())
    for ag in range(1, geometry(image)["agcount"]):
        shapes = [fields(xfs_db(image, f"agf {ag}", f"addr {r}", "p level numrecs")) for r in roots]
        if all(int(f["level"]) == 0 and int(f["numrecs"]) < 24 for f in shapes):
            return ag
    raise AssertionError("no AG with single-leaf free-space and reverse-mapping btrees")


def free_list_changes(name):
    """Lengthen, shorten and reset the AG free list; each state is one that
    xfs_repair accepts and the counters stay right."""
    def case():
        img = private_copy(name)
        ag = quiet_ag(img)
        need = int(drive(img, ("fl-fix", ag))[-1].split()[-1])
        start = space_state(img, ag)
        cases = [(("fl-grow", ag, 20), need + 20), (("fl-fix", ag), need), (("fl-take", ag, 3), need - 3),
                 (("fl-fix", ag), need)]
        for cmd, count in cases:
            out = drive(img, cmd)
            assert out[-1] == f"{cmd[0]} flcount {count}", (ag, out)
            assert agf(img, ag)["flcount"] == count
            repair_clean(img)
            counters_agree(img)
        assert space_state(img, ag) == start
        mounted_back(img, name)
        # A free list whose count disagrees with its indexes is reset and
        # filled again; its old blocks are leaked, as the warning says, until
        # xfs_repair gives them back.
        a = agf(img, ag)
        xfs_db(img, f"agf {ag}", f"write flcount {a['flcount'] + 1}", expert=True)
        p = subprocess.run([DRIVER, img, "fl-fix", str(ag)], capture_output=True, text=True)
        assert p.returncode == 0 and f"Reset corrupted AGFL on AG {ag}" in p.stderr, p.stdout + p.stderr
        a = agf(img, ag)
        assert a["flcount"] == need and records(img, "bno", ag)
        mounted_back(img, name, repair=False)
        run(["xfs_repair", "-f", img])
        repair_clean(img)
    return case


def drain_and_refill(name, seed):
    """An AG emptied through the library (its free-space btrees shrink to an
    empty root leaf: joins and removed roots) and refilled in a shuffled
    order (splits and new roots); the free space ends as it started."""
    def case():
        img = private_copy(name)
        start, levels = space_state(img, 0), agf(img, 0)
        ext = os.path.join(casetable.work_dir(), "extents")
        drive(img, ("drain", 0, ext))
        drained = agf(img, 0)
        assert drained["bnolevel"] == drained["cntlevel"] == 1 and records(img, "bno", 0) == []
        drive(img, ("refill", ext, seed))
        repair_clean(img)
        after = agf(img, 0)
        assert after["bnolevel"] == levels["bnolevel"] and after["cntlevel"] == levels["cntlevel"]
        assert space_state(img, 0) == start
        counters_agree(img)
        mounted_back(img, name)
    return case


def bulk_load(name):
    def case():
        img = private_copy(name)
        g = geometry(img)
        orig = fixture(name).image
        drive(img, *[("bulkload", ag) for ag in range(g["agcount"])])
        repair_clean(img)
        for ag in range(g["agcount"]):
            for root in ("bnoroot", "cntroot"):
                assert btdump_records(img, f"agf {ag}", root) == btdump_records(orig, f"agf {ag}", root)
                if agf(orig, ag)["bnolevel"] == 1 and agf(orig, ag)["cntlevel"] == 1:
                    # A one-leaf btree is rebuilt into the same block, header and all.
                    assert (xfs_db(img, f"agf {ag}", f"addr {root}", "btdump") ==
                            xfs_db(orig, f"agf {ag}", f"addr {root}", "btdump"))
        counters_agree(img)
        mounted_back(img, name)
    return case


def secondary_superblocks_rewritten(name):
    def case():
        img = private_copy(name)
        xfs_db(img, "sb 1", "write -d agblocks 1234", "sb 2",
               "write -d uuid 01234567-89ab-cdef-0123-456789abcdef", expert=True)
        p = subprocess.run(["xfs_repair", "-n", "-f", img], capture_output=True)
        assert p.returncode != 0, "the damaged copies went unnoticed"
        # The copies are written in batches of 16 AGs; a rewrite that went
        # well says nothing.
        p = subprocess.run([DRIVER, img, "secondary-sbs", ",", "sync-sb"], capture_output=True, text=True)
        assert (p.returncode, p.stdout, p.stderr) == (0, "secondary-sbs 0\nsync-sb 0\n", ""), (p.stdout, p.stderr)
        repair_clean(img)
        mounted_back(img, name)
    return case


def inodes_at_blocks():
    img = fixture("xfs-v5").image
    f = fields(xfs_db(img, "sb 0", "p inopblog"))
    log = int(f["inopblog"])
    first = records(img, "ino", 0)[0][0]
    chunk = first >> log
    per_chunk = 64 >> log
    cases = [((chunk, per_chunk), 2), ((chunk + 1, 1), 2), ((chunk - 1, 2), 1), ((chunk + per_chunk, 1), 0)]
    for (bno, n), want in cases:
        assert drive(img, ("inodes-at", 0, bno, n)) == [f"inodes-at 0 {want}"], (bno, n)


def counters_summed_from_headers():
    img = private_copy("xfs-v5")
    sb = {k: int(v) for k, v in fields(xfs_db(img, "sb 0", "p icount ifree fdblocks")).items()}
    out = drive(img, ("counters",))
    assert out == [f"counters 0 icount {sb['icount']} ifree {sb['ifree']} fdblocks {sb['fdblocks']}"], (out, sb)


def zero_extent(name):
    """A file's blocks zeroed on the device: exactly those bytes change."""
    def case():
        img = private_copy(name)
        g = geometry(img)
        s, n = next(r for r in records(img, "bno", 1) if r[1] >= 9)
        off = (g["agblocks"] + s + 1) * g["blocksize"]
        size = 7 * g["blocksize"]
        junk = os.urandom(size + 2 * g["blocksize"])
        with open(img, "r+b") as f:
            f.seek(off - g["blocksize"])
            f.write(junk)
        assert drive(img, ("zero", 1, s + 1, 7)) == ["zero 0"]
        with open(img, "rb") as f:
            f.seek(off - g["blocksize"])
            got = f.read(len(junk))
        bs = g["blocksize"]
        assert got[:bs] == junk[:bs] and got[bs + size:] == junk[bs + size:], "bytes outside the extent changed"
        assert got[bs:bs + size] == bytes(size), "the extent was not zeroed"
        repair_clean(img)
    return case


CASES = {}
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-ag32", "xfs-rmap"):
    CASES[f"walks_{_name}"] = walks_equal_xfs_db(_name)
for _name in ("xfs-v5", "xfs-1k", "xfs-64k", "xfs-v4", "xfs-v4-1k", "xfs-rmap"):
    CASES[f"alloc_free_{_name}"] = allocations_and_frees(_name)
    CASES[f"bulkload_{_name}"] = bulk_load(_name)
CASES["alloc_free_xfs-ag32"] = allocations_and_frees("xfs-ag32")
for _name in ("xfs-v5", "xfs-v4", "xfs-rmap"):
    CASES[f"freelist_{_name}"] = free_list_changes(_name)
    CASES[f"secondary_sb_{_name}"] = secondary_superblocks_rewritten(_name)
CASES["secondary_sb_xfs-ag32"] = secondary_superblocks_rewritten("xfs-ag32")
CASES.update({
    "drain_refill_v5": drain_and_refill("xfs-v5", 1),
    "drain_refill_1k": drain_and_refill("xfs-1k", 2),
    "drain_refill_v4_1k": drain_and_refill("xfs-v4-1k", 3),
    "drain_refill_rmap": drain_and_refill("xfs-rmap", 4),
    "unsatisfiable_changes_nothing": unsatisfiable_changes_nothing,
    "double_free_refused": double_free_refused,
    "merges_on_both_sides": merges_on_both_sides,
    "counters_summed": counters_summed_from_headers,
    "inodes_at_blocks": inodes_at_blocks,
    "zero_extent_v5": zero_extent("xfs-v5"),
    "zero_extent_64k": zero_extent("xfs-64k"),
})

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
