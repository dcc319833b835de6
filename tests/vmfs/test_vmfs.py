#!/usr/bin/env python3
"""Cases for the VMFS volume library, quorvalin.vmfs, quorvalin.vmfs5 and
vmfstype, on volumes from the test generator (vmfsgen.py): VMFS 3 and 5,
blocks of 512 KiB to 8 MiB, whole disks with an MBR partition of type 0xFB,
and a volume whose file-block bitmap cannot be read past its first area.
The generator's record is the oracle: the library must read every file as
written, each module's bitmap must equal the one derived from the
allocations, and a restored volume must hold every block the record says
the module keeps (metadata areas and allocated file blocks) byte for byte.
"""
import contextlib
import fcntl
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys

import casetable
from oracle import Bits, assert_same, differing_blocks, run_driver

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vmfsgen  # noqa: E402

MIB = 1 << 20
VARIANTS = ("v5-1m", "v3-8m", "v3-2m", "v5-mbr", "v3-mbr63", "v5-damaged")
MODULES = {"vmfs": "vmfsclone.cpp", "vmfs5": "vmfs5clone.cpp"}
KEPT_MESSAGE = "could not be read are kept as used"


# --- volumes ---------------------------------------------------------------------

def _generator_digest():
    with open(vmfsgen.__file__, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def volume(name):
    """(image path, manifest) of a generated volume, made once per
    generator revision and shared read-only by every case."""
    cache = os.path.join(os.environ.get("QV_FIXTURE_DIR", "/tmp/qv-fixtures"), "vmfs")
    os.makedirs(cache, exist_ok=True)
    stem = os.path.join(cache, f"{name}-{_generator_digest()}")
    image, record = stem + ".img", stem + ".json"
    with open(stem + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(record):
            # volumes of older generator revisions are not used again
            for old in os.listdir(cache):
                if old.startswith(name + "-") and not old.startswith(os.path.basename(stem)) \
                        and not old.endswith(".lock"):
                    os.unlink(os.path.join(cache, old))
            tmp = stem + ".tmp.img"
            vmfsgen.generate(name, tmp)
            os.replace(tmp, image)
            os.replace(stem + ".tmp.json", record)
    with open(record) as f:
        manifest = json.load(f)
    manifest["image"] = image
    return image, manifest


def private_copy(image, name="copy.img"):
    dst = os.path.join(casetable.work_dir(), name)
    subprocess.run(["cp", "--sparse=always", image, dst], check=True)
    return dst


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


@contextlib.contextmanager
def loop_device(path, read_only=False):
    args = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [path]
    p = subprocess.run(args, capture_output=True, text=True)
    if p.returncode:
        raise casetable.Skip(f"no loop device: {p.stderr.strip()}")
    dev = p.stdout.strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev], capture_output=True)


# --- programs --------------------------------------------------------------------

def tool_path():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), "vmfs_tool")


def tool(*args, stdin=None, ok=(0,)):
    p = subprocess.run([tool_path(), *args], input=stdin, capture_output=True)
    if p.returncode not in ok:
        raise AssertionError(f"vmfs_tool {' '.join(args)} exited {p.returncode}\n"
                             f"{p.stdout.decode(errors='replace')}{p.stderr.decode(errors='replace')}")
    return p


def keyvals(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def run(cmd, ok=(0,)):
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode not in ok:
        raise AssertionError(f"{' '.join(cmd)} exited {p.returncode}\n{p.stdout}{p.stderr}")
    return p


def program(name):
    return casetable.program(name)


def log_args(name):
    return ["-L", os.path.join(casetable.work_dir(), name + ".log"), "-q"]


# --- checks against the generator's record ------------------------------------------

def read_regions(dev, requests):
    """[(path, offset, length)] -> [bytes or negative error] via the library."""
    text = "".join(f"{p} {o} {n}\n" for p, o, n in requests).encode()
    out = tool("read", dev, stdin=text).stdout
    results, at = [], 0
    for _ in requests:
        (count,) = struct.unpack_from("<q", out, at)
        at += 8
        if count < 0:
            results.append(count)
        else:
            results.append(out[at:at + count])
            at += count
    return results


def check_files(dev, manifest):
    """Every file reads back as the generator wrote it, and reading stops at
    the file's end."""
    requests, wanted = [], []
    for path, rec in manifest["files"].items():
        for off, length, digest in rec["checks"]:
            requests.append((path, off, length))
            wanted.append((path, off, digest))
        requests.append((path, rec["size"] - 4, 10))
        wanted.append((path, rec["size"] - 4, 4))
    problems = []
    for (path, off, want), got in zip(wanted, read_regions(dev, requests)):
        if isinstance(got, int):
            problems.append(f"{path}@{off}: error {got}")
        elif isinstance(want, int):
            if len(got) != want:
                problems.append(f"{path}: read past the end gave {len(got)} bytes")
        elif hashlib.sha256(got).hexdigest() != want:
            problems.append(f"{path}@{off}: content differs")
    if problems:
        raise AssertionError(f"{dev}: " + "; ".join(problems[:10]))


def check_blocks(source, target, manifest, exclude=()):
    """Every allocated file block, the volume information and (whole disks)
    the partition table are byte for byte on the target."""
    bs, data = manifest["block_size"], manifest["data_offset"]
    ranges = [(manifest["base"], 1024)] + [(data + n * bs, bs) for n in manifest["allocated_fbs"]
                                           if n not in exclude]
    if manifest["mbr"]:
        ranges.append((0, 512))
    bad = []
    with open(source, "rb") as s, open(target, "rb") as t:
        for off, length in ranges:
            s.seek(off)
            t.seek(off)
            if s.read(length) != t.read(length):
                bad.append((off - data) // bs if off >= data else f"@{off}")
    if bad:
        raise AssertionError(f"restored volume differs in file blocks {bad[:12]}")


def expected_bits(manifest, module_source):
    exp = manifest["expected"]
    bits = Bits(exp["totalblock"])
    for b in exp[module_source.split(".")[0]]["blocks"]:
        bits.set_range(b, 1)
    return bits


def check_bitmap(module, manifest, dev=None):
    source = MODULES[module]
    facts, bits = run_driver(casetable.driver(source), dev or manifest["image"])
    exp = manifest["expected"]
    want = {"fs": "VMFS", "block_size": manifest["block_size"], "totalblock": exp["totalblock"],
            "device_size": exp["device_size"],
            "superBlockUsedBlocks": exp[source.split(".")[0]]["superBlockUsedBlocks"]}
    got = {k: facts.get(k) for k in want}
    if got != want:
        raise AssertionError(f"facts differ: {got} != {want}")
    assert_same(bits, expected_bits(manifest, source), f"{module} on {manifest['name']}")


# --- cases: the library --------------------------------------------------------------------

RESOLVE_TABLE = [
    # path, follow, what it must name
    ("/", 0, "/"),
    ("", 0, "/"),
    ("a//b", 0, "/a/b"),
    ("/a/b/", 0, "/a/b"),
    ("link-to-b", 0, "/link-to-b"),
    ("link-to-b", 1, "/a/b"),
    ("link-to-b/c.txt", 0, "/a/b/c.txt"),
    ("abs-link", 1, "/a/b/c.txt"),
    ("a/up", 1, "/direct.bin"),
    ("a/sub-link", 1, "/a/b/c.txt"),
    ("a/b/../../direct.bin", 0, "/direct.bin"),
    ("loop", 1, None),
    ("loop-a", 1, None),
    ("loop-a", 0, "/loop-a"),
    ("missing/c.txt", 0, None),
    ("direct.bin/x", 0, None),
]


def library_case(name):
    def case():
        image, m = volume(name)
        check_files(image, m)
        # paths, links and their bounded depth
        fds = {p: off for p, off in m["inode_offsets"].items()}
        ids = {}
        for path in fds:
            ids[path] = int(keyvals(tool("resolve", image, path, "0").stdout.decode())["id"], 16)
        for path, follow, names in RESOLVE_TABLE:
            got = int(keyvals(tool("resolve", image, path, str(follow)).stdout.decode())["id"], 16)
            want = ids[names] if names else 0
            assert got == want, f"resolve {path!r} follow={follow}: 0x{got:08x} != 0x{want:08x}"
        assert ids["/"] == 4, "the root is block id 4"
        # directory listings in order
        for path, names in m["dirs"].items():
            got = tool("ls", image, path).stdout.decode().splitlines()
            assert got == names, f"listing of {path}: {got[:5]}... != {names[:5]}..."
        # stat follows links, lstat does not; hard links count
        st = keyvals(tool("stat", image, "abs-link").stdout.decode())
        assert int(st["size"]) == m["files"]["/a/b/c.txt"]["size"] and int(st["mode"], 8) & 0o170000 == 0o100000
        st = keyvals(tool("lstat", image, "link-to-b").stdout.decode())
        assert int(st["size"]) == len("a/b") and int(st["mode"], 8) & 0o170000 == 0o120000
        assert int(keyvals(tool("stat", image, "/many/f077").stdout.decode())["nlink"]) == 120
        assert int(keyvals(tool("lstat", image, "/a/b/").stdout.decode())["mode"], 8) & 0o170000 == 0o040000
        # whole files copied out in chunks, and an output that fails
        for path in ("/direct.bin", "/small.txt", "/inline.txt"):
            out = tool("dump", image, path).stdout
            assert hashlib.sha256(out).hexdigest() == m["files"][path]["checks"][0][2], f"dump of {path}"
        with open("/dev/full", "wb") as full:
            p = subprocess.run([tool_path(), "dump", image, "/direct.bin"], stdout=full, stderr=subprocess.PIPE)
        assert p.returncode == 1 and b"vmfs_file_dump: error writing output file." in p.stderr, p.stderr
        # a raw-device object has no readable data
        assert read_regions(image, [("/rdm.vmdk", 0, 16)]) == [-5]
        # bitmaps are consistent, except where the generator cut the FBB short
        problems = int(keyvals(tool("check", image).stdout.decode())["problems"])
        assert problems == (1 if m["unreadable_fbs"] else 0), f"check found {problems} problems"
    return case


def case_block_status():
    """Allocation status per block id: allocated, free, and unreadable (an
    FBB entry past the end of a shortened FBB, a type without a bitmap)."""
    image, m = volume("v5-damaged")
    alloc = set(m["allocated_fbs"])
    free_fb = next(n for n in range(m["fbb_items"]) if n not in alloc and n not in m["unreadable_fbs"])
    table = [
        ((m["allocated_fbs"][0] << 6) | 1, 1),
        ((free_fb << 6) | 1, 0),
        ((m["unreadable_fbs"][0] << 6) | 1, -1),
        ((m["fbb_items"] << 6) | 1, -1),          # past the bitmap
        (m["ids"]["root"], 1),
        (m["ids"]["orphan_fd"], 0),
        (5, -1), (0, -1),
    ]
    for block_id, want in table:
        got = int(keyvals(tool("status", image, hex(block_id)).stdout.decode())["status"])
        assert got == want, f"status of 0x{block_id:08x}: {got} != {want}"


def case_inode_walks():
    """Blocks an inode addresses: pointer blocks with their pointers, holes
    left out, nothing for inline data, and a refusal of more top-level
    entries than an inode holds (a two-level file)."""
    image, _ = volume("v5-1m")
    walks = {}
    for path in ("/pointers.bin", "/far.bin", "/inline.txt", "/two-level.bin", "/holey-sub.bin", "/rdm.vmdk",
                 "/thin-pb.bin"):
        lines = tool("walk", image, path).stdout.decode().split()
        walks[path] = (lines[:-1], lines[-1])
    pairs = walks["/pointers.bin"][0]
    # the pointer block, then its five non-zero pointers (the hole is left out)
    assert len(pairs) == 2 * 6 and walks["/pointers.bin"][1] == "result=0", walks["/pointers.bin"]
    top = pairs[1]
    assert pairs[0] == "0x00000000" and all(pairs[i] == top for i in range(2, 12, 2)), pairs
    assert walks["/far.bin"][1] == "result=0" and len(walks["/far.bin"][0]) == 2 * 3
    assert walks["/inline.txt"] == ([], "result=0")
    assert walks["/rdm.vmdk"] == ([], "result=0")
    assert walks["/two-level.bin"][1] == "result=-1"
    assert len(walks["/holey-sub.bin"][0]) == 2 * 2
    # the thin pointer-block form is walked like the pointer-block form
    pairs = walks["/thin-pb.bin"][0]
    assert len(pairs) == 2 * 3 and pairs[0] == "0x00000000" and pairs[2] == pairs[4] == pairs[1], pairs


def case_map_two_levels():
    """Two levels of pointer blocks for a 1 MiB-block file above 256 GiB: a
    block through content[0], pointer block 1 and pointer block 2, and holes
    at either level."""
    image, _ = volume("v5-1m")
    table = [(1024 * MIB, True), (256 * 1024 * MIB + 5 * MIB, True), (5 * MIB, False),
             (2 * 1024 * MIB, False), (299 << 30, False)]
    for offset, data in table:
        kv = keyvals(tool("map", image, "/two-level.bin", str(offset)).stdout.decode())
        assert kv["result"] == "0", kv
        assert (int(kv["id"], 16) & 7 == 1) == data, f"offset {offset}: id {kv['id']}"
    kv = keyvals(tool("map", image, "/two-level.bin", str(300 << 40)).stdout.decode())
    assert kv["result"] == "-22", kv


# --- cases: the modules -----------------------------------------------------------------------

def bitmap_case(module, name):
    def case():
        _, m = volume(name)
        check_bitmap(module, m)
    return case


def restore_target(size, used=None, block_size=0):
    """A sparse target whose blocks in `used` (the blocks the source must
    give) hold seeded random bytes: a block left out of the image shows even
    where the source holds zeros, without writing the whole device."""
    target = os.path.join(casetable.work_dir(), "target.img")
    rng = random.Random(17)
    with open(target, "wb") as f:
        f.truncate(size)
        for first, count in (used.runs() if used else ()):
            f.seek(first * block_size)
            f.write(rng.randbytes(min(count * block_size, size - first * block_size)))
    return target


def check_restored(image, target, m, module):
    check_blocks(image, target, m)
    # every block the generator's record says the module must keep: the
    # volume's metadata areas and files too, not only the file blocks
    count, runs = differing_blocks(image, target, expected_bits(m, MODULES[module]), m["block_size"])
    assert not count, f"{count} blocks the generator calls used differ on the target: {runs}"
    check_files(target, m)
    want = f'TYPE="vmfs{m["version"]}"'
    assert run([program("vmfstype"), target]).stdout.strip() == want


def round_trip(module, name, road="file"):
    image, m = volume(name)
    target = restore_target(m["image_size"], expected_bits(m, MODULES[module]), m["block_size"])
    work = casetable.work_dir()
    prog = program("quorvalin." + module)
    qv = os.path.join(work, "image.qv")
    if road == "file":
        clone = run([prog, "-c", "-s", image, "-O", qv, *log_args("clone")])
        run([program("quorvalin.chkimg"), "-s", qv, "-L", os.path.join(work, "check.log")])
        run([program("quorvalin.restore"), "-s", qv, "-O", target, *log_args("restore")])
    elif road == "pipe":
        cmd = (f"'{prog}' -c -s '{image}' -o - -L '{work}/clone.log' -q | "
               f"'{program('quorvalin.restore')}' -s - -O '{target}' -L '{work}/restore.log' -q")
        clone = run(["bash", "-o", "pipefail", "-c", cmd])
    elif road == "loop":
        with loop_device(image, read_only=True) as src, loop_device(target) as tgt:
            clone = run([prog, "-b", "-s", src, "-O", tgt, *log_args("copy")])
    else:
        raise ValueError(road)
    check_restored(image, target, m, module)
    if m["unreadable_fbs"]:
        assert KEPT_MESSAGE in clone.stderr, f"no on-screen count of unreadable blocks:\n{clone.stderr}"
    else:
        assert KEPT_MESSAGE not in clone.stderr
    return clone


def round_trip_case(module, name, road="file"):
    return lambda: round_trip(module, name, road)


def case_readonly_loop_no_reservation():
    """A read-only open sends no SCSI reservation: on a loop device the
    probe would fail loudly ("ioctl"), so its absence shows it was not
    sent. Both programs and the probe work on a read-only loop device."""
    image, m = volume("v3-2m")
    with loop_device(image, read_only=True) as dev:
        probe = run([program("vmfstype"), dev])
        assert probe.stdout.strip() == 'TYPE="vmfs3"'
        clone = run([program("quorvalin.vmfs"), "-c", "-s", dev, "-O",
                     os.path.join(casetable.work_dir(), "i.qv"), *log_args("clone")])
        for p in (probe, clone):
            assert "ioctl" not in p.stderr, p.stderr
        check_bitmap("vmfs5", m, dev)


def case_read_write_open():
    """A VMFS 3 volume opens read-write (and only then may reserve); a VMFS 5
    volume refuses read-write."""
    image, _ = volume("v3-2m")
    copy = private_copy(image)
    out = tool("open", copy, "0x30").stdout.decode()
    assert keyvals(out) == {"open": "ok", "write": "1"}, out
    image5, _ = volume("v5-1m")
    p = tool("open", image5, "0x30", ok=(1,))
    assert b"VMFS: Can't open VMFS read/write" in p.stderr, p.stderr


def case_vmfstype():
    """TYPE lines for both versions and the refusals."""
    for name, version in (("v5-mbr", 5), ("v3-8m", 3)):
        image, _ = volume(name)
        p = run([program("vmfstype"), image, "ignored"])
        assert p.stdout == f'TYPE="vmfs{version}"\n' and p.returncode == 0, p
    p = run([program("vmfstype")], ok=(1,))
    assert (p.stdout, p.stderr) == ("", "Please give the device name.\n"), p
    junk = os.path.join(casetable.work_dir(), "junk.img")
    with open(junk, "wb") as f:
        f.write(b"\x11" * (2 * MIB))
    p = run([program("vmfstype"), junk], ok=(1,))
    assert p.stdout == ""
    assert p.stderr.endswith("type: Unable to open volume (vmfs5).\nerror exit\n"), p.stderr
    assert p.stderr.startswith("VMFS VolInfo: invalid magic number 0x11111111\n"), p.stderr


# --- cases: damaged and refused volumes -------------------------------------------------------

def le32(v):
    return struct.pack("<I", v)


def damaged(name, how):
    """A private copy of a generated volume with one field changed."""
    image, m = volume(name)
    copy = private_copy(image)
    how(copy, m)
    return copy, m


def fsinfo_block_size(value):
    return lambda path, m: patch(path, m["fsinfo_offset"] + 0xA1, struct.pack("<Q", value))


def bitmap_header_field(bitmap, offset, value):
    return lambda path, m: patch(path, m["meta_offsets"][bitmap] + offset, le32(value))


def inode_size(path_in_volume, value):
    return lambda path, m: patch(path, m["inode_offsets"][path_in_volume] + 532, struct.pack("<Q", value))


# name: (variant, damage, module or None for the library, messages that must appear)
REFUSALS = {
    "block_size_zero": ("v5-1m", fsinfo_block_size(0), None, ["VMFS FSInfo: unsupported block size 0"]),
    "block_size_3m": ("v5-1m", fsinfo_block_size(3 * MIB), "vmfs",
                      ["VMFS FSInfo: unsupported block size 3145728", "Unable to open volume"]),
    "block_size_512k": ("v3-512k", None, "vmfs", ["ERROR: Invalid block size detected in superblock: 524288."]),
    "fbb_zero_items": ("v5-1m", bitmap_header_field(".fbb.sf", 20, 0), "vmfs",
                       ["ERROR: Maliciously large or zero total items from libvmfs: 0. Max allowed: 4294967296"]),
    "fbb_too_many_items": ("v5-1m", bitmap_header_field(".fbb.sf", 20, 0x4000001), "vmfs5",
                           ["Unsupported number of items in file-block bitmap (FBB)."]),
    "fdc_items_per_entry": ("v5-1m", bitmap_header_field(".fdc.sf", 0, 1025), "vmfs5",
                            ["Unsupported number of items per entry in file descriptor bitmap (FDC)."]),
    "pbc_items_per_entry": ("v5-1m", bitmap_header_field(".pbc.sf", 0, 17), None,
                            ["Unsupported number of items per entry in pointer block bitmap (PBC)."]),
    "pbc_zero_item_size": ("v5-1m", bitmap_header_field(".pbc.sf", 12, 0), None,
                           ["Unsupported item size 0 in pointer block bitmap (PBC)."]),
    "sbc_entries_per_area": ("v5-1m", bitmap_header_field(".sbc.sf", 4, 0), None,
                             ["VMFS: Unsupported bitmap header (64 items per entry, 0 entries per area)",
                              "Unable to open sub-block bitmap (SBC)."]),
}


def case_foreign_extent():
    """A second device of another logical volume is refused by name, and
    filesystem information that names another logical volume is refused."""
    first, _ = volume("v5-1m")
    second, _ = volume("v3-2m")
    p = tool("info", f"{first},{second}", ok=(1,))
    assert p.stderr.decode() == (f"VMFS: The {second} file/device is not part of the LVM\n"
                                 f"Unable to open device/file \"{second}\".\n"), p.stderr
    path, _ = damaged("v5-1m", lambda path, m: patch(path, m["fsinfo_offset"] + 0xB1, b"\x77" * 16))
    p = tool("info", path, ok=(1,))
    assert p.stderr.decode() == "VMFS: FS doesn't belong to the underlying LVM\n", p.stderr


def refusal_case(key):
    def case():
        name, how, module, messages = REFUSALS[key]
        if how:
            path, _ = damaged(name, how)
        else:
            path, _ = volume(name)
        if module:
            p = run([program("quorvalin." + module), "-c", "-s", path, "-O",
                     os.path.join(casetable.work_dir(), "i.qv"), *log_args("clone")], ok=(1,))
            text = p.stderr + open(os.path.join(casetable.work_dir(), "clone.log")).read()
        else:
            p = tool("info", path, ok=(1,))
            text = p.stderr.decode()
        for message in messages:
            assert message in text, f"missing {message!r} in:\n{text}"
    return case


def case_fbb_accepts_limit():
    """0x4000000 file-block items is still accepted."""
    path, _ = damaged("v5-1m", bitmap_header_field(".fbb.sf", 20, 0x4000000))
    assert keyvals(tool("info", path).stdout.decode())["fbb_items"] == str(0x4000000)


DAMAGED_MESSAGE = "damaged entries in the file-block bitmap (FBB) (the first is entry 2): all their items are kept as used."

# An FBB entry whose counts cannot be right: its allocation bits are not
# believed. Entry 2 holds file blocks 32-47, among them a block a deleted
# inode still holds (allocated, used by no live inode).
ENTRY_DAMAGE = {
    "more_items_than_an_entry_holds": (516, 4000),
    "more_free_items_than_items": (520, 17),
}


def entry_damage_case(key):
    def case():
        field, value = ENTRY_DAMAGE[key]
        path, m = damaged("v5-1m", lambda path, m: patch(path, m["entry_offsets"][".fbb.sf"][2] + field, le32(value)))
        first, last = 32, 47
        assert first <= m["leaked_fb"] <= last
        assert int(keyvals(tool("status", path, hex((first << 6) | 1)).stdout.decode())["status"]) == -1
        bs, data = m["block_size"], m["data_offset"]
        work = casetable.work_dir()
        for module in MODULES:
            # both modules keep every block of the entry, and say so
            _, bits = run_driver(casetable.driver(MODULES[module]), path)
            for n in range(first, last + 1):
                assert bits.test((data + n * bs) // bs), f"{module}: file block {n} left out"
            target = os.path.join(work, f"target-{module}.img")
            with open(target, "wb") as f:
                f.truncate(m["image_size"])
            qv = os.path.join(work, f"{module}.qv")
            clone = run([program("quorvalin." + module), "-c", "-s", path, "-O", qv, *log_args("clone")])
            with open(os.path.join(work, "clone.log")) as f:
                log = f.read()
            said = KEPT_MESSAGE if module == "vmfs" else DAMAGED_MESSAGE
            assert said in clone.stderr and said in log, (said, clone.stderr)
            run([program("quorvalin.restore"), "-s", qv, "-O", target, *log_args("restore")])
            check_blocks(path, target, m)
            check_files(target, m)
    return case


def case_inode_bounds():
    """Inline data larger than the inode's content area, and a directory
    size beyond any real directory, are refused without reading past them;
    the rest of the volume still reads."""
    def damage(path, m):
        inode_size("/inline.txt", 1025)(path, m)
        inode_size("/many", 141 * MIB)(path, m)
    path, m = damaged("v5-1m", damage)
    assert read_regions(path, [("/inline.txt", 0, 10), ("/direct.bin", 0, 10)])[0] == -2
    assert tool("ls", path, "/many", ok=(1,)).returncode == 1
    assert tool("ls", path, "/a").stdout.decode().splitlines()[0] == "."
    # the VMFS 5 module skips the unreadable inode and still images the rest
    facts, _ = run_driver(casetable.driver("vmfs5clone.cpp"), path)
    assert facts["totalblock"] == m["expected"]["totalblock"]


CASES = {}
for _v in VARIANTS + ("v3-512k",):
    CASES[f"library_{_v}"] = library_case(_v)
CASES["block_status"] = case_block_status
CASES["inode_walks"] = case_inode_walks
CASES["map_two_levels"] = case_map_two_levels
for _mod in MODULES:
    for _v in VARIANTS:
        CASES[f"bitmap_{_mod}_{_v}"] = bitmap_case(_mod, _v)
        CASES[f"round_trip_{_mod}_{_v}"] = round_trip_case(_mod, _v)
CASES["round_trip_vmfs_v3-8m_pipe"] = round_trip_case("vmfs", "v3-8m", "pipe")
CASES["round_trip_vmfs5_v3-mbr63_pipe"] = round_trip_case("vmfs5", "v3-mbr63", "pipe")
CASES["round_trip_vmfs_v5-mbr_loop"] = round_trip_case("vmfs", "v5-mbr", "loop")
CASES["round_trip_vmfs5_v3-8m_loop"] = round_trip_case("vmfs5", "v3-8m", "loop")
CASES["readonly_loop_no_reservation"] = case_readonly_loop_no_reservation
CASES["read_write_open"] = case_read_write_open
CASES["vmfstype"] = case_vmfstype
for _k in REFUSALS:
    CASES[f"refuse_{_k}"] = refusal_case(_k)
CASES["fbb_accepts_limit"] = case_fbb_accepts_limit
CASES["foreign_extent"] = case_foreign_extent
for _k in ENTRY_DAMAGE:
    CASES[f"entry_{_k}"] = entry_damage_case(_k)
CASES["inode_bounds"] = case_inode_bounds

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
