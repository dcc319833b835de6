#!/usr/bin/env python3
"""The F2FS library's checker through its test driver (build/tests/
f2fs_check_driver), judged by Debian's fsck.f2fs --dry-run:
- clean volumes of every shape (fresh and loaded, every feature sload.f2fs
  can fill, 4096-byte sectors, a tail past the main area, sections, the
  large NAT bitmap, volumes the library and the kernel wrote): the same
  "[FSCK]" lines with the same counts, the same directory tree (-t), exit 0;
- copies damaged in one place each (table DAMAGE): the same "[FSCK]" lines,
  the same fault reports (the " --> " lines of [ASSERT] and [FIX]) and the
  same unreachable-node lines as fsck.f2fs, the same exit status, and the
  copy unchanged by the checker (SHA-256 before and after);
- crafted loops (a directory inside itself or its ancestor, node trees that
  point back into themselves) end with their reports, and so does a tree of
  directories deeper than the walk descends;
- quota files: the usage the walk counts equals the volume's quota files
  (read independently here), and damaged ones are reported as fsck.f2fs
  reports them;
- repairs (-f) of every damaged copy: where fsck.f2fs -f leaves a clean
  volume, so does the repair (fsck.f2fs --dry-run with and without -f, and
  the checker itself, find nothing); on every copy the files still reachable
  hold what they held (dump.f2fs on both volumes); unreachable files go to
  lost+found on volumes that have it; the guest's kernel mounts the repaired
  volumes and reads every file (skipped without a guest); a read-only
  volume is never repaired; where one inode claims another's node, block
  or xattr node, the owner keeps it whatever the walk meets first; a
  repair whose allocation fails asks for another check.
Where the checker words a fault differently on purpose the row says so."""
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import casetable  # noqa: E402
import f2fs_image as fi  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import test_f2fs_library as lib  # noqa: E402
import test_f2fs_module as base  # noqa: E402

M = fx.MIB
DRIVER = "f2fs_check_driver"


def driver():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), DRIVER)


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, timeout=600)
    return p.returncode, p.stdout.decode(errors="replace")


def ours(image, *args):
    return run([driver(), image, *args])


def debian(image, *args):
    return run(["fsck.f2fs", "--dry-run", *args, image])


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


# --- what a run says ----------------------------------------------------------

FAULT = re.compile(r"\[(ASSERT|FIX)\] \([^)]*\) ?(.*)$")


def fsck_lines(text):
    """The report's check lines; the image-size estimate is left out (fsck.f2fs
    1.15 computes it from the used segments)."""
    return [re.sub(r"\((\w+): *\d+\)", r"(\1)", line) for line in text.splitlines()
            if line.startswith("[FSCK]") and not line.startswith("[FSCK] Max image size")]


def faults(text):
    """Sorted fault reports without their function:line prefix, the
    unreachable-node lines and the cuts a repair would make."""
    out = []
    for line in text.splitlines():
        m = FAULT.search(line)
        if m and "-->" in m.group(2):
            out.append(f"{m.group(1)} {m.group(2).strip()}")
        elif line.startswith("NID[") or line.startswith("should delete"):
            out.append(line.strip())
    return sorted(out)


def tree(text):
    return [line for line in text.splitlines() if re.match(r"^[|` ]*[|`]-- ", line)]


def compare(image, *args, expect_status=None):
    """Runs both checkers on the image and returns (ours, debian) outputs
    after asserting the same verdict."""
    before = digest(image)
    status, text = ours(image, *args)
    assert digest(image) == before, "the checker changed the volume"
    d_status, d_text = debian(image, *args)
    assert digest(image) == before, "fsck.f2fs --dry-run changed the volume"
    problems = []
    if fsck_lines(text) != fsck_lines(d_text):
        problems.append("[FSCK] lines differ:\n  ours:   " + "\n          ".join(fsck_lines(text)) +
                        "\n  fsck:   " + "\n          ".join(fsck_lines(d_text)))
    if faults(text) != faults(d_text):
        problems.append("fault reports differ:\n  ours:   " + "\n          ".join(faults(text)[:40]) +
                        "\n  fsck:   " + "\n          ".join(faults(d_text)[:40]))
    # fsck.f2fs words its status by what it would have repaired; the driver
    # says only clean (0) or not (1)
    if status != (min(d_status, 1) if expect_status is None else expect_status):
        problems.append(f"exit status {status}, fsck.f2fs {d_status}")
    if problems:
        raise AssertionError("\n".join(problems) + f"\n--- ours ---\n{text[-4000:]}\n--- fsck ---\n{d_text[-4000:]}")
    return text, d_text


# --- clean volumes ---------------------------------------------------------------

def links_tree(root, seed):
    """What the shared fixture tree lacks for the checker: hard links of two
    and three names, a directory of many names (several hash levels), a file
    reaching the indirect nodes, long names, nested directories."""
    import random
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, "levels"))
    for i in range(1100):
        with open(os.path.join(root, "levels", f"name-{i:04d}-{'x' * (i % 40)}"), "wb") as f:
            f.write(rng.randbytes(i % 300))
    with open(os.path.join(root, "indirect.bin"), "wb") as f:
        f.write(rng.randbytes(12 * M + 12345))
    os.makedirs(os.path.join(root, "d1", "d2", "d3"))
    with open(os.path.join(root, "d1", "d2", "c"), "wb") as f:
        f.write(rng.randbytes(200_000))
    with open(os.path.join(root, "one"), "wb") as f:
        f.write(rng.randbytes(100))
    with open(os.path.join(root, "two"), "wb") as f:
        f.write(rng.randbytes(5000))
    os.link(os.path.join(root, "two"), os.path.join(root, "d1", "two-again"))
    with open(os.path.join(root, "three"), "wb") as f:
        f.write(rng.randbytes(30_000))
    os.link(os.path.join(root, "three"), os.path.join(root, "d1", "three-b"))
    os.link(os.path.join(root, "three"), os.path.join(root, "d1", "d2", "three-c"))
    os.symlink("one", os.path.join(root, "sl"))
    os.symlink("x" * 3000, os.path.join(root, "very-long-link"))
    with open(os.path.join(root, "n" * 255), "wb") as f:
        f.write(b"long name")


def links_maker(*mkfs_options, extra_args=(), owners=False):
    """mkfs.f2fs and sload.f2fs of the shared tree plus links_tree, hard
    links kept (cp -a); with `owners`, several owners kept (sload.f2fs -P)."""
    import inspect
    tree_source = inspect.getsource(links_tree) + inspect.getsource(lib.give_owners)

    def make(image, staging, trash):
        assert tree_source
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            fx.run(["cp", "-a", staging, src])
            shutil.rmtree(os.path.join(src, "trash"), ignore_errors=True)
            links_tree(src, 91)
            if owners:
                lib.give_owners(src)
            fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, image])
            fx.run(["sload.f2fs", *(["-P"] if owners else []), "-f", *extra_args, src, image])
            fx.run(["fsck.f2fs", "-f", "--dry-run", image])
    return make


def claims_maker(image, staging, trash):
    """A small volume of few files: two past the inode's addresses (a direct
    node each) and two whose extended attributes fill an xattr node (the
    library's writes; sload.f2fs writes none), for rows where a damaged
    inode claims another's node or block."""
    import random
    import tempfile
    rng = random.Random(111)
    for entry in os.listdir(staging):
        path = os.path.join(staging, entry)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
    trash.clear()
    for name, size in (("a.bin", 5 * M + 1234), ("b.bin", 5 * M + 4321), ("x1", 5000), ("x2", 6000), ("small", 99)):
        with open(os.path.join(staging, name), "wb") as f:
            f.write(rng.randbytes(size))
    fx.run(["mkfs.f2fs", "-f", "-q", image])
    fx.run(["sload.f2fs", "-f", staging, image])
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "script")
        with open(script, "w") as f:
            for name in ("x1", "x2"):
                f.write(f"setxattr\t/{name}\tselinux\t{name * 300}\n")
            f.write("checkpoint\n")
        lib.run_driver(image, "apply", script)
    fx.run(["fsck.f2fs", "-f", "--dry-run", image])


RECIPES = {
    "links": fx.Recipe("check_links", "f2fs", 192 * M, links_maker(), seed=101, symlinks=True),
    "claims": fx.Recipe("check_claims", "f2fs", 128 * M, claims_maker, seed=111),
    "links_extra": fx.Recipe("check_links_extra", "f2fs", 192 * M,
                             links_maker("-O", "extra_attr,inode_checksum,sb_checksum,inode_crtime,project_quota"),
                             seed=102, symlinks=True),
    "quota": fx.Recipe("check_quota", "f2fs", 128 * M, links_maker("-O", "quota"), seed=103, symlinks=True),
    # quota files of users, groups and projects with several owners
    "quota_owners": fx.Recipe("check_quota_owners", "f2fs", 192 * M,
                              links_maker("-O", "extra_attr,quota,project_quota", owners=True), seed=109,
                              symlinks=True),
    "quota_lost_found": fx.Recipe("check_quota_lost_found", "f2fs", 192 * M,
                                  links_maker("-O", "extra_attr,quota,lost_found", owners=True), seed=110,
                                  symlinks=True),
    "lost_found": fx.Recipe("check_lost_found", "f2fs", 128 * M, links_maker("-O", "lost_found"), seed=104),
    # four segments a section, two sections a zone
    "links_sections": fx.Recipe("check_links_sections", "f2fs", 256 * M, links_maker("-s", "4", "-z", "2"), seed=112,
                                symlinks=True),
    "verity": fx.Recipe("check_verity", "f2fs", 128 * M, links_maker("-O", "verity"), seed=105),
    "encrypt": fx.Recipe("check_encrypt", "f2fs", 128 * M, links_maker("-O", "encrypt"), seed=106),
    "casefold": fx.Recipe("check_casefold", "f2fs", 128 * M, links_maker("-O", "extra_attr,casefold", "-C", "utf8"),
                          seed=107),
    "compression": fx.Recipe("check_compression", "f2fs", 128 * M, links_maker("-O", "extra_attr,compression"),
                             seed=108),
}


def fixture_image(name, file_name="vol.img"):
    """A private copy of a fixture of this table or of the module's and the
    library's tests."""
    if name in RECIPES:
        f = fx.get(RECIPES[name])
    elif name in lib.RECIPES:
        f = lib.fixture(name)
    else:
        f = base.fixture(name)
    image = os.path.join(casetable.work_dir(), file_name)
    fx.copy_image(f.image, image)
    return image


def written_image():
    """The library's own writes on an sload.f2fs volume: many hash levels, an
    indirect and the double-indirect node, holes, hard links, an attribute."""
    image = fixture_image("sload")
    expected = os.path.join(casetable.work_dir(), "expected")
    fx.run(["cp", "-a", lib.fixture("sload").tree, expected])
    s = lib.Script(expected)
    lib.new_files(s, image, 111)
    s.checkpoint()
    lib.run_driver(image, "apply", s.save())
    return image


def check_clean(image, sector=512):
    with lib.LoopDevice(image, sector) as device:
        text, d_text = compare(device)
        assert fsck_lines(text) and "[Fail]" not in text, text[-3000:]
        t_text, d_t_text = compare(device, "-t")
        assert tree(t_text) == tree(d_t_text), "the trees differ"


CLEAN = {
    # mkfs.f2fs only: compacted summaries and journals in the checkpoint
    "fresh": lambda: check_clean(fixture_image("fresh")),
    "plain": lambda: check_clean(fixture_image("plain")),
    "extra": lambda: check_clean(fixture_image("extra")),
    "sector4k": lambda: check_clean(fixture_image("sector4k")),
    "sload_4k_loop": lambda: check_clean(fixture_image("sload_4k"), 4096),
    "odd_size": lambda: check_clean(fixture_image("odd_size")),
    "sections": lambda: check_clean(fixture_image("sections")),
    "large_nat": lambda: check_clean(fixture_image("large_nat")),
    "flexible_xattr": lambda: check_clean(fixture_image("flexible")),
    "levels": lambda: check_clean(fixture_image("sload")),
    "links": lambda: check_clean(fixture_image("links")),
    "links_extra": lambda: check_clean(fixture_image("links_extra")),
    "quota": lambda: check_clean(fixture_image("quota")),
    "quota_owners": lambda: check_clean(fixture_image("quota_owners")),
    "lost_found": lambda: check_clean(fixture_image("lost_found")),
    "verity": lambda: check_clean(fixture_image("verity")),
    "encrypt": lambda: check_clean(fixture_image("encrypt")),
    "casefold": lambda: check_clean(fixture_image("casefold")),
    "compression": lambda: check_clean(fixture_image("compression")),
    "library_written": lambda: check_clean(written_image()),
    "kernel_written": lambda: check_clean(fixture_image("kernel")),
}


def superblock_box(text):
    """The lines of the superblock box a mount prints at debug level 1."""
    lines = text.splitlines()
    start = lines.index("| Super block                                            |") + 2
    end = next(i for i in range(start, len(lines)) if not lines[i].strip())
    return lines[start:end]


def check_superblock_printed():
    """A mount at debug level 1 prints the superblock box fsck.f2fs prints."""
    for name in ("links", "sector4k", "large_nat"):
        image = fixture_image(name)
        box = superblock_box(ours(image, "-d", "1")[1])
        assert len(box) > 30 and box == superblock_box(debian(image, "-d", "1")[1]), (name, box[:5])


def map_items(text):
    """The file map's items: each path with its block runs, or with the
    erase sequence that takes back a file without blocks."""
    body = "\n".join(line for line in text.split("\n") if line.startswith("/") or "\x1b[2K" in line)
    return [item for item in re.split(r"(?<=\x1b\[2K\r)|\n", body) if item]


def check_file_map(image):
    """-M lists every regular file's path and block runs as fsck.f2fs -M
    does. fsck.f2fs 1.15 drops the leading directories of a path after a
    nested inline directory was checked; the checker's paths are whole
    (each is a path of the tree) and end with fsck.f2fs's."""
    status, text = ours(image, "-M")
    d_status, d_text = debian(image, "-M")
    assert status == 0 and d_status == 0, (status, d_status)
    mine, theirs = map_items(text), map_items(d_text)
    assert len(mine) == len(theirs) and len(mine) > 10, (len(mine), len(theirs))
    paths = {"/" + p for p in base.tree_inodes(image)}
    for a, b in zip(mine, theirs):
        assert a == b or a.endswith(b), f"{a[:200]!r} vs {b[:200]!r}"
        path = re.sub(r"( \d+(-\d+)?)*$", "", a.replace("\x1b[2K\r", ""))
        assert path in paths, f"{path[:200]!r} is no path of the tree"


# --- damaged copies -------------------------------------------------------------

class Damage:
    """A damaged copy of a fixture: `img` to change it, `ino` the inode
    numbers of its paths (as fsck.f2fs -t lists them on the clean copy)."""

    def __init__(self, image):
        self.ino = base.tree_inodes(image)
        self.ino[""] = fi.Image(image).root_ino
        self.img = fi.Image(image)

    def node(self, path):
        return self.img.node(self.ino[path])

    def change_inode(self, path, fix_checksum=True, **fields):
        """Sets inode fields by byte offset name: fields are (offset, size, value)."""
        data = self.node(path)
        for offset, size, value in fields.values():
            data[offset:offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
        self.img.write_node(self.ino[path], data, fix_checksum)

    def field(self, path, offset, size=4):
        return int.from_bytes(self.node(path)[offset:offset + size], "little")

    def dir_block(self, path, k=0):
        return self.img.inode_addr(self.ino[path], k)

    def entry(self, dir_path, name):
        """(dentry block, slot) of a name in a directory's first blocks."""
        for k in range(8):
            blk = self.dir_block(dir_path, k)
            if not blk:
                continue
            try:
                return blk, self.img.dentry_slot(blk, name.encode())
            except KeyError:
                pass
        raise KeyError(name)

    def set_entry(self, dir_path, name, **kw):
        blk, slot = self.entry(dir_path, name)
        self.img.set_dentry(blk, slot, **kw)

    def free_nid(self):
        """A node id with no NAT entry, above every one in use."""
        return max(self.ino.values()) + 3000


def d_dentry_hash(d):
    blk, slot = d.entry("", "one")
    h = [e for e in d.img.dentries(blk) if e[0] == slot][0][1]
    d.img.set_dentry(blk, slot, hash_code=h ^ 0x10)


def d_file_links(d):
    d.change_inode("d1/d2/c", links=(fi.I_LINKS, 4, 2))


def d_dir_links(d):
    d.change_inode("d1", links=(fi.I_LINKS, 4, d.field("d1", fi.I_LINKS) + 1))


def d_i_blocks(d):
    d.change_inode("d1/d2/c", blocks=(fi.I_BLOCKS, 8, d.field("d1/d2/c", fi.I_BLOCKS, 8) + 1))


def d_dots_missing(d):
    blk = d.dir_block("d1")
    for name in (b".", b".."):
        d.img.set_dentry(blk, d.img.dentry_slot(blk, name), used=False)


def d_dot_wrong(d):
    d.set_entry("d1", ".", ino=d.ino[""])


def d_block_twice(d):
    start = fi.I_ADDR
    d.change_inode("two", addr=(start, 4, d.img.inode_addr(d.ino["d1/d2/c"], 0)))


def d_nat_free_block(d):
    d.img.set_nat(d.ino["d1/d2/c"], addr=d.img.free_block())


def d_orphan_linked(d):
    d.img.add_orphan_block([d.ino["one"]])


def d_orphan_missing(d):
    d.img.add_orphan_block([d.free_nid()])


def d_orphan_count_huge(d):
    d.img.add_orphan_block([d.ino["one"]], entry_count=0xFFFFFFFF)


def d_sit_count(d):
    segno, _ = d.img.segment_of(d.img.node_addr(d.ino["d1/d2/c"]))
    valid, _, _ = d.img.sit(segno)
    d.img.set_sit(segno, valid=valid - 1)


def d_sit_bit(d):
    blk = d.img.inode_addr(d.ino["d1/d2/c"], 0)
    segno, off = d.img.segment_of(blk)
    valid, _, vmap = d.img.sit(segno)
    vmap = bytearray(vmap)
    vmap[off >> 3] &= ~(0x80 >> (off & 7))
    d.img.set_sit(segno, valid=valid - 1, valid_map=vmap)


def d_dir_self(d):
    d.set_entry("d1", "d2", ino=d.ino["d1"])


def d_dir_ancestor(d):
    d.set_entry("d1/d2", "d3", ino=d.ino[""])


def indirect_nid(d):
    return d.field("indirect.bin", fi.I_NID + 4 * 2)


def d_node_self_indirect(d):
    nid = indirect_nid(d)
    data = d.img.node(nid)
    fi.put32(data, 0, nid)
    d.img.write_node(nid, data)


def d_indirect_child_missing(d):
    """An indirect node naming a direct node that has no NAT entry."""
    nid = indirect_nid(d)
    data = d.img.node(nid)
    fi.put32(data, 0, d.free_nid())
    d.img.write_node(nid, data)


def d_node_twice(d):
    first = d.field("indirect.bin", fi.I_NID)
    d.change_inode("indirect.bin", nid1=(fi.I_NID + 4, 4, first))


def d_node_is_inode(d):
    d.change_inode("indirect.bin", nid0=(fi.I_NID, 4, d.ino["indirect.bin"]))


def d_inode_checksum(d):
    d.change_inode("d1/d2/c", fix_checksum=False, sum=(fi.I_CHECKSUM, 4, d.field("d1/d2/c", fi.I_CHECKSUM) ^ 1))


def d_name_len_huge(d):
    d.set_entry("", "one", name_len=0xFFFF)


def d_name_runs_past(d):
    """An entry near the end of a full block of the many-names directory
    whose name would take more slots than the block has left."""
    for k in range(64):
        blk = d.dir_block("levels", k)
        entries = [e for e in d.img.dentries(blk) if e[0] > 200]
        if entries:
            d.img.set_dentry(blk, entries[-1][0], name_len=255)
            return
    raise AssertionError("no entry near a block's end")


def d_dentry_bad_ino(d):
    d.set_entry("", "one", ino=0xFFFFFF00)


def d_dentry_bad_type(d):
    d.set_entry("", "one", file_type=0x55)


def d_dentry_type_validate_only(d):
    d.set_entry("", "one", file_type=8)


def d_dentry_type_xattr(d):
    d.set_entry("", "one", file_type=10)


def d_dentry_type_mismatch(d):
    d.set_entry("", "one", file_type=2)


def d_unknown_mode(d):
    d.change_inode("one", mode=(fi.I_MODE, 2, 0xF1A4))


def d_namelen_huge(d):
    d.change_inode("d1/d2/c", namelen=(fi.I_NAMELEN, 4, 0xFFFF))


def d_extra_isize_huge(d):
    d.change_inode("d1/d2/c", isize=(fi.I_EXTRA_ISIZE, 2, 0xFFFF))


def d_nat_past_end(d):
    d.img.set_nat(d.ino["one"], addr=d.img.block_count + 5)


def d_nat_tail(d):
    """An address past the last main segment but inside the volume (the
    tail of an odd-sized volume)."""
    tail = d.img.main_blkaddr + d.img.main_segs * fi.SEG + 2
    assert tail < d.img.block_count
    d.img.set_nat(d.ino["docs/readme.txt"], addr=tail)


def d_nat_ino_wrong(d):
    d.img.set_nat(d.ino["one"], ino=d.ino["one"] + 1)


def d_footer_nid(d):
    data = d.node("one")
    fi.put32(data, fi.FOOTER_NID, d.ino["one"] + 1)
    d.img.write_node(d.ino["one"], data)


def d_summary_data(d):
    blk = d.img.inode_addr(d.ino["d1/d2/c"], 0)
    sblk, off = d.img.summary_entry_at(blk)
    data = d.img.read(sblk)
    fi.put32(data, off, fi.u32(data, off) + 1)
    d.img.write(sblk, data)


def cp_plus_one(offset):
    def damage(d):
        d.img.set_cp_field(offset, d.img.cp_field(offset) + 1)
    return damage


def d_need_fsck(d):
    """A directory's link count one too many, on a volume whose checkpoint
    asks for a check (flag 0x10)."""
    d_dir_links(d)
    d.img.set_cp_field(fi.CP_FLAGS, d.img.cp_field(fi.CP_FLAGS) | 0x10)


def journal_count(kind, count):
    """The entry count of the NAT (data summary 0) or SIT (data summary 2)
    journal past what the journal holds."""
    def damage(d):
        blk = d.img.summary_block(kind)
        data = d.img.read(blk)
        fi.put16(data, 3584, count)
        d.img.write(blk, data)
    return damage


def d_unclean(d):
    """The checkpoint not taken at a clean unmount (its summaries then read
    from other places of the pack)."""
    d.img.set_cp_field(fi.CP_FLAGS, d.img.cp_field(fi.CP_FLAGS) & ~1)


def d_next_blkoff_used(d):
    """The warm node current segment's next free block put on a used one."""
    offset = fi.CP_NODE_BLKOFF + 2
    d.img.set_cp_field(offset, 0, 2)


def d_curseg_type(d):
    segno = d.img.cp_field(fi.CP_DATA_SEGNO)
    d.img.set_sit(segno, seg_type=5)


def d_xattr_nid_inode(d):
    d.change_inode("one", xattr=(fi.I_XATTR_NID, 4, d.ino["two"]))


def d_extent_wrong(d):
    ext = d.node("big.bin")[fi.I_EXT:fi.I_EXT + 12]
    assert fi.u32(ext, 8), "no extent to damage"
    d.change_inode("big.bin", ext=(fi.I_EXT + 4, 4, fi.u32(ext, 4) + 1))


def d_inline_junk(d):
    d.change_inode("one", inline=(fi.I_INLINE, 1, d.node("one")[fi.I_INLINE] & ~0x08))


def d_inline_size(d):
    d.change_inode("one", size=(fi.I_SIZE, 8, 4000))


def d_casefold_flag(d):
    d.change_inode("one", flags=(fi.I_FLAGS, 4, d.field("one", fi.I_FLAGS) | 0x40000000))


def d_wrong_bucket(d):
    """An entry of the many-names directory moved, hash and all, into a free
    slot of a block of another bucket."""
    src = d.dir_block("levels", 2)
    slot, h, ino, n, t, name = d.img.dentries(src)[-1]
    need = (n + 7) // 8
    for k in range(4, 64):
        dst = d.dir_block("levels", k)
        if not dst:
            continue
        used = set()
        for e in d.img.dentries(dst):
            used.update(range(e[0], e[0] + (e[3] + 7) // 8))
        free = next((s for s in range(fi.DENTRY_SLOTS - need) if not used & set(range(s, s + need))), None)
        if free is not None:
            break
    else:
        raise AssertionError("no block with room")
    data = d.img.read(dst)
    o = fi.DENTRY_ENTRIES + free * 11
    fi.put32(data, o, h)
    fi.put32(data, o + 4, ino)
    fi.put16(data, o + 8, n)
    data[o + 10] = t
    data[fi.DENTRY_NAMES + free * 8:fi.DENTRY_NAMES + free * 8 + n] = name
    for s in range(free, free + need):
        data[s >> 3] |= 1 << (s & 7)
    d.img.write(dst, data)
    for s in range(slot, slot + need):
        d.img.set_dentry(src, s, used=False)


def d_dots_extra(d):
    """A third dot entry: "one" renamed "..", a directory."""
    blk, slot = d.entry("", "one")
    data = d.img.read(blk)
    o = fi.DENTRY_ENTRIES + slot * 11
    fi.put16(data, o + 8, 2)
    data[o + 10] = 2
    data[fi.DENTRY_NAMES + slot * 8:fi.DENTRY_NAMES + slot * 8 + 2] = b".."
    d.img.write(blk, data)


def d_dir_twice(d):
    d.set_entry("", "one", ino=d.ino["d1"], file_type=2)


def d_orphan_real(d):
    """A file unlinked while open: gone from its directory, no links, on the
    orphan list."""
    d.set_entry("", "one", used=False)
    d.change_inode("one", links=(fi.I_LINKS, 4, 0))
    d.img.add_orphan_block([d.ino["one"]])


def d_orphan_twice(d):
    """An unlinked file listed twice on the orphan list."""
    d.set_entry("", "one", used=False)
    d.change_inode("one", links=(fi.I_LINKS, 4, 0))
    d.img.add_orphan_block([d.ino["one"], d.ino["one"]])


def d_xattr_nid_self(d):
    d.change_inode("one", xattr=(fi.I_XATTR_NID, 4, d.ino["one"]))


def d_nat_new_addr(d):
    d.img.set_nat(d.ino["one"], addr=fi.NEW_ADDR)


def d_summary_node(d):
    sblk, off = d.img.summary_entry_at(d.img.node_addr(d.ino["one"]))
    data = d.img.read(sblk)
    fi.put32(data, off, fi.u32(data, off) + 1)
    d.img.write(sblk, data)


def d_sit_type_node(d):
    """The segment of a file's data marked as a node segment."""
    segno, _ = d.img.segment_of(d.img.inode_addr(d.ino["d1/d2/c"], 0))
    d.img.set_sit(segno, seg_type=4)


def inline_dir_entry(d, path, name):
    """(inode block address, byte offset of the entry, byte offset of the
    bitmap) of a name in an inline directory."""
    ino = d.ino[path]
    base_ofs, size, n = d.img.inline_dentry_area(ino)
    data = d.node(path)
    names = base_ofs + size - 8 * n
    entries = base_ofs + size - 19 * n
    slot = 0
    while slot < n:
        if not data[base_ofs + (slot >> 3)] >> (slot & 7) & 1:
            slot += 1
            continue
        length = fi.u16(data, entries + slot * 11 + 8)
        if bytes(data[names + slot * 8:names + slot * 8 + length]) == name.encode():
            return ino, entries + slot * 11
        slot += max(1, (length + 7) // 8)
    raise KeyError(name)


def d_inline_name_len(d):
    ino, o = inline_dir_entry(d, "tiny", "t2")
    data = d.img.node(ino)
    fi.put16(data, o + 8, 0xFFFF)
    d.img.write_node(ino, data)


def d_inline_self(d):
    ino, o = inline_dir_entry(d, "tiny", "inner")
    data = d.img.node(ino)
    fi.put32(data, o + 4, ino)
    d.img.write_node(ino, data)


def d_quota_space(d):
    """A user's space in the user quota file one block more."""
    qid, (_, _, used) = sorted(d.img.quota_entries(0).items())[1]
    d.img.set_quota_entry(0, qid, used=used + 4096)


def d_quota_inodes(d):
    qid, (_, inodes, _) = sorted(d.img.quota_entries(1).items())[-1]
    d.img.set_quota_entry(1, qid, inodes=inodes + 1)


def d_quota_entry_missing(d):
    """A user's entry cleared from its data block."""
    qid, (offset, _, _) = sorted(d.img.quota_entries(0).items())[2]
    d.img.set_quota_entry(0, 0, inodes=0, used=0, offset=offset)


def d_quota_stranger(d):
    """An entry, with usage, for a user that owns nothing."""
    entries = d.img.quota_entries(0)
    last = max(offset for offset, _, _ in entries.values())
    d.img.set_quota_entry(0, 4242, inodes=3, used=12288, offset=last + 72)


def d_quota_inode_bad(d):
    """The user quota inode's NAT entry names another inode: the checker
    refuses the quota inode, and a repair builds it (and its file) anew."""
    qino = d.img.quota_ino(0)
    d.img.set_nat(qino, ino=qino + 1)


def d_quota_byte_order(d):
    """The group quota file's magic stored big-endian."""
    d.img.quota_header(1, magic=bytes([0xD9, 0xC0, 0x19, 0x27]))


def d_lost_file(d):
    """A file's only entry cleared: the inode is in use but unreachable."""
    d.set_entry("", "one", used=False)


def d_lost_dir(d):
    """A directory's entry cleared: its subdirectories stay lost, its files
    (one of them also linked elsewhere) are found again."""
    d.set_entry("", "d1", used=False)


def d_lost_found_not_dir(d):
    """A lost file, and "lost+found" in the root naming a regular file (the
    directory itself lost): nothing can be reconnected."""
    d.set_entry("", "one", used=False)
    d.set_entry("", "lost+found", ino=d.ino["small.txt"], file_type=1)


def d_lost_found_lost(d):
    """A lost file, and lost+found's own entry cleared (both name slots): a
    repair makes lost+found anew."""
    d.set_entry("", "one", used=False)
    blk, slot = d.entry("", "lost+found")
    for k in range(2):
        d.img.set_dentry(blk, slot + k, used=False)


def d_lost_many(d):
    """The entry of the directory of many names cleared: its files go to
    lost+found, which grows from inline entries to dentry blocks."""
    d.set_entry("", "levels", used=False)


def d_root_unreadable(d):
    """The root inode's NAT entry names no block of the volume: every file is
    lost, and lost+found cannot be reached."""
    d.img.set_nat(d.ino[""], addr=d.img.block_count + 5)


def footer_ofs(k, ofs):
    """The footer of indirect.bin's node i_nid[k] names the node offset `ofs`
    (its inode still right)."""
    def damage(d):
        nid = d.field("indirect.bin", fi.I_NID + 4 * k)
        data = d.img.node(nid)
        fi.put32(data, fi.FOOTER_FLAG, (fi.u32(data, fi.FOOTER_FLAG) & 7) | ofs << 3)
        d.img.write_node(nid, data)
    return damage


def d_summary_version(d):
    """The version byte of the summary entry of indirect.bin's block 50 (its
    node and slot still right)."""
    sblk, off = d.img.summary_entry_at(d.img.inode_addr(d.ino["indirect.bin"], 50))
    data = d.img.read(sblk)
    data[off + 4] ^= 0x5A
    d.img.write(sblk, data)


CLAIM_PAIRS = {"node": ("a.bin", "b.bin"), "block": ("a.bin", "b.bin"), "xattr": ("x1", "x2")}


def claimer_and_owner(what, claimer_first, paths):
    """The claiming and the owning file of a claim row, by the order of the
    volume's paths (the checkers' walk order, as fsck.f2fs -t lists it)."""
    first, second = sorted(CLAIM_PAIRS[what], key=list(paths).index)
    return (first, second) if claimer_first else (second, first)


def claim(what, claimer_first):
    """A damaged inode claiming another's direct node, data block or xattr
    node: the claimer is walked before the owner or after it."""
    def damage(d):
        claimer, owner = claimer_and_owner(what, claimer_first, d.ino)
        if what == "node":
            d.change_inode(claimer, nid0=(fi.I_NID, 4, d.field(owner, fi.I_NID)))
        elif what == "block":
            d.change_inode(claimer, addr=(fi.I_ADDR + 4 * 5, 4, d.img.inode_addr(d.ino[owner], 5)))
        else:
            d.change_inode(claimer, xattr=(fi.I_XATTR_NID, 4, d.field(owner, fi.I_XATTR_NID)))
    return damage


class Own:
    """A row where the checker reports the fault in its own words (`why`):
    its reports must hold `reports`, and fsck.f2fs must find a fault too or
    end abnormally."""

    def __init__(self, why, *reports, debian_finds=True):
        self.why = why
        self.reports = reports
        self.debian_finds = debian_finds


READS_PAST = "fsck.f2fs reads past the block"
LOST_WHY = "a read-only check leaves lost files where they are: fsck.f2fs --dry-run links them into lost+found in memory"
LOST = Own(LOST_WHY, "is unreachable")
LOST_ALL_FOUND = Own(LOST_WHY + ", after which it finds nothing", "is unreachable", debian_finds=False)
MISSED = "neither checker finds it"
FOOTER_OFS = Own("a node's footer names its place: fsck.f2fs does not check the offset", "has wrong ofs",
                 debian_finds=False)
CLAIM_OWN = {
    "node": [Own("a node's footer names its owner: fsck.f2fs walks the node for both inodes", "of inode")],
    # the summary entry names the block's owner, for both checkers
    "block": [],
    "xattr": [Own("a node's footer names its owner: fsck.f2fs gives the node to the inode it walks first",
                  "of inode")],
}
DAMAGE = {
    "dentry_hash": ("links", d_dentry_hash),
    "file_links": ("links", d_file_links),
    "dir_links": ("links", d_dir_links),
    "i_blocks": ("links", d_i_blocks),
    "dots_missing": ("links", d_dots_missing),
    "dot_wrong": ("links", d_dot_wrong),
    "block_twice": ("links", d_block_twice),
    "nat_free_block": ("links", d_nat_free_block),
    "orphan_linked": ("links", d_orphan_linked),
    "orphan_missing": ("links", d_orphan_missing),
    "orphan_twice": ("links", d_orphan_twice),
    "orphan_count_huge": ("links", d_orphan_count_huge, Own(READS_PAST + " and aborts", "ASSERT --> orphan block 0 has 4294967295 entries, only 1020 fit")),
    "sit_count": ("links", d_sit_count),
    "sit_bit": ("links", d_sit_bit),
    "dir_self": ("links", d_dir_self),
    "dir_ancestor": ("links", d_dir_ancestor),
    "node_self_indirect": ("links", d_node_self_indirect, Own("a node's footer names its place: fsck.f2fs walks the indirect node again as a direct node", "is node [0x3] of inode")),
    "node_twice": ("links", d_node_twice, Own("a node's footer names its place: fsck.f2fs walks the shared direct node twice", "is node [0x1] of inode")),
    "node_is_inode": ("links", d_node_is_inode),
    "indirect_child_missing": ("links", d_indirect_child_missing),
    "inode_checksum": ("links_extra", d_inode_checksum),
    "name_len_huge": ("links", d_name_len_huge),
    "name_runs_past": ("links", d_name_runs_past, Own(READS_PAST + " for the name and finds nothing", "with invalid name_len",
                                                           debian_finds=False)),
    "dentry_bad_ino": ("links", d_dentry_bad_ino),
    "dentry_bad_type": ("links", d_dentry_bad_type),
    "dentry_type_mismatch": ("links", d_dentry_type_mismatch),
    "dentry_type_validate_only": ("links", d_dentry_type_validate_only),
    # an entry typed as an xattr node passes both checkers' type test
    "dentry_type_xattr": ("links", d_dentry_type_xattr, MISSED),
    "unknown_mode": ("links", d_unknown_mode),
    "namelen_huge": ("links", d_namelen_huge),
    "extra_isize_huge": ("links_extra", d_extra_isize_huge, Own(READS_PAST + " for the addresses and crashes", "ASSERT --> [0x18] wrong i_extra_isize=0xffff")),
    "nat_past_end": ("links", d_nat_past_end),
    "nat_tail": ("odd_size", d_nat_tail, Own("a block past the last main segment has no SIT bit: fsck.f2fs reads it as a node", "ASSERT --> blkaddress is not valid.")),
    "nat_ino_wrong": ("links", d_nat_ino_wrong),
    "footer_nid": ("links", d_footer_nid),
    "summary_data": ("links", d_summary_data),
    "cp_valid_block_count": ("links", cp_plus_one(fi.CP_VALID_BLOCKS)),
    "cp_valid_node_count": ("links", cp_plus_one(fi.CP_VALID_NODES)),
    "cp_valid_inode_count": ("links", cp_plus_one(fi.CP_VALID_INODES)),
    "cp_free_segment_count": ("links", cp_plus_one(fi.CP_FREE_SEGS)),
    "next_blkoff_used": ("links", d_next_blkoff_used),
    "need_fsck": ("links", d_need_fsck),
    # (the mount cuts the count and turns repairs on; a repair writes it right)
    "nat_journal_count": ("links", journal_count(0, 39), MISSED),
    "sit_journal_count": ("links", journal_count(2, 7)),
    "unclean": ("links", d_unclean),
    "curseg_type": ("links", d_curseg_type),
    "xattr_nid_inode": ("links", d_xattr_nid_inode),
    "extent_wrong": ("links", d_extent_wrong),
    "inline_junk": ("links", d_inline_junk),
    "inline_size": ("links", d_inline_size),
    "casefold_flag": ("links", d_casefold_flag),
    "wrong_bucket": ("links", d_wrong_bucket),
    "dots_extra": ("links", d_dots_extra),
    "dir_twice": ("links", d_dir_twice),
    "xattr_nid_self": ("links", d_xattr_nid_self),
    "nat_new_addr": ("links", d_nat_new_addr),
    "summary_node": ("links", d_summary_node),
    "sit_type_node": ("links", d_sit_type_node),
    # a node whose footer names its inode but another place in its tree: only
    # the offset is wrong (no other pointer claims the node there)
    "footer_ofs_direct": ("links", footer_ofs(0, 5), FOOTER_OFS),
    "footer_ofs_indirect": ("links", footer_ofs(2, 1), FOOTER_OFS),
    # a summary entry naming the block's node and slot with another version
    "summary_version": ("links", d_summary_version),
    # a repair that allocates in a section of four segments
    "sections_child_missing": ("links_sections", d_indirect_child_missing),
    # quota files against the usage the walk counts
    "quota_space": ("quota_owners", d_quota_space),
    "quota_inodes": ("quota_owners", d_quota_inodes),
    "quota_entry_missing": ("quota_owners", d_quota_entry_missing),
    "quota_stranger": ("quota_owners", d_quota_stranger),
    "quota_inode_bad": ("quota_owners", d_quota_inode_bad),
    "quota_byte_order": ("quota_owners", d_quota_byte_order,
                         Own("a magic stored big-endian refuses the file: fsck.f2fs refuses it only when the version is "
                             "big-endian too", "Quota file is missing or invalid", debian_finds=False)),
    # lost files, linked into lost+found by a repair
    "lost_file": ("lost_found", d_lost_file, LOST_ALL_FOUND),
    "lost_dir": ("lost_found", d_lost_dir, LOST),
    "lost_file_quota": ("quota_lost_found", d_lost_file, LOST),
    "lost_found_not_dir": ("lost_found", d_lost_found_not_dir, LOST),
    "lost_many_quota": ("quota_lost_found", d_lost_many, LOST),
    "lost_found_made_quota": ("quota_lost_found", d_lost_found_lost, LOST),
    # (fsck.f2fs links every file anyway and fails each one)
    "root_unreadable": ("lost_found", d_root_unreadable, Own("fsck.f2fs tries to link the files all the same",
                                                            "blkaddress is not valid")),
    # two inodes claiming one node or block: the one the block's footer or
    # summary names keeps it, whichever the walk meets first
    **{f"{what}_claimed_{when}": ("claims", claim(what, when == "first"), *CLAIM_OWN[what])
       for what in ("node", "block", "xattr") for when in ("first", "second")},
    # the kernel's inline directories
    "inline_name_len": ("kernel", d_inline_name_len),
    "inline_dir_self": ("kernel", d_inline_self),
}


def damaged(fixture_name, damage, file_name="vol.img"):
    image = fixture_image(fixture_name, file_name)
    d = Damage(image)
    damage(d)
    d.img.close()
    return image


def check_own(image, own, *args):
    before = digest(image)
    status, text = ours(image, *args)
    assert digest(image) == before, "the checker changed the volume"
    found = faults(text)
    missing = [r for r in own.reports if not any(r in f for f in found)]
    assert status == 1 and not missing, f"status {status}, missing {missing}\n{text[-4000:]}"
    d_status, d_text = debian(image, *args)
    assert (d_status != 0) == own.debian_finds, f"fsck.f2fs status {d_status} ({own.why})\n{d_text[-3000:]}"


def check_damage(name, *args):
    fixture_name, damage, *own = DAMAGE[name]
    image = damaged(fixture_name, damage)
    if own and isinstance(own[0], Own):
        check_own(image, own[0], *args)
        return
    text, d_text = compare(image, *args)
    # the fast check of a preen run may rightly pass
    assert "[Fail]" in text or faults(text) or args or own == [MISSED], f"{name}: nothing found\n{text[-3000:]}"


def check_verbose_table():
    """Every damaged copy of the table at the highest debug level, with the
    tree drawn and as a preen run: the checker ends with a verdict."""
    for name, (fixture_name, damage, *_) in DAMAGE.items():
        try:
            image = damaged(fixture_name, damage)
        except casetable.Skip:
            continue
        for args in (("-d", "3", "-t"), ("-p", "1")):
            status, text = ours(image, *args)
            assert status in (0, 1) and "[FSCK]" in text, f"{name} {args}: status {status}\n{text[-2000:]}"
        os.unlink(image)


def check_random_bytes():
    """Seeded runs of random bytes written over the metadata of a copy (the
    checkpoint pack, NAT, SIT and summary blocks, node and dentry blocks):
    the checker ends with a verdict and leaves the copy as it was."""
    import random
    rng = random.Random(37)
    source = fixture_image("links")
    with fi.Image(source) as im:
        used = [(im.main_blkaddr + segno * fi.SEG + o, t) for segno in range(im.main_segs)
                for v, t, m in [im.sit(segno)] if v for o in range(fi.SEG) if fi.bit(m, o)]
        areas = [list(range(im.pack, im.pack + im.cp_field(fi.CP_TOTAL))),
                 [b for b, t in used if t >= 3], [b for b, t in used if t < 3],
                 list(range(im.nat_blkaddr, im.nat_blkaddr + 8)), list(range(im.sit_blkaddr, im.sit_blkaddr + 4)),
                 list(range(im.ssa_blkaddr, im.ssa_blkaddr + 16))]
    image = os.path.join(casetable.work_dir(), "random.img")
    for run_no in range(40):
        fx.copy_image(source, image)
        blk = rng.choice(rng.choice(areas))
        with open(image, "r+b") as f:
            for _ in range(rng.choice((1, 2, 8, 64, 400))):
                f.seek(blk * fi.BLOCK + rng.randrange(fi.BLOCK))
                f.write(bytes([rng.randrange(256)]))
        before = digest(image)
        args = rng.choice(((), ("-d", "3", "-t"), ("-p", "1")))
        status, text = ours(image, *args)
        assert status in (0, 1, 3), f"run {run_no}, block {blk}: status {status}\n{text[-2000:]}"
        assert digest(image) == before, f"run {run_no}: the checker changed the volume"


def check_quota_usage(name):
    """The usage the walk counts, the quota files as the library scans them
    and the quota files as read here are the same, id by id."""
    on_disk = lib.quota_agreement(fixture_image(name))
    assert len({qid for t, qid in on_disk if t == 0}) >= (4 if name == "quota_owners" else 1), on_disk


# --- a volume to roll forward --------------------------------------------------------

# The guest writes a file, takes a checkpoint (sync), appends to it and
# makes a second file past the inode's addresses, each with an fsync, and
# resets before any other checkpoint: the fsync chain in the warm node log
# is all that records them.
FSYNC_JOB = r"""
mount -t f2fs /dev/vda /mnt || exit 1
dd if=/payload/first of=/mnt/a bs=4096 2>/dev/null
sync
dd if=/payload/more of=/mnt/a bs=4096 seek=1000 conv=fsync,notrunc 2>/dev/null
dd if=/payload/first of=/mnt/b bs=4096 conv=fsync 2>/dev/null
echo "MARK 0"
sleep 1
echo b > /proc/sysrq-trigger
sleep 10
""".replace("MARK", guest.MARK)
GUEST_SUMS = r"""
mount -t f2fs /dev/vda /mnt || exit 1
echo "QVA|$(md5sum < /mnt/a)|$(md5sum < /mnt/b)"
umount /mnt
"""
RECORDED = re.compile(r"do_record_fsync_data: \[(node|data)\] ino = (\d+), nid = (\d+), blkaddr = (\d+)")


def check_fsync_chain():
    """A volume the kernel left unclean after fsyncs: the mount records the
    chain's node and data blocks as fsck.f2fs does, every node of a new file
    too, not only its inode (each node named by its node id, as its footer
    has it; fsck.f2fs prints the node's offset under that name); both
    checkers find the volume clean, and the guest's kernel, rolling the
    chain forward, reads both files whole."""
    import random
    rng = random.Random(43)
    work = casetable.work_dir()
    first, more = rng.randbytes(1000 * fi.BLOCK), rng.randbytes(10 * fi.BLOCK)
    for name, data in (("first", first), ("more", more)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    image = fixture_image("fresh")
    try:
        guest.run(FSYNC_JOB, disks=[image], files={n: os.path.join(work, n) for n in ("first", "more")},
                  modules=lib.GUEST_MODULES, timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    recorded = RECORDED.findall(ours(image, "-d", "2")[1])
    nodes = [(int(ino), int(nid), int(blk)) for kind, ino, nid, blk in recorded if kind == "node"]
    # the appended blocks, and every block of the new file
    assert sum(kind == "data" for kind, *_ in recorded) == 10 + 1000, (nodes, len(recorded))
    footers = {}
    with fi.Image(image) as im:
        assert not im.flags() & 1, "the kernel took a checkpoint at the end"
        for _, _, blk in nodes:
            node = im.read(blk)
            footers[blk] = (fi.u32(node, fi.FOOTER_INO), fi.u32(node, fi.FOOTER_NID), fi.u32(node, fi.FOOTER_FLAG) >> 3)
    for ino, nid, blk in nodes:
        assert footers[blk][:2] == (ino, nid), (blk, footers[blk], ino, nid)
    _, d_text = debian(image, "-d", "2")
    theirs = [(int(ino), int(nid), int(blk)) for kind, ino, nid, blk in RECORDED.findall(d_text) if kind == "node"]
    assert theirs == [(ino, footers[blk][2], blk) for ino, _, blk in nodes], (theirs, nodes)
    compare(image)
    try:
        out = guest.run(GUEST_SUMS, disks=[image], modules=lib.GUEST_MODULES, timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    sums = [hashlib.md5(data).hexdigest() for data in (first + more, first)]
    assert f"QVA|{sums[0]}  -|{sums[1]}  -" in out, out[-2000:]


# --- deep trees ---------------------------------------------------------------------

MAX_DIR_DEPTH = 2048  # the levels of directories the checker's walk descends


def chain_image(levels):
    """A fresh volume holding a chain of `levels` nested directories."""
    image = fixture_image("fresh")
    script = os.path.join(casetable.work_dir(), "chain")
    with open(script, "w") as f:
        f.write(f"nest\t/\td\t{levels}\ncheckpoint\n")
    lib.run_driver(image, "apply", script)
    return image


def check_deep_tree():
    """A chain of directories as deep as the walk goes is checked whole, as
    fsck.f2fs checks it. Far deeper (fsck.f2fs runs out of stack there) the
    deepest directories' entries are reported as not checked and the run
    ends with its verdict; a repair run writes none of the metadata the
    volume's checkpoint names."""
    text, _ = compare(chain_image(MAX_DIR_DEPTH - 1))
    assert "[Fail]" not in text and "deeper than" not in text, text[-3000:]
    image = chain_image(3 * MAX_DIR_DEPTH)
    before = digest(image)
    status, text = ours(image)
    assert status == 1 and f"lies deeper than {MAX_DIR_DEPTH} levels" in text, f"status {status}\n{text[-3000:]}"
    assert digest(image) == before, "the checker changed the volume"
    with open(image, "rb") as f:
        meta = f.read(lib.superblock(image)["ssa_blkaddr"] * fi.BLOCK)
    status, text = ours_fix(image)
    assert status == 1 and "deeper than" in text, f"status {status}\n{text[-3000:]}"
    with open(image, "rb") as f:
        assert f.read(len(meta)) == meta, "a repair of a run that left directories out wrote metadata"


# --- repairs -----------------------------------------------------------------------

# Rows fsck.f2fs -f does not bring to a clean volume (each repair case checks
# that this still holds). The repair must still leave the files as they were.
DEBIAN_LEAVES_FAULTS = {"orphan_linked", "orphan_count_huge", "node_self_indirect", "node_twice", "name_runs_past",
                        "dentry_type_validate_only", "lost_file_quota", "lost_many_quota", "lost_found_made_quota",
                        "lost_found_not_dir", "node_claimed_first", "node_claimed_second", "orphan_twice",
                        "root_unreadable"}
# Of those, the ones the library's repair cleans all the same (fsck.f2fs
# writes the quota files before it links lost files, which then count
# nowhere; it gives an orphan listed twice a link instead of dropping the
# second listing).
REPAIRED_BEYOND_DEBIAN = {"node_self_indirect", "node_twice", "name_runs_past", "lost_file_quota", "lost_many_quota",
                          "lost_found_made_quota", "node_claimed_first", "node_claimed_second", "orphan_twice"}
# Files a repair must keep whole, beyond the sample every row checks: the
# damage left their bytes readable to the kernel (fsck.f2fs -f cuts the
# block of summary_version).
KEPT_WHOLE = {"footer_ofs_direct": {"indirect.bin"}, "footer_ofs_indirect": {"indirect.bin"},
              "summary_version": {"indirect.bin"}}
# Rows whose damage is a segment's type (the SIT journal's unused entries,
# read as entries, give segment 0 another); elsewhere a repair finds every
# type right, the sections it allocates into too.
SEGMENT_TYPE_ROWS = {"curseg_type", "sit_type_node", "sit_journal_count"}


def ours_fix(image, *args):
    """The repair run; the question about saving lost files is answered no."""
    p = subprocess.run([driver(), image, "-f", *args], capture_output=True, timeout=600, input=b"n\n")
    return p.returncode, p.stdout.decode(errors="replace")


def clean_verdict(image):
    """True when fsck.f2fs --dry-run, with and without -f, finds nothing."""
    for extra in ((), ("-f",)):
        status, text = debian(image, *extra)
        if status != 0 or "[Fail]" in text or faults(text):
            return False, text
    return True, ""


def dump_bytes(image, ino):
    return lib.extract(image, ino, casetable.work_dir())


def listed_inodes(image):
    """Relative path -> inode number from `fsck.f2fs -t`, whatever its verdict."""
    _, text = debian(image, "-t")
    out, stack = {}, []
    for line in text.splitlines():
        m = re.match(r"^((?:\|   |    )*)\|-- (.*) <ino = 0x([0-9a-f]+)>", line)
        if m:
            depth = len(m.group(1)) // 4
            del stack[depth:]
            stack.append(m.group(2))
            out["/".join(stack)] = int(m.group(3), 16)
    return out


def xattr_listing(image, ino):
    """The extended attributes of an inode as dump.f2fs prints them."""
    out = base.run_answering(["dump.f2fs", "-d", "1", "-i", hex(ino), image], b"n\n")
    return out[out.find("xattr:"):out.find("Do you want")]


def check_files_kept(original, repaired, sample=40, changed=(), xattrs=False):
    """Paths the repaired volume lists are the original's (or under
    lost+found, each an inode of the original), and a sample of them, and of
    the files under lost+found, holds what the original held (dump.f2fs on
    both), but for the files the damage itself `changed`; with `xattrs`,
    their extended attributes too."""
    before, after = base.tree_inodes(original), listed_inodes(repaired)
    assert len(after) > min(10, len(before) - 1), sorted(after)[:20]
    strangers = [p for p in after if p not in before and not p.startswith("lost+found")]
    assert not strangers, strangers[:10]
    kinds = {}
    with fi.Image(original) as im:
        for path, ino in before.items():
            kinds[path] = fi.u16(im.node(ino), fi.I_MODE) & 0xF000
    files = sorted(p for p in after if p in before and kinds[p] in (0x8000, 0xA000))
    assert len(files) > min(10, sum(k in (0x8000, 0xA000) for k in kinds.values()) - 1), files
    step = max(1, len(files) // sample)
    for path in files[::step]:
        if path in changed:
            continue
        assert dump_bytes(repaired, after[path]) == dump_bytes(original, before[path]), path
        if xattrs:
            assert xattr_listing(repaired, after[path]) == xattr_listing(original, before[path]), path
    by_ino = {ino: path for path, ino in before.items()}
    lost = sorted((path, ino) for path, ino in after.items() if path.startswith("lost+found/"))
    assert all(ino in by_ino for _, ino in lost), lost[:10]
    for path, ino in lost[::max(1, len(lost) // sample)]:
        assert dump_bytes(repaired, ino) == dump_bytes(original, ino), path


def check_repair(name):
    fixture_name, damage, *_ = DAMAGE[name]
    image = damaged(fixture_name, damage)
    theirs = os.path.join(casetable.work_dir(), "theirs.img")
    fx.copy_image(image, theirs)
    subprocess.run(["fsck.f2fs", "-f", theirs], capture_output=True, timeout=600, input=b"n\n")
    debian_clean, _ = clean_verdict(theirs)
    os.unlink(theirs)
    assert debian_clean == (name not in DEBIAN_LEAVES_FAULTS), f"fsck.f2fs -f {'cleans' if debian_clean else 'leaves'} {name}"
    status, text = ours_fix(image)
    assert status in (0, 1), f"status {status}\n{text[-4000:]}"
    if name not in SEGMENT_TYPE_ROWS:
        assert "Wrong segment type" not in text, text[-4000:]
    clean, d_text = clean_verdict(image)
    if debian_clean or name in REPAIRED_BEYOND_DEBIAN:
        assert clean, f"the repaired volume is not clean:\n{d_text[-3000:]}\n--- repair ---\n{text[-4000:]}"
        again, after = ours(image)
        assert again == 0, f"the checker still finds faults:\n{after[-3000:]}"
    original = fixture_image(fixture_name, "original.img")
    # every file of the claims volume, its attributes too
    check_files_kept(original, image, changed=damaged_files(name, original), xattrs=fixture_name == "claims")
    ino = base.tree_inodes(original)
    for path in KEPT_WHOLE.get(name, ()):
        assert dump_bytes(image, ino[path]) == dump_bytes(original, ino[path]), f"{path} changed"
    return image


def check_repair_root_unreadable():
    """A repair whose files cannot reach lost+found (the root inode has no
    block) says so and ends with its verdict, as fsck.f2fs -f does; the lost
    files keep their blocks (dump.f2fs extracts each by its inode)."""
    image = damaged("lost_found", d_root_unreadable)
    theirs = os.path.join(casetable.work_dir(), "theirs.img")
    fx.copy_image(image, theirs)
    p = subprocess.run(["fsck.f2fs", "-f", theirs], capture_output=True, timeout=600, input=b"n\n")
    assert p.returncode == 1, p.stdout.decode(errors="replace")[-3000:]
    status, text = ours_fix(image)
    assert status in (0, 1) and "err >= 0" not in text, f"status {status}\n{text[-3000:]}"
    assert "cannot add files to lost+found" in text and "[FSCK] Reconnect 0 files to lost+found" in text, text[-3000:]
    original = fixture_image("lost_found", "original.img")
    kept = 0
    with fi.Image(original) as im:
        files = [(p, ino) for p, ino in base.tree_inodes(original).items()
                 if fi.u16(im.node(ino), fi.I_MODE) & 0xF000 == 0x8000]
    for path, ino in files[::max(1, len(files) // 20)]:
        assert dump_bytes(image, ino) == dump_bytes(original, ino), path
        kept += 1
    assert kept >= 10, kept


# The first file block the double-indirect node maps.
FAR_BLOCK = 923 + 2 * 1018 + 2 * 1018 * 1018


def check_lost_name_taken():
    """Lost files whose numbers lost+found already holds (for another file)
    are not linked: they are reported and their blocks and nodes leave the
    counts, a file reaching its double-indirect node (the library wrote one
    block there) too."""
    image = fixture_image("lost_found")
    script = os.path.join(casetable.work_dir(), "far")
    blob = lib.save_blob(os.path.join(casetable.work_dir(), "blob"), bytes(range(256)) * 16)
    with open(script, "w") as f:
        f.write(f"file\t/far\t644\t{blob}\nwrite\t/far\t{FAR_BLOCK * fi.BLOCK}\t{blob}\ncheckpoint\n")
    lib.run_driver(image, "apply", script)
    d = Damage(image)
    for path in ("one", "far"):
        d.set_entry("", path, used=False)
    d.img.close()
    status, text = ours_fix(image)
    assert status == 0 and "[FSCK] Reconnect 2 files to lost+found" in text, text[-3000:]
    d = Damage(image)
    assert "one" not in d.ino and "far" not in d.ino and f"lost+found/{d.img.root_ino}" not in d.ino
    names = [p.split("/")[1] for p in d.ino if p.startswith("lost+found/")]
    assert len(names) == 2, names
    # the entries now name another file; the first ones are lost again
    for name in names:
        d.set_entry("lost+found", name, ino=d.ino["small.txt"])
    d.img.close()
    status, text = ours_fix(image)
    for name in names:
        assert f"Name {name} already exist in lost+found" in text, text[-3000:]
    assert "[FSCK] Reconnect 0 files to lost+found" in text, text[-3000:]
    clean, d_text = clean_verdict(image)
    assert clean, d_text[-3000:]
    assert status in (0, 1)


CP_USER_BLOCKS = 8


def repair_without_room(image):
    """A lost file and lost+found's own entry cleared, on a volume whose
    user blocks are all used, then repaired: lost+found cannot be made
    again. Returns the user block count the volume had."""
    d = Damage(image)
    d_lost_found_lost(d)
    user_blocks = d.img.cp_field(CP_USER_BLOCKS, 8)
    d.img.set_cp_field(CP_USER_BLOCKS, d.img.cp_field(fi.CP_VALID_BLOCKS, 8), 8)
    d.img.close()
    status, text = ours_fix(image)
    assert status in (0, 1) and "Failed create lost+found" in text, f"status {status}\n{text[-3000:]}"
    return user_blocks


def check_repair_without_room():
    """A repair whose allocation fails writes a checkpoint that asks for
    another check (0x10, not unmount) with 0x200 set and the data summaries
    alone, so that fsck.f2fs -a checks the volume; once there is room, the
    next repair links the lost file and writes a clean unmount."""
    image = fixture_image("lost_found")
    user_blocks = repair_without_room(image)
    with fi.Image(image) as im:
        flags, total, start_sum = im.flags(), im.cp_field(fi.CP_TOTAL), im.cp_field(fi.CP_START_SUM)
        im.set_cp_field(CP_USER_BLOCKS, user_blocks, 8)
    assert flags & 0x10 and flags & 0x200 and not flags & 0x1, hex(flags)
    assert total == start_sum + 4, (total, start_sum)
    # fsck.f2fs -a checks a volume only when its checkpoint asks for it
    p = subprocess.run(["fsck.f2fs", "-a", "--dry-run", image], capture_output=True, timeout=600)
    out = p.stdout.decode(errors="replace")
    assert "No error was reported" not in out and "[FSCK] Check node" in out, out[-3000:]
    status, text = ours_fix(image)
    with fi.Image(image) as im:
        flags = im.flags()
    assert "Reconnect 1 files" in text and flags & 0x201 == 0x201 and not flags & 0x10, f"{hex(flags)}\n{text[-3000:]}"
    clean, d_text = clean_verdict(image)
    assert clean, d_text[-3000:]
    check_files_kept(fixture_image("lost_found", "original.img"), image)


def check_clean_not_rewritten():
    """A repair run on a clean volume finds nothing and writes nothing."""
    for name in ("links", "quota_owners", "lost_found"):
        image = fixture_image(name)
        before = digest(image)
        status, text = ours_fix(image)
        assert status == 0 and "[Fail]" not in text, f"{name}: status {status}\n{text[-3000:]}"
        assert digest(image) == before, f"{name}: the volume changed"


def check_orphan_quota_kept():
    """A repair of a quota volume holding an orphan (unlinked while open,
    still charged, as the kernel leaves it) keeps the orphan's usage in the
    quota files: the guest's kernel, which takes it back as it releases the
    orphan, then reports what it reports on the unrepaired copy."""
    image = damaged("quota_owners", d_orphan_real)
    unrepaired = fixture_image("quota_owners", "unrepaired.img")
    fx.copy_image(image, unrepaired)

    def usage(path):
        with fi.Image(path) as im:
            return {(t, qid): entry[1:] for t in range(3) if im.quota_ino(t)
                    for qid, entry in im.quota_entries(t).items()}
    before = usage(image)
    status, text = ours_fix(image)
    assert status == 0 and "Fixing Quota file" not in text, f"status {status}\n{text[-3000:]}"
    assert usage(image) == before
    clean, d_text = clean_verdict(image)
    assert clean, d_text[-3000:]
    kernel = lib.kernel_quota([unrepaired, image])
    assert kernel[image] == kernel[unrepaired] and kernel[image], kernel


def check_read_only_not_repaired():
    """Repairs asked for on a volume opened read-only: faults found, nothing
    written."""
    for name in ("dentry_hash", "sit_bit", "quota_space", "lost_file", "orphan_missing", "summary_node"):
        fixture_name, damage, *_ = DAMAGE[name]
        image = damaged(fixture_name, damage)
        before = digest(image)
        status, text = ours_fix(image, "-r")
        assert digest(image) == before, f"{name}: the volume changed"
        assert status == 1 or name in ("dentry_hash", "summary_node"), f"{name}: status {status}\n{text[-3000:]}"
        assert "Do you want to restore" not in text, name


# The guest reads the files of each volume it is given: one line per volume,
# then each file's sum, over the whole file up to 1 MiB and over three
# 256 KiB windows (start, 4 MiB, end) past that.
GUEST_READ_ALL = r"""
for d in DISKS; do
    if mount -t f2fs -o ro /dev/$d /mnt 2>/dev/null; then
        echo "QVD|$d|mounted"
        cd /mnt
        find . -type f -size -1025k -exec md5sum {} + 2>&1 | sed "s/^/QVS|$d|/"
        find . -type f -size +1024k | while IFS= read -r p; do
            tail=$(( $(stat -c %s "$p") / 262144 ))
            sum=$({ dd if="$p" bs=262144 count=1 2>/dev/null
                    dd if="$p" bs=262144 skip=16 count=1 2>/dev/null
                    dd if="$p" bs=262144 skip=$tail 2>/dev/null; } | md5sum | cut -d' ' -f1)
            printf 'QVS|%s|%s  %s\n' "$d" "$sum" "$p"
        done
        cd /
        umount /mnt
    else
        echo "QVD|$d|refused"
    fi
done
"""


def guest_sums(images):
    """{image: {path: md5}} as the guest's kernel reads the volumes; None for a
    volume it does not mount."""
    names = [f"vd{chr(ord('a') + i)}" for i in range(len(images))]
    try:
        text = guest.run(GUEST_READ_ALL.replace("DISKS", " ".join(names)), disks=images, modules=lib.GUEST_MODULES,
                         timeout=1800, memory=1024)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    out = {name: None for name in names}
    for line in text.splitlines():
        kind, _, rest = line.partition("|")
        if kind == "QVD":
            name, state = rest.split("|")
            out[name] = {} if state == "mounted" else None
        elif kind == "QVS":
            name, entry = rest.split("|", 1)
            digest_text, _, path = entry.partition("  ")
            assert path and len(digest_text) == 32, f"{name}: {entry}"
            out[name][path[2:]] = digest_text
    return {image: out[name] for image, name in zip(images, names)}


# Files whose contents the damage itself changed: their repaired form is
# what fsck.f2fs -f leaves too (a block another file owns, a cut node tree,
# an inline size cut to what the inode holds).
DAMAGED_FILES = {"block_twice": {"two", "d1/two-again"}, "inline_size": {"one"},
                 **{k: {"indirect.bin"} for k in ("node_self_indirect", "node_twice", "node_is_inode",
                                                   "indirect_child_missing", "sections_child_missing")}}


def damaged_files(name, original):
    """The files whose contents the damage of row `name` changed: for the
    claim rows the claimer alone (its owner must stay whole)."""
    m = re.fullmatch(r"(node|block|xattr)_claimed_(first|second)", name)
    if m:
        return {claimer_and_owner(m.group(1), m.group(2) == "first", base.tree_inodes(original))[0]}
    return DAMAGED_FILES.get(name, set())


def check_kernel_reads_repairs():
    """Every copy the repair cleans, mounted by the guest's kernel: each file
    reads and holds what the undamaged volume's file of that path (or, under
    lost+found, of that inode) holds. Batches of copies, two guests side by
    side (each runs on one emulated processor; each copy is a whole volume
    on disk until its batch ends)."""
    rows = [n for n in DAMAGE if n not in DEBIAN_LEAVES_FAULTS or n in REPAIRED_BEYOND_DEBIAN]
    # and the volume a repair without room flagged for another check
    rows.append("without_room")
    rows.sort(key=lambda n: DAMAGE[n][0] if n in DAMAGE else "lost_found")
    batches = [rows[i:i + 10] for i in range(0, len(rows), 10)]
    work = casetable.work_dir()

    def run_batch(index):
        originals, repaired, changed = {}, {}, {}
        try:
            for name in batches[index]:
                fixture_name = DAMAGE[name][0] if name in DAMAGE else "lost_found"
                if fixture_name not in originals:
                    originals[fixture_name] = fixture_image(fixture_name, f"orig-{index}-{fixture_name}.img")
                changed[name] = damaged_files(name, originals[fixture_name])
                if name not in DAMAGE:
                    repaired[name] = fixture_image(fixture_name, f"rep-{index}-{name}.img")
                    repair_without_room(repaired[name])
                    continue
                repaired[name] = damaged(fixture_name, DAMAGE[name][1], f"rep-{index}-{name}.img")
                status, text = ours_fix(repaired[name])
                assert status == 0, f"{name}: status {status}\n{text[-3000:]}"
            sums = guest_sums(list(originals.values()) + list(repaired.values()))
            for name, image in repaired.items():
                fixture_name = DAMAGE[name][0] if name in DAMAGE else "lost_found"
                want, got = sums[originals[fixture_name]], sums[image]
                assert want, f"the kernel does not mount the undamaged {fixture_name}"
                assert got is not None, f"{name}: the kernel does not mount the repaired volume"
                # (fsck.f2fs lists the volume without room only as far as it
                # gets before it fails to make lost+found)
                lost = any(path.startswith("lost+found/") for path in got)
                inodes = base.tree_inodes(image) if lost else {}
                orig_inodes = {ino: path for path, ino in base.tree_inodes(originals[fixture_name]).items()}
                for path, md5 in got.items():
                    source = orig_inodes[inodes[path]] if path.startswith("lost+found/") else path
                    assert want.get(source) == md5 or path in changed[name], f"{name}: {path} differs"
                assert len(got) >= len(want) - 10, f"{name}: {len(got)} of {len(want)} files"
            return len(repaired)
        finally:
            for path in list(originals.values()) + list(repaired.values()):
                if os.path.exists(path):
                    os.unlink(path)

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=2) as pool:
        checked = sum(pool.map(run_batch, range(len(batches))))
    assert checked == len(rows), checked


# (fsck.f2fs 1.15 stops with an assertion on files with holes past their
# direct nodes, so the volumes the library and the kernel wrote cannot be
# judged here)
FILE_MAP = {
    "links": lambda: check_file_map(fixture_image("links")),
    "levels": lambda: check_file_map(fixture_image("sload")),
}


# an inode unlinked while open, on the orphan list: no fault; on a quota
# volume it is still charged, as the kernel leaves it until it releases it
CLEAN["orphan"] = lambda: check_clean(damaged("links", d_orphan_real))
CLEAN["orphan_quota"] = lambda: check_clean(damaged("quota_owners", d_orphan_real))
CASES = {f"clean_{k}": v for k, v in CLEAN.items()}
CASES.update({f"damaged_{k}": (lambda k=k: check_damage(k)) for k in DAMAGE})
CASES.update({f"file_map_{k}": v for k, v in FILE_MAP.items()})
CASES.update({f"quota_usage_{k}": (lambda k=k: check_quota_usage(k)) for k in ("quota", "quota_owners")})
CASES.update({f"repair_{k}": (lambda k=k: check_repair(k)) for k in DAMAGE})
CASES["repair_root_unreadable"] = check_repair_root_unreadable
CASES["repair_read_only_refused"] = check_read_only_not_repaired
CASES["repair_kernel_reads"] = check_kernel_reads_repairs
CASES["repair_lost_name_taken"] = check_lost_name_taken
CASES["repair_clean_unchanged"] = check_clean_not_rewritten
CASES["repair_orphan_quota_kept"] = check_orphan_quota_kept
CASES["repair_without_room"] = check_repair_without_room
CASES["damaged_all_verbose"] = check_verbose_table
CASES["damaged_random_bytes"] = check_random_bytes
CASES["deep_tree"] = check_deep_tree
CASES["fsync_chain"] = check_fsync_chain
CASES["superblock_printed"] = check_superblock_printed
CASES.update({f"preen_{k}": (lambda k=k: check_damage(k, "-p", "1"))
              for k in ("sit_count", "cp_free_segment_count", "cp_valid_node_count", "orphan_missing", "need_fsck",
                        "nat_journal_count", "sit_journal_count")})

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
