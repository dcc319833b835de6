#!/usr/bin/env python3
"""Extended attributes through the XFS library, driven by the test-only
xfs_change_driver on copies of filesystems made by Debian's mkfs.xfs
(v5 with 1, 4 and 64 KiB blocks, v4 with 1 and 4 KiB blocks). The v5
attributes are set through a kernel mount, the v4 ones with xfs_db's
attr_set (this kernel cannot mount v4). The fork walker must list what
getfattr lists on a kernel mount (v5) or what the recipe set (v4); sets,
replaces and removes through every fork form are judged by xfs_repair -n,
xfs_db and getfattr on a read-write kernel mount; damaged leaf and remote
blocks are refused with the image unchanged.
"""
import json
import os
import random
import re
import subprocess
import sys

import casetable
import test_xfs
import test_xfs_inode
from fixtures import Recipe, run
from test_xfs import fields, fixture, xfs_db
from test_xfs_change import DRIVER, digest, drive, repair_clean

MIB = 1 << 20
NAMESPACES = {"user": "user", "trusted": "trusted", "security": "secure"}
KERNEL_NS = {v: k for k, v in NAMESPACES.items()}

# file -> [(namespace, name, value length)], values made by value_bytes.
# "node" gets 2,000 attributes: a btree of leaves on every block size.
LAYOUT = {
    "sf": [("user", "a", 1), ("trusted", "t", 3), ("secure", "s", 7)],
    "leaf": [("user", f"l{i:03d}", 50) for i in range(8)] + [("trusted", "t", 10)],
    "remote": [("user", "small", 1), ("user", "r3100", 3100), ("user", "r64k", 65536), ("trusted", "rt", 5000)],
    "node": [("user", f"n{i:04d}", 16) for i in range(2000)] + [("trusted", "x", 5), ("secure", "y", 9)],
    "empty": [],
    "target": [],
}
# A short-form directory that nearly fills its inode's literal area (v5:
# 336 bytes, v4: 156), so that an attribute fork takes room it uses. Made
# from a protofile: the kernel gives new inodes an attribute fork already.
SFDIR_ENTRIES = {"v5": 19, "v4": 8}


def value_bytes(ns, name, length, v4):
    if v4:
        return b"v" * length  # what xfs_db's attr_set writes
    rng = random.Random(f"{ns}.{name}")
    return rng.randbytes(length)


def _expected(v4):
    return {f: {(ns, n): value_bytes(ns, n, ln, v4).hex() for ns, n, ln in attrs} for f, attrs in LAYOUT.items()}


def _write_expected(staging, v4):
    exp = _expected(v4)
    with open(os.path.join(staging, "attrs.json"), "w") as f:
        json.dump({k: [[ns, n, v] for (ns, n), v in d.items()] for k, d in exp.items()}, f)


def mounted_attr_maker(*options, layout=LAYOUT):
    """mkfs.xfs, then the files of LAYOUT with their attributes set through
    a kernel mount (the layout rides in the closure, so that the fixture
    cache is rebuilt when it changes)."""
    def make(image, staging, trash):
        test_xfs.mounted_maker(*options)(image, staging, trash)
        mnt = os.path.join(os.path.dirname(image), "mnt-attr")
        os.makedirs(mnt, exist_ok=True)
        run(["mount", "-o", "loop", image, mnt])
        try:
            for name, attrs in layout.items():
                path = os.path.join(mnt, name)
                open(path, "w").close()
                for ns, n, length in attrs:
                    os.setxattr(path, f"{KERNEL_NS[ns]}.{n}", value_bytes(ns, n, length, False))
            os.sync()
        finally:
            run(["umount", mnt])
            os.rmdir(mnt)
        _write_expected(staging, False)
    return make


def new_uuid_maker(*options):
    """The attribute files, then a new filesystem UUID (xfs_admin -U): new
    blocks must carry the metadata UUID the old blocks keep."""
    def make(image, staging, trash):
        mounted_attr_maker(*options)(image, staging, trash)
        run(["xfs_admin", "-U", "generate", image])
    return make


def db_attr_maker(*options, layout=LAYOUT):
    """mkfs.xfs -m crc=0 from a protofile holding the files of LAYOUT, then
    their attributes set with xfs_db's attr_set."""
    def make(image, staging, trash):
        for name in layout:
            open(os.path.join(staging, name), "w").close()
        os.mkdir(os.path.join(staging, "sfdir"))
        for i in range(SFDIR_ENTRIES["v4"]):
            open(os.path.join(staging, "sfdir", f"entry-{i:02d}"), "w").close()
        test_xfs.proto_maker(*options)(image, staging, trash)
        flag = {"user": "-u", "trusted": "-r", "secure": "-s"}
        for name, attrs in layout.items():
            if not attrs:
                continue
            ino = int(re.search(r"inode (\d+),", xfs_db(image, f"path /{name}", "stack")).group(1))
            script = os.path.join(os.path.dirname(image), "attr-cmds")
            with open(script, "w") as f:
                f.write("".join(f"attr_set {flag[ns]} -v {ln} {n}\n" for ns, n, ln in attrs))
            run(["xfs_db", "-x", "-c", f"inode {ino}", "-c", f"source {script}", image])
            os.unlink(script)
        _write_expected(staging, True)
    return make


def proto_dir_maker(*options):
    """mkfs.xfs from a protofile holding only the short-form directory."""
    def make(image, staging, trash):
        os.mkdir(os.path.join(staging, "sfdir"))
        for i in range(SFDIR_ENTRIES["v5"]):
            open(os.path.join(staging, "sfdir", f"entry-{i:02d}"), "w").close()
        test_xfs.proto_maker(*options)(image, staging, trash)
    return make


RECIPES = {r.name: r for r in [
    Recipe("xfs-attr-dir", "xfs", 96 * MIB, proto_dir_maker()),
    Recipe("xfs-attr", "xfs", 96 * MIB, mounted_attr_maker()),
    Recipe("xfs-attr-1k", "xfs", 96 * MIB, mounted_attr_maker("-b", "size=1024")),
    Recipe("xfs-attr-64k", "xfs", 256 * MIB, mounted_attr_maker("-b", "size=65536")),
    Recipe("xfs-attr-uuid", "xfs", 96 * MIB, new_uuid_maker()),
    Recipe("xfs-attr-v4", "xfs", 96 * MIB, db_attr_maker("-m", "crc=0")),
    Recipe("xfs-attr-v4-1k", "xfs", 96 * MIB, db_attr_maker("-m", "crc=0", "-b", "size=1024")),
]}
test_xfs.RECIPES.update(RECIPES)


# --- the library's view, the kernel's and the recipe's -----------------------------------------

def expected(name):
    with open(os.path.join(fixture(name).tree, "attrs.json")) as f:
        return {k: {(ns, n): v for ns, n, v in lst} for k, lst in json.load(f).items()}


def walk(image, inos):
    """ino -> {(ns, name): value hex} through the library's walker."""
    out, cur = {}, None
    cmds = [("attr-walk", *inos)]
    for line in drive(image, *cmds):
        w = line.split()
        if w[0] == "ino":
            cur = out[int(w[1])] = {}
            continue
        ns, name, flags, length, value = w[0], bytes.fromhex(w[1]).decode(), int(w[2], 0), int(w[3]), \
            (w[4] if len(w) > 4 else "")
        assert not flags & 0x80, f"incomplete entry {ns}.{name}"
        assert len(value) == 2 * length, (ns, name, length, len(value))
        assert (ns, name) not in cur, f"{ns}.{name} listed twice"
        cur[(ns, name)] = value
    return out


def kernel_attrs(image, paths):
    """path -> {(ns, name): value hex} from getfattr on a kernel mount."""
    out = {}

    def look(mnt):
        for p in paths:
            text = run(["getfattr", "-d", "-m", "-", "-e", "hex", "--absolute-names",
                        os.path.join(mnt, p.lstrip("/"))]).stdout.decode()
            d = {}
            for line in text.splitlines():
                if not line or line.startswith("#"):
                    continue
                key, _, value = line.partition("=")
                kns, name = key.split(".", 1)
                d[(NAMESPACES[kns], name)] = value[2:] if value.startswith("0x") else ""
            out[p] = d
    test_xfs_inode.mounted_check(image, look)
    return out


def ino_of(image, path):
    return test_xfs_inode.ino_of(image, path)


def form(image, ino):
    return drive(image, ("attr-form", ino))[0].split()[1]


def check(image, model):
    """xfs_repair -n passes; the walker and (v5) getfattr on a kernel
    mount list exactly the model's attributes."""
    repair_clean(image)
    inos = {ino_of(image, p): p for p in model}
    lib = walk(image, list(inos))
    for ino, p in inos.items():
        assert lib[ino] == model[p], diff(p, lib[ino], model[p])
    if test_xfs._is_v5(image):
        k = kernel_attrs(image, list(model))
        for p in model:
            assert k[p] == model[p], diff(p, k[p], model[p])


def diff(path, got, want):
    missing = sorted(set(want) - set(got))[:5]
    extra = sorted(set(got) - set(want))[:5]
    wrong = sorted(k for k in set(got) & set(want) if got[k] != want[k])[:5]
    return f"{path}: missing {missing} extra {extra} wrong values {wrong}"


# --- cases ------------------------------------------------------------------------------------

def walker_lists_every_attribute(name, files):
    """Every attribute of the fixture's files through the walker equals
    what the recipe set and (v5) what getfattr lists on a kernel mount,
    namespaces and values included."""
    def case():
        image = fixture(name).image
        want = expected(name)
        inos = {ino_of(image, "/" + f): f for f in files}
        lib = walk(image, list(inos))
        for ino, f in inos.items():
            assert lib[ino] == want[f], diff(f, lib[ino], want[f])
        if test_xfs._is_v5(image):
            img = test_xfs.private_copy(name)
            k = kernel_attrs(img, ["/" + f for f in files])
            for f in files:
                assert k["/" + f] == want[f], diff(f, k["/" + f], want[f])
            os.unlink(img)
    return case


def pattern(length, seed):
    return bytes(((i * 2654435761 + seed * 97) >> 7) & 0xFF for i in range(length))


class Model:
    """The attributes a file must hold, changed with the driver's words."""

    def __init__(self, image, path, start=None):
        self.image, self.path = image, path
        self.ino = ino_of(image, path)
        self.attrs = dict(start or {})

    def apply(self, *commands):
        drive(self.image, *[c.words(self.ino) for c in commands])
        for c in commands:
            c.change(self.attrs)


class Set:
    def __init__(self, ns, name, length, seed=0, how=None):
        self.ns, self.name, self.length, self.seed, self.how = ns, name, length, seed, how

    def words(self, ino):
        return ("attr-set", ino, self.ns, self.name, f"@{self.length}:{self.seed}") + ((self.how,) if self.how else ())

    def change(self, attrs):
        attrs[(self.ns, self.name)] = pattern(self.length, self.seed).hex()


class Fill:
    def __init__(self, ns, prefix, first, n, length, seed=0):
        self.ns, self.prefix, self.first, self.n, self.length, self.seed = ns, prefix, first, n, length, seed

    def words(self, ino):
        return ("attr-fill", ino, self.ns, self.prefix, self.first, self.n, f"@{self.length}:{self.seed}")

    def change(self, attrs):
        for i in range(self.first, self.first + self.n):
            attrs[(self.ns, f"{self.prefix}{i:05d}")] = pattern(self.length, self.seed).hex()


class Empty:
    def __init__(self, ns, prefix, first, n):
        self.ns, self.prefix, self.first, self.n = ns, prefix, first, n

    def words(self, ino):
        return ("attr-empty", ino, self.ns, self.prefix, self.first, self.n)

    def change(self, attrs):
        for i in range(self.first, self.first + self.n):
            del attrs[(self.ns, f"{self.prefix}{i:05d}")]


class Remove:
    def __init__(self, ns, name):
        self.ns, self.name = ns, name

    def words(self, ino):
        return ("attr-rm", ino, self.ns, self.name)

    def change(self, attrs):
        del attrs[(self.ns, self.name)]


def short_form_and_leaf(name):
    """A file without attributes gets short-form attributes in every
    namespace, replaced in place and upserted; more names turn the fork
    into a leaf block, where values are replaced (longer and shorter) and
    names removed; removing them takes the fork back to short form and the
    last removal drops the fork. The kernel-made leaf is changed the same
    way. Each step: xfs_repair -n, the walker and getfattr (v5) equal the
    model, and the fork has the form expected."""
    def case():
        img = test_xfs.private_copy(name)
        bs = test_xfs.geometry(img)["blocksize"]
        t = Model(img, "/target")
        # entries of 3 + 5 + 20 bytes: a 1 KiB leaf still takes the lot
        per_leaf = min(40, (bs - 300) // 40)
        steps = [
            ([Set("user", "one", 5, 1), Set("trusted", "two", 0), Set("secure", "three", 20, 3)], "short"),
            ([Set("user", "one", 9, 4, "replace"), Set("user", "four", 1, 5, "create")], "short"),
            ([Fill("user", "f", 0, per_leaf, 20, 6)], "leaf"),
            ([Set("user", "f00001", 40, 7, "replace"), Set("user", "f00002", 2, 8), Remove("trusted", "two")],
             "leaf"),
            ([Empty("user", "f", 0, per_leaf)], "short"),
            ([Remove("user", "one"), Remove("user", "four")], "short"),
            ([Remove("secure", "three")], "none"),
        ]
        for commands, want_form in steps:
            t.apply(*commands)
            check(img, {t.path: t.attrs})
            assert form(img, t.ino) == want_form, (commands, form(img, t.ino))
        leaf = Model(img, "/leaf", {k: v for k, v in expected(name)["leaf"].items()})
        leaf.apply(Set("user", "l00x", 30, 9), Remove("user", "l005"), Set("user", "l006", 49, 10, "replace"))
        check(img, {leaf.path: leaf.attrs, t.path: t.attrs})
        os.unlink(img)
    return case


def refusals_change_nothing(name):
    """Creating a name that exists (-17), replacing or removing one that
    does not (-61), names of length 0 and 256 and values above 64 KiB
    (-22) are refused before anything changes: the image stays as it was
    byte for byte."""
    def case():
        img = test_xfs.private_copy(name)
        sf, leaf = ino_of(img, "/sf"), ino_of(img, "/leaf")
        before = digest(img)
        for command, want in [
            (("attr-set", sf, "user", "a", "x", "create"), "attr-set error -17"),
            (("attr-set", leaf, "user", "l001", "x", "create"), "attr-set error -17"),
            (("attr-set", sf, "user", "nothere", "x", "replace"), "attr-set error -61"),
            (("attr-set", leaf, "trusted", "l001", "x", "replace"), "attr-set error -61"),
            (("attr-rm", sf, "secure", "a"), "attr-rm error -61"),
            (("attr-rm", leaf, "user", "nothere"), "attr-rm error -61"),
            (("attr-set", sf, "user", "", "x"), "attr-set error -22"),
            (("attr-set", sf, "user", "n" * 256, "x"), "attr-set error -22"),
            (("attr-set", leaf, "user", "big", "@65537:1"), "attr-set error -22"),
        ]:
            out = drive(img, command, ok=False)
            assert out == [want], (command, out)
            assert digest(img) == before, command
        repair_clean(img)
        os.unlink(img)
    return case


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def fork_block_offset(image, ino, fork_block):
    """The byte offset in the image of an attribute fork block."""
    g = test_xfs.geometry(image)
    for off, fsb, count, _ in test_xfs_inode.db_inodes(image, [ino])[ino]["attr"]:
        if off <= fork_block < off + count:
            fsb += fork_block - off
            ag, agb = fsb >> g["agblklog"], fsb & ((1 << g["agblklog"]) - 1)
            return (ag * g["agblocks"] + agb) * g["blocksize"]
    raise AssertionError(f"fork block {fork_block} of {ino} not mapped")


def damage_block(image, ino, fork_block, change, crc_off=None):
    """Changes an attribute fork block in place: change(bytearray) edits it;
    with crc_off the block's CRC is made right again, so that only the
    structure check can find the damage."""
    bs = test_xfs.geometry(image)["blocksize"]
    at = fork_block_offset(image, ino, fork_block)
    with open(image, "r+b") as f:
        f.seek(at)
        block = bytearray(f.read(bs))
        change(block)
        if crc_off is not None:
            block[crc_off:crc_off + 4] = bytes(4)
            block[crc_off:crc_off + 4] = crc32c(bytes(block)).to_bytes(4, "little")
        f.seek(at)
        f.write(block)


def put16(off, value):
    def change(block):
        block[off:off + 2] = value.to_bytes(2, "big")
    return change


def flip_byte(off):
    def change(block):
        block[off] ^= 0xFF
    return change


# Damage of the first leaf block of /leaf: what, change, CRC kept right, error.
# Leaf header offsets (v5 / v4): magic 8, first used 60 / 16, entries 80 / 32.
DAMAGE_V5 = [
    ("bad magic", put16(8, 0x1234), True, -117),
    ("bad CRC", flip_byte(-4), False, -74),
    ("entry past the block", put16(80 + 3 * 8 + 4, 0xfffc), True, -117),
    ("first used below the header", put16(60, 8), True, -117),
    ("no entries counted, used bytes left", put16(56, 0), True, -117),
]
DAMAGE_V4 = [
    ("bad magic", put16(8, 0x1234), False, -117),
    ("entry past the block", put16(32 + 3 * 8 + 4, 0xfffc), False, -117),
    ("first used below the header", put16(16, 8), False, -117),
    ("no entries counted, used bytes left", put16(12, 0), False, -117),
]


def damaged_leaf_refused(name):
    """A leaf block damaged on disk (bad magic, bad CRC, an entry's record
    past the block, first used inside the header, a count of 0 beside used
    bytes and names) is refused by the walker,
    gets, sets and removes with the verifier's error, and the image is left
    byte for byte as it was."""
    def case():
        v5 = test_xfs._is_v5(fixture(name).image)
        for what, change, keep_crc, error in DAMAGE_V5 if v5 else DAMAGE_V4:
            img = test_xfs.private_copy(name)
            ino = ino_of(img, "/leaf")
            damage_block(img, ino, 0, change, 12 if keep_crc else None)
            before = digest(img)
            for command, prefix in [(("attr-walk", ino), f"attr-walk {ino} error {-error}"),
                                    (("attr-get", ino, "user", "l001"), f"attr-get error {error}"),
                                    (("attr-set", ino, "user", "new", "x"), f"attr-set error {error}"),
                                    (("attr-rm", ino, "user", "l001"), f"attr-rm error {error}")]:
                p = subprocess.run([DRIVER, img, *map(str, command)], capture_output=True, text=True)
                assert p.returncode == 1 and prefix in p.stdout, (what, command, p.stdout, p.stderr)
                assert digest(img) == before, (what, command)
            os.unlink(img)
    return case


def every_form(name):
    """A file without attributes taken through every form and back: short
    form, one leaf, a btree of leaves (hundreds of names, splitting leaves
    and nodes), values on both sides of the local/remote boundary and of
    64 KiB (a lone leaf with remote values counts as node form), replaces
    local to remote and back, then removals that join leaves, collapse the
    btree into one leaf, short form and finally no fork. Each step:
    xfs_repair -n, the walker and getfattr (v5) equal the model."""
    def case():
        img = test_xfs.private_copy(name)
        bs = test_xfs.geometry(img)["blocksize"]
        t = Model(img, "/target")
        # the largest local value of a 5-byte name, and the smallest remote one
        local_max = (bs // 2 + bs // 4 - 1) // 4 * 4 - 3 - 5
        many = max(300, 3 * bs // 40)
        steps = [
            ([Set("user", "small", 10, 1), Set("secure", "sec", 20, 2)], "short"),
            ([Fill("user", "a", 0, 12, 30, 3)], "leaf"),
            ([Set("user", "big01", local_max, 4)], None),
            ([Set("user", "big02", local_max + 1, 5), Set("trusted", "big64", 65536, 6)], "node"),
            ([Fill("user", "b", 0, many, 40, 7)], "node"),
            ([Set("user", "big02", 7, 8, "replace"), Set("user", "a00003", 5000, 9, "replace"),
              Set("trusted", "big64", 65536, 10)], "node"),
            ([Empty("user", "b", 0, many), Remove("user", "big01")], "node"),
            ([Remove("user", "a00003"), Remove("trusted", "big64")], "leaf"),
            # v4 inodes of 256 bytes keep 100 bytes for short-form attributes
            ([Empty("user", "a", 4, 8), Empty("user", "a", 1, 2), Remove("user", "big02")], "short"),
            ([Remove("user", "a00000"), Remove("user", "small"), Remove("secure", "sec")], "none"),
        ]
        for commands, want_form in steps:
            t.apply(*commands)
            check(img, {t.path: t.attrs})
            if want_form:
                assert form(img, t.ino) == want_form, (commands, form(img, t.ino))
        os.unlink(img)
    return case


def kernel_btree_changed(name):
    """The kernel's 2,000-name btree and its file of remote values changed
    by the library: names added and removed across many leaves, values
    replaced, remote values removed; then (v5) the kernel changes the same
    files again on a read-write mount, and everything still agrees."""
    def case():
        img = test_xfs.private_copy(name)
        want = expected(name)
        node = Model(img, "/node", want["node"])
        remote = Model(img, "/remote", want["remote"])
        node.apply(Fill("user", "new", 0, 300, 24, 1), Empty("user", "new", 100, 150),
                   Set("user", "n0007", 3, 2, "replace"), Remove("user", "n1999"), Remove("user", "n0000"),
                   Set("trusted", "x", 6000, 3, "replace"))
        remote.apply(Set("user", "r64k", 10, 4, "replace"), Remove("user", "r3100"),
                     Set("user", "r2", 65536, 5, "create"))
        check(img, {node.path: node.attrs, remote.path: remote.attrs})
        if test_xfs._is_v5(img):
            def kernel_changes(mnt):
                path = os.path.join(mnt, "node")
                for i in range(1, 2000, 7):
                    os.removexattr(path, f"user.n{i:04d}")
                    del node.attrs[("user", f"n{i:04d}")]
                os.setxattr(path, "user.fromkernel", b"k" * 300)
                node.attrs[("user", "fromkernel")] = (b"k" * 300).hex()
            test_xfs_inode.mounted_check(img, kernel_changes)
            node.apply(Set("user", "after", 100, 6), Remove("user", "fromkernel"))
        check(img, {node.path: node.attrs, remote.path: remote.attrs})
        os.unlink(img)
    return case


def remote_blocks(image, ino):
    """Fork blocks of the file's remote values (v5: blocks that start with XARM)."""
    bs = test_xfs.geometry(image)["blocksize"]
    out = []
    with open(image, "rb") as f:
        for off, _, count, _ in test_xfs_inode.db_inodes(image, [ino])[ino]["attr"]:
            for b in range(off, off + count):
                f.seek(fork_block_offset(image, ino, b))
                if f.read(4) == b"XARM":
                    out.append(b)
    return out


# Damage of a remote value block (header: bytes at 8, owner at 32): what,
# change, CRC kept right, error.
DAMAGE_REMOTE = [
    ("bad magic", put16(0, 0x1234), True, -117),
    ("bad CRC", flip_byte(-1), False, -74),
    ("payload past the block", put16(10, 0xfff0), True, -117),
    ("another owner", put16(38, 0x7777), True, -117),
]


def damaged_remote_refused(name):
    """A remote value block damaged on disk (bad magic, bad CRC, a payload
    longer than the block, another owner) is refused when the value is
    read (get and walker) and the image stays as it was."""
    def case():
        for what, change, keep_crc, error in DAMAGE_REMOTE:
            img = test_xfs.private_copy(name)
            ino = ino_of(img, "/remote")
            blocks = remote_blocks(img, ino)
            assert blocks, "no remote value blocks"
            damage_block(img, ino, blocks[len(blocks) // 2], change, 12 if keep_crc else None)
            before = digest(img)
            p = subprocess.run([DRIVER, img, "attr-walk", str(ino)], capture_output=True, text=True)
            assert p.returncode == 1 and f"attr-walk get error {error}" in p.stdout, (what, p.stdout, p.stderr)
            failed = 0
            for ns, n, _ in LAYOUT["remote"]:
                p = subprocess.run([DRIVER, img, "attr-get", str(ino), ns, n], capture_output=True, text=True)
                if p.returncode:
                    assert f"attr-get error {error}" in p.stdout, (what, n, p.stdout)
                    failed += 1
            assert failed == 1, (what, failed)
            assert digest(img) == before, what
            os.unlink(img)
    return case


def directory_gets_attributes(name):
    """Attributes set on a short-form directory whose entries fill most of
    the inode: the attribute fork's room turns the directory into a block
    first. xfs_repair -n passes, the directory lists the same names
    (xfs_db, and the kernel on v5) and the walker and getfattr show the
    attributes."""
    def case():
        img = test_xfs.private_copy(name)
        ino = ino_of(img, "/sfdir")
        names = sorted(f"entry-{i:02d}" for i in range(SFDIR_ENTRIES["v5" if test_xfs._is_v5(img) else "v4"]))

        def listing():
            text = xfs_db(img, "path /sfdir", "ls")
            return sorted(w for w in re.findall(r"(\S+) \(good\)$", text, re.M) if w not in (".", ".."))
        assert fields(xfs_db(img, f"inode {ino}", "p core.format"))["core.format"].startswith("1"), "not short form"
        assert listing() == names
        d = Model(img, "/sfdir")
        d.apply(Set("user", "d1", 40, 1), Set("trusted", "d2", 3000, 2))
        assert fields(xfs_db(img, f"inode {ino}", "p core.format"))["core.format"].startswith("2")
        check(img, {d.path: d.attrs})
        assert listing() == names
        if test_xfs._is_v5(img):
            def look(mnt):
                assert sorted(os.listdir(os.path.join(mnt, "sfdir"))) == names
            test_xfs_inode.mounted_check(img, look)
        os.unlink(img)
    return case


CASES = {}
for _name in ("xfs-attr-dir", "xfs-attr-v4", "xfs-attr-v4-1k"):
    CASES[f"directory_{_name}"] = directory_gets_attributes(_name)
for _name in ("xfs-attr", "xfs-attr-1k", "xfs-attr-64k", "xfs-attr-v4", "xfs-attr-v4-1k"):
    CASES[f"walk_{_name}"] = walker_lists_every_attribute(_name, list(LAYOUT))
    CASES[f"every_form_{_name}"] = every_form(_name)
    CASES[f"kernel_btree_{_name}"] = kernel_btree_changed(_name)
    CASES[f"short_and_leaf_{_name}"] = short_form_and_leaf(_name)
    CASES[f"damaged_leaf_{_name}"] = damaged_leaf_refused(_name)
for _name in ("xfs-attr", "xfs-attr-v4"):
    CASES[f"refusals_{_name}"] = refusals_change_nothing(_name)
CASES["every_form_xfs-attr-uuid"] = every_form("xfs-attr-uuid")
for _name in ("xfs-attr", "xfs-attr-1k", "xfs-attr-64k"):
    CASES[f"damaged_remote_{_name}"] = damaged_remote_refused(_name)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
