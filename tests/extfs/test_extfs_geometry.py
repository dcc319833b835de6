#!/usr/bin/env python3
"""quorvalin.extfs on superblocks whose group geometry is damaged: each is
refused by the module's own check, with the field, its value and the limit,
before libext2fs reads a bitmap (a first data block that does not fit the
block size made the library write past a heap buffer while loading them).
The force option does not carry the run on into the library either."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402

PROGRAM = "quorvalin.extfs"
M = fx.MIB

# name: (mkfs.ext2 block size, debugfs commands, the refusal's text)
CASES_TABLE = {
    "first_data_block_0x80": ("1024", ["ssv first_data_block 0x80"],
                              "first data block 128 does not fit block size 1024 (expected 1)"),
    "first_data_block_0x7F": ("1024", ["ssv first_data_block 0x7F"],
                              "first data block 127 does not fit block size 1024 (expected 1)"),
    "first_data_block_0xFE": ("1024", ["ssv first_data_block 0xFE"],
                              "first data block 254 does not fit block size 1024 (expected 1)"),
    "first_data_block_4k": ("4096", ["ssv first_data_block 1"],
                            "first data block 1 does not fit block size 4096 (expected 0)"),
    "blocks_per_group_over_bitmap": ("1024", ["ssv blocks_per_group 16384"],
                                     "blocks per group 16384 (clusters per group 16384) do not fit block size 1024"),
    "blocks_per_group_odd": ("1024", ["ssv blocks_per_group 8191"],
                             "blocks per group 8191 (clusters per group 8191) do not fit block size 1024"),
    "inodes_per_group_over_bitmap": ("1024", ["ssv inodes_per_group 8200"],
                                     "inodes per group 8200 do not fit block size 1024"),
    "inodes_per_group_zero": ("1024", ["ssv inodes_per_group 0"], "inodes per group 0 do not fit block size 1024"),
    "inode_count": ("1024", ["ssv inodes_count 2049"], "inode count 2049 is not 1 groups of 2048 inodes"),
    "block_count_past_first": ("1024", ["ssv blocks_count 1"],
                               "block count 1 leaves no block after the first data block 1"),
    "block_size_exponent": ("1024", ["ssv log_block_size 7"], "block size exponent 7 is out of range (0-6)"),
}


def damaged(block_size, commands):
    image = os.path.join(casetable.work_dir(), "damaged.img")
    fx.run(["truncate", "-s", str(8 * M), image])
    fx.run(["mkfs.ext2", "-q", "-F", "-b", block_size, image])
    for c in commands:
        fx.run(["debugfs", "-w", "-R", c, image])
    return image


def expect_refusal(image, text, *args):
    p = e2e.try_clone(PROGRAM, image, casetable.work_dir(), *args)
    want = f"ERROR: {image}: {text}"
    assert p.returncode == 1 and want in p.stderr, (args, p.returncode, p.stderr)
    # refused before the library reads a bitmap (or opens the filesystem)
    assert "bitmap error" not in p.stderr and "Couldn't find" not in p.stderr, (args, p.stderr)


def check_geometry(name):
    block_size, commands, text = CASES_TABLE[name]
    image = damaged(block_size, commands)
    expect_refusal(image, text)
    # under force the library is not given the geometry either
    expect_refusal(image, text, "-F")


def check_past_device():
    """A block count beyond the device's end is named with both sizes."""
    image = damaged("1024", [])
    os.truncate(image, 6 * M)
    p = e2e.try_clone(PROGRAM, image, casetable.work_dir())
    want = f"ERROR: {image}: block count 8192 of 1024 bytes exceeds the device size of {6 * M} bytes"
    assert p.returncode == 1 and want in p.stderr, (p.returncode, p.stderr)


CASES = {f"geometry_{n}": (lambda n=n: check_geometry(n)) for n in CASES_TABLE}
CASES["geometry_past_device"] = check_past_device

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
