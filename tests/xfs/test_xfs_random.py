#!/usr/bin/env python3
"""Seeded random sequences of directory, attribute and file-mapping changes
through the XFS library (the test-only drivers), taking turns with the
kernel (a read-write loop mount), on filesystems made by Debian's mkfs.xfs
in the case's work directory: reflink and reverse-mapping btrees in 16 MiB
AGs (blocks shared by the library and cloned by the kernel, and the shared
files changed most), a directory of 3,000 names (node form), 1 KiB blocks
without the free inode btree. A model holds every name, inode, size, file
byte and attribute; every few rounds xfs_repair -n must pass, the kernel
must read back exactly the model and the library's lookups must find its
names. Now and then a kernel turn ends in a shutdown that leaves its log
to replay: the library must refuse to open that volume for writing and
leave it unchanged. Sanitizer reports in a driver's output fail the case
too (the AddressSanitizer build runs a short pass of it).

The suite runs 60 to 110 rounds of one seed per geometry.
QV_XFS_RANDOM_ROUNDS=N runs N rounds, QV_XFS_RANDOM_SEEDS=S1,S2,... other
seeds (FIRST-LAST for a range); a failure names the geometry, seed and
round that replay it.

Requests the kernel refuses are made now and then (a directory moved into
its own subtree, a link to a directory, a bad name, an offset past the
largest): each must be refused with the kernel's error and the image left
byte-identical. A new file now and then gets an extent-size hint before a
write, whose rounding must read as zeros.
"""
import os
import random
import subprocess
import sys

import casetable
import test_xfs
import test_xfs_inode
from e2e import sha256_file as digest
from test_xfs_attr import pattern as value_pattern
from test_xfs_change import DRIVER as CHANGE_DRIVER, digest, repair_clean
from test_xfs_map import block_states, pattern as data_pattern

DIR_DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_dir_driver")
MIB = 1 << 20
KERNEL_NS = {"user": "user", "trusted": "trusted", "secure": "security"}
NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"

# name: (mkfs options, image size, names in the big directory, the suite's
# seed and rounds)
GEOMETRIES = {
    "reflink_small_ags": (("-m", "rmapbt=1,reflink=1", "-d", "agsize=16m"), 64 * MIB, 0, 2, 110),
    "node_directory": ((), 96 * MIB, 3000, 2, 60),
    "nofinobt_1k": (("-b", "size=1024", "-m", "finobt=0,reflink=0"), 64 * MIB, 0, 3, 60),
}


# --- the model --------------------------------------------------------------------------------

class Node:
    """An inode: a directory's entries, or a file's bytes and block states
    ("w" written, "u" unwritten, absent a hole); its attributes either way."""

    def __init__(self, kind, ino):
        self.kind, self.ino = kind, ino
        self.entries = {} if kind == "d" else None
        self.data = bytearray()
        self.states = {}
        self.attrs = {}
        self.reflinked = False  # shares blocks, or did: its changes take the shared paths

    def blocks(self, bs, pos, length):
        return range(pos // bs, (pos + length + bs - 1) // bs)

    def write(self, bs, pos, data):
        """Bytes written at pos: a block not yet written reads as zeros
        around them."""
        end = pos + len(data)
        if end > len(self.data):
            self.data.extend(bytes(end - len(self.data)))
        for b in self.blocks(bs, pos, len(data)):
            if self.states.get(b) != "w":
                lo, hi = b * bs, min((b + 1) * bs, len(self.data))
                self.data[lo:hi] = bytes(max(0, hi - lo))
            self.states[b] = "w"
        self.data[pos:end] = data

    def unmap(self, bs, first, count, state=None):
        """Blocks punched out (state None) or made unwritten ("u"): zeros."""
        for b in range(first, first + count):
            if state:
                self.states[b] = state
            else:
                self.states.pop(b, None)
            lo, hi = b * bs, min((b + 1) * bs, len(self.data))
            if lo < hi:
                self.data[lo:hi] = bytes(hi - lo)


class Model:
    def __init__(self, root, bs):
        self.root, self.bs = root, bs

    def walk(self, node=None, path=""):
        """(path, parent, name, node) of every entry below the root."""
        node = node or self.root
        for name, child in sorted(node.entries.items()):
            p = f"{path}/{name}"
            yield p, node, name, child
            if child.kind == "d":
                yield from self.walk(child, p)

    def dirs(self):
        return [self.root] + [n for _, _, _, n in self.walk() if n.kind == "d"]

    def files(self):
        seen = {}
        for _, _, _, n in self.walk():
            if n.kind == "f":
                seen[n.ino] = n
        return list(seen.values())

    def inside(self, node, ancestor):
        """Whether a directory lies in the subtree of another (itself included)."""
        if node is ancestor:
            return True
        return any(child.kind == "d" and self.inside(node, child) for child in ancestor.entries.values())

    def path_of(self, target):
        for p, _, _, n in self.walk():
            if n is target:
                return p
        return ""


# --- driving ----------------------------------------------------------------------------------

def session(driver, image, commands, readonly=False):
    """One driver run (one mount) of several commands; its output lines.
    A failed command, a sanitizer report or a cancelled dirty transaction
    fails the case. QV_XFS_RANDOM_TRACE=1 prints every command line."""
    args = [driver] + (["-r"] if readonly else []) + [image]
    for i, c in enumerate(commands):
        args += ([","] if i else []) + [str(w) for w in c]
    if os.environ.get("QV_XFS_RANDOM_TRACE"):
        print(" ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(args)), file=sys.stderr)
    p = subprocess.run(args, capture_output=True, text=True)
    bad = [line for line in p.stderr.splitlines() if "runtime error" in line or "Sanitizer" in line]
    if p.returncode != 0 or bad:
        failed = p.stdout.splitlines()[-3:]
        raise AssertionError(f"{os.path.basename(driver)} exit {p.returncode}, last output {failed}\n"
                             f"{p.stderr[-3000:]}")
    return p.stdout.splitlines()


def make_fs(image, options, size, big):
    """mkfs, then a kernel mount makes /r (the model's root) and, when asked,
    /r/big with that many empty files."""
    with open(image, "wb") as f:
        f.truncate(size)
    test_xfs._mkfs(image, *options)
    bs = test_xfs.geometry(image)["blocksize"]
    root = None

    def fill(mnt):
        nonlocal root
        r = os.path.join(mnt, "r")
        os.mkdir(r)
        root = Node("d", os.stat(r).st_ino)
        if big:
            d = os.path.join(r, "big")
            os.mkdir(d)
            node = Node("d", os.stat(d).st_ino)
            root.entries["big"] = node
            for i in range(big):
                path = os.path.join(d, f"name-{i:05d}-of-the-big-directory")
                open(path, "w").close()
                f = Node("f", os.stat(path).st_ino)
                node.entries[os.path.basename(path)] = f
    test_xfs_inode.mounted_check(image, fill)
    return Model(root, bs)


# --- the random steps ---------------------------------------------------------------------------

class Round:
    """The commands of one driver session. The model changes as each
    command is chosen, so later choices of the round see them; an inode a
    create makes learns its number from the session's output."""

    def __init__(self, driver):
        self.driver, self.commands, self.created = driver, [], []

    def run(self, image):
        if not self.commands:
            return
        out = session(self.driver, image, self.commands)
        made = [int(line.split()[1]) for line in out if line.startswith("create ")]
        assert len(made) == len(self.created), out[-5:]
        for node, ino in zip(self.created, made):
            node.ino = ino


def new_name(rng, taken):
    while True:
        n = rng.choice([3, 8, 12, 20, 40]) if rng.random() < 0.95 else rng.randrange(200, 256)
        name = "".join(rng.choice(NAME_CHARS) for _ in range(n))
        if name not in taken:
            return name


def known(nodes):
    """Nodes whose inode numbers are known (made before this round)."""
    return [n for n in nodes if n.ino is not None]


def directory_round(rng, m):
    r = Round(DIR_DRIVER)
    for _ in range(rng.randrange(3, 12)):
        dirs = known(m.dirs())
        d = rng.choice(dirs)
        names = [n for n, c in d.entries.items() if c.ino is not None and n != "big"]
        op = rng.choices(["create", "mkdir", "unlink", "rename", "link", "exchange"], [5, 1, 3, 3, 1, 1])[0]
        if op in ("create", "mkdir"):
            name = new_name(rng, set(d.entries))
            node = Node("d" if op == "mkdir" else "f", None)
            d.entries[name] = node
            r.created.append(node)
            r.commands.append(("create", d.ino, name, "dir" if op == "mkdir" else "file"))
        elif not names:
            continue
        elif op == "unlink":
            name = rng.choice(names)
            if d.entries[name].kind == "d" and d.entries[name].entries:
                continue
            del d.entries[name]
            r.commands.append(("unlink", d.ino, name))
        elif op == "link":
            child, t = d.entries[rng.choice(names)], rng.choice(dirs)
            if child.kind != "f":
                continue
            tname = new_name(rng, set(t.entries))
            t.entries[tname] = child
            r.commands.append(("link", t.ino, tname, child.ino))
        else:
            name, t = rng.choice(names), rng.choice(dirs)
            src = d.entries[name]
            tnames = [n for n, c in t.entries.items() if c.ino is not None and n not in (name, "big")]
            if op == "exchange" or (tnames and rng.random() < 0.4):
                if not tnames:
                    continue
                tname = rng.choice(tnames)
            else:
                tname = new_name(rng, set(t.entries))
            dst = t.entries.get(tname)
            if dst is src or (src.kind == "d" and m.inside(t, src)):
                continue
            if op == "rename" and dst is not None and (dst.kind != src.kind or (dst.kind == "d" and dst.entries)):
                continue
            if op == "exchange" and dst.kind == "d" and m.inside(d, dst):
                continue
            del d.entries[name]
            t.entries[tname] = src
            if op == "exchange":
                d.entries[name] = dst
            r.commands.append((op, d.ino, name, t.ino, tname))
    return r


def attribute_round(rng, m):
    r = Round(CHANGE_DRIVER)
    inodes = known(m.files() + m.dirs())
    for _ in range(rng.randrange(2, 8)):
        node = rng.choice(inodes)
        ns = rng.choice(list(KERNEL_NS))
        have = [k for k in node.attrs if k[0] == ns]
        op = rng.choices(["set", "remove", "fill"], [6, 3, 1])[0]
        if op == "remove" and have:
            key = rng.choice(have)
            del node.attrs[key]
            r.commands.append(("attr-rm", node.ino, ns, key[1]))
        elif op == "fill":
            prefix, first, count = f"f{rng.randrange(100)}-", rng.randrange(1000), rng.choice([20, 100, 300])
            length, seed = rng.choice([8, 60, 200]), rng.randrange(1000)
            for i in range(first, first + count):
                node.attrs[(ns, f"{prefix}{i:05d}")] = value_pattern(length, seed)
            r.commands.append(("attr-fill", node.ino, ns, prefix, first, count, f"@{length}:{seed}"))
        else:
            name = rng.choice(have)[1] if have and rng.random() < 0.3 else new_name(rng, set())[:30]
            length = rng.choice([0, 1, 20, 100, 900, 3000, 5000, 20000, 65536])
            seed = rng.randrange(1000)
            node.attrs[(ns, name)] = value_pattern(length, seed)
            r.commands.append(("attr-set", node.ino, ns, name, f"@{length}:{seed}"))
    return r


def mapping_round(rng, m, reflink):
    r = Round(CHANGE_DRIVER)
    files = known(m.files())
    bs = m.bs
    limit = 256 * 1024 // bs  # the file blocks the changes use
    shared = [f for f in files if f.reflinked]
    empty = [f for f in files if not f.data and not f.states]
    if empty and rng.random() < 0.2:
        # An extent-size hint on a file without blocks (the kernel allows
        # no other), then a write into it: the blocks the hint rounds the
        # allocation out to must read as zeros.
        f = rng.choice(empty)
        r.commands.append(("chinode", f.ino, "flags", 0x800, "extsize", rng.choice([4, 8, 16])))
        pos, length, seed = rng.randrange(limit * bs), rng.randrange(1, 3 * bs), rng.randrange(1000)
        f.write(bs, pos, data_pattern(seed, pos, length))
        r.commands.append(("pwrite", f.ino, pos, length, seed))
    for _ in range(rng.randrange(2, 8) if files else 0):
        # Reflinked files mostly: their changes go through the reverse
        # mappings that may overlap.
        f = rng.choice(shared if shared and rng.random() < 0.7 else files)
        op = rng.choices(["pwrite", "prealloc", "punch", "unwrite", "unshare"], [6, 3, 2, 2, 1 if reflink else 0])[0]
        off = rng.randrange(limit)
        count = min(rng.randrange(1, 32), limit - off)
        if op == "pwrite":
            pos, length, seed = rng.randrange(limit * bs), rng.randrange(1, 48 * 1024), rng.randrange(1000)
            f.write(bs, pos, data_pattern(seed, pos, length))
            r.commands.append(("pwrite", f.ino, pos, length, seed))
        elif op == "prealloc":
            for b in range(off, off + count):
                f.states.setdefault(b, "u")
            r.commands.append(("prealloc", f.ino, off * bs, count * bs))
        elif op == "punch":
            f.unmap(bs, off, count)
            r.commands.append(("punch", f.ino, off, count))
        elif op == "unwrite":
            # A shared block made unwritten in one file only would be written
            # in place later: unshared first, as the kernel's zeroing does.
            if f.reflinked:
                r.commands.append(("unshare", f.ino, off, count))
            f.unmap(bs, off, count, "u")
            r.commands.append(("map", f.ino, off, count, 0x28))
        else:
            r.commands.append(("unshare", f.ino, off, count))
    return r


def refused_request(rng, m):
    """A request the kernel's calls refuse, made of what the model holds:
    (driver, command words, the error the kernel gives), or None."""
    entries = [(parent, name, node) for _, parent, name, node in m.walk()
               if parent.ino is not None and node.ino is not None]
    dirs = [e for e in entries if e[2].kind == "d"]
    files = [e for e in entries if e[2].kind == "f"]
    parents = known(m.dirs())
    target = rng.choice(parents)
    new = new_name(rng, set(target.entries))
    limit = (1 << 63) // m.bs
    kinds = ["name", "taken", "offset"] + ["subtree", "dir_link", "types"] * bool(dirs)
    kind = rng.choice(kinds)
    if kind == "name":
        name, error = rng.choice([("hex:612f62", -22), ("hex:610062", -22), ("hex:", -22), ("N" * 256, -36)])
        return DIR_DRIVER, ("create", target.ino, name, rng.choice(["file", "dir"])), error
    if kind == "taken":
        names = [n for n, c in target.entries.items() if c.ino is not None]
        if not names:
            return None
        return DIR_DRIVER, ("create", target.ino, rng.choice(names), "file"), -17
    if kind == "offset":
        if not files:
            return None
        f, g = rng.choice(files)[2], rng.choice(files)[2]
        command, error = rng.choice([
            (("pwrite", f.ino, (1 << 63) - 1, rng.randrange(1, 100), 1), -27),
            (("map", f.ino, limit - 1, 2, 0), -27),
            (("collapse", f.ino, 0, 1 << rng.randrange(55, 63)), -27),
            (("insert", f.ino, 0, limit), -27),
            (("punch", f.ino, limit, 1), -27),
            (("share", f.ino, g.ino, 0, limit - 1, 2), -27),
        ])
        return CHANGE_DRIVER, command, error
    parent, name, d = rng.choice(dirs)
    if kind == "dir_link":
        return DIR_DRIVER, ("link", target.ino, new, d.ino), -1
    if kind == "subtree":
        # Into itself or below it, by a rename or an exchange with an entry there.
        inside = [t for t in parents if m.inside(t, d)]
        t = rng.choice(inside)
        below = [(n, c) for n, c in t.entries.items() if c.ino is not None]
        if below and rng.random() < 0.5:
            return DIR_DRIVER, ("exchange", parent.ino, name, t.ino, rng.choice(below)[0]), -22
        return DIR_DRIVER, ("rename", parent.ino, name, t.ino, new_name(rng, set(t.entries))), -22
    # A directory over a file (outside its subtree), or a file over a directory.
    outside = [e for e in files if not m.inside(e[0], d)]
    if outside and rng.random() < 0.5:
        fparent, fname, _ = rng.choice(outside)
        return DIR_DRIVER, ("rename", parent.ino, name, fparent.ino, fname), -20
    if not files:
        return None
    fparent, fname, _ = rng.choice(files)
    # (over a directory it lies below: not empty, as the kernel checks first)
    return DIR_DRIVER, ("rename", fparent.ino, fname, parent.ino, name), -39 if m.inside(fparent, d) else -21


def refused_turn(rng, m, image):
    """A refused request: its error as the kernel gives it, the image
    byte-identical (so the model holds unchanged)."""
    request = refused_request(rng, m)
    if request is None:
        return
    driver, command, error = request
    if os.environ.get("QV_XFS_RANDOM_TRACE"):
        print(f"refused {os.path.basename(driver)} {' '.join(map(str, command))} {error}", file=sys.stderr)
    before = digest(image)
    p = subprocess.run([driver, image] + [str(w) for w in command], capture_output=True, text=True)
    bad = [line for line in p.stderr.splitlines() if "runtime error" in line or "Sanitizer" in line]
    out = p.stdout.splitlines()
    assert p.returncode == 1 and out and out[-1] == f"{command[0]} error {error}" and not bad, (
        command, p.returncode, out[-3:], p.stderr[-2000:])
    assert digest(image) == before, command


def share_round(rng, m, image):
    """Written blocks of one file shared into a hole of another (both files'
    block states read with xfs_db: a share maps only written blocks)."""
    r = Round(CHANGE_DRIVER)
    files = known(m.files())
    if len(files) < 2:
        return r
    bs, limit = m.bs, 256 * 1024 // m.bs
    src, dst = rng.sample(files, 2)
    sstates, dstates = block_states(image, src.ino), block_states(image, dst.ino)
    soff, count = rng.randrange(limit), rng.randrange(1, 16)
    doff = next((o for o in range(limit, 4 * limit) if all(b not in dstates for b in range(o, o + count))), None)
    if doff is None or not any(sstates.get(b) == "w" for b in range(soff, soff + count)):
        return r
    end = (doff + count) * bs - max(0, (soff + count) * bs - len(src.data))
    if end > len(dst.data):
        dst.data.extend(bytes(end - len(dst.data)))
    for b in range(count):
        if sstates.get(soff + b) == "w":
            block = bytes(src.data[(soff + b) * bs:(soff + b + 1) * bs]).ljust(bs, b"\0")
            lo = (doff + b) * bs
            dst.data[lo:min(lo + bs, len(dst.data))] = block[:max(0, min(bs, len(dst.data) - lo))]
            dst.states[doff + b] = "w"
    src.reflinked = dst.reflinked = True
    r.commands.append(("share", src.ino, dst.ino, soff, doff, count))
    return r


def kernel_turn(rng, m, image, reflink, crash=False):
    """A few changes through a read-write kernel mount, applied to the
    model as they are made. With crash, everything is synced and the kernel
    then shut down, leaving its log to replay (see crashed_log)."""
    kns = {v: k for k, v in KERNEL_NS.items()}
    wrote = set()

    def turn(mnt):
        base = os.path.join(mnt, "r")
        for _ in range(rng.randrange(3, 10)):
            dirs = [(p, n) for p, _, _, n in m.walk() if n.kind == "d"] + [("", m.root)]
            dpath, d = rng.choice(dirs)
            op = rng.choice(["create", "write", "setxattr", "removexattr", "unlink", "rename"] + ["clone"] * reflink)
            if op == "create":
                name = new_name(rng, set(d.entries))
                path = os.path.join(base + dpath, name)
                data = os.urandom(rng.randrange(0, 20000))
                with open(path, "wb") as f:
                    f.write(data)
                node = Node("f", os.stat(path).st_ino)
                node.write(m.bs, 0, data)
                d.entries[name] = node
                wrote.add(node.ino)
            elif op == "write" and m.files():
                f = rng.choice(m.files())
                path = base + m.path_of(f)
                pos, data = rng.randrange(0, 200000), os.urandom(rng.randrange(1, 30000))
                with open(path, "r+b") as fh:
                    fh.seek(pos)
                    fh.write(data)
                f.write(m.bs, pos, data)
                wrote.add(f.ino)
            elif op == "clone" and len(m.files()) > 1:
                # Whole blocks of one file shared into another, within both
                # sizes (the kernel's clone range).
                src, dst = rng.sample(m.files(), 2)
                bs = m.bs
                blocks = min(len(src.data), len(dst.data)) // bs
                if blocks:
                    n = rng.randrange(1, blocks + 1)
                    soff, doff = rng.randrange(len(src.data) // bs - n + 1), rng.randrange(len(dst.data) // bs - n + 1)
                    subprocess.run(["xfs_io", "-c", f"reflink {base + m.path_of(src)} {soff * bs} {doff * bs} {n * bs}",
                                    base + m.path_of(dst)], check=True, capture_output=True)
                    dst.data[doff * bs:(doff + n) * bs] = src.data[soff * bs:(soff + n) * bs]
                    src.reflinked = dst.reflinked = True
                    wrote.add(dst.ino)
            elif op == "setxattr":
                node = rng.choice(m.files() + m.dirs())
                path = base + (m.path_of(node) if node is not m.root else "")
                ns = rng.choice(list(kns))
                value = os.urandom(rng.choice([1, 50, 3000]))
                name = new_name(rng, set())[:20]
                os.setxattr(path, f"{ns}.{name}", value)
                node.attrs[(kns[ns], name)] = value
            elif op == "removexattr":
                node = rng.choice(m.files() + m.dirs())
                if node.attrs:
                    key = rng.choice(sorted(node.attrs))
                    path = base + (m.path_of(node) if node is not m.root else "")
                    os.removexattr(path, f"{KERNEL_NS[key[0]]}.{key[1]}")
                    del node.attrs[key]
            elif op == "unlink" and d.entries:
                name = rng.choice(sorted(d.entries))
                child = d.entries[name]
                if child.kind == "f":
                    os.unlink(os.path.join(base + dpath, name))
                    del d.entries[name]
            elif op == "rename" and d.entries:
                name = rng.choice(sorted(d.entries))
                child = d.entries[name]
                if child.kind == "f":
                    tname = new_name(rng, set(d.entries))
                    os.rename(os.path.join(base + dpath, name), os.path.join(base + dpath, tname))
                    d.entries[tname] = d.entries.pop(name)
        if crash:
            os.sync()
            subprocess.run(["xfs_io", "-x", "-c", "shutdown", mnt], check=True, capture_output=True)
    test_xfs_inode.mounted_check(image, turn)
    if crash:
        crashed_log(image, m)
    # The kernel may leave blocks preallocated past what it wrote: the
    # library's next writes see what the kernel left.
    written = [n for n in m.files() if n.ino in wrote]
    if written:
        maps = test_xfs_inode.db_inodes(image, [n.ino for n in written])
        for n in written:
            n.states = {b: "u" if state else "w" for off, _, count, state in maps[n.ino]["data"]
                        for b in range(off, off + count)}


def crashed_log(image, m):
    """(c) The log the kernel left to replay (xfs_logprint calls it dirty;
    a turn that changed nothing leaves it clean): the library must refuse to
    open the volume for writing and leave it byte for byte as it was; the
    next kernel mount replays the log, and as the turn synced everything
    first, the model still holds."""
    out = subprocess.run(["xfs_logprint", "-t", image], capture_output=True, text=True).stdout
    if "state: <DIRTY>" not in out:
        assert "state: <CLEAN>" in out, out[-2000:]
        return
    before = digest(image)
    p = subprocess.run([DIR_DRIVER, image, "create", str(m.root.ino), "beside-the-log", "file"],
                       capture_output=True, text=True)
    assert p.returncode == 1 and "replay" in p.stderr, (p.returncode, p.stdout, p.stderr[-2000:])
    assert digest(image) == before, "a refused open wrote to the volume"
    test_xfs_inode.mounted_check(image, lambda mnt: None)


# --- judging --------------------------------------------------------------------------------------

def judge(image, m, rng):
    """xfs_repair -n passes; the kernel lists every directory, inode number,
    file byte and attribute of the model and nothing else; the library
    finds a sample of the names."""
    repair_clean(image)
    problems = []

    def look(mnt):
        base = os.path.join(mnt, "r")
        for path, _, _, node in [("", None, None, m.root)] + list(m.walk()):
            full = base + path
            st = os.lstat(full)
            if st.st_ino != node.ino:
                problems.append(f"{path}: inode {st.st_ino}, model {node.ino}")
                continue
            if node.kind == "d":
                names = set(os.listdir(full))
                if names != set(node.entries):
                    problems.append(f"{path}/: extra {sorted(names - set(node.entries))[:3]} "
                                    f"missing {sorted(set(node.entries) - names)[:3]}")
            else:
                with open(full, "rb") as f:
                    data = f.read()
                if data != bytes(node.data):
                    at = next((i for i in range(min(len(data), len(node.data))) if data[i] != node.data[i]),
                              min(len(data), len(node.data)))
                    problems.append(f"{path}: {len(data)} bytes, model {len(node.data)}, first difference at {at}")
            got = {}
            for key in os.listxattr(full):
                ns, name = key.split(".", 1)
                got[({v: k for k, v in KERNEL_NS.items()}[ns], name)] = os.getxattr(full, key)
            want = {k: bytes(v) for k, v in node.attrs.items()}
            if got != want:
                problems.append(f"{path}: attributes extra {sorted(set(got) - set(want))[:3]} missing "
                                f"{sorted(set(want) - set(got))[:3]} wrong "
                                f"{sorted(k for k in set(got) & set(want) if got[k] != want[k])[:3]}")
            if len(problems) > 10:
                return
    test_xfs_inode.mounted_check(image, look)
    assert not problems, "\n".join(problems)
    entries = [(parent.ino, name, node.ino) for _, parent, name, node in m.walk()]
    sample = rng.sample(entries, min(30, len(entries)))
    if sample:
        out = session(DIR_DRIVER, image, [("lookup", d, name) for d, name, _ in sample], readonly=True)
        assert out == [f"found {ino}" for _, _, ino in sample], [x for x in zip(sample, out)][:5]


# --- the case -------------------------------------------------------------------------------------

def seeds_and_rounds(default_seed, default_rounds):
    text = os.environ.get("QV_XFS_RANDOM_SEEDS", "")
    seeds = []
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        seeds += list(range(int(first), int(last or first) + 1))
    return seeds or [default_seed], int(os.environ.get("QV_XFS_RANDOM_ROUNDS", default_rounds))


def random_sequence(geometry):
    options, size, big, default_seed, default_rounds = GEOMETRIES[geometry]

    def case():
        seeds, rounds = seeds_and_rounds(default_seed, default_rounds)
        for seed in seeds:
            image = os.path.join(casetable.work_dir(), f"{geometry}-{seed}.img")
            step = "making the filesystem"
            try:
                m = make_fs(image, options, size, big)
                reflink = "reflink=1" in " ".join(options)
                rng = random.Random(seed)
                for step in range(rounds):
                    kind = rng.choices(["dir", "attr", "map", "share", "kernel"],
                                       [4, 3, 4, 3 if reflink else 0, 1])[0]
                    if kind == "kernel":
                        kernel_turn(rng, m, image, reflink, crash=rng.random() < 0.5)
                    else:
                        r = (directory_round(rng, m) if kind == "dir" else attribute_round(rng, m)
                             if kind == "attr" else mapping_round(rng, m, reflink) if kind == "map"
                             else share_round(rng, m, image))
                        r.run(image)
                    if rng.random() < 0.15:
                        refused_turn(rng, m, image)
                    if kind == "kernel" or step % 4 == 3 or step == rounds - 1:
                        judge(image, m, rng)
            except Exception:
                print(f"random sequence failed: geometry {geometry} seed {seed} round {step}"
                      f" (replay: QV_XFS_RANDOM_SEEDS={seed} QV_XFS_RANDOM_ROUNDS={rounds})", file=sys.stderr)
                raise
            os.unlink(image)
    return case


CASES = {name: random_sequence(name) for name in GEOMETRIES}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
