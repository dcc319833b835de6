#!/usr/bin/env python3
"""quorvalin.fat on FAT12/16/32 volumes made by mkfs.vfat and filled with
mtools: round trips by every road (every sector the FAT calls used, the
slack behind the last whole cluster too, comes back byte for byte), the
module's bitmap against a FAT read in Python, the clean-state refusals with
and without -I, the type decision at its cluster-count bounds, refused
geometries, and FAT entries that cannot be read (a cut device, a sector
that fails with EIO)."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.fat"
DRIVER = "fatclone.cpp"
M = fx.MIB

RECIPES = [
    fx.Recipe("fat12", "fat", 4 * M, fx.fat_maker("-F", "12"), seed=31),
    fx.Recipe("fat16", "fat", 64 * M, fx.fat_maker("-F", "16"), seed=32, bulk=20 * M),
    fx.Recipe("fat16_4k_sectors", "fat", 64 * M, fx.fat_maker("-F", "16", "-S", "4096"), seed=33, bulk=12 * M),
    # bad clusters (1 KiB block numbers) must stay out of the image; an
    # unaligned data area (-a) leaves slack sectors behind the last cluster
    fx.Recipe("fat16_bad", "fat", 32 * M, fx.fat_maker("-F", "16", "-a", bad_blocks=(8000, 8001, 12000, 20001)),
              seed=34, bulk=8 * M),
    fx.Recipe("fat32", "fat", 48 * M, fx.fat_maker("-F", "32", "-s", "1"), seed=35, bulk=16 * M),
]
BY_NAME = {r.name: r for r in RECIPES}


def fixture(name):
    return fx.get(BY_NAME[name])


class Geometry:
    def __init__(self, image):
        with open(image, "rb") as f:
            b = f.read(512)
        self.bps, self.spc, self.reserved, self.fats, self.root_entries, tot16 = struct.unpack_from("<HBHBHH", b, 0x0B)
        spf16 = struct.unpack_from("<H", b, 0x16)[0]
        tot32, spf32 = struct.unpack_from("<II", b, 0x20)
        self.total = tot16 or tot32
        self.spf = spf16 or spf32
        self.first = self.reserved + self.fats * self.spf + -(-self.root_entries * 32 // self.bps)
        self.clusters = (self.total - self.first) // self.spc
        label = b[0x52:0x57] if spf16 == 0 else b[0x36:0x3B]
        self.kind = label.decode()
        self.fat_offset = self.reserved * self.bps


def fat_entries(geo, fat):
    """Entries 0 .. clusters + 1 of a FAT's bytes."""
    n = geo.clusters + 2
    if geo.kind == "FAT12":
        out = []
        for k in range(n):
            v = struct.unpack_from("<H", fat, k * 3 // 2)[0]
            out.append(v >> 4 if k & 1 else v & 0xFFF)
        return out
    width = 2 if geo.kind == "FAT16" else 4
    return list(struct.unpack_from(f"<{n}{'H' if width == 2 else 'I'}", fat, 0))


BAD = {"FAT12": 0xFF7, "FAT16": 0xFFF7, "FAT32": 0x0FFFFFF7}


def fat_bitmap(image, unreadable_from=None):
    """Expected bitmap: all used, then each cluster whose entry is free or
    bad cleared. Entries at or past byte unreadable_from of the FAT stay used."""
    geo = Geometry(image)
    with open(image, "rb") as f:
        f.seek(geo.fat_offset)
        fat = f.read(geo.spf * geo.bps)
    bits = oracle.Bits(geo.total, all_used=True)
    for k, entry in enumerate(fat_entries(geo, fat)[2:], start=2):
        width = 1.5 if geo.kind == "FAT12" else (2 if geo.kind == "FAT16" else 4)
        if unreadable_from is not None and int((k + 1) * width) > unreadable_from:
            continue
        if entry == 0 or entry == BAD[geo.kind]:
            bits.set_range(geo.first + (k - 2) * geo.spc, geo.spc, used=False)
    return bits, geo


def used_sectors(image):
    bits, geo = fat_bitmap(image)
    return bits, geo.bps


e2e.set_used_oracle("fat", used_sectors)


def check_oracle(name):
    f = fixture(name)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, geo = fat_bitmap(f.image)
    assert facts["fs"] == geo.kind, (facts, geo.kind)
    assert facts["block_size"] == geo.bps and facts["totalblock"] == geo.total, facts
    assert facts["device_size"] == geo.bps * geo.total, facts
    oracle.assert_same(bits, expected, name)
    assert facts["reported_usedblocks"] == facts["usedblocks"] == expected.count(), facts


def check_round_trip(name, road):
    e2e.round_trip_fixture(PROGRAM, fixture(name), road, casetable.work_dir())


def private_copy(name):
    copy = os.path.join(casetable.work_dir(), "patched.img")
    fx.copy_image(fixture(name).image, copy)
    return copy


def patch_entry(image, k, value):
    """Sets FAT entry k (FAT16/32) in every FAT copy."""
    geo = Geometry(image)
    fmt, width = ("<H", 2) if geo.kind == "FAT16" else ("<I", 4)
    with open(image, "r+b") as f:
        for copy in range(geo.fats):
            f.seek(geo.fat_offset + copy * geo.spf * geo.bps + k * width)
            f.write(struct.pack(fmt, value))


def run_driver(image, ignore=False):
    env = dict(os.environ, QV_IGNORE_FSCHK="1") if ignore else None
    return subprocess.run([casetable.driver(DRIVER), image], capture_output=True, text=True, env=env)


# fixture, entry 1, message of the refusal (None: accepted)
STATES = {
    "fat16_unclean": ("fat16", 0x7FFF, "fatclone: Filesystem isn't in valid state. May be it is not cleanly unmounted."),
    "fat16_io_error": ("fat16", 0xBFFF, "fatclone: I/O error! BFFF"),
    "fat32_unclean": ("fat32", 0x07FFFFFF, "fatclone: Filesystem isn't in valid state. May be it is not cleanly unmounted."),
    "fat32_io_error": ("fat32", 0x0BFFFFFF, "fatclone: I/O error! BFFFFFF"),
    "fat32_clean_top_bits": ("fat32", 0xFFFFFFFF, None),
}


def check_state(state):
    name, entry1, refusal = STATES[state]
    image = private_copy(name)
    patch_entry(image, 1, entry1)
    p = run_driver(image)
    if refusal is None:
        assert p.returncode == 0, p.stderr
        return
    assert p.returncode == 1 and refusal in p.stderr, (p.returncode, p.stderr)
    assert run_driver(image, ignore=True).returncode == 0
    # the program with -I makes a complete image of the unclean volume
    e2e.round_trip(PROGRAM, image, fixture(name).tree, "fat", "file",
                   os.path.join(casetable.work_dir(), "ignored"), clone_args=("-I",), checker=False)


def check_fat12_never_refused():
    image = private_copy("fat12")
    with open(image, "r+b") as f:
        geo = Geometry(image)
        f.seek(geo.fat_offset + 1)
        f.write(b"\x00\x00")  # entry 1 all clear
    p = run_driver(image)
    assert p.returncode == 0, p.stderr


def check_fat32_top_bits():
    """Only the top four bits set: still a used cluster (entries are not
    masked), and the bad mark needs all 32 bits."""
    image = private_copy("fat32")
    geo = Geometry(image)
    with open(image, "rb") as f:
        f.seek(geo.fat_offset)
        entries = fat_entries(geo, f.read(geo.spf * geo.bps))
    free = [k for k in range(2, geo.clusters + 2) if entries[k] == 0]
    patch_entry(image, free[-1], 0xF0000000)
    patch_entry(image, free[-2], 0xFFFFFFF7)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), image)
    expected, _ = fat_bitmap(image)
    oracle.assert_same(bits, expected, "fat32 with top bits")
    for k in free[-2:]:
        assert bits.test(geo.first + (k - 2) * geo.spc) == 1, k


def check_bad_clusters_left_out():
    f = fixture("fat16_bad")
    geo = Geometry(f.image)
    with open(f.image, "rb") as fh:
        fh.seek(geo.fat_offset)
        entries = fat_entries(geo, fh.read(geo.spf * geo.bps))
    bad = [k for k, e in enumerate(entries) if e == 0xFFF7]
    assert bad, "mkfs.vfat marked no bad cluster"
    _, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    for k in bad:
        s = geo.first + (k - 2) * geo.spc
        assert not any(bits.test(x) for x in range(s, s + geo.spc)), k


def check_cut_device():
    """The device ends inside the first FAT: the entries past the end are not
    free, so their clusters stay in the bitmap, with a warning."""
    image = private_copy("fat32")
    geo = Geometry(image)
    cut = geo.fat_offset + 40_000
    os.truncate(image, cut)
    p = subprocess.run([casetable.driver(DRIVER), image, image + ".bits"], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert "FAT entries could not be read; their clusters are kept in the image" in p.stderr, p.stderr
    with open(image + ".bits", "rb") as f:
        bits = oracle.Bits.from_bytes(f.read(), geo.total)
    expected, _ = fat_bitmap(fixture("fat32").image, unreadable_from=40_000)
    oracle.assert_same(bits, expected, "cut FAT")


def driver_with_bad_bytes(image, out, start=0, length=0):
    """The driver reading image through the preload library; the bytes
    start .. start + length - 1 fail with EIO. Returns (process, reads)."""
    shim = os.path.join(os.environ.get("QV_TEST_DIR", ""), "libqv_eio_shim.so")
    env = dict(os.environ, LD_PRELOAD=shim, QV_EIO_FILE=os.path.realpath(image), QV_EIO_START=str(start),
               QV_EIO_LENGTH=str(length))
    p = subprocess.run([casetable.driver(DRIVER), image, out], capture_output=True, text=True, env=env)
    reads = [int(line.split("=")[1]) for line in p.stderr.splitlines() if line.startswith("qv-preads=")]
    return p, reads[-1] if reads else None


def check_reads_in_chunks():
    """The FAT is read in large chunks, not an entry at a time: the driver's
    two passes over a FAT of 98 thousand entries take a handful of reads."""
    f = fixture("fat32")
    p, reads = driver_with_bad_bytes(f.image, os.path.join(casetable.work_dir(), "bits"))
    assert p.returncode == 0 and reads is not None, p.stderr
    assert Geometry(f.image).clusters > 90_000 and reads <= 12, reads


def check_read_error():
    """One FAT sector fails to read (EIO): its entries are not free clusters,
    and the rest of the FAT is still read."""
    f = fixture("fat32")
    geo = Geometry(f.image)
    bad = geo.fat_offset + 100 * 512
    out = os.path.join(casetable.work_dir(), "bits")
    p, _ = driver_with_bad_bytes(f.image, out, bad, 512)
    assert p.returncode == 0, p.stderr
    assert "fatclone: 128 FAT entries could not be read" in p.stderr, p.stderr
    with open(out, "rb") as fh:
        bits = oracle.Bits.from_bytes(fh.read(), geo.total)
    expected, _ = fat_bitmap(f.image)
    first_entry = (bad - geo.fat_offset) // 4
    for k in range(first_entry, first_entry + 128):
        expected.set_range(geo.first + (k - 2) * geo.spc, geo.spc)
    oracle.assert_same(bits, expected, "FAT with an unreadable sector")


def crafted(clusters, fat16_entry1=0xFFFF, **overrides):
    """A FAT12/16 boot sector whose data area holds exactly `clusters`
    clusters of one sector (the FAT itself is all zero: every cluster free)."""
    fields = dict(bps=512, spc=1, reserved=1, fats=2, root_entries=512, spf=256, sig=0x29)
    fields.update(overrides)
    root = -(-fields["root_entries"] * 32 // max(fields["bps"], 1))
    total = fields["reserved"] + fields["fats"] * fields["spf"] + root + clusters * max(fields["spc"], 1)
    boot = bytearray(512)
    struct.pack_into("<HBHBH", boot, 0x0B, fields["bps"], fields["spc"], fields["reserved"], fields["fats"],
                     fields["root_entries"])
    if fields.get("total16", total) < 0x10000 and "total32" not in fields:
        struct.pack_into("<H", boot, 0x13, fields.get("total16", total))
    else:
        struct.pack_into("<I", boot, 0x20, fields.get("total32", total))
    struct.pack_into("<H", boot, 0x16, fields["spf"])
    boot[0x26] = fields["sig"]
    boot[510:512] = b"\x55\xaa"
    path = os.path.join(casetable.work_dir(), f"crafted-{clusters}.img")
    with open(path, "wb") as f:
        f.write(boot)
        f.seek(fields["reserved"] * 512)
        f.write(struct.pack("<HH", 0xFFF8, fat16_entry1))
        f.truncate(max(total * 512, fields.get("size", 0)))
    return path


# clusters, boot-sector overrides, expected type (or refusal message)
TYPES = {
    "clusters_4084": (4084, {}, "FAT12"),
    "clusters_4085": (4085, {}, "FAT16"),
    "clusters_65525": (65525, {}, "FAT16"),
    "sector_size_zero": (100, {"bps": 0}, "ERROR: Invalid sector_size (0) in FAT boot sector"),
    "cluster_size_zero": (100, {"spc": 0}, "ERROR: Invalid cluster_size (0) in FAT boot sector"),
    "total_sectors_zero": (100, {"total16": 0, "total32": 0}, "ERROR: total_sector error"),
    "shorter_than_1024_bytes": (0, {"size": 700, "spf": 0}, "fs_open"),
}


def check_type(case):
    clusters, overrides, want = TYPES[case]
    image = crafted(clusters, **overrides)
    if case == "shorter_than_1024_bytes":
        os.truncate(image, 700)
    p = run_driver(image)
    if want.startswith("FAT"):
        assert p.returncode == 0 and f"fs={want}\n" in p.stdout, (p.stdout, p.stderr)
        if clusters > 65524:
            q = subprocess.run([casetable.driver(DRIVER), image], capture_output=True, text=True,
                               env=dict(os.environ, QV_DEBUG="2"))
            assert f"Too many clusters ({clusters}) for FAT16 filesystem." in q.stderr
    else:
        assert p.returncode == 1 and want in p.stderr, (p.returncode, p.stderr)


ROADS = {"fat12": ("file", "pipe", "loop"), "fat16": ("file", "stdout", "device"),
         "fat16_4k_sectors": ("file",), "fat16_bad": ("file",), "fat32": ("file", "pipe", "loop")}

CASES = {}
for _r in RECIPES:
    CASES[f"bitmap_{_r.name}"] = (lambda n=_r.name: check_oracle(n))
    for _road in ROADS[_r.name]:
        CASES[f"e2e_{_r.name}_{_road}"] = (lambda n=_r.name, rd=_road: check_round_trip(n, rd))
for _s in STATES:
    CASES[f"state_{_s}"] = (lambda s=_s: check_state(s))
CASES["state_fat12_never_refused"] = check_fat12_never_refused
CASES["fat32_top_bits"] = check_fat32_top_bits
CASES["bad_clusters_left_out"] = check_bad_clusters_left_out
CASES["cut_device"] = check_cut_device
CASES["read_error"] = check_read_error
CASES["reads_in_chunks"] = check_reads_in_chunks
for _t in TYPES:
    CASES[f"type_{_t}"] = (lambda t=_t: check_type(t))

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
