#!/usr/bin/env python3
"""quorvalin.fat on boot sectors whose total sector count claims far more
clusters than the FAT has entries (0x80000000 and 0xFFFFFFFF sectors): the
count is refused where it is first read, with the FAT's bound, before any
walk over the claimed clusters (which used to run for up to a minute past
the FAT and the device). The force option does not walk them either."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402

PROGRAM = "quorvalin.fat"
M = fx.MIB

# name: (mkfs.vfat type, volume size, total sector count written to the boot sector)
CASES_TABLE = {
    "fat16_0x80000000": ("16", 16 * M, 0x80000000),
    "fat16_0xFFFFFFFF": ("16", 16 * M, 0xFFFFFFFF),
    "fat32_0x80000000": ("32", 40 * M, 0x80000000),
    "fat32_0xFFFFFFFF": ("32", 40 * M, 0xFFFFFFFF),
}


def claimed(kind, size, total):
    """A fresh volume whose boot sector claims `total` sectors; returns the
    path, the claimed cluster count and the FAT's bound with its size."""
    image = os.path.join(casetable.work_dir(), "claimed.img")
    fx.run(["truncate", "-s", str(size), image])
    fx.run(["mkfs.vfat", "-F", kind, image])
    with open(image, "r+b") as f:
        boot = bytearray(f.read(512))
        struct.pack_into("<H", boot, 0x13, 0)
        struct.pack_into("<I", boot, 0x20, total)
        f.seek(0)
        f.write(boot)
    bps, spc, reserved, fats, root_entries = struct.unpack_from("<HBHBH", boot, 0x0B)
    spf = struct.unpack_from("<H", boot, 0x16)[0] or struct.unpack_from("<I", boot, 0x24)[0]
    first = reserved + fats * spf + -(-root_entries * 32 // bps)
    bits = 16 if kind == "16" else 32
    return image, (total - first) // spc, spf * bps * 8 // bits - 2, spf


def check_claim(name):
    image, clusters, bound, spf = claimed(*CASES_TABLE[name])
    want = (f"ERROR: Maliciously large cluster count detected on {image}: {clusters}. "
            f"Max allowed: {bound} (the entries of a FAT of {spf} sectors)")
    for args in ((), ("-F",)):
        p = e2e.try_clone(PROGRAM, image, casetable.work_dir(), *args)
        assert p.returncode == 1 and want in p.stderr, (args, p.returncode, p.stderr)
        # refused before the walk: no entry was read past the FAT
        assert "FAT entries could not be read" not in p.stderr, (args, p.stderr)


CASES = {f"claimed_{n}": (lambda n=n: check_claim(n)) for n in CASES_TABLE}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
