#!/usr/bin/env python3
"""quorvalin.f2fs on volumes made by Debian's mkfs.f2fs and sload.f2fs: the
module's bitmap and domain map against dump.f2fs's SIT listing, round trips
by every road (fsck.f2fs on the restored volume, every file extracted with
dump.f2fs and compared, every block the SIT listing calls used compared,
the metadata area before the main area included), and the refusals:
unclean, multi-device and truncated volumes. A read-only source must image
as well as a writable one."""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.f2fs"
DRIVER = "f2fsclone.cpp"
M = fx.MIB
BLOCK = 4096
# Files and link targets up to this size live inside the inode; dump.f2fs
# misreads inline data on volumes with extra inode attributes, so those are
# compared by presence only there (fsck.f2fs still checks every inode).
INLINE_MAX = 3456


@contextlib.contextmanager
def loop_device(path, sector=512, read_only=False):
    """A loop device over path. On exit its writes are flushed to the file
    and the device is gone: a detach that waits for a late opener would
    otherwise let the file change after the fixture was finished."""
    args = ["losetup", "-f", "--show", "-b", str(sector)] + (["-r"] if read_only else []) + [path]
    for attempt in range(10):
        # parallel tests race for free devices: try again
        p = subprocess.run(args, capture_output=True)
        if p.returncode == 0:
            break
        time.sleep(0.1)
    else:
        raise RuntimeError(f"losetup {path}: {p.stderr.decode(errors='replace')}")
    dev = p.stdout.decode().strip()
    try:
        yield dev
    finally:
        subprocess.run(["blockdev", "--flushbufs", dev], capture_output=True)
        subprocess.run(["losetup", "-d", dev], capture_output=True)
        for _ in range(100):
            attached = subprocess.run(["losetup", "-j", path], capture_output=True).stdout.decode()
            if dev + ":" not in attached:
                break
            time.sleep(0.05)


def f2fs_maker(*mkfs_options, sector=512, load=True, sectors=None):
    """mkfs.f2fs (on a loop device of the given sector size when not 512;
    over the first `sectors` sectors of the device when given), then
    sload.f2fs of the staging tree without its trash, then a check."""
    def make(image, staging, trash):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            shutil.copytree(staging, src, symlinks=True, ignore=shutil.ignore_patterns("trash"))
            with contextlib.ExitStack() as stack:
                device = image if sector == 512 else stack.enter_context(loop_device(image, sector))
                fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, device, *([str(sectors)] if sectors else [])])
                if load:
                    fx.run(["sload.f2fs", "-f", src, device])
                fx.run(["fsck.f2fs", "-f", "--dry-run", device])
    return make


RECIPES = [
    # mkfs only: compacted summaries and a SIT journal in the checkpoint
    fx.Recipe("fresh", "f2fs_empty", 128 * M, f2fs_maker(load=False), seed=31),
    fx.Recipe("plain", "f2fs", 128 * M, f2fs_maker(), seed=32, bulk=12 * M, symlinks=True),
    fx.Recipe("extra", "f2fs_extra", 128 * M,
              f2fs_maker("-O", "extra_attr,inode_checksum,sb_checksum,inode_crtime,project_quota"), seed=33,
              bulk=6 * M, symlinks=True),
    # made on 4096-byte sectors, imaged from a file of 512-byte sectors
    fx.Recipe("sector4k", "f2fs", 128 * M, f2fs_maker(sector=4096), seed=34, bulk=4 * M, symlinks=True),
    # blocks past the last main segment
    fx.Recipe("odd_size", "f2fs", 100 * M + 7 * BLOCK + 1000, f2fs_maker(), seed=35, bulk=4 * M),
    fx.Recipe("sections", "f2fs", 160 * M, f2fs_maker("-s", "2", "-z", "2"), seed=36, bulk=4 * M),
    # a 128 MiB volume on a 160 MiB device (a partition grown, the volume not)
    fx.Recipe("inside_device", "f2fs", 160 * M, f2fs_maker(sectors=128 * M // 512), seed=38, bulk=4 * M),
    # the large NAT bitmap layout (checkpoint CRC at 192); too big to restore here
    fx.Recipe("large_nat", "f2fs_empty", 4096 * M, f2fs_maker("-i", load=False), seed=37, prefill=False),
]
BY_NAME = {r.name: r for r in RECIPES}


def fixture(name):
    return fx.get(BY_NAME[name])


# --- what Debian's tools say ------------------------------------------------

def run_answering(cmd, answer, cwd=None):
    """Runs a tool that asks a question on standard input."""
    p = subprocess.run(cmd, input=answer, capture_output=True, cwd=cwd)
    if p.returncode:
        raise RuntimeError(f"{' '.join(cmd)} exited {p.returncode}\n{p.stdout.decode(errors='replace')}")
    return p.stdout.decode(errors="replace")


def dump(image, *args, cwd=None):
    return run_answering(["dump.f2fs", *args, image], b"n\n", cwd)


def dump_fields(image):
    """Superblock and checkpoint fields of `dump.f2fs -d 3`, by name."""
    fields = {}
    for line in dump(image, "-d", "3").splitlines():
        m = re.match(r"^(\S+)\s+\[0x\s*[0-9a-f]+ : (\d+)\]", line)
        if m:
            fields.setdefault(m.group(1), int(m.group(2)))
    return fields


def sit_oracle(image, total, main):
    """Used blocks as dump.f2fs's SIT listing shows them: everything before
    the main area, then each set bit of each segment's valid map."""
    with tempfile.TemporaryDirectory() as tmp:
        dump(image, "-s", "0~-1", cwd=tmp)
        with open(os.path.join(tmp, "dump_sit")) as f:
            text = f.read()
    bits = oracle.Bits(total)
    bits.set_range(0, main)
    segno = None
    maps = {}
    for line in text.splitlines():
        m = re.match(r"segno:\s+(\d+)\s+vblocks:\s*(\d+)", line)
        if m:
            segno = int(m.group(1))
            continue
        if segno is not None and re.fullmatch(r"\s*([0-9a-f]{2}\s+)*[0-9a-f]{2}\s*", line):
            maps.setdefault(segno, bytearray()).extend(bytes.fromhex(line.replace(" ", "").replace("\t", "")))
    for seg, vmap in maps.items():
        assert len(vmap) == 64, (seg, len(vmap))
        for o in range(512):
            if vmap[o >> 3] >> (7 - (o & 7)) & 1:
                b = main + seg * 512 + o
                bits.set_range(b, 1)
    return bits


def sit_used(image):
    """(Bits, fields) of the SIT oracle, read from a private copy: dump.f2fs
    rewrites the super block's sector size to that of the file it reads
    (4096 -> 512 for sector4k), and the cached image is shared by
    parallel round trips that hash it."""
    with tempfile.TemporaryDirectory(prefix="qv-f2fs-oracle.") as tmp:
        copy = os.path.join(tmp, "dump.img")
        fx.copy_image(image, copy)
        d = dump_fields(copy)
        return sit_oracle(copy, d["block_count"], d["main_blkaddr"]), d


def used_blocks(image):
    return sit_used(image)[0], BLOCK


def tree_inodes(image):
    """Relative path -> inode number from `fsck.f2fs -t`."""
    text = fx.run(["fsck.f2fs", "-t", "--dry-run", image]).stdout.decode(errors="replace")
    out, stack = {}, []
    for line in text.splitlines():
        m = re.match(r"^((?:\|   |    )*)\|-- (.*) <ino = 0x([0-9a-f]+)>", line)
        if not m:
            continue
        depth = len(m.group(1)) // 4
        del stack[depth:]
        stack.append(m.group(2))
        out["/".join(stack)] = int(m.group(3), 16)
    return out


def extract(image, ino, name, work):
    """The bytes dump.f2fs writes for one inode (a file's data, a link's target)."""
    where = os.path.join(work, "extract")
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    run_answering(["dump.f2fs", "-i", hex(ino), image], b"y\n", where)
    with open(os.path.join(where, "lost_found", name), "rb") as f:
        return f.read()


def compare_volume(image, tree, work, inline_max=0):
    inodes = tree_inodes(image)
    problems, compared, expected = [], 0, set()
    for base, dirs, files in os.walk(tree):
        for name in dirs + files:
            rel = os.path.relpath(os.path.join(base, name), tree)
            expected.add(rel)
            full = os.path.join(tree, rel)
            if rel not in inodes:
                problems.append(f"missing {rel}")
                continue
            if os.path.isdir(full) and not os.path.islink(full):
                continue
            if os.path.islink(full):
                want = os.readlink(full).encode()
            else:
                with open(full, "rb") as f:
                    want = f.read()
            if len(want) <= inline_max:
                continue
            got = extract(image, inodes[rel], name, work)
            if got != want:
                problems.append(f"content differs: {rel} ({len(got)} vs {len(want)} bytes)")
            compared += 1
    problems += [f"unexpected {rel}" for rel in sorted(set(inodes) - expected)]
    if expected and compared == 0:
        problems.append("no file was compared")
    return problems


def check_volume(image):
    p = fx.run(["fsck.f2fs", "-f", "--dry-run", image])
    if b"[Fail]" in p.stdout:
        raise RuntimeError(p.stdout.decode(errors="replace"))


e2e.register_kind("f2fs", check_volume, compare_volume, used_blocks)
e2e.register_kind("f2fs_extra", check_volume, lambda i, t, w: compare_volume(i, t, w, INLINE_MAX), used_blocks)
e2e.register_kind("f2fs_empty", check_volume, lambda i, t, w: [], used_blocks)


# --- cases ----------------------------------------------------------------------

def check_bitmap(name):
    f = fixture(name)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, d = sit_used(f.image)
    main = d["main_blkaddr"]
    assert facts["fs"] == "F2FS" and facts["block_size"] == BLOCK, facts
    assert facts["totalblock"] == d["block_count"], facts
    # the volume's own size, which its device may exceed
    assert facts["device_size"] == d["block_count"] * BLOCK, facts
    used_segments = d["segment_count"] - d["free_segment_count"]
    assert facts["reported_usedblocks"] == facts["superBlockUsedBlocks"] == used_segments * 512, facts
    oracle.assert_same(bits, expected, name)
    assert facts["usedblocks"] == expected.count() == main + d["valid_block_count"], facts


def check_round_trip(name, road, clone_args=()):
    e2e.round_trip_fixture(PROGRAM, fixture(name), road, casetable.work_dir(), clone_args=clone_args)


def clone(source, *args):
    work = casetable.work_dir()
    return subprocess.run([casetable.program(PROGRAM), "-c", "-s", source, "-O", os.path.join(work, "x.qv"),
                           "-L", os.path.join(work, "clone.log"), "-q", *args], capture_output=True, text=True)


def raw_crc(seed, data):
    return ~zlib.crc32(data, ~seed & 0xFFFFFFFF) & 0xFFFFFFFF


def mark_unclean(image):
    """Clears the unmount flag in both blocks of both checkpoint packs and
    stamps their CRCs again."""
    with open(image, "r+b") as f:
        f.seek(1024 + 76)
        cp_blkaddr = int.from_bytes(f.read(4), "little")
        for pack in (cp_blkaddr, cp_blkaddr + 512):
            f.seek(pack * BLOCK)
            first = f.read(BLOCK)
            total = int.from_bytes(first[136:140], "little")
            for blk in (pack, pack + total - 1):
                f.seek(blk * BLOCK)
                cp = bytearray(f.read(BLOCK))
                flags = int.from_bytes(cp[132:136], "little") & ~1
                cp[132:136] = flags.to_bytes(4, "little")
                ofs = int.from_bytes(cp[164:168], "little")
                crc = raw_crc(0xF2F52010, bytes(cp[:ofs]))
                if ofs < 4092:
                    crc = ~zlib.crc32(bytes(cp[ofs + 4:]), ~crc & 0xFFFFFFFF) & 0xFFFFFFFF
                cp[ofs:ofs + 4] = crc.to_bytes(4, "little")
                f.seek(blk * BLOCK)
                f.write(cp)


def check_unclean():
    image = os.path.join(casetable.work_dir(), "unclean.img")
    fx.copy_image(fixture("plain").image, image)
    mark_unclean(image)
    p = clone(image)
    assert p.returncode == 1, (p.returncode, p.stderr)
    assert "[f2fs_do_mount:3651] Mount unclean image to replay log first" in p.stderr, p.stderr
    assert "f2fsclone: f2fs_do_mount fail" in p.stderr, p.stderr


def check_multi_device():
    # mkfs.f2fs stores member paths of at most 63 bytes, which a deep build
    # tree can exceed: the members live in a short directory of their own.
    with tempfile.TemporaryDirectory(prefix="qvf2md") as work:
        first, second = os.path.join(work, "dev1.img"), os.path.join(work, "dev2.img")
        for path in (first, second):
            with open(path, "wb") as f:
                f.truncate(64 * M)
        fx.run(["mkfs.f2fs", "-f", "-q", "-c", second, first])
        before = e2e.sha256_file(second)
        p = clone(first)
        assert p.returncode == 1, (p.returncode, p.stderr)
        assert "multi-device F2FS is not supported" in p.stderr and second in p.stderr, p.stderr
        assert e2e.sha256_file(second) == before


def check_truncated():
    image = os.path.join(casetable.work_dir(), "short.img")
    fx.copy_image(fixture("plain").image, image)
    os.truncate(image, os.path.getsize(image) - M)
    p = clone(image)
    assert p.returncode == 1, (p.returncode, p.stderr)
    assert "ERROR: total blocks 32768 (134217728 bytes) exceed the device size of 133169152 bytes" in p.stderr, \
        p.stderr


def check_block_counts():
    """A superblock block count that cannot size the bitmap is refused before
    any bitmap exists: zero fails the library's checks, above 2^32 the module's."""
    table = [
        (0, "f2fsclone: f2fs_do_mount fail"),
        ((1 << 32) + 1, "ERROR: Maliciously large or zero total blocks detected: 4294967297. Max allowed: 4294967296"),
    ]
    for count, message in table:
        image = os.path.join(casetable.work_dir(), "count.img")
        fx.copy_image(fixture("plain").image, image)
        with open(image, "r+b") as f:
            for copy in (0, 1):  # both superblock copies, block_count at byte 36
                f.seek(copy * BLOCK + 1024 + 36)
                f.write(count.to_bytes(8, "little"))
        p = clone(image)
        assert p.returncode == 1, (count, p.returncode, p.stderr)
        assert message in p.stderr, (count, p.stderr)


def check_forced_past_a_failed_open():
    """Under -F a source the module cannot open (no F2FS at all, or a volume
    cut short) is imaged whole, and restores byte for byte."""
    work = casetable.work_dir()
    short = os.path.join(work, "short.img")
    fx.copy_image(fixture("plain").image, short)
    os.truncate(short, os.path.getsize(short) - M)
    noise = os.path.join(work, "noise.img")
    fx.fill_random(noise, 3 * M + 512, 12)
    for source in (noise, short):
        image, back = os.path.join(work, "forced.qv"), os.path.join(work, "back.img")
        p = subprocess.run([casetable.program(PROGRAM), "-c", "-F", "-s", source, "-O", image, "-L",
                            os.path.join(work, "c.log"), "-q"], capture_output=True, text=True)
        assert p.returncode == 0 and "every sector counts as used" in p.stderr, (source, p.returncode, p.stderr)
        fx.run([casetable.program("quorvalin.restore"), "-C", "-s", image, "-O", back, "-L",
                os.path.join(work, "r.log"), "-q"])
        assert e2e.sha256_file(back) == e2e.sha256_file(source), source


def check_read_only_source():
    work = casetable.work_dir()
    src, ro = os.path.join(work, "src"), os.path.join(work, "ro")
    os.makedirs(src)
    os.makedirs(ro)
    f = fixture("plain")
    fx.copy_image(f.image, os.path.join(src, "vol.img"))
    fx.run(["mount", "--bind", src, ro])
    try:
        fx.run(["mount", "-o", "remount,bind,ro", ro])
        e2e.round_trip(PROGRAM, os.path.join(ro, "vol.img"), f.tree, f.kind, "file", os.path.join(work, "rt"))
    finally:
        subprocess.run(["umount", ro], capture_output=True)


def check_domain():
    """The map's used ranges are the blocks dump.f2fs's SIT listing calls
    used, no more and no fewer."""
    f = fixture("plain")
    work = casetable.work_dir()
    out = os.path.join(work, "domain.log")
    fx.run([casetable.program(PROGRAM), "-D", "-s", f.image, "-o", out, "-L", os.path.join(work, "d.log"), "-q"])
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, d = sit_used(f.image)
    mapped = oracle.domain_bits(out, BLOCK, d["block_count"])
    assert mapped.count() == facts["usedblocks"], (mapped.count(), facts)
    oracle.assert_same(mapped, expected, "domain map")


ROADS = {
    "fresh": ("file",),
    "plain": ("file", "device", "stdout"),
    "extra": ("file", "loop"),
    "sector4k": ("file", "loop"),
    "odd_size": ("file",),
    "sections": ("pipe",),
    "inside_device": ("file", "stdout"),
}

CASES = {}
for _r in RECIPES:
    CASES[f"bitmap_{_r.name}"] = (lambda n=_r.name: check_bitmap(n))
    for _road in ROADS.get(_r.name, ()):
        CASES[f"e2e_{_r.name}_{_road}"] = (lambda n=_r.name, rd=_road: check_round_trip(n, rd))
# the library talks most at high debug levels: none of it may reach the image
CASES["e2e_plain_pipe_debug"] = lambda: check_round_trip("plain", "pipe", ("-d3",))
CASES["unclean"] = check_unclean
CASES["multi_device"] = check_multi_device
CASES["truncated"] = check_truncated
CASES["block_counts"] = check_block_counts
CASES["forced_past_a_failed_open"] = check_forced_past_a_failed_open
CASES["read_only_source"] = check_read_only_source
CASES["domain"] = check_domain

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
