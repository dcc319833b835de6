#!/usr/bin/env python3
"""Engine throughput: runs the suite's programs beside plain copies of the
same bytes, in interleaved rounds, and prints the median ratios.

    bench/throughput.py [--build DIR] [--rounds N] [--work DIR] [--size-gib N]
                        [--fill F] [--no-ntfs] [--no-xfs]

Makes (and keeps in --work) an ext4, an NTFS and an XFS filesystem (4 GiB,
about half full, by default), with free space written over and fragmented
files, and prints the peak memory of a clone, a restore and a check. Needs
root (loop mount, ntfs-3g), zstd, ntfs-3g and xfsprogs. Comparing
--size-gib 16 --fill 0.13 with the default shows that the cost follows the
used data, not the filesystem size.

The "peer" rows run single-filesystem copy tools on the same volumes as
black boxes (e2image -ra, ntfsclone, xfs_copy): ratios below 1 mean ours is
faster. A row marked with * saw direct page reclaim on either side (the
kernel's allocstall counters moved), so both sides were bound by page
allocation rather than by their own work.
"""
import argparse
import os
import random
import shutil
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


def timed(command):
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


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/var/tmp/quorvalin-bench")
    parser.add_argument("--size-gib", type=int, default=4)
    parser.add_argument("--fill", type=float, default=0.52, help="fraction of the filesystem in use")
    parser.add_argument("--no-ntfs", action="store_true", help="skip the NTFS rows")
    parser.add_argument("--no-xfs", action="store_true", help="skip the XFS rows")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    extfs = os.path.join(bin_dir, "quorvalin.extfs")
    ntfs = os.path.join(bin_dir, "quorvalin.ntfs")
    xfs = os.path.join(bin_dir, "quorvalin.xfs")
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

    # The used bytes as one plain file, and the filesystem as a sparse raw
    # copy holding only the used blocks: the baselines' inputs.
    sh("%s -c %s -a 0 -s %s -O %s" % (extfs, q, fs, w("img.none")))
    sh("%s -c %s -a 2 -s %s -O %s" % (extfs, q, fs, w("img.xxh64")))
    sh("%s -c %s -s %s -O %s" % (extfs, q, fs, w("img.crc")))
    sh("rm -f %s && %s -r %s -s %s -O %s -W" % (w("sparse.raw"), extfs, q, w("img.none"), w("sparse.raw")))
    used_bytes = os.path.getsize(w("img.none"))
    sh("cp %s %s" % (fs, w("target.img")))
    sh("cat %s %s > /dev/null" % (fs, w("img.crc")))
    if not args.no_ntfs:
        sh("%s -c %s -a 0 -s %s -O %s" % (ntfs, q, nfs, w("nimg.none")))
        sh("%s -c %s -s %s -O %s" % (ntfs, q, nfs, w("nimg.crc")))
        sh("rm -f %s && %s -r %s -s %s -O %s -W" % (w("nsparse.raw"), ntfs, q, w("nimg.none"), w("nsparse.raw")))
        sh("cp %s %s" % (nfs, w("ntarget.img")))
        sh("cat %s > /dev/null" % nfs)
        sh("ntfsclone -f --save-image -o %s %s" % (w("nimg.ntfsclone"), nfs))
    if not args.no_xfs:
        sh("cat %s > /dev/null" % xfsimg)

    rows = {}
    reclaimed = set()

    def pair(name, ours, theirs):
        before = direct_reclaims()
        rows.setdefault(name, []).append((timed(ours), timed(theirs)))
        if direct_reclaims() != before:
            reclaimed.add(name)

    for _ in range(args.rounds):
        pair("clone CRC32 to a new file / cat of the image bytes to a new file (both synced)",
             "rm -f %s; %s -c %s -s %s -o %s" % (w("out"), extfs, q, fs, w("out")),
             "rm -f %s; cat %s > %s && sync %s" % (w("out"), w("img.none"), w("out"), w("out")))
        for mode, name in ((1, "CRC32"), (2, "XXH64"), (3, "XXH128")):
            pair("clone %s to /dev/null / clone NONE to /dev/null" % name,
                 "%s -c %s -a %d -s %s -o - > /dev/null" % (extfs, q, mode, fs),
                 "%s -c %s -a 0 -s %s -o - > /dev/null" % (extfs, q, fs))
        pair("clone to a pipe / clone to /dev/null",
             "%s -c %s -s %s -o - | cat > /dev/null" % (extfs, q, fs),
             "%s -c %s -s %s -o - > /dev/null" % (extfs, q, fs))
        pair("clone -o - | zstd -1 -T0 / cat of the image bytes | zstd -1 -T0",
             "%s -c %s -s %s -o - | zstd -q -1 -T0 > /dev/null" % (extfs, q, fs),
             "cat %s | zstd -q -1 -T0 > /dev/null" % w("img.crc"))
        pair("clone with progress and JSON status / clone quiet, to /dev/null",
             "%s -c -L %s --json-status=%s -s %s -o - > /dev/null 2>&1" % (extfs, log, w("status.json"), fs),
             "%s -c %s -s %s -o - > /dev/null" % (extfs, q, fs))
        pair("restore CRC32 image onto a target / dd conv=sparse,notrunc of the sparse copy",
             "%s -r %s -s %s -O %s" % (extfs, q, w("img.crc"), w("target.img")),
             "dd if=%s of=%s bs=4M conv=sparse,notrunc,fsync status=none" % (w("sparse.raw"), w("target.img")))
        pair("dd bs=4M of the XXH64 image to /dev/null / chkimg of it (rate ratio)",
             "dd if=%s of=/dev/null bs=4M status=none" % w("img.xxh64"),
             "%s -s %s -L %s" % (os.path.join(bin_dir, "quorvalin.chkimg"), w("img.xxh64"), log))
        pair("peer: clone CRC32 to a new file / e2image -ra to a new file (both synced)",
             "rm -f %s; %s -c %s -s %s -o %s && sync %s" % (w("out"), extfs, q, fs, w("out"), w("out")),
             "rm -f %s; e2image -ra %s %s && sync %s" % (w("out"), fs, w("out"), w("out")))
        pair("peer: clone -o - | zstd -1 -T0 / e2image -ra to - | zstd -1 -T0",
             "%s -c %s -s %s -o - | zstd -q -1 -T0 > /dev/null" % (extfs, q, fs),
             "e2image -ra %s - | zstd -q -1 -T0 > /dev/null" % fs)
        if not args.no_ntfs:
            pair("peer: NTFS clone CRC32 to a new file / ntfsclone --save-image (both synced)",
                 "rm -f %s; %s -c %s -s %s -o %s && sync %s" % (w("out"), ntfs, q, nfs, w("out"), w("out")),
                 "rm -f %s; ntfsclone -f -q --save-image -o %s %s && sync %s" % (w("out"), w("out"), nfs, w("out")))
            pair("peer: NTFS restore onto a target / ntfsclone --restore-image onto it",
                 "%s -r %s -s %s -O %s" % (ntfs, q, w("nimg.crc"), w("ntarget.img")),
                 "ntfsclone -f -q --restore-image -O %s %s && sync %s" % (w("ntarget.img"), w("nimg.ntfsclone"), w("ntarget.img")))
        if not args.no_xfs:
            pair("peer: XFS clone CRC32 to a new file / xfs_copy to a new file (both synced)",
                 "rm -f %s; %s -c %s -s %s -o %s && sync %s" % (w("out"), xfs, q, xfsimg, w("out"), w("out")),
                 "rm -f %s; xfs_copy -d %s %s > /dev/null && sync %s" % (w("out"), xfsimg, w("out"), w("out")))
        if not args.no_ntfs:
            pair("NTFS: clone CRC32 to a new file / cat of the image bytes to a new file (both synced)",
                 "rm -f %s; %s -c %s -s %s -o %s" % (w("out"), ntfs, q, nfs, w("out")),
                 "rm -f %s; cat %s > %s && sync %s" % (w("out"), w("nimg.none"), w("out"), w("out")))
            pair("NTFS: restore CRC32 image onto a target / dd conv=sparse,notrunc of the sparse copy",
                 "%s -r %s -s %s -O %s" % (ntfs, q, w("nimg.crc"), w("ntarget.img")),
                 "dd if=%s of=%s bs=4M conv=sparse,notrunc,fsync status=none" % (w("nsparse.raw"), w("ntarget.img")))

    print("Engine throughput, %d GiB ext4, %.2f GB used, median of %d interleaved rounds" %
          (args.size_gib, used_bytes / 1e9, args.rounds))
    print("%-88s %8s" % ("ratio", "median"))
    for name, pairs in rows.items():
        print("%-88s %8.2f%s" % (name, median_ratio(pairs), " *" if name in reclaimed else ""))
    if reclaimed:
        print("* direct page reclaim during the row: both sides were bound by page allocation")
    for name, pairs in rows.items():
        if name.startswith("clone CRC32 to a new file"):
            print("clone rate: %.0f MB/s" % (used_bytes / statistics.median(a for a, _ in pairs) / 1e6))
    bitmap_mib = os.path.getsize(fs) / 4096 / 8 / (1 << 20)
    print("peak memory (bitmap %.2f MiB): clone %.0f MiB, restore %.0f MiB, chkimg %.0f MiB" % (
        bitmap_mib,
        peak_rss_mib([extfs, "-c", "-q", "-L", log, "-s", fs, "-O", w("out")]),
        peak_rss_mib([extfs, "-r", "-q", "-L", log, "-s", w("img.crc"), "-O", w("target.img")]),
        peak_rss_mib([os.path.join(bin_dir, "quorvalin.chkimg"), "-s", w("img.xxh64"), "-L", log])))
    os.remove(w("out"))
    if not args.no_ntfs:
        os.remove(w("nimg.ntfsclone"))


if __name__ == "__main__":
    main()
