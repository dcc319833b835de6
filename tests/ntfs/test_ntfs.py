#!/usr/bin/env python3
"""quorvalin.ntfs on volumes made by mkntfs and filled through ntfs-3g:
round trips by every road (every cluster $Bitmap calls used comes back
byte for byte), the module's bitmap against $Bitmap as ntfscat
reads it (plus the device tail), and the dirty-volume refusal with and
without -I."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.ntfs"
DRIVER = "ntfsfsclone.cpp"
M = fx.MIB

RECIPES = [
    fx.Recipe("ntfs_4k", "ntfs", 64 * M, fx.ntfs_maker(), seed=21, bulk=20 * M),
    fx.Recipe("ntfs_512", "ntfs", 40 * M, fx.ntfs_maker("-c", "512"), seed=22, bulk=10 * M),
    fx.Recipe("ntfs_64k", "ntfs", 128 * M, fx.ntfs_maker("-c", "65536"), seed=23, bulk=30 * M),
    # a device that ends 5 sectors into a cluster: the tail is a partial block
    fx.Recipe("ntfs_tail", "ntfs", 64 * M + 5 * 512, fx.ntfs_maker(), seed=24, bulk=8 * M),
]
BY_NAME = {r.name: r for r in RECIPES}


def fixture(name):
    return fx.get(BY_NAME[name])


class Boot:
    def __init__(self, image):
        with open(image, "rb") as f:
            b = f.read(512)
            self.device_size = f.seek(0, os.SEEK_END)
        self.sector = struct.unpack_from("<H", b, 0x0B)[0]
        spc = b[0x0D]
        self.cluster = self.sector * (spc if spc <= 0x80 else 1 << (256 - spc))
        self.nr_clusters = struct.unpack_from("<Q", b, 0x28)[0] * self.sector // self.cluster
        self.mft = struct.unpack_from("<Q", b, 0x30)[0] * self.cluster
        self.mirror = struct.unpack_from("<Q", b, 0x38)[0] * self.cluster
        per = struct.unpack_from("<b", b, 0x40)[0]
        self.record = self.cluster * per if per > 0 else 1 << -per


def ntfs_bitmap(image):
    """Expected bitmap: $Bitmap's bits for every cluster, then the device's
    tail behind the last cluster as used blocks."""
    boot = Boot(image)
    # -f: a volume marked dirty (imaged with -I) is read as well
    data = fx.run(["ntfscat", "-f", image, "$Bitmap"]).stdout
    tail = -(-(boot.device_size - boot.nr_clusters * boot.cluster) // boot.cluster)
    bits = oracle.Bits(boot.nr_clusters + tail, all_used=True)
    bits.data[:len(data[:boot.nr_clusters // 8])] = data[:boot.nr_clusters // 8]
    for c in range(boot.nr_clusters // 8 * 8, boot.nr_clusters):
        if not (data[c >> 3] >> (c & 7)) & 1:
            bits.set_range(c, 1, used=False)
    return bits, boot


def used_clusters(image):
    bits, boot = ntfs_bitmap(image)
    return bits, boot.cluster


e2e.set_used_oracle("ntfs", used_clusters)


def check_oracle(name):
    f = fixture(name)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, boot = ntfs_bitmap(f.image)
    assert facts["fs"] == "NTFS", facts
    assert facts["block_size"] == boot.cluster, facts
    assert facts["device_size"] == boot.device_size, facts
    assert facts["totalblock"] == expected.total > boot.nr_clusters, facts
    oracle.assert_same(bits, expected, name)
    assert facts["reported_usedblocks"] == facts["usedblocks"] == expected.count(), facts


def check_round_trip(name, road):
    e2e.round_trip_fixture(PROGRAM, fixture(name), road, casetable.work_dir())


def _fixups(record, sector, restore):
    """Undoes (restore) or redoes the update-sequence fix-ups of a record."""
    usa_offset, usa_count = struct.unpack_from("<HH", record, 4)
    usn = record[usa_offset:usa_offset + 2]
    for i in range(1, usa_count):
        end = i * sector - 2
        slot = usa_offset + 2 * i
        if restore:
            record[end:end + 2] = record[slot:slot + 2]
        else:
            record[slot:slot + 2] = record[end:end + 2]
            record[end:end + 2] = usn


def set_dirty(image):
    """Sets the dirty flag of $Volume's VOLUME_INFORMATION in the MFT and in
    its mirror (one copy alone would break the mirror check)."""
    boot = Boot(image)
    with open(image, "r+b") as f:
        for base in (boot.mft, boot.mirror):
            f.seek(base + 3 * boot.record)
            rec = bytearray(f.read(boot.record))
            assert rec[:4] == b"FILE", rec[:4]
            _fixups(rec, boot.sector, restore=True)
            off = struct.unpack_from("<H", rec, 0x14)[0]
            while True:
                kind, length = struct.unpack_from("<II", rec, off)
                assert kind != 0xFFFFFFFF, "no volume information"
                if kind == 0x70:
                    value = off + struct.unpack_from("<H", rec, off + 0x14)[0]
                    flags = struct.unpack_from("<H", rec, value + 0x0A)[0]
                    struct.pack_into("<H", rec, value + 0x0A, flags | 1)
                    break
                off += length
            _fixups(rec, boot.sector, restore=False)
            f.seek(base + 3 * boot.record)
            f.write(rec)


def clone(source, *args):
    return e2e.try_clone(PROGRAM, source, casetable.work_dir(), *args)


def private_copy(name):
    copy = os.path.join(casetable.work_dir(), "patched.img")
    fx.copy_image(fixture(name).image, copy)
    return copy


def check_dirty():
    image = private_copy("ntfs_4k")
    set_dirty(image)
    p = clone(image)
    assert p.returncode == 1 and "is scheduled for a check or it was shutdown" in p.stderr, p.stderr
    e2e.round_trip(PROGRAM, image, fixture("ntfs_4k").tree, "ntfs", "file",
                   os.path.join(casetable.work_dir(), "ignored"), clone_args=("-I",), checker=False)


def check_short_device():
    """A device smaller than the volume is refused."""
    image = private_copy("ntfs_4k")
    os.truncate(image, os.path.getsize(image) - 8 * 4096)
    p = clone(image)
    assert p.returncode == 1, p.stderr
    assert "ntfsfsclone: Current NTFS volume size is bigger than the device size (67076096)!" in p.stderr, p.stderr


def check_not_ntfs():
    junk = os.path.join(casetable.work_dir(), "junk.img")
    fx.fill_random(junk, 4 * M, 5)
    p = clone(junk)
    assert p.returncode == 1 and "ntfsfsclone: NOT NTFS partition, ntfs mount error" in p.stderr, p.stderr


ROADS = {"ntfs_4k": ("file", "pipe", "loop"), "ntfs_512": ("file", "stdout"), "ntfs_64k": ("file", "device"),
         "ntfs_tail": ("file", "pipe")}

CASES = {}
for _r in RECIPES:
    CASES[f"bitmap_{_r.name}"] = (lambda n=_r.name: check_oracle(n))
    for _road in ROADS[_r.name]:
        CASES[f"e2e_{_r.name}_{_road}"] = (lambda n=_r.name, rd=_road: check_round_trip(n, rd))
CASES["dirty"] = check_dirty
CASES["short_device"] = check_short_device
CASES["not_ntfs"] = check_not_ntfs

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
