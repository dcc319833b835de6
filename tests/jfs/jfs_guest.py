#!/usr/bin/env python3
"""A small qemu guest for the JFS tests: this kernel has no JFS driver, so
files are written into (and read back from) JFS images by a throw-away
Linux guest booted from the installed Debian kernel with a busybox
initramfs. The image is the guest's only disk (/dev/vda). TCG, not KVM:
nested KVM guests hang on these machines.
"""
import glob
import os
import shutil
import subprocess
import tempfile

MODULES = ("virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "virtio_blk", "jfs")
DONE = "QV-GUEST-DONE"


class Unavailable(Exception):
    pass


def _kernel():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels or not shutil.which("qemu-system-x86_64") or not os.path.exists("/bin/busybox"):
        raise Unavailable("qemu-system-x86, linux-image-amd64 or busybox-static is missing")
    kernel = kernels[-1]
    return kernel, kernel.split("vmlinuz-", 1)[1]


def _module_files(version):
    out = []
    for name in MODULES:
        p = subprocess.run(["modinfo", "-n", "-k", version, name], capture_output=True, text=True)
        path = p.stdout.strip()
        if p.returncode != 0 or path == "(builtin)":
            continue
        if not path.endswith(".ko"):
            raise Unavailable(f"module {name} is not a plain .ko: {path}")
        out.append(path)
    return out


INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in {modules}; do insmod /modules/$m.ko 2>/dev/null; done
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 1; done
mkdir -p /mnt
{body}
echo {done}
poweroff -f
"""


def run(image, body, files=None, timeout=240):
    """Boots the guest over image and runs the shell lines of body (the
    initramfs root holds `files`, {name: host path}); returns the console
    text. Raises when the guest does not reach the end of body."""
    kernel, version = _kernel()
    work = tempfile.mkdtemp(prefix="qv-guest.")
    try:
        root = os.path.join(work, "root")
        for d in ("bin", "proc", "sys", "dev", "modules"):
            os.makedirs(os.path.join(root, d))
        shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
        names = []
        for path in _module_files(version):
            name = os.path.basename(path)[:-3]
            shutil.copy(path, os.path.join(root, "modules", name + ".ko"))
            names.append(name)
        for name, path in (files or {}).items():
            shutil.copy(path, os.path.join(root, name))
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT.format(modules=" ".join(names), body=body, done=DONE))
        os.chmod(os.path.join(root, "init"), 0o755)
        initrd = os.path.join(work, "initrd.gz")
        subprocess.run(f"cd {root} && find . | cpio -o -H newc --quiet | gzip -1 > {initrd}", shell=True,
                       check=True)
        p = subprocess.run(["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-nographic", "-no-reboot",
                            "-kernel", kernel, "-initrd", initrd,
                            "-append", "console=ttyS0 panic=-1 quiet",
                            "-drive", f"file={image},if=virtio,format=raw", "-nic", "none"],
                           capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        text = p.stdout.decode(errors="replace")
        if DONE not in text:
            raise RuntimeError(f"the guest did not finish:\n{text[-3000:]}")
        return text
    finally:
        shutil.rmtree(work, ignore_errors=True)


def populate(image, staging, trash):
    """Copies the staging tree into the JFS image, then deletes the trash
    files after they reached the disk, so their blocks are free and stale."""
    work = tempfile.mkdtemp(prefix="qv-guest-tree.")
    try:
        tar = os.path.join(work, "tree.tar")
        subprocess.run(["tar", "-cf", tar, "-C", staging, "."], check=True)
        rm = " ".join(f"'/mnt/{t}'" for t in trash)
        body = (f"mount -t jfs /dev/vda /mnt || exit 1\n"
                f"tar -xf /tree.tar -C /mnt && sync && rm -f {rm} && rmdir /mnt/trash\n"
                f"sync\numount /mnt && echo QV-UMOUNTED\n")
        text = run(image, body, {"tree.tar": tar})
        if "QV-UMOUNTED" not in text:
            raise RuntimeError(f"populating the JFS image failed:\n{text[-3000:]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def file_digests(image):
    """{relative path: md5} of every regular file, read by the guest through
    a read-only mount; symlinks as {path: '-> target'}."""
    body = ("mount -t jfs -o ro /dev/vda /mnt || exit 1\n"
            "cd /mnt && echo QV-LIST-BEGIN && find . -type f | sort | while IFS= read -r f; do md5sum \"$f\"; done"
            " && find . -type l | while read l; do echo \"LINK $l $(readlink \"$l\")\"; done"
            " && echo QV-LIST-END\ncd / && umount /mnt\n")
    text = run(image, body)
    if "QV-LIST-END" not in text:
        raise RuntimeError(f"reading the JFS image failed:\n{text[-3000:]}")
    listing = text.split("QV-LIST-BEGIN", 1)[1].split("QV-LIST-END", 1)[0]
    out = {}
    for line in listing.replace("\r", "").splitlines():
        if line.startswith("LINK "):
            _, path, target = line.split(" ", 2)
            out[os.path.normpath(path)] = "-> " + target
        elif len(line) > 34 and line[32:34] == "  ":
            out[os.path.normpath(line[34:])] = line[:32]
    return out
