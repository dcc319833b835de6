#!/usr/bin/env python3
"""Volumes the XFS library must not change, and damage it must meet
cleanly, on filesystems made by Debian's mkfs.xfs and the kernel in the
case's work directory: a log the kernel left to replay, an external log
whose device is not given, a device that refuses the write-back,
superblock marks and feature bits the kernel
refuses read-write, a junk value in an unused free-list slot, damage met
after a change has begun, a block-mapping btree block at the height limit,
a node-form directory's leaf entry pointing into the middle of a data
entry, and a log of the largest size the superblock rules allow. Every
refusal must leave the image byte for byte as it was; every change that
goes through is judged by xfs_repair -n and a kernel mount.
"""
import os
import re
import subprocess
import sys
import tempfile

import casetable
import test_xfs
import test_xfs_inode
from e2e import sha256_file as digest
from fixtures import run
from test_xfs import fields, xfs_db
from test_xfs_change import DRIVER as CHANGE_DRIVER, repair_clean
from test_xfs_map import pattern

DIR_DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_dir_driver")
MIB = 1 << 20
REPLAY_ADVICE = "mount the filesystem once with the kernel to replay"


# --- making and driving ----------------------------------------------------------------------

def new_fs(name, size, *options):
    image = os.path.join(casetable.work_dir(), name)
    with open(image, "wb") as f:
        f.truncate(size)
    test_xfs._mkfs(image, *options)
    return image


def drive(driver, image, *commands, env=None, readonly=False):
    """One driver run of the commands (tuples of words): the finished process."""
    args = [driver] + (["-r"] if readonly else []) + [image]
    for i, c in enumerate(commands):
        args += ([","] if i else []) + [str(w) for w in c]
    return subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, **(env or {})))


def refused(image, driver, command, said, env=None):
    """The driver refuses the command, saying `said`; the image is unchanged."""
    before = digest(image)
    p = drive(driver, image, command, env=env)
    assert p.returncode == 1 and said in p.stdout + p.stderr, (command, p.returncode, p.stdout, p.stderr)
    assert digest(image) == before, f"{command}: a refused change wrote to the image"


def rootino(image):
    return int(fields(xfs_db(image, "sb 0", "p rootino"))["rootino"])


def created(p):
    assert p.returncode == 0, (p.stdout, p.stderr)
    return int(re.search(r"^create (\d+)$", p.stdout, re.M).group(1))


def log_state(image):
    out = run(["xfs_logprint", "-t", image]).stdout.decode()
    return re.search(r"state: <(\w+)>", out).group(1)


def kernel_names(image, path="/"):
    names = []
    test_xfs_inode.mounted_check(image, lambda mnt: names.extend(os.listdir(mnt + path)))
    return names


# --- the volume's state ------------------------------------------------------------------------

def dirty_log_refused():
    """A log the kernel left to replay (a shutdown after an fsync): neither
    driver opens the volume for writing, both say how to replay the log, and
    the image stays as it was. Before, the name the library made vanished at
    the replay and the fsync'd file read the library's bytes. Once the
    kernel has replayed the log, the fsync'd file reads back whole and the
    library's change lands and stays."""
    img = new_fs("dirty.img", 64 * MIB)
    data = os.urandom(300000)
    kept = {}

    def crash(mnt):
        path = os.path.join(mnt, "kept")
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        kept["ino"] = os.stat(path).st_ino
        run(["xfs_io", "-x", "-c", "shutdown", mnt])
    test_xfs_inode.mounted_check(img, crash)
    assert log_state(img) == "DIRTY"
    root = rootino(img)
    refused(img, DIR_DRIVER, ("create", root, "made-beside-the-log", "file"), REPLAY_ADVICE)
    refused(img, CHANGE_DRIVER, ("pwrite", kept["ino"], 0, 8192, 5), REPLAY_ADVICE)

    def replayed(mnt):
        with open(os.path.join(mnt, "kept"), "rb") as f:
            assert f.read() == data
    test_xfs_inode.mounted_check(img, replayed)
    assert log_state(img) == "CLEAN"
    # The changes give back every item they took (the library's leak check
    # counts what is left at teardown).
    leak_check = {"XFSLIB_LEAK_CHECK": "1"}
    p = drive(DIR_DRIVER, img, ("create", root, "made-after-the-replay", "file"), env=leak_check)
    new = created(p)
    q = drive(CHANGE_DRIVER, img, ("pwrite", new, 0, 9000, 4), ("attr-set", new, "user", "a", "@3000:2"),
              env=leak_check)
    assert q.returncode == 0 and "freed with" not in p.stderr + q.stderr, (p.stderr, q.stdout, q.stderr)
    repair_clean(img)
    assert sorted(kernel_names(img)) == ["kept", "made-after-the-replay"]


def external_log():
    """An external log: without its device the volume is not opened for
    writing (the primary superblock used to be dropped at unmount with only
    a message, its free counts left stale). With it the changes land,
    xfs_repair -n -l passes and the kernel, given the log device, reads
    them. A log device given for an internal log is refused too."""
    work = casetable.work_dir()
    log = os.path.join(work, "log.img")
    with open(log, "wb") as f:
        f.truncate(16 * MIB)
    img = new_fs("data.img", 64 * MIB, "-l", f"logdev={log},size=2000b")
    root = rootino(img)
    log_before = digest(log)
    refused(img, DIR_DRIVER, ("create", root, "new", "file"), "external log; give its log device")
    assert digest(log) == log_before
    with_log = {"XFS_CHANGE_LOGDEV": log}
    ino = created(drive(DIR_DRIVER, img, ("create", root, "new", "file"), env=with_log))
    p = drive(CHANGE_DRIVER, img, ("pwrite", ino, 0, 70000, 3), env=with_log)
    assert p.returncode == 0, (p.stdout, p.stderr)
    p = subprocess.run(["xfs_repair", "-n", "-f", "-l", log, img], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-2000:]
    dev = run(["losetup", "-f", "--show", log]).stdout.decode().strip()
    mnt = tempfile.mkdtemp(dir=work)
    try:
        run(["mount", "-o", f"loop,logdev={dev}", img, mnt])
        try:
            with open(os.path.join(mnt, "new"), "rb") as f:
                assert f.read() == pattern(3, 0, 70000)
        finally:
            run(["umount", mnt])
    finally:
        run(["losetup", "-d", dev])
    internal = new_fs("internal.img", 64 * MIB)
    refused(internal, DIR_DRIVER, ("create", rootino(internal), "new", "file"), "internal log; give no log device",
            env=with_log)


def refused_write_back_fails_the_run():
    """A device that refuses every write (the image opened read-only): the
    change is made in the cache, its write-back at unmount fails, and the
    run fails with the driver naming the unmount's error (a buffer refused
    at write-back is an error of the whole mount); the image is unchanged."""
    img = new_fs("refusing.img", 64 * MIB)
    before = digest(img)
    p = drive(DIR_DRIVER, img, ("create", rootino(img), "new", "file"), readonly=True)
    assert p.returncode == 1 and "Lost a write to the data device" in p.stderr, (p.returncode, p.stderr)
    assert re.search(r"unmounting \S+ failed, error -5$", p.stderr, re.M), p.stderr
    assert digest(img) == before


# Superblock states the kernel refuses read-write: the field xfs_db writes,
# the bits set into it, and what the refusal says.
SUPERBLOCK_STATES = [
    ("features_incompat", 0x10, "marked as needing repair; run xfs_repair"),
    ("inprogress", 1, "an offline operation on the filesystem did not finish"),
    ("features_ro_compat", 0x10000000, "unknown read-only compatible features (0x10000000)"),
    ("features_incompat", 0x10000000, "unknown incompatible features (0x10000000)"),
    ("features_log_incompat", 0x10000000, "unknown incompatible log features (0x10000000)"),
]


def superblock_states_refused():
    """Needs-repair, an unfinished offline operation and unknown feature
    bits: the volume is not opened for writing and nothing is written
    (before, the library warned and wrote on, and with an unknown log
    feature it wrote the directory, inode and AGI blocks and then had the
    superblock refused); opening it read-only still works."""
    base = new_fs("base.img", 64 * MIB)
    root = rootino(base)
    for field, bits, said in SUPERBLOCK_STATES:
        img = os.path.join(casetable.work_dir(), f"{field}-{bits:x}.img")
        run(["cp", "--sparse=always", base, img])
        value = int(fields(xfs_db(img, "sb 0", f"p {field}"))[field], 0) | bits
        xfs_db(img, "sb 0", f"write -d {field} {value}", expert=True)
        refused(img, DIR_DRIVER, ("create", root, "new", "file"), said)
        p = drive(DIR_DRIVER, img, ("format", root), readonly=True)
        assert p.returncode == 0 and p.stdout.startswith("format 0"), (field, p.stdout, p.stderr)
        os.unlink(img)


def agfl_junk_refused_before_change():
    """A junk value in an unused slot of an AG's free list, which xfs_repair
    -n calls clean and the kernel's free-list check refuses (EUCLEAN):
    changes return -117 before they begin, where some used to meet the list
    inside a dirty transaction and end by abort, and others wrote on."""
    img = new_fs("agfl.img", 64 * MIB)
    root = rootino(img)
    ino = created(drive(DIR_DRIVER, img, ("create", root, "f", "file")))
    a = {k: int(v) for k, v in fields(xfs_db(img, "agf 0", "p flfirst fllast")).items()}
    assert a["flfirst"] <= a["fllast"] < 100, a
    xfs_db(img, "agfl 0", f"write -d bno[{a['fllast'] + 10}] 0x12345678", expert=True)
    repair_clean(img)
    for driver, command in [(DIR_DRIVER, ("create", root, "n", "file")),
                            (CHANGE_DRIVER, ("attr-set", ino, "user", "a", "@20000:1")),
                            (DIR_DRIVER, ("create-many", root, "n%05d", 0, 3000))]:
        refused(img, driver, command, f"{command[0]} error -117")


def damage_met_inside_a_change():
    """By-size free-space btree roots with a bad checksum, met only after
    a change has begun (an attribute whose remote value the deferred work
    of its commit allocates): the process ends with the library's message
    and status 1 rather than by abort, and nothing is written."""
    img = new_fs("damaged.img", 64 * MIB)
    ino = created(drive(DIR_DRIVER, img, ("create", rootino(img), "f", "file")))
    for ag in range(test_xfs.geometry(img)["agcount"]):
        xfs_db(img, f"agf {ag}", "addr cntroot", "write -c numrecs 1", expert=True)
    before = digest(img)
    p = drive(CHANGE_DRIVER, img, ("attr-set", ino, "user", "a", "@20000:1"))
    assert p.returncode == 1, (p.returncode, p.stderr)
    assert "Metadata CRC error detected" in p.stderr and "Cancelling dirty transaction!" in p.stderr, p.stderr
    assert digest(img) == before


def bmbt_level_at_the_limit_refused():
    """A block-mapping btree block whose level equals the height limit (5 for
    4 KiB blocks, as xfs_db's btheight gives), and an in-inode root at that
    level (a tree one level taller than the limit): the block's verifier and
    the inode's fork check refuse them, the mapping lookup and a write
    return -117 and nothing is written."""
    img = new_fs("bmbt.img", 64 * MIB)

    def fragment(mnt):
        test_xfs._fragment(mnt, casetable.work_dir(), 4096, 300)
    test_xfs_inode.mounted_check(img, fragment)
    ino = test_xfs_inode.ino_of(img, "/frag")
    height = int(re.search(r"(\d+) levels", xfs_db(img, "btheight -w min bmapbt -n 2147483647")).group(1))
    assert height == 5, height
    root = fields(xfs_db(img, f"inode {ino}", "p u3.bmbt.level u3.bmbt.ptrs"))
    assert root["u3.bmbt.level"] == "1", root
    ptrs = next(v for k, v in root.items() if k.startswith("u3.bmbt.ptrs"))
    child = int(ptrs.split()[0].split(":")[1])
    leaf, inode_root = (os.path.join(casetable.work_dir(), n) for n in ("leaf.img", "root.img"))
    run(["cp", img, leaf])
    run(["cp", img, inode_root])
    # One written record, which read as a node's key is a sound one: the
    # block's level decides alone.
    xfs_db(leaf, f"fsblock {child}", "type bmapbtd", "write recs[1].extentflag 0", "write numrecs 1",
           f"write level {height}", expert=True)
    xfs_db(inode_root, f"inode {ino}", f"write u3.bmbt.level {height}", expert=True)
    for image, said in ((leaf, r"xfs_bmbt block 0x[0-9a-f]+/0x1000"), (inode_root, rf"corrupt inode {ino} \(btree\)")):
        p = drive(CHANGE_DRIVER, image, ("bmap", ino), readonly=True)
        assert f"bmap {ino} error -117" in p.stdout and re.search(said, p.stderr), (image, p.stdout, p.stderr)
        refused(image, CHANGE_DRIVER, ("pwrite", ino, 4096, 100, 1), "pwrite error -117")


def node_lookup_gives_buffers_back():
    """A node-form directory whose leaf entry for a name points 8 bytes into
    its data entry: the lookup returns -117 and gives back every buffer it
    read (at teardown the library's leak check counts none left)."""
    img = new_fs("node.img", 96 * MIB)

    def fill(mnt):
        os.mkdir(os.path.join(mnt, "d"))
        for i in range(3000):
            open(os.path.join(mnt, "d", f"name-{i:05d}-of-the-big-directory"), "w").close()
    test_xfs_inode.mounted_check(img, fill)
    d = test_xfs_inode.ino_of(img, "/d")
    assert drive(DIR_DRIVER, img, ("format", d), readonly=True).stdout.startswith("format 3")
    name = "name-00010-of-the-big-directory"
    hashval = xfs_db(img, f"hash {name}").strip()
    leafblk = (1 << 35) // test_xfs.geometry(img)["blocksize"]  # the first leaf-space block
    blocks = [b for m in re.finditer(r"data offset (\d+) startblock \d+ \(\S+\) count (\d+)",
                                     xfs_db(img, f"inode {d}", "bmap"))
              for b in range(int(m.group(1)), int(m.group(1)) + int(m.group(2)))]
    at = None
    for b in (b for b in blocks if b >= leafblk):
        text = xfs_db(img, f"inode {d}", f"dblock {b}", "p lents")
        m = re.search(rf"^lents\[(\d+)\]\.hashval = {hashval}$", text, re.M)
        if m:
            at = (b, int(m.group(1)))
            break
    assert at, "no leaf entry found for the name"
    key = f"lents[{at[1]}].address"
    address = int(fields(xfs_db(img, f"inode {d}", f"dblock {at[0]}", f"p {key}"))[key], 0)
    xfs_db(img, f"inode {d}", f"dblock {at[0]}", f"write {key} {address + 1}", expert=True)
    p = drive(DIR_DRIVER, img, ("lookup", d, name), env={"XFSLIB_LEAK_CHECK": "1"}, readonly=True)
    assert p.stdout.strip() == "lookup error -117", (p.stdout, p.stderr)
    assert "freed with" not in p.stderr, p.stderr


def largest_log():
    """A log of exactly 1,048,576 blocks, the largest the superblock rules
    allow (1 KiB blocks, a sparse image): the library opens the volume for
    writing, reads the state of the whole log and makes its change;
    xfs_repair -n passes and the kernel mounts it and finds the change."""
    img = new_fs("biglog.img", 6 << 30, "-b", "size=1024", "-d", "agcount=4", "-l", "size=1048576b")
    assert int(fields(xfs_db(img, "sb 0", "p logblocks"))["logblocks"]) == 1048576
    created(drive(DIR_DRIVER, img, ("create", rootino(img), "beside-the-largest-log", "file")))
    repair_clean(img)
    assert kernel_names(img) == ["beside-the-largest-log"]


CASES = {
    "dirty_log_refused": dirty_log_refused,
    "external_log": external_log,
    "refused_write_back_fails_the_run": refused_write_back_fails_the_run,
    "superblock_states_refused": superblock_states_refused,
    "agfl_junk_refused_before_change": agfl_junk_refused_before_change,
    "damage_met_inside_a_change": damage_met_inside_a_change,
    "bmbt_level_at_the_limit_refused": bmbt_level_at_the_limit_refused,
    "node_lookup_gives_buffers_back": node_lookup_gives_buffers_back,
    "largest_log": largest_log,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
