#!/usr/bin/env python3
"""Engine throughput: runs the suite's programs beside plain copies of the
same bytes and beside the single-filesystem copy tools Debian ships, in
interleaved rounds, and prints the median ratios.

    bench/throughput.py [--build DIR] [--rounds N] [--work DIR] [--size-gib N]
                        [--fill F] [--no-ntfs] [--no-xfs] [--no-cold]
                        [--pressure F]

Makes (and keeps in --work) an ext4, an NTFS and an XFS filesystem (4 GiB,
about half full, by default), with free space written over and fragmented
files, and prints the peak memory of a clone, a restore and a check. Needs
root (loop mount, ntfs-3g, drop_caches), zstd, ntfs-3g and xfsprogs.
Comparing --size-gib 16 --fill 0.13 with the default shows that the cost
follows the used data, not the filesystem size.

Every row is ours / reference: below 1 means ours took less time. The two
sides of a pair alternate which runs first, and every row prints the median
load average of its rounds beside it. Warm rows read their inputs into the
page cache before each timed run of either side; cold rows (unless
--no-cold) drop the page cache before each one. The "plain copy" baseline
reads the used byte ranges of the volume itself (from the clone's domain
map), laid out on disk and in the cache as the source's are, and writes
them to a new file: the bytes our image carries, without the format.

"peer" rows run e2image -ra, ntfsclone and xfs_copy on the same volumes as
black boxes. A row marked with * saw direct page reclaim on either side
(the kernel's allocstall counters moved), so both sides were bound by page
allocation rather than by their own work. --pressure F runs the rows that
write a new file once more beside a process that holds F of the machine's
available memory in the page cache (locked file pages), printed apart.
"""
import argparse
import contextlib
import ctypes
import mmap
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fill_tree(mnt, size_gib, fill):
    """Fill past the goal, delete a third (stale data in free space, holes),
    then refill with smaller files: fragmentation."""
    rng = random.Random(1)
    blob = os.urandom(64 << 20)
    target, written, n = fill * (size_gib << 30), 0, 0
    while written < target * 1.15:
        size = rng.choice([4096, 65536, 1 << 20, 8 << 20, 32 << 20])
        off = rng.randrange(0, len(blob) - size)
        with open(os.path.join(mnt, "f%d" % n), "wb") as f:
            f.write(blob[off:off + size])
        n, written = n + 1, written + size
    for i in range(0, n, 3):
        os.remove(os.path.join(mnt, "f%d" % i))
    written = 0
    while written < target * 0.25:
        size = rng.choice([4096, 65536, 1 << 20, 4 << 20])
        off = rng.randrange(0, len(blob) - size)
        with open(os.path.join(mnt, "g%d" % n), "wb") as f:
            f.write(blob[off:off + size])
        n, written = n + 1, written + size


def make_fs(kind, path, size_gib, fill):
    """An ext4 (kernel loop mount) or NTFS (ntfs-3g) sample, kept between runs."""
    if os.path.exists(path):
        return
    mnt = path + ".mnt"
    os.makedirs(mnt, exist_ok=True)
    partial = path + ".partial"
    sh("rm -f %s && truncate -s %dG %s" % (partial, size_gib, partial))
    daemon = None
    if kind == "ext4":
        sh("mkfs.ext4 -q -F %s && mount -o loop %s %s" % (partial, partial, mnt))
    elif kind == "xfs":
        sh("mkfs.xfs -q -f %s && mount -o loop %s %s" % (partial, partial, mnt))
    else:
        # In the foreground, so that waiting for it after the unmount means
        # every byte has reached the file.
        sh("mkntfs -q -F -f %s" % partial)
        daemon = subprocess.Popen(["ntfs-3g", "-o", "no_detach", partial, mnt])
        while not os.path.ismount(mnt):
            if daemon.poll() is not None:
                raise RuntimeError("ntfs-3g did not mount " + partial)
            time.sleep(0.1)
    try:
        fill_tree(mnt, size_gib, fill)
    finally:
        sh("umount %s" % mnt)
        if daemon:
            daemon.wait()
        os.rmdir(mnt)
    os.rename(partial, path)


def used_ranges(domain_map):
    """The used (+) byte ranges of a domain map written by -D."""
    ranges = []
    with open(domain_map) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3 and fields[0].startswith("0x") and fields[2] == "+":
                ranges.append((int(fields[0], 16), int(fields[1], 16)))
    return ranges


def copy_ranges(domain_map, volume, out):
    """The plain-copy baseline: the volume's used ranges, in order, into a
    new file, 4 MiB at a time, then synced."""
    chunk = 4 << 20
    buf = bytearray(chunk)
    view = memoryview(buf)
    src = os.open(volume, os.O_RDONLY)
    dst = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for pos, size in used_ranges(domain_map):
        while size:
            n = os.preadv(src, [view[:min(chunk, size)]], pos)
            if n <= 0:
                raise RuntimeError("short read of %s at %d" % (volume, pos))
            written = 0
            while written < n:
                written += os.write(dst, view[written:n])
            pos, size = pos + n, size - n
    os.fsync(dst)
    os.close(dst)
    os.close(src)


def drop_caches():
    sh("sync")
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed(command, warm=(), cold=False):
    """Seconds for `command`, after reading the files `warm` into the page
    cache, or after dropping the page cache with `cold`."""
    if cold:
        drop_caches()
    else:
        for path in warm:
            sh("cat %s > /dev/null" % path)
    start = time.monotonic()
    sh(command)
    return time.monotonic() - start


def direct_reclaims():
    """Allocation stalls so far: the kernel had to reclaim pages inline."""
    total = 0
    with open("/proc/vmstat") as f:
        for line in f:
            if line.startswith("allocstall_"):
                total += int(line.split()[1])
    return total


@contextlib.contextmanager
def memory_pressure(work, fraction):
    """A child process that maps a file of `fraction` of the available
    memory and locks its pages into the cache until the block ends."""
    if not fraction:
        yield
        return
    with open("/proc/meminfo") as f:
        info = dict((line.split(":")[0], int(line.split()[1])) for line in f)
    size = int(info["MemAvailable"] * 1024 * fraction) & ~(mmap.PAGESIZE - 1)
    path = os.path.join(work, "pressure.bin")
    sh("rm -f %s && head -c %d /dev/zero > %s" % (path, size, path))
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        fd = os.open(path, os.O_RDONLY)
        held = mmap.mmap(fd, size, prot=mmap.PROT_READ)
        # Locking every mapping (MCL_CURRENT) reads the file's pages in and
        # keeps them: what is left for everyone else is the rest.
        if ctypes.CDLL(None, use_errno=True).mlockall(1) != 0:
            os._exit(1)
        os.write(ready_w, b"x")
        while True:
            time.sleep(3600)
    os.close(ready_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    try:
        yield
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.remove(path)


# Runs argv from a fresh, small interpreter and prints its peak resident
# size: a process started straight from this one would count this script's
# own memory, which it inherits until it execs.
PEAK_RSS = """
import os, sys
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss if status == 0 else -1)
"""


def peak_rss_mib(argv):
    out = subprocess.run([sys.executable, "-c", PEAK_RSS] + argv, check=True,
                         capture_output=True, text=True).stdout
    if int(out) < 0:
        raise RuntimeError("failed: %s" % " ".join(argv))
    return int(out) / 1024


class Table:
    """Pairs of timings per row; each row's sides alternate which runs first."""

    def __init__(self):
        self.rows, self.loads, self.reclaimed = {}, {}, set()

    def pair(self, name, ours, theirs, warm=(), cold=False):
        pairs = self.rows.setdefault(name, [])
        self.loads.setdefault(name, []).append(os.getloadavg()[0])
        before = direct_reclaims()
        if len(pairs) % 2 == 0:
            a = timed(ours, warm, cold)
            b = timed(theirs, warm, cold)
        else:
            b = timed(theirs, warm, cold)
            a = timed(ours, warm, cold)
        pairs.append((a, b))
        if direct_reclaims() != before:
            self.reclaimed.add(name)

    def print(self, title):
        print(title)
        print("%-96s %7s %6s" % ("ours / reference", "median", "load"))
        for name, pairs in self.rows.items():
            ratio = statistics.median(a / b for a, b in pairs)
            print("%-96s %7.2f %6.1f%s" % (name, ratio, statistics.median(self.loads[name]),
                                          " *" if name in self.reclaimed else ""))
        if self.reclaimed:
            print("* direct page reclaim during the row: both sides were bound by page allocation")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--copy-ranges":
        copy_ranges(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/var/tmp/quorvalin-bench")
    parser.add_argument("--size-gib", type=int, default=4)
    parser.add_argument("--fill", type=float, default=0.52, help="fraction of the filesystem in use")
    parser.add_argument("--no-ntfs", action="store_true", help="skip the NTFS rows")
    parser.add_argument("--no-xfs", action="store_true", help="skip the XFS rows")
    parser.add_argument("--no-cold", action="store_true", help="skip the cold-cache rows")
    parser.add_argument("--pressure", type=float, default=0.0,
                        help="also run the new-file rows beside this fraction of available memory held in the cache")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    extfs = os.path.join(bin_dir, "quorvalin.extfs")
    ntfs = os.path.join(bin_dir, "quorvalin.ntfs")
    xfs = os.path.join(bin_dir, "quorvalin.xfs")
    chkimg = os.path.join(bin_dir, "quorvalin.chkimg")
    os.makedirs(args.work, exist_ok=True)
    w = lambda name: os.path.join(args.work, name)
    tag = "%dg-%d" % (args.size_gib, round(args.fill * 100))
    fs = w("ext4-%s.img" % tag)
    make_fs("ext4", fs, args.size_gib, args.fill)
    nfs = w("ntfs-%s.img" % tag)
    if not args.no_ntfs:
        make_fs("ntfs", nfs, args.size_gib, args.fill)
    xfsimg = w("xfs-%s.img" % tag)
    if not args.no_xfs:
        make_fs("xfs", xfsimg, args.size_gib, args.fill)
    log = w("run.log")
    q = "-q -L %s" % log
    copy = "%s %s --copy-ranges" % (sys.executable, os.path.abspath(__file__))

    # The inputs of the baselines: a domain map of each volume (its used
    # ranges), the filesystem as a sparse raw copy holding only the used
    # blocks, and images to restore and check.
    sh("%s -D %s -s %s -o %s" % (extfs, q, fs, w("ext4.map")))
    sh("%s -c %s -a 0 -s %s -O %s" % (extfs, q, fs, w("img.none")))
    sh("%s -c %s -a 2 -s %s -O %s" % (extfs, q, fs, w("img.xxh64")))
    sh("%s -c %s -s %s -O %s" % (extfs, q, fs, w("img.crc")))
    sh("rm -f %s && %s -r %s -s %s -O %s -W" % (w("sparse.raw"), extfs, q, w("img.none"), w("sparse.raw")))
    used_bytes = sum(size for _, size in used_ranges(w("ext4.map")))
    sh("cp %s %s" % (fs, w("target.img")))
    if not args.no_ntfs:
        sh("%s -D %s -s %s -o %s" % (ntfs, q, nfs, w("ntfs.map")))
        sh("%s -c %s -s %s -O %s" % (ntfs, q, nfs, w("nimg.crc")))
        sh("%s -c %s -a 0 -s %s -O %s" % (ntfs, q, nfs, w("nimg.none")))
        sh("rm -f %s && %s -r %s -s %s -O %s -W" % (w("nsparse.raw"), ntfs, q, w("nimg.none"), w("nsparse.raw")))
        sh("cp %s %s" % (nfs, w("ntarget.img")))
        sh("ntfsclone -f --save-image -o %s %s" % (w("nimg.ntfsclone"), nfs))
    out = w("out")
    new = "rm -f %s; " % out

    def new_file_rows(t, cold):
        """Rows that write a new image file: both sides synced."""
        t.pair("clone CRC32 to a new file / plain copy of the volume's used ranges to a new file",
               new + "%s -c %s -s %s -o %s" % (extfs, q, fs, out),
               new + "%s %s %s %s" % (copy, w("ext4.map"), fs, out), (fs,), cold)
        t.pair("ext4: clone CRC32 to a new file / e2image -ra to a new file",
               new + "%s -c %s -s %s -o %s" % (extfs, q, fs, out),
               new + "e2image -ra %s %s && sync %s" % (fs, out, out), (fs,), cold)
        if not args.no_ntfs:
            t.pair("NTFS: clone CRC32 to a new file / ntfsclone --save-image",
                   new + "%s -c %s -s %s -o %s" % (ntfs, q, nfs, out),
                   new + "ntfsclone -f -q --save-image -o %s %s && sync %s" % (out, nfs, out), (nfs,), cold)
            t.pair("NTFS: clone CRC32 to a new file / plain copy of the volume's used ranges to a new file",
                   new + "%s -c %s -s %s -o %s" % (ntfs, q, nfs, out),
                   new + "%s %s %s %s" % (copy, w("ntfs.map"), nfs, out), (nfs,), cold)
        if not args.no_xfs:
            t.pair("XFS: clone CRC32 to a new file / xfs_copy to a new file",
                   new + "%s -c %s -s %s -o %s" % (xfs, q, xfsimg, out),
                   new + "xfs_copy -d %s %s > /dev/null && sync %s" % (xfsimg, out, out), (xfsimg,), cold)

    def engine_rows(t, cold):
        for mode, name in ((1, "CRC32"), (2, "XXH64"), (3, "XXH128")):
            t.pair("clone %s to /dev/null / clone without checksums to /dev/null" % name,
                   "%s -c %s -a %d -s %s -o - > /dev/null" % (extfs, q, mode, fs),
                   "%s -c %s -a 0 -s %s -o - > /dev/null" % (extfs, q, fs), (fs,), cold)
        t.pair("clone to a pipe / clone to /dev/null",
               "%s -c %s -s %s -o - | cat > /dev/null" % (extfs, q, fs),
               "%s -c %s -s %s -o - > /dev/null" % (extfs, q, fs), (fs,), cold)
        t.pair("clone -o - | zstd -1 -T0 / cat of the image's bytes | zstd -1 -T0",
               "%s -c %s -s %s -o - | zstd -q -1 -T0 > /dev/null" % (extfs, q, fs),
               "cat %s | zstd -q -1 -T0 > /dev/null" % w("img.crc"), (fs, w("img.crc")), cold)
        t.pair("ext4: clone -o - | zstd -1 -T0 / e2image -ra to - | zstd -1 -T0",
               "%s -c %s -s %s -o - | zstd -q -1 -T0 > /dev/null" % (extfs, q, fs),
               "e2image -ra %s - | zstd -q -1 -T0 > /dev/null" % fs, (fs,), cold)
        t.pair("clone with progress and JSON status / quiet clone, to /dev/null",
               "%s -c -L %s --json-status=%s -s %s -o - > /dev/null 2>&1" % (extfs, log, w("status.json"), fs),
               "%s -c %s -s %s -o - > /dev/null" % (extfs, q, fs), (fs,), cold)
        t.pair("restore onto an existing target / dd conv=sparse,notrunc,fsync of a sparse copy",
               "%s -r %s -s %s -O %s" % (extfs, q, w("img.crc"), w("target.img")),
               "dd if=%s of=%s bs=4M conv=sparse,notrunc,fsync status=none" % (w("sparse.raw"), w("target.img")),
               (w("img.crc"), w("sparse.raw")), cold)
        t.pair("chkimg of an XXH64 image / dd bs=4M of it to /dev/null",
               "%s -s %s -L %s" % (chkimg, w("img.xxh64"), log),
               "dd if=%s of=/dev/null bs=4M status=none" % w("img.xxh64"), (w("img.xxh64"),), cold)
        if not args.no_ntfs:
            t.pair("NTFS: restore onto an existing target / ntfsclone --restore-image onto it",
                   "%s -r %s -s %s -O %s" % (ntfs, q, w("nimg.crc"), w("ntarget.img")),
                   "ntfsclone -f -q --restore-image -O %s %s && sync %s" % (w("ntarget.img"), w("nimg.ntfsclone"),
                                                                             w("ntarget.img")),
                   (w("nimg.crc"), w("nimg.ntfsclone")), cold)
            t.pair("NTFS: restore onto an existing target / dd conv=sparse,notrunc,fsync of a sparse copy",
                   "%s -r %s -s %s -O %s" % (ntfs, q, w("nimg.crc"), w("ntarget.img")),
                   "dd if=%s of=%s bs=4M conv=sparse,notrunc,fsync status=none" % (w("nsparse.raw"),
                                                                                  w("ntarget.img")),
                   (w("nimg.crc"), w("nsparse.raw")), cold)

    tables = [("warm", Table(), False)]
    if not args.no_cold:
        tables.append(("cold", Table(), True))
    for _ in range(args.rounds):
        for _, t, cold in tables:
            new_file_rows(t, cold)
            engine_rows(t, cold)
    pressure = Table()
    if args.pressure:
        with memory_pressure(args.work, args.pressure):
            for _ in range(args.rounds):
                new_file_rows(pressure, False)

    head = "%d GiB volumes, %.2f GB used on ext4, median of %d interleaved rounds" % (
        args.size_gib, used_bytes / 1e9, args.rounds)
    for kind, t, _ in tables:
        t.print("%s cache: %s" % (kind.capitalize(), head))
        print()
    if args.pressure:
        pressure.print("Warm cache beside %.0f%% of available memory held in the page cache: %s" % (
            args.pressure * 100, head))
        print()
    for kind, t, _ in tables:
        for name, pairs in t.rows.items():
            if name.startswith("clone CRC32 to a new file"):
                print("%s clone rate to a new file: %.0f MB/s" % (
                    kind, used_bytes / statistics.median(a for a, _ in pairs) / 1e6))
    bitmap_mib = os.path.getsize(fs) / 4096 / 8 / (1 << 20)
    print("peak memory (bitmap %.2f MiB): clone %.0f MiB, restore %.0f MiB, chkimg %.0f MiB" % (
        bitmap_mib,
        peak_rss_mib([extfs, "-c", "-q", "-L", log, "-s", fs, "-O", out]),
        peak_rss_mib([extfs, "-r", "-q", "-L", log, "-s", w("img.crc"), "-O", w("target.img")]),
        peak_rss_mib([chkimg, "-s", w("img.xxh64"), "-L", log])))
    os.remove(out)


if __name__ == "__main__":
    main()
