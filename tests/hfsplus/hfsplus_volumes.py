#!/usr/bin/env python3
"""HFS+ test volumes. Debian has no HFS+ formatter, but xorriso writes an
HFS+ volume into a hybrid ISO; this module cuts it out by the Apple
partition map, grows it to the wanted size (the new blocks free, the last
one used for the alternate header), scatters the files' data over the
volume (xorriso writes it in one run) and can wrap it in an HFS wrapper.
Readers: 7zz, and the allocation-file oracle below. All fields big-endian.
"""
import os
import shutil
import struct
import subprocess
import tempfile

HEADER = 1024
# volume header offsets
SIG, VERSION, ATTR, BLOCK_SIZE, TOTAL, FREE, ALLOC_FORK = 0x00, 0x02, 0x04, 0x28, 0x2C, 0x30, 0x70
CATALOG_FORK = 0x110
# a catalog file record: its data fork; a fork: 8 extents from byte 16
FILE_RECORD, FILE_DATA_FORK, FORK_EXTENTS = 2, 88, 16
LEAF_NODE = 0xFF
# wrapper (master directory block) geometry used by the generated wrappers
WRAP_BLOCK = 4096
WRAP_FIRST_SECTOR = 16
WRAP_EMBED_START = 2
WRAP_TAIL = 8192


def be16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def xorriso_volume(tree):
    """Bytes of the HFS+ volume xorriso makes of a tree."""
    work = tempfile.mkdtemp(prefix="qv-hfs.")
    try:
        iso = os.path.join(work, "x.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-V", "QV", "-o", iso, tree],
                       check=True, capture_output=True)
        with open(iso, "rb") as f:
            data = f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if data[:2] != b"ER":
        raise RuntimeError("no Apple partition map")
    sector = be16(data, 2)
    for i in range(1, 64):
        entry = data[i * sector:(i + 1) * sector]
        if entry[:2] != b"PM":
            break
        start, count = be32(entry, 8), be32(entry, 12)
        if entry[48:80].rstrip(b"\0") == b"Apple_HFS":
            return bytearray(data[start * sector:(start + count) * sector])
    raise RuntimeError("no Apple_HFS partition")


def alloc_extents(header):
    out = []
    for i in range(8):
        start, count = struct.unpack_from(">II", header, ALLOC_FORK + 16 + 8 * i)
        if count:
            out.append((start, count))
    return out


def read_alloc(vol, header):
    bs = be32(header, BLOCK_SIZE)
    return bytearray(b"".join(vol[s * bs:(s + c) * bs] for s, c in alloc_extents(header)))


def write_alloc(vol, header, bits):
    bs, at = be32(header, BLOCK_SIZE), 0
    for s, c in alloc_extents(header):
        vol[s * bs:(s + c) * bs] = bits[at:at + c * bs]
        at += c * bs


def bit(bits, n):
    return (bits[n >> 3] >> (7 - (n & 7))) & 1


def fork_extents(fork):
    return [struct.unpack_from(">II", fork, FORK_EXTENTS + 8 * i) for i in range(8)]


def catalog_files(vol, header):
    """Byte offsets (in vol) of the data forks of every file record in the
    catalog's leaf nodes."""
    bs = be32(header, BLOCK_SIZE)
    fork = header[CATALOG_FORK:CATALOG_FORK + 80]
    catalog = b"".join(bytes(vol[s * bs:(s + c) * bs]) for s, c in fork_extents(fork) if c)
    starts = []  # catalog byte -> volume byte, extent by extent
    at = 0
    for s, c in fork_extents(fork):
        if c:
            starts.append((at, s * bs, c * bs))
            at += c * bs

    def in_volume(offset):
        for cat, vol_at, length in starts:
            if cat <= offset < cat + length:
                return vol_at + offset - cat
        raise ValueError(f"catalog byte {offset} outside its fork")

    node_size = struct.unpack_from(">H", catalog, 14 + 18)[0]
    node = struct.unpack_from(">I", catalog, 14 + 10)[0]  # first leaf
    forks, seen = [], set()
    while node and node not in seen:
        seen.add(node)
        base = node * node_size
        flink, _, kind, _, count = struct.unpack_from(">IIBBH", catalog, base)
        if kind != LEAF_NODE:
            raise ValueError(f"catalog node {node} is not a leaf")
        for i in range(count):
            rec = base + struct.unpack_from(">H", catalog, base + node_size - 2 * (i + 1))[0]
            data = rec + 2 + struct.unpack_from(">H", catalog, rec)[0]
            if struct.unpack_from(">h", catalog, data)[0] == FILE_RECORD:
                forks.append(in_volume(data + FILE_DATA_FORK))
        node = flink
    return forks


def scatter(vol, header):
    """Moves every file's data out of xorriso's single run into the free
    blocks after it, in a pattern that leaves no allocation byte alike:
    runs that start and end inside a byte, gaps of 1 to 16 blocks, a run of
    whole bytes right after a wholly free byte, and the largest file split
    into two extents. The blocks left behind become free and keep their
    bytes. Updates the forks, the allocation file and the free count in
    vol and header; returns {new first block: bytes} to write past vol."""
    bs, total = be32(header, BLOCK_SIZE), be32(header, TOTAL)
    bits = read_alloc(vol, header)
    forks = [f for f in catalog_files(vol, header) if fork_extents(vol[f:f + 80])[0][1]]
    forks.sort(key=lambda f: fork_extents(vol[f:f + 80])[0][0])
    largest = max(forks, key=lambda f: struct.unpack_from(">I", vol, f + 12)[0])
    cursor = max(n for n in range(total - 1) if bit(bits, n)) + 1 + 8 + 5
    gaps = (1, 3, 2, 9, 16, 7)
    aligned_done = False
    moves = []
    for i, f in enumerate(forks):
        extents = [(s, c) for s, c in fork_extents(vol[f:f + 80]) if c]
        if len(extents) != 1:
            raise ValueError("a file of xorriso's with more than one extent")
        start, count = extents[0]
        pieces = [count] if f != largest or count < 2 else [count // 2, count - count // 2]
        new, taken = [], 0
        for piece in pieces:
            if not aligned_done and piece >= 16:
                cursor = (cursor + 8 + 7) & ~7  # a wholly free byte, then whole used bytes
                aligned_done = True
            new.append((cursor, piece))
            moves.append((start + taken, cursor, piece))
            taken += piece
            cursor += piece + gaps[(i + len(new)) % len(gaps)]
        if cursor >= total - 1:
            raise ValueError(f"{total} blocks are too few to scatter the files")
        for k in range(8):
            s, c = new[k] if k < len(new) else (0, 0)
            struct.pack_into(">II", vol, f + FORK_EXTENTS + 8 * k, s, c)
    placed = {new: bytes(vol[old * bs:(old + count) * bs]) for old, new, count in moves}
    for old, _, count in moves:
        for n in range(old, old + count):
            bits[n >> 3] &= ~(0x80 >> (n & 7)) & 0xFF
    for _, new, count in moves:
        for n in range(new, new + count):
            bits[n >> 3] |= 0x80 >> (n & 7)
    write_alloc(vol, header, bits)
    struct.pack_into(">I", header, FREE, sum(1 for n in range(total) if not bit(bits, n)))
    vol[HEADER:HEADER + 512] = header
    return placed


def grown(vol, total):
    """The volume grown to `total` allocation blocks: (header area bytes to
    write at 0, header bytes). New blocks are free except the last, which
    holds the alternate header."""
    header = bytearray(vol[HEADER:HEADER + 512])
    bs, old = be32(header, BLOCK_SIZE), be32(header, TOTAL)
    bits = read_alloc(vol, header)
    if total < old or total > len(bits) * 8:
        raise ValueError(f"cannot grow {old} blocks to {total} (allocation file holds {len(bits) * 8})")
    for n in range(old, total):
        bits[n >> 3] &= ~(0x80 >> (n & 7)) & 0xFF
    bits[(total - 1) >> 3] |= 0x80 >> ((total - 1) & 7)
    free = sum(1 for n in range(total) if not bit(bits, n))
    struct.pack_into(">II", header, TOTAL, total, free)
    alloc_bytes = sum(c for _, c in alloc_extents(header)) * bs
    struct.pack_into(">Q", header, ALLOC_FORK, alloc_bytes)
    write_alloc(vol, header, bits)
    vol[HEADER:HEADER + 512] = header
    return vol, header


def write_volume(image, at, vol, header, total, placed=None):
    """Writes the grown volume at byte `at` of image, the scattered data
    (placed: {block: bytes}) and the alternate header 1024 bytes before its
    end; the rest keeps the image's bytes."""
    bs = be32(header, BLOCK_SIZE)
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(vol)
        for block, data in sorted((placed or {}).items()):
            f.seek(at + block * bs)
            f.write(data)
        f.seek(at + total * bs - 1024)
        f.write(bytes(header) + bytes(512))


def make_plain(image, tree, signature=b"H+"):
    vol = xorriso_volume(tree)
    bs = be32(vol, HEADER + BLOCK_SIZE)
    total = os.path.getsize(image) // bs
    vol, header = grown(vol, total)
    placed = scatter(vol, header)
    if signature == b"HX":
        struct.pack_into(">2sH", header, SIG, b"HX", 5)
        vol[HEADER:HEADER + 4] = header[:4]
    write_volume(image, 0, vol, header, total, placed)


def embedded_offset():
    return WRAP_FIRST_SECTOR * 512 + WRAP_BLOCK * WRAP_EMBED_START


def make_wrapped(image, tree):
    """An HFS wrapper whose embedded extent holds the grown HFS+ volume; the
    wrapper's own area keeps the image's (random) bytes."""
    size = os.path.getsize(image)
    vol = xorriso_volume(tree)
    bs = be32(vol, HEADER + BLOCK_SIZE)
    span = (size - embedded_offset() - WRAP_TAIL) // WRAP_BLOCK * WRAP_BLOCK
    total = span // bs
    vol, header = grown(vol, total)
    placed = scatter(vol, header)
    write_volume(image, embedded_offset(), vol, header, total, placed)
    mdb = bytearray(512)
    mdb[0:2] = b"BD"
    struct.pack_into(">I", mdb, 0x14, WRAP_BLOCK)
    struct.pack_into(">H", mdb, 0x1C, WRAP_FIRST_SECTOR)
    mdb[0x7C:0x7E] = b"H+"
    struct.pack_into(">HH", mdb, 0x7E, WRAP_EMBED_START, span // WRAP_BLOCK)
    with open(image, "r+b") as f:
        f.seek(HEADER)
        f.write(mdb)
        f.seek(size - 1024)
        f.write(mdb)


def volume_header(image, at=0):
    with open(image, "rb") as f:
        f.seek(at + HEADER)
        return f.read(512)


def used_allocation_blocks(image, at=0):
    """[bool] per allocation block, read from the allocation file."""
    header = volume_header(image, at)
    bs, total = be32(header, BLOCK_SIZE), be32(header, TOTAL)
    with open(image, "rb") as f:
        bits = b""
        for s, c in alloc_extents(header):
            f.seek(at + s * bs)
            bits += f.read(c * bs)
    return [bool(bit(bits, n)) for n in range(total)], bs
