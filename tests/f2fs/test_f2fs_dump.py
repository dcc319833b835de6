#!/usr/bin/env python3
"""The F2FS library's dump layer through the test driver, on volumes made by
mkfs.f2fs and sload.f2fs and by Debian's kernel:
- the NAT, SIT and summary dumps equal the files dump.f2fs writes (-n, -s,
  -a), whole and over ranges;
- every file (sampled in large directories) dumped into ./lost_found/
  equals its source, also on extra_attr volumes, where dump.f2fs misreads
  inline data; block maps equal dump.f2fs -M;
- a block address described: inodes, direct nodes, dentry blocks (inline
  ones too), data blocks and metadata areas as dump.f2fs -b describes them,
  a data block's file offset by the file's own bytes;
- names that would escape ./lost_found (.., a slash, a NUL) are refused, and
  symbolic links in place of ./lost_found or of the copy are never followed.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import fixtures as fx  # noqa: E402
import test_f2fs_library as lib  # noqa: E402
import test_f2fs_module as base  # noqa: E402

BLOCK = 4096


def driver(image, *args, answer=b"", cwd=None, ok=(0,)):
    p = subprocess.run([lib.driver(), image, *args], input=answer, capture_output=True, cwd=cwd)
    if p.returncode not in ok:
        raise RuntimeError(f"driver {' '.join(args)} exited {p.returncode}: {p.stderr.decode(errors='replace')[-2000:]}")
    return p


def result_of(p):
    return int(p.stderr.decode().rsplit("result ", 1)[1].split()[0])


def scratch(name):
    where = os.path.join(casetable.work_dir(), name)
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    return where


def volume(name):
    f = lib.fixture(name)
    image = os.path.join(casetable.work_dir(), "vol.img")
    fx.copy_image(f.image, image)
    return image, f.tree


# --- metadata dumps ---------------------------------------------------------------------

RANGES = {"nat": [("0", "-1"), ("0", "4"), ("100", "1000")],
          "sit": [("0", "-1"), ("3", "9")],
          "ssa": [("0", "-1"), ("2", "5")]}
OPTION = {"nat": "-n", "sit": "-s", "ssa": "-a"}


def check_meta_dumps(name):
    image, _ = volume(name)
    for kind, ranges in RANGES.items():
        for first, end in ranges:
            ours, theirs = scratch("ours"), scratch("theirs")
            driver(image, f"dump-{kind}", first, end, cwd=ours)
            base.run_answering(["dump.f2fs", OPTION[kind], f"{first}~{end}", image], b"n\n", theirs)
            with open(os.path.join(ours, f"dump_{kind}"), "rb") as f:
                got = f.read()
            with open(os.path.join(theirs, f"dump_{kind}"), "rb") as f:
                want = f.read()
            if kind == "ssa":
                # the note line names the address rule in words of its own
                head, _, got = got.partition(b"\n")
                assert head.startswith(b"Note: block address = 0x"), head
                want = want.partition(b"\n")[2]
            assert got == want, f"dump_{kind} {first}~{end} differs from dump.f2fs's"
            if (first, end) == ("0", "-1"):
                assert got, f"dump_{kind} is empty"


# --- file dumps ---------------------------------------------------------------------------

def dump_one(image, ino, answer=b"y\n", *extra):
    where = scratch("dump")
    p = driver(image, "dump-node", hex(ino), *extra, answer=answer, cwd=where)
    found = os.listdir(os.path.join(where, "lost_found")) if os.path.isdir(os.path.join(where, "lost_found")) else []
    return p, where, found


def check_file_dumps(name, every):
    image, tree = volume(name)
    inodes = base.tree_inodes(image)
    compared = mapped = 0
    for k, rel in enumerate(sorted(inodes)):
        full = os.path.join(tree, rel)
        if os.path.isdir(full) and not os.path.islink(full):
            continue
        if "/" in rel and k % every:
            continue
        p, where, found = dump_one(image, inodes[rel])
        assert result_of(p) == 0 and len(found) == 1, (rel, found, p.stderr[-500:])
        dumped = os.path.join(where, "lost_found", found[0])
        if os.path.islink(full):
            with open(dumped, "rb") as f:
                assert f.read() == os.readlink(full).encode(), rel
        else:
            # sizes and sums (over windows past 64 MiB: sparse files of GiBs)
            size = os.path.getsize(full)
            assert os.path.getsize(dumped) == size, f"{rel}: {os.path.getsize(dumped)} bytes dumped, {size} in the source"
            assert lib.file_sums(dumped, size) == lib.file_sums(full, size), f"{rel}: dumped bytes differ"
        compared += 1
        # (dump.f2fs wraps offsets past 4 GiB)
        if not os.path.islink(full) and 3500 < os.path.getsize(full) < lib.DUMP_LIMIT and mapped < 40:
            ours = driver(image, "dump-node", hex(inodes[rel]), "map").stdout
            theirs = base.run_answering(["dump.f2fs", "-M", "-i", hex(inodes[rel]), image], b"n\n").encode()
            assert ours == theirs, f"{rel}: block map {ours[:200]!r} vs {theirs[:200]!r}"
            mapped += 1
    assert compared > 20 and mapped >= 2, (compared, mapped)


# --- block owners -------------------------------------------------------------------------

DATA_OFFSET = re.compile(r" - Data offset       : 0x([0-9a-f]+) \(4KB\)")


def meaningful(text):
    """The description from its banner on, without blank lines."""
    text = text[text.index("== Dump data from block address =="):]
    text = text.split("Info: checkpoint state")[0]
    return [line for line in text.splitlines() if line.strip()]


def describe(image, addr, compare=True):
    p = driver(image, "dump-block", hex(addr), "1")
    theirs = base.run_answering(["dump.f2fs", "-d", "1", "-b", hex(addr), image], b"n\n") if compare else ""
    return meaningful(p.stdout.decode(errors="replace")), meaningful(theirs) if compare else [], result_of(p)


def file_blocks(image, ino):
    """(first file block, first address, blocks) of each run dump.f2fs -M
    shows."""
    text = base.run_answering(["dump.f2fs", "-M", "-i", hex(ino), image], b"n\n")
    runs, index = [], 0
    for word in text.split():
        a, _, b = word.partition("-")
        first, last = int(a), int(b or a)
        if first:
            runs.append((index, first, last - first + 1))
        index += last - first + 1
    return runs


def blocks_to_check(runs):
    """The first block of the first runs, and blocks in the direct and
    indirect node ranges (file blocks 1500 and 4000)."""
    picked = [first for _, first, _ in runs[:3]]
    for want in (1500, 4000):
        picked += [first + want - index for index, first, n in runs if index <= want < index + n]
    return picked


def dir_blocks(image, ino):
    """The dentry blocks of a directory; none when its entries are inline."""
    text = base.run_answering(["dump.f2fs", "-d", "1", "-i", hex(ino), image], b"n\n")
    if int(re.search(r"^i_inline\s+\[0x\s*([0-9a-f]+) :", text, re.M).group(1), 16) & 0x4:
        return []
    return [int(m.group(1), 16) for m in re.finditer(r"^i_addr\[0x[0-9a-f]+\]\s+\[0x\s*([0-9a-f]+) :", text, re.M)]


def nat_addresses(image):
    where = scratch("nat")
    driver(image, "dump-nat", "0", "-1", cwd=where)
    out = {}
    with open(os.path.join(where, "dump_nat")) as f:
        for line in f:
            m = re.match(r"nid:\s*(\d+)\tino:\s*(\d+)\toffset:\s*(\d+)\tblkaddr:\s*(\d+)", line)
            out[int(m.group(1))] = (int(m.group(2)), int(m.group(4)))
    return out


def check_block_owners(name):
    image, tree = volume(name)
    inodes = base.tree_inodes(image)
    nat = nat_addresses(image)
    sb = lib.superblock(image)
    compared = in_nodes = 0
    # nodes: inodes and the direct and indirect nodes of large files
    nodes = sorted(addr for nid, (ino, addr) in nat.items())[:: max(1, len(nat) // 60)]
    for addr in nodes:
        ours, theirs, result = describe(image, addr)
        assert result == 0 and ours == theirs, f"node block {addr:#x}:\n" + "\n".join(ours[:40])
        compared += 1
    # data blocks of files: dump.f2fs counts a direct node's first block
    # with the node's slots taken as an inode's; the file's bytes decide
    files = sorted((os.path.getsize(os.path.join(tree, r)), r) for r in inodes
                   if os.path.isfile(os.path.join(tree, r)) and not os.path.islink(os.path.join(tree, r))
                   and 3500 < os.path.getsize(os.path.join(tree, r)) < lib.DUMP_LIMIT)
    # the largest (node ranges) and a sample of the rest
    for _, rel in files[-6:] + files[:-6:max(1, len(files) // 15)]:
        full = os.path.join(tree, rel)
        for addr in blocks_to_check(file_blocks(image, inodes[rel])):
            ours, theirs, result = describe(image, addr)
            assert result == 0
            offsets = [DATA_OFFSET.match(line) for line in ours if DATA_OFFSET.match(line)]
            assert len(offsets) == 1, ours
            index = int(offsets[0].group(1), 16)
            with open(full, "rb") as f, open(image, "rb") as img:
                f.seek(index * BLOCK)
                img.seek(addr * BLOCK)
                want = f.read(BLOCK)
                assert img.read(len(want)) == want, f"{rel}: block {addr:#x} is not at file block {index}"
            assert [line for line in ours if not DATA_OFFSET.match(line)] == \
                [line for line in theirs if not DATA_OFFSET.match(line)], f"data block {addr:#x}"
            compared += 1
            in_nodes += index >= 1500
    # dentry blocks, and directories' inode blocks (inline entries listed)
    for rel in [""] + sorted(r for r in inodes if os.path.isdir(os.path.join(tree, r)))[:10]:
        ino = inodes[rel] if rel else 3
        listed = False
        for addr in dir_blocks(image, ino)[:2] + [nat[ino][1]]:
            ours, theirs, result = describe(image, addr)
            assert result == 0 and ours == theirs, f"directory {rel!r} block {addr:#x}"
            listed = listed or any(line.endswith("Dentry block:") for line in ours)
            compared += 1
        assert listed, f"directory {rel!r}: no entries listed"
    # the metadata areas
    main_end = sb["main_blkaddr"] + base.dump_fields(image)["segment_count_main"] * 512
    for addr, area in ((0, "FS Reserved Area for SEG #0: "), (sb["cp_blkaddr"] + 1, "FS Metadata Area: "),
                       (sb["ssa_blkaddr"] - 1, "FS NAT Area: "), (sb["ssa_blkaddr"], "FS SSA Area: "),
                       (main_end, "Out of address space: ")):
        ours, _, result = describe(image, addr, compare=False)
        assert result == -22, (addr, result)
        assert ours[1] == f"{area}User data is from {sb['main_blkaddr']:#x} to {main_end:#x}", ours
    assert compared > 20 and (in_nodes or files[-1][0] <= 1500 * BLOCK), (compared, in_nodes)


# --- refusals -----------------------------------------------------------------------------

def set_inode_name(image, addr, name):
    with open(image, "r+b") as f:
        f.seek(addr * BLOCK + 88)
        f.write(len(name).to_bytes(4, "little") + name + bytes(255 - len(name)))


def check_escaping_names():
    image, tree = volume("sload")
    inodes = base.tree_inodes(image)
    nat = nat_addresses(image)
    ino = inodes["small.txt"]
    # "Y" dumps, "yes" does not
    assert dump_one(image, ino, b"Y\n")[2] == ["small.txt"]
    p, where, found = dump_one(image, ino, b"yes\n")
    assert result_of(p) == 0 and found == [], found
    for bad in (b"..", b".", b"../escaped", b"a/b", b"/etc/escaped", b"nul\0name"):
        set_inode_name(image, nat[ino][1], bad)
        p, where, found = dump_one(image, ino)
        assert result_of(p) == -1 and found == [], (bad, found)
        for base_dir, _, names in os.walk(casetable.work_dir()):
            assert "escaped" not in names and "b" not in names, (bad, base_dir, names)
    set_inode_name(image, nat[ino][1], b"small.txt")

    # a link in place of ./lost_found, or of the copy, ends the dump with
    # nothing written where it points
    outside = scratch("outside")
    with open(os.path.join(outside, "small.txt"), "wb") as f:
        f.write(b"untouched")
    where = scratch("dump")
    os.symlink(outside, os.path.join(where, "lost_found"))
    p = driver(image, "dump-node", hex(ino), answer=b"y\n", cwd=where, ok=(255,))
    where = scratch("dump")
    os.makedirs(os.path.join(where, "lost_found"))
    os.symlink(os.path.join(outside, "small.txt"), os.path.join(where, "lost_found", "small.txt"))
    p = driver(image, "dump-node", hex(ino), answer=b"y\n", cwd=where, ok=(255,))
    assert b"[ASSERT]" in p.stdout, p.stdout
    with open(os.path.join(outside, "small.txt"), "rb") as f:
        assert f.read() == b"untouched"


def check_invalid_nodes():
    """Node ids without a node: nothing is dumped, the reasons are told
    when the debug level exceeds force."""
    image, _ = volume("sload")
    nat = nat_addresses(image)
    free_nid = max(nat) + 1
    for level, force, shown in (("level=1", (), True), ("level=0", (), False), ("level=1", ("force",), False)):
        p, _, found = dump_one(image, free_nid, b"y\n", level, *force)
        out = p.stdout.decode()
        assert ("Invalid nat entry" in out) == shown and found == [] and result_of(p) == 0, (level, force, out)
    # a directory is not dumped
    p, _, found = dump_one(image, 3, b"y\n", "level=1")
    assert result_of(p) == -1 and found == [] and "Not a regular file or wrong name info" in p.stdout.decode()
    # a metadata block at debug level 0: nothing printed, -22
    p = driver(image, "dump-block", hex(lib.superblock(image)["ssa_blkaddr"] - 600), "0")
    assert p.stdout == b"" and result_of(p) == -22, p.stdout
    # scanning the main area finds the inode where the NAT says it is
    p = driver(image, "scan-node", "3")
    assert f"Info: nid: 3, blkaddr: {nat[3][1]}\n" in p.stdout.decode(), p.stdout[-1000:]


CASES = {
    "meta_sload": lambda: check_meta_dumps("sload"),
    "meta_fresh": lambda: check_meta_dumps("fresh"),
    "meta_kernel": lambda: check_meta_dumps("kernel"),
    "meta_sload_extra": lambda: check_meta_dumps("sload_extra"),
    "files_sload": lambda: check_file_dumps("sload", 9),
    "files_sload_extra": lambda: check_file_dumps("sload_extra", 9),
    "files_kernel": lambda: check_file_dumps("kernel", 5),
    "owners_sload": lambda: check_block_owners("sload"),
    "owners_kernel_inline": lambda: check_block_owners("kernel"),
    "escaping_names": check_escaping_names,
    "invalid_nodes": check_invalid_nodes,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
