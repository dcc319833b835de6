#!/usr/bin/env python3
"""JFS imaging program on aggregates made by Debian's mkfs.jfs: empty ones,
one filled through a small qemu guest (jfs_guest.py), one larger than its
aggregate and a 33 GiB sparse one whose map has a level-0 control page
between its dmap pages. The bitmap's free blocks must equal what fsck.jfs
reports available, in number, and the blocks the dmap pages' persistent
maps call free, in place (read here, sharing no code with the module);
blocks past the map stay used; round trips onto random bytes must pass
fsck.jfs -n, give back every file and every block the map calls used (the
inline log and the fsck work area past the map too); damaged maps and
extent trees are refused with their messages."""
import os
import re
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import jfs_guest  # noqa: E402
import oracle  # noqa: E402

MIB = 1 << 20
BS = 4096
PROGRAM = "quorvalin.jfs"
DRIVER = casetable.driver("jfsclone.cpp")
BMAP_INODE = 0xB400       # aggregate inode 2, the block allocation map
AGGR_MAP_INODE = 0xB200   # aggregate inode 1, the aggregate inode map
XT_ROOT = 224


def _mkfs(image, staging, trash):
    fixtures.run(["mkfs.jfs", "-q", image])


def _mkfs_then_grow(image, staging, trash):
    _mkfs(image, staging, trash)
    with open(image, "r+b") as f:
        f.truncate(os.path.getsize(image) + MIB)


def _mkfs_filled(image, staging, trash):
    _mkfs(image, staging, trash)
    jfs_guest.populate(image, staging, trash)


EMPTY = fixtures.Recipe("jfs-empty", "jfs-empty", 64 * MIB, _mkfs)
SPARSE = fixtures.Recipe("jfs-sparse", "jfs-empty", 64 * MIB, _mkfs, prefill=False)
GROWN = fixtures.Recipe("jfs-grown", "jfs-empty", 48 * MIB, _mkfs_then_grow)
HUGE = fixtures.Recipe("jfs-33g", "jfs-empty", 33 << 30, _mkfs, prefill=False)
FILLED = fixtures.Recipe("jfs-filled", "jfs", 96 * MIB, _mkfs_filled, symlinks=True)


def fsck_clean(image):
    p = fixtures.run(["fsck.jfs", "-n", image])
    text = p.stdout.decode(errors="replace")
    if "Filesystem is clean" not in text:
        raise RuntimeError(f"fsck.jfs -n {image}:\n{text}")
    return text


def fsck_available_blocks(image):
    kb = int(re.search(r"(\d+) kilobytes are available for use", fsck_clean(image)).group(1))
    return kb * 1024 // BS


def _compare_in_guest(image, tree, work):
    want = {}
    for base, dirs, files in os.walk(tree):
        for name in dirs + files:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, tree)
            if os.path.islink(full):
                want[rel] = "-> " + os.readlink(full)
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    want[rel] = __import__("hashlib").md5(f.read()).hexdigest()
    have = jfs_guest.file_digests(image)
    return [f"{p}: expected {want.get(p)}, found {have.get(p)}"
            for p in sorted(set(want) | set(have)) if want.get(p) != have.get(p)]


# --- the block map, read here ------------------------------------------------------

XT_LEAF, XT_INTERNAL = 0x02, 0x04
DMAP_BLOCKS = 8192
PERSISTENT_MAP = 3072  # after the working map at 2048: 256 words, bit 31 first


def le32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def _xads(node, first, next_slot):
    for s in range(first, next_slot):
        b = node[16 * s:16 * s + 16]
        yield (b[3] << 32 | le32(b, 4), le32(b, 8) & 0xFFFFFF, b[11] << 32 | le32(b, 12))


def map_extents(f, depth=0):
    """(offset, length, address) of every extent of the block map's file,
    walking its extent tree from the aggregate inode (slots from 2)."""
    if depth > 8:
        raise AssertionError("the block map's extent tree is too deep")

    def walk(node, level):
        flags, nxt = node[0x10], struct.unpack_from("<h", node, 0x12)[0]
        for offset, length, address in _xads(node, 2, nxt):
            if flags & XT_LEAF:
                yield offset, length, address
            else:
                f.seek(address * BS)
                yield from walk(f.read(BS), level + 1)
    f.seek(BMAP_INODE)
    return list(walk(f.read(512)[XT_ROOT:], depth))


def dmap_used(image):
    """Bits of the whole device: blocks below the map's size as the dmap
    pages' persistent maps say (set = allocated), all others used."""
    with open(image, "rb") as f:
        total = f.seek(0, os.SEEK_END) // BS
        extents = map_extents(f)

        def page(n):
            for offset, length, address in extents:
                if offset <= n < offset + length:
                    f.seek((address + n - offset) * BS)
                    return f.read(BS)
            raise AssertionError(f"block map page {n} is in no extent")
        mapsize = struct.unpack_from("<q", page(0), 0)[0]
        bits = oracle.Bits(total, all_used=True)
        for i in range(-(-mapsize // DMAP_BLOCKS)):
            first = i * DMAP_BLOCKS
            # a level-0 page before every 1024 dmaps, a level-1 page before
            # every 1024 of those, after the control pages 0 to 3
            d = page((first >> 13) + (first >> 23) + (first >> 33) + 4)
            assert struct.unpack_from("<q", d, 8)[0] == first, f"dmap {i} starts elsewhere"
            count = min(DMAP_BLOCKS, mapsize - first)
            words = d[PERSISTENT_MAP:PERSISTENT_MAP + DMAP_BLOCKS // 8]
            if not any(words):
                bits.set_range(first, count, used=False)
                continue
            for w in range(0, -(-count // 32)):
                word = le32(words, 4 * w)
                if word == 0xFFFFFFFF:
                    continue
                for k in range(32 * w, min(32 * w + 32, count)):
                    if not word >> (31 - k % 32) & 1:
                        bits.set_range(first + k, 1, used=False)
    return bits


def _used(image):
    return dmap_used(image), BS


e2e.register_kind("jfs", fsck_clean, _compare_in_guest, _used)
e2e.register_kind("jfs-empty", fsck_clean, lambda image, tree, work: [], _used)


def _fixture(recipe):
    try:
        return fixtures.get(recipe)
    except jfs_guest.GuestUnavailable as e:
        raise casetable.Skip(str(e))


def mapsize(image):
    p = subprocess.run([DRIVER, image], capture_output=True, env=dict(os.environ, QV_DEBUG="2"))
    return int(re.search(r"dn\.mapsize = (\d+)", p.stderr.decode()).group(1))


def test_counts_against_fsck():
    """Free blocks in the bitmap = fsck.jfs's available blocks, and they are
    the blocks the persistent maps call free; totalblock covers the whole
    device and every block past the map is used."""
    for recipe in (EMPTY, GROWN, HUGE, FILLED):
        fx = _fixture(recipe)
        facts, bits = oracle.run_driver(DRIVER, fx.image)
        size = os.path.getsize(fx.image)
        assert facts["fs"] == "JFS" and facts["block_size"] == BS, facts
        assert facts["totalblock"] == size // BS and facts["device_size"] == size // BS * BS, facts
        free = fsck_available_blocks(fx.image)
        assert facts["totalblock"] - facts["usedblocks"] == free, (recipe.name, facts, free)
        end = mapsize(fx.image)
        tail = oracle.Bits(facts["totalblock"])
        tail.set_range(end, facts["totalblock"] - end)
        past = oracle.Bits(facts["totalblock"])
        past.data[:] = bytes(a & b for a, b in zip(bits.data, tail.data))
        oracle.assert_same(past, tail, f"{recipe.name} past dn_mapsize {end}")
        oracle.assert_same(bits, dmap_used(fx.image), recipe.name)


def _round_trip(recipe, road):
    def case():
        e2e.round_trip_fixture(PROGRAM, _fixture(recipe), road=road, work=casetable.work_dir())
    return case


# --- damaged aggregates -------------------------------------------------------

def map_page_address(image, page):
    """Byte address of a page of the block map (a leaf root, as mkfs.jfs
    writes it)."""
    with open(image, "rb") as f:
        f.seek(BMAP_INODE)
        inode = f.read(512)
    root = inode[XT_ROOT:]
    assert root[0x10] & 2, "the block map's tree root is not a leaf"
    for offset, length, address in _xads(root, 2, struct.unpack_from("<h", root, 0x12)[0]):
        if offset <= page < offset + length:
            return (address + page - offset) * BS
    raise KeyError(page)


def _put(path, offset, fmt, *values):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, *values))


def _cycle(path):
    """The map's tree root becomes an internal node whose child is a node
    naming itself as its own child."""
    node_block = 100  # free in every fixture: mkfs.jfs uses the low blocks only below 36
    xad = struct.pack("<BBBBIII", 0, 0, 0, 0, 0, 1, node_block)
    node = bytearray(BS)
    struct.pack_into("<BBh", node, 0x10, 0x04, 0, 3)
    node[32:48] = xad
    with open(path, "r+b") as f:
        f.seek(node_block * BS)
        f.write(node)
        f.seek(BMAP_INODE + XT_ROOT + 0x10)
        f.write(struct.pack("<BBh", 0x05, 0, 3))
        f.seek(BMAP_INODE + XT_ROOT + 32)
        f.write(xad)


def _shorten_map(path):
    """The map's leaf stops after page 4: the second dmap page (page 5) is
    no longer reachable."""
    root = BMAP_INODE + XT_ROOT + 32
    with open(path, "rb") as f:
        f.seek(root + 8)
        length = le32(f.read(4), 0)
    _put(path, root + 8, "<I", (length & ~0xFFFFFF) | 5)


# name: (damage(path, control page, first dmap page), messages)
REFUSALS = {
    "block_size": (lambda p, c, d: _put(p, 0x8010, "<i", 3000),
                   ["Maliciously invalid block size detected: 3000. Allowed: 512-65536 and power of 2"]),
    "inode_map_root_slots": (lambda p, c, d: _put(p, AGGR_MAP_INODE + XT_ROOT + 0x12, "<h", 19),
                             ["Damaged extent tree in the aggregate inode map"]),
    "block_map_root_slots": (lambda p, c, d: _put(p, BMAP_INODE + XT_ROOT + 0x12, "<h", 19),
                             ["Damaged btree", "ujfs_rwdaddr error."]),
    "block_map_cycle": (lambda p, c, d: _cycle(p), ["Damaged btree", "ujfs_rwdaddr error."]),
    "dmap_nblocks_large": (lambda p, c, d: _put(p, d, "<i", 8193),
                           ["ERROR: Invalid dmap nblocks detected: 8193. Allowed: 0-8192"]),
    "dmap_nblocks_negative": (lambda p, c, d: _put(p, d, "<i", -1),
                              ["ERROR: Invalid dmap nblocks detected: -1. Allowed: 0-8192"]),
    "mapsize_negative": (lambda p, c, d: _put(p, c, "<q", -1),
                         ["Maliciously large or negative dn_mapsize detected: -1"]),
    "free_above_mapsize": (lambda p, c, d: _put(p, c + 8, "<q", 1 << 20),
                           ["ERROR: Free blocks (1048576) greater than total blocks"]),
    "pages_shift": (lambda p, c, d: _put(p, c + 16, "<i", 40),
                    ["ERROR: Invalid log2 blocks per page detected: 40. Allowed: 0-3"]),
}


def _driver(image, env=None):
    p = subprocess.run([DRIVER, image], capture_output=True, env=dict(os.environ, **(env or {})))
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def test_refusals():
    fx = _fixture(SPARSE)
    control, dmap = map_page_address(fx.image, 0), map_page_address(fx.image, 4)
    jobs = {}
    for name, (damage, _) in REFUSALS.items():
        image = os.path.join(casetable.work_dir(), name + ".img")
        fixtures.copy_image(fx.image, image)
        damage(image, control, dmap)
        jobs[name] = image
    with ThreadPoolExecutor(len(jobs)) as pool:  # every fatal exit pauses
        results = dict(zip(jobs, pool.map(_driver, jobs.values())))
    failed = [f"{name}: status {rc}, expected {REFUSALS[name][1]} in\n{out[-1500:]}"
              for name, (rc, out) in results.items()
              if rc != 1 or not all(m in out for m in REFUSALS[name][1])]
    assert not failed, "\n".join(failed)


def test_unreachable_dmap_page():
    """A dmap page the map's tree does not reach: the walk stops there with a
    warning, the blocks before it are as before and all after stay used."""
    fx = _fixture(SPARSE)
    image = os.path.join(casetable.work_dir(), "short.img")
    fixtures.copy_image(fx.image, image)
    _shorten_map(image)
    rc, out = _driver(image)
    assert rc == 0 and "dmap page 5 is not in the block map; blocks from 8192 on are kept as used" in out, out
    _, whole = oracle.run_driver(DRIVER, fx.image)
    _, short = oracle.run_driver(DRIVER, image)
    expected = oracle.Bits(whole.total, all_used=True)
    expected.data[:8192 // 8] = whole.data[:8192 // 8]
    oracle.assert_same(short, expected, "after an unreachable dmap page")


def test_short_dmap_page():
    """A dmap page before the map's end that describes fewer than 8192
    blocks (0 would never end the walk, any other count would shift the
    next pages' bits onto the wrong blocks): the walk stops there with a
    warning, the blocks before it are as before and all after stay used.
    The last dmap page (page 5 here) may be shorter."""
    fx = _fixture(SPARSE)
    _, whole = oracle.run_driver(DRIVER, fx.image)
    for page, nblocks, kept_from in ((5, 0, 8192), (5, 1, 8192), (4, 8191, 0)):
        image = os.path.join(casetable.work_dir(), f"short{page}-{nblocks}.img")
        fixtures.copy_image(fx.image, image)
        _put(image, map_page_address(image, page), "<i", nblocks)
        rc, out = _driver(image)
        assert rc == 0 and (f"dmap page {page} describes {nblocks} blocks, not 8192; blocks from {kept_from} on "
                            "are kept as used") in out, out
        _, short = oracle.run_driver(DRIVER, image)
        expected = oracle.Bits(whole.total, all_used=True)
        expected.data[:kept_from // 8] = whole.data[:kept_from // 8]
        oracle.assert_same(short, expected, f"after dmap page {page} of {nblocks} blocks")


def test_read_only_source():
    """A source on a read-only mount (EROFS for any write access) is read
    and cloned like any other."""
    fx = _fixture(FILLED)
    work = casetable.work_dir()
    mnt = os.path.join(work, "ro")
    os.makedirs(mnt)
    fixtures.run(["mount", "-t", "tmpfs", "-o", "size=128m", "qv-jfs-ro", mnt])
    try:
        source = os.path.join(mnt, "source.img")
        fixtures.copy_image(fx.image, source)
        fixtures.run(["mount", "-o", "remount,ro", mnt])
        facts, bits = oracle.run_driver(DRIVER, source)
        _, expected = oracle.run_driver(DRIVER, fx.image)
        oracle.assert_same(bits, expected, "read-only source")
        image = os.path.join(work, "image.qv")
        fixtures.run([e2e.program_path(PROGRAM), "-c", "-s", source, "-O", image, "-L",
                      os.path.join(work, "clone.log"), "-q"])
        fixtures.run([e2e.program_path("quorvalin.chkimg"), "-s", image, "-L", os.path.join(work, "check.log")])
    finally:
        subprocess.run(["umount", mnt], capture_output=True)


CASES = {
    "counts_against_fsck": test_counts_against_fsck,
    "read_only_source": test_read_only_source,
    "round_trip_filled_loop": _round_trip(FILLED, "loop"),
    "round_trip_filled_file": _round_trip(FILLED, "file"),
    "round_trip_empty_pipe": _round_trip(EMPTY, "pipe"),
    "round_trip_grown_device": _round_trip(GROWN, "device"),
    "refusals": test_refusals,
    "refuse_other_filesystem": lambda: e2e.refuses_other_filesystem(
        PROGRAM, casetable.work_dir(), ["jfsclone.cpp: {source} holds no JFS file system: its super block lacks the "
                                        "magic JFS1.\n"], ["Maliciously invalid block size"]),
    "unreachable_dmap_page": test_unreachable_dmap_page,
    "short_dmap_page": test_short_dmap_page,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
