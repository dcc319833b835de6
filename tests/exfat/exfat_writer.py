#!/usr/bin/env python3
"""A test-only exFAT writer, written from the published on-disk layout and
sharing nothing with the volume code under test. It adds directories and
files to a volume that mkfs.exfat made (contiguous or FAT-chained, growing
directories over several clusters), deletes them again (their clusters keep
their bytes), and lets the cases plant raw or broken entries. fsck.exfat
checks what it writes.

    w = Writer(path); d = w.mkdir(w.root, "dir"); w.add_file(d, "x", data)
    w.populate(staging_tree, trash_paths, fragment=True); w.close()
"""
import os
import struct

END = 0xFFFFFFFF
ENTRY = 32


def entry_checksum(entries):
    """16-bit entry-set checksum; bytes 2-3 of the first entry left out."""
    s = 0
    for i, e in enumerate(entries):
        for k, b in enumerate(e):
            if i == 0 and k in (2, 3):
                continue
            s = (((s >> 1) | (s << 15)) + b) & 0xFFFF
    return s


def boot_checksum(sectors):
    """32-bit boot-region checksum over sectors 0-10 (bytes 106, 107, 112
    of sector 0 left out)."""
    s = 0
    for i, sector in enumerate(sectors):
        for k, b in enumerate(sector):
            if i == 0 and k in (106, 107, 112):
                continue
            s = (((s >> 1) | (s << 31)) + b) & 0xFFFFFFFF
    return s


def exfat_date(year=2024, month=5, day=17, hour=12, minute=34, second=56):
    date = ((year - 1980) << 9) | (month << 5) | day
    time = (hour << 11) | (minute << 5) | (second // 2)
    return date, time


class Dir:
    """A directory: its clusters in chain order, whether it skips the FAT,
    and the positions of its own entry set in the parent (None: the root)."""

    def __init__(self, clusters, contiguous, set_positions=None):
        self.clusters = clusters
        self.contiguous = contiguous
        self.set_positions = set_positions

    @property
    def is_root(self):
        return self.set_positions is None


class Writer:
    def __init__(self, path):
        self.f = open(path, "r+b")
        b = self.read(0, 512)
        assert b[3:11] == b"EXFAT   ", "not an exFAT volume"
        self.sector_bits, self.spc_bits, self.fat_count = b[108], b[109], b[110]
        self.sector = 1 << self.sector_bits
        self.cs = 1 << (self.sector_bits + self.spc_bits)
        self.length = struct.unpack_from("<Q", b, 72)[0]
        self.fat_off = struct.unpack_from("<I", b, 80)[0] << self.sector_bits
        self.heap = struct.unpack_from("<I", b, 88)[0]
        self.count = struct.unpack_from("<I", b, 92)[0]
        root_first = struct.unpack_from("<I", b, 96)[0]
        self.root = Dir(self.fat_chain(root_first), False)
        self.bitmap_cluster = self.upcase = None
        for pos in self.dir_positions(self.root):
            e = self.read(pos, ENTRY)
            if e[0] == 0x81:
                self.bitmap_cluster = struct.unpack_from("<I", e, 20)[0]
            elif e[0] == 0x82:
                first, size = struct.unpack_from("<IQ", e, 20)
                self.upcase = self.decompress_upcase(self.read(self.cluster_pos(first), size))
        self.bitmap = bytearray(self.read(self.cluster_pos(self.bitmap_cluster), (self.count + 7) // 8))
        self.next_hint = 2

    # --- raw access ---------------------------------------------------------
    def read(self, pos, n):
        self.f.seek(pos)
        return self.f.read(n)

    def write(self, pos, data):
        self.f.seek(pos)
        self.f.write(data)

    def close(self):
        self.write(self.cluster_pos(self.bitmap_cluster), bytes(self.bitmap))
        self.f.close()

    def cluster_pos(self, c):
        return ((c - 2) << (self.sector_bits + self.spc_bits)) + (self.heap << self.sector_bits)

    def fat_get(self, c):
        return struct.unpack("<I", self.read(self.fat_off + 4 * c, 4))[0]

    def fat_set(self, c, value):
        self.write(self.fat_off + 4 * c, struct.pack("<I", value))

    def fat_chain(self, first):
        chain = [first]
        while (n := self.fat_get(chain[-1])) != END:
            chain.append(n)
        return chain

    def used(self, c):
        return self.bitmap[(c - 2) // 8] >> ((c - 2) % 8) & 1

    def mark(self, c, used=True):
        if used:
            self.bitmap[(c - 2) // 8] |= 1 << ((c - 2) % 8)
        else:
            self.bitmap[(c - 2) // 8] &= ~(1 << ((c - 2) % 8)) & 0xFF

    @staticmethod
    def decompress_upcase(raw):
        table = list(range(65536))
        values = struct.unpack(f"<{len(raw) // 2}H", raw)
        i = index = 0
        while i < len(values) and index <= 0xFFFF:
            if values[i] == 0xFFFF and i + 1 < len(values):
                index += values[i + 1]
                i += 2
            else:
                table[index] = values[i]
                index += 1
                i += 1
        return table

    def name_hash(self, units):
        h = 0
        for u in units:
            v = self.upcase[u]
            h = (((h << 15) | (h >> 1)) + (v & 0xFF)) & 0xFFFF
            h = (((h << 15) | (h >> 1)) + (v >> 8)) & 0xFFFF
        return h

    # --- clusters -------------------------------------------------------------
    def alloc(self, n, fragment=False):
        """n free clusters; with fragment, every other free cluster, so the
        chain needs the FAT."""
        got, c, skip = [], self.next_hint, False
        while len(got) < n:
            if c >= self.count + 2:
                raise RuntimeError("volume full")
            if not self.used(c):
                if skip:
                    skip = False
                else:
                    got.append(c)
                    self.mark(c)
                    skip = fragment
            c += 1
        self.next_hint = c
        return got

    def link(self, clusters):
        for a, b in zip(clusters, clusters[1:]):
            self.fat_set(a, b)
        if clusters:
            self.fat_set(clusters[-1], END)

    def write_data(self, clusters, data):
        for i, c in enumerate(clusters):
            piece = data[i * self.cs:(i + 1) * self.cs]
            self.write(self.cluster_pos(c), piece.ljust(self.cs, b"\0") if len(piece) < self.cs else piece)

    # --- directories ----------------------------------------------------------
    def dir_positions(self, d):
        for c in d.clusters:
            base = self.cluster_pos(c)
            for k in range(self.cs // ENTRY):
                yield base + k * ENTRY

    def grow(self, d):
        """One more zeroed cluster at the end of a directory."""
        c = self.alloc(1)[0]
        if d.contiguous and c != d.clusters[-1] + 1:
            self.link(d.clusters)
            d.contiguous = False
        d.clusters.append(c)
        if not d.contiguous:
            self.link(d.clusters)
        self.write(self.cluster_pos(c), b"\0" * self.cs)
        if not d.is_root:
            self.rewrite_stream(d.set_positions, len(d.clusters) * self.cs, d.clusters[0], d.contiguous)

    def find_slots(self, d, n):
        while True:
            run = []
            for pos in self.dir_positions(d):
                if self.read(pos, 1)[0] & 0x80:
                    run = []
                    continue
                run.append(pos)
                if len(run) == n:
                    return run
            self.grow(d)

    def put_entries(self, d, entries):
        """Writes raw 32-byte entries in consecutive free slots; their positions."""
        slots = self.find_slots(d, len(entries))
        for pos, e in zip(slots, entries):
            self.write(pos, e)
        return slots

    def entry_set(self, name, attrib, first, size, contiguous, valid=None, continuations=None,
                  stream_flags=None, extra=(), checksum_delta=0, benign_in_sum=True, stream_type=0xC0):
        units = list(struct.unpack(f"<{len(name.encode('utf-16-le')) // 2}H", name.encode("utf-16-le")))
        names = []
        for i in range(0, len(units), 15):
            part = units[i:i + 15] + [0] * (15 - len(units[i:i + 15]))
            names.append(struct.pack("<BB15H", 0xC1, 0, *part))
        flags = stream_flags if stream_flags is not None else (0x03 if contiguous and size else 0x01)
        stream = struct.pack("<BBBBHHQIIQ", stream_type, flags, 0, len(units), self.name_hash(units), 0,
                             size if valid is None else valid, 0, first, size)
        secondary = [stream] + names + list(extra)
        date, time = exfat_date()
        count = len(secondary) if continuations is None else continuations
        file_entry = bytearray(struct.pack("<BBHHHHHHHHHBBBBB7x", 0x85, count, 0, attrib, 0, time, date, time,
                                           date, time, date, 0, 0, 0, 0, 0))
        summed = secondary if benign_in_sum else [stream] + names
        struct.pack_into("<H", file_entry, 2, (entry_checksum([file_entry] + summed) + checksum_delta) & 0xFFFF)
        return [bytes(file_entry)] + secondary

    def list_sets(self, d):
        """(name, stored name hash) of every file entry set in a directory."""
        positions = list(self.dir_positions(d))
        for i, pos in enumerate(positions):
            e = self.read(pos, ENTRY)
            if e[0] != 0x85:
                continue
            stream = self.read(positions[i + 1], ENTRY)
            length, stored = stream[3], struct.unpack_from("<H", stream, 4)[0]
            raw = b"".join(self.read(positions[i + 2 + k], ENTRY)[2:] for k in range(e[1] - 1))
            yield raw[:2 * length].decode("utf-16-le"), stored

    def rewrite_stream(self, positions, size, first, contiguous):
        entries = [bytearray(self.read(p, ENTRY)) for p in positions]
        entries[1][1] = 0x03 if contiguous and size else 0x01
        struct.pack_into("<Q", entries[1], 8, size)
        struct.pack_into("<I", entries[1], 20, first)
        struct.pack_into("<Q", entries[1], 24, size)
        struct.pack_into("<H", entries[0], 2, entry_checksum(entries))
        for p, e in zip(positions, entries):
            self.write(p, bytes(e))

    def mkdir(self, parent, name, fragment=False):
        c = self.alloc(1)[0]
        self.write(self.cluster_pos(c), b"\0" * self.cs)
        d = Dir([c], True)
        # a FAT-chained directory gets a chain even while it has one cluster
        if fragment:
            d.contiguous = False
            self.link(d.clusters)
        d.set_positions = self.put_entries(parent, self.entry_set(name, 0x10, c, self.cs, d.contiguous))
        return d

    def add_file(self, parent, name, data, fragment=False, **set_options):
        n = (len(data) + self.cs - 1) // self.cs
        clusters = self.alloc(n, fragment=fragment and n > 1)
        contiguous = all(b == a + 1 for a, b in zip(clusters, clusters[1:]))
        if not contiguous:
            self.link(clusters)
        self.write_data(clusters, data)
        first = clusters[0] if clusters else 0
        positions = self.put_entries(parent, self.entry_set(name, 0x20, first, len(data), contiguous, **set_options))
        return positions, clusters

    def delete(self, positions, clusters):
        for p in positions:
            t = self.read(p, 1)[0]
            self.write(p, bytes([t & 0x7F]))
        for c in clusters:
            self.mark(c, used=False)

    def populate(self, staging, trash=(), fragment=False):
        """Copies a tree in (every other file FAT-chained with fragment),
        then deletes the trash paths (relative to staging) and the trash dir."""
        made = {}
        k = 0

        def walk(src, d, rel):
            nonlocal k
            for name in sorted(os.listdir(src)):
                full = os.path.join(src, name)
                r = os.path.join(rel, name) if rel else name
                if os.path.isdir(full):
                    sub = self.mkdir(d, name, fragment=fragment and k % 2 == 1)
                    k += 1
                    made[r] = (sub.set_positions, None, sub)
                    walk(full, sub, r)
                else:
                    with open(full, "rb") as f:
                        data = f.read()
                    positions, clusters = self.add_file(d, name, data, fragment=fragment and k % 2 == 0)
                    k += 1
                    made[r] = (positions, clusters, None)
        walk(staging, self.root, "")
        for rel in trash:
            positions, clusters, _ = made[rel]
            self.delete(positions, clusters)
        dirs = {os.path.dirname(t) for t in trash}
        for rel in dirs:
            if rel:
                positions, _, sub = made[rel]
                self.delete(positions, sub.clusters)
