#!/usr/bin/env python3
"""Has the kernel read every file and every tree block of a mounted Btrfs.

  kernel_reads.py MOUNT

Reads each regular file under MOUNT to its end (the kernel checks every data
checksum on the way), then walks every tree the kernel's tree-search ioctl
serves from its first key to its last, so that each leaf and node is read
and checked by the kernel too. Prints one line per tree; any read error ends
it with status 1.
"""
import fcntl
import os
import struct
import sys

TREE_SEARCH = 0xD0009411  # _IOWR(0x94, 17, 4096 bytes)
ALL = 2 ** 64 - 1
ROOT_ITEM = 132
# The trees the ioctl looks up besides the subvolumes (ids 5 and 256 up).
GLOBAL_TREES = {1, 2, 3, 4, 7, 8, 9, 10, 11}


def search(fd, tree, visit):
    """Calls visit(objectid, type, offset) for every item of the tree."""
    objectid, kind, offset = 0, 0, 0
    while True:
        args = bytearray(4096)
        # key: tree, min objectid, max objectid, min offset, max offset, min
        # transid, max transid, min type, max type, item count.
        struct.pack_into('<7Q3I', args, 0, tree, objectid, ALL, offset, ALL, 0, ALL, kind, 255, 4096)
        fcntl.ioctl(fd, TREE_SEARCH, args)
        count = struct.unpack_from('<I', args, 64)[0]
        if count == 0:
            return
        pos = 104
        for _ in range(count):
            _, objectid, offset, kind, length = struct.unpack_from('<3Q2I', args, pos)
            visit(objectid, kind, offset)
            pos += 32 + length
        # The next key after the last one returned.
        if offset < ALL:
            offset += 1
        elif kind < 255:
            kind, offset = kind + 1, 0
        elif objectid < ALL:
            objectid, kind, offset = objectid + 1, 0, 0
        else:
            return


def main():
    top = sys.argv[1]
    files = 0
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, 'rb') as f:
                while f.read(1 << 20):
                    pass
            files += 1
    print('files', files)
    fd = os.open(top, os.O_RDONLY)
    trees = set()

    def root_item(objectid, kind, _):
        if kind == ROOT_ITEM and (objectid in GLOBAL_TREES or objectid == 5 or 256 <= objectid < ALL - 255):
            trees.add(objectid)

    search(fd, 1, root_item)
    for tree in sorted(trees | {1, 3}):
        items = []
        search(fd, tree, lambda *key: items.append(key))
        print('tree', tree, 'items', len(items))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except OSError as e:
        print('read error:', e, file=sys.stderr)
        sys.exit(1)
