"""Independent reader and writer of quorvalin images, for tests.

Shares no code with the programs: CRCs come from zlib, XXH64 and XXH3-128
from the xxhsum command. It builds the exact bytes a version 2 image must
have, and writes version 1 images, which no program of the suite writes.
"""
import os
import struct
import subprocess
import tempfile
import zlib

MODES = {0: (0x00, 0), 1: (0x20, 4), 2: (0x30, 8), 3: (0x31, 16)}
CRC32, CRC32_0001, XXH64, XXH128 = 0x20, 0xFF, 0x30, 0x31
SIZES = {0x00: 0, 0x20: 4, 0xFF: 4, 0x30: 8, 0x31: 16}


def crc_register(data, reg=0xFFFFFFFF):
    """The CRC-32 register after `data`, never inverted at the end."""
    return ~zlib.crc32(data, ~reg & 0xFFFFFFFF) & 0xFFFFFFFF


def _xxhsum(algo, pieces):
    """Digests of several byte strings with one xxhsum run (canonical hex)."""
    if not pieces:
        return []
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for i, piece in enumerate(pieces):
            name = os.path.join(tmp, "p%06d" % i)
            with open(name, "wb") as f:
                f.write(piece)
            names.append(name)
        out = subprocess.run(["xxhsum", "-H%d" % algo] + names, check=True, capture_output=True, text=True).stdout
    digests = {}
    for line in out.splitlines():
        hexdigest, name = line.split()[:2]
        digests[name] = hexdigest
    return [digests[n] for n in names]


def group_checksums(mode, groups, reseed):
    """Stored checksum bytes for consecutive groups of data (lists of blocks).

    Without reseeding each checksum covers all data since the start."""
    if mode == 0x00:
        return [b"" for _ in groups]
    if reseed:
        spans = [b"".join(g) for g in groups]
    else:
        spans, acc = [], b""
        for g in groups:
            acc += b"".join(g)
            spans.append(acc)
    if mode == CRC32:
        return [struct.pack("<I", crc_register(s)) for s in spans]
    if mode == CRC32_0001:
        out, reg = [], 0xFFFFFFFF
        for g in groups:
            for block in g:
                reg = crc_register(bytes([block[0]]) * len(block), reg)
            out.append(struct.pack("<I", reg))
            if reseed:
                reg = 0xFFFFFFFF
        return out
    hexes = _xxhsum(1 if mode == XXH64 else 2, spans)
    # Stored little-endian: the canonical big-endian digest reversed
    # (for XXH128: low half then high half, each little-endian).
    return [bytes.fromhex(h)[::-1] for h in hexes]


def data_stream(blocks, mode, bpc, reseed):
    """The data stream for the used blocks, checksums interleaved."""
    if mode == 0x00:
        return b"".join(blocks)
    groups = [blocks[i:i + bpc] for i in range(0, len(blocks), bpc)]
    sums = group_checksums(mode, groups, reseed)
    return b"".join(b"".join(g) + s for g, s in zip(groups, sums))


def bitmap_bytes(used, total, spare_bits_set=False):
    """BIT encoding. The raw module marks whole words used, so its images
    carry set bits past the last block in the last byte."""
    out = bytearray((total + 7) // 8)
    for b in range(total):
        if used[b]:
            out[b // 8] |= 1 << (b % 8)
    if spare_bits_set and total % 8:
        out[-1] |= (0xFF << (total % 8)) & 0xFF
    return bytes(out)


def used_blocks(source, used, block_size):
    """The used blocks of a source, the last one zero-padded if partial."""
    blocks = []
    for b, u in enumerate(used):
        if u:
            piece = source[b * block_size:(b + 1) * block_size]
            blocks.append(piece + b"\0" * (block_size - len(piece)))
    return blocks


def v2_header(version, fs, device_size, total, super_used, used_count, block_size, mode, bpc, reseed,
              bitmap_mode=1):
    head = b"quorvalin-image\0" + version.encode()[:14].ljust(14, b"\0") + b"0002" + struct.pack("<H", 0xC0DE)
    head += fs.encode().ljust(16, b"\0")
    head += struct.pack("<QQQQI", device_size, total, super_used, used_count, block_size)
    head += struct.pack("<IHHHHIBB", 18, 2, 64, mode, SIZES[mode], bpc, 1 if reseed else 0, bitmap_mode)
    assert len(head) == 106
    return head + struct.pack("<I", crc_register(head))


def v2_image(source, used, block_size, mode, bpc, reseed, version, fs="raw", super_used=None, device_size=None,
             spare_bits_set=None):
    total = len(used)
    device_size = len(source) if device_size is None else device_size
    count = sum(1 for u in used if u)
    super_used = count if super_used is None else super_used
    head = v2_header(version, fs, device_size, total, super_used, count, block_size, mode, bpc if mode else 0, reseed)
    if spare_bits_set is None:
        spare_bits_set = fs == "raw"
    bitmap = bitmap_bytes(used, total, spare_bits_set)
    stream = data_stream(used_blocks(source, used, block_size), mode, bpc, reseed)
    return head + bitmap + struct.pack("<I", crc_register(bitmap)) + stream


def v1_image(source, used, block_size, fs="raw", device_size=None):
    """A version 1 image: BYTE bitmap, a CRC32_0001 checksum after every
    block, running on from the start."""
    total = len(used)
    device_size = len(source) if device_size is None else device_size
    count = sum(1 for u in used if u)
    head = b"quorvalin-image" + fs.encode()[:15].ljust(15, b"\0") + b"0001" + b"\0\0"
    head += struct.pack("<iQQQ", block_size, device_size, total, count) + b"\0" * 4096
    assert len(head) == 4160
    bitmap = bytes(1 if u else 0 for u in used) + b"BiTmAgIc"
    stream = data_stream(used_blocks(source, used, block_size), CRC32_0001, 1, False)
    return head + bitmap + stream


def parse_v2_header(image):
    fields = struct.unpack_from("<QQQQI", image, 52)
    settings = struct.unpack_from("<IHHHHIBB", image, 88)
    return {
        "tool_version": image[16:30].rstrip(b"\0").decode(),
        "fs": image[36:52].rstrip(b"\0").decode(),
        "device_size": fields[0], "totalblock": fields[1], "super_used": fields[2],
        "usedblocks": fields[3], "block_size": fields[4],
        "mode": settings[3], "checksum_size": settings[4], "bpc": settings[5], "reseed": settings[6],
        "bitmap_mode": settings[7],
    }


def fix_header_crc(image):
    """Recomputes the v2 header CRC after a deliberate change."""
    image = bytearray(image)
    image[106:110] = struct.pack("<I", crc_register(bytes(image[:106])))
    return image
