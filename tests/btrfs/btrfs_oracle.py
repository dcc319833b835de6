#!/usr/bin/env python3
"""The device ranges a Btrfs image must keep, derived only from Debian's
`btrfs inspect-internal dump-super` and `dump-tree` output: the area before
the primary super block and the super block copies that fit, every
EXTENT_ITEM and METADATA_ITEM of the extent tree, and the log trees' blocks
and extents (recorded nowhere else), each at every copy that lies on the
imaged device. Striped profiles are walked stripe by stripe.

CLI: btrfs_oracle.py IMAGE [MEMBER...]   prints "offset length" lines
"""
import re
import subprocess
import sys

STRIPE = 65536


def inspect(args, images):
    return subprocess.run(["btrfs", "inspect-internal", *args, *images], capture_output=True, text=True,
                          check=True).stdout


def super_value(text, key):
    return int(re.search(r"^%s\s+(\d+)" % re.escape(key), text, re.M).group(1))


def chunk_list(images):
    chunks, cur = [], None
    for line in inspect(["dump-tree", "-t", "chunk"], images).splitlines():
        m = re.search(r"key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\)", line)
        if m:
            cur = {"start": int(m.group(1)), "stripes": []}
            chunks.append(cur)
            continue
        if cur is None:
            continue
        m = re.search(r"^\s+length (\d+) owner \d+ stripe_len \d+ type (\S+)", line)
        if m:
            cur["len"], cur["type"] = int(m.group(1)), m.group(2)
        m = re.search(r"^\s+num_stripes (\d+) sub_stripes (\d+)", line)
        if m:
            cur["sub"] = int(m.group(2))
        m = re.search(r"^\s+stripe \d+ devid (\d+) offset (\d+)", line)
        if m:
            cur["stripes"].append((int(m.group(1)), int(m.group(2))))
    return chunks


def copies_of(chunk, logical, length):
    """(devid, physical, length) pieces of every copy of a logical range."""
    t, n = chunk["type"], len(chunk["stripes"])
    off = logical - chunk["start"]
    out = []
    if "RAID0" in t or "RAID10" in t or "RAID5" in t or "RAID6" in t:
        sub = chunk.get("sub", 1) if "RAID10" in t else 1
        parity = 1 if "RAID5" in t else 2 if "RAID6" in t else 0
        data = (n // sub) if "RAID10" in t else n - parity
        end = off + length
        while off < end:
            nr, inside = divmod(off, STRIPE)
            piece = min(end - off, STRIPE - inside)
            if parity:
                full, idx = divmod(nr, data)
                stripes = [(full + idx) % n] + [(full + data + p) % n for p in range(parity)]
                row = full
            elif sub > 1:
                row, idx = divmod(nr, data)
                stripes = [idx * sub + j for j in range(sub)]
            else:
                row, idx = divmod(nr, n)
                stripes = [idx]
            for s in stripes:
                devid, phys = chunk["stripes"][s]
                out.append((devid, phys + row * STRIPE + inside, piece))
            off += piece
        return out
    return [(devid, phys + off, length) for devid, phys in chunk["stripes"]]


def ranges(images, devid=None, with_log=True):
    sup = inspect(["dump-super"], images[:1])
    own = super_value(sup, "dev_item.devid") if devid is None else devid
    several = super_value(sup, "num_devices") > 1
    nodesize = super_value(sup, "nodesize")
    size = super_value(sup, "dev_item.total_bytes") if several else super_value(sup, "total_bytes")
    chunks = chunk_list(images)
    logical = [(int(a), int(c) if b == "EXTENT_ITEM" else nodesize) for a, b, c in
               re.findall(r"key \((\d+) (EXTENT_ITEM|METADATA_ITEM) (\d+)\)", inspect(["dump-tree", "-t", "extent"], images))]
    log_root = super_value(sup, "log_root")
    if with_log and log_root:
        def follow(bytenr):
            out = inspect(["dump-tree", "-b", str(bytenr), "--follow"], images)
            logical.extend((int(b), nodesize) for b in re.findall(r"^(?:leaf|node) (\d+) ", out, re.M))
            logical.extend((int(b), int(n)) for b, n in
                           re.findall(r"(?:extent|prealloc) data disk byte (\d+) nr (\d+)", out) if int(b))
            return out
        for b in re.findall(r"ROOT_ITEM \d+\) itemoff.*\n\s+generation \d+ root_dirid \d+ bytenr (\d+)",
                            follow(log_root)):
            follow(int(b))
    phys = [(0, 65536 + 4096)] + [(o, 4096) for o in (1 << 26, 1 << 38) if o + 4096 <= size]
    for start, length in logical:
        chunk = next((c for c in chunks if c["start"] <= start < c["start"] + c["len"]), None)
        if chunk is None:
            raise SystemExit(f"no chunk for {start}")
        phys += [(p, n) for d, p, n in copies_of(chunk, start, length) if not several or d == own]
    return nodesize, size, sorted(set(phys))


if __name__ == "__main__":
    _, _, found = ranges(sys.argv[1:])
    for s, n in found:
        print(s, n)
