"""Reading and changing the metadata of an F2FS image file in place, for
tests that damage copies of Debian-made volumes one field at a time. Written
from the on-disk format alone (little-endian records, 4096-byte blocks,
512-block segments); shares no code with the library under test. Every
change keeps the checksums that guard the changed record right (checkpoint
CRC, inode checksum) unless the change is the checksum itself."""
import struct
import zlib

BLOCK = 4096
SEG = 512
NAT_PER_BLOCK = 455
SIT_PER_BLOCK = 55
SIT_ENTRY = 74
NEW_ADDR = 0xFFFFFFFF
F2FS_SEED = 0xF2F52010

# checkpoint fields (byte offsets)
CP_VERSION, CP_VALID_BLOCKS, CP_FREE_SEGS = 0, 16, 32
CP_NODE_SEGNO, CP_NODE_BLKOFF, CP_DATA_SEGNO, CP_DATA_BLKOFF = 36, 68, 84, 116
CP_FLAGS, CP_TOTAL, CP_START_SUM, CP_VALID_NODES, CP_VALID_INODES = 132, 136, 140, 144, 148
CP_SIT_BITMAP_SIZE, CP_NAT_BITMAP_SIZE, CP_CHECKSUM_OFFSET = 156, 160, 164
# inode fields
I_MODE, I_INLINE, I_LINKS, I_SIZE, I_BLOCKS = 0, 3, 12, 16, 24
I_GENERATION, I_XATTR_NID, I_FLAGS, I_PINO, I_NAMELEN, I_NAME = 68, 76, 80, 84, 88, 92
I_EXT, I_ADDR, I_NID = 348, 360, 4052
I_EXTRA_ISIZE, I_INLINE_XATTR_SIZE, I_CHECKSUM = 360, 362, 368
FOOTER_NID, FOOTER_INO, FOOTER_FLAG = 4072, 4076, 4080
# superblock
QF_INO = 2745  # three quota inode numbers
EXTRA_ATTR = 0x20
FEATURE_INODE_CHKSUM = 0x20
# dentry blocks
DENTRY_SLOTS, DENTRY_ENTRIES, DENTRY_NAMES = 214, 30, 2384


def crc(seed, data):
    """The F2FS CRC-32: reflected, the caller's start value, no final inversion."""
    return ~zlib.crc32(data, ~seed & 0xFFFFFFFF) & 0xFFFFFFFF


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def put32(b, o, v):
    struct.pack_into("<I", b, o, v & 0xFFFFFFFF)


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def put16(b, o, v):
    struct.pack_into("<H", b, o, v & 0xFFFF)


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def put64(b, o, v):
    struct.pack_into("<Q", b, o, v)


def bit(bitmap, n):
    """Most significant bit first (SIT maps, version bitmaps)."""
    return bitmap[n >> 3] >> (7 - (n & 7)) & 1


def cp_checksum(cp):
    ofs = u32(cp, CP_CHECKSUM_OFFSET)
    value = crc(F2FS_SEED, bytes(cp[:ofs]))
    if ofs < 4092:
        value = crc(value, bytes(cp[ofs + 4:]))
    return ofs, value


class Image:
    def __init__(self, path):
        self.path = path
        self.f = open(path, "r+b")
        sb = self.read(0)[1024:1024 + 3072]
        self.sb = sb
        self.features = u32(sb, 2180)
        self.block_count = u64(sb, 36)
        self.segment_count_sit, self.segment_count_nat = u32(sb, 56), u32(sb, 60)
        self.main_segs = u32(sb, 68)
        self.cp_blkaddr, self.sit_blkaddr, self.nat_blkaddr = u32(sb, 76), u32(sb, 80), u32(sb, 84)
        self.ssa_blkaddr, self.main_blkaddr, self.root_ino = u32(sb, 88), u32(sb, 92), u32(sb, 96)
        self.uuid = bytes(sb[108:124])
        self.cp_payload = u32(sb, 1664)
        self.pack = self._current_pack()
        self.cp = bytearray(self.read(self.pack))

    def close(self):
        self.f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- blocks ---
    def read(self, blk):
        self.f.seek(blk * BLOCK)
        return bytearray(self.f.read(BLOCK))

    def write(self, blk, data):
        assert len(data) == BLOCK
        self.f.seek(blk * BLOCK)
        self.f.write(bytes(data))

    # --- checkpoint ---
    def _pack_version(self, start):
        first = self.read(start)
        total = u32(first, CP_TOTAL)
        if not 0 < total <= SEG:
            return None
        last = self.read(start + total - 1)
        for cp in (first, last):
            ofs, value = cp_checksum(cp)
            if not 192 <= ofs <= 4092 or u32(cp, ofs) != value:
                return None
        if first[:8] != last[:8]:
            return None
        return u64(first, 0)

    def _current_pack(self):
        a, b = (self._pack_version(self.cp_blkaddr + k * SEG) for k in (0, 1))
        if a is None:
            return self.cp_blkaddr + SEG
        if b is None or not ((b - a) & (1 << 63) == 0 and b != a):
            return self.cp_blkaddr
        return self.cp_blkaddr + SEG

    def cp_field(self, off, size=4):
        return int.from_bytes(self.cp[off:off + size], "little")

    def set_cp_field(self, off, value, size=4):
        """Changes a field in the first and last block of the current pack."""
        total = self.cp_field(CP_TOTAL)
        for blk in (self.pack, self.pack + total - 1):
            cp = self.read(blk)
            cp[off:off + size] = value.to_bytes(size, "little")
            ofs, value_crc = cp_checksum(cp)
            put32(cp, ofs, value_crc)
            self.write(blk, cp)
        self.cp = self.read(self.pack)

    def flags(self):
        return self.cp_field(CP_FLAGS)

    def _version_bitmaps(self):
        """(SIT bitmap, NAT bitmap) of the current checkpoint."""
        sit_size, nat_size = self.cp_field(CP_SIT_BITMAP_SIZE), self.cp_field(CP_NAT_BITMAP_SIZE)
        area = self.cp + (self.read(self.pack + 1) if self.cp_payload else b"")
        if self.flags() & 0x400:
            k = 4 if self.cp_field(CP_CHECKSUM_OFFSET) == 192 else 0
            nat = area[192 + k:192 + k + nat_size]
            return area[192 + k + nat_size:192 + k + nat_size + sit_size], nat
        if self.cp_payload:
            return area[BLOCK:BLOCK + sit_size], area[192:192 + nat_size]
        return area[192:192 + sit_size], area[192 + sit_size:192 + sit_size + nat_size]

    def summary_block(self, kind):
        """Block address of the current pack's data summary `kind` (0 hot,
        1 warm, 2 cold) in the normal (not compacted) layout."""
        assert not self.flags() & 0x4, "compacted summaries"
        return self.pack + self.cp_field(CP_START_SUM) + kind

    # --- NAT ---
    def _nat_journal(self):
        """(block, byte offset of the journal) holding the NAT journal."""
        if self.flags() & 0x4:
            return self.pack + self.cp_field(CP_START_SUM), 0
        return self.summary_block(0), 3584

    def _nat_slot(self, nid):
        blk, at = self._nat_journal()
        data = self.read(blk)
        for i in range(min(u16(data, at), 38)):
            o = at + 2 + i * 13
            if u32(data, o) == nid:
                return blk, o + 4
        index = nid // NAT_PER_BLOCK
        addr = self.nat_blkaddr + (index // SEG) * 2 * SEG + index % SEG
        if bit(self._version_bitmaps()[1], index):
            addr += SEG
        return addr, (nid % NAT_PER_BLOCK) * 9

    def nat(self, nid):
        """(version, ino, block address) of a node id."""
        blk, o = self._nat_slot(nid)
        data = self.read(blk)
        return data[o], u32(data, o + 1), u32(data, o + 5)

    def set_nat(self, nid, ino=None, addr=None):
        blk, o = self._nat_slot(nid)
        data = self.read(blk)
        if ino is not None:
            put32(data, o + 1, ino)
        if addr is not None:
            put32(data, o + 5, addr)
        self.write(blk, data)

    # --- SIT ---
    def _sit_slot(self, segno):
        if not self.flags() & 0x4:
            blk = self.summary_block(2)
            data = self.read(blk)
            for i in range(min(u16(data, 3584), 6)):
                o = 3584 + 2 + i * 78
                if u32(data, o) == segno:
                    return blk, o + 4
        index = segno // SIT_PER_BLOCK
        addr = self.sit_blkaddr + index
        if bit(self._version_bitmaps()[0], index):
            addr += (self.segment_count_sit // 2) * SEG
        return addr, (segno % SIT_PER_BLOCK) * SIT_ENTRY

    def sit(self, segno):
        """(valid blocks, type, 64-byte valid map) of a main segment."""
        blk, o = self._sit_slot(segno)
        data = self.read(blk)
        v = u16(data, o)
        return v & 0x3FF, v >> 10, bytes(data[o + 2:o + 66])

    def set_sit(self, segno, valid=None, seg_type=None, valid_map=None):
        blk, o = self._sit_slot(segno)
        data = self.read(blk)
        v = u16(data, o)
        valid = v & 0x3FF if valid is None else valid
        seg_type = v >> 10 if seg_type is None else seg_type
        put16(data, o, seg_type << 10 | valid)
        if valid_map is not None:
            data[o + 2:o + 66] = valid_map
        self.write(blk, data)

    def segment_of(self, blk):
        return (blk - self.main_blkaddr) // SEG, (blk - self.main_blkaddr) % SEG

    def block_used(self, blk):
        segno, off = self.segment_of(blk)
        return bit(self.sit(segno)[2], off)

    def free_block(self):
        """A main-area block the SIT calls free, in a segment without valid blocks."""
        for segno in range(self.main_segs):
            if self.sit(segno)[0] == 0 and all(segno != self.cp_field(o + 4 * k)
                                               for o in (CP_NODE_SEGNO, CP_DATA_SEGNO) for k in range(3)):
                return self.main_blkaddr + segno * SEG + 7
        raise AssertionError("no free segment")

    # --- summaries ---
    def summary_entry_at(self, blk):
        """(SSA block, byte offset) of the summary entry of a main block."""
        segno, off = self.segment_of(blk)
        for k in range(3):
            if self.cp_field(CP_DATA_SEGNO + 4 * k) == segno:
                return self.summary_block(k), off * 7
        # node current segments' summaries live in the pack only after an
        # unmount; sload's volumes keep them there as well
        for k in range(3):
            if self.cp_field(CP_NODE_SEGNO + 4 * k) == segno:
                return self.summary_block(3 + k), off * 7
        return self.ssa_blkaddr + segno, off * 7

    # --- nodes ---
    def node_addr(self, nid):
        return self.nat(nid)[2]

    def node(self, nid):
        return self.read(self.node_addr(nid))

    def write_node(self, nid, data, fix_checksum=True):
        if fix_checksum and self.features & FEATURE_INODE_CHKSUM and data[I_INLINE] & EXTRA_ATTR \
                and u32(data, FOOTER_NID) == u32(data, FOOTER_INO):
            put32(data, I_CHECKSUM, self.inode_checksum(data))
        self.write(self.node_addr(nid), data)

    def inode_checksum(self, data):
        seed = crc(0xFFFFFFFF, self.uuid)
        value = crc(seed, bytes(data[FOOTER_INO:FOOTER_INO + 4]))
        value = crc(value, bytes(data[I_GENERATION:I_GENERATION + 4]))
        value = crc(value, bytes(data[:I_CHECKSUM]))
        value = crc(value, b"\0\0\0\0")
        return crc(value, bytes(data[I_CHECKSUM + 4:]))

    def addr_start(self, data):
        """Byte offset of an inode's first data address."""
        return I_ADDR + (u16(data, I_EXTRA_ISIZE) if data[I_INLINE] & EXTRA_ATTR else 0)

    def inode_addr(self, ino, k):
        data = self.node(ino)
        return u32(data, self.addr_start(data) + 4 * k)

    # --- quota files (version 2: 1024-byte blocks, a four-level tree by id,
    # data blocks of 14 entries of 72 bytes after a 16-byte header) ---
    def quota_ino(self, qtype):
        return u32(self.sb, QF_INO + 4 * qtype)

    def _quota_block(self, ino, qblk):
        """(volume block, byte offset) of quota block qblk."""
        return self.inode_addr(ino, qblk * 1024 // BLOCK), qblk * 1024 % BLOCK

    def quota_entries(self, qtype):
        """{id: (file offset, inodes, bytes used)} of a quota file, read by
        walking its tree from block 1."""
        ino = self.quota_ino(qtype)
        out = {}

        def block(qblk):
            blk, ofs = self._quota_block(ino, qblk)
            return self.read(blk)[ofs:ofs + 1024]

        def walk(qblk, depth):
            data = block(qblk)
            if depth == 4:
                for slot in range(14):
                    o = 16 + 72 * slot
                    e = data[o:o + 72]
                    if any(e):
                        out[u32(e, 0)] = (qblk * 1024 + o, u64(e, 24), u64(e, 48))
                return
            for ref in struct.unpack_from("<256I", data):
                if ref:
                    walk(ref, depth + 1)
        walk(1, 0)
        return out

    def set_quota_entry(self, qtype, qid, inodes=None, used=None, offset=None):
        """Changes an id's entry (or, with `offset`, writes the id there)."""
        ino = self.quota_ino(qtype)
        at = offset if offset is not None else self.quota_entries(qtype)[qid][0]
        blk, ofs = self._quota_block(ino, at // 1024)
        data = self.read(blk)
        o = ofs + at % 1024
        if offset is not None:
            put32(data, o, qid)
        if inodes is not None:
            put64(data, o + 24, inodes)
        if used is not None:
            put64(data, o + 48, used)
        self.write(blk, data)

    def quota_header(self, qtype, magic=None):
        """The quota file's first block; `magic` (4 bytes) replaces its magic."""
        blk, ofs = self._quota_block(self.quota_ino(qtype), 0)
        data = self.read(blk)
        if magic is not None:
            data[ofs:ofs + 4] = magic
            self.write(blk, data)
        return data[ofs:ofs + 32]

    # --- dentries ---
    def dentries(self, blk):
        """(slot, hash, ino, name length, type, name) of each entry of a dentry block."""
        data = self.read(blk)
        out, slot = [], 0
        while slot < DENTRY_SLOTS:
            if not data[slot >> 3] >> (slot & 7) & 1:
                slot += 1
                continue
            o = DENTRY_ENTRIES + slot * 11
            h, ino, n, t = u32(data, o), u32(data, o + 4), u16(data, o + 8), data[o + 10]
            name = bytes(data[DENTRY_NAMES + slot * 8:DENTRY_NAMES + slot * 8 + n])
            out.append((slot, h, ino, n, t, name))
            slot += max(1, (n + 7) // 8)
        return out

    def set_dentry(self, blk, slot, hash_code=None, ino=None, name_len=None, file_type=None, used=None):
        data = self.read(blk)
        o = DENTRY_ENTRIES + slot * 11
        if hash_code is not None:
            put32(data, o, hash_code)
        if ino is not None:
            put32(data, o + 4, ino)
        if name_len is not None:
            put16(data, o + 8, name_len)
        if file_type is not None:
            data[o + 10] = file_type
        if used is not None:
            mask = 1 << (slot & 7)
            data[slot >> 3] = data[slot >> 3] | mask if used else data[slot >> 3] & ~mask
        self.write(blk, data)

    def dentry_slot(self, blk, name):
        for slot, _, _, _, _, n in self.dentries(blk):
            if n == name:
                return slot
        raise KeyError(name)

    def add_orphan_block(self, inos, entry_count=None):
        """Puts an orphan block holding `inos` into the current pack, before
        its summaries, and sets the orphan flag."""
        total, start_sum = self.cp_field(CP_TOTAL), self.cp_field(CP_START_SUM)
        blocks = [self.read(self.pack + i) for i in range(total)]
        orphan = bytearray(BLOCK)
        for k, ino in enumerate(inos):
            put32(orphan, 4 * k, ino)
        put16(orphan, 4084, 1)
        put16(orphan, 4086, 1)
        put32(orphan, 4088, len(inos) if entry_count is None else entry_count)
        blocks = blocks[:start_sum] + [orphan] + blocks[start_sum:]
        for k in (0, total):
            cp = blocks[k]
            put32(cp, CP_TOTAL, total + 1)
            put32(cp, CP_START_SUM, start_sum + 1)
            put32(cp, CP_FLAGS, u32(cp, CP_FLAGS) | 0x2)
            ofs, value = cp_checksum(cp)
            put32(cp, ofs, value)
        for i, data in enumerate(blocks):
            self.write(self.pack + i, data)
        self.cp = self.read(self.pack)

    def inline_dentry_area(self, ino):
        """(byte offset in the inode block, slots) of an inline directory's
        entry table: bitmap, entries of 11 bytes, names of 8 bytes per slot."""
        data = self.node(ino)
        extra = u16(data, I_EXTRA_ISIZE) if data[I_INLINE] & EXTRA_ATTR else 0
        slots_in_inode = 923 - extra // 4
        if self.features & 0x40:
            slots_in_inode -= u16(data, I_INLINE_XATTR_SIZE)
        else:
            slots_in_inode -= 50
        size = 4 * (slots_in_inode - 1)
        n = size * 8 // (19 * 8 + 1)
        return I_ADDR + extra + 4, size, n
