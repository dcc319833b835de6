#!/usr/bin/env python3
"""Seeded random sequences of changes through the VMFS volume library's
writing half, by two hosts taking turns (two opens of one volume, each
keeping its root directory open), on generated VMFS 3 volumes of 1, 2 and
8 MiB blocks. A model of the tree (names, sizes, contents, modes, hard
links) follows every change and predicts every result, refusals included.
Every few steps the volume is judged while both hosts keep it open (the
generator's own parser, the library's read path and its check), then after
both closed, and once more after a clone and restore.

QV_SEQUENCE_STEPS sets the number of steps (a few dozen in the suite,
thousands on demand); QV_SEQUENCE_SEED replays one seed. A failure names
the seed and the step.
"""
import os
import random
import sys
import zlib

import casetable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_vmfs_write as tw  # noqa: E402
import vmfsgen  # noqa: E402

SUITE_STEPS = 45
JUDGE_EVERY = 5
# Generator files the sequence may change, beside what it makes itself.
ADOPTED = ("/small.txt", "/direct.bin", "/sparse.bin", "/pointers.bin", "/holey-sub.bin")
# Parents the sequence may add names to: the generator's root and /a (a
# directory in one sub-block), and the directories it makes.
GIVEN_DIRS = ("/", "/a")
NAMES = [f"n{i}" for i in range(12)]


class Budget:
    """Free items of each bitmap as last read, lowered by the most each
    change may take, so that the sequence never runs a volume out of space
    (the full-volume cases do that on purpose)."""

    RESERVE = {"fbb": 4, "sbc": 6, "fdc": 6, "pbc": 3}

    def __init__(self, image):
        self.read(image)

    def read(self, image):
        r = vmfsgen.Reader(image)
        counts = r.free_counts()
        r.close()
        self.free = {k[1:4]: free for k, (_, free) in counts.items()}

    def take(self, **need):
        if any(self.free[k] - n < self.RESERVE[k] for k, n in need.items()):
            return False
        for k, n in need.items():
            self.free[k] -= n
        return True


class Sequence:
    def __init__(self, variant, seed, steps):
        self.image, self.m = tw.private_volume(variant)
        self.bs = self.m["block_size"]
        self.rng = random.Random(seed)
        self.seed, self.steps = seed, steps
        r = vmfsgen.Reader(self.image)
        self.sb = r.sbc.item_size
        self.exp = tw.Expected(r, self.m)
        for path in ADOPTED:
            self.exp.adopt(r, path)
        # entries of each directory the sequence may add to, "." and ".." counted
        self.entries = {d: sum(1 for _ in r.dir_entries(r.tree()[d])) for d in GIVEN_DIRS}
        self.sub_block_dirs = {d for d in GIVEN_DIRS if r.tree()[d]["zla"] == vmfsgen.ZLA_SB}
        r.close()
        self.files = set(ADOPTED)
        self.dirs = set(GIVEN_DIRS)
        self.made_dirs = set()
        self.budget = Budget(self.image)
        self.pieces = 0

    # --- choosing -------------------------------------------------------------------

    def pick(self, items):
        return self.rng.choice(sorted(items))

    def new_path(self):
        parent = self.pick(self.dirs)
        return (parent.rstrip("/") + "/" + self.rng.choice(NAMES)), parent

    def full(self, parent):
        """A directory in one sub-block holds what fits in it."""
        return parent in self.sub_block_dirs and self.entries[parent] >= self.sb // vmfsgen.DIRENT

    def data(self, n):
        self.pieces += 1
        return tw.data_file(f"piece{self.pieces % 4}", n, f"{self.seed}:{self.pieces}")

    # --- changes: (command, expected result, change of the model) -----------------

    def create(self, kind):
        path, parent = self.new_path()
        word = "mkdir" if kind == "dir" else "create"
        mode = self.rng.choice([0o644, 0o600, 0o755])
        command = f"{word} {path} {mode:o}"
        if path in self.exp.paths:
            return command, tw.EEXIST, None
        if self.full(parent):
            return command, tw.EFBIG, None
        if not self.budget.take(fdc=1, sbc=1):
            return None

        def change():
            self.exp.add(path, is_dir=kind == "dir")
            self.entries[parent] += 1
            (self.dirs if kind == "dir" else self.files).add(path)
            if kind == "dir":
                self.made_dirs.add(path)
                self.entries[path] = 2
                self.sub_block_dirs.add(path)
            self.exp.modes[path] = mode
        return command, 0, change

    def write(self):
        if not self.files:
            return None
        path = self.pick(self.files)
        model = self.exp.models[path]
        size = model.size
        n = self.rng.choice([1, 17, 300, self.sb - 5, self.sb + 100, self.bs // 3, self.bs + 1234])
        where = self.rng.choice(["start", "inside", "end", "gap", "far"])
        offset = {"start": 0, "inside": self.rng.randrange(size + 1), "end": size,
                  "gap": size + self.rng.randrange(2 * self.bs),
                  "far": self.rng.choice([256, 300, 1100]) * self.bs + self.rng.randrange(self.bs)}[where]
        if not self.budget.take(fbb=n // self.bs + 3, sbc=1, pbc=2):
            return None
        host, data = self.data(n)
        return (f"write {path} {offset} {host}", n, lambda: model.write(offset, data))

    def truncate(self):
        if not self.files:
            return None
        path = self.pick(self.files)
        model = self.exp.models[path]
        size = self.rng.choice([0, model.size // 2, max(0, model.size - 1), model.size + 1,
                                model.size + self.rng.randrange(2 * self.bs), self.sb, 256 * self.bs])
        if size > model.size and not self.budget.take(fbb=2, pbc=1):
            return None
        return (f"truncate {path} {size}", 0, lambda: model.truncate(size))

    def remove(self):
        path = self.pick(self.exp.paths & (self.files | self.made_dirs) or {"/missing"})
        if self.rng.random() < 0.1:
            path = "/missing/" + self.rng.choice(NAMES)
        parent = os.path.dirname(path)
        if path in self.made_dirs:
            if self.rng.random() < 0.3:
                return f"delete {path}", -1, None
            if self.entries[path] > 2:
                return f"rmdir {path}", tw.ENOTEMPTY, None
            command = f"rmdir {path}"
        elif path in self.files:
            if self.rng.random() < 0.2:
                return f"rmdir {path}", tw.ENOTDIR, None
            command = f"delete {path}"
        else:
            return f"delete {path}", tw.ENOENT, None

        def change():
            self.exp.remove(path)
            self.files.discard(path)
            self.dirs.discard(path)
            self.made_dirs.discard(path)
            self.entries[parent] -= 1
        return command, 0, change

    def link(self):
        if not self.files:
            return None
        target = self.pick(self.files)
        path, parent = self.new_path()
        command = f"link {target} {path}"
        if path in self.exp.paths:
            return command, tw.EEXIST, None
        if self.full(parent):
            return command, tw.EFBIG, None

        def change():
            self.exp.link(path, target)
            self.files.add(path)
            self.entries[parent] += 1
            if target in self.exp.modes:
                self.exp.modes[path] = self.exp.modes[target]
        return command, 0, change

    def chmod(self):
        if not self.files:
            return None
        path = self.pick(self.files)
        mode = self.rng.choice([0o600, 0o640, 0o751, 0o4755])

        def change():
            for p in self.exp.names_of([path]):
                self.exp.modes[p] = mode
        return f"chmod {path} {mode:o}", 0, change

    def next_change(self):
        while True:
            kind = self.rng.choices(["file", "dir", "write", "truncate", "remove", "link", "chmod"],
                                    [5, 2, 9, 4, 4, 2, 1])[0]
            step = {"file": lambda: self.create("file"), "dir": lambda: self.create("dir"), "write": self.write,
                    "truncate": self.truncate, "remove": self.remove, "link": self.link,
                    "chmod": self.chmod}[kind]()
            if step:
                return step

    # --- the run --------------------------------------------------------------------------

    def run(self):
        print(f"seed {self.seed}, {self.steps} steps on {self.m['name']}", flush=True)
        step = 0
        try:
            with tw.Session(self.image, name="a") as a, tw.Session(self.image, name="b") as b:
                for step in range(1, self.steps + 1):
                    host = self.rng.choice([a, b])
                    command, want, change = self.next_change()
                    got = host.command(command)[0]
                    assert got == want, f"{command}: {got} (wanted {want})"
                    if change:
                        change()
                    if step % JUDGE_EVERY == 0:
                        tw.verify(self.image, self.exp, command, open_slots=2)
                        self.budget.read(self.image)
            step = "end"
            tw.verify(self.image, self.exp, "after both hosts closed")
            tw.round_trip(self.image, self.exp, "vmfs5")
        except Exception as e:
            raise AssertionError(f"seed {self.seed}, step {step}: {e}") from e


def sequence_case(variant):
    def case():
        seed = int(os.environ.get("QV_SEQUENCE_SEED") or zlib.crc32(variant.encode()))
        steps = int(os.environ.get("QV_SEQUENCE_STEPS") or SUITE_STEPS)
        Sequence(variant, seed, steps).run()
    return case


CASES = {f"two_hosts_{v}": sequence_case(v) for v in ("w3-1m", "w3-2m", "w3-8m")}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
