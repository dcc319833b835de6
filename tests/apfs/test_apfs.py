#!/usr/bin/env python3
"""APFS imaging program on containers made by Debian's mkapfs (no kernel
driver here, so containers stay empty of files), whose objects outside the
checkpoint areas are then moved apart so that allocation is not one run:
the bitmap must free exactly the blocks the space manager's chunk bitmaps
free (read here, sharing no code with the module), a round trip onto random
bytes must satisfy apfsck and bring back every block the space manager
calls used, and damaged space-manager metadata must be refused with its
message."""
import hashlib
import inspect
import os
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

import casetable
import e2e
import fixtures
import oracle

MIB = 1 << 20
BS = 4096
PROGRAM = "quorvalin.apfs"
DRIVER = casetable.driver("apfsclone.cpp")


def le32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def le64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def fletcher64(block):
    """An object's checksum: over everything but the checksum itself."""
    lo = hi = 0
    for (w,) in struct.iter_unpack("<I", block[8:]):
        lo = (lo + w) % 0xFFFFFFFF
        hi = (hi + lo) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((lo + hi) % 0xFFFFFFFF)
    return (0xFFFFFFFF - ((lo + c1) % 0xFFFFFFFF)) << 32 | c1


TYPE_NX, TYPE_CPM, TYPE_SPACEMAN, TYPE_CIB, TYPE_CAB = 0x80000001, 0x4000000C, 0x80000005, 0x40000007, 0x40000008
# nx super block fields; object map (om_tree_oid); volume super block
# (omap, root tree, extent-reference tree, snapshot-metadata tree)
NX_OMAP, NX_FS0 = 0xA0, 0xB8
OM_TREE = 48
APSB_OMAP, APSB_ROOT, APSB_EXTENTREF, APSB_SNAP_META = 128, 136, 144, 152


class Container:
    """The objects of a container found from its newest checkpoint."""

    def __init__(self, image):
        self.f = open(image, "rb")
        nx = self.block(0)
        self.block_count = le64(nx, 0x28)
        base, blocks = le64(nx, 0x70), le32(nx, 0x68)
        descs = [(b, self.block(b)) for b in range(base, base + blocks)]
        valid = [(b, o) for b, o in descs if le64(o, 0) == fletcher64(o)]
        self.xid = max(le64(o, 0x10) for b, o in valid if le32(o, 0x18) == TYPE_NX)
        self.nx_copies = [0] + [b for b, o in valid if le32(o, 0x18) == TYPE_NX and le64(o, 0x10) == self.xid]
        self.nx = self.block(self.nx_copies[-1])
        maps = [o for b, o in valid if le32(o, 0x18) == TYPE_CPM and le64(o, 0x10) == self.xid]
        spaceman = next((o, 0x28 + 40 * i) for o in maps for i in range(le32(o, 0x24))
                        if le32(o, 0x28 + 40 * i) == TYPE_SPACEMAN)
        cpm, m = spaceman
        self.f.seek(le64(cpm, m + 32) * BS)
        self.spaceman = self.f.read(le32(cpm, m + 8))

    def block(self, n):
        self.f.seek(n * BS)
        return bytearray(self.f.read(BS))

    def chunk_info_blocks(self):
        """Block numbers of the main device's chunk-info blocks, through the
        chunk-info address blocks when there are any."""
        sm = self.spaceman
        cibs, cabs, array = le32(sm, 0x30 + 16), le32(sm, 0x30 + 20), le32(sm, 0x30 + 32)
        if not cabs:
            return [le64(sm, array + 8 * i) for i in range(cibs)]
        out = []
        for i in range(cabs):
            cab = self.block(le64(sm, array + 8 * i))
            assert le32(cab, 0x18) == TYPE_CAB, hex(le32(cab, 0x18))
            out += [le64(cab, 40 + 8 * j) for j in range(le32(cab, 36))]
        return out

    def chunks(self):
        """(first block, block count, free count, bitmap block or 0) per chunk."""
        for n in self.chunk_info_blocks():
            cib = self.block(n)
            assert le32(cib, 0x18) == TYPE_CIB, hex(le32(cib, 0x18))
            for j in range(le32(cib, 0x24)):
                at = 0x28 + 32 * j
                yield le64(cib, at + 8), le32(cib, at + 16), le32(cib, at + 20), le64(cib, at + 24)


def spaceman_used(image):
    """Bits of the blocks the space manager calls used: a chunk's bitmap
    (bit set = used), a chunk without one wholly free only when its free
    count says so; blocks no chunk describes stay used."""
    c = Container(image)
    bits = oracle.Bits(c.block_count, all_used=True)
    for first, count, free, bitmap in c.chunks():
        if not bitmap:
            if free == count:
                bits.set_range(first, count, used=False)
            continue
        data = c.block(bitmap)
        for i in range(count):
            if not data[i >> 3] >> (i & 7) & 1:
                bits.set_range(first + i, 1, used=False)
    return bits


def _omap_paddr_at(node, oid):
    """Offset of oid's physical address in a one-node omap tree (fixed-size
    keys and values; a root node ends in 40 bytes of tree information)."""
    flags, _, nkeys = struct.unpack_from("<HHI", node, 32)
    toc, toc_len = struct.unpack_from("<HH", node, 40)
    keys, end = 56 + toc + toc_len, BS - (40 if flags & 1 else 0)
    for i in range(nkeys):
        k, v = struct.unpack_from("<HH", node, 56 + toc + 4 * i)
        if le64(node, keys + k) == oid:
            return end - v + 8
    raise KeyError(oid)


# where scatter_objects moves the container's objects, in order: the
# container's object map and its tree, the volume super block, the volume's
# object map and its tree, the root tree, the extent-reference tree and the
# snapshot-metadata tree. Runs that start and end inside a byte, a lone
# block after a wholly free byte, the first chunk's last block.
SCATTER = (5970, 6000, 6007, 6008, 9000, 12345, 20010, 32767)


def scatter_objects(image):
    """Moves the objects mkapfs writes in one run (all but the checkpoint
    areas and the space manager's own blocks) to SCATTER, rewriting every
    reference, checksum and the chunk bitmap. Their old blocks become free
    and keep their bytes."""
    c = Container(image)
    om_b = le64(c.nx, NX_OMAP)
    om = c.block(om_b)
    ctree_b = le64(om, OM_TREE)
    ctree = c.block(ctree_b)
    vsb_at = _omap_paddr_at(ctree, le64(c.nx, NX_FS0))
    vsb_b = le64(ctree, vsb_at)
    vsb = c.block(vsb_b)
    vom_b = le64(vsb, APSB_OMAP)
    vom = c.block(vom_b)
    vtree_b = le64(vom, OM_TREE)
    vtree = c.block(vtree_b)
    root_at = _omap_paddr_at(vtree, le64(vsb, APSB_ROOT))
    old = [om_b, ctree_b, le64(ctree, vsb_at), vom_b, vtree_b, le64(vtree, root_at),
           le64(vsb, APSB_EXTENTREF), le64(vsb, APSB_SNAP_META)]
    move = dict(zip(old, SCATTER))
    (first, count, _, bitmap_b), = [ch for ch in c.chunks() if ch[0] == 0]
    bitmap = c.block(bitmap_b)
    for b in SCATTER:
        assert b < count and not bitmap[b >> 3] >> (b & 7) & 1, f"block {b} is not free"
    objects = {b: c.block(b) for b in old}
    struct.pack_into("<Q", objects[om_b], OM_TREE, move[ctree_b])
    struct.pack_into("<Q", objects[ctree_b], vsb_at, move[vsb_b])
    for field in (APSB_OMAP, APSB_EXTENTREF, APSB_SNAP_META):
        struct.pack_into("<Q", objects[vsb_b], field, move[le64(vsb, field)])
    struct.pack_into("<Q", objects[vom_b], OM_TREE, move[vtree_b])
    struct.pack_into("<Q", objects[vtree_b], root_at, move[le64(vtree, root_at)])
    for b in old:
        bitmap[b >> 3] &= ~(1 << (b & 7)) & 0xFF
        bitmap[move[b] >> 3] |= 1 << (move[b] & 7)
    writes = {bitmap_b: bitmap}
    for b in c.nx_copies:
        nx = c.block(b)
        struct.pack_into("<Q", nx, NX_OMAP, move[om_b])
        writes[b] = nx
    for b, obj in objects.items():
        if le64(obj, 8) == b:  # a physical object is named by its address
            struct.pack_into("<Q", obj, 8, move[b])
        writes[move[b]] = obj
    c.f.close()
    with open(image, "r+b") as f:
        for b, data in writes.items():
            if b != bitmap_b:
                struct.pack_into("<Q", data, 0, fletcher64(data))
            f.seek(b * BS)
            f.write(data)


def _maker(scatter_source_digest):
    """mkapfs, then the objects moved apart; the digest of scatter_objects
    keys the fixture cache."""
    def make(image, staging, trash):
        fixtures.run(["mkapfs", "-L", "QV", image])
        scatter_objects(image)
        fixtures.run(["apfsck", image])
    return make


_mkapfs = _maker(hashlib.sha256(inspect.getsource(scatter_objects).encode()).hexdigest()[:16])
# 512 MiB: four chunks, the first with an allocation bitmap, three wholly
# free without one. 128 MiB sparse: one chunk, cheap to copy and damage.
BIG = fixtures.Recipe("apfs-512m", "apfs", 512 * MIB, _mkapfs)
SMALL = fixtures.Recipe("apfs-128m", "apfs", 128 * MIB, _mkapfs, prefill=False)


def _apfs_check(image):
    fixtures.run(["apfsck", image])


e2e.register_kind("apfs", _apfs_check, lambda image, tree, work: [], lambda image: (spaceman_used(image), BS))


def layout(image):
    """Byte offsets of the objects the module reads: the block-0 super
    block's copy in the checkpoint area, the space manager, its first
    chunk-info block."""
    with open(image, "rb") as f:
        data = f.read(BS)
        nx = data
        base, blocks = le64(nx, 0x70), le32(nx, 0x68)
        spaceman_oid = le64(nx, 0x98)
        out = {"nx_xid": le64(nx, 0x10), "nx_type": le32(nx, 0x18), "block_count": le64(nx, 0x28)}
        cpm = None
        for b in range(base, base + blocks):
            f.seek(b * BS)
            obj = f.read(BS)
            if le32(obj, 0x18) == out["nx_type"] and le64(obj, 0x10) == out["nx_xid"]:
                out["nx_copy"] = b * BS
            if le32(obj, 0x18) == 0x4000000C and (cpm is None or le64(obj, 0x10) > le64(cpm, 0x10)):
                cpm = obj
        for i in range(le32(cpm, 0x24)):
            m = 0x28 + 40 * i
            if le64(cpm, m + 24) == spaceman_oid and le32(cpm, m) == 0x80000005:
                out["spaceman"] = le64(cpm, m + 32) * BS
                out["spaceman_size"] = le32(cpm, m + 8)
        f.seek(out["spaceman"])
        sm = f.read(out["spaceman_size"])
        out["free"] = le64(sm, 0x30 + 24) + le64(sm, 0x60 + 24)
        out["addr_offset"] = le32(sm, 0x30 + 32)
        out["cib"] = le64(sm, out["addr_offset"]) * BS
    return out


def test_free_count_agrees():
    """The bitmap's clear bits are exactly the space manager's free blocks,
    in number and in place, on one chunk and on several (wholly free chunks
    have no bitmap block)."""
    for recipe in (SMALL, BIG):
        fx = fixtures.get(recipe)
        facts, bits = oracle.run_driver(DRIVER, fx.image)
        lay = layout(fx.image)
        assert facts["fs"] == "APFS" and facts["block_size"] == BS, facts
        assert facts["totalblock"] == recipe.size // BS == lay["block_count"], facts
        assert facts["device_size"] == recipe.size, facts
        assert facts["totalblock"] - facts["usedblocks"] == lay["free"], (recipe.name, facts, lay["free"])
        assert facts["reported_usedblocks"] == facts["usedblocks"], facts
        # block 0 and the checkpoint area are always in use
        assert bits.test(0) and bits.test(lay["nx_copy"] // BS), recipe.name
        expected = spaceman_used(fx.image)
        assert len(list(expected.runs())) > len(SCATTER), f"{recipe.name}: allocation is not scattered"
        oracle.assert_same(bits, expected, recipe.name)


def test_partly_free_chunk_stays_used():
    """A chunk without a bitmap block is cleared only when its free count is
    the whole chunk: one block less and all of it stays used."""
    fx = fixtures.get(BIG)
    lay = layout(fx.image)
    image = os.path.join(casetable.work_dir(), "partly.img")
    fixtures.copy_image(fx.image, image)
    with open(image, "rb") as f:
        f.seek(lay["cib"])
        cib = f.read(BS)
    entries = [(j, 0x28 + 32 * j) for j in range(le32(cib, 0x24))]
    j, at = next((j, at) for j, at in entries if le64(cib, at + 24) == 0)  # the first chunk without a bitmap
    first, count, free = le64(cib, at + 8), le32(cib, at + 16), le32(cib, at + 20)
    assert free == count, "mkapfs left the chunk partly used"
    _patch(image, lay["cib"] + at + 20, "<I", free - 1)
    facts, bits = oracle.run_driver(DRIVER, image)
    _, whole = oracle.run_driver(DRIVER, fx.image)
    expected = oracle.Bits(whole.total)
    expected.data[:] = whole.data
    expected.set_range(first, count)
    oracle.assert_same(bits, expected, f"chunk {j} with one free block less")


def _round_trip(road):
    def case():
        fx = fixtures.get(BIG)
        e2e.round_trip_fixture(PROGRAM, fx, road=road, work=casetable.work_dir())
    return case


def _patch(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


# name: (patch(image, layout), message). Each damages one field of a copy.
REFUSALS = {
    "magic": (lambda p, l: _patch(p, 0x20, "<I", 0x4253584F), "APFS MAGIC 0x4253584F mismatch"),
    "block_size_8192": (lambda p, l: _patch(p, 0x24, "<I", 8192),
                        "Invalid or unsupported APFS block size: 8192 (expected 4096)"),
    "newer_super_copy": (lambda p, l: _patch(p, l["nx_copy"] + 0x10, "<Q", l["nx_xid"] + 1),
                         "newer nx_superblock found in descriptor"),
    "address_array_outside": (lambda p, l: _patch(p, l["spaceman"] + 0x30 + 32, "<I", l["spaceman_size"] - 4),
                              "chunk-info address array (offset %d, 1 entries) does not fit in the space manager"),
    "blocks_per_chunk_zero": (lambda p, l: _patch(p, l["spaceman"] + 0x24, "<I", 0),
                              "Maliciously large or zero blocks_per_chunk: 0"),
    "chunk_info_count_zero": (lambda p, l: _patch(p, l["cib"] + 0x24, "<I", 0),
                              "Maliciously large or zero cib_chunk_info_count: 0"),
    "free_above_count": (lambda p, l: _patch(p, l["spaceman"] + 0x30 + 24, "<Q", l["block_count"] + 1),
                         "sm_free_count %d exceeds sm_block_count"),
}


def _refused(image, message):
    """'' when the driver refuses the image with status 1 and the message."""
    try:
        oracle.run_driver(DRIVER, image)
    except RuntimeError as e:
        text = str(e)
        return "" if "exited 1" in text and message in text else f"expected '{message}' in\n{text}"
    return "the damaged container was accepted"


def test_refusals():
    fx = fixtures.get(SMALL)
    lay = layout(fx.image)
    jobs = {}
    for name, (patch, message) in REFUSALS.items():
        if "%d" in message:
            message = message % (lay["spaceman_size"] - 4 if "array" in name else lay["block_count"] + 1)
        image = os.path.join(casetable.work_dir(), name + ".img")
        fixtures.copy_image(fx.image, image)
        patch(image, lay)
        jobs[name] = (image, message)
    # every fatal exit pauses, so the refusals run side by side
    with ThreadPoolExecutor(len(jobs)) as pool:
        results = dict(zip(jobs, pool.map(lambda job: _refused(*job), jobs.values())))
    failed = {name: why for name, why in results.items() if why}
    assert not failed, "\n".join(f"{name}: {why}" for name, why in failed.items())


CASES = {
    "free_count_agrees": test_free_count_agrees,
    "partly_free_chunk_stays_used": test_partly_free_chunk_stays_used,
    "round_trip_file": _round_trip("file"),
    "round_trip_loop": _round_trip("loop"),
    "refusals": test_refusals,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
