#!/usr/bin/env python3
"""Seeded random sequences of the F2FS library's writers, through the
library driver, on several feature sets (a loaded volume, a fresh one with
sized inline xattr areas, one keeping user, group and project quotas of
several owners, one of two-segment sections and zones), taking turns with
the guest's kernel. A model of each volume's tree (names, kinds, modes,
sizes, contents, links) follows every change.

Each round runs batches of random operations (directories, files of sizes
from empty to several MiB, rewrites and growth with holes, symbolic links
inline and in blocks, hard links, extended attributes inline and in nodes,
other owners, large files until the volume is full), each batch ending
with a checkpoint and judged by fsck.f2fs, the library reading the whole
tree back and, on quota volumes, the quota files against the checker's
count; a batch refused for want of room (ENOSPC) must leave the volume as
the last checkpoint had it. Then the guest's kernel, in one boot for all
volumes, reads every file, and removes, adds, grows and cuts files, after
which fsck.f2fs and the library judge the kernel's volume before the next
round.

Short in the suite. Longer runs: QV_F2FS_RANDOM_ROUNDS (default 2) and
QV_F2FS_RANDOM_BATCHES (batches per round, default 4); QV_F2FS_RANDOM_SEED
replays a seed (a long run without one draws its own). A failure names the
seed, the volume, the round and the batch."""
import os
import random
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import casetable  # noqa: E402
import f2fs_image as fi  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import test_f2fs_library as lib  # noqa: E402

M = fx.MIB
CP_USER_BLOCKS = 8


def fresh_maker(*mkfs_options, size=128 * M):
    def make(image):
        with open(image, "wb") as f:
            f.truncate(size)
        fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, image])
        return None
    return make


def fixture_maker(name):
    def make(image):
        f = lib.fixture(name)
        fx.copy_image(f.image, image)
        return f.tree
    return make


# name: (maker of the volume, returning the tree it holds or None, quota)
VOLUMES = {
    "loaded": (fixture_maker("sload"), False),
    "flexible": (fresh_maker("-O", "extra_attr,inode_checksum,flexible_inline_xattr"), False),
    "quota": (fixture_maker("quota"), True),
    "sections": (fresh_maker("-s", "2", "-z", "2", size=192 * M), False),
}

SIZES = [0, 1, 100, 3000, 3500, 5000, 70_000, 300_000, M + 7, 5 * M + 3]


class Volume:
    """One volume and the model of its tree (a host directory)."""

    def __init__(self, name, work, rng):
        self.name = name
        self.image = os.path.join(work, f"{name}.img")
        make, self.quota = VOLUMES[name]
        tree = make(self.image)
        self.model = os.path.join(work, f"{name}.model")
        if tree:
            fx.run(["cp", "-a", tree, self.model])  # hard links stay links
        else:
            os.makedirs(self.model)
        self.inline_max = lib.inline_max(self.image) if lib.superblock(self.image)["features"] & 0x8 else 0
        self.rng = rng
        self.work = work
        self.counter = 0
        self.full = False
        self.refused = 0  # batches refused for want of room

    # --- what the model holds

    def paths(self):
        files, dirs = [], ["/"]
        for base, dnames, fnames in os.walk(self.model):
            rel = "" if base == self.model else "/" + os.path.relpath(base, self.model)
            dirs += [f"{rel}/{d}" for d in dnames]
            files += [f"{rel}/{f}" for f in fnames if not os.path.islink(os.path.join(base, f))]
        return sorted(files), sorted(dirs)

    def new_name(self):
        self.counter += 1
        k = self.rng.random()
        stem = f"r{self.counter}"
        if k < 0.1:
            return stem + "-" + "n" * self.rng.randrange(200, 250)
        if k < 0.2:
            return stem + "-ÄÖÜ-名前"
        return stem

    def blob(self, data):
        self.counter += 1
        return lib.save_blob(os.path.join(self.work, f"blob-{self.name}-{self.counter}"), data)

    # --- the library's operations

    def random_ops(self, count):
        """(script line, change of the model) pairs."""
        rng = self.rng
        files, dirs = self.paths()
        linkable = list(files)
        sizes = {}  # files this batch made or grew
        ops = []
        for _ in range(count):
            k = rng.random()
            place = rng.choice(dirs).rstrip("/")
            if k < 0.1:
                path, mode = f"{place}/{self.new_name()}", rng.choice([0o755, 0o700, 0o750])
                ops.append((f"mkdir\t{path}\t{mode:o}", ("mkdir", path, mode)))
                dirs.append(path)
            elif k < 0.35 or not files:
                path, data = f"{place}/{self.new_name()}", rng.randbytes(rng.choice(SIZES))
                ops.append((f"file\t{path}\t644\t{self.blob(data)}", ("file", path, data)))
                files.append(path)
                sizes[path] = len(data)
            elif k < 0.6:
                path = rng.choice(files)
                size = sizes[path] if path in sizes else os.path.getsize(self.model + path)
                offset = rng.choice([0, rng.randrange(size + 1), size, size + rng.randrange(1, 3 * M)])
                data = rng.randbytes(rng.choice([1, 100, 4096, 5000, 70_000, 300_000]))
                ops.append((f"write\t{path}\t{offset}\t{self.blob(data)}", ("write", path, offset, data)))
                sizes[path] = max(size, offset + len(data))
            elif k < 0.7:
                target = "t" * rng.choice([5, self.inline_limit() - 1, self.inline_limit(), 3000, 4000])
                path = f"{place}/{self.new_name()}"
                ops.append((f"symlink\t{path}\t{target}", ("symlink", path, target)))
            elif k < 0.78 and linkable:
                # (a name made by this batch is written through its first name)
                existing, path = rng.choice(linkable), f"{place}/{self.new_name()}"
                ops.append((f"link\t{existing}\t{path}", ("link", existing, path)))
            elif k < 0.86:
                value = "v" * rng.choice([30, 600, 1500])
                ops.append((f"setxattr\t{rng.choice(files)}\tselinux\t{value}", None))
            elif k < 0.94:
                uid = rng.choice([0, 1000, 1001, 1002, 3000 + rng.randrange(50)])
                ops.append((f"owner\t{uid}\t{rng.choice([0, 2000, 2001, 4000 + rng.randrange(50)])}", None))
            elif not self.full:
                # large files until the volume is full
                path, data = f"{place}/{self.new_name()}", rng.randbytes(rng.choice([8, 16, 24]) * M)
                ops.append((f"file\t{path}\t644\t{self.blob(data)}", ("file", path, data)))
                files.append(path)
                sizes[path] = len(data)
        return ops

    def inline_limit(self):
        return lib.inline_max(self.image)

    def change_model(self, change):
        kind, path, *rest = change
        full = self.model + path
        if kind == "mkdir":
            os.mkdir(full)
            os.chmod(full, rest[0])
        elif kind == "file":
            with open(full, "wb") as f:
                f.write(rest[0])
            os.chmod(full, 0o644)
        elif kind == "write":
            with open(full, "r+b") as f:
                f.seek(rest[0])
                f.write(rest[1])
        elif kind == "symlink":
            os.symlink(rest[0], full)
        elif kind == "link":
            os.link(self.model + path, self.model + rest[0])

    def run_batch(self, count):
        ops = self.random_ops(count)
        script = os.path.join(self.work, f"script-{self.name}")
        with open(script, "w") as f:
            f.write("".join(line + "\n" for line, _ in ops) + "checkpoint\n")
        p = lib.run_driver(self.image, "apply", script, ok=(0, 28), timeout=600)
        if p.returncode == 28:
            # nothing of the batch was committed
            self.full = True
            self.refused += 1
        else:
            for _, change in ops:
                if change:
                    self.change_model(change)
        self.judge()
        return p.returncode

    def library_turn(self, round_no, batches):
        """None, or where the turn failed and the error."""
        for b in range(batches):
            try:
                self.run_batch(self.rng.choice([4, 8, 16]))
            except Exception as e:  # reported with the place by the caller
                return f"volume {self.name}, round {round_no}, batch {b}", e
        return None

    def judge(self):
        lib.fsck_clean(self.image)
        lib.assert_same(lib.driver_manifest(self.image), lib.host_manifest(self.model), "the library's reading")
        if self.quota:
            lib.quota_agreement(self.image)

    # --- the kernel's turn

    def kernel_ops(self, disk):
        """The guest's script for this volume (/dev/`disk`), its changes to the
        model applied here."""
        rng = self.rng
        files, dirs = self.paths()
        safe = [p for p in files if all(ch.isalnum() or ch in "/._- " for ch in p)]
        blob = self.blob(rng.randbytes(rng.choice([10, 3000, 70_000, 400_000])))
        name = os.path.basename(blob)
        lines = [f"mount -t f2fs /dev/{disk} /mnt || exit 1", "cd /mnt",
                 f"find . -type f -exec md5sum {{}} + | sed 's/^/QVS|{disk}|/'"]
        changes = []
        # The kernel keeps room of its own: on a volume the library filled
        # it only removes and cuts files.
        with fi.Image(self.image) as im:
            room = (im.cp_field(CP_USER_BLOCKS, 8) - im.cp_field(fi.CP_VALID_BLOCKS, 8)) * fi.BLOCK
        grow = room > 32 * M
        if not grow:
            # room for the next round: some of the largest files go
            largest = sorted(safe, key=lambda p: os.path.getsize(self.model + p))[-8:]
            for path in rng.sample(largest, min(len(largest), 3)):
                lines.append(f"rm '.{path}'")
                changes.append(("rm", path))
                safe.remove(path)
        for path in rng.sample(safe, min(len(safe), rng.randrange(2, 12))):
            k = rng.random()
            if k < 0.5:
                lines.append(f"rm '.{path}'")
                changes.append(("rm", path))
            elif k < 0.8 and grow:
                lines.append(f"cat /payload/{name} >> '.{path}'")
                changes.append(("append", path))
            else:
                size = rng.randrange(os.path.getsize(self.model + path) + 1)
                lines.append(f"truncate -s {size} '.{path}'")
                changes.append(("truncate", path, size))
        for _ in range(rng.randrange(1, 4) if grow else 0):
            place = rng.choice([d for d in dirs if all(ch.isalnum() or ch in "/._- " for ch in d)]).rstrip("/")
            path = f"{place}/k{self.counter}-{rng.randrange(10**6)}"
            if rng.random() < 0.3:
                lines.append(f"mkdir -m 755 '.{path}'")
                changes.append(("kmkdir", path))
            else:
                lines.append(f"cp /payload/{name} '.{path}' && chmod 644 '.{path}'")
                changes.append(("kfile", path))
        lines += ["cd /", "sync", "umount /mnt || exit 1"]
        with open(blob, "rb") as f:
            data = f.read()
        return "\n".join(lines) + "\n", {name: blob}, lambda: self.kernel_changes(changes, data)

    def kernel_changes(self, changes, data):
        for kind, path, *rest in changes:
            full = self.model + path
            if kind == "rm":
                os.unlink(full)
            elif kind == "append":
                with open(full, "ab") as f:
                    f.write(data)
            elif kind == "truncate":
                os.truncate(full, rest[0])
            elif kind == "kmkdir":
                os.mkdir(full)
                os.chmod(full, 0o755)
            else:
                with open(full, "wb") as f:
                    f.write(data)
                os.chmod(full, 0o644)
        # room again for large files
        self.full = False


def kernel_turn(volumes):
    """One guest boot for every volume: each file's sum as the kernel reads
    it, compared with the model, then the kernel's own changes."""
    names = [f"vd{chr(ord('a') + i)}" for i in range(len(volumes))]
    script, files, after = "", {}, []
    for disk, v in zip(names, volumes):
        text, blobs, apply_changes = v.kernel_ops(disk)
        script += text
        files.update(blobs)
        after.append(apply_changes)
    want = {disk: {p: line.split("\t")[-1] for p, line in lib.host_manifest(v.model, md5=True).items()
                   if line.startswith("f\t")} for disk, v in zip(names, volumes)}
    try:
        out = guest.run(script, disks=[v.image for v in volumes], files=files, modules=lib.GUEST_MODULES + ("quota_v2",),
                        timeout=1800, memory=1024)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    got = {disk: {} for disk in names}
    for line in out.splitlines():
        if line.startswith("QVS|"):
            _, disk, entry = line.split("|", 2)
            digest, _, path = entry.partition("  ")
            got[disk][path[1:]] = digest
    for disk, v in zip(names, volumes):
        assert got[disk] == want[disk], (f"{v.name}: the kernel reads {len(got[disk])} files, the model has "
                                         f"{len(want[disk])}; differing: "
                                         f"{sorted(set(got[disk].items()) ^ set(want[disk].items()))[:6]}")
    for apply_changes in after:
        apply_changes()


def check_writers():
    long_run = "QV_F2FS_RANDOM_ROUNDS" in os.environ or "QV_F2FS_RANDOM_BATCHES" in os.environ
    seed = int(os.environ.get("QV_F2FS_RANDOM_SEED") or (time.time_ns() % 10**9 if long_run else 45))
    rounds = int(os.environ.get("QV_F2FS_RANDOM_ROUNDS", "2"))
    batches = int(os.environ.get("QV_F2FS_RANDOM_BATCHES", "4"))
    print(f"random writers: seed {seed}, {rounds} rounds of {batches} batches")
    rng = random.Random(seed)
    work = casetable.work_dir()
    where = "setting up"
    try:
        volumes = [Volume(name, work, random.Random(rng.randrange(2**32))) for name in VOLUMES]
        # the volumes' library turns side by side, each on its own generator
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(max_workers=len(volumes)) as pool:
            for r in range(rounds):
                for v, failure in zip(volumes, pool.map(lambda v: v.library_turn(r, batches), volumes)):
                    if failure:
                        where, error = failure
                        raise error
                where = f"round {r}, the kernel's turn"
                kernel_turn(volumes)
            for v in volumes:
                where = f"volume {v.name}, round {r}, after the kernel's turn"
                v.judge()
        print(", ".join(f"{v.name}: {v.refused} batches refused for room" for v in volumes))
    except casetable.Skip:
        raise
    except Exception as e:
        raise AssertionError(f"seed {seed} ({where}): {e}\nreplay: QV_F2FS_RANDOM_SEED={seed} "
                             f"QV_F2FS_RANDOM_ROUNDS={rounds} QV_F2FS_RANDOM_BATCHES={batches}") from e
    finally:
        for name in VOLUMES:
            shutil.rmtree(os.path.join(work, f"{name}.model"), ignore_errors=True)


CASES = {"writers": check_writers}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
