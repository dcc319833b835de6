#!/usr/bin/env python3
"""quorvalin.btrfs end to end. Fixtures are real filesystems made by Debian's
mkfs.btrfs (and filled through a loop mount where the kernel must write:
compression, subvolumes, snapshots, reflinks, deleted files, an unreplayed
fsync). Each case compares the module's bitmap with an oracle built from
`btrfs inspect-internal` output, or clones the filesystem, restores it onto
random bytes and lets btrfs check, btrfs restore, a read-only scrub and a
byte comparison of every block the oracle calls used judge the result.
"""
import contextlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys

import casetable
import e2e
import oracle
from fixtures import MIB, Recipe, copy_image, fill_random, get, run

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import btrfs_oracle  # noqa: E402

# Scans for the members of a set probe every device afresh: the machine's
# blkid cache trusts recent entries without probing, and loop devices here
# change hands between parallel tests within that time.
os.environ["BLKID_FILE"] = "/dev/null"

PROGRAM = "quorvalin.btrfs"
DRIVER = casetable.driver("btrfsclone.cpp")
SIZE = 256 * MIB


# --- checking a restored filesystem ---------------------------------------------

@contextlib.contextmanager
def mounted(image, *options, read_only=False):
    with e2e.loop_device(image) as dev:
        mnt = os.path.join(casetable.work_dir(), "mnt-" + os.path.basename(dev))
        os.makedirs(mnt, exist_ok=True)
        run(["mount", "-o", ",".join(("ro",) if read_only else ()) or "defaults", *options, dev, mnt])
        try:
            yield mnt
        finally:
            subprocess.run(["umount", mnt], capture_output=True)


def scrub_clean(image):
    with mounted(image, read_only=True) as mnt:
        out = subprocess.run(["btrfs", "scrub", "start", "-B", "-r", mnt], capture_output=True, text=True)
    # scrub exits 0 even when it finds errors: read its summary
    if "no errors found" not in out.stdout:
        raise RuntimeError(f"scrub of {image} found errors:\n{out.stdout}{out.stderr}")


def btrfs_check(image):
    run(["btrfs", "check", "--readonly", "--check-data-csum", image])
    scrub_clean(image)


def btrfs_compare(image, tree, work):
    out = os.path.join(work, "extracted")
    os.makedirs(out, exist_ok=True)
    run(["btrfs", "restore", "-S", "-s", image, out])
    return e2e.compare_trees(tree, out)


def replayed_compare(image, tree, work):
    """A filesystem with a log to replay: a read-write mount replays it."""
    with mounted(image) as mnt:
        return e2e.compare_trees(tree, mnt)


def used_nodes(image):
    """(Bits, node size) of the oracle's ranges over the whole device."""
    bits, nodesize = oracle_bits([image])
    return bits, nodesize


e2e.register_kind("btrfs", btrfs_check, btrfs_compare, used_nodes)
e2e.register_kind("btrfs-log", lambda image: run(["btrfs", "check", "--readonly", image]), replayed_compare,
                  used_nodes)


# --- fixtures -----------------------------------------------------------------------

def delete_trash(root, trash):
    for rel in trash:
        os.unlink(os.path.join(root, rel))
    with contextlib.suppress(OSError):
        os.rmdir(os.path.join(root, "trash"))


def mkfs_maker(*options):
    """mkfs.btrfs --rootdir fills the random-prefilled image; the trash files
    are then deleted through a mount, so their blocks are free but keep bytes."""
    def make(image, staging, trash):
        run(["mkfs.btrfs", "-q", "-f", *options, "--rootdir", staging, image])
        with mounted(image) as mnt:
            delete_trash(mnt, trash)
    return make


def rich_maker(image, staging, trash):
    """Compressed files, a subvolume with reflinked copies, a snapshot taken
    before the subvolume changed, preallocated space and deleted files; what
    the kernel wrote is copied back into the staging tree."""
    run(["mkfs.btrfs", "-q", "-f", image])
    with mounted(image, "-o", "compress=zstd") as mnt:
        run(["cp", "-a", staging + "/.", mnt])
        run(["btrfs", "-q", "subvolume", "create", os.path.join(mnt, "sv")])
        sv = os.path.join(mnt, "sv")
        run(["cp", "-a", os.path.join(staging, "docs"), sv])
        with open(os.path.join(staging, "big.bin"), "rb") as f:
            data = f.read()
        with open(os.path.join(sv, "base"), "wb") as f:
            f.write(data * 3)
        os.sync()
        for i in range(60):
            run(["cp", "--reflink=always", os.path.join(sv, "base"), os.path.join(sv, f"copy{i:02d}")])
        run(["btrfs", "-q", "subvolume", "snapshot", sv, os.path.join(mnt, "snap")])
        with open(os.path.join(sv, "base"), "r+b") as f:
            f.seek(100_000)
            f.write(os.urandom(50_000))
        run(["fallocate", "-l", str(2 * MIB), os.path.join(sv, "prealloc")])
        delete_trash(mnt, trash)
        os.sync()
        for name in ("sv", "snap"):
            run(["cp", "-a", os.path.join(mnt, name), staging])


def super_fields(image):
    sup = subprocess.run(["btrfs", "inspect-internal", "dump-super", image], capture_output=True, text=True).stdout
    return btrfs_oracle.super_value(sup, "generation"), btrfs_oracle.super_value(sup, "log_root")


SUPER_COPIES = (64 * 1024, 64 * MIB)


def read_supers(image):
    """The super block copies that fit, as bytes, and the primary's
    generation and log_root."""
    with open(image, "rb") as f:
        copies = []
        for off in SUPER_COPIES:
            f.seek(off)
            copies.append((off, f.read(4096)))
    primary = copies[0][1]
    return copies, struct.unpack_from("<Q", primary, 0x48)[0], struct.unpack_from("<Q", primary, 0x60)[0]


def log_maker(image, staging, trash):
    """An fsync without a later commit: the image is copied while mounted, so
    the fsynced file lives only in the log tree and the extents it names.
    A sync() by any other process commits the running transaction and drops
    the log tree. So the super blocks are read the moment fsync returns and
    must name a log tree; the copy then keeps them. One commit during the copy
    (a sync elsewhere) does no harm: it writes only where the fsynced state
    has free space (the log's own blocks stay pinned until it ends) and its
    new super blocks are replaced by the ones read first. No discard, so freed
    blocks keep their bytes. Nothing else writes to the filesystem, so a
    second commit, which would reuse the log's blocks, means the copy is taken
    again."""
    run(["mkfs.btrfs", "-q", "-f", image])
    snapshot = image + ".mounted"
    with mounted(image, "-o", "commit=300,nodiscard") as mnt:
        run(["cp", "-a", staging + "/.", mnt])
        delete_trash(mnt, trash)
        os.sync()
        for _ in range(50):
            data = os.urandom(400_000)
            fd = os.open(os.path.join(mnt, "fsynced.bin"), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
            os.write(fd, data)
            os.fsync(fd)
            os.close(fd)
            supers, generation, log_root = read_supers(image)
            if not log_root:
                continue
            shutil.copyfile(image, snapshot)
            if read_supers(image)[1] <= generation + 1:
                with open(snapshot, "r+b") as f:
                    for off, block in supers:
                        f.seek(off)
                        f.write(block)
                break
        else:
            raise RuntimeError("a commit came between the fsync and the copy every time")
    assert super_fields(snapshot)[1] == log_root
    os.replace(snapshot, image)
    with open(os.path.join(staging, "fsynced.bin"), "wb") as f:
        f.write(data)
    os.chmod(os.path.join(staging, "fsynced.bin"), 0o644)


def dead_root_state(device):
    """(refs, drop progress objectid) of the deleted subvolume 256, or None."""
    out = subprocess.run(["btrfs", "inspect-internal", "dump-tree", "-t", "root", device], capture_output=True,
                         text=True).stdout
    m = re.search(r"key \(256 ROOT_ITEM 0\).*\n.*\n.*refs (\d+)\n\s+drop_progress key \((\d+) ", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def dropping_maker(image, staging, trash):
    """A deleted subvolume whose drop was cut short by the unmount: its root
    item (refs 0) still names blocks that the drop has freed. They are then
    overwritten, as later writes would, so the dead tree cannot be walked
    while the filesystem is sound (btrfs check passes)."""
    # Under heavy load the cleaner can finish the whole drop between two
    # looks; each new attempt gives it a larger tree to drop.
    for attempt in range(5):
        run(["mkfs.btrfs", "-q", "-f", "-n", "4096", image])
        with mounted(image) as mnt:
            device = next(line.split()[0] for line in open("/proc/mounts") if line.split()[1] == mnt)
            run(["cp", "-a", staging + "/.", mnt])
            delete_trash(mnt, trash)
            gone = os.path.join(mnt, "gone")
            run(["btrfs", "-q", "subvolume", "create", gone])
            for d in range(40 + 20 * attempt):
                os.mkdir(os.path.join(gone, f"d{d}"))
                for i in range(1000):
                    with open(os.path.join(gone, f"d{d}", f"f{i}"), "w") as f:
                        f.write("x" * 200)
            os.sync()
            run(["btrfs", "-q", "subvolume", "delete", "-c", gone])
            # The cleaner drops the tree a little per transaction; unmount as
            # soon as its first progress is committed.
            for _ in range(400):
                state = dead_root_state(device)
                if state and state[1]:
                    break
                run(["btrfs", "-q", "filesystem", "sync", mnt])
        state = dead_root_state(image)
        if state and state[0] == 0 and state[1]:
            break
    else:
        raise RuntimeError("the drop of the deleted subvolume never stopped part way")
    reachable = set(int(b) for b in re.findall(r"^(?:leaf|node) (\d+) ", subprocess.run(
        ["btrfs", "inspect-internal", "dump-tree", "-t", "256", image], capture_output=True, text=True).stdout, re.M))
    allocated = set(int(b) for b in re.findall(r"key \((\d+) (?:METADATA_ITEM|EXTENT_ITEM) \d+\)", subprocess.run(
        ["btrfs", "inspect-internal", "dump-tree", "-t", "extent", image], capture_output=True, text=True).stdout))
    freed = sorted(reachable - allocated)
    assert freed, "the drop freed no block yet"
    chunks = btrfs_oracle.chunk_list([image])
    rng = random.Random(43)
    with open(image, "r+b") as f:
        for bytenr in freed:
            chunk = next(c for c in chunks if c["start"] <= bytenr < c["start"] + c["len"])
            for _, phys, n in btrfs_oracle.copies_of(chunk, bytenr, 4096):
                f.seek(phys)
                f.write(rng.randbytes(n))
    run(["btrfs", "check", "--readonly", image])


def muuid_maker(image, staging, trash):
    """Tree blocks carry a metadata UUID that differs from the fsid."""
    mkfs_maker()(image, staging, trash)
    run(["btrfstune", "-m", image])


RECIPES = {
    "single": Recipe("btrfs-single", "btrfs", SIZE, mkfs_maker(), seed=31, symlinks=True),
    "dup": Recipe("btrfs-dup", "btrfs", 384 * MIB, mkfs_maker("-m", "dup", "-d", "dup"), seed=32),
    "crc32c": Recipe("btrfs-crc32c", "btrfs", SIZE, mkfs_maker("--csum", "crc32c"), seed=33),
    "xxhash": Recipe("btrfs-xxhash", "btrfs", SIZE, mkfs_maker("--csum", "xxhash"), seed=34),
    "sha256": Recipe("btrfs-sha256", "btrfs", SIZE, mkfs_maker("--csum", "sha256"), seed=35),
    "blake2": Recipe("btrfs-blake2", "btrfs", SIZE, mkfs_maker("--csum", "blake2"), seed=36),
    "node4k": Recipe("btrfs-node4k", "btrfs", SIZE, mkfs_maker("-n", "4096"), seed=37, bulk=6 * MIB),
    "node64k": Recipe("btrfs-node64k", "btrfs", SIZE, mkfs_maker("-n", "65536"), seed=38),
    "mixed": Recipe("btrfs-mixed", "btrfs", 128 * MIB, mkfs_maker("-M"), seed=39),
    "rich": Recipe("btrfs-rich", "btrfs", SIZE, rich_maker, seed=40, bulk=4 * MIB),
    "muuid": Recipe("btrfs-muuid", "btrfs", SIZE, muuid_maker, seed=41),
    "log": Recipe("btrfs-log", "btrfs-log", SIZE, log_maker, seed=42),
    "dropping": Recipe("btrfs-dropping", "btrfs", SIZE, dropping_maker, seed=44),
}


# --- oracle comparison --------------------------------------------------------------

def oracle_bits(images, total=None):
    """(Bits, node size): the oracle's ranges in node-sized blocks, `total`
    blocks long (default: the filesystem's size, a partial block counted)."""
    nodesize, size, found = btrfs_oracle.ranges(images)
    bits = oracle.Bits(total if total is not None else -(-size // nodesize))
    for start, length in found:
        end = min(start + length, size)
        if end > start:
            first = start // nodesize
            bits.set_range(first, (end + nodesize - 1) // nodesize - first)
    return bits, nodesize


def expected_bits(images, total):
    return oracle_bits(images, total)[0]


def check_against_oracle(device, members=None):
    before = e2e.sha256_file(device)
    facts, bits = oracle.run_driver(DRIVER, device)
    if e2e.sha256_file(device) != before:
        raise AssertionError(f"{device} changed while it was read")
    oracle.assert_same(bits, expected_bits([device] + list(members or []), facts["totalblock"]), device)
    return facts


def oracle_case(name):
    return lambda: check_against_oracle(get(RECIPES[name]).image)


def round_trip_case(name, road="file"):
    return lambda: e2e.round_trip_fixture(PROGRAM, get(RECIPES[name]), road, casetable.work_dir())


# --- the mended faults ------------------------------------------------------------------

def dirty_log_is_kept():
    fx = get(RECIPES["log"])
    sup = subprocess.run(["btrfs", "inspect-internal", "dump-super", fx.image], capture_output=True, text=True).stdout
    assert btrfs_oracle.super_value(sup, "log_root") != 0, "the fixture has no log tree"
    check_against_oracle(fx.image)
    e2e.round_trip_fixture(PROGRAM, fx, "file", casetable.work_dir())


def unreadable_log_root_ends_with_an_error():
    """A log root block that fails its checksum: the image would lack the log
    and the fsynced data, so the run ends with an error instead."""
    fx = get(RECIPES["log"])
    image = os.path.join(casetable.work_dir(), "log.img")
    copy_image(fx.image, image)
    sup = subprocess.run(["btrfs", "inspect-internal", "dump-super", image], capture_output=True, text=True).stdout
    log_root = btrfs_oracle.super_value(sup, "log_root")
    chunk = next(c for c in btrfs_oracle.chunk_list([image]) if c["start"] <= log_root < c["start"] + c["len"])
    for _, phys, _ in btrfs_oracle.copies_of(chunk, log_root, 16384):
        with open(image, "r+b") as f:
            f.seek(phys + 200)
            f.write(b"\xff" * 64)
    p = subprocess.run([DRIVER, image], capture_output=True, text=True)
    assert p.returncode == 1, f"status {p.returncode}: {p.stderr[-2000:]}"
    assert f"failed to read log root tree block {log_root}" in p.stderr, p.stderr[-2000:]
    assert "1 tree block(s) could not be read" in p.stderr, p.stderr[-2000:]


def odd_size_keeps_its_last_block():
    """256 GiB + 4 KiB: the third super block copy lies in the partial last
    node-sized block, which the image keeps."""
    work = casetable.work_dir()
    image = os.path.join(work, "big.img")
    size = 256 * 1024 * MIB + 4096
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.btrfs", "-q", "-f", "-K", image])
    facts, bits = oracle.run_driver(DRIVER, image)
    assert facts["totalblock"] == size // 16384 + 1, facts
    assert bits.test(facts["totalblock"] - 1), "the block of the third super block copy"
    oracle.assert_same(bits, expected_bits([image], facts["totalblock"]), image)
    qv = os.path.join(work, "big.qv")
    run([casetable.program(PROGRAM), "-c", "-s", image, "-O", qv, "-L", os.path.join(work, "c.log"), "-q"])
    target = os.path.join(work, "target.img")
    with open(target, "wb") as f:
        f.truncate(size)
    run([casetable.program("quorvalin.restore"), "-s", qv, "-O", target, "-L", os.path.join(work, "r.log"), "-q"])
    run(["btrfs", "check", "--readonly", target])
    with open(image, "rb") as a, open(target, "rb") as b:
        a.seek(256 * 1024 * MIB)
        b.seek(256 * 1024 * MIB)
        assert a.read(4096) == b.read(4096), "third super block copy restored"


def crc32c(data, crc=0xFFFFFFFF):
    table = crc32c.table
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


crc32c.table = [0] * 256
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    crc32c.table[_i] = _c


def self_pointing_node_ends_with_an_error():
    """A node whose first pointer names the node itself (with a matching
    generation and checksum) must end the run with an error, not recurse."""
    fx = get(RECIPES["single"])
    image = os.path.join(casetable.work_dir(), "loop.img")
    copy_image(fx.image, image)
    dump = subprocess.run(["btrfs", "inspect-internal", "dump-tree", "-t", "fs", image], capture_output=True,
                          text=True).stdout
    import re
    m = re.search(r"^node (\d+) level 1 items", dump, re.M)
    assert m, "the fixture's filesystem tree has a node"
    bytenr = int(m.group(1))
    chunk = next(c for c in btrfs_oracle.chunk_list([image]) if c["start"] <= bytenr < c["start"] + c["len"])
    nodesize = 16384
    for _, phys, _ in btrfs_oracle.copies_of(chunk, bytenr, nodesize):
        with open(image, "r+b") as f:
            f.seek(phys)
            block = bytearray(f.read(nodesize))
            generation = struct.unpack_from("<Q", block, 80)[0]
            struct.pack_into("<QQ", block, 101 + 17, bytenr, generation)
            struct.pack_into("<I", block, 0, crc32c(bytes(block[32:])))
            f.seek(phys)
            f.write(block)
    p = subprocess.run([DRIVER, image], capture_output=True, text=True)
    assert p.returncode == 1, f"status {p.returncode}: {p.stderr[-2000:]}"
    assert "could not be read; the bitmap would be incomplete" in p.stderr, p.stderr[-2000:]
    assert "BUG" in p.stderr, p.stderr[-2000:]


def raid1_members_imaged_apart():
    """Each member of a two-device RAID1 set is imaged alone and restored onto
    random bytes; the restored pair passes check, restore and scrub."""
    work = casetable.work_dir()
    tree = get(RECIPES["single"]).tree
    members = [os.path.join(work, f"m{i}.img") for i in range(2)]
    for i, m in enumerate(members):
        fill_random(m, 384 * MIB, 50 + i)
    with contextlib.ExitStack() as stack:
        loops = [stack.enter_context(e2e.loop_device(m)) for m in members]
        run(["mkfs.btrfs", "-q", "-f", "-m", "raid1", "-d", "raid1", *loops])
        run(["btrfs", "device", "scan", *loops])
        mnt = os.path.join(work, "mnt")
        os.makedirs(mnt)
        run(["mount", loops[0], mnt])
        try:
            run(["cp", "-a", tree + "/.", mnt])
        finally:
            subprocess.run(["umount", mnt], capture_output=True)
            subprocess.run(["btrfs", "device", "scan", "--forget", *loops], capture_output=True)
    targets = []
    for i, m in enumerate(members):
        facts = check_against_oracle(m, [x for x in members if x != m])
        assert facts["device_size"] == 384 * MIB, facts
        target = os.path.join(work, f"t{i}.img")
        fill_random(target, 384 * MIB, 60 + i)
        sub = os.path.join(work, f"copy{i}")
        os.makedirs(sub)
        e2e.copy_through(PROGRAM, m, target, "file", sub)
        targets.append(target)
    with contextlib.ExitStack() as stack:
        loops = [stack.enter_context(e2e.loop_device(t)) for t in targets]
        run(["btrfs", "device", "scan", *loops])
        try:
            run(["btrfs", "check", "--readonly", "--check-data-csum", loops[0]])
            problems = btrfs_compare(loops[0], tree, work)
            assert not problems, problems[:10]
            mnt = os.path.join(work, "mnt2")
            os.makedirs(mnt)
            run(["mount", "-o", "ro", loops[0], mnt])
            try:
                out = subprocess.run(["btrfs", "scrub", "start", "-B", "-r", mnt], capture_output=True, text=True)
                assert "no errors found" in out.stdout, out.stdout + out.stderr
            finally:
                subprocess.run(["umount", mnt], capture_output=True)
        finally:
            subprocess.run(["btrfs", "device", "scan", "--forget", *loops], capture_output=True)


def striped_members_on_loops():
    """RAID5 and RAID10 sets on loop devices: each member's bitmap holds its
    own stripes (data, parity and mirror pieces) and nothing of the others'."""
    work = casetable.work_dir()
    tree = get(RECIPES["single"]).tree
    for profile, count in (("raid5", 3), ("raid10", 4)):
        members = [os.path.join(work, f"{profile}-{i}.img") for i in range(count)]
        for m in members:
            with open(m, "wb") as f:
                f.truncate(384 * MIB)
        with contextlib.ExitStack() as stack:
            loops = [stack.enter_context(e2e.loop_device(m)) for m in members]
            run(["mkfs.btrfs", "-q", "-f", "-m", profile, "-d", profile, *loops])
            run(["btrfs", "device", "scan", *loops])
            mnt = os.path.join(work, "mnt-" + profile)
            os.makedirs(mnt)
            run(["mount", loops[0], mnt])
            try:
                run(["cp", "-a", tree + "/.", mnt])
            finally:
                subprocess.run(["umount", mnt], capture_output=True)
                subprocess.run(["btrfs", "device", "scan", "--forget", *loops], capture_output=True)
            # Members found by the scan: each imaged through its own loop device.
            for dev in loops:
                facts = check_against_oracle(dev, [x for x in loops if x != dev])
                assert facts["device_size"] == 384 * MIB, facts


CASES = {f"oracle_{n}": oracle_case(n) for n in RECIPES if n != "log"}
CASES.update({f"round_trip_{n}": round_trip_case(n) for n in
              ("single", "dup", "crc32c", "xxhash", "sha256", "blake2", "node4k", "node64k", "mixed", "rich",
               "muuid", "dropping")})
CASES.update({
    "round_trip_single_pipe": round_trip_case("single", "pipe"),
    "round_trip_rich_device": round_trip_case("rich", "device"),
    "dirty_log_is_kept": dirty_log_is_kept,
    "unreadable_log_root_ends_with_an_error": unreadable_log_root_ends_with_an_error,
    "odd_size_keeps_its_last_block": odd_size_keeps_its_last_block,
    "self_pointing_node_ends_with_an_error": self_pointing_node_ends_with_an_error,
    "raid1_members_imaged_apart": raid1_members_imaged_apart,
    "striped_members_on_loops": striped_members_on_loops,
})

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
