#!/usr/bin/env python3
"""JFS images written and read back by a throw-away guest (this kernel has
no JFS driver), booted through the shared guest (tests/modules/guest.py);
the image is the guest's only disk (/dev/vda).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import guest  # noqa: E402
from guest import GuestUnavailable  # noqa: E402,F401  (the cases catch it from here)


def populate(image, staging, trash):
    """Copies the staging tree into the JFS image, then deletes the trash
    files after they reached the disk, so their blocks are free and stale."""
    with tempfile.TemporaryDirectory(prefix="qv-jfs-tree.") as work:
        tar = os.path.join(work, "tree.tar")
        subprocess.run(["tar", "-cf", tar, "-C", staging, "."], check=True)
        rm = " ".join(f"'/mnt/{t}'" for t in trash)
        script = ("mount -t jfs /dev/vda /mnt || exit 1\n"
                  "tar -xf tree.tar -C /mnt && sync || exit 2\n" +
                  (f"rm -f {rm} && rmdir /mnt/trash || exit 3\n" if trash else "") +
                  "sync\numount /mnt\n")
        guest.run(script, [image], files={"tree.tar": tar}, modules=["jfs"], timeout=240, memory=512)


def file_digests(image):
    """{relative path: md5} of every regular file, read by the guest through
    a read-only mount; symlinks as {path: '-> target'}."""
    script = ("mount -t jfs -o ro /dev/vda /mnt || exit 1\n"
              "cd /mnt && echo QV-LIST-BEGIN && find . -type f | sort | while IFS= read -r f; do md5sum \"$f\"; done"
              " && find . -type l | while read l; do echo \"LINK $l $(readlink \"$l\")\"; done"
              " && echo QV-LIST-END\ncd / && umount /mnt\n")
    text = guest.run(script, [image], modules=["jfs"], timeout=240, memory=512)
    if "QV-LIST-END" not in text:
        raise RuntimeError(f"reading the JFS image failed:\n{text[-3000:]}")
    listing = text.split("QV-LIST-BEGIN", 1)[1].split("QV-LIST-END", 1)[0]
    out = {}
    for line in listing.splitlines():
        if line.startswith("LINK "):
            _, path, target = line.split(" ", 2)
            out[os.path.normpath(path)] = "-> " + target
        elif len(line) > 34 and line[32:34] == "  ":
            out[os.path.normpath(line[34:])] = line[:32]
    return out
