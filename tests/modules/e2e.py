#!/usr/bin/env python3
"""End-to-end check of an imaging program on a real filesystem image:
clone it, restore it onto a target pre-filled with random bytes, run the
filesystem's own checker on the target, compare every file with the tree
the fixture was made from, and compare byte for byte every block that an
independent oracle calls used (journals, logs, spare headers and other
blocks no checker or file reads). Roads: through an image file, through a
pipe (-o - into restore -s -), restore to standard output, device to device
(-b) on files and on loop devices. The source must come back unchanged.

Kinds say how to check and read a filesystem and which blocks it uses; ext,
ntfs and fat are built in (their tests give the used-block oracles with
`set_used_oracle`), other test folders add theirs with `register_kind`.

CLI: e2e.py --program P [--road R] --kind K [--kinds-from TEST.py] IMAGE TREE
  --kinds-from imports a test script for the kinds and oracles it registers.
"""
import argparse
import contextlib
import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional

import oracle as block_oracle
from fixtures import MTOOLS_ENV, fill_random, run

ROADS = ("file", "pipe", "stdout", "device", "loop")


class Mismatch(AssertionError):
    pass


@dataclass
class Kind:
    """check(image) raises when the filesystem's checker refuses the image;
    compare(image, tree, work) returns a list of differences from tree;
    used(image) gives (Bits, block size in bytes): the blocks another tool
    or an independent reader calls used, block n at byte n * block size."""
    check: Callable[[str], None]
    compare: Callable[[str, str, str], list]
    used: Optional[Callable[[str], tuple]] = None


KINDS = {}


def register_kind(name, check, compare, used=None):
    KINDS[name] = Kind(check, compare, used)


def set_used_oracle(name, used):
    """The used-block oracle of a kind registered without one (the built-in
    kinds get theirs from their module's test)."""
    KINDS[name].used = used


def bin_dir():
    return os.environ.get("QV_BIN_DIR", "")


def program_path(name):
    return name if os.sep in name else os.path.join(bin_dir(), name)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def device_bytes(path):
    with open(path, "rb") as f:
        return f.seek(0, os.SEEK_END)


# --- tree comparison --------------------------------------------------------

def compare_trees(expected, got, ignore=("lost+found",)):
    """Differences between two directory trees: names, kinds, file bytes and
    symlink targets."""
    problems = []

    def entries(d):
        try:
            return {n for n in os.listdir(d) if n not in ignore}
        except OSError as e:
            problems.append(f"cannot list {d}: {e}")
            return set()

    def walk(rel):
        e_dir, g_dir = os.path.join(expected, rel), os.path.join(got, rel)
        want, have = entries(e_dir), entries(g_dir)
        for name in sorted(want - have):
            problems.append(f"missing {os.path.join(rel, name)}")
        for name in sorted(have - want):
            problems.append(f"unexpected {os.path.join(rel, name)}")
        for name in sorted(want & have):
            r = os.path.join(rel, name)
            e, g = os.path.join(expected, r), os.path.join(got, r)
            if os.path.islink(e):
                if not os.path.islink(g) or os.readlink(e) != os.readlink(g):
                    problems.append(f"symlink differs: {r}")
            elif os.path.isdir(e):
                if os.path.isdir(g) and not os.path.islink(g):
                    walk(r)
                else:
                    problems.append(f"not a directory: {r}")
            elif not os.path.isfile(g) or sha256_file(e) != sha256_file(g):
                problems.append(f"content differs: {r}")
    walk("")
    return problems


def tree_files(tree):
    for base, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(base, name)
            if not os.path.islink(full):
                yield os.path.relpath(full, tree)


# --- built-in kinds -----------------------------------------------------------

def _ext_check(image):
    run(["e2fsck", "-fn", image])


def _ext_compare(image, tree, work):
    out = os.path.join(work, "extracted")
    os.makedirs(out)
    run(["debugfs", "-R", f"rdump / {out}", image])
    return compare_trees(tree, out)


def _fat_check(image):
    run(["fsck.vfat", "-n", image])


def _fat_compare(image, tree, work):
    out = os.path.join(work, "extracted")
    os.makedirs(out)
    run(["mcopy", "-s", "-n", "-i", image, "::/*", out], env_extra=MTOOLS_ENV)
    return compare_trees(tree, out)


def _ntfs_check(image):
    run(["ntfsfix", "-n", image])


def ntfs_listing(image):
    """{directory: set of names} from ntfsls -R -F (directories end in /).
    -f: also read volumes marked dirty; ntfsfix judges the volume itself."""
    text = run(["ntfsls", "-f", "-R", "-F", image]).stdout.decode(errors="replace")
    listing = {}
    for block in text.split("\n\n"):
        lines = [ln for ln in block.split("\n") if ln]
        if not lines or not lines[0].endswith(":"):
            continue
        names = {ln for ln in lines[1:] if ln not in ("./", "../", ".", "..")}
        listing[lines[0][:-1].rstrip("/") or "/"] = names
    return listing


def _ntfs_compare(image, tree, work):
    problems = []
    listing = ntfs_listing(image)
    for base, dirs, files in os.walk(tree):
        rel = "/" + os.path.relpath(base, tree).lstrip(".")
        rel = rel.rstrip("/") or "/"
        want = {d + "/" for d in dirs} | set(files)
        have = listing.get(rel)
        if have is None:
            problems.append(f"directory not listed: {rel}")
        elif want != have:
            problems.append(f"{rel}: listed {sorted(have ^ want)} differ")
    for rel in tree_files(tree):
        p = subprocess.run(["ntfscat", "-f", image, "/" + rel], capture_output=True)
        with open(os.path.join(tree, rel), "rb") as f:
            if p.returncode != 0 or p.stdout != f.read():
                problems.append(f"content differs: {rel}")
    return problems


register_kind("ext", _ext_check, _ext_compare)
register_kind("fat", _fat_check, _fat_compare)
register_kind("ntfs", _ntfs_check, _ntfs_compare)


# --- loop devices -------------------------------------------------------------

@contextlib.contextmanager
def loop_device(path, read_only=False):
    """A loop device over path, detached on exit (only this one, by name)."""
    args = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [path]
    dev = run(args).stdout.decode().strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev], capture_output=True)


# --- the round trip -----------------------------------------------------------

def _log_args(work, name):
    return ["-L", os.path.join(work, name + ".log"), "-q"]


def _engine(name):
    return program_path(name)


def _shell(cmd):
    p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], capture_output=True)
    if p.returncode:
        raise RuntimeError(f"{cmd} exited {p.returncode}\n{p.stderr.decode(errors='replace')}")


def _q(s):
    return "'" + s.replace("'", "'\\''") + "'"


def try_clone(program, source, work, *args):
    """Clones source into work/try.qv and returns the finished process (text
    output), whatever its status: for refusals and their messages."""
    return subprocess.run([program_path(program), "-c", "-s", source, "-O", os.path.join(work, "try.qv"),
                           "-L", os.path.join(work, "try.log"), "-q", *args], capture_output=True, text=True)


def refuses_other_filesystem(program, work, expected, absent=()):
    """A volume of another type (ext4, made by Debian's mkfs.ext4 over
    random bytes) given to `program`: the clone ends with status 1 and says
    so (every line of `expected` in its error stream, none of `absent`), and
    the source is left as it was."""
    source = os.path.join(work, "ext4.img")
    fill_random(source, 32 << 20, 77)
    run(["mkfs.ext4", "-q", "-F", source])
    before = sha256_file(source)
    p = try_clone(program, source, work)
    assert p.returncode == 1, (p.returncode, p.stderr)
    for line in expected:
        assert line.format(source=source) in p.stderr, (line, p.stderr)
    for line in absent:
        assert line not in p.stderr, (line, p.stderr)
    assert sha256_file(source) == before, "the source changed"
    return p


def copy_through(program, source, target, road, work, clone_args=()):
    """Brings source's used blocks onto the existing target by one road."""
    prog, restore = program_path(program), _engine("quorvalin.restore")
    image = os.path.join(work, "image.qv")
    extra = list(clone_args)
    if road == "file":
        run([prog, "-c", "-s", source, "-O", image, *extra, *_log_args(work, "clone")])
        run([_engine("quorvalin.chkimg"), "-s", image, "-L", os.path.join(work, "check.log")])
        run([restore, "-s", image, "-O", target, *_log_args(work, "restore")])
    elif road == "pipe":
        clone = " ".join(_q(a) for a in [prog, "-c", "-s", source, "-o", "-", *extra, *_log_args(work, "clone")])
        back = " ".join(_q(a) for a in [restore, "-s", "-", "-O", target, *_log_args(work, "restore")])
        _shell(f"{clone} | {back}")
    elif road == "stdout":
        run([prog, "-c", "-s", source, "-O", image, *extra, *_log_args(work, "clone")])
        # free blocks come back as zeros: the whole device is rewritten
        back = " ".join(_q(a) for a in [restore, "-s", image, "-o", "-", *_log_args(work, "restore")])
        _shell(f"{back} 1<> {_q(target)}")
    elif road in ("device", "loop"):
        run([prog, "-b", "-s", source, "-O", target, *extra, *_log_args(work, "copy")])
    else:
        raise ValueError("unknown road " + road)


def compare_used_blocks(source, target, used):
    """Raises Mismatch when a block the oracle calls used differs between
    source and target. used: (Bits, block size) of the source."""
    bits, block_size = used
    count, runs = block_oracle.differing_blocks(source, target, bits, block_size)
    if count:
        raise Mismatch(f"{count} blocks the oracle calls used differ from the source "
                       f"(blocks of {block_size} bytes): {runs}")


def round_trip(program, image, tree, kind, road="file", work=None, clone_args=(), seed=7, checker=True,
               used=None):
    """The whole check; raises Mismatch listing what differs. `image` is only
    read: its digest must not change. checker=False skips the filesystem's
    checker (for sources it would refuse itself, such as unclean ones).
    used(image) replaces the kind's used-block oracle; one of them must exist."""
    kind_ops = KINDS[kind]
    used = used or kind_ops.used
    if used is None:
        raise ValueError(f"kind {kind} has no used-block oracle: its test must give one")
    own_work = work is None
    work = work or tempfile.mkdtemp(prefix="qv-e2e.")
    os.makedirs(work, exist_ok=True)
    try:
        before = sha256_file(image)
        target = os.path.join(work, "target.img")
        fill_random(target, device_bytes(image), seed)
        if road == "loop":
            with loop_device(image, read_only=True) as src, loop_device(target) as tgt:
                copy_through(program, src, tgt, road, work, clone_args)
        else:
            copy_through(program, image, target, road, work, clone_args)
        if sha256_file(image) != before:
            raise Mismatch(f"{image} changed while it was read")
        # before any checker runs: some (fsck.f2fs) rewrite what they read
        try:
            compare_used_blocks(image, target, used(image))
        except Mismatch as e:
            raise Mismatch(f"restored {kind} image ({road}): {e}") from None
        try:
            if checker:
                kind_ops.check(target)
        except RuntimeError as e:
            raise Mismatch(f"checker refused the restored {kind} image ({road}):\n{e}") from None
        problems = kind_ops.compare(target, tree, work)
        if problems:
            raise Mismatch(f"restored {kind} image ({road}) differs:\n  " + "\n  ".join(problems[:20]))
    finally:
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


def round_trip_fixture(program, fx, road="file", work=None, clone_args=(), checker=True, used=None):
    round_trip(program, fx.image, fx.tree, fx.kind, road, work, clone_args, checker=checker, used=used)


def _import_test(path):
    sys.modules.setdefault("e2e", sys.modules[__name__])
    spec = importlib.util.spec_from_file_location("kinds_from_test", path)
    spec.loader.exec_module(importlib.util.module_from_spec(spec))


def _main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--road", choices=ROADS, default="file")
    ap.add_argument("--kind", required=True)
    ap.add_argument("--kinds-from", help="a test script whose kinds and used-block oracles to use")
    ap.add_argument("--work")
    ap.add_argument("image")
    ap.add_argument("tree")
    a = ap.parse_args()
    if a.kinds_from:
        _import_test(a.kinds_from)
    if a.kind not in KINDS:
        ap.error(f"unknown kind {a.kind}; known: {', '.join(sorted(KINDS))}")
    if KINDS[a.kind].used is None:
        ap.error(f"kind {a.kind} has no used-block oracle here: name its test with --kinds-from")
    round_trip(a.program, a.image, a.tree, a.kind, a.road, a.work)
    print("ok")


if __name__ == "__main__":
    _main()
