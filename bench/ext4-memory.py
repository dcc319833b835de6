#!/usr/bin/env python3
"""Peak memory of an ext4 clone beside e2image's, per block of the volume.

    bench/ext4-memory.py [--build DIR] [--work DIR] [--sizes 1T,16383G] [--no-peer]

Makes (and keeps in --work) sparse ext4 volumes of the given sizes (4 KiB
blocks, as mkfs.ext4 leaves them), then runs, one at a time under
/usr/bin/time: our clone to /dev/null, our domain map (the bitmap pass
alone, without the copy's buffers) and `e2image -ra` to /dev/null. Prints
each one's peak resident size in MiB and in bits per block of the volume.
A 16 TiB file does not fit an ext4 host, hence the default 16383G.
"""
import argparse
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_kib(argv):
    """Peak resident KiB of argv (its output thrown away); None on failure."""
    with open(os.devnull, "wb") as null:
        run = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=null, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        return None
    return int(run.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--work", default="/var/tmp/quorvalin-bench")
    parser.add_argument("--sizes", default="1T,16383G")
    parser.add_argument("--no-peer", action="store_true", help="skip e2image (it takes long on large volumes)")
    args = parser.parse_args()
    extfs = os.path.join(args.build, "bin", "quorvalin.extfs")
    os.makedirs(args.work, exist_ok=True)
    log = os.path.join(args.work, "memory.log")
    print("%-10s %-34s %10s %14s" % ("volume", "run", "peak MiB", "bits per block"))
    for size in args.sizes.split(","):
        path = os.path.join(args.work, "ext4-sparse-%s.img" % size)
        if not os.path.exists(path):
            subprocess.run("truncate -s %s %s.partial && mkfs.ext4 -q -F %s.partial && mv %s.partial %s" %
                           (size, path, path, path, path), shell=True, check=True)
        blocks = os.path.getsize(path) // 4096
        runs = [("quorvalin.extfs -c -o - > /dev/null", [extfs, "-c", "-q", "-L", log, "-s", path, "-o", "-"]),
                ("quorvalin.extfs -D (bitmap pass only)",
                 [extfs, "-D", "-q", "-L", log, "-s", path, "-o", os.path.join(args.work, "memory.map")])]
        if not args.no_peer:
            runs.append(("e2image -ra to /dev/null", ["e2image", "-ra", path, "-"]))
        for name, argv in runs:
            if os.path.exists(os.path.join(args.work, "memory.map")):
                os.remove(os.path.join(args.work, "memory.map"))
            kib = peak_kib(argv)
            if kib is None:
                print("%-10s %-34s %10s" % (size, name, "failed"))
                continue
            print("%-10s %-34s %10.0f %14.2f" % (size, name, kib / 1024, kib * 1024 * 8 / blocks))


if __name__ == "__main__":
    main()
