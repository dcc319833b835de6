#!/usr/bin/env python3
"""APFS imaging program on containers made by Debian's mkapfs (no kernel
driver here, so containers stay empty of files): the bitmap's free blocks
must equal the space manager's free count read independently, a round trip
onto random bytes must satisfy apfsck, and damaged space-manager metadata
must be refused with its message."""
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


def _mkapfs(image, staging, trash):
    fixtures.run(["mkapfs", "-L", "QV", image])
    fixtures.run(["apfsck", image])


# 512 MiB: four chunks, the first with an allocation bitmap, three wholly
# free without one. 128 MiB sparse: one chunk, cheap to copy and damage.
BIG = fixtures.Recipe("apfs-512m", "apfs", 512 * MIB, _mkapfs)
SMALL = fixtures.Recipe("apfs-128m", "apfs", 128 * MIB, _mkapfs, prefill=False)


def _apfs_check(image):
    fixtures.run(["apfsck", image])


e2e.register_kind("apfs", _apfs_check, lambda image, tree, work: [])


def le32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def le64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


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
    on one chunk and on several (wholly free chunks have no bitmap block)."""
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
