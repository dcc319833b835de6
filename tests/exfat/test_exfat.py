#!/usr/bin/env python3
"""quorvalin.exfat and the exFAT volume code on volumes made by mkfs.exfat:
round trips (clone, restore onto random bytes, fsck.exfat, every file
compared, every sector the allocation bitmap calls used compared), the module's bitmap against the on-disk allocation bitmap, the
mount's refusals of broken boot regions, special entries and entry sets,
lookups, and the promise that a read-only mount never writes.

Volumes are populated by the exfat driver of a qemu guest when one can run
(those cases skip otherwise) and by a test-only writer (always)."""
import errno
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
sys.path.insert(0, HERE)
import casetable  # noqa: E402
import e2e  # noqa: E402
import exfat_guest  # noqa: E402
import fixtures as fx  # noqa: E402
import oracle  # noqa: E402
from exfat_writer import Dir, Writer, boot_checksum, entry_checksum  # noqa: E402

PROGRAM = "quorvalin.exfat"
DRIVER = "exfatclone.cpp"
M = fx.MIB
os.environ["TZ"] = "UTC"


def probe_path():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), "exfat_probe")


def probe(image, *args, options=None):
    """(status, stdout, stderr) of the probe tool."""
    cmd = [probe_path()] + (["-o", options] if options is not None else []) + [image, *args]
    p = subprocess.run(cmd, capture_output=True)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


# --- the exfat kind for the shared round trip ---------------------------------

def _check(image):
    fx.run(["fsck.exfat", "-n", image])


def _compare(image, tree, work):
    out = os.path.join(work, "extracted")
    os.makedirs(out)
    status, stdout, stderr = probe(image, "extract", out)
    if status:
        return [f"extract failed ({status}): {stdout}{stderr}"]
    return e2e.compare_trees(tree, out)


def _used(image):
    bits, g, _ = expected_bitmap(image)
    return bits, g["sector"]


e2e.register_kind("exfat", _check, _compare, _used)


# --- fixtures -------------------------------------------------------------------

# Names the up-case table must fold, names outside the BMP, and one long
# enough to need 14 name entries.
UNICODE_FILES = {
    "Ärger ß.txt": b"umlaut\n",
    "\u65e5\u672c\u8a9e.txt": b"cjk\n" * 300,
    "emoji \U0001F600.bin": bytes(range(256)) * 40,
    "L" + "ong name " * 22 + "end.txt": b"long name\n",
    "docs/MiXeD.CaSe": b"case\n",
}


def _add_unicode(staging):
    for rel, data in UNICODE_FILES.items():
        with open(os.path.join(staging, rel), "wb") as f:
            f.write(data)


def mkfs(image, *options, sector=512):
    """mkfs.exfat on the image; another sector size through a loop device
    of that logical block size."""
    if sector == 512:
        fx.run(["mkfs.exfat", "-L", "QV", *options, image])
        return
    dev = fx.run(["losetup", "-f", "--show", "-b", str(sector), image]).stdout.decode().strip()
    try:
        fx.run(["mkfs.exfat", "-L", "QV", *options, dev])
    finally:
        subprocess.run(["losetup", "-d", dev], capture_output=True)


def guest_maker(*options, sector=512):
    def make(image, staging, trash):
        _add_unicode(staging)
        mkfs(image, *options, sector=sector)
        try:
            exfat_guest.populate(image, staging, trash)
        except exfat_guest.GuestUnavailable as e:
            raise casetable.Skip(f"no exfat guest: {e}") from None
        _check(image)
    return make


def _remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def writer_maker(*options, sector=512, fragment=True, keep=None):
    """keep: the only top-level names left in the tree (large clusters)."""
    def make(image, staging, trash):
        if keep is not None:
            for name in os.listdir(staging):
                if name not in keep:
                    _remove(os.path.join(staging, name))
            trash[:] = [t for t in trash if t.split("/")[0] in keep]
        else:
            _add_unicode(staging)
        mkfs(image, *options, sector=sector)
        w = Writer(image)
        w.populate(staging, trash, fragment=fragment)
        w.close()
        _check(image)
    return make


def plain_maker(*options, sector=512):
    def make(image, staging, trash):
        for name in os.listdir(staging):
            _remove(os.path.join(staging, name))
        trash.clear()
        mkfs(image, *options, sector=sector)
    return make


RECIPES = [
    # populated by the kernel driver
    fx.Recipe("exfat_q4k", "exfat", 64 * M, guest_maker(), seed=31, bulk=12 * M),
    fx.Recipe("exfat_q512", "exfat", 48 * M, guest_maker("-c", "512"), seed=32, bulk=4 * M),
    fx.Recipe("exfat_q128k", "exfat", 96 * M, guest_maker("-c", "128K"), seed=33, bulk=16 * M),
    fx.Recipe("exfat_q4ksector", "exfat", 64 * M, guest_maker("-c", "32K", sector=4096), seed=34, bulk=8 * M),
    # populated by the test writer: FAT chains, directories over many clusters
    fx.Recipe("exfat_w512", "exfat", 32 * M, writer_maker("-c", "512"), seed=41, bulk=3 * M),
    fx.Recipe("exfat_w64k_packed", "exfat", 64 * M, writer_maker("-c", "64K", "--pack-bitmap"), seed=42,
              bulk=6 * M),
    fx.Recipe("exfat_w4ksector", "exfat", 48 * M, writer_maker("-c", "4K", sector=4096), seed=43, bulk=5 * M),
    # 4 KiB sectors with 32 MiB clusters: the largest cluster a volume may have
    fx.Recipe("exfat_w32m", "exfat", 512 * M, writer_maker("-c", "32M", sector=4096, keep=("small.txt",)),
              seed=44, prefill=False),
    # empty volumes for the refusal tables
    fx.Recipe("exfat_empty", "exfat", 8 * M, plain_maker(), seed=45),
]
# empty volumes the change cases fill through the volume code
CHANGE_RECIPES = [
    fx.Recipe("exfat_c512", "exfat", 32 * M, plain_maker("-c", "512"), seed=51),
    fx.Recipe("exfat_c4k", "exfat", 64 * M, plain_maker(), seed=52),
    fx.Recipe("exfat_c32k_4ksector", "exfat", 64 * M, plain_maker("-c", "32K", sector=4096), seed=53),
    fx.Recipe("exfat_c256k", "exfat", 128 * M, plain_maker("-c", "256K"), seed=54),
    fx.Recipe("exfat_c4k_small", "exfat", 8 * M, plain_maker(), seed=55),
]
BY_NAME = {r.name: r for r in RECIPES + CHANGE_RECIPES}


def fixture(name):
    return fx.get(BY_NAME[name])


def private_copy(name, what="copy.img"):
    path = os.path.join(casetable.work_dir(), what)
    fx.copy_image(fixture(name).image, path)
    return path


def sha256(path):
    return e2e.sha256_file(path)


# --- geometry read straight from the disk (shares no code with the module) ----

def geometry(image):
    with open(image, "rb") as f:
        b = f.read(512)
    g = {"sector_bits": b[108], "spc_bits": b[109], "length": struct.unpack_from("<Q", b, 72)[0],
         "heap": struct.unpack_from("<I", b, 88)[0], "count": struct.unpack_from("<I", b, 92)[0]}
    g["sector"] = 1 << g["sector_bits"]
    return g


def expected_bitmap(image):
    """Sector 0 through the end of the first allocated run, then the sectors
    of every allocated cluster; nothing behind the heap."""
    g = geometry(image)
    w = Writer(image)
    try:
        used = [c for c in range(2, g["count"] + 2) if w.used(c)]
    finally:
        w.f.close()
    spc = 1 << g["spc_bits"]
    bits = oracle.Bits(g["length"])
    if used:
        first_end = g["heap"] + (used[0] - 2) * spc + spc
        bits.set_range(0, first_end)
        for c in used:
            bits.set_range(g["heap"] + (c - 2) * spc, spc)
    return bits, g, len(used)


def tree_clusters(image):
    """Every cluster the directory tree uses: the root's chain, the bitmap
    and up-case table, and the chain of every entry set, walked down from
    the root (the test writer's reading of the layout)."""
    w = Writer(image)
    used, todo = set(), [w.root]
    try:
        while todo:
            d = todo.pop()
            used.update(d.clusters)
            positions = list(w.dir_positions(d))
            for i, pos in enumerate(positions):
                e = w.read(pos, 32)
                if e[0] in (0x81, 0x82) and d.is_root:
                    first, size = struct.unpack_from("<IQ", e, 20)
                    used.update(range(first, first + -(-size // w.cs)))
                if e[0] != 0x85:
                    continue
                attrib = struct.unpack_from("<H", e, 4)[0]
                stream = w.read(positions[i + 1], 32)
                first, size = struct.unpack_from("<IQ", stream, 20)
                n = -(-size // w.cs)
                if stream[1] & 2:
                    clusters = list(range(first, first + n))
                else:
                    clusters = w.fat_chain(first)[:n] if n else []
                used.update(clusters)
                if attrib & 0x10:
                    todo.append(Dir(clusters, bool(stream[1] & 2), []))
    finally:
        w.f.close()
    return used


def assert_bitmap_matches_tree(image, what):
    """The bitmap marks exactly the clusters the tree uses (fsck.exfat lets
    clusters marked with no owner pass)."""
    w = Writer(image)
    try:
        marked = {c for c in range(2, w.count + 2) if w.used(c)}
    finally:
        w.f.close()
    used = tree_clusters(image)
    assert marked == used, (what, "marked, unused:", sorted(marked - used)[:10],
                            "used, unmarked:", sorted(used - marked)[:10])


def dump_free_clusters(image):
    text = fx.run(["dump.exfat", image]).stdout.decode()
    return int(re.search(r"Free Clusters:\s+(\d+)", text).group(1))


# --- cases: round trips and bitmaps -------------------------------------------------

def check_round_trip(name, road="file"):
    e2e.round_trip_fixture(PROGRAM, fixture(name), road, work=casetable.work_dir())


def check_bitmap(name):
    f = fixture(name)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, g, used_clusters = expected_bitmap(f.image)
    free = dump_free_clusters(f.image)
    assert free == g["count"] - used_clusters, (free, g["count"], used_clusters)
    assert facts["fs"] == "EXFAT", facts
    assert facts["block_size"] == g["sector"], facts
    assert facts["totalblock"] == g["length"], facts
    assert facts["device_size"] == g["length"] * g["sector"], facts
    # the volume's own count also holds the sectors behind the heap
    assert facts["reported_usedblocks"] == facts["superBlockUsedBlocks"] == \
        g["length"] - (free << g["spc_bits"]), facts
    oracle.assert_same(bits, expected, name)
    assert facts["usedblocks"] == expected.count(), facts


def check_other_roads():
    for road in ("pipe", "stdout", "device"):
        work = os.path.join(casetable.work_dir(), road)
        os.makedirs(work)
        e2e.round_trip_fixture(PROGRAM, fixture("exfat_w512"), road, work=work)


def check_loop_road():
    check_round_trip("exfat_q4k", "loop")


def check_names_match_the_kernel():
    """Every entry set the driver wrote: our name hash equals the stored one,
    and the names read back equal the tree."""
    f = fixture("exfat_q4k")
    w = Writer(f.image)
    try:
        sets = list(w.list_sets(w.root))
    finally:
        w.f.close()
    names = {n for n, _ in sets}
    assert set(os.listdir(f.tree)) == names, (sorted(names), sorted(os.listdir(f.tree)))
    for name, stored in sets:
        status, out, err = probe(f.image, "hash", name)
        assert status == 0 and int(out, 16) == stored, (name, out, err, hex(stored))


# --- cases: lookups through the volume code ---------------------------------------------

def check_lookups():
    f = fixture("exfat_w512")
    tree = f.tree
    with open(os.path.join(tree, "docs/readme.txt"), "rb") as fh:
        readme = fh.read()
    cases = [  # path, expected bytes or None for a failed lookup with this status line
        ("/DOCS/README.TXT", readme, None),
        ("docs//./readme.txt", readme, None),
        ("/ärger SS.TXT", None, "lookup=-2"),  # ß has no single-unit upper case
        ("/äRGER ß.txt", UNICODE_FILES["Ärger ß.txt"], None),
        ("/docs/../docs/readme.txt", None, "lookup=-2"),  # ".." is an ordinary name
        ("/big.bin/x", None, "lookup=-20"),
        ("/no such file", None, "lookup=-2"),
    ]
    for path, data, line in cases:
        p = subprocess.run([probe_path(), f.image, "read", path], capture_output=True)
        if data is not None:
            assert p.returncode == 0 and p.stdout == data, (path, p.returncode, p.stderr)
        else:
            assert p.returncode == 1 and line.encode() in p.stdout, (path, p.returncode, p.stdout, p.stderr)

    splits = [  # path, split status, parent, name, found
        ("/docs/readme.txt", 0, "docs", "readme.txt", 1),
        ("/docs/new file", 0, "docs", "new file", 0),
        ("/docs/a:b", -2, None, None, None),
        ("/docs/tab\there", -2, None, None, None),
        ("/docs/.", -22, None, None, None),
        ("/docs/..", -22, None, None, None),
        ("///", -22, None, None, None),
        ("/nowhere/x", -2, None, None, None),
    ]
    for path, rc, parent, name, found in splits:
        status, out, err = probe(f.image, "split", path)
        assert f"split={rc}\n" in out, (path, out, err)
        if rc == 0:
            assert f"dir={parent}\nname={name}\nfound={found}\n" in out, (path, out)

    status, out, err = probe(f.image, "stat", "/docs/readme.txt", options="ro,fmask=0137,uid=123,gid=45")
    fields = dict(line.split("=", 1) for line in out.split())
    cs = 512
    assert fields["mode"] == "100640", out
    assert int(fields["size"]) == len(readme), out
    assert int(fields["blocks"]) == (len(readme) + cs - 1) // cs * cs // 512, out
    assert fields["mtime"] == "1715949296" and fields["uid"] == "123" and fields["gid"] == "45", out
    status, out, err = probe(f.image, "stat", "/docs", options="ro,umask=022")
    assert "mode=40755\n" in out, out


# --- cases: refusals -------------------------------------------------------------------

def patch(path, pos, data):
    with open(path, "r+b") as f:
        f.seek(pos)
        f.write(data)


def fix_boot_checksum(path):
    """Recomputes the checksum sector so a patch reaches the next check."""
    sector = geometry(path)["sector"]
    with open(path, "r+b") as f:
        sectors = [f.read(sector) for _ in range(11)]
        f.write(struct.pack("<I", boot_checksum(sectors)) * (sector // 4))


def boot_patch(pos, data, fix=True):
    def apply(path):
        patch(path, pos, data)
        if fix:
            fix_boot_checksum(path)
    return apply


def root_entry(kind):
    """A function patching the first root entry of a type (0x81/0x82/0x83)."""
    def at(path, offset, data):
        w = Writer(path)
        try:
            pos = next(p for p in w.dir_positions(w.root) if w.read(p, 1)[0] == kind)
        finally:
            w.f.close()
        patch(path, pos + offset, data)
    return at


def with_writer(action):
    def apply(path):
        w = Writer(path)
        action(w)
        w.close()
    return apply


def fat_of_root(value):
    def action(w):
        w.fat_set(w.root.clusters[0], w.root.clusters[0] if value == "self" else value)
    return with_writer(action)


def long_name(n):
    return "n" * n


def raw_set(w, d, entries):
    w.put_entries(d, entries)


def set_with(**set_options):
    def action(w):
        options = dict(set_options)
        name = options.pop("name", "file.txt")
        size = options.pop("size", 5000)
        data = bytes(size)
        first = options.pop("first", None)
        attrib = options.pop("attrib", 0x20)
        drop = options.pop("drop", 0)
        if first is None:
            clusters = w.alloc((size + w.cs - 1) // w.cs)
            first = clusters[0] if clusters else 0
            w.write_data(clusters, data)
        entries = w.entry_set(name, attrib, first, size, options.pop("contiguous", True), **options)
        raw_set(w, w.root, entries[:len(entries) - drop])
    return with_writer(action)


def then(*actions):
    def apply(path):
        for a in actions:
            a(path)
    return apply


def set_stream_entry():
    """A stream extension of an empty file, to stand where it must not."""
    return bytes([0xC0, 0x01]) + bytes(30)


BENIGN = bytes([0xE0]) + bytes(31)
CRITICAL_SECONDARY = bytes([0xC2]) + bytes(31)

# name: (change, expected error line or None when the mount succeeds)
MOUNT_CASES = {
    "not_exfat": (boot_patch(3, b"NTFS    "), "ERROR: exFAT file system is not found."),
    "checksum_first_word": (boot_patch(11 * 512, b"\0\0\0\0", fix=False), "ERROR: invalid VBR checksum 0x0"),
    "checksum_middle_word": (boot_patch(11 * 512 + 256, b"\1\0\0\0", fix=False),
                             "ERROR: invalid VBR checksum 0x1 (expected 0x"),
    "checksum_last_word": (boot_patch(12 * 512 - 4, b"\xff\xff\xff\xff", fix=False),
                           "ERROR: invalid VBR checksum 0xffffffff"),
    "checksum_covers_sector_10": (boot_patch(10 * 512 + 7, b"\x42", fix=False), "ERROR: invalid VBR checksum"),
    "device_smaller_than_volume": (lambda p: os.truncate(p, 7 * M),
                                   "WARN: file system is larger than underlying device: 8388608 > 7340032."),
    "dirty_flag": (boot_patch(106, b"\x02\x00", fix=False), "WARN: volume was not unmounted cleanly."),
    "flags_and_percentage_left_out": (then(boot_patch(106, b"\x00\x00", fix=False),
                                           boot_patch(112, b"\x37", fix=False)), None),
    "revision_1_1": (boot_patch(104, b"\x01\x01"), "ERROR: unsupported exFAT version: 1.1."),
    "revision_2_0": (boot_patch(104, b"\x00\x02"), "ERROR: unsupported exFAT version: 2.0."),
    "two_fats": (boot_patch(110, b"\x02"), "ERROR: unsupported FAT count: 2."),
    "sector_shift_8": (boot_patch(108, b"\x08"), "ERROR: too small sector size: 2^8."),
    "cluster_shift_sum_26": (boot_patch(109, b"\x11"), "ERROR: too big cluster size: 2^(9+17)."),
    "upcase_size_0": (lambda p: root_entry(0x82)(p, 24, struct.pack("<Q", 0)),
                      "ERROR: bad upcase table size (0 bytes)."),
    "upcase_size_odd": (lambda p: root_entry(0x82)(p, 24, struct.pack("<Q", 5835)),
                        "ERROR: bad upcase table size (5835 bytes)."),
    "upcase_size_too_big": (lambda p: root_entry(0x82)(p, 24, struct.pack("<Q", 131074)),
                            "ERROR: bad upcase table size (131074 bytes)."),
    "upcase_cluster_1": (lambda p: root_entry(0x82)(p, 20, struct.pack("<I", 1)),
                         "ERROR: invalid cluster 0x1 in upcase table."),
    "upcase_missing": (lambda p: root_entry(0x82)(p, 0, b"\x02"), "ERROR: upcase table is not found."),
    "bitmap_one_byte_short": (lambda p: root_entry(0x81)(p, 24, struct.pack("<Q", (geometry(p)["count"] + 7) // 8 - 1)),
                              "ERROR: invalid clusters bitmap size: 191 (expected at least 192)."),
    "bitmap_cluster_0": (lambda p: root_entry(0x81)(p, 20, struct.pack("<I", 0)),
                         "ERROR: invalid cluster 0x0 in clusters bitmap."),
    "bitmap_missing": (lambda p: root_entry(0x81)(p, 0, b"\x01"), "ERROR: clusters bitmap is not found."),
    "label_16_chars": (lambda p: root_entry(0x83)(p, 1, b"\x10"), "ERROR: too long label (16 chars)."),
    "root_chain_free": (fat_of_root(0), "ERROR: bad cluster 0 while reading root directory."),
    "root_chain_bad": (fat_of_root(0xFFFFFFF7), "ERROR: bad cluster 0xfffffff7 while reading root directory."),
    "root_chain_loops": (fat_of_root("self"), "ERROR: root directory cannot occupy all 1536 clusters."),
    # entry sets in the root directory
    "set_checksum": (set_with(checksum_delta=1), "ERROR: 'file.txt' has invalid checksum (0x"),
    "set_one_continuation": (set_with(continuations=1), "ERROR: too few continuations (1)."),
    "set_twenty_continuations": (set_with(name=long_name(255), continuations=20, extra=[BENIGN] * 2),
                                 "ERROR: too many continuations (20)."),
    "set_nineteen_with_benign": (set_with(name=long_name(255), extra=[BENIGN]), None),
    "set_benign_left_out_of_sum": (set_with(extra=[BENIGN], benign_in_sum=False), None),
    "set_critical_secondary": (set_with(extra=[CRITICAL_SECONDARY]), "ERROR: unknown entry type 0xc2."),
    "set_stream_flags_4": (set_with(stream_flags=4), "ERROR: unknown flags in meta2 (0x4)."),
    # the stream extension's place taken by a benign entry, the checksum over what is there
    "set_stream_0xb1": (set_with(stream_type=0xB1),
                        "ERROR: file entry is not followed by a stream extension (type 0xb1)."),
    "set_stream_0xff": (set_with(stream_type=0xFF),
                        "ERROR: file entry is not followed by a stream extension (type 0xff)."),
    "set_second_stream": (set_with(extra=[set_stream_entry(), BENIGN]), "ERROR: unexpected continuation (2)."),
    "set_ends_early": (set_with(continuations=3), "ERROR: expected 1 continuations."),
    "set_cut_by_next_set": (then(set_with(continuations=3, name="first"), set_with(name="second")),
                            "ERROR: expected 1 continuations before new entry."),
    "stream_without_file": (with_writer(lambda w: raw_set(w, w.root, w.entry_set("x", 0x20, 0, 0, False)[1:2])),
                            "ERROR: unexpected continuation (0)."),
    "name_without_file": (with_writer(lambda w: raw_set(w, w.root, w.entry_set("x", 0x20, 0, 0, False)[2:3])),
                          "ERROR: unexpected continuation."),
    "entry_type_0x84": (with_writer(lambda w: raw_set(w, w.root, [bytes([0x84]) + bytes(31)])),
                        "ERROR: unknown entry type 0x84."),
    "benign_primary_alone": (with_writer(lambda w: raw_set(w, w.root, [bytes([0xA0]) + bytes(31)])),
                             "ERROR: unexpected continuation."),
    "empty_with_cluster": (set_with(size=0, first=9, contiguous=False), "ERROR: 'file.txt' is empty but start cluster is 0x9."),
    "empty_contiguous": (set_with(size=0, first=0, stream_flags=3), "ERROR: 'file.txt' is empty but marked as contiguous (0x10020)."),
    "valid_beyond_size": (set_with(valid=5001), "ERROR: 'file.txt' has valid size (5001) greater than size (5000)."),
    "invalid_first_cluster": (set_with(first=1), "ERROR: 'file.txt' points to invalid cluster 0x1."),
    "directory_of_1_5_clusters": (set_with(attrib=0x10, size=6144, name="d"),
                                  "ERROR: 'd' directory size 6144 is not divisible by 4096."),
}


def check_mount(name):
    change, expected = MOUNT_CASES[name]
    path = private_copy("exfat_empty")
    change(path)
    before = sha256(path)
    status, out, err = probe(path, "info")
    assert sha256(path) == before, "a read-only mount wrote to the volume"
    if expected is None or expected.startswith("WARN: "):
        assert status == 0, (status, out, err)
        assert expected is None or expected in err, (expected, err)
    else:
        assert status == 2 and "mount=-5" in out, (status, out, err)
        assert expected in err, (expected, err)


# The imaging program ends with the volume code's error (or its own) and its
# fatal line; nothing is written to the source.
PROGRAM_REFUSALS = {
    "boot_checksum": (boot_patch(11 * 512 + 8, b"\x01\x02\x03\x04", fix=False),
                      ["ERROR: invalid VBR checksum", "exfatclone: File system exfat open fail"]),
    "set_checksum": (set_with(checksum_delta=7),
                     ["has invalid checksum", "exfatclone: File system exfat open fail"]),
    "random_bytes": (lambda p: fx.fill_random(p, 8 * M, 5),
                     ["ERROR: exFAT file system is not found.", "exfatclone: File system exfat open fail"]),
    "sector_count_2p40_plus_1": (boot_patch(72, struct.pack("<Q", (1 << 40) + 1)),
                                 ["ERROR: Maliciously large or zero sector_count detected: 1099511627777. "
                                  "Max allowed: 1099511627776"]),
    "sector_count_0": (boot_patch(72, struct.pack("<Q", 0)),
                       ["ERROR: Maliciously large or zero sector_count detected: 0. Max allowed: 1099511627776"]),
}


def check_program_refusal(name):
    change, expected = PROGRAM_REFUSALS[name]
    work = casetable.work_dir()
    path = private_copy("exfat_empty", "source.img")
    change(path)
    before = sha256(path)
    log = os.path.join(work, "clone.log")
    p = subprocess.run([casetable.program(PROGRAM), "-c", "-s", path, "-O", os.path.join(work, "out.qv"),
                        "-L", log, "-q"], capture_output=True)
    err = p.stderr.decode(errors="replace")
    assert p.returncode == 1, (p.returncode, err)
    for line in expected:
        assert line in err, (line, err)
    with open(log) as f:
        assert expected[-1] in f.read()
    assert sha256(path) == before, "the source changed"


def check_forced_past_a_failed_mount():
    """Under -F a source that does not mount is imaged whole."""
    work = casetable.work_dir()
    source, image, back = (os.path.join(work, n) for n in ("random.img", "out.qv", "back.img"))
    fx.fill_random(source, 3 * M + 512, 12)
    p = subprocess.run([casetable.program(PROGRAM), "-c", "-F", "-s", source, "-O", image, "-L",
                        os.path.join(work, "c.log"), "-q"], capture_output=True)
    err = p.stderr.decode(errors="replace")
    assert p.returncode == 0 and "every sector counts as used" in err, (p.returncode, err)
    fx.run([casetable.program("quorvalin.restore"), "-C", "-s", image, "-O", back, "-L",
            os.path.join(work, "r.log"), "-q"])
    assert sha256(back) == sha256(source)


def check_dirty_volume_is_cloned_untouched():
    path = private_copy("exfat_w512", "dirty.img")
    patch(path, 106, b"\x02\x00")  # volume dirty; left out of the boot checksum
    before = sha256(path)
    work = casetable.work_dir()
    image, target = os.path.join(work, "out.qv"), os.path.join(work, "target.img")
    p = subprocess.run([casetable.program(PROGRAM), "-c", "-s", path, "-O", image, "-L",
                        os.path.join(work, "c.log"), "-q"], capture_output=True)
    err = p.stderr.decode(errors="replace")
    assert p.returncode == 0 and "WARN: volume was not unmounted cleanly." in err, err
    assert sha256(path) == before, "the source changed"
    fx.fill_random(target, os.path.getsize(path), 9)
    fx.run([casetable.program("quorvalin.restore"), "-s", image, "-O", target, "-L",
            os.path.join(work, "r.log"), "-q"])
    with open(target, "rb") as f:
        f.seek(106)
        assert f.read(2) == b"\x02\x00", "the dirty mark was not carried over"


def check_volume_info():
    f = fixture("exfat_w512")
    status, out, err = probe(f.image, "info")
    free = dump_free_clusters(f.image)
    count = geometry(f.image)["count"]
    assert status == 0 and f"label=QV\nclusters={count}\nfree={free}\nro=1\n" in out, out
    assert ("File system version           1.0\n"
            "Sector size                 512 bytes\n"
            "Cluster size                512 bytes\n"
            "Volume size                  32 MB\n") in out, out
    assert re.search(r"\nUsed space +\d+ (KB|MB)\nAvailable space +\d+ (KB|MB)\n", out), out
    # a label in UTF-16 with a pair
    path = private_copy("exfat_empty")
    units = "Äé\U0001F600".encode("utf-16-le")
    root_entry(0x83)(path, 1, bytes([len(units) // 2]) + units)
    status, out, err = probe(path, "info")
    assert status == 0 and "label=Äé\U0001F600\n" in out, (out, err)


def check_writable_mount_writes_back():
    """A read-write mount marks the volume dirty while mounted; reading a
    file moves its access time; the unmount writes the entry set back with a
    fresh checksum and clears the mark again."""
    path = private_copy("exfat_w512", "rw.img")
    status, out, err = probe(path, "read", "/small.txt", options="")
    assert status == 0 and out == "quorvalin module fixture\n", (status, out, err)
    with open(path, "rb") as f:
        f.seek(106)
        assert f.read(2) == b"\0\0"
    fx.run(["fsck.exfat", "-n", path])
    status, out, err = probe(path, "stat", "/small.txt")
    assert int(dict(line.split("=", 1) for line in out.split())["atime"]) > 1715949296, out
    # noatime leaves the entry alone
    probe(path, "read", "/docs/readme.txt", options="noatime")
    with open(path, "rb") as f:
        f.seek(106)
        assert f.read(2) == b"\0\0"
    fx.run(["fsck.exfat", "-n", path])


def check_write_protected_device():
    path = private_copy("exfat_w512", "ro.img")
    with e2e.loop_device(path, read_only=True) as dev:
        status, out, err = probe(dev, "info", options="ro_fallback")
        assert status == 0 and "ro=-1\n" in out, (out, err)
        assert f"WARN: '{dev}' is write-protected, mounting read-only." in err, err
        status, out, err = probe(dev, "info", options="")
        assert status == 2 and f"ERROR: failed to open '{dev}' in read-write mode: Read-only file system." in err, err
        status, out, err = probe(dev, "info", options="ro")
        assert status == 0 and "ro=1\n" in out, (out, err)


def check_device_refusals():
    work = casetable.work_dir()
    empty = os.path.join(work, "empty.img")
    open(empty, "wb").close()
    for path, expected in ((empty, f"ERROR: failed to get size of '{empty}'."),
                           (work, f"ERROR: '{work}' is neither a device, nor a regular file."),
                           (os.path.join(work, "missing"), "ERROR: failed to open")):
        status, out, err = probe(path, "info")
        assert status == 2 and expected in err, (path, err)


# --- cases: subdirectories ---------------------------------------------------------------

def check_subdirectories():
    """Broken sets and chains below the root fail only that directory, every
    time it is read, and leave the rest of the volume readable."""
    path = private_copy("exfat_empty", "sub.img")
    w = Writer(path)
    good = w.mkdir(w.root, "good", fragment=True)
    for i in range(300):  # several chained clusters of entries
        w.add_file(good, f"file {i:03d}", bytes([i % 256]) * (i * 37 % 9000), fragment=True)
    bad = w.mkdir(w.root, "bad")
    w.add_file(bad, "ok", b"fine")
    w.add_file(bad, "broken", b"x" * 100, checksum_delta=1)
    cut = w.mkdir(w.root, "cut", fragment=True)
    for i in range(200):
        w.add_file(cut, f"entry {i:03d}", b"")
    w.fat_set(cut.clusters[1], 0)  # the chain ends in a free entry
    huge = w.mkdir(w.root, "huge")
    w.rewrite_stream(huge.set_positions, (w.count + 1) * w.cs, huge.clusters[0], True)
    w.close()

    status, out, err = probe(path, "list", "/good")
    assert status == 0 and out.split("\n")[:-1] == [f"file {i:03d}" for i in range(300)], (out[:200], err)
    for i in (0, 123, 299):
        p = subprocess.run([probe_path(), path, "read", f"/GOOD/FILE {i:03d}"], capture_output=True)
        assert p.returncode == 0 and p.stdout == bytes([i % 256]) * (i * 37 % 9000), i
    for d, expected in (("/bad", "ERROR: 'broken' has invalid checksum"),
                        ("/cut", "ERROR: invalid cluster 0x0 while reading directory."),
                        ("/huge", "ERROR: 'huge' directory size 6295552 is larger than the cluster heap.")):
        status, out, err = probe(path, "list", d)
        assert status == 1 and "open=-5" in out and expected in err, (d, out, err)
        status, out, err = probe(path, "read", d + "/ok")
        assert status == 1 and "lookup=-5" in out, (d, out, err)
    status, out, err = probe(path, "list", "/")
    assert status == 0 and out.split() == ["good", "bad", "cut", "huge"], out


# --- cases: changes through the volume code ------------------------------------------

def change_path():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), "exfat_change")


def change(image, *steps, options=None, flags=()):
    """(status, stdout, stderr) of the change driver."""
    cmd = [change_path(), *flags] + (["-o", options] if options is not None else []) + [image, *steps]
    p = subprocess.run(cmd, capture_output=True)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def sha256_outside_flags(path):
    """The image's digest with the volume flags and percentage in use left
    out: a read-write mount sets and clears the dirty mark."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[106:108] = b"\0\0"
    data[112] = 0
    return hashlib.sha256(data).hexdigest()


class ChangedVolume:
    """A copy of an empty mkfs.exfat volume changed step by step through the
    change driver, and the tree, times and label it should then hold.
    fsck.exfat -n judges the volume after every step."""

    def __init__(self, recipe):
        self.image = private_copy(recipe, recipe + ".img")
        g = geometry(self.image)
        self.cs = 1 << (g["sector_bits"] + g["spc_bits"])
        self.files, self.dirs, self.times = {}, set(), {}
        self.label = "QV"
        self.hosts = 0

    def host_file(self, data):
        self.hosts += 1
        path = os.path.join(casetable.work_dir(), f"piece{self.hosts}")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run(self, *steps, result=0):
        """Runs the steps; the last one run must end with `result`."""
        status, out, err = change(self.image, *steps)
        assert status == (0 if result == 0 else 1) and out.endswith(f"={result}\n"), (steps, status, out, err)
        _check(self.image)

    # each change, applied to the volume and to the model
    def mkdir(self, path):
        self.run("mkdir", "/" + path)
        self.dirs.add(path)

    def mkfile(self, path):
        self.run("mkfile", "/" + path)
        self.files[path] = bytearray()

    def write(self, path, offset, data, via=None):
        self.run("write", "/" + (via or path), str(offset), self.host_file(data))
        content = self.files[path]
        if len(content) < offset:
            content.extend(bytes(offset - len(content)))
        content[offset:offset + len(data)] = data

    def truncate(self, path, size):
        self.run("truncate", "/" + path, str(size))
        content = self.files[path]
        del content[size:]
        content.extend(bytes(size - len(content)))

    def set_times(self, path, atime, mtime):
        self.run("times", "/" + path, str(atime), str(mtime))
        self.times[path] = (atime, mtime)

    def set_label(self, text):
        self.run("label", text)
        self.label = text

    def remove(self, path):
        self.run("rmdir" if path in self.dirs else "rm", "/" + path)
        self.forget(path)

    def move(self, old, new):
        self.run("move", "/" + old, "/" + new)
        self.rename(old, new)

    # the model alone, for changes made some other way
    def forget(self, path):
        self.dirs.discard(path)
        self.files.pop(path, None)
        self.times.pop(path, None)

    def rename(self, old, new):
        if new in self.files and new != old:
            del self.files[new]
        self.dirs.discard(new)
        if new != old:
            self.times.pop(new, None)  # the replaced target's times go with it

        def moved(p):
            return new + p[len(old):] if p == old or p.startswith(old + "/") else p
        self.files = {moved(p): d for p, d in self.files.items()}
        self.dirs = {moved(p) for p in self.dirs}
        self.times = {moved(p): t for p, t in self.times.items()}

    def crashed(self, *steps):
        """Runs one change and kills the driver (SIGKILL) right after it: no
        part of the change may still wait in memory. fsck.exfat judges the
        volume, and the bitmap must mark exactly the clusters the tree uses
        (that checker lets clusters marked with no owner pass)."""
        status, out, err = change(self.image, *steps, flags=("-K", "1"))
        assert status == -signal.SIGKILL and out.endswith("=0\n"), (steps, status, out, err)
        _check(self.image)
        assert_bitmap_matches_tree(self.image, steps)

    def refused(self, result, *steps):
        """A step the volume code must refuse; the volume stays as it was."""
        before = sha256_outside_flags(self.image)
        self.run(*steps, result=result)
        assert sha256_outside_flags(self.image) == before, (steps, "changed the volume")

    # the final checks
    def materialize(self, where):
        os.makedirs(where)
        for d in sorted(self.dirs):
            os.makedirs(os.path.join(where, d), exist_ok=True)
        for p, data in self.files.items():
            with open(os.path.join(where, p), "wb") as f:
                f.write(data)
        return where

    def library_times(self, path):
        status, out, err = probe(self.image, "stat", "/" + path)
        fields = dict(line.split("=", 1) for line in out.split())
        return int(fields["atime"]), int(fields["mtime"])

    def verify(self, kernel=True):
        """The tree, label and times as the volume code reads them, a round
        trip through the imaging program, and (kernel) the guest's view."""
        work = casetable.work_dir()
        tree = self.materialize(os.path.join(work, "expected"))
        problems = _compare(self.image, tree, work)
        assert not problems, problems[:20]
        p = fx.run(["exfatlabel", self.image])
        assert f"label: {self.label}\n" in p.stdout.decode() + p.stderr.decode(), p.stdout
        times = {}
        for path in sorted(self.dirs) + sorted(self.files):
            times[path] = self.library_times(path)
            if path in self.times:
                assert times[path] == self.times[path], (path, times[path], self.times[path])
        # the imaging program keeps every file
        e2e.round_trip(PROGRAM, self.image, tree, "exfat", work=os.path.join(work, "roundtrip"))
        for done in (tree, os.path.join(work, "extracted"), os.path.join(work, "roundtrip")):
            shutil.rmtree(done, ignore_errors=True)
        if kernel:
            self.verify_in_guest(times)

    def expected_listing(self, times):
        """{path: (kind, size or None for a directory, mtime, atime, md5)}
        as the guest lists it; times: {path: (atime, mtime)}."""
        expected = {}
        for d in self.dirs:
            expected[d] = ("directory", None, *times[d][::-1], "-")
        for p, data in self.files.items():
            expected[p] = ("regular empty file" if not data else "regular file", len(data), *times[p][::-1],
                           hashlib.md5(data).hexdigest())
        return expected

    def verify_in_guest(self, times):
        """Debian's kernel reads every name, size, byte and time back, and
        its findfs finds the label."""
        job = ("mount -t exfat -o ro /dev/vda /mnt || exit 3\n" + GUEST_LISTING +
               f"echo \"LABEL|$(findfs 'LABEL={self.label}')\"\n"
               "cd / && umount /mnt\n")
        try:
            out = exfat_guest.guest.run(job, [self.image], modules=["exfat", "nls_utf8"])
        except exfat_guest.GuestUnavailable as e:
            raise casetable.Skip(f"every check but the kernel's passed; no exfat guest: {e}") from None
        for line in out.splitlines():
            if line.startswith("LABEL|"):
                assert line == "LABEL|/dev/vda", (line, self.label)
        assert_listing(parse_listing(out), self.expected_listing(times))


# Every name under /mnt with its kind, size, times and MD5, as the guest's
# kernel reads them; parse_listing turns the lines into a dict.
GUEST_LISTING = ("cd /mnt && find . | while read -r f; do\n"
                 "  if [ -f \"$f\" ]; then s=$(md5sum \"$f\" | cut -d' ' -f1); else s=-; fi\n"
                 "  echo \"ENTRY|$(stat -c '%F|%s|%Y|%X' \"$f\")|$s|$f\"\n"
                 "done\n")


def parse_listing(out, mark="ENTRY|"):
    seen = {}
    for line in out.splitlines():
        if line.startswith(mark):
            _, kind, size, mtime, atime, md5, name = line.split("|", 6)
            if name != ".":
                seen[name[2:]] = (kind, int(size), int(mtime), int(atime), md5)
    return seen


def assert_listing(seen, expected, what="the kernel's listing"):
    """Compares a guest listing with the expected one; a None in the
    expected size or times is not compared."""
    assert set(seen) == set(expected), (what, sorted(set(seen) ^ set(expected)))
    for name, want in expected.items():
        got = tuple(None if w is None else g for g, w in zip(seen[name], want))
        assert got == want, (what, name, got, want)


def _data(seed, n):
    return random.Random(seed).randbytes(n)


def check_changes(recipe):
    """Every kind of change on one volume, judged after each step by
    fsck.exfat and at the end by the volume code, the kernel and a round
    trip through the imaging program."""
    v = ChangedVolume(recipe)
    cs = v.cs
    v.set_label("Qv Änderung")
    v.mkdir("docs")
    v.mkdir("docs/deep")
    v.mkdir("Ünïcödé dir")
    v.mkfile("docs/readme.txt")
    v.write("docs/readme.txt", 0, _data(1, 3 * cs + 17))
    several = "a name that needs several name entries.txt"
    v.mkfile(several)
    v.write(several, 0, b"three name entries\n")
    longest = "L" * 254 + "x"
    v.mkfile(longest)
    v.write(longest, 0, b"255 units\n")
    v.refused(-errno.ENAMETOOLONG, "mkfile", "/" + "L" * 256)
    # the up-case table folds these: one node, whatever the case asked
    v.mkfile("Ωmega ärger.txt")
    v.write("Ωmega ärger.txt", 0, _data(2, 2 * cs + 1), via="ωMEGA ÄRGER.TXT")
    v.refused(-errno.EEXIST, "mkfile", "/ΩMEGA ÄRGER.txt")
    # one contiguous file; two whose appends interleave, so each crosses
    # from the no-FAT-chain form into a FAT chain
    v.mkfile("contig.bin")
    v.write("contig.bin", 0, _data(3, 8 * cs + 5))
    v.mkfile("frag1")
    v.mkfile("frag2")
    for k in range(4):
        v.write("frag1", len(v.files["frag1"]), _data(10 + k, cs + 100))
        v.write("frag2", len(v.files["frag2"]), _data(20 + k, cs // 2 + 7))
    # a write past the end reads back zeros in the gap
    v.write("docs/readme.txt", len(v.files["docs/readme.txt"]) + 2 * cs + 3, b"after the gap")
    v.truncate("frag1", cs + 1)
    v.truncate("contig.bin", 3 * cs)
    v.truncate("frag2", 0)
    v.truncate("docs/readme.txt", len(v.files["docs/readme.txt"]) + cs + 9)
    v.write("frag2", 0, _data(30, 3 * cs))
    # a directory of many entry sets, several clusters long at small clusters
    many = {512: 60, 4096: 100}.get(cs, 30)
    v.mkdir("many")
    for i in range(many):
        v.mkfile(f"many/entry set {i:03d} with a name of forty-four.txt")
    v.write(f"many/entry set {many - 1:03d} with a name of forty-four.txt", 0, b"last one\n")
    for i in range(0, many, 2):
        v.remove(f"many/entry set {i:03d} with a name of forty-four.txt")
    for i in range(many - 1, many // 2, -2):
        v.remove(f"many/entry set {i:03d} with a name of forty-four.txt")
    # times, also of a directory (odd seconds keep their 10 ms count)
    v.set_times("contig.bin", 1600000000, 1700000001)
    v.set_times("docs/deep", 1500000000, 1500000002)
    # moves and renames
    v.move("frag1", "docs/deep/moved frag1")
    v.move("Ωmega ärger.txt", "ΩMEGA ÄRGER.txt")
    v.move("docs/deep", "Ünïcödé dir/deep")
    v.mkfile("victim")
    v.write("victim", 0, b"replaced by a move\n")
    v.move("contig.bin", "victim")
    v.mkdir("empty dir")
    v.mkdir("replacing dir")
    v.move("replacing dir", "empty dir")
    # refusals
    v.refused(-errno.EINVAL, "move", "/Ünïcödé dir", "/Ünïcödé dir/deep/below itself")
    v.refused(-errno.ENOTEMPTY, "rmdir", "/Ünïcödé dir")
    v.refused(-errno.ENOTEMPTY, "move", "/docs", "/Ünïcödé dir")
    v.refused(-errno.EISDIR, "rm", "/docs")
    v.refused(-errno.ENOTDIR, "rmdir", "/victim")
    v.refused(-errno.EISDIR, "move", "/docs", "/victim")
    v.refused(-errno.ENOTDIR, "move", "/victim", "/empty dir")
    v.refused(-errno.ENOENT, "rm", "/no such file")
    v.refused(-errno.EBUSY, "move", "/", "/x")
    # removals
    v.mkdir("gone")
    v.mkfile("gone/file")
    v.write("gone/file", 0, _data(40, cs + 3))
    v.remove("gone/file")
    v.remove("gone")
    v.verify()


def check_full_volume():
    """A full volume refuses with -ENOSPC and stays as it was."""
    v = ChangedVolume("exfat_c4k_small")
    free = dump_free_clusters(v.image)
    v.mkfile("fill")
    v.write("fill", 0, _data(50, (free - 1) * v.cs - 10))
    v.mkfile("more")
    v.refused(-errno.ENOSPC, "write", "/more", "0", v.host_file(_data(51, 2 * v.cs)))
    v.refused(-errno.ENOSPC, "write", "/fill", str(free * v.cs), v.host_file(b"x"))
    v.refused(-errno.ENOSPC, "truncate", "/more", str(3 * v.cs))
    v.mkdir("last cluster")
    v.refused(-errno.ENOSPC, "mkdir", "/no cluster left")
    # a directory whose cluster is full cannot grow for one more entry set
    longest = 255 // 15 + 2
    for i in range(v.cs // 32 // longest):
        v.mkfile(f"last cluster/{i:02d}" + "n" * 253)
    v.refused(-errno.ENOSPC, "mkfile", "/last cluster/" + "x" * 255)
    v.write("fill", (free - 1) * v.cs - 10, b"0123456789")  # up to the end of its last cluster
    assert dump_free_clusters(v.image) == 0
    v.refused(-errno.EEXIST, "mkdir", "/last cluster")  # the name, not the space, is what refuses it
    v.verify()


def check_read_only_refuses():
    """A read-only mount refuses every change and writes nothing."""
    path = private_copy("exfat_w512", "ro.img")
    before = sha256(path)
    host = os.path.join(casetable.work_dir(), "data")
    with open(host, "wb") as f:
        f.write(b"data")
    for steps in (("mkfile", "/new"), ("mkdir", "/new"), ("write", "/small.txt", "0", host),
                  ("truncate", "/big.bin", "0"), ("move", "/small.txt", "/moved"), ("rm", "/small.txt"),
                  ("rmdir", "/many"), ("times", "/small.txt", "0", "0"), ("label", "RO")):
        status, out, err = change(path, *steps, options="ro")
        assert status == 1 and out == f"{steps[0]}=-{errno.EROFS}\n", (steps, status, out, err)
    assert sha256(path) == before


# name: (damage of /sub/broken's set, the error it is refused with)
DAMAGED_SETS = {
    "bad_checksum": ({"checksum_delta": 1}, "has invalid checksum"),
    "stream_0xb1": ({"stream_type": 0xB1}, "is not followed by a stream extension"),
    "stream_0xff": ({"stream_type": 0xFF}, "is not followed by a stream extension"),
}


def check_damaged_set_untouched(name):
    """No change goes through a directory with a damaged entry set; the
    rest of the volume still changes."""
    damage, message = DAMAGED_SETS[name]
    path = private_copy("exfat_empty", "bad.img")
    w = Writer(path)
    sub = w.mkdir(w.root, "sub")
    w.add_file(sub, "ok", b"fine")
    w.add_file(sub, "broken", b"x" * 100, **damage)
    w.close()
    before = sha256_outside_flags(path)
    host = os.path.join(casetable.work_dir(), "data")
    with open(host, "wb") as f:
        f.write(b"data")
    for steps in (("mkfile", "/sub/new"), ("rm", "/sub/ok"), ("rm", "/sub/broken"), ("move", "/sub/ok", "/x"),
                  ("times", "/sub/ok", "0", "0"), ("write", "/sub/ok", "0", host), ("rmdir", "/sub"),
                  ("times", "/sub/broken", "0", "0"), ("truncate", "/sub/broken", "0")):
        status, out, err = change(path, *steps)
        assert status == 1 and out == f"{steps[0]}=-{errno.EIO}\n" and message in err, (steps, out, err)
    assert sha256_outside_flags(path) == before
    status, out, err = change(path, "mkfile", "/elsewhere")
    assert status == 0, (out, err)


def check_benign_entries():
    """A set with a benign secondary entry after its name: a change takes
    the checksum over the whole set, a removal erases every entry of it."""
    path = private_copy("exfat_empty", "benign.img")
    w = Writer(path)
    ven = w.mkdir(w.root, "ven")
    positions, _ = w.add_file(ven, "vendor.bin", b"v" * 5000, extra=[BENIGN])
    w.add_file(ven, "plain", b"p" * 10)
    w.close()
    status, out, err = change(path, "times", "/ven/vendor.bin", "1600000000", "1600000000")
    assert status == 0, (out, err)
    w = Writer(path)
    entries = [w.read(p, 32) for p in positions]
    w.f.close()
    assert struct.unpack_from("<H", entries[0], 2)[0] == entry_checksum(entries), "checksum left out an entry"
    status, out, err = probe(path, "stat", "/ven/vendor.bin")
    assert status == 0 and "atime=1600000000" in out, (out, err)
    status, out, err = change(path, "rm", "/ven/vendor.bin")
    assert status == 0, (out, err)
    _check(path)
    status, out, err = probe(path, "list", "/ven")
    assert status == 0 and out == "plain\n" and not err, (out, err)


def _chain_loops_back(w):
    """/f: three clusters in a FAT chain whose second entry points back
    at the first."""
    _, clusters = w.add_file(w.root, "f", _data(60, 3 * w.cs), fragment=True)
    w.fat_set(clusters[1], clusters[0])
    return clusters


def _chain_runs_into_another(w):
    """/f: two clusters whose chain runs on into /other's, with a size of
    three clusters."""
    positions, mine = w.add_file(w.root, "f", _data(61, 2 * w.cs), fragment=True)
    _, theirs = w.add_file(w.root, "other", _data(62, 2 * w.cs), fragment=True)
    w.fat_set(mine[-1], theirs[0])
    w.rewrite_stream(positions, 3 * w.cs, mine[0], False)
    return mine


def _chain_free_in_bitmap(w):
    """/f: three clusters of a FAT chain that the bitmap calls free."""
    _, clusters = w.add_file(w.root, "f", _data(63, 3 * w.cs), fragment=True)
    for c in clusters:
        w.mark(c, used=False)
    return clusters


def _size_past_chain(w):
    """/f: a stream size of four clusters over a chain of two."""
    positions, clusters = w.add_file(w.root, "f", _data(64, 2 * w.cs), fragment=True)
    w.rewrite_stream(positions, 4 * w.cs, clusters[0], False)
    return clusters


# name: damage by the test writer, giving /f's clusters; every change of /f
# is refused (-EIO) and the volume stays as it was.
CHAIN_DAMAGE = {
    "chain_loops_back": _chain_loops_back,
    "chain_runs_into_another": _chain_runs_into_another,
    "chain_free_in_bitmap": _chain_free_in_bitmap,
    "size_past_chain": _size_past_chain,
}


def check_damaged_chain(name):
    path = private_copy("exfat_empty", "damaged.img")
    w = Writer(path)
    clusters = CHAIN_DAMAGE[name](w)
    cs = w.cs
    w.close()

    def contents():
        with open(path, "rb") as f:
            return [(f.seek(w.cluster_pos(c)), f.read(cs))[1] for c in clusters]
    kept = contents()
    host = os.path.join(casetable.work_dir(), "data")
    with open(host, "wb") as f:
        f.write(_data(65, cs + 10))
    before = sha256_outside_flags(path)
    for steps in (("write", "/f", str(cs // 2), host), ("write", "/f", str(2 * cs), host),
                  ("write", "/f", str(5 * cs), host), ("truncate", "/f", str(cs)), ("truncate", "/f", "0"),
                  ("truncate", "/f", str(6 * cs)), ("rm", "/f"), ("move", "/other", "/f")):
        if steps[1] == "/other" and name != "chain_runs_into_another":
            continue
        status, out, err = change(path, *steps)
        assert status == 1 and out == f"{steps[0]}=-{errno.EIO}\n", (steps, status, out, err)
        assert "has a damaged cluster chain" in err, (steps, err)
        assert sha256_outside_flags(path) == before, (steps, "changed the volume")
    # the rest of the volume still changes, never in /f's clusters
    status, out, err = change(path, "mkfile", "/elsewhere", "write", "/elsewhere", "0", host)
    assert status == 0, (out, err)
    assert contents() == kept, "/f's clusters were given to another file"


# --- cases: valid data length ------------------------------------------------------------

VALID, DATA_LENGTH = 1000, 1000000
TEN = b"0123456789"


def _valid_length_image(name):
    """/f of 1,000,000 bytes of which the first 1,000 are valid (what Windows
    and newer kernels leave after extending a file without writing); its
    clusters hold other bytes throughout. The file's bytes as written."""
    path = private_copy("exfat_empty", name + ".img")
    w = Writer(path)
    data = _data(70, DATA_LENGTH)
    w.add_file(w.root, "f", data, valid=VALID)
    w.close()
    return path, data


def _stream_lengths(path):
    """(valid data length, data length) of the root's only file as the
    disk holds them."""
    w = Writer(path)
    try:
        positions = list(w.dir_positions(w.root))
        at = next(i for i, p in enumerate(positions) if w.read(p, 1)[0] == 0x85)
        stream = w.read(positions[at + 1], 32)
    finally:
        w.f.close()
    return struct.unpack_from("<Q", stream, 8)[0], struct.unpack_from("<Q", stream, 24)[0]


def _zeros_past_valid(data):
    return data[:VALID] + bytes(DATA_LENGTH - VALID)


# name: (a change of /f, its bytes afterwards from the bytes written)
VALID_LENGTH_CASES = {
    "read": ((), _zeros_past_valid),
    "write_past_it": (("write", "/f", "500000", TEN),
                      lambda d: _zeros_past_valid(d)[:500000] + TEN + bytes(DATA_LENGTH - 500010)),
    "write_inside_it": (("write", "/f", "200", TEN), lambda d: d[:200] + TEN + _zeros_past_valid(d)[210:]),
    "extend": (("truncate", "/f", "1200000"), lambda d: d[:VALID] + bytes(1200000 - VALID)),
    "shrink_past_it": (("truncate", "/f", "2000"), lambda d: d[:VALID] + bytes(2000 - VALID)),
    "shrink_below_it": (("truncate", "/f", "500"), lambda d: d[:500]),
}


def check_valid_data_length():
    """The bytes past a file's valid length read as zeros; a change that
    makes them part of the file zeroes them on the disk first. Judged by
    the volume code, fsck.exfat and the kernel (which reads a file up to its
    valid length, or up to its data length with zeros past the valid one)."""
    images, expected = [], []
    host = os.path.join(casetable.work_dir(), "ten")
    with open(host, "wb") as f:
        f.write(TEN)
    for name, (steps, bytes_after) in VALID_LENGTH_CASES.items():
        path, data = _valid_length_image(name)
        if steps:
            status, out, err = change(path, *[host if a == TEN else a for a in steps])
            assert status == 0, (name, out, err)
        _check(path)
        want = bytes_after(data)
        p = subprocess.run([probe_path(), path, "read", "/f"], capture_output=True)
        assert p.returncode == 0 and p.stdout == want, (name, len(p.stdout), p.stderr)
        images.append(path)
        expected.append((name, want, _stream_lengths(path)))
    job = "".join(f"mount -t exfat -o ro /dev/vd{chr(ord('a') + i)} /mnt || exit 3\n"
                  "echo \"FILE|$(stat -c %s /mnt/f)|$(md5sum < /mnt/f | cut -d' ' -f1)\"\n"
                  "umount /mnt\n" for i in range(len(images)))
    try:
        out = exfat_guest.guest.run(job, images, modules=["exfat", "nls_utf8"])
    except exfat_guest.GuestUnavailable as e:
        raise casetable.Skip(f"every check but the kernel's passed; no exfat guest: {e}") from None
    seen = [line.split("|")[1:] for line in out.splitlines() if line.startswith("FILE|")]
    assert len(seen) == len(images), out
    for (name, want, lengths), (size, md5) in zip(expected, seen):
        assert int(size) in lengths, (name, size, lengths)
        assert md5 == hashlib.md5(want[:int(size)]).hexdigest(), (name, "the kernel reads other bytes")


# --- cases: requests refused whole -----------------------------------------------------

def check_refused_requests():
    """Requests the kernel's file calls refuse before a filesystem sees
    them, refused by the volume code with the volume as it was: writes and
    truncates of a directory, "." and ".." as names, a label longer than
    the 11 units the format allows."""
    v = ChangedVolume("exfat_c512")
    v.mkdir("d")
    v.mkfile("d/file")
    host = v.host_file(b"data")
    for steps, result in [
        (("write", "/d", "0", host), -errno.EISDIR),
        (("write", "/d", "100000", host), -errno.EISDIR),
        (("write", "/", "0", host), -errno.EISDIR),
        (("truncate", "/d", "100000"), -errno.EISDIR),
        (("truncate", "/d", "0"), -errno.EISDIR),
        (("truncate", "/", "0"), -errno.EISDIR),
        (("mkfile", "/d/.."), -errno.EINVAL),
        (("mkdir", "/.."), -errno.EINVAL),
        (("mkfile", "/d/."), -errno.EINVAL),
        (("move", "/d/file", "/d/.."), -errno.EINVAL),
        (("move", "/d/file", "/.."), -errno.EINVAL),
        (("label", "x" * 12), -errno.ENAMETOOLONG),
        (("label", "Ä" * 12), -errno.ENAMETOOLONG),
        (("label", "x" * 15), -errno.ENAMETOOLONG),
    ]:
        v.refused(result, *steps)
    v.set_label("x" * 11)
    v.set_label("Ä" * 11)
    v.verify(kernel=False)


# --- cases: a crash right after a change -------------------------------------------------

def check_killed_after_each_change():
    """Every change is on the disk when it returns: the driver killed right
    after it leaves what a clean unmount would, fsck.exfat finds nothing,
    and at the end the volume code and the kernel read the whole tree.
    512-byte clusters hold 16 entries: the moves go into directories that
    must grow for the new set."""
    v = ChangedVolume("exfat_c512")
    for d in ("keep", "same", "src"):
        v.mkdir(d)
    for d in ("keep", "same"):
        for i in range(5):  # 15 of the 16 slots
            v.mkfile(f"{d}/f{i}")
    v.mkfile("src/x")
    v.write("src/x", 0, _data(80, 3 * v.cs + 11))
    v.crashed("move", "/src/x", "/keep/x")
    v.rename("src/x", "keep/x")
    longer = "a name that takes five entries of its set"
    v.crashed("move", "/same/f2", "/same/" + longer)
    v.rename("same/f2", "same/" + longer)
    # the root: label, bitmap and up-case entries and three sets fill 12 slots
    root_filler = "r" * 60
    v.crashed("mkfile", "/" + root_filler)
    v.files[root_filler] = bytearray()
    v.crashed("rm", "/" + root_filler)
    v.forget(root_filler)
    v.crashed("mkdir", "/new dir")
    v.dirs.add("new dir")
    v.crashed("write", "/keep/x", str(5 * v.cs), v.host_file(b"after a gap"))
    v.files["keep/x"][len(v.files["keep/x"]):] = bytes(5 * v.cs - len(v.files["keep/x"])) + b"after a gap"
    v.crashed("truncate", "/keep/x", str(v.cs + 1))
    del v.files["keep/x"][v.cs + 1:]
    v.crashed("times", "/keep/x", "1600000000", "1600000001")
    v.times["keep/x"] = (1600000000, 1600000001)
    v.crashed("rm", "/keep/f0")
    v.forget("keep/f0")
    v.crashed("rmdir", "/new dir")
    v.forget("new dir")
    v.crashed("label", "Crashed")
    v.label = "Crashed"
    v.verify()


# --- cases: clusters the bitmap calls free but the tree uses --------------------------------

def check_tree_clusters_never_allocated():
    """A bitmap that calls the root directory's, a directory's and a file's
    clusters free: new data goes to other clusters, everything the tree held
    stays, and those bits stay as the disk had them."""
    path = private_copy("exfat_empty", "unmarked.img")
    w = Writer(path)
    sub = w.mkdir(w.root, "sub")
    kept = _data(90, 3 * w.cs)
    _, clusters = w.add_file(sub, "kept", kept)
    unmarked = w.root.clusters + sub.clusters + clusters
    for c in unmarked:
        w.mark(c, used=False)
    cs = w.cs
    w.close()
    new = _data(91, 8 * cs)
    host = os.path.join(casetable.work_dir(), "new")
    with open(host, "wb") as f:
        f.write(new)
    status, out, err = change(path, "mkfile", "/new", "write", "/new", "0", host, "mkfile", "/sub/also")
    assert status == 0, (out, err)
    for name, data in (("/sub/kept", kept), ("/new", new)):
        p = subprocess.run([probe_path(), path, "read", name], capture_output=True)
        assert p.returncode == 0 and p.stdout == data, (name, p.stderr)
    status, out, err = probe(path, "list", "/sub")
    assert status == 0 and sorted(out.split()) == ["also", "kept"], (out, err)
    w = Writer(path)
    still_free = [c for c in unmarked if not w.used(c)]
    w.f.close()
    assert still_free == unmarked, ("the bitmap changed for", sorted(set(unmarked) - set(still_free)))


def check_tree_walk_read_error():
    """A read-write mount reads the whole tree before it changes anything: a
    directory it cannot read (here past the end of a cut device) refuses the
    mount with nothing written; a read-only mount, which never allocates,
    does not need the walk."""
    path = private_copy("exfat_empty", "cut.img")
    w = Writer(path)
    w.next_hint = w.count + 1  # the heap's last cluster
    sub = w.mkdir(w.root, "sub")
    end = w.cluster_pos(sub.clusters[0])
    w.close()
    os.truncate(path, end)
    before = sha256(path)
    status, out, err = change(path, "mkfile", "/new")
    assert status == 2 and out == "mount=-5\n" and "failed to read directory cluster" in err, (status, out, err)
    assert sha256(path) == before, "a refused mount wrote to the volume"
    status, out, err = probe(path, "list", "/")
    assert status == 0 and out.split() == ["sub"], (status, out, err)


CASES = {}
for _r in RECIPES:
    if _r.name != "exfat_empty":
        CASES[f"bitmap_{_r.name}"] = (lambda n: lambda: check_bitmap(n))(_r.name)
    if _r.name not in ("exfat_empty", "exfat_w32m"):
        CASES[f"roundtrip_{_r.name}"] = (lambda n: lambda: check_round_trip(n))(_r.name)
CASES["roundtrip_roads"] = check_other_roads
CASES["roundtrip_loop"] = check_loop_road
CASES["names_match_the_kernel"] = check_names_match_the_kernel
CASES["lookups"] = check_lookups
CASES["volume_info"] = check_volume_info
for _name in MOUNT_CASES:
    CASES[f"mount_{_name}"] = (lambda n: lambda: check_mount(n))(_name)
for _name in PROGRAM_REFUSALS:
    CASES[f"program_{_name}"] = (lambda n: lambda: check_program_refusal(n))(_name)
CASES["program_other_filesystem"] = lambda: e2e.refuses_other_filesystem(
    PROGRAM, casetable.work_dir(), ["ERROR: exFAT file system is not found.",
                                    "exfatclone: File system exfat open fail. {source} holds no exFAT file system.\n"],
    ["Input/output error"])
CASES["forced_past_a_failed_mount"] = check_forced_past_a_failed_mount
CASES["dirty_volume_untouched"] = check_dirty_volume_is_cloned_untouched
CASES["writable_mount"] = check_writable_mount_writes_back
CASES["write_protected_device"] = check_write_protected_device
CASES["device_refusals"] = check_device_refusals
CASES["subdirectories"] = check_subdirectories
for _r in CHANGE_RECIPES:
    if _r.name != "exfat_c4k_small":
        CASES[f"changes_{_r.name[len('exfat_'):]}"] = (lambda n: lambda: check_changes(n))(_r.name)
CASES["changes_full_volume"] = check_full_volume
CASES["changes_read_only"] = check_read_only_refuses
CASES["changes_bad_checksum_untouched"] = lambda: check_damaged_set_untouched("bad_checksum")
for _name in DAMAGED_SETS:
    if _name != "bad_checksum":
        CASES[f"changes_damaged_set_{_name}"] = (lambda n: lambda: check_damaged_set_untouched(n))(_name)
CASES["changes_benign_entries"] = check_benign_entries
for _name in CHAIN_DAMAGE:
    CASES[f"changes_damaged_{_name}"] = (lambda n: lambda: check_damaged_chain(n))(_name)
CASES["changes_valid_data_length"] = check_valid_data_length
CASES["changes_refused_requests"] = check_refused_requests
CASES["changes_killed_after_each_change"] = check_killed_after_each_change
CASES["changes_tree_clusters_never_allocated"] = check_tree_clusters_never_allocated
CASES["changes_tree_walk_read_error"] = check_tree_walk_read_error

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
