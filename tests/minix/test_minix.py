#!/usr/bin/env python3
"""quorvalin.minix on MINIX v1, v2 and v3 filesystems made by mkfs.minix and
filled by the kernel's minix driver: round trips checked by fsck.minix, by
reading every file back and by comparing every block the inodes use, the module's bitmap against the zones the
inodes use, and small generated volumes for the zone-map arithmetic (first
data zone, version 3 block sizes) and for the refusals of bad values."""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
sys.path.insert(0, HERE)
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import minix_fs  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.minix"
DRIVER = "minixclone.cpp"
M = fx.MIB



def used_bits(image):
    """(Bits, block size) of the blocks the inodes reached from the root use,
    and those before the first data zone."""
    zones, used, block = minix_fs.used_blocks(image)
    bits = oracle.Bits(zones)
    for b in used:
        bits.set_range(b, 1)
    return bits, block


e2e.register_kind("minix", minix_fs.check, minix_fs.compare, used_bits)

RECIPES = [
    fx.Recipe("minix_v1", "minix", 24 * M, minix_fs.minix_maker("-1"), seed=31, bulk=6 * M),
    # 30-character names: magic 0x138F
    fx.Recipe("minix_v1_long", "minix", 16 * M, minix_fs.minix_maker("-1", "-n", "30"), seed=32, symlinks=True),
    fx.Recipe("minix_v2", "minix", 40 * M, minix_fs.minix_maker("-2"), seed=33, bulk=12 * M, symlinks=True),
    # magic 0x2478
    fx.Recipe("minix_v2_long", "minix", 16 * M, minix_fs.minix_maker("-2", "-n", "30"), seed=34, symlinks=True),
    fx.Recipe("minix_v3", "minix", 48 * M, minix_fs.minix_maker("-3"), seed=35, bulk=16 * M, symlinks=True),
]
BY_NAME = {r.name: r for r in RECIPES}


def fixture(name):
    if not guest.available():
        raise casetable.Skip("the guest kit (qemu, busybox, a Debian kernel) fills minix volumes")
    return fx.get(BY_NAME[name])


def round_trip(name, road="file"):
    def case():
        e2e.round_trip_fixture(PROGRAM, fixture(name), road, casetable.work_dir())
    return case


def check_oracle(name):
    def case():
        f = fixture(name)
        facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
        expected, block = used_bits(f.image)
        zones = expected.total
        assert facts["fs"] == "MINIX" and facts["block_size"] == block == 1024, facts
        assert facts["totalblock"] == zones and facts["device_size"] == zones * 1024, facts
        oracle.assert_same(bits, expected, name)
        assert facts["reported_usedblocks"] == facts["usedblocks"] == expected.count(), facts
    return case


# --- generated volumes ----------------------------------------------------------

def synth(path, version=3, block=1024, first=8, zones=200, imap_blocks=1, zmap_blocks=1, magic=None,
          log_zone=0, bits=None, size=None):
    """Writes a volume holding only what the module reads: the super block and
    the two maps. `bits` lists the set zone-map bits. Returns the image path."""
    sb = bytearray(1024)
    if version == 3:
        struct.pack_into("<I", sb, 0x00, 64)
        struct.pack_into("<HHHH", sb, 0x06, imap_blocks, zmap_blocks, first, log_zone)
        struct.pack_into("<II", sb, 0x10, 1 << 20, zones)
        struct.pack_into("<H", sb, 0x18, magic or 0x4D5A)
        struct.pack_into("<H", sb, 0x1C, block)
    else:
        struct.pack_into("<HHHHHHI", sb, 0, 64, zones if version == 1 else 0, imap_blocks, zmap_blocks, first,
                         log_zone, 1 << 20)
        struct.pack_into("<H", sb, 0x10, magic or (0x137F if version == 1 else 0x2468))
        if version == 2:
            struct.pack_into("<I", sb, 0x14, zones)
    zmap = bytearray(zmap_blocks * block)
    for b in (bits if bits is not None else [0]) if zmap else []:
        zmap[b // 8] |= 1 << (b % 8)
    maps_at = 2 * block
    with open(path, "wb") as f:
        f.truncate(max(maps_at + (imap_blocks + zmap_blocks) * block, zones * block))
        f.seek(maps_at)
        f.write(b"\xff" * (imap_blocks * block))
        f.write(zmap)
        # written last: with 512-byte blocks the maps would cover it
        f.seek(1024)
        f.write(sb)
        if size is not None:
            f.truncate(size)
    return path


def expected_bits(zones, first, bits):
    """Block i is zone-map bit i + 1 - first; blocks before it take bit 0."""
    on = set(bits)
    out = oracle.Bits(zones)
    for i in range(zones):
        if (i + 1 - first if i + 1 >= first else 0) in on:
            out.set_range(i, 1)
    return out


SYNTH_MAPS = {
    # version 1 with first data zone 20: blocks 0..19 share bit 0, block 20 is bit 1
    "v1_first_zone_20": dict(version=1, first=20, zones=300, bits=[0, 1, 3, 64, 65, 66, 281]),
    "v1_long_names": dict(version=1, magic=0x138F, first=12, zones=100, bits=[0, 2, 4, 88]),
    "v2_long_names": dict(version=2, magic=0x2478, first=40, zones=70000, zmap_blocks=9,
                          bits=[0] + list(range(1000, 1100)) + [69960]),
    # bit 0 clear: the blocks before the first data zone follow it
    "v2_reserved_bit_clear": dict(version=2, first=10, zones=500, bits=[5, 6, 7]),
    "v3_1k_maps_at_2048": dict(version=3, block=1024, first=9, zones=4000, bits=[0, 1, 2, 3990]),
    "v3_4k_maps_at_8192": dict(version=3, block=4096, first=5, zones=40000, imap_blocks=2, zmap_blocks=2,
                               bits=[0, 7, 8, 9, 30000, 39995]),
    # the zone size is only logged: still one bit per block
    "v3_log_zone_size_3": dict(version=3, block=2048, first=6, zones=1000, log_zone=3, bits=[0, 1, 500]),
}


def synth_case(shape):
    def case():
        image = synth(os.path.join(casetable.work_dir(), "v.img"), **shape)
        facts, bits = oracle.run_driver(casetable.driver(DRIVER), image)
        block = shape.get("block", 1024) if shape["version"] == 3 else 1024
        assert facts["block_size"] == block and facts["totalblock"] == shape["zones"], facts
        expected = expected_bits(shape["zones"], shape["first"], shape["bits"])
        oracle.assert_same(bits, expected)
        assert facts["reported_usedblocks"] == expected.count(), facts
    return case


REFUSALS = {
    "v3_block_512": (dict(version=3, block=512, zones=100), "Invalid block size detected in superblock: 512."),
    "v3_block_8192": (dict(version=3, block=8192, zones=100), "Invalid block size detected in superblock: 8192."),
    "v3_block_3000": (dict(version=3, block=3000, zones=100), "Invalid block size detected in superblock: 3000."),
    "bad_magic": (dict(version=2, magic=0x1234, zones=100), "bad magic number in super-block"),
    "zero_zones": (dict(version=2, zones=0), "zero total blocks detected in superblock: 0."),
    "zero_zone_map": (dict(version=1, zones=100, zmap_blocks=0), "zero zone map size detected: 0."),
    "zero_inode_map": (dict(version=1, zones=100, imap_blocks=0), "zero inode map size detected: 0."),
    "huge_zone_map": (dict(version=2, zones=100, zmap_blocks=16385, size=4 * M),
                      "Maliciously large or zero zone map size detected: 16778240. Max allowed: 16777216"),
    # 1024-byte map = 8192 bits: zone 8200 lies past it
    "zone_past_map": (dict(version=2, first=8, zones=8200, bits=[0]),
                      "test_zone (8192) out of bounds for zone map (size 1024)."),
    "short_device": (dict(version=2, zones=100, zmap_blocks=4, size=4096),
                     "Unable to read zone map (rc=1024, expected=4096)"),
}


def refusal_case(shape, message):
    def case():
        image = synth(os.path.join(casetable.work_dir(), "v.img"), **shape)
        p = subprocess.run([casetable.driver(DRIVER), image], capture_output=True)
        err = p.stderr.decode(errors="replace")
        assert p.returncode == 1, (p.returncode, err)
        assert message in err, err
        assert "Quorvalin fail" in err, err
    return case


def open_failure():
    """A missing device names itself and the system's reason."""
    missing = os.path.join(casetable.work_dir(), "missing.img")
    p = subprocess.run([casetable.driver(DRIVER), missing], capture_output=True)
    err = p.stderr.decode()
    assert p.returncode == 1 and f"minixclone: Cannot open device {missing}: No such file or directory" in err, err


def source_unchanged_after_every_road():
    """Every road on v3: the e2e routine also checks the source's digest."""
    for road in e2e.ROADS:
        work = os.path.join(casetable.work_dir(), road)
        os.makedirs(work)
        e2e.round_trip_fixture(PROGRAM, fixture("minix_v3"), road, work)


CASES = {}
for r in RECIPES:
    CASES[f"{r.name}_round_trip"] = round_trip(r.name)
    CASES[f"{r.name}_oracle"] = check_oracle(r.name)
CASES["minix_v2_pipe"] = round_trip("minix_v2", "pipe")
CASES["minix_v3_all_roads"] = source_unchanged_after_every_road
for name, shape in SYNTH_MAPS.items():
    CASES[f"map_{name}"] = synth_case(shape)
for name, (shape, message) in REFUSALS.items():
    CASES[f"refuse_{name}"] = refusal_case(shape, message)
CASES["refuse_missing_device"] = open_failure

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
