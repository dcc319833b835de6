#!/usr/bin/env python3
"""NILFS2's on-disk layout read in Python, sharing no code with the module,
to judge which blocks a volume uses: the newer of the two super blocks, the
chain of logs (partial segments) that starts at its last log, the latest
super root on that chain, and the segment usage file it holds, whose blocks
are found through its block map and the DAT. Integers are little-endian;
every structure with a checksum is checked (CRC-32 seeded from the super
block, without the usual inversions).

CLI: nilfs2_layout.py IMAGE   prints the geometry and each used segment
"""
import struct
import sys
import zlib

import oracle as block_oracle

SUPER_MAGIC = 0x3434
SUMMARY_MAGIC = 0x1EAFFA11
SUMMARY_SUPER_ROOT = 0x0004  # the log ends in a super root
USAGE_DIRTY = 0x2  # the active flag (bit 0) lives only in the kernel
PRIMARY_AT = 1024
# The primary super block ends at byte 2048; the secondary one lies in the
# last whole 4 KiB of the device but one.
PRIMARY_END = 2048
SECONDARY_BYTES = 1024
INODE_BMAP_AT = 56
BMAP_WORDS = 7
ROOT_CHILDREN = 3  # a root node's keys and pointers that fit in an inode
BMAP_LARGE = 0x01  # the inode's map is a B-tree, not direct pointers
DAT_DESC_BYTES = 4  # one group's free count in a descriptor block
SUFILE_HEADER_BYTES = 24


class Nilfs2Error(Exception):
    pass


def crc32_le(seed, data):
    """The raw CRC-32 register run from seed (no inversion on either end)."""
    return ~zlib.crc32(data, ~seed & 0xFFFFFFFF) & 0xFFFFFFFF


def secondary_super_at(dev_size):
    return ((dev_size >> 12) - 1) << 12


class Volume:
    """One NILFS2 volume read from an image file or device."""

    def __init__(self, path):
        self.f = open(path, "rb")
        supers = [s for s in (self._super(PRIMARY_AT), self._super_at_end()) if s]
        if not supers:
            raise Nilfs2Error(f"{path}: no valid NILFS2 super block")
        # the kernel starts from whichever copy saw the later checkpoint
        self.sb = max(supers, key=lambda s: s["last_cno"])
        sb = self.sb
        self.block_size = 1024 << sb["log_block_size"]
        self.total = sb["dev_size"] // self.block_size
        self.per_segment = sb["blocks_per_segment"]
        self.nsegments = sb["nsegments"]
        self.first_data_block = sb["first_data_block"]
        self.seed = sb["crc_seed"]
        if not (1024 <= self.block_size <= 65536 and self.per_segment > 0
                and self.nsegments * self.per_segment <= self.total):
            raise Nilfs2Error(f"{path}: geometry out of bounds: {sb}")
        self.logs = self._log_chain()
        self.super_root = self._latest_super_root()
        self.dat = self._inode(self.super_root, 0)
        self.sufile = self._inode(self.super_root, 2)

    def close(self):
        self.f.close()

    def read(self, at, length):
        self.f.seek(at)
        data = self.f.read(length)
        if len(data) != length:
            raise Nilfs2Error(f"short read of {length} bytes at {at}")
        return data

    def block(self, number):
        if not 0 <= number < self.total:
            raise Nilfs2Error(f"block {number} outside {self.total} blocks")
        return self.read(number * self.block_size, self.block_size)

    # --- super blocks ---------------------------------------------------------

    def _super_at_end(self):
        size = self.f.seek(0, 2)
        return self._super(secondary_super_at(size)) if size >= 8192 else None

    def _super(self, at):
        raw = self.read(at, 1024)
        magic, size, _, seed, checksum = struct.unpack_from("<HHHII", raw, 6)
        if magic != SUPER_MAGIC or not 24 <= size <= 1024:
            return None
        summed = bytearray(raw[:size])
        summed[16:20] = bytes(4)
        if crc32_le(seed, bytes(summed)) != checksum:
            return None
        fields = struct.unpack_from("<IQQQIIQQQ", raw, 20)
        names = ("log_block_size", "nsegments", "dev_size", "first_data_block", "blocks_per_segment",
                 "r_segments_percentage", "last_cno", "last_pseg", "last_seq")
        sb = dict(zip(names, fields), crc_seed=seed, at=at)
        sb["inode_size"], sb["dat_entry_size"], _, sb["segment_usage_size"] = struct.unpack_from("<4H", raw, 144)
        return sb

    # --- logs -----------------------------------------------------------------

    def segment_of(self, block):
        return block // self.per_segment

    def segment_range(self, segment):
        """[first, end) blocks of a segment; segment 0's data starts after
        the super block area."""
        first = segment * self.per_segment
        return max(first, self.first_data_block if segment == 0 else first), first + self.per_segment

    def _summary(self, at, seq):
        """The summary of the log at block `at` when it is a valid log of
        sequence `seq`, else None."""
        if not 0 <= at < self.total:
            return None
        head = self.block(at)
        (magic, _, flags, log_seq, _, next_start, nblocks, nfinfo, sum_bytes) = \
            struct.unpack_from("<IHHQQQIII", head, 8)
        if (magic != SUMMARY_MAGIC or log_seq != seq or not 0 < nblocks <= self.per_segment
                or not 64 <= sum_bytes <= nblocks * self.block_size):
            return None
        summed = head if sum_bytes <= self.block_size else self.read(at * self.block_size, sum_bytes)
        if crc32_le(self.seed, summed[8:sum_bytes]) != struct.unpack_from("<I", head, 4)[0]:
            return None
        return {"at": at, "seq": seq, "flags": flags, "next": next_start, "nblocks": nblocks,
                "nfinfo": nfinfo}

    def _log_chain(self):
        """Every valid log from the super block's last one on: logs follow
        one another inside a segment, then continue at the start of the
        next segment the summary names, one sequence number higher. These
        are the logs a mount searches for the latest super root (and a
        recovering mount replays)."""
        at, seq = self.sb["last_pseg"], self.sb["last_seq"]
        chain = []
        while len(chain) <= self.nsegments * self.per_segment:
            log = self._summary(at, seq)
            if log is None and chain and self.segment_of(at) == self.segment_of(chain[-1]["at"]):
                # a tail too short for another log: the writer went on
                at, seq = chain[-1]["next"], seq + 1
                log = self._summary(at, seq)
            if log is None:
                break
            chain.append(log)
            segment = self.segment_of(at)
            at += log["nblocks"]
            if at >= self.segment_range(segment)[1]:
                at, seq = log["next"], seq + 1
        if not chain:
            raise Nilfs2Error(f"no log at block {self.sb['last_pseg']} (sequence {self.sb['last_seq']})")
        return chain

    def _latest_super_root(self):
        for log in reversed(self.logs):
            if log["flags"] & SUMMARY_SUPER_ROOT:
                raw = self.block(log["at"] + log["nblocks"] - 1)
                checksum, size = struct.unpack_from("<IH", raw, 0)
                if not 16 <= size <= self.block_size or crc32_le(self.seed, raw[4:size]) != checksum:
                    raise Nilfs2Error(f"super root of the log at block {log['at']} fails its checksum")
                return raw
        raise Nilfs2Error("no super root on the log chain")

    # --- metadata files -------------------------------------------------------

    def _inode(self, super_root, index):
        at = 16 + index * self.sb["inode_size"]
        return super_root[at:at + self.sb["inode_size"]]

    def _map(self, inode, key, physical):
        """The block holding file block `key` of a file whose map is held in
        `inode`, or None for a hole. Every file but the DAT maps to virtual
        block numbers, the DAT to device blocks."""
        words = struct.unpack_from(f"<{BMAP_WORDS}Q", inode, INODE_BMAP_AT)
        translate = (lambda p: p) if physical else self.dat_lookup
        if not words[0] & BMAP_LARGE:
            ptr = words[1 + key] if key < BMAP_WORDS - 1 else 0
            return translate(ptr) if ptr else None
        level, children = (words[0] >> 8) & 0xFF, (words[0] >> 16) & 0xFFFF
        keys, ptrs = words[1:1 + children], words[1 + ROOT_CHILDREN:1 + ROOT_CHILDREN + children]
        if children > ROOT_CHILDREN:
            raise Nilfs2Error(f"B-tree root with {children} children")
        per_node = (self.block_size - 16) // 16
        while True:
            child = max((i for i, k in enumerate(keys) if k <= key), default=None)
            if child is None:
                return None
            if level == 1:
                return translate(ptrs[child]) if keys[child] == key else None
            node = self.block(translate(ptrs[child]))
            flags, node_level, children = struct.unpack_from("<BBH", node, 0)
            if node_level != level - 1 or not 0 < children <= per_node:
                raise Nilfs2Error(f"B-tree node at level {node_level} with {children} children under level {level}")
            level = node_level
            keys = struct.unpack_from(f"<{children}Q", node, 16)
            ptrs = struct.unpack_from(f"<{children}Q", node, 16 + 8 * per_node)

    def dat_lookup(self, virtual):
        """The device block of a virtual block number, from its DAT entry.
        The DAT is a grouped entry file: per group a bitmap block and entry
        blocks, groups gathered behind one descriptor block."""
        bs, size = self.block_size, self.sb["dat_entry_size"]
        per_block = bs // size
        per_group = bs * 8
        group_blocks = 1 + per_group // per_block
        groups_per_desc = bs // DAT_DESC_BYTES
        group, in_group = divmod(virtual, per_group)
        key = ((group // groups_per_desc) * (1 + groups_per_desc * group_blocks) + 1
               + (group % groups_per_desc) * group_blocks + 1 + in_group // per_block)
        where = self._map(self.dat, key, physical=True)
        if where is None:
            raise Nilfs2Error(f"virtual block {virtual}: DAT block {key} is a hole")
        entry = self.block(where)[(in_group % per_block) * size:][:size]
        blocknr, start, end = struct.unpack_from("<QQQ", entry, 0)
        if not 0 < blocknr < self.total or start > end:
            raise Nilfs2Error(f"virtual block {virtual}: DAT entry {blocknr}, {start}-{end}")
        return blocknr

    def segment_usage(self):
        """[(flags, nblocks)] of every segment from the segment usage file;
        a hole in it is a clean segment."""
        size = self.sb["segment_usage_size"]
        per_block = self.block_size // size
        skip = -(-SUFILE_HEADER_BYTES // size)
        usage, cached = [], {}
        for segment in range(self.nsegments):
            key, slot = divmod(segment + skip, per_block)
            if key not in cached:
                where = self._map(self.sufile, key, physical=False)
                cached[key] = self.block(where) if where is not None else None
            raw = cached[key]
            if raw is None:
                usage.append((0, 0))
                continue
            _, nblocks, flags = struct.unpack_from("<QII", raw, slot * size)
            usage.append((flags, nblocks))
        return usage

    # --- what is used -----------------------------------------------------------

    def used_segments(self):
        """Segments whose blocks are in use: those the usage file calls
        dirty, every segment holding a log of the chain, and the segment the
        last log names as next (the kernel calls the current and the next
        segment active; both are written to before the usage file says so)."""
        used = {s for s, (flags, _) in enumerate(self.segment_usage()) if flags & USAGE_DIRTY}
        used |= {self.segment_of(log["at"]) for log in self.logs}
        used.add(self.segment_of(self.logs[-1]["next"]))
        return sorted(s for s in used if s < self.nsegments)

    def super_block_ranges(self):
        """(first, count) of the blocks of both super blocks: everything
        before segment 0's data, and the secondary copy near the end."""
        bs = self.block_size
        head = max(-(-PRIMARY_END // bs), self.first_data_block)
        at = secondary_super_at(self.sb["dev_size"])
        first, last = at // bs, (at + SECONDARY_BYTES - 1) // bs
        return [(0, min(head, self.total)), (first, last - first + 1)]

    def used_bits(self):
        bits = block_oracle.Bits(self.total)
        for first, count in self.super_block_ranges():
            bits.set_range(first, count)
        for segment in self.used_segments():
            first = segment * self.per_segment
            bits.set_range(first, min(self.per_segment, self.total - first))
        return bits


def used_blocks(image):
    """(Bits, block size) of the blocks a NILFS2 volume uses: both super
    blocks and every block of every used segment, a partly written one too
    (its unwritten tail is where the next log goes)."""
    volume = Volume(image)
    try:
        return volume.used_bits(), volume.block_size
    finally:
        volume.close()


def _main():
    volume = Volume(sys.argv[1])
    sb = volume.sb
    print(f"block_size={volume.block_size} total={volume.total} per_segment={volume.per_segment} "
          f"nsegments={volume.nsegments} super_at={sb['at']} last_cno={sb['last_cno']}")
    for log in volume.logs:
        print(f"log at {log['at']} seq {log['seq']} blocks {log['nblocks']} flags {log['flags']:#x} "
              f"next {log['next']}")
    usage = volume.segment_usage()
    for s in volume.used_segments():
        print(f"segment {s}: flags {usage[s][0]:#x} nblocks {usage[s][1]}")
    print(f"used={volume.used_bits().count()}")


if __name__ == "__main__":
    _main()
