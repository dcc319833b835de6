#!/usr/bin/env python3
"""Populates exFAT images with the exfat driver of Debian's own kernel,
booted through the shared guest (tests/modules/guest.py): the tree goes in
as a tar beside the job, and the image is the guest's only disk.

Anything missing or failing on the guest side raises GuestUnavailable, which
the cases turn into a skip: the writer-populated volumes still run.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import guest  # noqa: E402
from guest import GuestUnavailable  # noqa: E402,F401  (the cases catch it from here)


def populate(image, staging, trash):
    """Copies the staging tree into the exFAT image, then deletes the trash
    paths (their clusters keep their bytes) and the trash directory."""
    removals = "".join(f"rm '/mnt/{t}' || exit 6\n" for t in trash)
    job = ("mkdir /tree && tar -xf tree.tar -C /tree && rm tree.tar || exit 2\n"
           "mount -t exfat /dev/vda /mnt || exit 3\n"
           "cp -r /tree/. /mnt/ || exit 4\n"
           "sync\n" + removals +
           ("rmdir /mnt/trash || exit 7\n" if trash else "") +
           "umount /mnt || exit 5\n")
    with tempfile.TemporaryDirectory(prefix="qv-exfat-tree.") as work:
        tar = os.path.join(work, "tree.tar")
        subprocess.run(["tar", "-cf", tar, "-C", staging, "."], check=True)
        try:
            guest.run(job, [image], files={"tree.tar": tar}, modules=["exfat", "nls_utf8"])
        except RuntimeError as e:
            raise GuestUnavailable(str(e)) from None
