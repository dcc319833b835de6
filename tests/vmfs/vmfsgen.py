#!/usr/bin/env python3
"""Test-only VMFS volume generator. No formatter exists on Linux, so tests
build volumes from the on-disk layout: volume information at the base (1 MiB,
or 1 MiB into an MBR partition of type 0xFB), filesystem information 2 MiB
into the logical volume (which starts 16 MiB after the base), the four
metadata bitmap files (.fdc.sf bootstrapped from 4 MiB, .fbb.sf, .sbc.sf,
.pbc.sf), a root directory and files in every addressing form.

The generator knows every block it allocates, so it also writes the oracle:
the allocated file blocks to compare after a restore, the content of every
file, and the bitmaps the two imaging modules must produce. For volumes that
the library changed, Reader parses a volume on its own (none of the
library's code) and tells whether the bitmaps account for exactly the blocks
that the tree's inodes use.

CLI: vmfsgen.py NAME OUT.img   (writes OUT.img and OUT.json)
"""
import hashlib
import json
import os
import random
import struct
import sys

MIB = 1 << 20
LV_DATA = 16 * MIB      # logical position 0 lies 16 MiB after the base
ENTRY = 1024            # bitmap entry
INODE = 2048            # inode image (one FDC item)
DIRENT = 140
HEADER = 0x10000        # bitmap file header size: area 0 starts here
SEGMENT = 256 * MIB
HB_POS, HB_SLOTS = 3 * MIB, 2048
HB_FREE, HB_ACTIVE = 0xABCDEF01, 0xABCDEF02

T_DIR, T_FILE, T_LINK, T_META, T_RDM = 2, 3, 4, 5, 6
ZLA_FB, ZLA_SB, ZLA_PB, ZLA_INLINE = 1, 2, 3, 4305
ZLA_FB_THIN, ZLA_SB_THIN, ZLA_PB_THIN = 4302, 4303, 4304
TBZ = 0x20

GENERATOR_REVISION = 3


# --- block ids -------------------------------------------------------------

def fb_id(n, tbz=False):
    return ((n << 6) | (TBZ if tbz else 0) | 1) & 0xFFFFFFFF


def sb_id(n, ipe):
    e, i = divmod(n, ipe)
    return (((e << 6) & 0x0FFFFFC0) | ((i << 28) & 0xFFFFFFFF) | ((i >> 1) & 0x18) | 2)


def pb_id(n, ipe):
    e, i = divmod(n, ipe)
    return ((e << 6) & 0x0FFFFFC0) | ((i << 28) & 0xFFFFFFFF) | 3


def fd_id(n, ipe):
    e, i = divmod(n, ipe)
    return ((e << 6) & 0x003FFFC0) | ((i << 22) & 0xFFFFFFFF) | 4


# --- volume variants ---------------------------------------------------------

VARIANTS = {
    # name: version, block size, file blocks, partition start sector (None:
    # volume at 1 MiB of the device), FBB readable only in area 0
    "v5-1m": dict(version=5, bs=MIB, fbb_items=64),
    "v3-8m": dict(version=3, bs=8 * MIB, fbb_items=56),
    "v3-2m": dict(version=3, bs=2 * MIB, fbb_items=56),
    "v5-mbr": dict(version=5, bs=MIB, fbb_items=56, mbr_start=2048),
    "v3-mbr63": dict(version=3, bs=MIB, fbb_items=56, mbr_start=63),
    "v5-damaged": dict(version=5, bs=MIB, fbb_items=64, fbb_short=True),
    "v3-512k": dict(version=3, bs=512 * 1024, fbb_items=56),
    # clean volumes for the library's writing half: no deliberately
    # inconsistent inodes, and room past the first FBB area
    "w3-1m": dict(version=3, bs=MIB, fbb_items=72, clean=True, fdc_items=192),
    "w3-8m": dict(version=3, bs=8 * MIB, fbb_items=56, clean=True, fdc_items=192),
    "w3-2m": dict(version=3, bs=2 * MIB, fbb_items=56, clean=True, fdc_items=96),
    # a directory whose entries end a few bytes before its file block does:
    # the next entry needs a second block
    "w3-bigdir": dict(version=3, bs=MIB, fbb_items=72, clean=True, fdc_items=192, full_dir=True),
}


class Bitmap:
    """One metadata bitmap file: header, areas of entries then items."""

    def __init__(self, name, magic, ipe, epa, item_size, total):
        self.name, self.magic = name, magic
        self.ipe, self.epa, self.item_size, self.total = ipe, epa, item_size, total
        self.area_items = ipe * epa
        self.area_size = epa * ENTRY + self.area_items * item_size
        self.area_count = -(-total // self.area_items)
        self.size = HEADER + self.area_count * self.area_size
        self.allocated = set()
        self.taken = set()
        self.items = {}
        self.next_free = 0

    def entry_offset(self, n):
        a, r = divmod(n, self.area_items)
        return a * self.area_size + HEADER + (r // self.ipe) * ENTRY

    def item_offset(self, n):
        a, r = divmod(n, self.area_items)
        return a * self.area_size + HEADER + self.epa * ENTRY + r * self.item_size

    def take(self, n=None):
        """Allocates item n (default: the lowest never taken). An item freed
        again by the generator is never handed out twice."""
        if n is None:
            while self.next_free in self.taken:
                self.next_free += 1
            n = self.next_free
        assert n < self.total and n not in self.taken, (self.name, n)
        self.allocated.add(n)
        self.taken.add(n)
        return n

    def serialize(self, lv_pos_of, truncate_areas=None):
        """The file bytes; lv_pos_of(offset) gives an offset's LV position
        (for the metadata headers)."""
        buf = bytearray(self.size)
        struct.pack_into("<7I", buf, 0, self.ipe, self.epa, HEADER, self.item_size, self.area_size, self.total,
                         self.area_count)
        for e in range(-(-self.total // self.ipe)):
            first = e * self.ipe
            count = min(self.ipe, self.total - first)
            bits = bytearray(496)
            free = 0
            ffree = None
            for i in range(count):
                if first + i not in self.allocated:
                    bits[i >> 3] |= 1 << (i & 7)
                    free += 1
                    if ffree is None:
                        ffree = i
            off = self.entry_offset(first)
            struct.pack_into("<IQ", buf, off, self.magic, lv_pos_of(off))
            struct.pack_into("<IIII", buf, off + 512, e, count, free, ffree or 0)
            buf[off + 528:off + 1024] = bits
        for n, data in self.items.items():
            off = self.item_offset(n)
            buf[off:off + len(data)] = data
        if truncate_areas is not None:
            del buf[HEADER + truncate_areas * self.area_size:]
        return buf


class Inode:
    def __init__(self, fd, record, type_, zla, blk_size, size=0, nlink=1, mode=0o644):
        self.fd, self.record, self.type, self.zla = fd, record, type_, zla
        self.blk_size, self.size, self.nlink, self.mode = blk_size, size, nlink, mode
        self.blocks = []        # content ids (forms 1-3)
        self.inline = b""       # content bytes (form 4305)
        self.rdm = 0
        self.blk_count = 0


class Volume:
    def __init__(self, name, version, bs, fbb_items, mbr_start=None, fbb_short=False, clean=False, fdc_items=64,
                 full_dir=False):
        self.name, self.version, self.bs, self.n_fb = name, version, bs, fbb_items
        self.clean, self.full_dir = clean, full_dir
        self.orphan_fd = self.leaked_fb = None
        self.rng = random.Random(f"vmfs:{name}:{GENERATOR_REVISION}")
        self.base = MIB + (mbr_start or 0) * 512
        self.mbr_start = mbr_start
        self.data_offset = self.base + LV_DATA
        self.fbb_short = fbb_short
        self.sb_size = 4096 if version == 5 else 8192
        self.fdc = Bitmap(".fdc.sf", 0x10C00005, 16, 2, INODE, fdc_items)
        # three entries per area: area 0 covers file blocks 0-47, the rest lies
        # in area 1 (unreadable in the damaged variant)
        self.fbb = Bitmap(".fbb.sf", 0x10C00002, 16, 3, 0, fbb_items)
        self.sbc = Bitmap(".sbc.sf", 0x10C00003, 64, 2, self.sb_size, 256)
        self.pbc = Bitmap(".pbc.sf", 0x10C00004, 16, 2, 4096, 64)
        self.ptrs = 4096 // 4
        self.fb_data = {}       # FB number -> bytes written at its start
        self.fb_owner_size = {}  # FB number -> bytes of it that belong to a file
        self.tbz_fbs = set()
        self.inodes = {}        # FD global item -> Inode
        self.dirs = {}          # path -> list of (name, inode)
        self.files = {}         # path -> expected checks
        self.links = {}
        self.record = 0
        self.path_fd = {"/": 0}
        self.unreadable_fb = set()

    # --- allocation ----------------------------------------------------------

    def fb_take(self, n=None):
        return self.fbb.take(n)

    def fb_pool(self, low, high):
        """A free FB in [low, high), chosen at random: user data is scattered
        between free blocks."""
        free = [n for n in range(low, high) if n not in self.fbb.taken]
        return self.fb_take(self.rng.choice(free))

    def new_inode(self, type_, zla, blk_size, fd=None, **kw):
        n = self.fdc.take(fd)
        self.record += 1
        ino = Inode(n, self.record, type_, zla, blk_size, **kw)
        self.inodes[n] = ino
        return ino

    def fd_of(self, ino):
        return fd_id(ino.fd, self.fdc.ipe)

    # --- content -----------------------------------------------------------------

    def put_fb(self, n, data, owned=None):
        assert len(data) <= self.bs
        self.fb_data[n] = bytes(data)
        self.fb_owner_size[n] = len(data) if owned is None else owned

    def data(self, size):
        """Seeded bytes; above 1 MiB random runs every 256 KiB and at the
        end, so that every part of a large block is recognisable."""
        if size <= MIB:
            return self.rng.randbytes(size)
        out = bytearray(size)
        for off in range(0, size, 256 * 1024):
            out[off:off + 4096] = self.rng.randbytes(min(4096, size - off))
        out[size - 4096:] = self.rng.randbytes(4096)
        return bytes(out)

    def fb_file(self, path, size, zla=ZLA_FB, layout=None, high=False):
        """A file of direct file blocks. layout: per block 'd' data, 'h'
        hole, 'z' to-be-zeroed block (holds stale bytes, reads as zeros)."""
        nblocks = -(-size // self.bs)
        layout = layout or "d" * nblocks
        ino = self.new_inode(T_FILE, zla, self.bs, size=size)
        expect = bytearray()
        lo, hi = (self.fbb.area_items, self.n_fb) if high else (self.first_user_fb, self.fbb.area_items)
        for k, kind in enumerate(layout):
            part = min(self.bs, size - k * self.bs)
            if kind == "h":
                ino.blocks.append(0)
                expect += bytes(part)
                continue
            n = self.fb_pool(lo, hi)
            ino.blk_count += 1
            if kind == "z":
                self.put_fb(n, self.data(part), owned=0)
                self.tbz_fbs.add(n)
                ino.blocks.append(fb_id(n, tbz=True))
                expect += bytes(part)
            else:
                chunk = self.data(part)
                self.put_fb(n, chunk)
                ino.blocks.append(fb_id(n))
                expect += chunk
        self.add_file(path, ino, bytes(expect))
        return ino

    def sb_file(self, path, size, zla=ZLA_SB, layout=None, type_=T_FILE, content=None):
        nsb = -(-size // self.sb_size)
        layout = layout or "d" * nsb
        ino = self.new_inode(type_, zla, self.sb_size, size=size)
        content = content if content is not None else None
        expect = bytearray()
        for k, kind in enumerate(layout):
            part = min(self.sb_size, size - k * self.sb_size)
            if kind == "h":
                ino.blocks.append(0)
                expect += bytes(part)
                continue
            # spread over items whose high bits need bits 3-4 of the id
            n = self.sbc.take(self.rng.choice([i for i in range(self.sbc.total) if i not in self.sbc.taken]))
            chunk = content[k * self.sb_size:k * self.sb_size + part] if content is not None else self.data(part)
            self.sbc.items[n] = chunk + self.data(self.sb_size - part)
            ino.blocks.append(sb_id(n, self.sbc.ipe))
            ino.blk_count += 1
            expect += chunk
        if type_ == T_FILE:
            self.add_file(path, ino, bytes(expect))
        return ino

    def pb_file(self, path, size, pointers, zla=ZLA_PB, blk_size=None, top=None, two_level=None):
        """A file addressed through pointer blocks. pointers: {block index:
        'd' | 'z'}; other indexes are holes. Returns the inode and a list of
        (offset, bytes) regions with data."""
        bs = blk_size or self.bs
        ino = self.new_inode(T_FILE, zla, bs, size=size)
        pbs = {}

        def pb_for(key):
            if key not in pbs:
                pbs[key] = (self.pbc.take(), [0] * self.ptrs)
            return pbs[key]

        regions = []
        for k, kind in sorted(pointers.items()):
            n = self.fb_pool(self.first_user_fb, self.fbb.area_items)
            part = min(bs, size - k * bs)
            ino.blk_count += 1
            if two_level:
                t, r = divmod(k, self.ptrs * self.ptrs)
                mid, low = divmod(r, self.ptrs)
                pb1, ptrs1 = pb_for(("top", t))
                pb2, ptrs2 = pb_for(("mid", t, mid))
                ptrs1[mid] = pb_id(pb2, self.pbc.ipe)
                slot_ptrs, slot = ptrs2, low
            else:
                t, low = divmod(k, self.ptrs)
                pb1, slot_ptrs = pb_for(("top", t))
                slot = low
            if kind == "z":
                self.put_fb(n, self.data(part), owned=0)
                self.tbz_fbs.add(n)
                slot_ptrs[slot] = fb_id(n, tbz=True)
            else:
                chunk = self.data(part)
                self.put_fb(n, chunk)
                slot_ptrs[slot] = fb_id(n)
                regions.append((k * bs, chunk))
        tops = {}
        for key, (item, ptrs) in pbs.items():
            self.pbc.items[item] = struct.pack(f"<{self.ptrs}I", *ptrs)
            if key[0] == "top":
                tops[key[1]] = pb_id(item, self.pbc.ipe)
        ino.blocks = [tops.get(t, 0) for t in range(max(tops) + 1)]
        return ino, regions

    def add_file(self, path, ino, content):
        self.link(path, ino)
        self.files[path] = {"size": len(content), "checks": [[0, len(content), sha(content)]]}

    def link(self, path, ino):
        self.path_fd[path] = ino.fd
        parent, name = os.path.split(path)
        self.dirs[parent or "/"].append((name, ino))

    def mkdir(self, path, parent_ino):
        ino = self.new_inode(T_DIR, ZLA_FB, self.bs, mode=0o755)
        self.dirs[path] = [(".", ino), ("..", parent_ino)]
        if path != "/":
            self.link(path, ino)
        return ino

    def symlink(self, path, target, form="inline"):
        data = target.encode()
        if form == "inline":
            ino = self.new_inode(T_LINK, ZLA_INLINE, self.bs, size=len(data), mode=0o777)
            ino.inline = data
        else:
            ino = self.sb_file(path, len(data), type_=T_LINK, content=data)
            ino.mode = 0o777
        self.link(path, ino)
        self.links[path] = target
        return ino

    # --- the volume ------------------------------------------------------------

    def build(self):
        bs = self.bs
        fdc_base = max(1, 4 * MIB // bs)
        # Metadata inodes first: the root is FD 0 (block id 4).
        root = self.mkdir("/", None)
        self.dirs["/"][1] = ("..", root)
        self.meta = {}
        for name in (".fdc.sf", ".fbb.sf", ".sbc.sf", ".pbc.sf", ".vh.sf"):
            self.meta[name] = self.new_inode(T_META, ZLA_FB, bs, mode=0o400)
        # .vh.sf: the blocks before the FDC (filesystem information, heartbeat)
        vh = self.meta[".vh.sf"]
        for n in range(fdc_base):
            self.fb_take(n)
            vh.blocks.append(fb_id(n))
        vh.size = fdc_base * bs
        # the FDC must start at its fixed block
        nxt = fdc_base
        self.meta_fbs = {}
        for bm in (self.fdc, self.fbb, self.sbc, self.pbc):
            count = -(-bm.size // bs)
            self.meta_fbs[bm.name] = list(range(nxt, nxt + count))
            for n in self.meta_fbs[bm.name]:
                self.fb_take(n)
            nxt += count
        self.root_fb = self.fb_take(nxt)
        self.first_user_fb = nxt + 1
        assert self.first_user_fb < 24, "metadata does not fit before the user blocks"
        for name in (".fdc.sf", ".fbb.sf", ".sbc.sf", ".pbc.sf", ".vh.sf"):
            self.link("/" + name, self.meta[name])

        self.user_files(root)
        self.finish_dirs()
        self.write_inodes()
        return self

    def user_files(self, root):
        bs, sb = self.bs, self.sb_size
        self.fb_file("/direct.bin", 2 * bs + bs // 2)
        self.fb_file("/sparse.bin", 3 * bs + bs // 3, layout="dhzd")
        self.sb_file("/small.txt", 2 * sb + 700)
        self.sb_file("/holey-sub.bin", 3 * sb, layout="hdd")
        self.fb_file("/thin-fb.bin", bs + 1000, zla=ZLA_FB_THIN)
        self.sb_file("/thin-sb.txt", sb + 10, zla=ZLA_SB_THIN)
        ino = self.new_inode(T_FILE, ZLA_INLINE, bs, size=300)
        ino.inline = self.data(300)
        self.add_file("/inline.txt", ino, ino.inline)
        # pointer blocks: blocks 0-2 and 4 with data, 3 a hole, 5 to be zeroed
        size = 5 * bs + bs // 2
        ino, regions = self.pb_file("/pointers.bin", size, {0: "d", 1: "d", 2: "d", 4: "d", 5: "z"})
        self.add_regions("/pointers.bin", ino, size, regions, whole=True)
        ino, regions = self.pb_file("/thin-pb.bin", bs + 5, {0: "d", 1: "d"}, zla=ZLA_PB_THIN)
        self.add_regions("/thin-pb.bin", ino, bs + 5, regions, whole=True)
        # a second top-level pointer block (content[1]) after a hole in content[0]
        size = (self.ptrs + 1) * bs + bs // 2
        ino, regions = self.pb_file("/far.bin", size, {self.ptrs: "d", self.ptrs + 1: "d"})
        self.add_regions("/far.bin", ino, size, regions, hole_check=(0, 65536))
        if bs == MIB:
            # files of 1 MiB blocks above 256 GiB use two levels of pointer blocks
            size = 300 << 30
            ks = {self.ptrs: "d", self.ptrs * 256 + 5: "d"}
            ino, regions = self.pb_file("/two-level.bin", size, ks, blk_size=MIB, two_level=True)
            self.add_regions("/two-level.bin", ino, size, regions, hole_check=(5 * MIB, 65536))
        # blocks past the first FBB area (unreadable in the damaged variant)
        self.fb_file("/beyond.bin", 2 * bs, high=True)
        rdm = self.new_inode(T_RDM, ZLA_FB, bs, size=bs)
        rdm.rdm = 0x12345678
        self.link("/rdm.vmdk", rdm)
        # directories: a in a sub-block, b in a file block, many names
        a = self.mkdir("/a", root)
        b = self.mkdir("/a/b", a)
        self.sb_file("/a/b/c.txt", 900)
        self.files["/a/b/c.txt"]["dir"] = "/a/b"
        many = self.mkdir("/many", root)
        shared = self.sb_file("/many/f000", 64)
        shared.nlink = 120
        for i in range(1, 120):
            self.link(f"/many/f{i:03d}", shared)
            self.files[f"/many/f{i:03d}"] = self.files["/many/f000"]
        # symbolic links
        self.symlink("/link-to-b", "a/b")
        self.symlink("/abs-link", "/a/b/c.txt")
        self.symlink("/a/up", "../direct.bin")
        self.symlink("/a/sub-link", "b/c.txt", form="sb")
        self.symlink("/loop", "loop")
        self.symlink("/loop-a", "loop-b")
        self.symlink("/loop-b", "loop-a")
        if self.full_dir:
            self.full_directory(root)
        if not self.clean:
            self.damaged_inodes()

    def full_directory(self, root):
        """/big: as many entries as one file block holds (names of one
        hard-linked file)."""
        self.mkdir("/big", root)
        names = self.bs // DIRENT - 2
        shared = self.sb_file("/big/f0000", 32)
        shared.nlink = names
        for i in range(1, names):
            self.link(f"/big/f{i:04d}", shared)

    def damaged_inodes(self):
        bs = self.bs
        # an inode whose descriptor the FDC calls free, still linked
        orphan = self.sb_file("/orphan-fd.txt", 500)
        self.fdc.allocated.discard(orphan.fd)
        self.orphan_fd = orphan.fd
        # a deleted inode (link count 0) whose blocks were never freed
        leaked = self.new_inode(T_FILE, ZLA_FB, bs, size=bs, nlink=0)
        n = self.fb_pool(self.first_user_fb, self.fbb.area_items)
        self.put_fb(n, self.data(bs))
        leaked.blocks = [fb_id(n)]
        leaked.blk_count = 1
        self.leaked_fb = n
        # a deleted inode whose blocks and descriptor are free again
        gone = self.new_inode(T_FILE, ZLA_FB, bs, size=bs, nlink=0)
        self.fdc.allocated.discard(gone.fd)
        gone.blocks = [fb_id(self.first_user_fb + 1)]

    def add_regions(self, path, ino, size, regions, whole=False, hole_check=None):
        self.link(path, ino)
        if whole:
            content = bytearray(size)
            for off, chunk in regions:
                content[off:off + len(chunk)] = chunk
            checks = [[0, size, sha(bytes(content))]]
        else:
            checks = [[off, len(chunk), sha(chunk)] for off, chunk in regions]
        if hole_check:
            checks.append([hole_check[0], hole_check[1], sha(bytes(hole_check[1]))])
        self.files[path] = {"size": size, "checks": checks}

    def finish_dirs(self):
        """Directory contents: the root in its reserved file block, /a in a
        sub-block, the rest in file blocks."""
        for path, entries in self.dirs.items():
            ino = entries[0][1]
            raw = b"".join(struct.pack("<III", e.type, self.fd_of(e), e.record) + name.encode().ljust(128, b"\0")
                           for name, e in entries)
            ino.size = len(raw)
            if path == "/":
                self.put_fb(self.root_fb, raw)
                ino.blocks = [fb_id(self.root_fb)]
                ino.blk_count = 1
            elif path == "/a":
                assert len(raw) <= self.sb_size
                n = self.sbc.take()
                self.sbc.items[n] = raw
                ino.zla, ino.blk_size = ZLA_SB, self.sb_size
                ino.blocks = [sb_id(n, self.sbc.ipe)]
                ino.blk_count = 1
            else:
                n = self.fb_pool(self.first_user_fb, self.fbb.area_items)
                self.put_fb(n, raw)
                ino.blocks = [fb_id(n)]
                ino.blk_count = 1
            self.dirs[path] = [name for name, _ in entries]

    def inode_bytes(self, ino):
        buf = bytearray(INODE)
        struct.pack_into("<IQ", buf, 0, 0x10C00001, self.fdc_item_lv(ino.fd))
        full = {T_DIR: 0x4000, T_LINK: 0xA000}.get(ino.type, 0x8000)
        struct.pack_into("<IIIIIQQQIIIIIIIII", buf, 512, self.fd_of(ino), ino.record, ino.nlink, ino.type, 0,
                         ino.size, ino.blk_size, ino.blk_count, 1700000000, 1700000000, 1700000000, 0, 0, ino.mode,
                         ino.zla, 0, 0)
        if ino.type == T_RDM:
            struct.pack_into("<I", buf, 1024, ino.rdm)
        elif ino.zla == ZLA_INLINE:
            buf[1024:1024 + len(ino.inline)] = ino.inline
        else:
            struct.pack_into(f"<{len(ino.blocks)}I", buf, 1024, *ino.blocks)
        assert full
        return bytes(buf)

    def meta_lv(self, bm, off):
        fbs = self.meta_fbs[bm.name]
        return fbs[off // self.bs] * self.bs + off % self.bs

    def fdc_item_lv(self, n):
        return self.meta_lv(self.fdc, self.fdc.item_offset(n))

    def write_inodes(self):
        for bm in (self.fdc, self.fbb, self.sbc, self.pbc):
            ino = self.meta[bm.name]
            ino.size = bm.size
            ino.blocks = [fb_id(n) for n in self.meta_fbs[bm.name]]
            ino.blk_count = len(ino.blocks)
        self.meta[".vh.sf"].blk_count = len(self.meta[".vh.sf"].blocks)
        for n, ino in self.inodes.items():
            self.fdc.items[n] = self.inode_bytes(ino)

    # --- bytes on the device ------------------------------------------------------

    def write(self, path):
        bs = self.bs
        size = self.data_offset + self.n_fb * bs
        lvm_uuid = bytes(self.rng.randbytes(16))
        with open(path, "wb") as f:
            f.truncate(size)

            def at(off, data):
                f.seek(off)
                f.write(data)

            def lv(pos, data):
                at(self.data_offset + pos, data)

            if self.mbr_start is not None:
                mbr = bytearray(self.rng.randbytes(446)) + bytes(66)
                # the first entry is another type; the volume is the second
                struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\0\0\0", 0x83, b"\0\0\0", 1, 8)
                struct.pack_into("<B3sB3sII", mbr, 462, 0, b"\0\0\0", 0xFB, b"\0\0\0", self.mbr_start,
                                 (size - self.mbr_start * 512) // 512)
                mbr[510:512] = b"\x55\xaa"
                at(0, mbr)
            # stale bytes before the volume that no module needs
            at(4096, self.rng.randbytes(4096))
            vi = bytearray(1024)
            segments = -(-self.n_fb * bs // SEGMENT)
            struct.pack_into("<II", vi, 0, 0xC001D00D, self.version)
            vi[0x0E] = 0
            vi[0x12:0x12 + 8] = b"qv-test\0"
            vi[0x82:0x92] = self.rng.randbytes(16)
            struct.pack_into("<QQ", vi, 0x200, 0x1111, 0x2222)
            vi[0x254:0x264] = lvm_uuid
            struct.pack_into("<II", vi, 0x274, segments, 0)
            struct.pack_into("<I", vi, 0x280, segments - 1)
            struct.pack_into("<I", vi, 0x290, 1)
            at(self.base, vi)
            # stale bytes in the 16 MiB ahead of the data, outside what is read
            at(self.base + 4 * MIB, self.rng.randbytes(4096))
            # file blocks: stale bytes in free ones, file data in used ones
            for n in range(self.n_fb):
                if n in self.fb_data:
                    data = self.fb_data[n]
                    lv(n * bs, data)
                    owned = self.fb_owner_size[n]
                    # slack after a file's end holds stale bytes too
                    if owned < bs:
                        tail = min(4096, bs - max(owned, len(data)))
                        if tail > 0:
                            lv(n * bs + bs - tail, self.rng.randbytes(tail))
                elif n not in self.fbb.allocated:
                    lv(n * bs, self.rng.randbytes(4096))
                    lv(n * bs + bs - 4096, self.rng.randbytes(4096))
            # metadata files in their blocks; the FBB first, since a shortened
            # FBB changes its inode, which lives in the FDC
            for bm in (self.fbb, self.fdc, self.sbc, self.pbc):
                trunc = 1 if (bm is self.fbb and self.fbb_short) else None
                raw = bm.serialize(lambda off, bm=bm: self.meta_lv(bm, off), trunc)
                if trunc is not None:
                    self.meta[bm.name].size = len(raw)
                    self.fdc.items[self.meta[bm.name].fd] = self.inode_bytes(self.meta[bm.name])
                for k, n in enumerate(self.meta_fbs[bm.name]):
                    lv(n * bs, raw[k * bs:(k + 1) * bs])
            # filesystem information and free heartbeat slots, all of them as
            # a formatter leaves them
            fsi = bytearray(512)
            struct.pack_into("<IIB", fsi, 0, 0x2FABF15E, 0x00050000 if self.version == 5 else 0x00030000,
                             self.version)
            fsi[0x09:0x19] = self.rng.randbytes(16)
            fsi[0x1D:0x1D + 8] = b"qv-test\0"
            struct.pack_into("<QI", fsi, 0xA1, bs, 1700000000)
            fsi[0xB1:0xC1] = lvm_uuid
            lv(2 * MIB, fsi)
            hb = bytearray(512 * HB_SLOTS)
            for k in range(HB_SLOTS):
                struct.pack_into("<IQ", hb, k * 512, 0xABCDEF01, 3 * MIB + k * 512)
            lv(3 * MIB, hb)
        if self.fbb_short:
            self.unreadable_fb = set(range(self.fbb.area_items, self.n_fb))

    # --- the oracle ----------------------------------------------------------------------

    def blocks_of(self, pos, length):
        bs = self.bs
        return range(pos // bs, (pos + max(length, 1) - 1) // bs + 1)

    def fb_blocks(self, n):
        return self.blocks_of(self.data_offset + n * self.bs, self.bs)

    def expected(self):
        bs = self.bs
        total = -(-(self.data_offset + self.n_fb * bs) // bs)
        readable_fbb = {n for n in self.fbb.allocated if n not in self.unreadable_fb}
        # the VMFS module: everything before file block 0, then each block
        # that is allocated or whose status cannot be read
        head = -(-self.data_offset // bs)
        vmfs = set(range(head))
        for n in range(self.n_fb):
            if n in readable_fbb or n in self.unreadable_fb:
                vmfs.update(self.fb_blocks(n))
        live = {n for n, ino in self.inodes.items() if ino.nlink > 0}
        # the VMFS 5 module: the volume's first three MiB, the partition
        # table, allocated items of the bitmaps at their item places, file
        # blocks on the device, and blocks of live inodes whose status cannot
        # be read
        v5 = {(self.base + k * MIB) // bs for k in range(3)}
        if self.mbr_start is not None:
            v5.add(0)
        for bm in (self.sbc, self.pbc):
            for n in bm.allocated:
                v5.update(self.blocks_of(bm.item_offset(n), bm.item_size))
        # inodes are marked by the inode scan only: live and allocated
        for n in self.fdc.allocated & live:
            v5.update(self.blocks_of(self.fdc.item_offset(n), self.fdc.item_size))
        for n in readable_fbb:
            v5.update(self.fb_blocks(n))
        for ino in self.inodes.values():
            if ino.nlink == 0:
                continue
            for fid in self.walk_ids(ino):
                if fid & 7 == 1 and (fid >> 6) in self.unreadable_fb:
                    v5.update(self.fb_blocks(fid >> 6))
        used_fbb = len(readable_fbb)
        counts = sum(len(bm.allocated) for bm in (self.sbc, self.pbc, self.fdc)) + used_fbb
        return {
            "totalblock": total,
            "device_size": self.data_offset + self.n_fb * bs,
            "vmfsclone": {"blocks": sorted(vmfs), "superBlockUsedBlocks": head + used_fbb},
            "vmfs5clone": {"blocks": sorted(v5), "superBlockUsedBlocks": counts},
        }

    def walk_ids(self, ino):
        """Block ids a live inode addresses (direct ids, pointer blocks and
        their pointers; nothing for inline data)."""
        if ino.type == T_RDM or ino.zla == ZLA_INLINE:
            return []
        ids = [i for i in ino.blocks if i]
        if ino.zla in (ZLA_PB, ZLA_PB_THIN):
            for top in list(ids):
                e, i = (top >> 6) & 0x3FFFFF, top >> 28
                raw = self.pbc.items.get(e * self.pbc.ipe + i, b"")
                ids += [p for p in struct.unpack(f"<{len(raw) // 4}I", raw) if p]
        return ids

    def manifest(self, image):
        exp = self.expected()
        return {
            "name": self.name, "version": self.version, "block_size": self.bs, "base": self.base,
            "data_offset": self.data_offset, "fbb_items": self.n_fb, "image": image,
            "image_size": self.data_offset + self.n_fb * self.bs,
            "mbr": self.mbr_start is not None,
            "allocated_fbs": sorted(self.fbb.allocated), "tbz_fbs": sorted(self.tbz_fbs),
            "unreadable_fbs": sorted(self.unreadable_fb), "leaked_fb": self.leaked_fb,
            "files": self.files, "dirs": self.dirs, "links": self.links,
            "ids": {"root": 4, "orphan_fd": None if self.orphan_fd is None else fd_id(self.orphan_fd, self.fdc.ipe)},
            # device offsets for tests that damage a copy on purpose
            "fsinfo_offset": self.data_offset + 2 * MIB,
            "meta_offsets": {bm.name: self.data_offset + self.meta_fbs[bm.name][0] * self.bs
                             for bm in (self.fdc, self.fbb, self.sbc, self.pbc)},
            "entry_offsets": {bm.name: [self.data_offset + self.meta_lv(bm, bm.entry_offset(e * bm.ipe))
                                        for e in range(-(-bm.total // bm.ipe))]
                              for bm in (self.fdc, self.fbb, self.sbc, self.pbc)},
            "inode_offsets": {p: self.data_offset + self.fdc_item_lv(fd) for p, fd in self.path_fd.items()},
            "expected": exp,
        }


# --- an independent reader ---------------------------------------------------------

class VolumeError(Exception):
    pass


def decode_id(bid):
    """(type, entry, item, tbz) of a block id."""
    t = bid & 7
    if t == 1:
        return t, 0, bid >> 6, bool(bid & TBZ)
    if t == 2:
        return t, (bid >> 6) & 0x3FFFFF, (((bid >> 3) & 3) << 4) | (bid >> 28), False
    if t == 3:
        return t, (bid >> 6) & 0x3FFFFF, bid >> 28, False
    if t == 4:
        return t, (bid >> 6) & 0xFFFF, bid >> 22, False
    return t, 0, 0, False


class ReadBitmap:
    """A metadata bitmap file read through its inode."""

    def __init__(self, reader, name, ino):
        self.reader, self.name, self.ino = reader, name, ino
        hdr = reader.read(ino, 0, 28)
        (self.ipe, self.epa, self.header, self.item_size, self.area_size, self.total,
         self.area_count) = struct.unpack("<7I", hdr)
        if not self.ipe or not self.epa:
            raise VolumeError(f"{name}: bad header")

    def entry_offset(self, index):
        a, r = divmod(index, self.epa)
        return a * self.area_size + self.header + r * ENTRY

    def item_offset(self, n):
        g = self.ipe * self.epa
        a, r = divmod(n, g)
        return a * self.area_size + self.header + self.epa * ENTRY + r * self.item_size

    def item(self, entry, item):
        return self.reader.read(self.ino, self.item_offset(entry * self.ipe + item), self.item_size)

    def entries(self):
        """(index, fields) of every entry that holds items."""
        for index in range(-(-self.total // self.ipe)):
            raw = self.reader.read(self.ino, self.entry_offset(index), ENTRY)
            magic, pos, hb_pos, hb_seq, obj_seq, lock = struct.unpack_from("<IQQQQI", raw, 0)
            eid, count, free, ffree = struct.unpack_from("<IIII", raw, 512)
            yield index, dict(magic=magic, pos=pos, lock=lock, obj_seq=obj_seq, uuid=raw[40:56], id=eid,
                              count=count, free=free, ffree=ffree, bits=raw[528:1024])


class Reader:
    """Parses a VMFS volume image with none of the library's code: the
    oracle for volumes that the library changed."""

    def __init__(self, path):
        self.f = open(path, "rb")
        mbr = self.pread(0, 512)
        self.base = MIB
        if mbr[510:512] == b"\x55\xaa":
            for at in (446, 462, 478, 494):
                if mbr[at + 4] == 0xFB:
                    self.base += 512 * struct.unpack_from("<I", mbr, at + 8)[0]
                    break
        magic, self.version = struct.unpack("<II", self.pread(self.base, 8))
        if magic != 0xC001D00D:
            raise VolumeError("no volume information")
        self.data = self.base + LV_DATA
        fsi = self.lv(2 * MIB, 512)
        if struct.unpack_from("<I", fsi, 0)[0] != 0x2FABF15E:
            raise VolumeError("no filesystem information")
        self.bs = struct.unpack_from("<Q", fsi, 0xA1)[0]
        # the FDC's first block holds its header and the first inodes
        boot = dict(type=T_META, zla=ZLA_FB, size=self.bs, blk_size=self.bs, blocks=[fb_id(max(1, 4 * MIB // self.bs))])
        self.fdc = ReadBitmap(self, ".fdc.sf", boot)
        root = self.inode(4)
        names = {name: bid for name, _, bid in self.dir_entries(root)}
        self.fdc = ReadBitmap(self, ".fdc.sf", self.inode(names[".fdc.sf"]))
        self.fbb = ReadBitmap(self, ".fbb.sf", self.inode(names[".fbb.sf"]))
        self.sbc = ReadBitmap(self, ".sbc.sf", self.inode(names[".sbc.sf"]))
        self.pbc = ReadBitmap(self, ".pbc.sf", self.inode(names[".pbc.sf"]))
        self.bitmaps = {1: self.fbb, 2: self.sbc, 3: self.pbc, 4: self.fdc}

    def close(self):
        self.f.close()

    def pread(self, off, n):
        self.f.seek(off)
        data = self.f.read(n)
        if len(data) != n:
            raise VolumeError(f"short read at {off}")
        return data

    def lv(self, pos, n):
        return self.pread(self.data + pos, n)

    # --- inodes and files ----------------------------------------------------

    def inode_lv(self, bid):
        t, e, i, _ = decode_id(bid)
        if t != 4:
            raise VolumeError(f"0x{bid:08x} is no inode id")
        return self.file_lv(self.fdc.ino, self.fdc.item_offset(e * self.fdc.ipe + i))

    def inode(self, bid):
        t, e, i, _ = decode_id(bid)
        if t != 4:
            raise VolumeError(f"0x{bid:08x} is no inode id")
        raw = self.read(self.fdc.ino, self.fdc.item_offset(e * self.fdc.ipe + i), INODE)
        magic, pos, hb_pos, hb_seq, obj_seq, lock = struct.unpack_from("<IQQQQI", raw, 0)
        if magic != 0x10C00001:
            raise VolumeError(f"inode 0x{bid:08x}: magic 0x{magic:08x}")
        (iid, record, nlink, type_, _flags, size, blk_size, blk_count, mtime, ctime, atime, uid, gid, mode, zla,
         tbz) = struct.unpack_from("<IIIIIQQQIIIIIIII", raw, 512)
        content = raw[1024:2048]
        # past the header's fields and past the inode's own: nothing is kept there
        unused = any(raw[64:512]) or any(raw[592:1024])
        return dict(bid=bid, pos=pos, lock=lock, obj_seq=obj_seq, id=iid, record=record, nlink=nlink, type=type_,
                    size=size, blk_size=blk_size, blk_count=blk_count, mode=mode, zla=zla, tbz=tbz,
                    blocks=list(struct.unpack("<256I", content)), inline=content, unused_bytes=unused)

    def ptrs(self, pb):
        t, e, i, _ = decode_id(pb)
        if t != 3:
            raise VolumeError(f"0x{pb:08x} is no pointer block")
        raw = self.pbc.item(e, i)
        return list(struct.unpack(f"<{len(raw) // 4}I", raw))

    def two_levels(self, ino):
        return ino["zla"] in (ZLA_PB, ZLA_PB_THIN) and ino["blk_size"] == MIB and ino["size"] > 0x4000000000

    def map(self, ino, pos):
        bs = ino["blk_size"]
        k = pos // bs
        if ino["zla"] in (ZLA_FB, ZLA_SB, ZLA_FB_THIN, ZLA_SB_THIN):
            return ino["blocks"][k]
        if ino["zla"] in (ZLA_PB, ZLA_PB_THIN):
            n = self.pbc.item_size // 4
            if self.two_levels(ino):
                top = ino["blocks"][k // (n * n)]
                if not top:
                    return 0
                mid = self.ptrs(top)[(k % (n * n)) // n]
                return self.ptrs(mid)[k % n] if mid else 0
            top = ino["blocks"][k // n]
            return self.ptrs(top)[k % n] if top else 0
        raise VolumeError(f"form {ino['zla']}")

    def file_lv(self, ino, pos):
        bid = self.map(ino, pos)
        if bid & 7 != 1 or bid & TBZ:
            raise VolumeError(f"metadata position {pos} is not in a file block")
        return (bid >> 6) * self.bs + pos % self.bs

    def read(self, ino, off, n):
        if ino.get("zla") == ZLA_INLINE:
            return ino["inline"][off:off + n]
        out = bytearray()
        end = off + n
        while off < end:
            bid = self.map(ino, off)
            unit = ino["blk_size"]
            part = min(end - off, unit - off % unit)
            t, e, i, tbz = decode_id(bid)
            if t == 0 or tbz:
                out += bytes(part)
            elif t == 1:
                out += self.lv((bid >> 6) * self.bs + off % self.bs, part)
            elif t == 2:
                out += self.sbc.item(e, i)[off % unit:off % unit + part]
            else:
                raise VolumeError(f"block 0x{bid:08x} in file data")
            off += part
        return bytes(out)

    def content(self, ino):
        return self.read(ino, 0, ino["size"])

    def dir_records(self, ino):
        """(name, type, block id, record id) of each entry."""
        raw = self.content(ino)
        for at in range(0, len(raw) - DIRENT + 1, DIRENT):
            type_, bid, record = struct.unpack_from("<III", raw, at)
            yield raw[at + 12:at + DIRENT].rstrip(b"\0").decode(), type_, bid, record

    def dir_entries(self, ino):
        for name, type_, bid, _ in self.dir_records(ino):
            yield name, type_, bid

    # --- the tree and its blocks -------------------------------------------------

    def tree(self):
        """{path: inode} of everything reachable from the root (a path for
        each name; "." and ".." left out)."""
        out = {"/": self.inode(4)}
        todo = ["/"]
        seen = {4}
        while todo:
            path = todo.pop()
            for name, type_, bid, record in self.dir_records(out[path]):
                if name in (".", ".."):
                    continue
                child = path.rstrip("/") + "/" + name
                out[child] = self.inode(bid)
                out[child]["entry_record"] = record
                if out[child]["type"] != type_:
                    raise VolumeError(f"{child}: entry type {type_}, inode type {out[child]['type']}")
                if type_ == T_DIR:
                    if bid in seen:
                        raise VolumeError(f"{child}: directory linked twice")
                    seen.add(bid)
                    todo.append(child)
        return out

    def block_ids(self, ino):
        """Every block id an inode uses: content ids, pointer blocks and
        what they point to."""
        if ino["type"] == T_RDM or ino["zla"] == ZLA_INLINE:
            return []
        ids = [b for b in ino["blocks"] if b]
        if ino["zla"] in (ZLA_PB, ZLA_PB_THIN):
            levels = 2 if self.two_levels(ino) else 1
            layer = list(ids)
            for _ in range(levels):
                nxt = []
                for pb in layer:
                    nxt += [p for p in self.ptrs(pb) if p]
                ids += nxt
                layer = nxt
        return ids

    def problems(self, tree=None):
        """What does not add up: entries whose counts or bits disagree, held
        locks, items the bitmaps call allocated that no live inode uses (or
        the other way round), blocks used twice, link counts that differ
        from the names, entries whose record id is not their inode's, inode
        images with bytes outside their fields, and active heartbeat
        slots."""
        tree = tree or self.tree()
        found = []
        allocated = {}
        for t, bm in self.bitmaps.items():
            allocated[t] = set()
            for index, e in bm.entries():
                where = f"{bm.name} entry {index}"
                if e["id"] != index or e["count"] > bm.ipe:
                    found.append(f"{where}: id {e['id']}, {e['count']} items")
                    continue
                free_bits = [i for i in range(e["count"]) if e["bits"][i >> 3] >> (i & 7) & 1]
                if len(free_bits) != e["free"]:
                    found.append(f"{where}: free count {e['free']}, {len(free_bits)} free bits")
                if e["ffree"] != (free_bits[0] if free_bits else 0):
                    found.append(f"{where}: first free {e['ffree']}")
                if e["lock"]:
                    found.append(f"{where}: lock held")
                if e["pos"] != self.file_lv(bm.ino, bm.entry_offset(index)):
                    found.append(f"{where}: header names position 0x{e['pos']:x}")
                allocated[t] |= {index * bm.ipe + i for i in range(e["count"]) if i not in free_bits}
        used = {t: {} for t in self.bitmaps}
        names = {}
        inodes = {}
        for path, ino in tree.items():
            names[ino["bid"]] = names.get(ino["bid"], 0) + 1
            inodes[ino["bid"]] = (path, ino)
            if ino.get("entry_record", ino["record"]) != ino["record"]:
                found.append(f"{path}: entry record id {ino['entry_record']}, inode {ino['record']}")
        for bid, (path, ino) in inodes.items():
            if ino["lock"]:
                found.append(f"{path}: inode lock held")
            if ino["unused_bytes"]:
                found.append(f"{path}: inode bytes outside its fields are not zero")
            if ino["pos"] != self.inode_lv(bid):
                found.append(f"{path}: inode header names position 0x{ino['pos']:x}")
            if ino["type"] != T_DIR and ino["nlink"] != names[bid]:
                found.append(f"{path}: link count {ino['nlink']}, {names[bid]} names")

            for owned in [bid] + self.block_ids(ino):
                t, e, i, _ = decode_id(owned)
                if t not in self.bitmaps:
                    found.append(f"{path}: block id 0x{owned:08x}")
                    continue
                n = e * self.bitmaps[t].ipe + i
                if n in used[t]:
                    found.append(f"{path}: {self.bitmaps[t].name} item {n} also used by {used[t][n]}")
                used[t][n] = path
        for t, bm in self.bitmaps.items():
            for n in sorted(allocated[t] - set(used[t]))[:5]:
                found.append(f"{bm.name} item {n} allocated but unused")
            for n in sorted(set(used[t]) - allocated[t])[:5]:
                found.append(f"{bm.name} item {n} used by {used[t][n]} but free")
        area = self.lv(HB_POS, 512 * HB_SLOTS)
        for k in range(HB_SLOTS):
            if struct.unpack_from("<I", area, k * 512)[0] == HB_ACTIVE:
                found.append(f"heartbeat slot {k} active")
        return found

    def free_counts(self):
        """{bitmap name: (items, free items)} summed over the entries."""
        out = {}
        for bm in self.bitmaps.values():
            free = sum(e["free"] for _, e in bm.entries())
            out[bm.name] = (bm.total, free)
        return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


def generate(name, image):
    params = VARIANTS[name]
    vol = Volume(name, **params).build()
    vol.write(image)
    manifest = vol.manifest(image)
    with open(os.path.splitext(image)[0] + ".json", "w") as f:
        json.dump(manifest, f)
    return manifest


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in VARIANTS:
        print(f"usage: {sys.argv[0]} {'|'.join(VARIANTS)} OUT.img", file=sys.stderr)
        return 2
    generate(sys.argv[1], sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
