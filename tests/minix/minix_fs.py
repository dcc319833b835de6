#!/usr/bin/env python3
"""MINIX filesystems for the tests: a fixture maker (mkfs.minix formats the
random-filled image, a small guest with the kernel's minix driver copies the
tree in and deletes the trash) and a reader that walks the inodes from the
root directory, giving every file's bytes and every zone a file uses. The
reader looks only at inodes and directories, never at the zone map that the
imaging module reads, so its view of the used blocks is an independent one.
"""
import os
import struct
import sys
import tarfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
import fixtures as fx  # noqa: E402
import guest  # noqa: E402

MAGICS = {0x137F: (1, 14), 0x138F: (1, 30), 0x2468: (2, 14), 0x2478: (2, 30)}
S_IFMT, S_IFDIR, S_IFREG, S_IFLNK = 0o170000, 0o040000, 0o100000, 0o120000


def tar_tree(tree, path):
    with tarfile.open(path, "w") as t:
        for name in sorted(os.listdir(tree)):
            t.add(os.path.join(tree, name), arcname=name)


def minix_maker(*options):
    """mkfs.minix keeps the random pre-fill in free zones; the guest mounts
    the volume, unpacks the tree and deletes the trash files."""
    def make(image, staging, trash):
        fx.run(["mkfs.minix", *options, image])
        tar = image + ".tar"
        tar_tree(staging, tar)
        rm = " ".join(f"'/mnt/{t}'" for t in trash)
        script = ("set -e\nmount -t minix /dev/vda /mnt\ntar -xf tree.tar -C /mnt\n"
                  f"rm -f {rm}\nrmdir /mnt/trash\numount /mnt\n")
        try:
            guest.run(script, [image], files={"tree.tar": tar}, modules=["minix"])
        finally:
            os.unlink(tar)
        check(image)
    return make


def check(image):
    """fsck.minix -f: without -a or -r it repairs nothing, and it must get
    no standard input."""
    fx.run(["fsck.minix", "-f", image])


class Minix:
    def __init__(self, image):
        with open(image, "rb") as f:
            self.data = f.read()
        sb = self.data[1024:2048]
        magic = struct.unpack_from("<H", sb, 0x10)[0]
        if magic in MAGICS:
            self.version, self.namelen = MAGICS[magic]
            self.block = 1024
            (self.ninodes, nz1, self.imap_blocks, self.zmap_blocks, self.first_zone,
             self.log_zone) = struct.unpack_from("<HHHHHH", sb, 0)
            self.zones = nz1 if self.version == 1 else struct.unpack_from("<I", sb, 0x14)[0]
        elif struct.unpack_from("<H", sb, 0x18)[0] == 0x4D5A:
            self.version, self.namelen = 3, 60
            self.ninodes = struct.unpack_from("<I", sb, 0)[0]
            self.imap_blocks, self.zmap_blocks, self.first_zone, self.log_zone = struct.unpack_from("<HHHH", sb, 6)
            self.zones = struct.unpack_from("<I", sb, 0x14)[0]
            self.block = struct.unpack_from("<H", sb, 0x1C)[0]
        else:
            raise ValueError("not a minix super block")
        self.inode_bytes = 32 if self.version == 1 else 64
        self.table = (2 + self.imap_blocks + self.zmap_blocks) * self.block
        self.used = set(range(self.first_zone))

    def inode(self, n):
        at = self.table + (n - 1) * self.inode_bytes
        if self.version == 1:
            mode, _, size, _, _, _ = struct.unpack_from("<HHIIBB", self.data, at)
            zones = struct.unpack_from("<9H", self.data, at + 14)
            return mode, size, zones[:7], zones[7:]
        mode, _, _, _, size = struct.unpack_from("<HHHHI", self.data, at)
        zones = struct.unpack_from("<10I", self.data, at + 24)
        return mode, size, zones[:7], zones[7:]

    def _blk(self, z):
        return self.data[z * self.block:(z + 1) * self.block]

    def _indirect(self, z, depth):
        if z == 0:
            return []
        self.used.add(z)
        fmt = "H" if self.version == 1 else "I"
        entries = struct.unpack(f"<{self.block // struct.calcsize(fmt)}{fmt}", self._blk(z))
        if depth == 1:
            return list(entries)
        out = []
        for e in entries:
            out += self._indirect(e, depth - 1) if e else []
        return out

    def content(self, n):
        mode, size, direct, indirect = self.inode(n)
        zones = list(direct)
        for depth, z in enumerate(indirect, 1):
            zones += self._indirect(z, depth)
        out = bytearray()
        for z in zones:
            if len(out) >= size:
                break
            if z:
                self.used.add(z)
                out += self._blk(z)
            else:
                out += bytes(self.block)
        return mode, bytes(out[:size])

    def entries(self, n):
        _, data = self.content(n)
        width = 2 + self.namelen if self.version < 3 else 4 + self.namelen
        for at in range(0, len(data), width):
            ino = struct.unpack_from("<H" if self.version < 3 else "<I", data, at)[0]
            name = data[at + width - self.namelen:at + width].split(b"\0")[0].decode()
            if ino and name not in (".", ".."):
                yield name, ino

    def tree(self):
        """{path: bytes (file) | ("link", target) | "dir"} from the root."""
        out = {}

        def walk(n, prefix):
            for name, ino in self.entries(n):
                path = prefix + name
                mode, data = self.content(ino)
                kind = mode & S_IFMT
                if kind == S_IFDIR:
                    out[path] = "dir"
                    walk(ino, path + "/")
                elif kind == S_IFLNK:
                    out[path] = ("link", data.decode())
                else:
                    out[path] = data
        walk(1, "")
        return out


def host_tree(tree):
    out = {}
    for base, dirs, files in os.walk(tree):
        for d in dirs:
            full = os.path.join(base, d)
            rel = os.path.relpath(full, tree)
            out[rel] = ("link", os.readlink(full)) if os.path.islink(full) else "dir"
        for name in files:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, tree)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read()
    return out


def compare(image, tree, work=None):
    """Differences between the files of a minix image and a host tree."""
    got, want = Minix(image).tree(), host_tree(tree)
    problems = [f"missing {p}" for p in sorted(set(want) - set(got))]
    problems += [f"unexpected {p}" for p in sorted(set(got) - set(want))]
    problems += [f"differs {p}" for p in sorted(set(got) & set(want)) if got[p] != want[p]]
    return problems


def used_blocks(image):
    """(zone count, set of used blocks, block size): the blocks before the
    first data zone and every zone that a reachable inode uses for data or
    indirection."""
    m = Minix(image)
    m.tree()
    return m.zones, m.used, m.block
