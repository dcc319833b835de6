#!/usr/bin/env python3
"""Seeded random sequences of changes through the exFAT volume code on
volumes made by mkfs.exfat (512-byte and 32 KiB clusters, 4 KiB sectors,
and a small volume kept nearly full), taking turns with the exfat driver of
Debian's kernel in the qemu guest. A model of the tree (names, contents,
times, label) predicts every result, refusals included (writes and
truncates aimed at directories among them); long names make moves and
creations grow their directories. fsck.exfat judges the volume after every
batch of steps; now and then a batch ends in a kill -9 right after its last
step, and then fsck.exfat, the bitmap and the volume code's reading of the
whole tree must show every finished change. At each turn the kernel first
reads everything back, then changes the volume itself (and reads it back
again); at the end the volume code, a round trip through the imaging
program and the kernel read the whole tree.

QV_SEQUENCE_STEPS sets the number of steps (a few dozen in the suite,
thousands on demand, with a kernel turn every hundred); QV_SEQUENCE_SEED
replays one seed. A failure names the seed and the step.
"""
import errno
import os
import random
import shutil
import signal
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
sys.path.insert(0, HERE)
import casetable  # noqa: E402
import exfat_guest  # noqa: E402
import test_exfat as tx  # noqa: E402

SUITE_STEPS = 40
BATCH = 5
STEPS_PER_TURN = 100
# A write goes to the volume code in one call: its refusal for space is
# all or nothing.
PIECE_MAX = 100003
# 41 units: a set of five entries, so a move or creation often needs a new
# directory cluster at 512-byte clusters
FILES = [f"f{i}" for i in range(10)] + [f"a file name long enough for three entries {i}" for i in range(3)]
DIRS = [f"d{i}" for i in range(4)]
ENOSPC = -errno.ENOSPC
KILLED = 0.2  # the share of batches that end in a kill


def parent(path):
    return os.path.dirname(path)


class Sequence:
    def __init__(self, recipe, seed, steps, kernel, fill):
        self.v = tx.ChangedVolume(recipe)
        self.cs = self.v.cs
        self.rng = random.Random(seed)
        self.seed, self.steps, self.kernel, self.fill = seed, steps, kernel, fill
        self.step = 0
        self.free = 0
        self.freed = False
        self.pieces = 0
        self.kept = set()  # files the sequence leaves alone

    # --- the model ---------------------------------------------------------------------

    def changeable(self):
        return sorted(set(self.v.files) - self.kept)

    def exists(self, path):
        return path in self.v.files or path in self.v.dirs

    def children(self, d):
        return [p for p in list(self.v.files) + list(self.v.dirs) if parent(p) == d]

    def clusters(self, size):
        return -(-size // self.cs)

    def touched(self, *paths):
        """Times the model can no longer tell (the change moved them)."""
        for p in paths:
            self.v.times.pop(p, None)

    def new_path(self, names):
        return os.path.join(self.rng.choice([""] + sorted(self.v.dirs)), self.rng.choice(names))

    def data(self, n):
        self.pieces += 1
        return random.Random(f"{self.seed}:{self.pieces}").randbytes(n)

    def room_for(self, clusters):
        """True when `clusters` more surely fit, False when they surely do
        not, None in between (directories may need a cluster more). The free
        count is read before each batch; what a batch frees is not counted."""
        if clusters + 2 <= self.free:
            self.free -= clusters
            return True
        return False if clusters > self.free + 2 and not self.freed else None

    # --- library steps: (arguments, expected results, change of the model) -----------

    def grown(self, args, clusters, change):
        fits = self.room_for(clusters)
        if fits is False:
            return args, {ENOSPC}, None
        return args, {0} if fits else {0, ENOSPC}, change

    def lib_create(self, names, is_dir):
        path = self.new_path(names)
        args = ["mkdir" if is_dir else "mkfile", "/" + path]
        if self.exists(path):
            return args, {-errno.EEXIST}, None

        def change():
            if is_dir:
                self.v.dirs.add(path)
            else:
                self.v.files[path] = bytearray()
            self.touched(parent(path))
        return self.grown(args, 2 if is_dir else 1, change)

    def lib_at_directory(self, kind):
        """A write or truncate aimed at a directory (the root too): refused."""
        path = self.rng.choice([""] + sorted(self.v.dirs))
        if kind == "write":
            return ["write", "/" + path, str(self.rng.randrange(3 * self.cs)), self.v.host_file(b"x" * 7)], \
                {-errno.EISDIR}, None
        return ["truncate", "/" + path, str(self.rng.choice([0, 100000]))], {-errno.EISDIR}, None

    def lib_write(self):
        if not self.changeable() or self.rng.random() < 0.08:
            return self.lib_at_directory("write")
        path = self.rng.choice(self.changeable())
        content = self.v.files[path]
        size = len(content)
        n = self.rng.choice([1, 100, self.cs - 1, self.cs + 1, 3 * self.cs + 7, 40000, PIECE_MAX])
        n = min(n, PIECE_MAX)
        offset = self.rng.choice([0, self.rng.randrange(size + 1), size, size + self.rng.randrange(3 * self.cs)])
        data = self.data(n)

        def change():
            if len(content) < offset:
                content.extend(bytes(offset - len(content)))
            content[offset:offset + n] = data
            self.touched(path)
        args = ["write", "/" + path, str(offset), self.v.host_file(data)]
        return self.grown(args, self.clusters(max(size, offset + n)) - self.clusters(size), change)

    def lib_truncate(self):
        if not self.changeable() or self.rng.random() < 0.08:
            return self.lib_at_directory("truncate")
        path = self.rng.choice(self.changeable())
        content = self.v.files[path]
        size = self.rng.choice([0, len(content) // 2, len(content) + 1, len(content) + self.rng.randrange(4 * self.cs)])

        def change():
            del content[size:]
            content.extend(bytes(size - len(content)))
            self.touched(path)
            self.freed = True
        args = ["truncate", "/" + path, str(size)]
        return self.grown(args, max(0, self.clusters(size) - self.clusters(len(content))), change)

    def lib_remove(self):
        path = self.rng.choice(self.changeable() + sorted(self.v.dirs) + ["nothing"])
        is_dir = path in self.v.dirs
        if self.rng.random() < 0.2:
            is_dir = not is_dir
        args = ["rmdir" if is_dir else "rm", "/" + path]
        if not self.exists(path):
            return args, {-errno.ENOENT}, None
        if is_dir and path in self.v.files:
            return args, {-errno.ENOTDIR}, None
        if not is_dir and path in self.v.dirs:
            return args, {-errno.EISDIR}, None
        if is_dir and self.children(path):
            return args, {-errno.ENOTEMPTY}, None

        def change():
            self.v.forget(path)
            self.touched(parent(path))
            self.freed = True
        return args, {0}, change

    def lib_move(self):
        old = self.rng.choice(self.changeable() + sorted(self.v.dirs) or ["nothing"])
        new = self.new_path(DIRS if old in self.v.dirs else FILES + DIRS)
        args = ["move", "/" + old, "/" + new]
        if new == old or new in self.kept:
            return None
        if not self.exists(old):
            return args, {-errno.ENOENT}, None
        if old in self.v.dirs and (new + "/").startswith(old + "/"):
            return args, {-errno.EINVAL}, None
        if self.exists(new):
            if new in self.v.dirs and old not in self.v.dirs:
                return args, {-errno.ENOTDIR}, None
            if new in self.v.files and old in self.v.dirs:
                return args, {-errno.EISDIR}, None
            if new in self.v.dirs and self.children(new):
                return args, {-errno.ENOTEMPTY}, None

        def change():
            self.v.rename(old, new)
            self.touched(parent(old), parent(new))
            self.freed = True
        return self.grown(args, 1, change)

    def lib_times(self):
        paths = sorted(self.v.files) + sorted(self.v.dirs)
        if not paths:
            return None
        path = self.rng.choice(paths)
        # access times keep whole 2-second steps, modification times 10 ms
        atime = 1500000000 + 2 * self.rng.randrange(10 ** 7)
        mtime = 1500000000 + self.rng.randrange(2 * 10 ** 7)
        return ["times", "/" + path, str(atime), str(mtime)], {0}, lambda: self.v.times.__setitem__(path, (atime, mtime))

    def lib_label(self):
        text = self.rng.choice(["Qv", "Änderung", "SEQ" + str(self.step), "x" * 11])
        return ["label", text], {0}, lambda: setattr(self.v, "label", text)

    def library_step(self):
        while True:
            kind = self.rng.choices(["file", "dir", "write", "truncate", "remove", "move", "times", "label"],
                                    [4, 2, 8, 4, 4, 3, 2, 1])[0]
            step = {"file": lambda: self.lib_create(FILES, False), "dir": lambda: self.lib_create(DIRS, True),
                    "write": self.lib_write, "truncate": self.lib_truncate, "remove": self.lib_remove,
                    "move": self.lib_move, "times": self.lib_times, "label": self.lib_label}[kind]()
            if step:
                return step

    def library_batch(self, count):
        """Up to `count` steps in one mount; a step whose outcome the model
        cannot tell ends the batch. A killed batch is as long as a random
        step of it and ends in a kill -9 after its last step."""
        self.free = tx.dump_free_clusters(self.v.image)
        self.freed = False
        killed = self.rng.random() < KILLED
        if killed:
            count = self.rng.randint(1, count)
        batch = []
        for _ in range(count):
            self.step += 1
            args, wanted, change = self.library_step()
            batch.append((args, wanted, change, self.step))
            if len(wanted) > 1:
                break
            if change:
                change()
        kill = ["-K", str(len(batch))] if killed else []
        argv = [tx.change_path(), "-k", *kill, self.v.image] + [a for args, _, _, _ in batch for a in args]
        p = subprocess.run(argv, capture_output=True)
        results = [int(line.split("=")[1]) for line in p.stdout.decode().splitlines()]
        assert len(results) == len(batch), (argv, p.stdout, p.stderr)
        assert p.returncode == (-signal.SIGKILL if killed else p.returncode), (argv, p.returncode, p.stderr)
        for (args, wanted, change, step), got in zip(batch, results):
            self.step = step
            assert got in wanted, f"{' '.join(args)}: {got} (wanted {sorted(wanted)})\n{p.stderr.decode()}"
            if len(wanted) > 1 and got == 0 and change:
                change()
        tx._check(self.v.image)
        if killed:
            self.after_kill()

    def after_kill(self):
        """Every change the killed batch finished is on the disk."""
        tx.assert_bitmap_matches_tree(self.v.image, "after a kill")
        work = casetable.work_dir()
        tree = self.v.materialize(os.path.join(work, "expected"))
        problems = tx._compare(self.v.image, tree, work)
        shutil.rmtree(tree)
        shutil.rmtree(os.path.join(work, "extracted"), ignore_errors=True)
        assert not problems, ("after a kill", problems[:20])

    # --- the kernel's turn --------------------------------------------------------------

    def kernel_ops(self, count):
        """Shell lines the kernel runs on the mounted volume, each changing
        the model as it must succeed, and the payload files they read."""
        self.free = tx.dump_free_clusters(self.v.image)
        self.freed = True  # nothing is refused here: a step that may not fit is left out
        lines, files = [], {}
        for _ in range(count):
            kind = self.rng.choice(["mkdir", "cp", "append", "dd", "truncate", "rm", "rmdir", "mv"])
            line = self.kernel_op(kind, files)
            if line:
                lines.append(f"{line} || echo 'KFAIL|{line}'")
        return lines, files

    def payload(self, files, n):
        data = self.data(n)
        name = f"k{len(files)}"
        files[name] = self.v.host_file(data)
        return name, data

    def kernel_op(self, kind, files):
        v = self.v
        if kind == "mkdir":
            path = self.new_path(DIRS)
            if self.exists(path) or not self.room_for(3):
                return None
            v.dirs.add(path)
            self.touched(parent(path))
            return f"mkdir '/mnt/{path}'"
        if kind in ("cp", "append", "dd", "truncate") and (kind == "cp" or v.files):
            path = self.new_path(FILES) if kind == "cp" else self.rng.choice(sorted(v.files))
            if path in v.dirs:
                return None
            content = v.files.get(path, bytearray())
            # (busybox's dd does not extend a file when there is nothing to copy)
            n = self.rng.choice([1, 700, self.cs + 3, 20000] + ([0] if kind != "dd" else []))
            if kind == "truncate":
                size = self.rng.choice([0, len(content) // 3, len(content) + self.rng.randrange(2 * self.cs)])
                end, line = size, f"truncate -s {size} '/mnt/{path}'"
            else:
                name, data = self.payload(files, n)
                offset = {"cp": 0, "append": len(content), "dd": 512 * self.rng.randrange(len(content) // 512 + 3)}[kind]
                end = offset + n if kind == "cp" else max(len(content), offset + n)
                line = {"cp": f"cp {name} '/mnt/{path}'", "append": f"cat {name} >> '/mnt/{path}'",
                        "dd": f"dd if={name} of='/mnt/{path}' bs=512 seek={offset // 512} conv=notrunc 2>/dev/null"}[kind]
            if not self.room_for(self.clusters(end) + 1):
                return None
            if kind == "truncate":
                del content[end:]
                content.extend(bytes(end - len(content)))
            elif kind == "cp":
                content[:] = data
            else:
                if len(content) < offset:
                    content.extend(bytes(offset - len(content)))
                content[offset:offset + n] = data
            if path not in v.files:
                self.touched(parent(path))
            v.files[path] = content
            self.touched(path)
            return line
        if kind == "rm" and v.files:
            path = self.rng.choice(sorted(v.files))
            v.forget(path)
            self.touched(parent(path))
            return f"rm '/mnt/{path}'"
        if kind == "rmdir":
            empty = [d for d in sorted(v.dirs) if not self.children(d)]
            if not empty:
                return None
            path = self.rng.choice(empty)
            v.forget(path)
            self.touched(parent(path))
            return f"rmdir '/mnt/{path}'"
        if kind == "mv" and v.files:
            old = self.rng.choice(sorted(v.files))
            new = self.new_path(FILES)
            if self.exists(new) or not self.room_for(1):
                return None
            v.rename(old, new)
            self.touched(parent(old), parent(new), new)
            return f"mv '/mnt/{old}' '/mnt/{new}'"
        return None

    def expected_now(self):
        """The listing the model expects; times only where it knows them."""
        times = {p: self.v.times.get(p, (None, None)) for p in list(self.v.files) + list(self.v.dirs)}
        return self.v.expected_listing(times)

    def kernel_turn(self, count):
        """The kernel reads the tree back, changes it, and reads it again."""
        before = self.expected_now()
        lines, files = self.kernel_ops(count)
        after = self.expected_now()
        listing = "mount -t exfat -o ro /dev/vda /mnt || exit 3\n" + tx.GUEST_LISTING + "cd / && umount /mnt\n"
        job = (listing + "echo TURN\n"
               "mount -t exfat /dev/vda /mnt || exit 4\ncd /payload\n" + "\n".join(lines) +
               "\nsync\ncd / && umount /mnt || exit 5\n" + listing)
        try:
            out = exfat_guest.guest.run(job, [self.v.image], files=files, modules=["exfat", "nls_utf8"])
        except exfat_guest.GuestUnavailable as e:
            raise casetable.Skip(f"no exfat guest: {e}") from None
        first, _, second = out.partition("TURN\n")
        tx.assert_listing(tx.parse_listing(first), before, "the kernel's listing before its turn")
        failed = [line for line in out.splitlines() if line.startswith("KFAIL|")]
        assert not failed, failed
        tx.assert_listing(tx.parse_listing(second), after, "the kernel's listing after its turn")
        tx._check(self.v.image)

    # --- the run --------------------------------------------------------------------------

    def fill_up(self):
        """Most of a small volume taken by one file, so that the sequence
        runs into a full volume now and then."""
        free = tx.dump_free_clusters(self.v.image)
        self.v.mkfile("fill")
        self.v.write("fill", 0, self.data(max(0, free - 12) * self.cs - 5))
        self.kept.add("fill")

    def run(self):
        print(f"seed {self.seed}, {self.steps} steps on {self.v.image}, kernel turns: {self.kernel}", flush=True)
        try:
            if self.fill:
                self.fill_up()
            turns = max(1, self.steps // STEPS_PER_TURN) if self.kernel else 0
            phase = self.steps // (turns + 1)
            for turn in range(turns + 1):
                end = self.steps if turn == turns else (turn + 1) * phase
                while self.step < end:
                    self.library_batch(min(BATCH, end - self.step))
                if turn < turns:
                    self.kernel_turn(8)
            self.step = "end"
            self.v.verify(kernel=self.kernel)
        except casetable.Skip:
            raise
        except Exception as e:
            raise AssertionError(f"seed {self.seed}, step {self.step}: {e}") from e


def sequence_case(recipe, kernel, fill=False):
    def case():
        seed = int(os.environ.get("QV_SEQUENCE_SEED") or zlib.crc32(recipe.encode()))
        steps = int(os.environ.get("QV_SEQUENCE_STEPS") or SUITE_STEPS)
        Sequence(recipe, seed, steps, kernel, fill).run()
    return case


CASES = {
    "with_kernel_c512": sequence_case("exfat_c512", kernel=True),
    "with_kernel_c32k_4ksector": sequence_case("exfat_c32k_4ksector", kernel=True),
    "nearly_full_c4k": sequence_case("exfat_c4k_small", kernel=False, fill=True),
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
