#!/usr/bin/env python3
"""A small Linux guest for filesystems this machine's kernel cannot mount
(nilfs2, minix, ufs): Debian's kernel under qemu (TCG: nested KVM guests
hang here), an initramfs of busybox, the kernel modules named, the host
files asked for, and a shell script that runs as the guest's init job.
Disks are virtio (vda, vdb, ... in the order given); the script's output
comes back as text, and the script's status must be 0.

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

BASE_MODULES = ("virtio_pci", "virtio_blk")
MARK = "QV-GUEST-STATUS"

_INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
ln -s /proc/mounts /etc/mtab
for m in $(cat /modules.order); do insmod /modules/$m 2>/dev/null; done
cd /payload
echo
echo QV-GUEST-BEGIN
sh /payload/job.sh </dev/null >/dev/console 2>&1
echo "%s $?"
sync
poweroff -f
""" % MARK


class Unavailable(Exception):
    """qemu or a guest kernel is not installed."""


def kernel():
    """(vmlinuz, modules dir, version) of an installed Debian kernel."""
    for vmlinuz in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = os.path.basename(vmlinuz)[len("vmlinuz-"):]
        mods = os.path.join("/lib/modules", version)
        if os.path.isdir(mods) and os.access(vmlinuz, os.R_OK):
            return vmlinuz, mods, version
    raise Unavailable("no /boot/vmlinuz-* with modules (apt-get install linux-image-amd64)")


def available():
    try:
        kernel()
    except Unavailable:
        return False
    return shutil.which("qemu-system-x86_64") is not None and os.path.exists("/bin/busybox")


def _module_files(version, names):
    """Module files of `names` and everything they depend on, in load order."""
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        deps = subprocess.run(["modinfo", "-k", version, "-F", "depends", name],
                              capture_output=True, text=True).stdout.strip()
        for dep in filter(None, deps.split(",")):
            visit(dep)
        path = subprocess.run(["modinfo", "-k", version, "-n", name],
                              capture_output=True, text=True).stdout.strip()
        if path.endswith(".ko"):
            order.append(path)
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


def run(script, disks=(), files=None, modules=(), timeout=300, memory=768):
    """Boots the guest, runs `script` (busybox sh) with the host `files`
    ({guest name: host path}, placed in /payload, the working directory)
    and returns its console output. Raises when the script fails."""
    if not available():
        raise Unavailable("qemu-system-x86_64, /bin/busybox or a guest kernel is missing")
    vmlinuz, _, version = kernel()
    cpio = _Cpio()
    for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "etc",
              "modules", "payload", "mnt"):
        cpio.dir(d)
    with open("/bin/busybox", "rb") as f:
        cpio.file("bin/busybox", f.read())
    cpio.file("init", _INIT.encode())
    names = []
    for path in _module_files(version, modules):
        base = os.path.basename(path)
        with open(path, "rb") as f:
            cpio.file("modules/" + base, f.read(), 0o644)
        names.append(base)
    cpio.file("modules.order", ("\n".join(names) + "\n").encode(), 0o644)
    for name, host in (files or {}).items():
        with open(host, "rb") as f:
            cpio.file("payload/" + name, f.read())
    cpio.file("payload/job.sh", script.encode())
    with tempfile.TemporaryDirectory(prefix="qv-guest.") as tmp:
        initrd = os.path.join(tmp, "initrd")
        with open(initrd, "wb") as f:
            f.write(cpio.finish())
        args = ["qemu-system-x86_64", "-accel", "tcg", "-m", str(memory), "-nographic", "-no-reboot",
                "-nodefaults", "-serial", "stdio", "-kernel", vmlinuz, "-initrd", initrd,
                "-append", "console=ttyS0 panic=-1 quiet loglevel=3"]
        for disk in disks:
            args += ["-drive", f"file={disk},if=virtio,format=raw,cache=unsafe"]
        p = subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    text = p.stdout.decode(errors="replace").replace("\r", "")
    # the console's escape sequences may share the marker's line
    found = re.findall(MARK + r" (\d+)", text)
    status = found[-1] if found else None
    if status != "0":
        raise RuntimeError(f"guest job ended with status {status} (qemu {p.returncode}):\n{text}"
                           f"{p.stderr.decode(errors='replace')}")
    # the firmware's and the kernel's screen output comes before the job's
    return text.split("QV-GUEST-BEGIN\n", 1)[-1]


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
