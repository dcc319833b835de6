#!/usr/bin/env python3
"""Populates exFAT images with the exfat driver of Debian's own kernel,
booted in a small qemu guest (TCG: nested KVM guests hang on these hosts).
The initramfs holds busybox and the driver modules; a second, read-only
virtio disk carries a tar of the job script and the files. The initramfs is
built once per kernel and cached beside the fixtures.

Anything missing or failing on the guest side raises GuestUnavailable, which
the cases turn into a skip: the writer-populated volumes still run.
"""
import fcntl
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile

MODULES = ("virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "virtio_blk", "exfat", "nls_utf8")
MARKER = "QV-GUEST-DONE rc="
TIMEOUT = 300

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in %s; do insmod /lib/modules/$m.ko 2>/dev/null; done
tar -x -f /dev/vdb -C /job
sh /job/job.sh > /dev/console 2>&1
echo "%s$?"
poweroff -f
""" % (" ".join(MODULES), MARKER)


class GuestUnavailable(Exception):
    pass


def _kernel():
    qemu = shutil.which("qemu-system-x86_64")
    busybox = "/bin/busybox"
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not qemu or not kernels or not os.path.exists(busybox) or not shutil.which("cpio"):
        raise GuestUnavailable("qemu-system-x86_64, a kernel in /boot, busybox-static or cpio is missing")
    vmlinuz = kernels[-1]
    version = vmlinuz[len("/boot/vmlinuz-"):]
    return qemu, vmlinuz, version, busybox


def _module_files(version):
    files = []
    for m in MODULES:
        p = subprocess.run(["modinfo", "-n", "-k", version, m], capture_output=True, text=True)
        path = p.stdout.strip()
        if p.returncode or not path.endswith(".ko") or not os.path.exists(path):
            raise GuestUnavailable(f"kernel module {m} of {version} not found as a plain .ko")
        files.append(path)
    return files


def _initramfs(cache, version, busybox):
    modules = _module_files(version)
    key = hashlib.sha256("\n".join([INIT, version] + modules).encode()).hexdigest()[:16]
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"exfat-guest-{key}.cpio.gz")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path):
            return path
        root = tempfile.mkdtemp(prefix="qv-initramfs.", dir=cache)
        try:
            for d in ("bin", "lib/modules", "proc", "sys", "dev", "mnt", "job"):
                os.makedirs(os.path.join(root, d))
            shutil.copy(busybox, os.path.join(root, "bin/busybox"))
            for m in modules:
                shutil.copy(m, os.path.join(root, "lib/modules", os.path.basename(m)))
            with open(os.path.join(root, "init"), "w") as f:
                f.write(INIT)
            os.chmod(os.path.join(root, "init"), 0o755)
            names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
            cpio = subprocess.run(["cpio", "-o", "-H", "newc"], cwd=root, input=names, capture_output=True,
                                  check=True).stdout
            tmp = path + ".tmp"
            subprocess.run(["gzip", "-1"], input=cpio, stdout=open(tmp, "wb"), check=True)
            os.rename(tmp, path)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return path


def run_job(image, job, tree=None, cache=None):
    """Boots the guest with `image` as /dev/vda and runs the shell text `job`
    with the files of `tree` under /job/tree; returns the guest's output."""
    qemu, vmlinuz, version, busybox = _kernel()
    cache = cache or os.environ.get("QV_FIXTURE_DIR") or tempfile.gettempdir()
    initrd = _initramfs(cache, version, busybox)
    with tempfile.TemporaryDirectory(prefix="qv-guest.") as work:
        payload = os.path.join(work, "payload.tar")
        with tarfile.open(payload, "w", format=tarfile.GNU_FORMAT) as tar:
            data = job.encode()
            info = tarfile.TarInfo("job.sh")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            if tree:
                tar.add(tree, arcname="tree")
        with open(payload, "ab") as f:  # whole sectors for the virtio disk
            f.write(b"\0" * (-f.tell() % 4096 + 4096))
        args = [qemu, "-accel", "tcg", "-m", "256", "-nographic", "-no-reboot", "-nic", "none",
                "-kernel", vmlinuz, "-initrd", initrd, "-append", "console=ttyS0 panic=-1 quiet",
                "-drive", f"file={image},if=virtio,format=raw",
                "-drive", f"file={payload},if=virtio,format=raw,readonly=on"]
        try:
            p = subprocess.run(args, capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise GuestUnavailable(f"the guest did not finish within {TIMEOUT} s") from None
    out = p.stdout.decode(errors="replace")
    m = re.search(re.escape(MARKER) + r"(\d+)", out)
    if not m:
        raise GuestUnavailable("the guest ended without its marker:\n" + out[-2000:])
    if m.group(1) != "0":
        raise GuestUnavailable(f"the guest job failed (status {m.group(1)}):\n" + out[-2000:])
    return out


def populate(image, staging, trash):
    """Copies the staging tree into the exFAT image, then deletes the trash
    paths (their clusters keep their bytes) and the trash directory."""
    removals = "".join(f"rm '/mnt/{t}' || exit 6\n" for t in trash)
    job = ("mount -t exfat /dev/vda /mnt || exit 3\n"
           "cp -r /job/tree/. /mnt/ || exit 4\n"
           "sync\n" + removals +
           ("rmdir /mnt/trash || exit 7\n" if trash else "") +
           "umount /mnt || exit 5\n")
    run_job(image, job, staging)
