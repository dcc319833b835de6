#!/usr/bin/env python3
"""The F2FS library's file layer through its test driver (build/tests/
f2fs_library_driver), on volumes made by Debian's mkfs.f2fs and sload.f2fs
and by Debian's kernel in a qemu guest:
- reading: every file, directory and link of the volume read back through
  the library equals its source tree (inline data and dentries, hash levels,
  holes, files past the direct and indirect node ranges);
- writing: directories, files in every node range, holes, links, hard links,
  a security attribute, rewrites and extensions, then a checkpoint, judged by
  fsck.f2fs, by dump.f2fs's extracted files and by the kernel reading the
  volume back (skipped where no guest runs);
- the commit: the checkpoint goes to the other pack with the next version, a
  run cut before it leaves the old volume, a read-only volume is refused and
  a full one gives ENOSPC unchanged;
- quota files of users, groups and projects kept right through writes and
  the loader, judged by fsck.f2fs, the library's checker and the kernel's
  own quota report;
- crafted metadata (node ids, addresses, name lengths, sizes, attribute
  sizes): reads stop or lookups fail, never reading past a block.
A tree is compared as a manifest: one line per path with kind, mode, size,
links and a checksum (files; over three windows for files past 64 MiB) or
the target (links)."""
import hashlib
import inspect
import os
import random
import shutil
import stat
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import casetable  # noqa: E402
import f2fs_image as fi  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import test_f2fs_module as base  # noqa: E402

M = fx.MIB
BLOCK = 4096
DRIVER = "f2fs_library_driver"
BIG = 64 * M            # past this, files are summed over windows
SPARSE_AT = 9 << 30     # past the two indirect nodes' range: the double-indirect node
DUMP_LIMIT = 4 << 30    # dump.f2fs wraps file offsets at 4 GiB
GUEST_MODULES = ("crc32_generic", "f2fs")  # f2fs asks the crypto layer for crc32


def driver():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), DRIVER)


def run_driver(device, *args, ok=(0,), timeout=None):
    try:
        p = subprocess.run([driver(), device, *args], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{DRIVER} {device} {' '.join(args)} did not finish within {timeout} s") from None
    if p.returncode not in ok:
        raise RuntimeError(f"{DRIVER} {device} {' '.join(args)} exited {p.returncode}: "
                           f"{p.stderr.decode(errors='replace')[-2000:]}")
    return p


# --- manifests -----------------------------------------------------------------

def windows(size):
    """The byte ranges a file past BIG is summed over: its first MiB, the MiB
    at 4 MiB and its last MiB (from a block boundary)."""
    tail = max(0, size - M) // BLOCK * BLOCK
    return [(0, M), (4 * M, M), (tail, size - tail)]


def file_sums(path, size):
    """(CRC-32, MD5) of a host file as the manifests take them."""
    crc, md5 = 0, hashlib.md5()
    with open(path, "rb") as f:
        ranges = [(0, size)] if size <= BIG else windows(size)
        for start, length in ranges:
            f.seek(start)
            left = max(0, min(length, size - start))
            while left:
                b = f.read(min(left, 8 * M))
                crc = zlib.crc32(b, crc)
                md5.update(b)
                left -= len(b)
    return f"{crc:08x}", md5.hexdigest()


def host_manifest(root, md5=False):
    """The manifest of a host tree, with CRC-32 (driver) or MD5 (guest) sums."""
    lines = {}
    for base_dir, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(base_dir, name)
            rel = "/" + os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                lines[rel] = "l\t" + os.readlink(full)
            elif stat.S_ISDIR(st.st_mode):
                lines[rel] = f"d\t{st.st_mode & 0o7777:o}"
            else:
                crc, digest = file_sums(full, st.st_size)
                lines[rel] = f"f\t{st.st_mode & 0o7777:o}\t{st.st_size}\t{st.st_nlink}\t{digest if md5 else crc}"
    return lines


def driver_manifest(device):
    out = run_driver(device, "tree").stdout.decode(errors="surrogateescape")
    return dict(line.split("\t", 1) for line in out.splitlines())


def assert_same(got, want, what):
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    differ = sorted(p for p in set(got) & set(want) if got[p] != want[p])
    if missing or extra or differ:
        detail = [f"missing {p}" for p in missing[:10]] + [f"unexpected {p}" for p in extra[:10]]
        detail += [f"differs {p}: {got[p][:120]!r} vs {want[p][:120]!r}" for p in differ[:10]]
        raise AssertionError(f"{what}: {len(missing)} missing, {len(extra)} unexpected, {len(differ)} differ\n"
                             + "\n".join(detail))
    assert want, f"{what}: nothing compared"


# The guest prints the manifest's fields with MD5 sums (busybox has no
# CRC-32), a few commands for the whole tree: each process costs much in an
# emulated guest.
GUEST_MANIFEST = r"""
mount -t f2fs -o ro /dev/vda /mnt || exit 1
cd /mnt
find . -mindepth 1 -type d -exec stat -c 'QVD|%n|%a' {} +
find . -type f -exec stat -c 'QVF|%n|%a|%s|%h' {} +
find . -type f -size -65537k -exec md5sum {} + | sed 's/^/QVS|/'
find . -type l | while IFS= read -r p; do printf 'QVL|%s|%s\n' "$p" "$(readlink "$p")"; done
find . -type f -size +65536k | while IFS= read -r p; do
    size=$(stat -c %s "$p"); tail=$(( (size > 1048576 ? size - 1048576 : 0) / 4096 ))
    sum=$({ dd if="$p" bs=1048576 count=1 2>/dev/null
            dd if="$p" bs=1048576 skip=4 count=1 2>/dev/null
            dd if="$p" bs=4096 skip=$tail 2>/dev/null; } | md5sum | cut -d' ' -f1)
    printf 'QVS|%s  %s\n' "$sum" "$p"
done
cd /
umount /mnt
"""


def guest_manifest(image):
    """The manifest of the volume as the guest's kernel reads it, from a
    private copy (a mount may touch the volume)."""
    copy = os.path.join(casetable.work_dir(), "guest.img")
    fx.copy_image(image, copy)
    try:
        text = guest.run(GUEST_MANIFEST, disks=[copy], modules=GUEST_MODULES, timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    finally:
        os.unlink(copy)
    lines, sums, files = {}, {}, {}
    for line in text.splitlines():
        kind, _, rest = line.partition("|")
        if kind == "QVD":
            path, mode = rest.rsplit("|", 1)
            lines[path[1:]] = f"d\t{mode}"
        elif kind == "QVF":
            path, mode, size, links = rest.rsplit("|", 3)
            files[path[1:]] = (mode, size, links)
        elif kind == "QVS":
            digest, path = rest.split("  ", 1)
            sums[path[1:]] = digest
        elif kind == "QVL":
            path, target = rest.split("|", 1)
            lines[path[1:]] = f"l\t{target}"
    for path, (mode, size, links) in files.items():
        lines[path] = f"f\t{mode}\t{size}\t{links}\t{sums.get(path, '?')}"
    return lines


# --- judges -----------------------------------------------------------------------

def fsck_clean(device):
    """fsck.f2fs --dry-run -f finds nothing: exit 0, no failed check, and no
    fault or repair line (a wrong name hash, casefolded ones included, is
    only a repair line with exit 0)."""
    p = fx.run(["fsck.f2fs", "-f", "--dry-run", device], ok=(0, 1, 255))
    out = p.stdout.decode(errors="replace")
    faults = [line for line in out.splitlines() if line.startswith(("[FIX]", "[ASSERT]"))]
    assert p.returncode == 0 and "[Fail]" not in out and not faults, f"fsck.f2fs exit {p.returncode}:\n{out[-3000:]}"


def extract(image, ino, work):
    """What dump.f2fs writes for one inode (under the inode's own name, which
    for a hard link is the first path's)."""
    where = os.path.join(work, "extract")
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    base.run_answering(["dump.f2fs", "-i", hex(ino), image], b"y\n", where)
    names = os.listdir(os.path.join(where, "lost_found"))
    assert len(names) == 1, names
    with open(os.path.join(where, "lost_found", names[0]), "rb") as f:
        return f.read()


def dump_compare(image, tree, inline_max=0, every=1):
    """Files and link targets extracted by dump.f2fs equal the tree's; below
    `inline_max` bytes (dump.f2fs misreads inline data with extra attributes)
    and past 4 GiB they are left to the other judges."""
    inodes = base.tree_inodes(image)
    work = casetable.work_dir()
    compared = 0
    for k, rel in enumerate(sorted(inodes)):
        full = os.path.join(tree, rel)
        if not os.path.lexists(full):
            raise AssertionError(f"fsck.f2fs lists {rel}, which the tree has not")
        if os.path.isdir(full) and not os.path.islink(full):
            continue
        want_len = len(os.readlink(full)) if os.path.islink(full) else os.path.getsize(full)
        # small files of the large directories are sampled
        if want_len <= inline_max or want_len > DUMP_LIMIT or (want_len < 65536 and k % every):
            continue
        if os.path.islink(full):
            want = os.readlink(full).encode()
        else:
            with open(full, "rb") as f:
                want = f.read()
        got = extract(image, inodes[rel], work)
        assert got == want, f"dump.f2fs extracts {rel} with {len(got)} bytes, not the {len(want)} written"
        compared += 1
    assert compared, "dump.f2fs compared no file"


def superblock(image):
    with open(image, "rb") as f:
        f.seek(1024)
        sb = f.read(3072)
    u32 = lambda o: int.from_bytes(sb[o:o + 4], "little")  # noqa: E731
    return {"features": u32(2180), "cp_blkaddr": u32(76), "ssa_blkaddr": u32(88), "main_blkaddr": u32(92),
            "log_sectorsize": u32(8)}


def pack_versions(image):
    """Version of each checkpoint pack, or None where the pack is invalid."""
    sb = superblock(image)
    out = []
    with open(image, "rb") as f:
        for pack in (sb["cp_blkaddr"], sb["cp_blkaddr"] + 512):
            def block(n):
                f.seek(n * BLOCK)
                return f.read(BLOCK)
            first = block(pack)
            total = int.from_bytes(first[136:140], "little")
            last = block(pack + total - 1) if 0 < total <= 512 else b""
            ok = True
            for cp in (first, last):
                ofs = int.from_bytes(cp[164:168], "little") if len(cp) == BLOCK else 0
                if not 192 <= ofs <= 4092:
                    ok = False
                    break
                crc = base.raw_crc(0xF2F52010, cp[:ofs])
                if ofs < 4092:
                    crc = ~zlib.crc32(cp[ofs + 4:], ~crc & 0xFFFFFFFF) & 0xFFFFFFFF
                ok = ok and int.from_bytes(cp[ofs:ofs + 4], "little") == crc
            ok = ok and first[:8] == last[:8]
            out.append(int.from_bytes(first[:8], "little") if ok else None)
    return out


def newest(versions):
    """The pack (0 or 1) a mount takes: the newer valid one, pack 1 on a tie."""
    a, b = versions
    if a is None:
        return 1
    if b is None:
        return 0
    return 1 if ((b - a) & (1 << 63)) == 0 and b != a else 0


# --- fixtures ---------------------------------------------------------------------

def extend_tree(root, seed):
    """What the module fixtures' tree lacks for this library: the inline-data
    limit and one past it, a directory of many names (several hash levels),
    a file past the inode's and the two direct nodes' addresses, long
    names. (The fixture copies the tree before loading it, which makes hard
    links separate files.)"""
    rng = random.Random(seed)
    for size in (0, 1, 3344, 3345, 3488, 3489):
        with open(os.path.join(root, f"inline_{size}"), "wb") as f:
            f.write(rng.randbytes(size))
    os.makedirs(os.path.join(root, "levels"))
    for i in range(1500):
        with open(os.path.join(root, "levels", f"name-{i:04d}-{'x' * (i % 40)}"), "wb") as f:
            f.write(rng.randbytes(i % 200))
    with open(os.path.join(root, "indirect.bin"), "wb") as f:
        f.write(rng.randbytes(12 * M + 12345))
    os.symlink("l" * 255, os.path.join(root, "n" * 255))


def sload_maker(*mkfs_options, sector=512):
    # only plain values in the closure: the fixture cache keys recipes by it
    # (the tree's own source included)
    tree_source = inspect.getsource(extend_tree)

    def make(image, staging, trash):
        assert tree_source
        extend_tree(staging, 71)
        base.f2fs_maker(*mkfs_options, sector=sector)(image, staging, trash)
    return make


def give_owners(root):
    """Several owners: each entry below the top gets one of four users and
    one of three groups, by its path."""
    for base_dir, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(base_dir, name)
            k = sum(os.path.relpath(full, root).encode())
            os.lchown(full, 1000 + k % 4, 2000 + k % 3)


def quota_maker(image, staging, trash):
    """A volume keeping user, group and project quota files, loaded by
    sload.f2fs with several owners."""
    assert inspect.getsource(extend_tree) + inspect.getsource(give_owners)
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        shutil.copytree(staging, src, symlinks=True, ignore=shutil.ignore_patterns("trash"))
        extend_tree(src, 73)
        give_owners(src)
        fx.run(["mkfs.f2fs", "-f", "-q", "-O", "extra_attr,quota,project_quota", image])
        fx.run(["sload.f2fs", "-P", "-f", src, image])
        fx.run(["fsck.f2fs", "-f", "--dry-run", image])
        shutil.rmtree(staging)
        fx.run(["cp", "-a", src, staging])
    trash.clear()


def mkfs_maker(*mkfs_options):
    def make(image, staging, trash):
        for entry in os.listdir(staging):
            path = os.path.join(staging, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        trash.clear()
        fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, image])
    return make


# The kernel writes inline dentries and holes, which sload.f2fs never does.
KERNEL_JOB = r"""
mount -t f2fs /dev/vda /mnt || exit 1
tar -x -f /payload/tree.tar -C /mnt || exit 1
dd if=/payload/blob of=/mnt/sparse.bin bs=4096 seek=0 conv=notrunc 2>/dev/null
dd if=/payload/blob of=/mnt/sparse.bin bs=4096 seek=1280 conv=notrunc 2>/dev/null
dd if=/payload/blob of=/mnt/sparse.bin bs=4096 seek=2359296 conv=notrunc 2>/dev/null
dd if=/payload/blob of=/mnt/holes.bin bs=4096 seek=3 conv=notrunc 2>/dev/null
truncate -s 1000000 /mnt/holes.bin
sync
umount /mnt || exit 1
"""


def kernel_maker(image, staging, trash):
    """mkfs.f2fs, then the guest's kernel copies the tree in (small
    directories stay inline) and writes sparse files; the same files are
    made sparse on the host."""
    rng = random.Random(72)
    for d in ("tiny", "tiny/inner", "mid"):
        os.makedirs(os.path.join(staging, d), exist_ok=True)
    for i in range(5):
        with open(os.path.join(staging, "tiny", f"t{i}"), "wb") as f:
            f.write(rng.randbytes(10 + i * 700))
    for i in range(600):
        with open(os.path.join(staging, "mid", f"entry-{i}"), "wb") as f:
            f.write(b"%d" % i)
    os.symlink("tiny/t1", os.path.join(staging, "tiny-link"))
    os.link(os.path.join(staging, "tiny", "t2"), os.path.join(staging, "t2-hard"))
    for rel in trash:
        os.unlink(os.path.join(staging, rel))
    shutil.rmtree(os.path.join(staging, "trash"), ignore_errors=True)
    blob = rng.randbytes(3 * BLOCK)
    with tempfile_dir() as tmp:
        tar = os.path.join(tmp, "tree.tar")
        fx.run(["tar", "-C", staging, "--owner=0", "--group=0", "-cf", tar, "."])
        with open(os.path.join(tmp, "blob"), "wb") as f:
            f.write(blob)
        fx.run(["mkfs.f2fs", "-f", "-q", image])
        guest.run(KERNEL_JOB, disks=[image], files={"tree.tar": tar, "blob": os.path.join(tmp, "blob")},
                  modules=GUEST_MODULES, timeout=600)
    for name, seeks, size in (("sparse.bin", (0, 1280, 2359296), None), ("holes.bin", (3,), 1000000)):
        with open(os.path.join(staging, name), "wb") as f:
            for s in seeks:
                f.seek(s * BLOCK)
                f.write(blob)
            if size is not None:
                f.truncate(size)
    fsck_clean(image)
    trash.clear()


class tempfile_dir:
    def __enter__(self):
        import tempfile
        self.path = tempfile.mkdtemp(prefix="qv-f2fs-lib.")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


RECIPES = {
    "sload": fx.Recipe("lib_sload", "f2fs", 192 * M, sload_maker(), seed=61, symlinks=True),
    "sload_extra": fx.Recipe("lib_sload_extra", "f2fs", 192 * M,
                             sload_maker("-O", "extra_attr,inode_checksum,sb_checksum,inode_crtime"),
                             seed=62, symlinks=True),
    "sload_4k": fx.Recipe("lib_sload_4k", "f2fs", 192 * M, sload_maker(sector=4096), seed=63, symlinks=True),
    "fresh": fx.Recipe("lib_fresh", "f2fs", 128 * M, mkfs_maker(), seed=64),
    "flexible": fx.Recipe("lib_flexible", "f2fs", 128 * M,
                          mkfs_maker("-O", "extra_attr,inode_checksum,flexible_inline_xattr"), seed=65),
    "kernel": fx.Recipe("lib_kernel", "f2fs", 128 * M, kernel_maker, seed=67, symlinks=True),
    "quota": fx.Recipe("lib_quota", "f2fs", 192 * M, quota_maker, seed=68, symlinks=True),
}


def fixture(name):
    try:
        return fx.get(RECIPES[name])
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest to make the volume: {e}")


def private_copy(name):
    f = fixture(name)
    image = os.path.join(casetable.work_dir(), "vol.img")
    fx.copy_image(f.image, image)
    expected = os.path.join(casetable.work_dir(), "expected")
    fx.run(["cp", "-a", f.tree, expected])  # hard links stay links
    return image, expected


class LoopDevice:
    """The image on a loop device of 4096-byte sectors (the volume's own)."""

    def __init__(self, image, sector):
        self.cm = base.loop_device(image, sector) if sector != 512 else None
        self.image = image

    def __enter__(self):
        return self.cm.__enter__() if self.cm else self.image

    def __exit__(self, *exc):
        if self.cm:
            self.cm.__exit__(*exc)


# --- write scenarios ----------------------------------------------------------------

def save_blob(path, data):
    """Bytes for the driver to write, in a host file; returns its path."""
    with open(path, "wb") as f:
        f.write(data)
    return path


class Script:
    """Changes for the driver, mirrored into the expected tree."""

    def __init__(self, expected):
        self.expected = expected
        self.src = os.path.join(casetable.work_dir(), "src")
        os.makedirs(self.src, exist_ok=True)
        self.lines = []
        self.n = 0

    def _blob(self, data):
        self.n += 1
        return save_blob(os.path.join(self.src, f"b{self.n}"), data)

    def mkdir(self, path, mode=0o755):
        self.lines.append(f"mkdir\t{path}\t{mode:o}")
        os.mkdir(self.expected + path)
        os.chmod(self.expected + path, mode)

    def file(self, path, data, mode=0o644):
        self.lines.append(f"file\t{path}\t{mode:o}\t{self._blob(data)}")
        with open(self.expected + path, "wb") as f:
            f.write(data)
        os.chmod(self.expected + path, mode)

    def write(self, path, offset, data):
        self.lines.append(f"write\t{path}\t{offset}\t{self._blob(data)}")
        with open(self.expected + path, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def symlink(self, path, target):
        self.lines.append(f"symlink\t{path}\t{target}")
        os.symlink(target, self.expected + path)

    def link(self, existing, path):
        self.lines.append(f"link\t{existing}\t{path}")
        os.link(self.expected + existing, self.expected + path)

    def setxattr(self, path, name, value):
        self.lines.append(f"setxattr\t{path}\t{name}\t{value}")

    def checkpoint(self):
        self.lines.append("checkpoint")

    def save(self, name="script"):
        path = os.path.join(casetable.work_dir(), name)
        with open(path, "w") as f:
            f.write("\n".join(self.lines) + "\n")
        return path


def inline_max(image):
    """Bytes of inline data in a new inode of this volume (what decides
    whether a link target stays in the inode)."""
    features = superblock(image)["features"]
    extra = 0
    if features & 0x8:
        extra = 36 if features & 0x2000 else 24 if features & 0x100 else 12 if features & 0x20 else \
            8 if features & 0x10 else 4
    return 4 * (923 - extra // 4 - 50 - 1)


def new_files(s, image, seed):
    """Everything the library writes, under /w: directories several hash
    levels deep, files in the inode's addresses, the direct nodes, an
    indirect node and the double-indirect node, holes, links at the inline
    limit and one past it, hard links and a security attribute."""
    rng = random.Random(seed)
    s.mkdir("/w")
    s.mkdir("/w/levels", 0o750)
    for i in range(1200):
        s.file(f"/w/levels/f{i:05d}{'-long' * (i % 9)}", rng.randbytes(i % 300))
    s.file("/w/inode_range.bin", rng.randbytes(100_000))
    s.file("/w/direct_range.bin", rng.randbytes(6 * M + 17))
    s.file("/w/indirect_range.bin", rng.randbytes(12 * M + 4097), 0o600)
    s.file("/w/sparse.bin", rng.randbytes(5000))
    s.write("/w/sparse.bin", 4 * M + 100, rng.randbytes(9000))
    s.write("/w/sparse.bin", SPARSE_AT, rng.randbytes(3 * BLOCK + 11))
    s.file("/w/empty", b"")
    limit = inline_max(image)
    s.symlink("/w/link_inline", "t" * (limit - 1))
    s.symlink("/w/link_block", "u" * limit)
    s.symlink("/w/link_short", "inode_range.bin")
    s.link("/w/inode_range.bin", "/w/hard")
    s.link("/w/inode_range.bin", "/w/levels/hard2")
    s.mkdir("/w/levels/sub")
    s.file("/w/levels/sub/deep", rng.randbytes(70_000))
    s.setxattr("/w/inode_range.bin", "selinux", LABEL)
    s.write("/w/direct_range.bin", 1000, rng.randbytes(20_000))
    s.write("/w/direct_range.bin", 6 * M + 17, rng.randbytes(3 * M))


def changes_to_sload_tree(s, seed):
    """Rewrites and extensions of files sload.f2fs made: inline data turned
    into blocks, blocks the last checkpoint holds written anew, growth into
    the next node range, new names in full directories."""
    rng = random.Random(seed)
    s.write("/inline_3344", 10, rng.randbytes(100))
    s.write("/inline_1", 1, rng.randbytes(20_000))
    s.write("/indirect.bin", 5 * M + 3, rng.randbytes(2 * M))
    s.write("/indirect.bin", 12 * M + 12345, rng.randbytes(M))
    s.write("/big.bin", 0, rng.randbytes(BLOCK))
    for i in range(300):
        s.file(f"/levels/added-{i}", rng.randbytes(i))
    s.file("/docs/added.txt", rng.randbytes(3000))


def check_volume(device, image, expected, inline_limit=0, with_guest=True, every=7):
    fsck_clean(device)
    assert_same(driver_manifest(device), host_manifest(expected), "the library's reading")
    dump_compare(device, expected, inline_limit, every)
    if with_guest:
        assert_same(guest_manifest(image), host_manifest(expected, md5=True), "the kernel's reading")


LABEL = "system_u:object_r:qv_test_t:s0"


def check_label(device, path):
    """dump.f2fs shows the security attribute the library set."""
    ino = base.tree_inodes(device)[path.lstrip("/")]
    out = base.run_answering(["dump.f2fs", "-d", "1", "-i", hex(ino), device], b"n\n")
    want = f"e_name:selinux e_name_len:7 e_value_size:{len(LABEL)} e_value:\n{LABEL.encode().hex().upper()}\n"
    assert want in out, out[-2000:]


def write_case(name, sector=512, sload_changes=False, every=7):
    image, expected = private_copy(name)
    before = pack_versions(image)
    s = Script(expected)
    new_files(s, image, 81)
    if sload_changes:
        changes_to_sload_tree(s, 82)
    s.checkpoint()
    script = s.save()
    with LoopDevice(image, sector) as device:
        run_driver(device, "apply", script)
        after = pack_versions(device)
        check_volume(device, image, expected, inline_max(device) if superblock(device)["features"] & 0x8 else 0,
                     with_guest=False, every=every)
        check_label(device, "/w/inode_range.bin")
    # the next version, in the pack that was not in use; the old one stays
    old = newest(before)
    assert after[old] == before[old], (before, after)
    assert after[1 - old] == before[old] + 1, (before, after)
    assert newest(after) == 1 - old
    assert_same(guest_manifest(image), host_manifest(expected, md5=True), "the kernel's reading")


# --- cases ------------------------------------------------------------------------

def read_case(name, sector=512):
    f = fixture(name)
    image = os.path.join(casetable.work_dir(), "vol.img")
    fx.copy_image(f.image, image)
    with LoopDevice(image, sector) as device:
        assert_same(driver_manifest(device), host_manifest(f.tree), f"reading {name}")


def check_cut_before_checkpoint():
    """Every change but the checkpoint: the volume is still the old one, and
    nothing before the summary area was written."""
    image, expected = private_copy("sload")
    original = os.path.join(casetable.work_dir(), "original.img")
    fx.copy_image(image, original)
    s = Script(os.path.join(casetable.work_dir(), "unused"))
    shutil.copytree(expected, s.expected, symlinks=True)
    new_files(s, image, 83)
    changes_to_sload_tree(s, 84)
    run_driver(image, "apply", s.save())
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the volume after a cut")
    assert pack_versions(image) == pack_versions(original)
    ssa = superblock(image)["ssa_blkaddr"]
    with open(image, "rb") as a, open(original, "rb") as b:
        assert a.read(ssa * BLOCK) == b.read(ssa * BLOCK), "metadata before the summary area changed"


def check_cut_inside_checkpoint():
    """A checkpoint whose last block never reached the disk: its pack is not
    valid, and the older pack still describes a whole volume."""
    image, expected = private_copy("sload")
    before = pack_versions(image)
    s = Script(os.path.join(casetable.work_dir(), "unused"))
    shutil.copytree(expected, s.expected, symlinks=True)
    new_files(s, image, 86)
    changes_to_sload_tree(s, 87)
    s.checkpoint()
    run_driver(image, "apply", s.save())
    after = pack_versions(image)
    new = 1 - newest(before)
    assert after[new] == before[1 - new] + 1, (before, after)
    start = superblock(image)["cp_blkaddr"] + 512 * new
    with open(image, "r+b") as f:
        f.seek(start * BLOCK + 136)
        total = int.from_bytes(f.read(4), "little")
        f.seek((start + total - 1) * BLOCK)
        f.write(bytes(BLOCK))
    assert pack_versions(image)[new] is None
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the volume of the older pack")


def check_many_sessions():
    """Sessions of random rewrites, new files, directories and links, some
    with several checkpoints: the packs, SIT and NAT copies alternate and
    freed blocks are taken again; after each session the volume is checked
    and read back, at the end by the kernel too."""
    image, expected = private_copy("sload")
    rng = random.Random(88)
    files, dirs = [], ["/"]
    for base_dir, _, names in os.walk(expected):
        files += ["/" + os.path.relpath(os.path.join(base_dir, n), expected) for n in names
                  if not os.path.islink(os.path.join(base_dir, n))]
    for session in range(6):
        s = Script(expected)
        s.n = session * 1000
        for op in range(60):
            k = rng.random()
            place = rng.choice(dirs).rstrip("/")
            if k < 0.4:
                f = rng.choice(files)
                data = rng.randbytes(rng.choice([1, 100, 4096, 5000, 70000, 300000]))
                s.write(f, rng.randrange(0, os.path.getsize(expected + f) + 20000), data)
            elif k < 0.7:
                s.file(f"{place}/n{session}_{op}", rng.randbytes(rng.choice([0, 10, 5000, 100000])))
                files.append(f"{place}/n{session}_{op}")
            elif k < 0.8:
                s.mkdir(f"{place}/d{session}_{op}")
                dirs.append(f"{place}/d{session}_{op}")
            elif k < 0.9:
                s.checkpoint()
            else:
                s.symlink(f"{place}/l{session}_{op}", "x" * rng.choice([5, 3000, 4000]))
        s.checkpoint()
        run_driver(image, "apply", s.save(f"session{session}"))
        fsck_clean(image)
        assert_same(driver_manifest(image), host_manifest(expected), f"session {session}")
    assert_same(guest_manifest(image), host_manifest(expected, md5=True), "the kernel's reading")


def check_read_only_refused():
    image, expected = private_copy("sload")
    digest = fx.run(["md5sum", image]).stdout
    s = Script(expected)
    s.mkdir("/refused")
    s.checkpoint()
    p = run_driver(image, "apply", s.save(), "ro", ok=(30,))
    assert b"error -30" in p.stderr, p.stderr
    assert fx.run(["md5sum", image]).stdout == digest


def quota_agreement(image):
    """{(type, id): (inodes, bytes)} of the volume's quota files, read here,
    after asserting that the library's checker counts the same usage walking
    the volume and reads the same entries from the files."""
    p = subprocess.run([os.path.join(os.environ.get("QV_TEST_DIR", ""), "f2fs_check_driver"), image, "-q"],
                       capture_output=True, timeout=600)
    text = p.stdout.decode(errors="replace")
    assert p.returncode == 0, text[-3000:]
    listed = {"usage": {}, "file": {}}
    for line in text.splitlines():
        kind, *fields = line.split() or [""]
        if kind in listed:
            qtype, qid, inodes, used = map(int, fields)
            listed[kind][(qtype, qid)] = (inodes, used)
    with fi.Image(image) as im:
        on_disk = {(t, qid): (inodes, used) for t in range(3) if im.quota_ino(t)
                   for qid, (_, inodes, used) in im.quota_entries(t).items()}
    assert listed["usage"] == on_disk, (listed["usage"], on_disk)
    assert listed["file"] == on_disk, (listed["file"], on_disk)
    return on_disk


GUEST_QUOTA = r"""
for d in DISKS; do
    mount -t f2fs /dev/$d /mnt || exit 1
    /payload/quota_report /dev/$d | sed "s/^/$d /"
    umount /mnt || exit 1
done
"""


def kernel_quota(images):
    """{image: {(type, id): (inodes, bytes)}} as the guest's kernel reports
    its quota usage on each volume (mounted writable: the kernel keeps
    quotas only there; the copies are private)."""
    names = [f"vd{chr(ord('a') + i)}" for i in range(len(images))]
    copies = []
    for i, image in enumerate(images):
        copies.append(os.path.join(casetable.work_dir(), f"guest-quota-{i}.img"))
        fx.copy_image(image, copies[-1])
    report = os.path.join(os.environ.get("QV_TEST_DIR", ""), "f2fs_quota_report")
    try:
        text = guest.run(GUEST_QUOTA.replace("DISKS", " ".join(names)), disks=copies, files={"quota_report": report},
                         modules=GUEST_MODULES + ("quota_v2",), timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    finally:
        for copy in copies:
            os.unlink(copy)
    out = {image: {} for image in images}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 6 and fields[1] == "kernel" and fields[0] in names:
            qtype, qid, inodes, used = map(int, fields[2:])
            out[images[names.index(fields[0])]][(qtype, qid)] = (inodes, used)
    return out


def check_quota_kept():
    """Writes on a volume that keeps user, group and project quota files
    (files, directories, links, an xattr node, growth of files of other
    owners, ids new to the files), in two sessions, and the loader on a
    fresh quota volume: fsck.f2fs finds the quota files right, the library's
    checker counts the usage the files hold, and the guest's kernel reports
    it (and the files as read here) for every id."""
    image, expected = private_copy("quota")
    rng = random.Random(89)
    for session in range(2):
        s = Script(expected)
        s.n = session * 1000
        for uid, gid in ((1001, 2002), (1003, 2000), (4200 + session, 4300 + session)):
            s.lines.append(f"owner\t{uid}\t{gid}")
            top = f"/q{session}-{uid}"
            s.mkdir(top)
            s.file(f"{top}/small", rng.randbytes(100))
            s.file(f"{top}/blocks", rng.randbytes(rng.choice([5000, 200_000, 5 * M])))
            s.symlink(f"{top}/link_block", "l" * 4000)
            s.link(f"{top}/small", f"{top}/small-again")
            s.setxattr(f"{top}/blocks", "selinux", "x" * 600)
        s.write("/inline_1", 1, rng.randbytes(20_000))
        s.write("/indirect.bin", 12 * M + 12345, rng.randbytes(M))
        s.checkpoint()
        run_driver(image, "apply", s.save(f"session{session}"))
        check_volume(image, image, expected, inline_max(image), with_guest=False, every=50)
        usage = quota_agreement(image)
        assert (0, 4200 + session) in usage and (1, 4300 + session) in usage, sorted(usage)
    tree = os.path.join(casetable.work_dir(), "tree")
    shutil.copytree(fixture("sload").tree, tree, symlinks=True)
    give_owners(tree)
    loaded = os.path.join(casetable.work_dir(), "loaded.img")
    with open(loaded, "wb") as f:
        f.truncate(192 * M)
    fx.run(["mkfs.f2fs", "-f", "-q", "-O", "extra_attr,quota,project_quota", loaded])
    run_driver(loaded, "load", tree)
    fsck_clean(loaded)
    assert len({qid for t, qid in quota_agreement(loaded) if t == 0}) >= 4
    kernel = kernel_quota([image, loaded])
    for volume in (image, loaded):
        with fi.Image(volume) as im:
            files = {(t, qid): (inodes, used) for t in range(3) for qid, (_, inodes, used) in
                     im.quota_entries(t).items() if inodes or used}
        assert kernel[volume] == files, (volume, kernel[volume], files)


# Changes the library refuses, each with the volume unchanged: (script line,
# exit status). A directory is linked by one name only (EPERM, as link(2));
# only regular files take data (EISDIR for a directory).
REFUSED = [("link\t/docs\t/docs-again", 1),
           ("write\t/docs\t0\tBLOB", 21),
           ("write\t/link_dir\t0\tBLOB", 22)]


def check_refused_changes():
    image, expected = private_copy("sload")
    s = Script(expected)
    s.symlink("/link_dir", "docs")
    s.checkpoint()
    run_driver(image, "apply", s.save("setup"))
    digest = fx.run(["md5sum", image]).stdout
    blob = s._blob(b"data" * 100)
    for line, status in REFUSED:
        script = os.path.join(casetable.work_dir(), "refused")
        with open(script, "w") as f:
            f.write(line.replace("BLOB", blob) + "\ncheckpoint\n")
        p = run_driver(image, "apply", script, ok=(0, 1, 21, 22, 255))
        assert p.returncode == status and f"error -{status}".encode() in p.stderr, (line, p.returncode, p.stderr)
        assert fx.run(["md5sum", image]).stdout == digest, f"{line!r} changed the volume"
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the volume after refusals")


def check_full_volume():
    """A write that cannot fit is refused with the volume byte for byte
    unchanged; filling it file by file (a checkpoint after each) stops at
    ENOSPC with every file before it intact."""
    image, expected = private_copy("fresh")
    work = casetable.work_dir()
    s = Script(expected)
    s.file("/present", b"x" * 100)
    s.checkpoint()
    run_driver(image, "apply", s.save("first"))
    digest = fx.run(["md5sum", image]).stdout
    too_big = Script(os.path.join(work, "unused"))
    os.makedirs(too_big.expected)
    shutil.copytree(expected, too_big.expected, dirs_exist_ok=True, symlinks=True)
    too_big.write("/present", 0, bytes(160 * M))
    too_big.checkpoint()
    p = run_driver(image, "apply", too_big.save("too_big"), ok=(28,))
    assert b"error -28" in p.stderr, p.stderr
    assert fx.run(["md5sum", image]).stdout == digest, "a refused write changed the volume"

    rng = random.Random(85)
    fill = Script(os.path.join(work, "fill"))
    shutil.copytree(expected, fill.expected, symlinks=True)
    data = rng.randbytes(M)
    blob = fill._blob(data)
    for i in range(120):
        fill.lines.append(f"file\t/f{i:03d}\t644\t{blob}")
        fill.lines.append("checkpoint")
    p = run_driver(image, "apply", fill.save("fill_script"), ok=(28,))
    stopped = int(p.stderr.decode().split("file /f", 1)[1].split(":", 1)[0])
    assert stopped > 10, p.stderr
    for i in range(stopped):
        with open(os.path.join(expected, f"f{i:03d}"), "wb") as f:
            f.write(data)
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the filled volume")


CP_RSVD_SEGS = 24


def check_space_limits(limit):
    """The free-space check's two limits, each on a volume where it binds
    first: the reserve (the volume's reserved segments and one more stay out
    of a change's reach; mkfs.f2fs -o 3 puts the user block count a few
    segments above it) and the user block count (-o 20 puts it well below
    the reserve). A write that passes the other limit but not this one is
    refused (-28) with the volume unchanged; a write a few segments smaller
    is taken. The user block count is met on a volume half full (its count
    of used blocks matters). Judged by fsck.f2fs, the library reading it
    back and the kernel."""
    image = os.path.join(casetable.work_dir(), "vol.img")
    with open(image, "wb") as f:
        f.truncate(256 * M)
    fx.run(["mkfs.f2fs", "-f", "-q", "-o", "3" if limit == "reserve" else "20", image])
    expected = os.path.join(casetable.work_dir(), "expected")
    os.makedirs(expected)
    rng = random.Random(93)
    s = Script(expected)
    s.file("/present", rng.randbytes(BLOCK))
    if limit != "reserve":
        s.file("/half", rng.randbytes(80 * M))
    s.checkpoint()
    run_driver(image, "apply", s.save("first"))
    with fi.Image(image) as im:
        free, reserved = im.cp_field(fi.CP_FREE_SEGS), im.cp_field(CP_RSVD_SEGS)
        user_blocks, used = im.cp_field(8, 8), im.cp_field(fi.CP_VALID_BLOCKS, 8)
    usable = free - reserved - 1
    # (data blocks; the direct and indirect nodes add a segment each)
    if limit == "reserve":
        refused, taken = (usable + 2) * fi.SEG, (usable - 4) * fi.SEG
        assert used + refused + 2 * fi.SEG < user_blocks and usable + 4 <= free, (free, reserved, user_blocks, used)
    else:
        refused, taken = user_blocks - used + 8, user_blocks - used - 2 * fi.SEG
        assert refused // fi.SEG + 6 < usable, (free, reserved, user_blocks, used)
    digest = fx.run(["md5sum", image]).stdout
    big = Script(os.path.join(casetable.work_dir(), "unused"))
    os.makedirs(big.expected)
    shutil.copytree(expected, big.expected, dirs_exist_ok=True)
    big.write("/present", BLOCK, rng.randbytes(refused * BLOCK))
    big.checkpoint()
    p = run_driver(image, "apply", big.save("refused"), ok=(28,))
    assert b"error -28" in p.stderr, p.stderr
    assert fx.run(["md5sum", image]).stdout == digest, "a refused write changed the volume"
    s = Script(expected)
    s.n = 100
    s.write("/present", BLOCK, rng.randbytes(taken * BLOCK))
    s.checkpoint()
    run_driver(image, "apply", s.save("taken"))
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the library's reading")
    assert_same(guest_manifest(image), host_manifest(expected, md5=True), "the kernel's reading")


def check_read_only_feature():
    """A volume made with mkfs.f2fs -O ro keeps its nodes in hot node
    segments allocated backward from the main area's end, and its data in
    hot data segments, current segments included. Enough files for the
    backward search to cross full node segments, then a session that moves
    committed nodes, each within a time limit: fsck.f2fs finds the volume
    clean, the library reads it back and the guest's kernel reads every
    file on a read-only mount."""
    image = os.path.join(casetable.work_dir(), "vol.img")
    with open(image, "wb") as f:
        f.truncate(128 * M)
    fx.run(["mkfs.f2fs", "-f", "-q", "-O", "ro", image])
    expected = os.path.join(casetable.work_dir(), "expected")
    os.makedirs(expected)
    rng = random.Random(90)
    s = Script(expected)
    s.mkdir("/many")
    for i in range(1300):
        s.file(f"/many/f{i:04d}", rng.randbytes(rng.choice([0, 100, 5000])))
    s.file("/big.bin", rng.randbytes(6 * M))
    s.checkpoint()
    run_driver(image, "apply", s.save("first"), timeout=60)
    # the second session's search from the end crosses these
    with fi.Image(image) as im:
        full_node_segments = sum(1 for segno in range(im.main_segs) if im.sit(segno)[:2] == (fi.SEG, 3))
    assert full_node_segments >= 2, full_node_segments
    fsck_clean(image)
    s = Script(expected)
    s.n = 5000
    for i in range(0, 1300, 3):
        s.write(f"/many/f{i:04d}", 0, rng.randbytes(200))
    s.checkpoint()
    run_driver(image, "apply", s.save("second"), timeout=60)
    fsck_clean(image)
    assert_same(driver_manifest(image), host_manifest(expected), "the library's reading")
    assert_same(guest_manifest(image), host_manifest(expected, md5=True), "the kernel's reading")


def check_printer():
    """The inode printer prints what dump.f2fs prints for the same inode,
    xattrs included."""
    image, expected = private_copy("fresh")
    s = Script(expected)
    s.mkdir("/d")
    s.file("/d/f", b"printed" * 1000)
    s.setxattr("/d/f", "selinux", "system_u:object_r:printed_t:s0")
    s.checkpoint()
    run_driver(image, "apply", s.save())
    ino = base.tree_inodes(image)["d/f"]
    dumped = base.run_answering(["dump.f2fs", "-d", "1", "-i", hex(ino), image], b"n\n")
    dumped = dumped[dumped.index("i_mode"):dumped.index("Do you want")].rstrip("\n") + "\n"
    printed = run_driver(image, "inode", "/d/f", "1").stdout.decode()
    assert printed == dumped, f"{printed}\n---\n{dumped}"
    assert "xattr: e_name_index:6 e_name:selinux e_name_len:7 e_value_size:30" in printed


def check_kernel_inline_dirs():
    """Names added to the kernel's inline directories turn them into block
    form: the entries stay in their slots, or, in a directory whose hash
    levels start with two buckets (i_dir_level 1), are added anew; the
    kernel then finds every name."""
    image, expected = private_copy("kernel")
    with fi.Image(image) as im:
        patch_inode(im, base.tree_inodes(image)["tiny"], I_DIR_LEVEL, 1, 1)
    s = Script(expected)
    for i in range(40):
        s.file(f"/tiny/added-{i}", b"%d" % i * 100)
    s.mkdir("/tiny/inner/new")
    s.symlink("/tiny/inner/ln", "../t0")
    s.write("/tiny/t0", 5, b"rewritten inline data")
    s.write("/holes.bin", 2 * BLOCK, b"h" * 10)
    s.checkpoint()
    run_driver(image, "apply", s.save())
    check_volume(image, image, expected)


# --- crafted metadata ------------------------------------------------------------------

def root_entry(im, name):
    """(dentry block, slot) of a name in the root directory."""
    for k in range(2):
        blk = im.inode_addr(im.root_ino, k)
        if blk:
            for slot, _, _, _, _, n in im.dentries(blk):
                if n == name:
                    return blk, slot
    raise KeyError(name)


def patch_inode(im, ino, offset, size, value):
    data = im.node(ino)
    data[offset:offset + size] = value.to_bytes(size, "little")
    im.write_node(ino, data)


I_DIR_LEVEL = 347
INLINE_XATTR = fi.I_NID - 200  # the 200-byte inline xattr area of volumes without flexible sizes


def prefix_of(path):
    def check(out, tree):
        with open(os.path.join(tree, path), "rb") as f:
            assert out == f.read(len(out)), f"{path}: the bytes read are not the file's"
    return check


def no_xattr_listed(out, _tree):
    assert b"i_xattr_nid" in out and b"xattr:" not in out, out[-800:]


# Node ids, addresses, name lengths, sizes and attribute sizes made impossible
# one at a time: (damage(image, inodes), driver command, exit status, check
# of its output). A read stops where the metadata cannot be right (exit 1),
# a lookup finds nothing (2), and no read goes past a block or into another
# area of the volume.
CRAFTED = {
    "name_len_huge": (lambda im, ino: im.set_dentry(*root_entry(im, b"small.txt"), name_len=0xFFFF),
                      ("cat", "/small.txt"), 2, None),
    "nat_past_end": (lambda im, ino: im.set_nat(ino["small.txt"], addr=im.block_count + 5),
                     ("cat", "/small.txt"), 2, None),
    "nid_past_nat": (lambda im, ino: patch_inode(im, ino["indirect.bin"], fi.I_NID, 4, 0xFFFFFF00),
                     ("cat", "/indirect.bin"), 1, prefix_of("indirect.bin")),
    "nid_of_an_inode": (lambda im, ino: patch_inode(im, ino["indirect.bin"], fi.I_NID, 4, ino["big.bin"]),
                        ("cat", "/indirect.bin"), 1, prefix_of("indirect.bin")),
    "addr_in_metadata": (lambda im, ino: patch_inode(im, ino["big.bin"], fi.I_ADDR + 4 * 3, 4, im.ssa_blkaddr),
                         ("cat", "/big.bin"), 1, prefix_of("big.bin")),
    "size_past_tree": (lambda im, ino: patch_inode(im, ino["big.bin"], fi.I_SIZE, 8, 1 << 45), ("tree",), 1, None),
    "xattr_value_huge": (lambda im, ino: patch_inode(im, ino["docs/readme.txt"], INLINE_XATTR + 24 + 2, 2, 0xFFFF),
                         ("inode", "/docs/readme.txt", "1"), 0, no_xattr_listed),
    "xattr_node_of_another": (lambda im, ino: patch_inode(im, ino["small.txt"], fi.I_XATTR_NID, 4, ino["big.bin"]),
                              ("inode", "/small.txt", "1"), 0, no_xattr_listed),
}


def check_crafted(name):
    damage, command, status, check = CRAFTED[name]
    image, expected = private_copy("sload")
    s = Script(expected)
    s.setxattr("/docs/readme.txt", "selinux", LABEL)
    s.checkpoint()
    run_driver(image, "apply", s.save())
    inodes = base.tree_inodes(image)
    with fi.Image(image) as im:
        damage(im, inodes)
    p = run_driver(image, *command, ok=(status,))
    if check:
        check(p.stdout, expected)


CASES = {
    "read_sload": lambda: read_case("sload"),
    "read_sload_extra": lambda: read_case("sload_extra"),
    "read_sload_4k": lambda: read_case("sload_4k", 4096),
    "read_kernel": lambda: read_case("kernel"),
    # every file extracted here; the other cases sample the large directories
    "write_fresh": lambda: write_case("fresh", every=1),
    "write_flexible_xattr": lambda: write_case("flexible"),
    "write_sload": lambda: write_case("sload", sload_changes=True),
    "write_sload_extra": lambda: write_case("sload_extra", sload_changes=True),
    "write_sload_4k": lambda: write_case("sload_4k", 4096, sload_changes=True),
    "write_kernel_inline_dirs": check_kernel_inline_dirs,
    "cut_before_checkpoint": check_cut_before_checkpoint,
    "cut_inside_checkpoint": check_cut_inside_checkpoint,
    "many_sessions": check_many_sessions,
    "read_only_refused": check_read_only_refused,
    "quota_kept": check_quota_kept,
    "full_volume": check_full_volume,
    "space_limit_reserve": lambda: check_space_limits("reserve"),
    "space_limit_user_blocks": lambda: check_space_limits("user blocks"),
    "refused_changes": check_refused_changes,
    "read_only_feature": check_read_only_feature,
    "inode_printer": check_printer,
}
CASES.update({f"crafted_{k}": (lambda k=k: check_crafted(k)) for k in CRAFTED})

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
