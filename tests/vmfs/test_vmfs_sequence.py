#!/usr/bin/env python3
"""Seeded random sequences of changes through the VMFS volume library's
writing half, by two hosts taking turns (two opens of one volume, each
keeping its root directory open), on generated VMFS 3 volumes of 1, 2 and
8 MiB blocks. A model of the tree (names, sizes, contents, modes, hard
links) follows every change and predicts every result, refusals included:
directories given to file operations, hard links to directories, and the
changes a third host refuses while it holds a lock (an inode's, or the
file-block bitmap entry of blocks a change would release) and idles across
the others' lease. Every few steps, and after each refusal by a lock, the
volume is judged while the hosts keep it open (the generator's own parser,
the library's read path and its check), then after all closed, and once
more after a clone and restore.

QV_SEQUENCE_STEPS sets the number of steps (a few dozen in the suite,
thousands on demand); QV_SEQUENCE_SEED replays one seed. A failure names
the seed and the step.
"""
import os
import random
import sys
import time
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
# The lease every host judges the others by, short so that refusals by a
# held lock cost little; each host renews a few times within it.
LEASE_US = 1000000
# A lock is held for a few steps; a run without one yet takes one here.
HOLD_STEPS = (3, 8)
FIRST_HOLD_BY = 10


class Budget:
    """Free items of each bitmap as last read, lowered by the most each
    change may take, so that the sequence never runs a volume out of space
    (the full-volume cases do that on purpose)."""

    RESERVE = {"fbb": 4, "sbc": 6, "fdc": 6, "pbc": 3}

    def __init__(self, image):
        self.read(image)

    def read(self, image, locked_fbb_entry=None):
        """locked_fbb_entry: an FBB entry another host holds, whose free
        items no allocation takes."""
        r = vmfsgen.Reader(image)
        counts = r.free_counts()
        self.free = {k[1:4]: free for k, (_, free) in counts.items()}
        if locked_fbb_entry is not None:
            self.free["fbb"] -= dict(r.fbb.entries())[locked_fbb_entry]["free"]
        r.close()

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
        # the lock the third host holds: None, ("inode", path) or ("entry", FBB entry index)
        self.held = None
        self.held_until = 0
        self.holds = 0
        self.refusals = 0

    # --- choosing -------------------------------------------------------------------

    def pick(self, items):
        return self.rng.choice(sorted(items))

    def pick_file(self):
        """A file, one the held lock concerns half of the time."""
        near = self.files & self.held_files()
        return self.pick(near if near and self.rng.random() < 0.5 else self.files)

    def new_path(self):
        locked = self.held_dir()
        parent = locked if locked and self.rng.random() < 0.5 else self.pick(self.dirs)
        return (parent.rstrip("/") + "/" + self.rng.choice(NAMES)), parent

    # --- the lock the third host holds -----------------------------------------------

    def held_dir(self):
        return self.held[1] if self.held and self.held[0] == "inode" and self.held[1] in self.dirs else None

    def inode_locked(self, path):
        """Whether the held lock is the inode `path` names."""
        if not self.held or self.held[0] != "inode":
            return False
        if self.held[1] in self.dirs:
            return path == self.held[1]
        return path in self.exp.names_of([self.held[1]])

    def held_files(self):
        if not self.held:
            return set()
        if self.held[0] == "inode":
            return self.exp.names_of([self.held[1]]) if self.held[1] in self.files else set()
        return {p for p in self.files if self.held[1] in self.released_entries(p, 0)}

    def released_entries(self, path, size):
        """The FBB entries of the file blocks that truncating `path` to
        `size` releases, as the parser reads the file now."""
        r = vmfsgen.Reader(self.image)
        try:
            ino = r.tree()[path]
            bs = ino["blk_size"]
            first = -(-size // bs) if bs else 0
            if ino["zla"] in (vmfsgen.ZLA_FB, vmfsgen.ZLA_FB_THIN):
                ids = ino["blocks"][first:]
            elif ino["zla"] in (vmfsgen.ZLA_PB, vmfsgen.ZLA_PB_THIN):
                n = r.pbc.item_size // 4
                ids = []
                for t in range(first // n, len(ino["blocks"])):
                    if ino["blocks"][t]:
                        ids += r.ptrs(ino["blocks"][t])[first % n if t == first // n else 0:]
            else:
                ids = []
            return {(bid >> 6) // r.fbb.ipe for bid in ids if bid & 7 == 1}
        finally:
            r.close()

    def entry_refuses(self, path, size):
        """Whether truncating `path` to `size` (0: its deletion) needs the held entry."""
        if not self.held or self.held[0] != "entry":
            return False
        model = self.exp.models[path]
        if size > model.size or (size == model.size and size > 0):
            return False  # nothing released
        return self.held[1] in self.released_entries(path, size)

    def take_lock(self):
        """The third host's lock: a file's or a directory's inode, or the
        FBB entry of one of a file's blocks."""
        dirs = sorted(self.made_dirs | {"/a"})
        with_blocks = sorted(p for p in self.files if self.released_entries(p, 0))
        kind = self.rng.choice(["file", "dir", "entry"])
        if kind == "entry" and with_blocks:
            entry = self.rng.choice(sorted(self.released_entries(self.rng.choice(with_blocks), 0)))
            r = vmfsgen.Reader(self.image)
            fb = entry * r.fbb.ipe
            r.close()
            return f"lockentry {hex(vmfsgen.fb_id(fb))}", ("entry", entry)
        path = self.pick(dirs) if kind == "dir" or not self.files else self.pick(self.files)
        return f"lock {path}", ("inode", path)

    def release_command(self):
        kind, what = self.held
        if kind == "entry":
            r = vmfsgen.Reader(self.image)
            fb = what * r.fbb.ipe
            r.close()
            return f"unlockentry {hex(vmfsgen.fb_id(fb))}"
        return f"unlock {what}"

    def held_problem(self, problem):
        """The parser's report of the lock held on purpose."""
        if not self.held:
            return False
        kind, what = self.held
        if kind == "entry":
            return problem == f".fbb.sf entry {what}: lock held"
        names = self.exp.names_of([what]) if what in self.files else {what}
        return any(problem == f"{p}: inode lock held" for p in names)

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
        if self.inode_locked(parent):
            return command, tw.EBUSY, None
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
        if self.rng.random() < 0.08:
            host, _ = self.data(10)
            return f"write {self.pick(self.dirs)} 0 {host}", tw.EISDIR, None
        path = self.pick_file()
        if self.inode_locked(path):
            return f"write {path} 0 {self.data(10)[0]}", tw.EBUSY, None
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
        if self.rng.random() < 0.08:
            return f"truncate {self.pick(self.dirs)} {self.rng.choice([0, 5, 100000])}", tw.EISDIR, None
        path = self.pick_file()
        model = self.exp.models[path]
        size = self.rng.choice([0, model.size // 2, max(0, model.size - 1), model.size + 1,
                                model.size + self.rng.randrange(2 * self.bs), self.sb, 256 * self.bs])
        if self.inode_locked(path) or self.entry_refuses(path, size):
            return f"truncate {path} {size}", tw.EBUSY, None
        if size > model.size and not self.budget.take(fbb=2, pbc=1):
            return None
        return (f"truncate {path} {size}", 0, lambda: model.truncate(size))

    def remove(self):
        near = self.held_files() | ({self.held_dir()} & self.made_dirs)
        if near and self.rng.random() < 0.5:
            path = self.pick(near)
        else:
            path = self.pick(self.exp.paths & (self.files | self.made_dirs) or {"/missing"})
        if self.rng.random() < 0.1:
            path = "/missing/" + self.rng.choice(NAMES)
        parent = os.path.dirname(path)
        if path in self.made_dirs:
            if self.rng.random() < 0.3:
                return f"delete {path}", -1, None
            command = f"rmdir {path}"
            if self.inode_locked(parent) or self.inode_locked(path):
                return command, tw.EBUSY, None
            if self.entries[path] > 2:
                return command, tw.ENOTEMPTY, None
        elif path in self.files:
            if self.rng.random() < 0.2:
                return f"rmdir {path}", tw.EBUSY if self.inode_locked(parent) else tw.ENOTDIR, None
            command = f"delete {path}"
            last = len(self.exp.names_of([path])) == 1
            if self.inode_locked(parent) or self.inode_locked(path) or (last and self.entry_refuses(path, 0)):
                return command, tw.EBUSY, None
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
        path, parent = self.new_path()
        if self.rng.random() < 0.15:
            # a second name for a directory: a cycle, or a name that outlives its rmdir
            return f"link {self.pick(self.dirs)} {path}", tw.EPERM, None
        target = self.pick_file()
        command = f"link {target} {path}"
        if self.inode_locked(parent):
            return command, tw.EBUSY, None
        if path in self.exp.paths:
            return command, tw.EEXIST, None
        if self.inode_locked(target):
            return command, tw.EBUSY, None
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
        path = self.pick_file()
        mode = self.rng.choice([0o600, 0o640, 0o751, 0o4755])
        if self.inode_locked(path):
            return f"chmod {path} {mode:o}", tw.EBUSY, None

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

    def judge(self, command, only=None):
        tw.verify(self.image, self.exp, command, only=only, open_slots=3, held=self.held_problem)
        self.budget.read(self.image, self.held[1] if self.held and self.held[0] == "entry" else None)

    def hold_or_release(self, holder, step):
        """The third host takes a lock now and then, idles across a lease
        with it, and gives it back a few steps later."""
        if self.held and step >= self.held_until:
            command = self.release_command()
            got = holder.command(command)[0]
            assert got == 0, f"{command}: {got}"
            self.held = None
            self.budget.read(self.image)
        elif not self.held and (self.rng.random() < 0.06 or (self.holds == 0 and step >= FIRST_HOLD_BY)):
            command, held = self.take_lock()
            got = holder.command(command)[0]
            assert got == 0, f"{command}: {got}"
            self.held, self.holds = held, self.holds + 1
            self.held_until = step + self.rng.randint(*HOLD_STEPS)
            self.budget.read(self.image, held[1] if held[0] == "entry" else None)
            # idle across the others' lease: its renewals alone keep it live
            time.sleep(1.5 * LEASE_US / 1e6)

    def run(self):
        print(f"seed {self.seed}, {self.steps} steps on {self.m['name']}", flush=True)
        step = 0
        try:
            with tw.Session(self.image, name="a") as a, tw.Session(self.image, name="b") as b, \
                    tw.Session(self.image, name="c") as c:
                for host in (a, b, c):
                    assert host.command(f"lease {LEASE_US}")[0] == 0
                for step in range(1, self.steps + 1):
                    self.hold_or_release(c, step)
                    host = self.rng.choice([a, b])
                    command, want, change = self.next_change()
                    got = host.command(command)[0]
                    assert got == want, f"{command}: {got} (wanted {want})"
                    if change:
                        change()
                    if want == tw.EBUSY:
                        self.refusals += 1
                    if step % JUDGE_EVERY == 0:
                        self.judge(command)
                    elif want == tw.EBUSY:
                        # the refused change left its files (under every name) as they were
                        self.judge(command, only=[a for a in command.split()[1:] if a in self.exp.paths])
                if self.held:
                    assert c.command(self.release_command())[0] == 0
                    self.held = None
            step = "end"
            print(f"{self.holds} locks held, {self.refusals} changes refused by them", flush=True)
            tw.verify(self.image, self.exp, "after all hosts closed")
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
