#!/usr/bin/env python3
"""End-to-end cases of quorvalin.xfs on filesystems made by Debian's
mkfs.xfs: the used-block bitmap equals an oracle built from xfs_db's own
block walk, clones come back intact (xfs_repair -n clean, every file equal,
every block the walk calls used equal, the log included) by every road,
the domain map names exactly the walk's used blocks, damaged free-space
metadata never frees a used block nor aborts, and sources whose metadata
is not the whole truth are refused.
"""
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import casetable
import e2e
import fixtures
import oracle
from fixtures import Recipe, run

PROGRAM = "quorvalin.xfs"
DRIVER = casetable.driver("xfsclone.cpp")
SMALL_FS_ENV = {"TEST_DIR": "1", "TEST_DEV": "1", "QA_CHECK_FS": "1"}
FREE_TYPES = {"free1", "free2", "freelist"}


# --- reading a filesystem with xfs_db ------------------------------------------

def xfs_db(image, *commands, expert=False):
    args = ["xfs_db", "-x" if expert else "-r"]
    for c in commands:
        args += ["-c", c]
    return run(args + [image]).stdout.decode(errors="replace")


def fields(text):
    out = {}
    for line in text.splitlines():
        key, sep, value = line.partition(" = ")
        if sep:
            out[key.strip()] = value.strip()
    return out


def geometry(image):
    f = fields(xfs_db(image, "sb 0", "p blocksize dblocks agblocks agcount agblklog versionnum"))
    return {k: int(v, 0) for k, v in f.items()}


def used_oracle(image):
    """Bits of every block xfs_db's block walk does not call free."""
    g = geometry(image)
    bits = oracle.Bits(g["dblocks"], all_used=True)
    cmds = ["blockget -n"]
    for ag in range(g["agcount"]):
        length = min(g["agblocks"], g["dblocks"] - ag * g["agblocks"])
        cmds += [f"fsblock {ag << g['agblklog']}", f"blockuse -c {length}"]
    for m in re.finditer(r"block \d+ \((\d+)/(\d+)\) type (\S+)", xfs_db(image, *cmds)):
        if m.group(3) in FREE_TYPES:
            bits.set_range(int(m.group(1)) * g["agblocks"] + int(m.group(2)), 1, used=False)
    return bits


def free_count(image):
    """Blocks the AG headers call free: free extents plus free-list blocks."""
    total = 0
    for ag in range(geometry(image)["agcount"]):
        f = fields(xfs_db(image, f"agf {ag}", "p freeblks flcount"))
        total += int(f["freeblks"]) + int(f["flcount"])
    return total


# --- kind: checker and file comparison ------------------------------------------

def _check(image):
    run(["xfs_repair", "-n", "-f", image])


def _is_v5(image):
    return geometry(image)["versionnum"] & 0xF == 5


def _extract_v4(image, tree, work):
    """Files of a filesystem this kernel cannot mount, read block by block
    through xfs_db's mappings."""
    g = geometry(image)
    out = os.path.join(work, "extracted")
    with open(image, "rb") as dev:
        for rel in e2e.tree_files(tree):
            text = xfs_db(image, f"path /{rel}", "p core.size", "bmap")
            size = int(fields(text)["core.size"])
            data = bytearray(size)
            for m in re.finditer(r"offset (\d+) startblock \d+ \((\d+)/(\d+)\) count (\d+)", text):
                off, ag, agb, count = map(int, m.groups())
                dev.seek((ag * g["agblocks"] + agb) * g["blocksize"])
                chunk = dev.read(count * g["blocksize"])
                start = off * g["blocksize"]
                data[start:start + len(chunk)] = chunk[:max(0, size - start)]
            path = os.path.join(out, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(bytes(data[:size]))
    problems = []
    for rel in e2e.tree_files(tree):
        if e2e.sha256_file(os.path.join(tree, rel)) != e2e.sha256_file(os.path.join(out, rel)):
            problems.append(f"content differs: {rel}")
    return problems


def _compare(image, tree, work):
    if not _is_v5(image):
        return _extract_v4(image, tree, work)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    run(["mount", "-o", "loop,ro", image, mnt])
    try:
        return e2e.compare_trees(tree, mnt)
    finally:
        subprocess.run(["umount", mnt], capture_output=True)


e2e.register_kind("xfs", _check, _compare, lambda image: (used_oracle(image), geometry(image)["blocksize"]))


# --- fixtures ---------------------------------------------------------------------

def _mkfs(image, *options):
    run(["mkfs.xfs", "-q", "-f", *options, image], env_extra=SMALL_FS_ENV)


def _fragment(mnt, staging, blocksize, blocks):
    """A file of one-block mappings with a hole after each: a block-mapping
    btree, and as many one-block free extents in its AG. The holes are
    punched out of one allocation, so the count does not hang on where the
    kernel happens to place blocks (two files allocated in turn drifted
    apart under load and left a few dozen mappings)."""
    path = os.path.join(mnt, "frag")
    fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
    try:
        os.posix_fallocate(fd, 0, 2 * blocks * blocksize)
        for i in range(blocks):
            _punch_hole(fd, (2 * i + 1) * blocksize, blocksize)
    finally:
        os.close(fd)
    with open(os.path.join(staging, "frag"), "wb") as f:
        f.truncate(2 * blocks * blocksize)


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]


def _punch_hole(fd, offset, length):
    falloc_keep_size_punch_hole = 0x01 | 0x02
    if _libc.fallocate(fd, falloc_keep_size_punch_hole, offset, length) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def mounted_maker(*options, fragment=0, reflink=False, dirty=False):
    """mkfs.xfs, then the tree copied in through a loop mount, the trash
    deleted, optionally a fragmented file, a reflinked clone with one block
    overwritten, or a log left dirty by a forced shutdown."""
    def make(image, staging, trash):
        _mkfs(image, *options)
        mnt = tempfile.mkdtemp(prefix="qv-xfs-mnt.")
        run(["mount", "-o", "loop", image, mnt])
        try:
            with fixtures.writes_checked(mnt):
                for entry in os.listdir(staging):
                    src, dst = os.path.join(staging, entry), os.path.join(mnt, entry)
                    if os.path.isdir(src) and not os.path.islink(src):
                        shutil.copytree(src, dst, symlinks=True)
                    else:
                        shutil.copy2(src, dst, follow_symlinks=False)
                for rel in trash:
                    os.unlink(os.path.join(mnt, rel))
                if trash:
                    os.rmdir(os.path.join(mnt, "trash"))
                blocksize = os.statvfs(mnt).f_bsize
                if fragment:
                    _fragment(mnt, staging, blocksize, fragment)
                if reflink:
                    src = os.path.join(mnt, "docs", "readme.txt")
                    run(["cp", "--reflink=always", src, os.path.join(mnt, "clone")])
                    with open(os.path.join(mnt, "clone"), "r+b") as f:
                        f.write(b"overwrit")
                    shutil.copy2(os.path.join(mnt, "clone"), os.path.join(staging, "clone"))
            if dirty:
                os.sync()  # everything but the last file reaches its place
                data = random.Random(9).randbytes(4 << 20)
                with open(os.path.join(mnt, "journalled"), "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                with open(os.path.join(staging, "journalled"), "wb") as f:
                    f.write(data)
                run(["xfs_io", "-x", "-c", "shutdown", mnt])
            os.sync()
        finally:
            run(["umount", mnt])
            os.rmdir(mnt)
    return make


def proto_maker(*options):
    """mkfs.xfs filling the filesystem from a protofile (this kernel cannot
    mount version 4 filesystems)."""
    def make(image, staging, trash):
        lines = ["/dev/null", "0 0", "d--755 0 0"]
        # A protofile names entries by whitespace-separated words: names
        # with blanks cannot go in, so they leave the expected tree too.
        for base, dirs, files in os.walk(staging, topdown=False):
            for name in dirs + files:
                if any(c.isspace() for c in name):
                    full = os.path.join(base, name)
                    if os.path.isdir(full) and not os.path.islink(full):
                        shutil.rmtree(full)
                    else:
                        os.unlink(full)

        def walk(rel, depth):
            for name in sorted(os.listdir(os.path.join(staging, rel))):
                r = os.path.join(rel, name)
                full = os.path.join(staging, r)
                pad = " " * depth
                if r in trash:
                    continue
                if os.path.islink(full):
                    lines.append(f"{pad}{name} l--777 0 0 {os.readlink(full)}")
                elif os.path.isdir(full):
                    lines.append(f"{pad}{name} d--755 0 0")
                    walk(r, depth + 1)
                    lines.append(f"{pad}$")
                else:
                    lines.append(f"{pad}{name} ---644 0 0 {full}")
        walk("", 1)
        lines.append("$")
        proto = image + ".proto"
        with open(proto, "w") as f:
            f.write("\n".join(lines) + "\n")
        _mkfs(image, *options, "-p", proto)
        os.unlink(proto)
    return make


MIB = 1 << 20
RECIPES = {r.name: r for r in [
    Recipe("xfs-v5", "xfs", 96 * MIB, mounted_maker(fragment=1500), bulk=300, symlinks=True),
    Recipe("xfs-1k", "xfs", 96 * MIB, mounted_maker("-b", "size=1024", fragment=3000), bulk=300, symlinks=True),
    Recipe("xfs-64k", "xfs", 256 * MIB, mounted_maker("-b", "size=65536"), bulk=100, symlinks=True),
    Recipe("xfs-4ks", "xfs", 96 * MIB, mounted_maker("-s", "size=4096", fragment=1000), bulk=200, symlinks=True),
    Recipe("xfs-rmap", "xfs", 96 * MIB, mounted_maker("-m", "rmapbt=1,reflink=1", fragment=1000, reflink=True),
           bulk=200, symlinks=True),
    Recipe("xfs-minimal", "xfs", 96 * MIB,
           mounted_maker("-m", "finobt=0,reflink=0,inobtcount=0,bigtime=0", "-i", "sparse=0", fragment=500),
           bulk=200, symlinks=True),
    Recipe("xfs-ag32", "xfs", 544 * MIB, mounted_maker("-d", "agcount=32"), bulk=400, prefill=False),
    Recipe("xfs-short-ag", "xfs", 57 * MIB, mounted_maker("-d", "agsize=20m"), bulk=50),
    Recipe("xfs-v4", "xfs", 96 * MIB, proto_maker("-m", "crc=0"), bulk=200, symlinks=True),
    Recipe("xfs-v4-1k", "xfs", 96 * MIB, proto_maker("-m", "crc=0", "-b", "size=1024", "-d", "agcount=6"),
           bulk=200),
    Recipe("xfs-v4-4ks", "xfs", 96 * MIB, proto_maker("-m", "crc=0", "-s", "size=4096"), bulk=100),
    Recipe("xfs-dirty", "xfs", 96 * MIB, mounted_maker(dirty=True), bulk=20),
]}


def fixture(name):
    return fixtures.get(RECIPES[name])


def private_copy(name):
    dst = os.path.join(casetable.work_dir(), name + ".img")
    fixtures.copy_image(fixture(name).image, dst)
    return dst


# --- cases --------------------------------------------------------------------------

def bitmap_matches_oracle(name):
    def case():
        fx = fixture(name)
        facts, bits = oracle.run_driver(DRIVER, fx.image)
        g = geometry(fx.image)
        assert facts["fs"] == "XFS" and facts["block_size"] == g["blocksize"], facts
        assert facts["totalblock"] == g["dblocks"], facts
        oracle.assert_same(bits, used_oracle(fx.image), name)
        assert g["dblocks"] - bits.count() == free_count(fx.image)
    return case


def round_trip(name, road, clone_args=()):
    def case():
        e2e.round_trip_fixture(PROGRAM, fixture(name), road, work=casetable.work_dir(), clone_args=clone_args)
    return case


def domain_map_marks_the_used_blocks():
    """The map's used ranges are the blocks xfs_db's walk calls used, no
    more and no fewer."""
    fx = fixture("xfs-v5")
    work = casetable.work_dir()
    out = os.path.join(work, "domain.map")
    run([casetable.program(PROGRAM), "-D", "-s", fx.image, "-O", out, "-L", os.path.join(work, "d.log"), "-q"])
    _, bits = oracle.run_driver(DRIVER, fx.image)
    g = geometry(fx.image)
    mapped = oracle.domain_bits(out, g["blocksize"], g["dblocks"])
    assert mapped.count() == bits.count(), (mapped.count(), bits.count())
    oracle.assert_same(mapped, used_oracle(fx.image), "domain map")


def refused(make_source, message, code=1):
    def case():
        src = make_source()
        p = e2e.try_clone(PROGRAM, src, casetable.work_dir())
        log = open(os.path.join(casetable.work_dir(), "try.log"), errors="replace").read()
        assert p.returncode == code, (p.returncode, p.stderr, log)
        assert message in log, log
    return case


def _xfs_db_write(name, *commands):
    def make():
        img = private_copy(name)
        xfs_db(img, *commands, expert=True)
        return img
    return make


def _zeros():
    img = os.path.join(casetable.work_dir(), "zeros.img")
    with open(img, "wb") as f:
        f.truncate(64 * MIB)
    return img


def _external_log():
    work = casetable.work_dir()
    img, log = os.path.join(work, "data.img"), os.path.join(work, "log.img")
    for p in (img, log):
        with open(p, "wb") as f:
            f.truncate(64 * MIB)
    _mkfs(img, "-l", f"logdev={log},size=2000b")
    return img


def _realtime():
    work = casetable.work_dir()
    img, rt = os.path.join(work, "data.img"), os.path.join(work, "rt.img")
    for p in (img, rt):
        with open(p, "wb") as f:
            f.truncate(64 * MIB)
    _mkfs(img, "-m", "reflink=0", "-r", f"rtdev={rt}")
    return img


def dirty_log_with_ignore_option_keeps_every_logged_block():
    """With -I the clone goes ahead with every block; after restore and log
    replay every file reads back whole, the one only the log knew included."""
    fx = fixture("xfs-dirty")
    work = casetable.work_dir()
    facts, bits = oracle.run_driver(DRIVER, fx.image, {"QV_IGNORE_FSCHK": "1"})
    assert bits.count() == facts["totalblock"], (bits.count(), facts["totalblock"])
    target = os.path.join(work, "target.img")
    fixtures.fill_random(target, os.path.getsize(fx.image), 3)
    e2e.copy_through(PROGRAM, fx.image, target, "file", work, ("-I",))
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    run(["mount", "-o", "loop", target, mnt])  # replays the log
    try:
        problems = e2e.compare_trees(fx.tree, mnt)
    finally:
        subprocess.run(["umount", mnt], capture_output=True)
    assert not problems, problems


def damaged(name, *commands, keep_equal=False):
    """Free-space metadata damaged with xfs_db: the clone must not abort and
    must keep every block the intact filesystem uses."""
    def case():
        intact = fixture(name).image
        img = private_copy(name)
        xfs_db(img, *commands, expert=True)
        _, bits = oracle.run_driver(DRIVER, img)
        want = used_oracle(intact)
        lost = [b for b in range(want.total) if want.test(b) and not bits.test(b)]
        assert not lost, f"{len(lost)} used blocks marked free, first {lost[:10]}"
        if keep_equal:
            oracle.assert_same(bits, used_oracle(img), "repair-clean damage")
    return case


def agfl_entry(name, value):
    """A live free-list entry replaced (version 4 has no checksum to fail):
    that entry stays used, the others are still cleared."""
    def case():
        img = private_copy(name)
        first = int(fields(xfs_db(img, "agf 0", "p flfirst"))["flfirst"])
        xfs_db(img, "agfl 0", f"write bno[{first}] {value}", expert=True)
        _, bits = oracle.run_driver(DRIVER, img)
        want = used_oracle(fixture(name).image)
        lost = [b for b in range(want.total) if want.test(b) and not bits.test(b)]
        assert not lost, f"{len(lost)} used blocks marked free, first {lost[:10]}"
        assert bits.count() == want.count() + 1, (bits.count(), want.count())
    return case


def agfl_entry_past_short_last_ag():
    """The last AG's AGF claims the full AG length and a free-list entry
    lies past the filesystem's end: the entry stays used, the clone goes on."""
    name = "xfs-short-ag"
    img = private_copy(name)
    g = geometry(img)
    last = g["agcount"] - 1
    assert g["dblocks"] - last * g["agblocks"] < g["agblocks"] - 1
    first = int(fields(xfs_db(img, f"agf {last}", "p flfirst"))["flfirst"])
    xfs_db(img, f"agf {last}", f"write length {g['agblocks']}", f"agfl {last}",
           f"write bno[{first}] {g['agblocks'] - 1}", expert=True)
    _, bits = oracle.run_driver(DRIVER, img)
    want = used_oracle(fixture(name).image)
    lost = [b for b in range(want.total) if want.test(b) and not bits.test(b)]
    assert not lost, f"{len(lost)} used blocks marked free, first {lost[:10]}"
    assert bits.count() == want.count() + 1, (bits.count(), want.count())


CASES = {}
for _name in RECIPES:
    if _name != "xfs-dirty":
        CASES[f"bitmap_{_name}"] = bitmap_matches_oracle(_name)
CASES.update({
    "roundtrip_v5_file": round_trip("xfs-v5", "file"),
    "roundtrip_1k_pipe": round_trip("xfs-1k", "pipe"),
    "roundtrip_rmap_device": round_trip("xfs-rmap", "device"),
    "roundtrip_4ks_loop": round_trip("xfs-4ks", "loop"),
    "roundtrip_v4_stdout": round_trip("xfs-v4", "stdout"),
    "roundtrip_v4_1k_file": round_trip("xfs-v4-1k", "file"),
    "roundtrip_64k_file": round_trip("xfs-64k", "file"),
    "domain_map": domain_map_marks_the_used_blocks,
    "refuse_not_xfs": refused(_zeros, "has no XFS superblock"),
    "refuse_external_log": refused(_external_log, "has an external log"),
    "refuse_realtime": refused(_realtime, "failed to initialize"),
    "refuse_inprogress": refused(_xfs_db_write("xfs-v5", "sb 0", "write inprogress 1"), "Aborting(inprogress)"),
    "refuse_needsrepair": refused(_xfs_db_write("xfs-v5", "sb 0", "write features_incompat 0x1b"),
                                  "is marked as needing repair"),
    "refuse_unknown_incompat": refused(_xfs_db_write("xfs-v5", "sb 0", "write -d features_incompat 0x200b"),
                                       "unknown incompatible features (0x2000)"),
    "refuse_dirty_log": refused(lambda: fixture("xfs-dirty").image, "has a log that is not clean"),
    "refuse_log_too_large": refused(_xfs_db_write("xfs-v5", "sb 0", "write logblocks 0x20000000"),
                                    "log size or place out of range"),
    "refuse_log_outside": refused(_xfs_db_write("xfs-v5", "sb 0", "write logstart 0xffffffff00"),
                                  "log size or place out of range"),
    "refuse_bad_geometry": refused(_xfs_db_write("xfs-v5", "sb 0", "write -d agcount 9"),
                                   "superblock geometry is inconsistent"),
    "dirty_log_ignored_with_option": dirty_log_with_ignore_option_keeps_every_logged_block,
    "damage_agf_seqno": damaged("xfs-v5", "agf 1", "write -d seqno 2"),
    "damage_agf_seqno_v4": damaged("xfs-v4", "agf 1", "write seqno 0"),
    "damage_record_past_ag_end": damaged("xfs-short-ag", "agf 1", "addr bnoroot", "write -d recs[1].blockcount 9000"),
    "damage_record_past_ag_end_v4": damaged("xfs-v4", "agf 2", "addr bnoroot", "write recs[1].blockcount 9000"),
    "damage_agfl_count_mismatch": damaged("xfs-v5", "agf 3", "write flcount 1"),
    "damage_agfl_bad_index": damaged("xfs-v5", "agf 0", "write -d flfirst 500"),
    "damage_agfl_entry_outside_ag_v4": agfl_entry("xfs-v4", 0xFFFFFFFF),
    "damage_agfl_entry_header_v4": agfl_entry("xfs-v4", 0),
    "damage_agfl_entry_past_last_ag": agfl_entry_past_short_last_ag,
    "agfl_wrapped_is_followed": damaged("xfs-short-ag", "agfl 0", "write bno[117] 6", "write bno[118] 7",
                                        "write bno[0] 8", "write bno[1] 9", "write bno[2] 0xffffffff",
                                        "write bno[3] 0xffffffff", "write bno[4] 0xffffffff", "agf 0",
                                        "write flfirst 117", "write fllast 1", keep_equal=True),
    "damage_bnobt_level": damaged("xfs-1k", "agf 0", "write -d bnolevel 5"),
    "damage_btree_block_crc": damaged("xfs-1k", "agf 0", "addr bnoroot", "write -d numrecs 1"),
    "damage_btree_level_v4": damaged("xfs-v4-1k", "agf 0", "addr bnoroot", "write level 1",
                                                "write ptrs[1] 99999"),
})


if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
