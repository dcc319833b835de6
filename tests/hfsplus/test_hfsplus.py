#!/usr/bin/env python3
"""HFS+ imaging program. Plain volumes ("H+" and "HX") and volumes inside an
HFS wrapper, made by hfsplus_volumes.py from xorriso's HFS+ output: the
module's bitmap must equal the allocation file (wrapped: spread over
512-byte blocks, the wrapper's own area used), round trips onto random bytes
must give back every file (7zz reads HFS+), damaged headers are refused,
and the fix-up moves the alternate volume header to the end of a larger
block-device target."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import hfsplus_volumes as hv  # noqa: E402
import oracle  # noqa: E402

MIB = 1 << 20
PROGRAM = "quorvalin.hfsp"
DRIVER = casetable.driver("hfsplusclone.cpp")


def _tree_without_trash(staging):
    copy = tempfile.mkdtemp(prefix="qv-hfs-tree.")
    shutil.rmtree(copy)
    shutil.copytree(staging, copy, symlinks=True, ignore=lambda d, names: ["trash"] if d == staging else [])
    return copy


def _maker(shape, volumes_digest):
    """A fixture maker of a volume shape ("plain", "hfsx", "wrapped"); the
    digest of hfsplus_volumes.py is part of its cache key, so volumes are
    made again when the generator changes."""
    def make(image, staging, trash):
        if shape == "wrapped":
            _with_tree(staging, lambda tree: hv.make_wrapped(image, tree))
        else:
            signature = b"HX" if shape == "hfsx" else b"H+"
            _with_tree(staging, lambda tree: hv.make_plain(image, tree, signature=signature))
    return make


with open(hv.__file__, "rb") as _f:
    _VOLUMES_DIGEST = hashlib.sha256(_f.read()).hexdigest()[:16]
_make_plain = _maker("plain", _VOLUMES_DIGEST)
_make_hfsx = _maker("hfsx", _VOLUMES_DIGEST)
_make_wrapped = _maker("wrapped", _VOLUMES_DIGEST)


def _with_tree(staging, make):
    tree = _tree_without_trash(staging)
    try:
        make(tree)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


# Plain volumes of 2048-byte blocks (all that xorriso writes), one of them
# signed "HX"; a wrapper of 4096-byte blocks whose embedded volume starts at
# 16 KiB.
PLAIN = fixtures.Recipe("hfsplus-plain", "hfsplus", 8 * MIB, _make_plain)
HFSX = fixtures.Recipe("hfsplus-hx", "hfsx", 6 * MIB, _make_hfsx, seed=2)
WRAPPED = fixtures.Recipe("hfsplus-wrapped", "hfsplus-wrapped", 8 * MIB, _make_wrapped, seed=3)


def _sevenzip_tree(volume, work):
    out = os.path.join(work, "extracted")
    shutil.rmtree(out, ignore_errors=True)
    fixtures.run(["7zz", "x", "-y", "-o" + out, volume])
    return os.path.join(out, "QV")


def _hfs_check(volume):
    fixtures.run(["7zz", "t", volume])


def _hfs_compare(volume, tree, work):
    return e2e.compare_trees(tree, _sevenzip_tree(volume, work))


def _embedded(image):
    """The wrapped volume cut out of a wrapper image, for 7zz."""
    header = hv.volume_header(image, hv.embedded_offset())
    size = hv.be32(header, hv.TOTAL) * hv.be32(header, hv.BLOCK_SIZE)
    out = image + ".embedded"
    with open(image, "rb") as f, open(out, "wb") as g:
        f.seek(hv.embedded_offset())
        g.write(f.read(size))
    return out


def _as_hfs_plus(image):
    """A copy of an "HX" volume signed "H+" again: 7zz reads only those."""
    out = image + ".hplus"
    shutil.copyfile(image, out)
    with open(out, "r+b") as f:
        f.seek(hv.HEADER)
        f.write(struct.pack(">2sH", b"H+", 4))
    return out


def expected_bits(image, wrapped):
    if not wrapped:
        used, _ = hv.used_allocation_blocks(image)
        bits = oracle.Bits(len(used))
        for n, u in enumerate(used):
            if u:
                bits.set_range(n, 1)
        return bits
    used, bs = hv.used_allocation_blocks(image, hv.embedded_offset())
    k, o = bs // 512, hv.embedded_offset() // bs
    bits = oracle.Bits(os.path.getsize(image) // 512, all_used=True)
    for n, u in enumerate(used):
        if not u:
            bits.set_range((o + n) * k, k, used=False)
    return bits


def _used_plain(image):
    return expected_bits(image, False), hv.be32(hv.volume_header(image), hv.BLOCK_SIZE)


e2e.register_kind("hfsplus", _hfs_check, _hfs_compare, _used_plain)
e2e.register_kind("hfsx", lambda image: _hfs_check(_as_hfs_plus(image)),
                  lambda image, tree, work: _hfs_compare(_as_hfs_plus(image), tree, work), _used_plain)
e2e.register_kind("hfsplus-wrapped", lambda image: _hfs_check(_embedded(image)),
                  lambda image, tree, work: _hfs_compare(_embedded(image), tree, work),
                  lambda image: (expected_bits(image, True), 512))


def test_bitmaps():
    """Plain, HX and wrapped volumes: facts and bitmap against the
    allocation file read here."""
    for recipe, wrapped in ((PLAIN, False), (HFSX, False), (WRAPPED, True)):
        fx = fixtures.get(recipe)
        facts, bits = oracle.run_driver(DRIVER, fx.image)
        header = hv.volume_header(fx.image, hv.embedded_offset() if wrapped else 0)
        bs, total, free = (hv.be32(header, o) for o in (hv.BLOCK_SIZE, hv.TOTAL, hv.FREE))
        assert facts["fs"] == "HFS Plus", facts
        if wrapped:
            assert facts["block_size"] == 512 and facts["totalblock"] == recipe.size // 512, facts
            assert facts["reported_usedblocks"] == recipe.size // 512 - free * bs // 512, facts
        else:
            assert facts["block_size"] == bs and facts["totalblock"] == total, facts
            assert facts["reported_usedblocks"] == total - free, facts
        assert facts["device_size"] == facts["block_size"] * facts["totalblock"], facts
        assert facts["usedblocks"] == facts["reported_usedblocks"], facts
        oracle.assert_same(bits, expected_bits(fx.image, wrapped), recipe.name)


def _round_trip(recipe, road):
    def case():
        e2e.round_trip_fixture(PROGRAM, fixtures.get(recipe), road=road, work=casetable.work_dir())
    return case


def test_round_trip_wrapped():
    """Files come back, and so does every byte of the wrapper outside the
    embedded volume (it counts as used)."""
    fx = fixtures.get(WRAPPED)
    work = casetable.work_dir()
    e2e.round_trip_fixture(PROGRAM, fx, road="file", work=work)
    header = hv.volume_header(fx.image, hv.embedded_offset())
    end = hv.embedded_offset() + hv.be32(header, hv.TOTAL) * hv.be32(header, hv.BLOCK_SIZE)
    with open(fx.image, "rb") as a, open(os.path.join(work, "target.img"), "rb") as b:
        src, dst = a.read(), b.read()
    assert src[:hv.embedded_offset()] == dst[:hv.embedded_offset()], "wrapper head differs"
    assert src[end:] == dst[end:], "wrapper tail differs"


# --- refusals -------------------------------------------------------------

def _put(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def _clear_attr_unmounted(path, at=0):
    attr = hv.be32(hv.volume_header(path, at), hv.ATTR)
    _put(path, at + hv.HEADER + hv.ATTR, struct.pack(">I", attr & ~0x100))


def _clear_used_bit(path):
    header = hv.volume_header(path)
    start, _ = hv.alloc_extents(header)[0]
    at = start * hv.be32(header, hv.BLOCK_SIZE)
    with open(path, "rb") as f:
        f.seek(at)
        first = f.read(1)[0]
    _put(path, at, bytes([first & 0x7F]))  # block 0 (the header's block) marked free


E = hv.embedded_offset()
# name: (recipe, damage(path), message); the damage goes to a private copy.
REFUSALS = {
    "dirty": (PLAIN, _clear_attr_unmounted, "is scheduled for a check or it was shutdown\nuncleanly"),
    "dirty_wrapped": (WRAPPED, lambda p: _clear_attr_unmounted(p, E), "is scheduled for a check"),
    "just_hfs": (WRAPPED, lambda p: _put(p, hv.HEADER + 0x7C, b"\0\0"),
                 "HFS_Plus volume is really just HFS, can't clone that."),
    "bad_signature": (PLAIN, lambda p: _put(p, hv.HEADER, b"XY"), "HFS_Plus incorrect signature 5859'"),
    "count_mismatch": (PLAIN, _clear_used_bit, "bitmap count error, used:"),
    "free_above_total": (PLAIN, lambda p: _put(p, hv.HEADER + hv.FREE, struct.pack(">I", 4097)),
                         "ERROR: Free blocks (4097) greater than total blocks (4096)."),
    "extent_too_large": (PLAIN, lambda p: _put(p, hv.HEADER + hv.ALLOC_FORK + 20, struct.pack(">I", 1 << 20)),
                         "ERROR: Maliciously large allocation_block_size detected: 2147483648"),
    "embedded_block_size_zero": (WRAPPED, lambda p: _put(p, E + hv.HEADER + hv.BLOCK_SIZE, bytes(4)),
                                 "ERROR: Invalid block size detected in superblock: 0."),
    "embedded_size_mismatch": (WRAPPED, lambda p: _put(p, hv.HEADER + 0x80, struct.pack(">H", 100)),
                               "doesn't match wrapper embed size 409600."),
}


def _driver_result(image, env=None):
    p = subprocess.run([DRIVER, image], capture_output=True, env=dict(os.environ, **(env or {})))
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def test_refusals():
    jobs = {}
    for name, (recipe, damage, message) in REFUSALS.items():
        image = os.path.join(casetable.work_dir(), name + ".img")
        fixtures.copy_image(fixtures.get(recipe).image, image)
        damage(image)
        jobs[name] = image
    with ThreadPoolExecutor(len(jobs)) as pool:  # every fatal exit pauses
        results = dict(zip(jobs, pool.map(_driver_result, jobs.values())))
    failed = [f"{name}: status {rc}, expected '{REFUSALS[name][2]}' in\n{out[-1500:]}"
              for name, (rc, out) in results.items() if rc != 1 or REFUSALS[name][2] not in out]
    assert not failed, "\n".join(failed)
    # the ignore flag lets a volume that was not unmounted cleanly through
    rc, out = _driver_result(jobs["dirty"], {"QV_IGNORE_FSCHK": "1"})
    assert rc == 0, out


def test_forced_clone():
    """Under -F a volume whose header counts more free blocks than it holds
    is imaged all the same: the image must be one the checker and a restore
    accept (its header holding the device size the module could not give),
    and every block the allocation file calls used comes back."""
    work = casetable.work_dir()
    image = os.path.join(work, "damaged.img")
    fixtures.copy_image(fixtures.get(PLAIN).image, image)
    _put(image, hv.HEADER + hv.FREE, struct.pack(">I", 4097))
    target = os.path.join(work, "target.img")
    fixtures.fill_random(target, os.path.getsize(image), 11)
    e2e.copy_through(PROGRAM, image, target, "file", work, clone_args=("-F",))
    e2e.compare_used_blocks(image, target, _used_plain(image))
    with open(os.path.join(work, "clone.log")) as log:
        assert "taken from the device" in log.read()


# --- alternate-header fix-up -----------------------------------------------

def _tail(path, n=1024):
    with open(path, "rb") as f:
        f.seek(-n, os.SEEK_END)
        return f.read(n)


# name: (mode, extra target bytes, loop-device target, source damage, alt header moved)
FIXUPS = {
    "device_to_larger_device": ("-b", MIB, True, None, True),
    "restore_to_larger_device": ("-r", MIB, True, None, True),
    "restore_to_larger_file": ("-r", MIB, False, None, False),
    "same_size_device": ("-b", 0, True, None, True),
    "alt_header_missing": ("-b", MIB, True, "zero_alt", False),
}


def _fixup_case(name, mode, extra, on_loop, damage, moved):
    work = os.path.join(casetable.work_dir(), name)
    os.makedirs(work)
    source = os.path.join(work, "source.img")
    fixtures.copy_image(fixtures.get(PLAIN).image, source)
    if damage == "zero_alt":
        _put(source, os.path.getsize(source) - 1024, bytes(1024))
    size = os.path.getsize(source)
    target = os.path.join(work, "target.img")
    fixtures.fill_random(target, size + extra, 11)
    before = _tail(target)
    log = os.path.join(work, "run.log")
    if mode == "-r":
        image = os.path.join(work, "image.qv")
        fixtures.run([e2e.program_path(PROGRAM), "-c", "-s", source, "-O", image, "-L", log + ".clone", "-q"])
        args = ["-r", "-s", image]
    else:
        args = ["-b", "-s", source]
    with (e2e.loop_device(target) if on_loop else _plain(target)) as dst:
        fixtures.run([e2e.program_path(PROGRAM), *args, "-O", dst, "-L", log, "-q", "-d2"])
        with open(dst, "rb") as f:
            f.seek(size + extra - 1024)
            tail = f.read(1024)
    with open(log, errors="replace") as f:
        text = f.read()
    if moved:
        assert tail == _tail(source), f"{name}: the alternate header is not at the target's end"
        assert tail[:2] == b"H+", name
    else:
        assert tail == before, f"{name}: the target's end was changed"
    if damage:
        assert "has invalid signature 0x0000, skipping" in text, text[-2000:]


class _plain:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        return False


def test_fixups():
    for name, row in FIXUPS.items():
        _fixup_case(name, *row)


CASES = {
    "bitmaps": test_bitmaps,
    "round_trip_file": _round_trip(PLAIN, "file"),
    "round_trip_loop": _round_trip(PLAIN, "loop"),
    "round_trip_hx_pipe": _round_trip(HFSX, "pipe"),
    "round_trip_wrapped": test_round_trip_wrapped,
    "refusals": test_refusals,
    "forced_clone": test_forced_clone,
    "fixups": test_fixups,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
