#!/usr/bin/env python3
"""A small Linux guest for filesystems this machine's kernel cannot mount
(exfat, jfs, nilfs2, minix, ufs, f2fs, ...): Debian's own kernel
(/boot/vmlinuz-* with /lib/modules/<version>) under qemu with TCG (nested
KVM guests hang on these hosts), an initramfs of busybox, the kernel modules
named (and what they depend on), the host files asked for, and a shell
script that runs as the guest's job. Disks are virtio (/dev/vda, /dev/vdb,
... in the order given, written back to their files); the script runs in
/payload, where the files are, and its output comes back as text.

GuestUnavailable: the guest cannot be started here (qemu, busybox-static, a
kernel or a module missing); callers turn it into a skip. A job that fails
or does not finish raises RuntimeError.

CLI: guest.py [--disk IMG]... [--module M]... [--file NAME=PATH]... SCRIPT
"""
import argparse
import glob
import io
import os
import re
import shutil
import subprocess
import tempfile

QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"  # busybox-static: the initramfs has no libraries
BASE_MODULES = ("virtio_pci", "virtio_blk")
MARK = "QV-GUEST-STATUS"
BEGIN = "QV-GUEST-BEGIN"

# The job's disks may appear a moment after virtio_blk is loaded.
_INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
ln -s /proc/mounts /etc/mtab
for m in $(cat /modules.order); do insmod /modules/$m 2>/dev/null; done
for d in {disks}; do
    i=0
    while [ ! -b /dev/$d ] && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
done
cd /payload
echo
echo {begin}
sh /payload/job.sh </dev/null >/dev/console 2>&1
echo "{mark} $?"
sync
poweroff -f
"""


class GuestUnavailable(Exception):
    """The guest cannot run on this machine."""


def kernel():
    """(vmlinuz, modules folder, version) of the newest installed Debian
    kernel that has its modules."""
    for vmlinuz in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = os.path.basename(vmlinuz)[len("vmlinuz-"):]
        mods = os.path.join("/lib/modules", version)
        if os.path.isdir(mods) and os.access(vmlinuz, os.R_OK):
            return vmlinuz, mods, version
    raise GuestUnavailable("no /boot/vmlinuz-* with its modules (apt-get install linux-image-amd64)")


def available():
    """True when qemu, a static busybox and a kernel with modules are here."""
    try:
        kernel()
    except GuestUnavailable:
        return False
    return shutil.which(QEMU) is not None and os.path.exists(BUSYBOX)


def _module_files(version, names):
    """Module files of `names` and everything they depend on, in load order;
    modules built into the kernel need no file."""
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        p = subprocess.run(["modinfo", "-k", version, "-F", "depends", name], capture_output=True, text=True)
        if p.returncode != 0:
            raise GuestUnavailable(f"kernel module {name} of {version} not found")
        for dep in filter(None, p.stdout.strip().split(",")):
            visit(dep)
        path = subprocess.run(["modinfo", "-k", version, "-n", name],
                              capture_output=True, text=True).stdout.strip()
        if path.endswith(".ko"):
            order.append(path)
        elif path != "(builtin)":
            raise GuestUnavailable(f"kernel module {name} of {version} is not a plain .ko: {path}")
    for n in list(BASE_MODULES) + list(names):
        visit(n)
    return order


class _Cpio:
    """newc archive writer (what the kernel unpacks as initramfs)."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1

    def _entry(self, name, mode, data=b""):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join(f"{v:08x}" for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
        self.ino += 1
        self.out.write(hdr.encode() + name_b)
        self.out.write(b"\0" * (-(110 + len(name_b)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def dir(self, name):
        self._entry(name, 0o040755)

    def file(self, name, data, mode=0o755):
        self._entry(name, 0o100000 | mode, data)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def _initramfs(version, script, disks, files, modules):
    cpio = _Cpio()
    for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "etc",
              "modules", "payload", "mnt"):
        cpio.dir(d)
    with open(BUSYBOX, "rb") as f:
        cpio.file("bin/busybox", f.read())
    names = [f"vd{chr(ord('a') + i)}" for i in range(len(disks))]
    cpio.file("init", _INIT.format(disks=" ".join(names), begin=BEGIN, mark=MARK).encode())
    loaded = []
    for path in _module_files(version, modules):
        base = os.path.basename(path)
        with open(path, "rb") as f:
            cpio.file("modules/" + base, f.read(), 0o644)
        loaded.append(base)
    cpio.file("modules.order", ("\n".join(loaded) + "\n").encode(), 0o644)
    for name, host in (files or {}).items():
        with open(host, "rb") as f:
            cpio.file("payload/" + name, f.read())
    cpio.file("payload/job.sh", script.encode())
    return cpio.finish()


def run(script, disks=(), files=None, modules=(), timeout=300, memory=768):
    """Boots the guest with `disks` (image files) attached, runs `script`
    (busybox sh) in /payload beside the host `files` ({guest name: host
    path}) with the kernel `modules` loaded, and returns the job's console
    output. Raises GuestUnavailable when the guest cannot start here, and
    RuntimeError when the script ends with a status other than 0 or does
    not finish within `timeout` seconds."""
    if not available():
        raise GuestUnavailable(f"{QEMU}, {BUSYBOX} (busybox-static) or a guest kernel is missing")
    vmlinuz, _, version = kernel()
    initramfs = _initramfs(version, script, disks, files, modules)
    with tempfile.TemporaryDirectory(prefix="qv-guest.") as tmp:
        initrd = os.path.join(tmp, "initrd")
        with open(initrd, "wb") as f:
            f.write(initramfs)
        args = [QEMU, "-accel", "tcg", "-m", str(memory), "-nographic", "-no-reboot",
                "-nodefaults", "-serial", "stdio", "-nic", "none", "-kernel", vmlinuz, "-initrd", initrd,
                "-append", "console=ttyS0 panic=-1 quiet loglevel=3"]
        for disk in disks:
            args += ["-drive", f"file={disk},if=virtio,format=raw,cache=unsafe"]
        try:
            p = subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            text = (e.stdout or b"").decode(errors="replace").replace("\r", "")
            raise RuntimeError(f"the guest did not finish within {timeout} s:\n{text[-3000:]}") from None
    text = p.stdout.decode(errors="replace").replace("\r", "")
    # the console's escape sequences may share the marker's line
    found = re.findall(MARK + r" (\d+)", text)
    status = found[-1] if found else None
    if status != "0":
        raise RuntimeError(f"guest job ended with status {status} (qemu {p.returncode}):\n{text[-3000:]}"
                           f"{p.stderr.decode(errors='replace')[-2000:]}")
    # the firmware's and the kernel's screen output comes before the job's
    return text.split(BEGIN + "\n", 1)[-1]


def _main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--disk", action="append", default=[])
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--file", action="append", default=[], help="NAME=HOSTPATH")
    ap.add_argument("script")
    a = ap.parse_args()
    with open(a.script) as f:
        files = dict(x.split("=", 1) for x in a.file)
        print(run(f.read(), a.disk, files=files, modules=a.module))


if __name__ == "__main__":
    _main()
