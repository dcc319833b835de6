#!/usr/bin/env python3
"""quorvalin.extfs on ext2/3/4 filesystems made by mkfs.ext2/3/4: round
trips by every road (every block dumpe2fs calls used comes back byte for
byte: journal and resize inode too), the module's bitmap against dumpe2fs's
free-block lists, the clean-state refusals with and without -I, and the free-count
cross-checks."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.extfs"
DRIVER = "extfsclone.cpp"
M = fx.MIB

RECIPES = [
    # 1 KiB blocks: block 0 lies before the first group; the last group is cut short
    fx.Recipe("ext2_1k", "ext", 60 * M, fx.ext_maker("mkfs.ext2", "-b", "1024"), seed=11, bulk=16 * M,
              symlinks=True),
    fx.Recipe("ext3_4k", "ext", 72 * M, fx.ext_maker("mkfs.ext3", "-b", "4096", "-g", "8192"), seed=12,
              bulk=24 * M, symlinks=True),
    # ext4 defaults: flex_bg, metadata_csum, 64bit, extents
    fx.Recipe("ext4_4k", "ext", 96 * M, fx.ext_maker("mkfs.ext4", "-b", "4096", "-g", "8192"), seed=13,
              bulk=40 * M, symlinks=True),
    # group descriptor checksums with block-uninitialised groups
    fx.Recipe("ext4_uninit", "ext", 48 * M,
              fx.ext_maker("mkfs.ext4", "-b", "1024", "-O", "^metadata_csum,uninit_bg"), seed=14, bulk=6 * M,
              symlinks=True),
    # bigalloc with several groups: every group after the first must be read
    fx.Recipe("ext4_bigalloc_4k", "ext", 64 * M,
              fx.ext_maker("mkfs.ext4", "-b", "4096", "-O", "bigalloc", "-C", "16384", "-g", "1024"), seed=15,
              bulk=30 * M, symlinks=True),
    fx.Recipe("ext4_bigalloc_1k", "ext", 100 * M,
              fx.ext_maker("mkfs.ext4", "-b", "1024", "-O", "bigalloc", "-C", "4096", "-g", "8192"), seed=16,
              bulk=50 * M, symlinks=True),
]


def checkerboard_maker():
    """Thousands of one-block files, every other one deleted: used and free
    blocks alternate, so the module must not keep the bitmap as extents."""
    base = fx.ext_maker("mkfs.ext4", "-b", "1024", "-N", "16384", "-O", "^has_journal")
    count = 6000

    def make(image, staging, trash):
        many = os.path.join(staging, "alternate")
        os.makedirs(many)
        for i in range(count):
            with open(os.path.join(many, "a%d" % i), "wb") as f:
                f.write(bytes([i % 251]) * 700)
        base(image, staging, trash)
        commands = "".join("rm /alternate/a%d\n" % i for i in range(0, count, 2))
        fx.run(["debugfs", "-w", "-f", "-", image], stdin=fx._pipe_text(commands))
        fx.run(["e2fsck", "-fn", image])
        for i in range(0, count, 2):
            os.remove(os.path.join(many, "a%d" % i))
    return make


RECIPES.append(fx.Recipe("ext4_checkerboard", "ext", 32 * M, checkerboard_maker(), seed=17, bulk=2 * M))
# Default geometry at 2 GiB: groups with no used block at all after groups
# holding superblock copies. Left sparse (no pre-fill): only the bitmap
# cases read it.
RECIPES.append(fx.Recipe("ext4_2g", "ext", 2048 * M, fx.ext_maker("mkfs.ext4"), seed=18, bulk=4 * M,
                         prefill=False))
BY_NAME = {r.name: r for r in RECIPES}
# How the library holds the block bitmap while the module copies it: both
# ways must give the same bits.
BITMAP_KIND = {"ext4_4k": "extent tree", "ext4_2g": "extent tree", "ext4_checkerboard": "bit array"}


def fixture(name):
    return fx.get(BY_NAME[name])


def dumpe2fs_bitmap(image):
    """Expected bitmap: every block used except dumpe2fs's free ranges. On
    bigalloc a range a-b names clusters by their first blocks."""
    text = fx.run(["dumpe2fs", image]).stdout.decode()
    header = dict(line.split(":", 1) for line in text.splitlines() if ":" in line and not line.startswith(" "))
    total = int(header["Block count"])
    block = int(header["Block size"])
    ratio = int(header.get("Cluster size", block)) // block
    bits = oracle.Bits(total, all_used=True)
    for line in text.splitlines():
        # group lines are indented; the header has a "Free blocks:" count too
        if not line.startswith("  Free blocks: "):
            continue
        line = line.strip()
        for part in filter(None, (p.strip() for p in line[len("Free blocks: "):].split(","))):
            a, _, b = part.partition("-")
            first, last = int(a), int(b or a) + ratio - 1
            bits.set_range(first, min(last, total - 1) - first + 1, used=False)
    return bits, block


e2e.set_used_oracle("ext", dumpe2fs_bitmap)


def check_oracle(name):
    f = fixture(name)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
    expected, block = dumpe2fs_bitmap(f.image)
    assert facts["fs"] == "EXTFS", facts
    assert facts["block_size"] == block, facts
    assert facts["totalblock"] == expected.total, facts
    assert facts["device_size"] == block * expected.total, facts
    oracle.assert_same(bits, expected, name)
    if name in BITMAP_KIND:
        p = subprocess.run([casetable.driver(DRIVER), f.image], capture_output=True, text=True,
                           env=dict(os.environ, QV_DEBUG="1"))
        assert f"block bitmap as {BITMAP_KIND[name]}" in p.stderr, p.stderr
        if name == "ext4_2g":
            # The runs it counted: those of each initialised group's bitmap
            # and four for each group the library builds itself.
            want = 4 * len(groups(f.image, "BLOCK_UNINIT"))
            for g in groups(f.image, "!BLOCK_UNINIT"):
                used = [expected.test(b) for b in range(g * 32768, min((g + 1) * 32768, expected.total))]
                want += sum(1 for i, u in enumerate(used) if u and (i == 0 or not used[i - 1]))
            assert f"({want} used runs," in p.stderr, (want, p.stderr)
    if "bigalloc" not in name:
        assert facts["reported_usedblocks"] == facts["usedblocks"] == expected.count(), facts


def check_round_trip(name, road):
    e2e.round_trip_fixture(PROGRAM, fixture(name), road, casetable.work_dir())


def patched(name, *debugfs_commands):
    """A private copy of a fixture with superblock fields changed."""
    copy = os.path.join(casetable.work_dir(), "patched.img")
    fx.copy_image(fixture(name).image, copy)
    for c in debugfs_commands:
        fx.run(["debugfs", "-w", "-R", c, copy])
    return copy


def clone(source, *args):
    return e2e.try_clone(PROGRAM, source, casetable.work_dir(), *args)


# state patch, message when refused (None: accepted)
STATES = {
    "unclean": (("ssv state 0",), "extfsclone: FS was not cleanly unmounted"),
    # a journal left unreplayed (crash or live copy) while the state still says clean
    "needs_recovery": (("feature needs_recovery",), "extfsclone: FS was not cleanly unmounted"),
    "errors": (("ssv state 3",), "extfsclone: FS contains a file system with errors"),
    "mount_limit": (("ssv mnt_count 5", "ssv max_mnt_count 5"),
                    "extfsclone: FS has been mounted 5 times without being checked"),
    "below_mount_limit": (("ssv mnt_count 4", "ssv max_mnt_count 5"), None),
    "mount_limit_off": (("ssv mnt_count 300", "ssv max_mnt_count -1"), None),
}


def check_state(state):
    commands, refusal = STATES[state]
    image = patched("ext4_uninit", *commands)
    p = clone(image)
    if refusal is None:
        assert p.returncode == 0, p.stderr
    else:
        assert p.returncode == 1 and refusal in p.stderr, (p.returncode, p.stderr)
        # -I takes the filesystem as it is: the image must still be complete
        e2e.round_trip(PROGRAM, image, fixture("ext4_uninit").tree, "ext", "file",
                       os.path.join(casetable.work_dir(), "ignored"), clone_args=("-I",), checker=False)


def groups(image, flag):
    """Group numbers whose dumpe2fs line carries (or lacks, for "!X") a flag."""
    text = fx.run(["dumpe2fs", image]).stdout.decode()
    found = []
    for line in text.splitlines():
        if line.startswith("Group ") and "(Blocks" in line:
            has = flag.lstrip("!") in line
            if has != flag.startswith("!"):
                found.append(int(line.split()[1].rstrip(":")))
    return found


def superblock_free(image):
    text = fx.run(["dumpe2fs", "-h", image]).stdout.decode()
    return int(next(ln for ln in text.splitlines() if ln.startswith("Free blocks:")).split(":")[1])


def check_counts(case):
    """The bitmap is checked against the descriptors' and the superblock's
    free counts; only a block-uninitialised group may disagree, and then
    only on a filesystem with group descriptor checksums."""
    name = "ext2_1k" if case == "total_count_off" else "ext4_uninit"
    f = fixture(name)
    free = superblock_free(f.image)
    if case == "total_count_off":
        image, want, status = patched(name, f"ssv free_blocks_count {free - 1}"), \
            f"bitmap free count err, quorvalin get free:{free} but extfs get {free - 1}.", 1
    else:
        g = groups(f.image, "BLOCK_UNINIT" if case == "uninit_group_count_off" else "!BLOCK_UNINIT")[-1]
        image = patched(name, f"set_bg {g} free_blocks_count 1000", f"set_bg {g} checksum calc",
                        f"ssv free_blocks_count {free - 1}")
        want, status = ("EXT4 bitmap metadata mismatch", 0) if case == "uninit_group_count_off" \
            else (f"extfsclone: bitmap error at {g} group.", 1)
    p = subprocess.run([casetable.driver(DRIVER), image], capture_output=True, text=True,
                       env=dict(os.environ, QV_DEBUG="1"))
    assert p.returncode == status and want in p.stderr, (p.returncode, p.stderr)


def check_not_ext():
    junk = os.path.join(casetable.work_dir(), "junk.img")
    fx.fill_random(junk, 4 * M, 3)
    p = clone(junk)
    # the library's own reason, not a bare error number
    assert p.returncode == 1 and f"extfsclone: Couldn't find valid filesystem superblock. {junk}: Bad magic number " \
        "in super-block (error 2133571347)" in p.stderr, p.stderr
    # forced past the failed open, the run still ends as a failure, not a crash
    p = clone(junk, "-F")
    assert p.returncode == 1 and "its block size is 0, nothing can be imaged" in p.stderr, (p.returncode, p.stderr)


def check_bitmap_checksum():
    """A block bitmap whose checksum does not match is refused with the
    library's reason."""
    image = patched("ext4_4k", "set_bg 0 block_bitmap_csum 0")
    p = clone(image)
    assert p.returncode == 1 and f"extfsclone: Couldn't find valid filesystem bitmap. {image}: Block bitmap " \
        "checksum does not match bitmap (error 2133571484)" in p.stderr, (p.returncode, p.stderr)


ROADS = {"ext2_1k": ("file", "pipe"), "ext3_4k": ("file", "device"), "ext4_4k": ("file", "pipe", "loop"),
         "ext4_uninit": ("file", "stdout"), "ext4_bigalloc_4k": ("file", "loop"),
         "ext4_bigalloc_1k": ("file", "pipe"), "ext4_checkerboard": ("file",), "ext4_2g": ()}

CASES = {}
for _r in RECIPES:
    CASES[f"bitmap_{_r.name}"] = (lambda n=_r.name: check_oracle(n))
    for _road in ROADS[_r.name]:
        CASES[f"e2e_{_r.name}_{_road}"] = (lambda n=_r.name, rd=_road: check_round_trip(n, rd))
for _s in STATES:
    CASES[f"state_{_s}"] = (lambda s=_s: check_state(s))
for _c in ("total_count_off", "group_count_off", "uninit_group_count_off"):
    CASES[f"counts_{_c}"] = (lambda c=_c: check_counts(c))
CASES["not_ext"] = check_not_ext
CASES["bitmap_checksum"] = check_bitmap_checksum

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
