#!/usr/bin/env python3
"""The XFS library's services for filesystem-making tools, run through the
test-only xfs_setup_driver and judged by Debian's own tools: device
topology on loop devices with 512- and 4096-byte sectors and on image
files (blockdev, mkfs.xfs -N); the overwrite check on devices and files
holding filesystems and partition tables (blkid, wipefs); default AG
geometry against what mkfs.xfs -N chooses; and log clearing on copies of
filesystems whose logs hold records, judged by xfs_logprint -t,
xfs_repair -n and a kernel mount that must not run recovery.
"""
import contextlib
import json
import os
import re
import select
import subprocess
import sys
import threading

import casetable
import fixtures
from e2e import sha256_file as digest
from fixtures import run

DRIVER = os.path.join(os.environ.get("QV_TEST_DIR", ""), "xfs_setup_driver")
SMALL_MKFS = {"TEST_DIR": "1", "TEST_DEV": "1", "QA_CHECK_FS": "1"}  # lets mkfs.xfs make images below 300 MB


def drive(*args, ok=True):
    p = subprocess.run([DRIVER] + [str(a) for a in args], capture_output=True, text=True)
    if ok and p.returncode != 0:
        raise AssertionError(f"driver failed ({p.returncode}): {args}\n{p.stdout}{p.stderr}")
    if not ok and p.returncode == 0:
        raise AssertionError(f"driver should have failed: {args}\n{p.stdout}")
    return p


def words(line):
    """"a 1 b 2" -> {"a": 1, "b": 2}"""
    w = line.split()
    return {w[i]: int(w[i + 1]) for i in range(0, len(w) - 1, 2)}


def work(name):
    return os.path.join(casetable.work_dir(), name)


def make_file(name, size):
    path = work(name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@contextlib.contextmanager
def loop(path, sector=512):
    """A loop device with the given logical sector size, detached on exit
    (only this one, by name)."""
    dev = run(["losetup", "-f", "--show", "-b", str(sector), path]).stdout.decode().strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev], capture_output=True)


# --- topology --------------------------------------------------------------------

def topology_of_loop(sector):
    def case():
        img = make_file("disk.img", 64 << 20)
        with loop(img, sector) as dev:
            got = words(drive("topology", dev).stdout)
            ss, pbsz, iomin, ioopt = (int(x) for x in run(
                ["blockdev", "--getss", "--getpbsz", "--getiomin", "--getioopt", dev]).stdout.split())
            assert got["logical"] == ss == sector, (got, ss)
            assert got["physical"] == pbsz, (got, pbsz)
            no_stripe = iomin == pbsz or pbsz == ioopt
            assert got["sunit"] == (0 if no_stripe else iomin // 512), (got, iomin)
            assert got["swidth"] == (0 if no_stripe else ioopt // 512), (got, ioopt)
            # mkfs.xfs sees the same device the same way.
            out = run(["mkfs.xfs", "-N", "-f", dev], env_extra=SMALL_MKFS).stdout.decode()
            assert f"sectsz={sector} " in out, out
            assert re.search(r"sunit=0\s+swidth=0 blks", out), out
    return case


def topology_of_files():
    img = make_file("file.img", 64 << 20)
    got = words(drive("topology", img).stdout)
    out = run(["mkfs.xfs", "-N", "-f", img], env_extra=SMALL_MKFS).stdout.decode()
    sect = int(re.search(r"sectsz=(\d+)", out).group(1))
    # Stripe values are left as they were (zero here) for files.
    assert got == {"logical": sect, "physical": sect, "sunit": 0, "swidth": 0}, (got, sect)
    # A path marked as a file that does not exist yet is created.
    new = work("new.img")
    got = words(drive("topology", new, "file").stdout)
    assert os.path.isfile(new) and got["logical"] == got["physical"] == sect, got


# --- overwrite check --------------------------------------------------------------

def blkid_value(dev, tag):
    p = subprocess.run(["blkid", "-p", "-o", "value", "-s", tag, dev], capture_output=True, text=True)
    return p.stdout.strip()


def wipefs_types(dev):
    p = subprocess.run(["wipefs", "-J", dev], capture_output=True, text=True)
    if not p.stdout.strip():
        return []
    return [s["type"] for s in json.loads(p.stdout)["signatures"]]


def overwrite_says(path):
    p = drive("overwrite", path, ok=False) if not os.path.exists(path) else drive("overwrite", path)
    return int(p.stdout.split()[1]), p.stderr


def overwrite_finds_filesystems():
    cases = [
        # maker, what blkid and wipefs must call it
        (["mkfs.ext4", "-q", "-F"], "ext4"),
        (["mkfs.xfs", "-q", "-f"], "xfs"),
    ]
    for mkfs, name in cases:
        img = make_file(f"{name}.img", 64 << 20)
        run(mkfs + [img], env_extra=SMALL_MKFS)
        with loop(img) as dev:
            r, err = overwrite_says(dev)
            assert r == 1, (name, r, err)
            assert blkid_value(dev, "TYPE") == name and name in wipefs_types(dev), (name, wipefs_types(dev))
            assert err == f"xfslib: {dev} appears to contain an existing filesystem ({name}).\n", err
    # A zeroed device holds nothing.
    img = make_file("zero.img", 64 << 20)
    with loop(img) as dev:
        assert overwrite_says(dev) == (0, ""), overwrite_says(dev)


def overwrite_finds_partition_tables():
    for label in ("dos", "gpt"):
        img = make_file(f"{label}.img", 32 << 20)
        p = subprocess.run(["sfdisk", "-q", img], input=f"label: {label}\n,16M\n", capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        assert blkid_value(img, "PTTYPE") == label
        r, err = overwrite_says(img)
        assert r == 1 and err == f"xfslib: {img} appears to contain a partition table ({label}).\n", (r, err)


def overwrite_trivial_answers():
    empty = make_file("empty.img", 0)
    missing = work("missing.img")
    assert drive("overwrite").stdout == "overwrite 0\n"
    assert overwrite_says(empty) == (0, "")
    r, err = overwrite_says(missing)
    assert r == -1 and err == f"xfslib: probe of {missing} failed, cannot detect existing filesystem.\n", (r, err)


# --- default geometry ---------------------------------------------------------------

GEOMETRIES = [
    # data size, block size, mkfs -d stripe options (multi-disk) or None
    ("20m", 4096, None), ("300m", 4096, None), ("1g", 4096, None), ("5g", 4096, None),
    # Above 4 TiB the AGs take the largest size; sizes whose last AG would be
    # a sliver are avoided (mkfs.xfs drops such an AG after choosing).
    ("100g", 4096, None), ("600g", 4096, None), ("5000g", 4096, None), ("40000g", 4096, None),
    (str(262147 * 4096), 4096, None), ("1g", 1024, None), ("2g", 65536, None),
    # The stripe width is kept off the AG size, where mkfs.xfs would move AGs
    # off a shared disk and change the size itself.
    ("40m", 4096, "su=64k,sw=3"), ("100m", 4096, "su=64k,sw=3"), ("1g", 4096, "su=64k,sw=3"),
    ("8g", 4096, "su=64k,sw=3"), ("16g", 4096, "su=64k,sw=3"), ("520g", 4096, "su=64k,sw=3"),
]


def size_bytes(text):
    units = {"m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def geometry_equals_mkfs():
    for size, bsize, stripe in GEOMETRIES:
        name = work("geometry.img")
        d = f"name={name},file=1,size={size}" + (f",{stripe}" if stripe else "")
        out = run(["mkfs.xfs", "-N", "-f", "-b", f"size={bsize}", "-d", d], env_extra=SMALL_MKFS).stdout.decode()
        os.unlink(name)
        m = re.search(r"agcount=(\d+), agsize=(\d+)", out)
        want = {"agsize": int(m.group(2)), "agcount": int(m.group(1))}
        blocks = size_bytes(size) // bsize
        args = ["ag-geometry", bsize.bit_length() - 1, blocks] + (["multidisk"] if stripe else [])
        got = words(drive(*args).stdout)
        assert got == want, (size, bsize, stripe, got, want)


# --- log clearing ---------------------------------------------------------------------

def logprint_state(img):
    out = run(["xfs_logprint", "-t", img]).stdout.decode()
    m = re.search(r"log tail: (\d+) head: (\d+) state: <(\w+)>", out)
    assert m, out
    return m.group(3)


def first_header_cycle(img):
    out = run(["xfs_logprint", "-d", img]).stdout.decode()
    m = re.search(r"^\s*0 HEADER Cycle (\d+) tail (\d+):", out, re.M)
    assert m, out[:2000]
    return int(m.group(1))


def highest_cycle(img):
    """The highest cycle of any record xfs_logprint -d lists."""
    out = run(["xfs_logprint", "-d", img]).stdout.decode()
    return max(int(c) for c in re.findall(r"HEADER Cycle (\d+)", out))


def populated(mkfs_options, dirty=False, size=64 << 20, attempts=3):
    """A small filesystem whose log has wrapped past its first cycle: files
    made, removed and made again through the kernel, cleanly unmounted
    (or, dirty, shut down with changes only in the log). A version 4
    filesystem (which this kernel refuses) keeps the log mkfs.xfs wrote."""
    for _ in range(attempts):
        try:
            return _populated(mkfs_options, dirty, size)
        except fixtures.WritesLost as e:
            lost = e
    raise AssertionError(f"the kernel lost data writes on every attempt: {lost}")


def _populated(mkfs_options, dirty, size):
    img = make_file("fs.img", size)
    run(["mkfs.xfs", "-q", "-f"] + mkfs_options + [img], env_extra=SMALL_MKFS)
    contents = {}
    if "crc=0" in mkfs_options:
        return img, contents
    mnt = work("mnt")
    os.makedirs(mnt, exist_ok=True)
    run(["mount", "-o", "loop", img, mnt])
    try:
        with fixtures.writes_checked(mnt):
            for rnd in range(3):
                for i in range(5000):
                    with open(os.path.join(mnt, f"f{rnd}.{i}"), "w") as f:
                        f.write(f"{rnd} {i}\n")
                if rnd < 2:
                    for i in range(5000):
                        os.unlink(os.path.join(mnt, f"f{rnd}.{i}"))
        for i in range(0, 5000, 397):
            contents[f"f2.{i}"] = f"2 {i}\n"
        os.sync()
        if dirty:
            with open(os.path.join(mnt, "late"), "w") as f:
                f.write("late\n")
                f.flush()
                os.fsync(f.fileno())
            run(["xfs_io", "-x", "-c", "shutdown", mnt])
    finally:
        run(["umount", mnt])
    return img, contents


class KernelLog:
    """The kernel's log records from entry on, read through a /dev/kmsg
    reader of our own while the block runs. An index into dmesg's lines
    marks no fixed place: the ring buffer is full on a busy machine and drops
    its oldest lines as parallel tests add theirs, so lines counted after the
    index are fewer than came, and the ones that matter can fall outside the
    slice. A reader of its own keeps its place in the record sequence; a
    thread drains it as records come, and records the buffer overwrote
    before they were read are counted (the kernel reports them), so a check
    never passes on lines it did not see."""

    def __enter__(self):
        self.lines, self.lost = [], 0
        self._fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
        os.lseek(self._fd, 0, os.SEEK_END)  # only what comes from now on
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain)
        self._thread.start()
        return self

    def _read_available(self):
        while True:
            try:
                record = os.read(self._fd, 16384)
            except BlockingIOError:
                return
            except BrokenPipeError:  # overwritten before it was read
                self.lost += 1
                continue
            # "level,sequence,time,flags;text" and then " KEY=value" lines.
            self.lines.append(record.decode(errors="replace").partition(";")[2].split("\n", 1)[0])

    def _drain(self):
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        while not self._stop.is_set():
            poller.poll(100)
            self._read_available()

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._read_available()  # every record stored before the block ended
        os.close(self._fd)
        return False


def kernel_mounts_without_recovery(img, contents, options="rw"):
    """Mounts through a loop device of our own and reads files back; the
    kernel must not start log recovery on it."""
    mnt = work("mnt")
    os.makedirs(mnt, exist_ok=True)
    with loop(img) as dev:
        # Read while the device is ours: its name names no other device's
        # lines until it is detached.
        with KernelLog() as log:
            run(["mount", "-o", options, dev, mnt])
            try:
                for name, text in contents.items():
                    with open(os.path.join(mnt, name)) as f:
                        assert f.read() == text, name
                if options == "rw":
                    with open(os.path.join(mnt, "after-clear"), "w") as f:
                        f.write("x" * 100000)
                    os.sync()
            finally:
                run(["umount", mnt])
        assert log.lost == 0, f"the kernel log dropped records {log.lost} times before they were read: nothing to judge by"
        kernel = log.lines
        name = os.path.basename(dev)
        # The mount itself must be among what was read.
        assert [l for l in kernel if f"XFS ({name})" in l and "Mounting" in l], kernel
        assert not [l for l in kernel if f"XFS ({name})" in l and "recovery" in l.lower()], kernel
        assert not [l for l in kernel if f"XFS ({name})" in l and "LSN" in l], kernel


def log_cleared(mkfs_options, small=False, size=64 << 20, wraps=True):
    """`wraps`: the kernel's activity takes the log past its first cycle."""
    def case():
        img, contents = populated(mkfs_options, size=size)
        v5 = "crc=0" not in mkfs_options
        if v5:  # xfs_logprint cannot read the version 1 log mkfs.xfs writes
            assert logprint_state(img) == "CLEAN"
        old = highest_cycle(img)
        if wraps:
            assert old >= 2, "the log never wrapped, so the cycle > 1 path is not reached"
        out = drive("log-clear", img, *(["small"] if small else [])).stdout.split()
        cycle = int(out[-1])
        assert cycle > old, (cycle, old)
        assert logprint_state(img) == "CLEAN"
        assert first_header_cycle(img) == cycle
        p = subprocess.run(["xfs_repair", "-n", "-f", img], capture_output=True, text=True)
        assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-2000:]
        if v5:  # this kernel refuses version 4 filesystems
            kernel_mounts_without_recovery(img, contents)
            p = subprocess.run(["xfs_repair", "-n", "-f", img], capture_output=True, text=True)
            assert p.returncode == 0, p.stdout[-3000:]
    return case


def dirty_log_cleared():
    """A log holding changes the filesystem never got: clearing drops them
    (as xfs_repair -L would, so the files need not read back); the log is
    clean and the kernel mounts the filesystem without recovery."""
    img, _ = populated([], dirty=True)
    assert logprint_state(img) == "DIRTY"
    drive("log-clear", img)
    assert logprint_state(img) == "CLEAN"
    kernel_mounts_without_recovery(img, {}, options="ro")


def refused_write_is_reported():
    img, _ = populated([])
    before = digest(img)
    p = drive("log-clear", "-r", img, ok=False)
    assert re.search(r"^log-clear error -\d+$", p.stdout, re.M), p.stdout + p.stderr
    assert digest(img) == before, "a refused clear changed the image"


CASES = {
    "topology_loop_512": topology_of_loop(512),
    "topology_loop_4096": topology_of_loop(4096),
    "topology_files": topology_of_files,
    "overwrite_filesystems": overwrite_finds_filesystems,
    "overwrite_partition_tables": overwrite_finds_partition_tables,
    "overwrite_trivial": overwrite_trivial_answers,
    "ag_geometry_equals_mkfs": geometry_equals_mkfs,
    "log_clear_v5": log_cleared([]),
    "log_clear_v5_small_records": log_cleared([], small=True),
    "log_clear_v5_4k_sectors": log_cleared(["-s", "size=4096"]),
    # Records of eight header blocks each; the larger log does not wrap.
    "log_clear_v5_log_stripe_256k": log_cleared(["-l", "su=256k"], size=256 << 20, wraps=False),
    "log_clear_v4_log_v1": log_cleared(["-m", "crc=0", "-l", "version=1"], wraps=False),
    "log_clear_v4_log_v1_small_records": log_cleared(["-m", "crc=0", "-l", "version=1"], small=True, wraps=False),
    "log_clear_dirty": dirty_log_cleared,
    "log_clear_refused_write": refused_write_is_reported,
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
