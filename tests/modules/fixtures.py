#!/usr/bin/env python3
"""Real filesystem fixtures for module tests, made with Debian's own tools.

A recipe names a filesystem image (size, formatter, options); `get` builds it
once into the cache directory (inside the build tree) and hands back the
image and the tree of files it holds. Every image is pre-filled with seeded
random bytes and some of its files are deleted after being written, so free
blocks hold stale data: a clone that leaves out a used block cannot pass by
luck. A recipe's cache entry is rebuilt when its source text changes.
Cached images are shared by parallel tests: never write to them (copy_image).

CLI: fixtures.py --cache DIR list | make NAME... (recipes of this file)
"""
import argparse
import contextlib
import ctypes
import fcntl
import hashlib
import inspect
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable

KIT_REVISION = 1
MIB = 1 << 20


def run(cmd, env_extra=None, ok=(0,), stdin=None, **kw):
    """Runs a command; a status outside `ok` raises with its output."""
    env = dict(os.environ, **(env_extra or {}))
    p = subprocess.run(cmd, capture_output=True, env=env, stdin=stdin or subprocess.DEVNULL, **kw)
    if p.returncode not in ok:
        raise RuntimeError(f"{' '.join(map(str, cmd))} exited {p.returncode}\n"
                           f"{p.stdout.decode(errors='replace')}{p.stderr.decode(errors='replace')}")
    return p


def fill_random(path, size, seed):
    """Writes `size` seeded random bytes (any size, also not a MiB multiple)."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(rng.randbytes(n))
            left -= n


def copy_image(src, dst):
    """A private copy of a cached image that a test may change."""
    run(["cp", "--sparse=always", "--reflink=auto", src, dst])
    os.chmod(dst, 0o644)


_WORDS = ("block bitmap cluster sector inode extent journal group table chain volume image "
          "restore clone checksum device mirror header superblock free used stale").split()


def _text(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(_WORDS) for _ in range(rng.randrange(4, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def make_tree(root, seed, bulk=0, symlinks=False, trash=2):
    """Writes a seeded tree of files under root and returns the relative paths
    of the files meant to be deleted after being written (all under trash/).
    bulk: bytes of large random files in bulk/, to reach later block groups."""
    rng = random.Random(seed)
    files = {
        "big.bin": rng.randbytes(300_000 + rng.randrange(4096)),
        "small.txt": b"quorvalin module fixture\n",
        "empty": b"",
        "docs/readme.txt": _text(rng, 109_000),
        "docs/deep/nested/notes.txt": _text(rng, 23_456),
        "dir with space/file name.dat": rng.randbytes(20_001),
    }
    for i in range(40):
        files[f"many/f{i:03d}.dat"] = rng.randbytes(rng.randrange(1, 3000))
    k = 0
    while bulk > 0:
        n = min(bulk, 4 * MIB + rng.randrange(MIB))
        files[f"bulk/part{k:02d}.bin"] = rng.randbytes(n)
        bulk -= n
        k += 1
    gone = []
    for i in range(trash):
        path = f"trash/t{i}.bin"
        files[path] = rng.randbytes(200_000 + rng.randrange(50_000))
        gone.append(path)
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    if symlinks:
        os.symlink("docs/readme.txt", os.path.join(root, "link-to-readme"))
        os.symlink("no/such/target", os.path.join(root, "dangling"))
        # a target too long to live inside the inode takes a block of its own
        os.symlink("docs/" + "long-name-" * 12 + "target", os.path.join(root, "long-link"))
    return gone


@dataclass(frozen=True)
class Recipe:
    """name: cache key and test label; kind: the e2e kind that checks it;
    size: image bytes; make(image, staging, trash) formats the pre-filled
    image, copies the staging tree in and deletes the trash paths."""
    name: str
    kind: str
    size: int
    make: Callable
    seed: int = 1
    bulk: int = 0
    symlinks: bool = False
    prefill: bool = True
    notes: dict = field(default_factory=dict, compare=False, hash=False)


@dataclass
class Fixture:
    name: str
    kind: str
    image: str   # the cached image: read only
    tree: str    # the files the image holds (trash removed)
    info: dict


def _recipe_key(recipe):
    parts = [str(KIT_REVISION), recipe.name, recipe.kind, str(recipe.size), str(recipe.seed),
             str(recipe.bulk), str(recipe.symlinks), str(recipe.prefill),
             inspect.getsource(make_tree), _source_of(recipe.make)]
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


def _source_of(fn, depth=0):
    text = []
    try:
        text.append(inspect.getsource(fn))
    except (OSError, TypeError):
        text.append(repr(fn))
    for cell in getattr(fn, "__closure__", None) or ():
        value = cell.cell_contents
        # a function's repr names its address, new in every process: its
        # source keys the cache instead
        if callable(value) and depth < 4:
            text.append(_source_of(value, depth + 1))
        else:
            text.append(repr(value))
    return "\n".join(text)


def default_cache():
    return os.environ.get("QV_FIXTURE_DIR") or os.path.join(tempfile.gettempdir(), "qv-fixtures")


class WritesLost(Exception):
    """The kernel failed data writes of a filesystem a maker filled through
    a mount. This kernel's loop device does so under heavy load (it logs
    "writeback error") while the filesystem goes on and unmounts clean, so
    files would read back empty for a reason that is not the code under
    test."""


@contextlib.contextmanager
def writes_checked(mnt):
    """Around the filling of a mounted filesystem: afterwards every write
    made since entry has reached the device, or WritesLost is raised
    (syncfs reports any writeback error since the descriptor was opened)."""
    fd = os.open(mnt, os.O_RDONLY | os.O_DIRECTORY)
    try:
        yield
        if _libc.syncfs(fd) != 0:
            err = ctypes.get_errno()
            raise WritesLost(f"{mnt}: {os.strerror(err)}")
    finally:
        os.close(fd)


_libc = ctypes.CDLL(None, use_errno=True)
BUILD_ATTEMPTS = 3


def get(recipe, cache=None):
    """The fixture of a recipe, built on first use. Safe under parallel tests:
    one builder per name (file lock), readers see only finished entries."""
    cache = cache or default_cache()
    os.makedirs(cache, exist_ok=True)
    entry = os.path.join(cache, recipe.name)
    key = _recipe_key(recipe)
    with open(os.path.join(cache, recipe.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        info_path = os.path.join(entry, "info.json")
        if os.path.exists(info_path):
            with open(info_path) as f:
                info = json.load(f)
            if info.get("key") == key:
                return Fixture(recipe.name, recipe.kind, os.path.join(entry, "image"),
                               os.path.join(entry, "tree"), info)
        shutil.rmtree(entry, ignore_errors=True)
        for attempt in range(BUILD_ATTEMPTS):
            building = tempfile.mkdtemp(prefix=recipe.name + ".", dir=cache)
            try:
                info = _build(recipe, building)
                break
            except WritesLost:
                shutil.rmtree(building, ignore_errors=True)
                if attempt + 1 == BUILD_ATTEMPTS:
                    raise
            except BaseException:
                shutil.rmtree(building, ignore_errors=True)
                raise
        try:
            info["key"] = key
            with open(os.path.join(building, "info.json"), "w") as f:
                json.dump(info, f, indent=1)
            os.chmod(os.path.join(building, "image"), 0o444)
            os.rename(building, entry)
        except BaseException:
            shutil.rmtree(building, ignore_errors=True)
            raise
    return get(recipe, cache)


def _build(recipe, where):
    image = os.path.join(where, "image")
    staging = os.path.join(where, "staging")
    os.makedirs(staging)
    trash = make_tree(staging, recipe.seed, recipe.bulk, recipe.symlinks)
    if recipe.prefill:
        fill_random(image, recipe.size, recipe.seed + 1000)
    else:
        with open(image, "wb") as f:
            f.truncate(recipe.size)
    started = time.time()
    recipe.make(image, staging, trash)
    for rel in trash:
        os.unlink(os.path.join(staging, rel))
    with contextlib.suppress(OSError):
        os.rmdir(os.path.join(staging, "trash"))
    os.rename(staging, os.path.join(where, "tree"))
    return {"name": recipe.name, "kind": recipe.kind, "size": recipe.size,
            "deleted": trash, "build_seconds": round(time.time() - started, 2), **recipe.notes}


# --- makers for the filesystems Debian formats without a kernel driver ----

def ext_maker(mkfs, *options):
    """mkfs.ext2/3/4 -d fills the image; debugfs deletes the trash files, so
    their blocks are free again but keep their bytes."""
    def make(image, staging, trash):
        run([mkfs, "-q", "-F", "-E", "nodiscard", *options, "-d", staging, image])
        commands = "".join(f"rm /{t}\n" for t in trash) + "rmdir /trash\n"
        run(["debugfs", "-w", "-f", "-", image], stdin=_pipe_text(commands))
        run(["e2fsck", "-fn", image])
    return make


def _pipe_text(text):
    f = tempfile.TemporaryFile()
    f.write(text.encode())
    f.seek(0)
    return f


@contextlib.contextmanager
def ntfs_mount(image, *options):
    """A FUSE mount of an NTFS image that is fully written back on exit:
    ntfs-3g runs in the foreground, so waiting for it means it has finished."""
    mnt = tempfile.mkdtemp(prefix="qv-ntfs-mnt.")
    args = ["ntfs-3g", "-o", ",".join(("no_detach",) + options), image, mnt]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(200):
            if os.path.ismount(mnt):
                break
            if proc.poll() is not None:
                raise RuntimeError(f"ntfs-3g exited {proc.returncode}: {proc.stderr.read().decode()}")
            time.sleep(0.05)
        else:
            raise RuntimeError("ntfs-3g did not mount " + image)
        yield mnt
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", mnt], capture_output=True)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        os.rmdir(mnt)


def ntfs_maker(*options):
    """mkntfs -f keeps the random pre-fill in free clusters; a FUSE mount
    copies the tree in; a second mount deletes the trash."""
    def make(image, staging, trash):
        run(["mkntfs", "-q", "-F", "-f", "-L", "QV", *options, image])
        with ntfs_mount(image) as mnt:
            for name in os.listdir(staging):
                src = os.path.join(staging, name)
                run(["cp", "-a", "--no-preserve=ownership", src, mnt])
        with ntfs_mount(image) as mnt:
            for rel in trash:
                os.unlink(os.path.join(mnt, rel))
            os.rmdir(os.path.join(mnt, "trash"))
        run(["ntfsfix", "-n", image])
    return make


MTOOLS_ENV = {"MTOOLS_SKIP_CHECK": "1"}


def fat_maker(*options, bad_blocks=()):
    """mkfs.vfat keeps the random pre-fill in the data area; mcopy -s copies
    the tree in and mdel deletes the trash. bad_blocks: 1 KiB block numbers
    that mkfs.vfat marks bad."""
    def make(image, staging, trash):
        args = ["mkfs.vfat", "-n", "QV", *options]
        if bad_blocks:
            listing = image + ".bad"
            with open(listing, "w") as f:
                f.write("".join(f"{b}\n" for b in bad_blocks))
            args += ["-l", listing]
        run(args + [image])
        names = [os.path.join(staging, n) for n in sorted(os.listdir(staging))]
        run(["mcopy", "-s", "-i", image, *names, "::/"], env_extra=MTOOLS_ENV)
        run(["mdel", "-i", image, *[f"::/{t}" for t in trash]], env_extra=MTOOLS_ENV)
        run(["mrd", "-i", image, "::/trash"], env_extra=MTOOLS_ENV)
        run(["fsck.vfat", "-n", image])
    return make


def _main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache", default=default_cache())
    ap.add_argument("--recipes", help="a Python file whose RECIPES list to use")
    ap.add_argument("command", choices=["list", "make"])
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    recipes = {}
    if a.recipes:
        scope = {"__file__": a.recipes, "__name__": "recipes"}
        with open(a.recipes) as f:
            exec(compile(f.read(), a.recipes, "exec"), scope)
        recipes = {r.name: r for r in scope["RECIPES"]}
    if a.command == "list":
        for name in recipes:
            print(name)
        return
    for name in a.names or recipes:
        fx = get(recipes[name], a.cache)
        print(f"{fx.name}: {fx.image}")


if __name__ == "__main__":
    _main()
