#!/usr/bin/env python3
"""Engine throughput: runs the suite's programs beside plain copies of the
same bytes, in interleaved rounds, and prints the median ratios.

    bench/throughput.py [--build DIR] [--rounds N] [--work DIR] [--size-gib N]

Makes (and keeps in --work) an ext4 filesystem (4 GiB, about half full, by
default), with free space written over and fragmented files. Needs root
(loop mount). Comparing --size-gib 16 --fill 0.13 with the default shows
that the cost follows the used data, not the filesystem size.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ext4(path, size_gib, fill):
    if os.path.exists(path):
        return
    mnt = path + ".mnt"
    os.makedirs(mnt, exist_ok=True)
    sh("truncate -s %dG %s && mkfs.ext4 -q -F %s && mount -o loop %s %s" % (size_gib, path, path, path, mnt))
    try:
        rng = random.Random(1)
        blob = os.urandom(64 << 20)
        target, written, n = fill * (size_gib << 30), 0, 0
        # Fill past the goal, delete a third (stale data in free space,
        # holes), then refill with smaller files: fragmentation.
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
    finally:
        sh("umount %s" % mnt)
        os.rmdir(mnt)


def timed(command):
    start = time.monotonic()
    sh(command)
    return time.monotonic() - start


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/var/tmp/quorvalin-bench")
    parser.add_argument("--size-gib", type=int, default=4)
    parser.add_argument("--fill", type=float, default=0.52, help="fraction of the filesystem in use")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    extfs = os.path.join(bin_dir, "quorvalin.extfs")
    os.makedirs(args.work, exist_ok=True)
    w = lambda name: os.path.join(args.work, name)
    fs = w("ext4-%dg-%d.img" % (args.size_gib, round(args.fill * 100)))
    make_ext4(fs, args.size_gib, args.fill)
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

    rows = {}

    def pair(name, ours, theirs):
        rows.setdefault(name, []).append((timed(ours), timed(theirs)))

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
        pair("restore CRC32 image onto a target / dd conv=sparse,notrunc of the sparse copy",
             "%s -r %s -s %s -O %s" % (extfs, q, w("img.crc"), w("target.img")),
             "dd if=%s of=%s bs=4M conv=sparse,notrunc,fsync status=none" % (w("sparse.raw"), w("target.img")))
        pair("dd bs=4M of the XXH64 image to /dev/null / chkimg of it (rate ratio)",
             "dd if=%s of=/dev/null bs=4M status=none" % w("img.xxh64"),
             "%s -s %s -L %s" % (os.path.join(bin_dir, "quorvalin.chkimg"), w("img.xxh64"), log))

    print("Engine throughput, %d GiB ext4, %.2f GB used, median of %d interleaved rounds" %
          (args.size_gib, used_bytes / 1e9, args.rounds))
    print("%-84s %8s" % ("ratio", "median"))
    for name, pairs in rows.items():
        print("%-84s %8.2f" % (name, median_ratio(pairs)))
    for name, pairs in rows.items():
        if name.startswith("clone CRC32 to a new file"):
            print("clone rate: %.0f MB/s" % (used_bytes / statistics.median(a for a, _ in pairs) / 1e6))


if __name__ == "__main__":
    main()
