#!/usr/bin/env python3
"""Cases for the VMFS volume library's writing half, through the test-only
driver vmfs_edit, on private copies of generated VMFS 3 volumes (1 MiB and
8 MiB blocks, files in every addressing form). After each step, while the
driver keeps the volume open, and again after its close, three judges read
the changed volume: the generator's own parser (vmfsgen.Reader, none of the
library's code) checks the tree, the file contents and that the bitmaps
account for exactly the blocks the live inodes use, with every lock released
(and, after the close, every heartbeat slot); the library's read path,
reopened from scratch, reads the same bytes and listings; and at the end the
imaging programs clone and restore the volume onto zeros with every file
intact.
"""
import hashlib
import os
import random
import struct
import subprocess
import sys
import threading
import time

import casetable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_vmfs as tv  # noqa: E402
import vmfsgen  # noqa: E402

MIB = 1 << 20
RW, RO = 0x30, 0x20
ENOENT, EIO, EEXIST, ENOTDIR, EINVAL, EFBIG, ENOSPC, EROFS, ENAMETOOLONG, ENOTEMPTY = \
    -2, -5, -17, -20, -22, -27, -28, -30, -36, -39
EPERM, EBUSY, EISDIR = -1, -16, -21


# --- the driver --------------------------------------------------------------------

def edit_path():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), "vmfs_edit")


def edit(image, commands, flags=None):
    """Runs the commands in one open of the volume: [(result, lines)]."""
    args = [edit_path(), image] + ([hex(flags)] if flags is not None else [])
    text = "".join(c + "\n" for c in commands).encode()
    p = subprocess.run(args, input=text, capture_output=True)
    out = p.stdout.decode(errors="replace")
    if p.returncode:
        raise AssertionError(f"vmfs_edit exited {p.returncode}\n{out}{p.stderr.decode(errors='replace')}")
    results, lines = [], []
    for line in out.splitlines():
        if line.startswith("= "):
            results.append((int(line[2:]), lines))
            lines = []
        else:
            lines.append(line)
    assert len(results) == len(commands), out
    return results


class Session:
    """One open of the volume by the driver, fed one command at a time, so
    that the volume can be judged between commands while it stays open."""

    def __init__(self, image, flags=None, name="edit"):
        args = [edit_path(), image] + ([hex(flags)] if flags is not None else [])
        self.err = open(os.path.join(casetable.work_dir(), name + ".stderr"), "w+b")
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)

    def command(self, text):
        """(result, lines printed before it)."""
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()
        lines = []
        while True:
            line = self.p.stdout.readline().decode(errors="replace")
            if not line:
                raise AssertionError(f"vmfs_edit ended at '{text}': {''.join(lines)}{self.stderr()}")
            if line.startswith("= "):
                return int(line[2:]), lines
            lines.append(line.rstrip("\n"))

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def close(self):
        self.p.stdin.close()
        rest = self.p.stdout.read().decode(errors="replace")
        status = self.p.wait()
        self.err.close()
        if status:
            raise AssertionError(f"vmfs_edit exited {status}\n{rest}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self.p.kill()
            self.p.wait()
            self.err.close()


def run_steps(image, steps, flags=None):
    """steps: [(command, expected result or None)]; returns [(result, lines)]."""
    results = edit(image, [c for c, _ in steps], flags)
    bad = [f"{c}: {r} (wanted {w})" for (c, w), (r, _) in zip(steps, results) if w is not None and r != w]
    if bad:
        raise AssertionError("; ".join(bad))
    return results


def data_file(name, size, seed):
    path = os.path.join(casetable.work_dir(), name)
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


# --- the expected volume -------------------------------------------------------------

class Sparse:
    """A file's expected bytes: written extents over zeros, up to its size."""

    def __init__(self, size=0, data=b""):
        self.size = size
        self.extents = [(0, data)] if data else []

    def write(self, off, data):
        self.extents.append((off, bytes(data)))
        self.size = max(self.size, off + len(data))

    def truncate(self, size):
        self.extents = [(o, d[:max(0, size - o)]) for o, d in self.extents if o < size]
        self.size = size

    def read(self, off, n):
        n = max(0, min(n, self.size - off))
        out = bytearray(n)
        for o, d in self.extents:
            lo, hi = max(o, off), min(o + len(d), off + n)
            if lo < hi:
                out[lo - off:hi - off] = d[lo - o:hi - o]
        return bytes(out)

    def checks(self):
        """Regions to compare: each written extent, the bytes after it (zeros
        or the next extent), the start, and the end."""
        spots = {(0, 4096), (max(0, self.size - 4096), 4096)}
        for o, d in self.extents:
            spots.add((o, len(d)))
            spots.add((o + len(d), 4096))
        out = []
        for o, n in sorted(spots):
            n = max(0, min(n, self.size - o))
            if n:
                out.append([o, n, hashlib.sha256(self.read(o, n)).hexdigest()])
        return out


class Expected:
    """The tree the volume must hold: paths, and for each file either its
    generator checks or a Sparse model."""

    def __init__(self, reader, manifest):
        self.paths = set(reader.tree())
        self.dirs = {p for p, ino in reader.tree().items() if ino["type"] == vmfsgen.T_DIR}
        self.checks = {p: rec for p, rec in manifest["files"].items()}
        self.models = {}
        self.modes = {}

    def adopt(self, reader, path):
        """Takes a generator file's whole content as its model."""
        ino = reader.tree()[path]
        self.models[path] = Sparse(ino["size"], reader.content(ino))
        self.checks.pop(path, None)

    def add(self, path, is_dir=False):
        self.paths.add(path)
        if is_dir:
            self.dirs.add(path)
        else:
            self.models[path] = Sparse()

    def remove(self, path):
        for p in [p for p in self.paths if p == path or p.startswith(path + "/")]:
            self.paths.discard(p)
            self.dirs.discard(p)
            self.checks.pop(p, None)
            self.models.pop(p, None)
            self.modes.pop(p, None)

    def link(self, path, target):
        self.paths.add(path)
        self.models[path] = self.models[target]

    def names_of(self, paths):
        """The paths and every other name of the same files."""
        models = [self.models[p] for p in paths if p in self.models]
        return set(paths) | {p for p, m in self.models.items() if any(m is x for x in models)}

    def files(self, among=None):
        """{path: {"size", "checks"}} of every file that can be compared
        (of those among the paths given)."""
        out = {}
        for p in self.paths if among is None else self.paths & set(among):
            if p in self.models:
                m = self.models[p]
                out[p] = {"size": m.size, "checks": m.checks()}
            elif p in self.checks:
                out[p] = self.checks[p]
        return out


def verify(image, exp, what, only=None, open_slots=0, held=lambda problem: False):
    """The three judges (the imaging programs come at the end of a case).
    only: the paths one step named; of the files, only these (under any of
    their names) are read. open_slots: the hosts that still have the volume
    open for changes, each of which may keep its heartbeat slot active.
    held: tells the parser's reports of the locks a host holds on purpose."""
    r = vmfsgen.Reader(image)
    try:
        tree = r.tree()
        missing, extra = exp.paths - set(tree), set(tree) - exp.paths
        assert not missing and not extra, f"{what}: tree differs: missing {sorted(missing)[:5]}, extra {sorted(extra)[:5]}"
        problems = r.problems(tree)
        if open_slots:
            slots = [p for p in problems if p.startswith("heartbeat slot")]
            assert len(slots) <= open_slots, f"{what}: {slots}"
            problems = [p for p in problems if p not in slots]
        problems = [p for p in problems if not held(p)]
        assert not problems, f"{what}: " + "; ".join(problems[:8])
        files = exp.files(None if only is None else exp.names_of(only))
        for path, rec in files.items():
            ino = tree[path]
            assert ino["size"] == rec["size"], f"{what}: {path} size {ino['size']} != {rec['size']}"
            for off, n, digest in rec["checks"]:
                got = r.read(ino, off, n)
                assert hashlib.sha256(got).hexdigest() == digest, f"{what}: {path}@{off}+{n} differs (parser)"
        listings = {d: [name for name, _, _ in r.dir_entries(tree[d])] for d in exp.dirs}
    finally:
        r.close()
    # the library's reads; a file of under 4 bytes has no tail to read past
    readable = {p: rec for p, rec in files.items() if rec["size"] >= 4}
    if readable:
        tv.check_files(image, {"files": readable})
    for path, rec in files.items():
        if rec["size"] < 4:
            assert tv.keyvals(tv.tool("stat", image, path).stdout.decode())["size"] == str(rec["size"])
    for d, names in listings.items():
        got = tv.tool("ls", image, d).stdout.decode().splitlines()
        assert got == names, f"{what}: library lists {d} as {got[:6]}..., parser {names[:6]}..."
    check = tv.tool("check", image).stdout.decode()
    kv = tv.keyvals(check)
    assert kv["problems"] == "0" and kv["allocation_problems"] == "0", f"{what}: library check:\n{check}"
    for path, mode in exp.modes.items():
        st = tv.keyvals(tv.tool("lstat", image, path).stdout.decode())
        assert int(st["mode"], 8) & 0o7777 == mode, f"{what}: mode of {path} is {st['mode']}"


def round_trip(image, exp, module):
    """Clone and restore onto zeros with an imaging program: the restored
    volume is the same volume to every judge."""
    work = casetable.work_dir()
    qv, target = os.path.join(work, f"{module}.qv"), os.path.join(work, f"{module}-target.img")
    with open(target, "wb") as f:
        f.truncate(os.path.getsize(image))
    tv.run([tv.program("quorvalin." + module), "-c", "-s", image, "-O", qv, *tv.log_args("clone")])
    tv.run([tv.program("quorvalin.restore"), "-s", qv, "-O", target, *tv.log_args("restore")])
    os.unlink(qv)
    verify(target, exp, f"restored by quorvalin.{module}")
    os.unlink(target)


def forms(image, paths):
    """{path: addressing form} as the parser reads them."""
    r = vmfsgen.Reader(image)
    tree = r.tree()
    r.close()
    return {p: tree[p]["zla"] for p in paths}


def entry_states(image):
    """{(bitmap, entry): (allocation bits, object sequence)} and
    {("inode", path, id): (its fields and content, object sequence)} of
    every name in the tree (with the path, so that a descriptor freed and
    taken again by a new inode is not taken for the old one)."""
    r = vmfsgen.Reader(image)
    out = {(bm.name, i): (e["bits"][:(e["count"] + 7) // 8], e["obj_seq"])
           for bm in r.bitmaps.values() for i, e in bm.entries()}
    for path, ino in r.tree().items():
        fields = tuple(ino[k] for k in ("nlink", "type", "size", "blk_size", "blk_count", "mode", "zla", "tbz"))
        out[("inode", path, ino["bid"])] = (fields + (ino["inline"],), ino["obj_seq"])
    r.close()
    return out


def assert_locked_changes(before, after, what):
    """Every entry and inode that changed was locked (its object sequence
    rose); inodes made or deleted in between are not compared."""
    changed = [k for k in before if k in after and before[k][0] != after[k][0]]
    assert changed, f"{what}: no entry changed"
    unlocked = [k for k in changed if after[k][1] <= before[k][1]]
    assert not unlocked, f"{what}: entries changed without their lock: {unlocked[:5]}"


def private_volume(name):
    image, m = tv.volume(name)
    return tv.private_copy(image), m


# --- cases: files and directories ---------------------------------------------------------

def run_checked(image, exp, steps, what):
    """Runs the steps in one open of the volume and judges it after each
    one while it stays open (the tree, the bitmaps against the blocks in
    use, no lock held, and the files the step names, read by the parser
    and by the library reopened from scratch), then wholly after the close.
    steps: [(command, expected result, change of the model or None)]."""
    with Session(image) as s:
        for command, want, change in steps:
            result, _ = s.command(command)
            assert result == want, f"{what}: {command}: {result} (wanted {want})"
            if change:
                change()
            named = [a for a in command.split()[1:] if a in exp.paths or a in exp.models]
            verify(image, exp, f"{what}: {command}", only=named, open_slots=1)
    verify(image, exp, what)


def forms_case(name, modules):
    def case():
        image, m = private_volume(name)
        bs = m["block_size"]
        r = vmfsgen.Reader(image)
        sb = r.sbc.item_size
        ppb = r.pbc.item_size // 4
        exp = Expected(r, m)
        for p in ("/small.txt", "/direct.bin", "/sparse.bin", "/pointers.bin", "/thin-fb.bin", "/thin-sb.txt",
                  "/inline.txt"):
            exp.adopt(r, p)
        r.close()
        seq = iter(range(1000))

        def data(n):
            return data_file(f"d{next(seq)}", n, f"{name}:{n}:{next(seq)}")

        def write(path, off, n, chunk=0):
            host, d = data(n)
            return (f"write {path} {off} {host} {chunk}", n, lambda: exp.models[path].write(off, d))

        def refused_write(path, off, want):
            return (f"write {path} {off} {data(10)[0]}", want, None)

        def trunc(path, size):
            return (f"truncate {path} {size}", 0, lambda: exp.models[path].truncate(size))

        def create(path):
            return (f"create {path} 644", 0, lambda: exp.add(path))

        def mkdir(path, mode=755):
            return (f"mkdir {path} {mode}", 0, lambda: exp.add(path, is_dir=True))

        def removed(command, path):
            return (f"{command} {path}", 0, lambda: exp.remove(path))

        def chmod(path, mode):
            return (f"chmod {path} {mode:o}", 0, lambda: exp.modes.__setitem__(path, mode))

        def link(target, path):
            return (f"link {target} {path}", 0, lambda: exp.link(path, target))

        # 1: files of every size grow from sub-blocks to file blocks to
        # pointer blocks, written densely and sparsely across block and
        # pointer-block borders
        steps = [mkdir("/w")] + [create(f"/w/{f}") for f in ("tiny", "grow", "dense", "sparse", "big")]
        steps += [
            write("/w/tiny", 0, 100),
            write("/w/grow", 0, 100), write("/w/grow", 100, sb),
            write("/w/dense", 0, 2 * bs + 12345, chunk=7777),
            write("/w/sparse", 5 * bs + 100, 300), write("/w/sparse", 0, 50),
            write("/w/big", 300 * bs - 10, 20),
            write("/w/big", ppb * bs - 10, 20),
            write("/w/big", (ppb + 6) * bs, 10),
            # generator files: several sub-blocks into file blocks, file
            # blocks into pointer blocks, blocks still to be zeroed
            write("/small.txt", 2 * sb + 700 + bs, 64),
            write("/direct.bin", 256 * bs + 1, 5),
            write("/sparse.bin", 2 * bs + 1000, 10),
            write("/pointers.bin", 5 * bs + 7, 9),
            write("/pointers.bin", 3 * bs, bs),
            # the thin forms take writes into the blocks they have
            write("/thin-fb.bin", bs + 990, 20), write("/thin-sb.txt", 3, 20),
            refused_write("/thin-fb.bin", 4 * bs, EINVAL),
            # content that is not a block list is never taken for one
            refused_write("/inline.txt", 0, EINVAL), refused_write("/thin-pb.bin", 0, EINVAL),
            refused_write("/rdm.vmdk", 0, EIO), ("truncate /rdm.vmdk 0", EINVAL, None),
        ]
        if "/two-level.bin" in exp.paths:
            steps += [refused_write("/two-level.bin", 5 * bs, EFBIG), ("truncate /two-level.bin 5", EFBIG, None)]
        states = entry_states(image)
        run_checked(image, exp, steps, "writes")
        assert_locked_changes(states, entry_states(image), "writes")
        got = forms(image, ["/w/tiny", "/w/grow", "/w/dense", "/w/big", "/small.txt", "/direct.bin"])
        assert got == {"/w/tiny": 2, "/w/grow": 1, "/w/dense": 1, "/w/big": 3, "/small.txt": 1,
                       "/direct.bin": 3}, got

        # 2: truncation, modes, links
        steps = [
            trunc("/w/big", ppb * bs + 5),
            trunc("/w/dense", bs + 1), trunc("/w/dense", 3 * bs),
            trunc("/w/tiny", 5000), trunc("/w/tiny", 50), trunc("/w/tiny", 70),
            write("/w/tiny", sb - 10, 10),  # the last bytes of a sub-block
            trunc("/w/grow", 0), trunc("/small.txt", 10), trunc("/inline.txt", 100), trunc("/inline.txt", 200),
            # a file of file blocks moves to pointer blocks at 256 blocks, not before
            create("/w/edge"), trunc("/w/edge", 256 * bs - 1), trunc("/w/edge", 256 * bs),
            create("/w/edge2"), trunc("/w/edge2", 256 * bs - 1),
            chmod("/w/dense", 0o600), chmod("/direct.bin", 0o4755),
            link("/w/tiny", "/w/tiny2"), link("/w/tiny", "/tiny-root"), ("link /w/tiny /w/tiny2", EEXIST, None),
            removed("unlink", "/w/tiny"),
            ("create /w/" + "n" * 129 + " 644", ENAMETOOLONG, None),
            ("create /w/tiny2 644", EEXIST, None),
        ]
        states = entry_states(image)
        run_checked(image, exp, steps, "truncation and links")
        assert_locked_changes(states, entry_states(image), "truncation and links")
        got = forms(image, ["/w/tiny2", "/w/edge", "/w/edge2"])
        assert got == {"/w/tiny2": 2, "/w/edge": 3, "/w/edge2": 1}, got

        # 3: deletion in every addressing form, directories made and removed
        gone = ["/direct.bin", "/sparse.bin", "/small.txt", "/holey-sub.bin", "/thin-fb.bin", "/thin-sb.txt",
                "/inline.txt", "/pointers.bin", "/thin-pb.bin", "/far.bin", "/beyond.bin", "/link-to-b",
                "/a/sub-link", "/many/f000"]
        if "/two-level.bin" in exp.paths:
            gone.append("/two-level.bin")
        steps = [removed("delete", p) for p in gone]
        steps += [
            ("delete /rdm.vmdk", -1, None), ("delete /w", -1, None), ("delete /nothing", ENOENT, None),
            mkdir("/w/d1", 700), mkdir("/w/d1/d2"), ("mkdir /w/d1 755", EEXIST, None),
            ("rmdir /w/d1", ENOTEMPTY, None), removed("rmdir", "/w/d1/d2"), mkdir("/w/d1/d3"),
            ("rmdir /w/tiny2", ENOTDIR, None), ("rmdir /a", ENOTEMPTY, None), ("rmdir /w/d1/.", EINVAL, None),
            mkdir("/w/full"),
        ]
        # a directory in one sub-block holds what fits in it, and no more
        fit = sb // vmfsgen.DIRENT - 2
        steps += [create(f"/w/full/f{i:02d}") for i in range(fit)]
        steps.append((f"create /w/full/f{fit:02d} 644", EFBIG, None))
        states = entry_states(image)
        run_checked(image, exp, steps, "deletions and directories")
        assert_locked_changes(states, entry_states(image), "deletions")
        st = tv.keyvals(tv.tool("stat", image, "/w/d1").stdout.decode())
        assert st["nlink"] == "3", st  # ".", its name, and the ".." of d3
        assert tv.keyvals(tv.tool("stat", image, "/many/f001").stdout.decode())["nlink"] == "119"
        for module in modules:
            round_trip(image, exp, module)
    return case


def case_full_volume():
    """Allocation stops with ENOSPC, the volume stays consistent (the
    part written is kept), and deleting the file gives every block back."""
    image, m = private_volume("w3-1m")
    bs = m["block_size"]
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    before = r.free_counts()
    r.close()
    exp.add("/fill")
    results = run_steps(image, [("create /fill 644", 0), (f"fill /fill {bs}", ENOSPC), ("create /more 644", None)])
    size = int(results[1][1][0].split("=")[1])
    assert size >= 20 * bs, f"only {size} bytes fitted"
    # the driver's pattern, recomputed here
    pattern = b"".join(struct.pack("<Q", u) + bytes([(u >> 12) & 0xFF]) * 4088 for u in range(0, size, 4096))
    exp.models["/fill"] = Sparse(size, pattern)
    if results[2][0] == 0:
        exp.add("/more")
    verify(image, exp, "on a full volume")
    r = vmfsgen.Reader(image)
    assert r.free_counts()[".fbb.sf"][1] == 0
    r.close()
    # a sub-block file cannot grow into a file block any more
    if "/more" in exp.paths:
        host, d = data_file("more", 20000, "more")
        run_steps(image, [(f"write /more 0 {host}", ENOSPC)])
        verify(image, exp, "after a refused growth")
    # no file descriptor left: creation stops the same way
    r = vmfsgen.Reader(image)
    free_fds = r.free_counts()[".fdc.sf"][1]
    r.close()
    creates = [(f"create /fd{i:03d} 600", 0) for i in range(free_fds)] + [("create /fd-last 600", ENOSPC)]
    run_steps(image, creates)
    names = [f"/fd{i:03d}" for i in range(free_fds)]
    for name in names:
        exp.add(name)
    verify(image, exp, "with every file descriptor taken")
    run_steps(image, [("delete /fill", 0), ("delete /more", None)] + [(f"delete {n}", 0) for n in names])
    for name in ["/fill", "/more"] + names:
        exp.remove(name)
    verify(image, exp, "after freeing the full volume")
    r = vmfsgen.Reader(image)
    assert r.free_counts() == before, (r.free_counts(), before)
    r.close()
    round_trip(image, exp, "vmfs5")


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


READ_ONLY_ASKS = [
    ("create /x 644", EROFS), ("mkdir /d 755", EROFS), ("truncate /direct.bin 1", EROFS),
    ("chmod /direct.bin 600", EROFS), ("delete /direct.bin", EROFS), ("rmdir /a", EROFS),
    ("link /direct.bin /d2", EROFS), ("unlink /direct.bin", EROFS), ("alloc 1", EROFS),
    ("release 0x41", -1), ("hold", -1), ("show", 0),
]


def case_read_only():
    """A read-only open writes nothing, whatever it is asked: no block, no
    lock, no heartbeat (VMFS 3, and VMFS 5, which opens read-only only)."""
    for name in ("w3-1m", "v5-1m"):
        image, _ = private_volume(name)
        digest = sha_file(image)
        host, _ = data_file("ro", 100, "ro")
        results = run_steps(image, READ_ONLY_ASKS + [(f"write /direct.bin 0 {host}", EROFS)], flags=RO)
        assert results[-2][0] == 0
        assert sha_file(image) == digest, f"{name}: a read-only open changed the volume"
    p = tv.tool("open", image, hex(RW), ok=(1,))
    assert b"VMFS: Can't open VMFS read/write" in p.stderr
    # a read-write open that only reads takes no slot and writes nothing
    image, m = private_volume("w3-1m")
    digest = sha_file(image)
    fb = m["allocated_fbs"][0]
    run_steps(image, [(f"status {hex((fb << 6) | 1)}", 1), ("show", 0), ("slot", -1)], flags=RW)
    assert sha_file(image) == digest, "a read-write open that changed nothing wrote to the volume"


# --- cases: heartbeats and locks -------------------------------------------------------------

HB_POS = 3 * MIB


def slot_offset(m, k):
    return m["data_offset"] + HB_POS + k * 512


def put_slot(path, m, k, magic, seq, uptime, uuid):
    tv.patch(path, slot_offset(m, k), struct.pack("<IQQQ", magic, HB_POS + k * 512, seq, uptime) + uuid)


def read_slot(path, m, k):
    with open(path, "rb") as f:
        f.seek(slot_offset(m, k))
        raw = f.read(44)
    magic, pos, seq, uptime = struct.unpack_from("<IQQQ", raw)
    return magic, seq, uptime, raw[28:44]


class LiveHosts:
    """Other hosts' heartbeats kept fresh: slot uptimes raised every few
    milliseconds while the driver runs."""

    def __init__(self, path, m, slots):
        self.path, self.m, self.slots = path, m, list(slots)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.beat)

    def beat(self):
        with open(self.path, "r+b") as f:
            tick = 1
            while not self.stop.is_set():
                for k in self.slots:
                    f.seek(slot_offset(self.m, k) + 20)
                    f.write(struct.pack("<Q", tick))
                f.flush()
                tick += 1
                time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def other_uuid(k):
    return bytes([0xA0 + k % 16]) * 16


def case_heartbeat_slots():
    """Holds nest on one slot, which stays active until the close; the
    display lists it; other hosts' active slots are passed over; a stale
    slot is taken when no slot is free, a live one never; no slot at all
    fails the change and leaves the volume as it was."""
    image, m = private_volume("w3-1m")
    hb = run_steps(image, [("hold", 0), ("hold", 0), ("slot", 0), ("drop", 0), ("drop", 0), ("drop", -1),
                           ("slot", 0), ("show", 1), ("refresh", 0)])
    assert hb[2][1][:3] == ["slot=0", "pos=0x300000", "holds=2"], hb[2][1]
    assert hb[6][1][2] == "holds=0"
    shown = "\n".join(hb[7][1])
    assert "Heartbeat ID 0x300000:" in shown and "  - Magic    : 0xabcdef02" in shown, shown
    assert read_slot(image, m, 0)[0] == vmfsgen.HB_FREE, "the close gives the slot back"
    seq = read_slot(image, m, 0)[1]
    assert seq == 2, f"one claim and one release: sequence {seq}"
    # the held slot on the disk: active and this host's; a refresh raises
    # its uptime and nothing else; the close frees it
    with Session(image) as s:
        assert s.command("hold")[0] == 0
        magic, seq, uptime, uuid = read_slot(image, m, 0)
        assert magic == vmfsgen.HB_ACTIVE and seq == 3 and uuid != bytes(16), (magic, seq, uuid)
        time.sleep(0.01)
        assert s.command("refresh")[0] == 0
        again = read_slot(image, m, 0)
        assert again[2] > uptime and again[:2] + again[3:] == (magic, seq, uuid), (again, uptime)
        assert s.command("drop")[0] == 0
    assert read_slot(image, m, 0)[:2] + read_slot(image, m, 0)[3:] == (vmfsgen.HB_FREE, 4, bytes(16))
    # slots 0-9 held by other hosts: the first free one is taken
    for k in range(10):
        put_slot(image, m, k, vmfsgen.HB_ACTIVE, 7, 1000, other_uuid(k))
    hb = run_steps(image, [("hold", 0), ("slot", 0), ("show", 11), ("mkdir /d 755", 0)])
    assert hb[1][1][0] == "slot=10", hb[1][1]
    # the display lists every active slot, the other hosts' and its own
    shown = hb[2][1]
    assert [line for line in shown if line.startswith("Heartbeat ID")] == \
        [f"Heartbeat ID 0x{HB_POS + k * 512:x}:" for k in range(11)], shown
    assert shown.count("  - Magic    : 0xabcdef02") == 11, shown
    assert read_slot(image, m, 10)[0] == vmfsgen.HB_FREE
    assert [read_slot(image, m, k)[0] for k in range(10)] == [vmfsgen.HB_ACTIVE] * 10
    # no free slot: slots 0-4 stay fresh, the others are stale
    for k in range(10, vmfsgen.HB_SLOTS):
        put_slot(image, m, k, vmfsgen.HB_ACTIVE, 3, 500, other_uuid(k))
    with LiveHosts(image, m, range(5)):
        hb = run_steps(image, [("lease 1000000", 0), ("hold", 0), ("slot", 0)])
    assert hb[2][1][0] == "slot=5", hb[2][1]
    magic, seq, _, uuid = read_slot(image, m, 5)
    assert magic == vmfsgen.HB_FREE and seq == 9 and uuid == bytes(16), (magic, seq, uuid)
    # every slot live: nothing can be changed, nothing is written
    put_slot(image, m, 5, vmfsgen.HB_ACTIVE, 3, 500, other_uuid(5))
    with open(image, "rb") as f:
        f.seek(m["data_offset"] + 4 * MIB)
        before = hashlib.sha256(f.read(m["fbb_items"] * m["block_size"] - 4 * MIB)).hexdigest()
    with LiveHosts(image, m, range(vmfsgen.HB_SLOTS)):
        run_steps(image, [("lease 1000000", 0), ("hold", -1), ("mkdir /e 755", -16), ("create /f 644", -16)])
    with open(image, "rb") as f:
        f.seek(m["data_offset"] + 4 * MIB)
        after = hashlib.sha256(f.read(m["fbb_items"] * m["block_size"] - 4 * MIB)).hexdigest()
    assert before == after, "a change without a heartbeat slot wrote to the volume"


def entry_offset(m, bitmap, index):
    return m["entry_offsets"][bitmap][index]


def set_lock(path, offset, hb_slot, seq, uuid):
    with open(path, "r+b") as f:
        f.seek(offset + 12)
        f.write(struct.pack("<QQQI", HB_POS + hb_slot * 512, seq, 9, 1) + uuid)


def lock_of(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        raw = f.read(56)
    hb_pos, hb_seq, obj_seq, lock = struct.unpack_from("<QQQI", raw, 12)
    return lock, obj_seq


def case_metadata_locks():
    """Every change takes and releases the lock of each entry and inode it
    changes; a lock held by another live host is refused (allocation passes
    its entry over); a lock whose holder's heartbeat is gone, or has stood
    still for a lease, is taken over."""
    image, m = private_volume("w3-1m")
    fbb = [entry_offset(m, ".fbb.sf", e) for e in range(len(m["entry_offsets"][".fbb.sf"]))]
    seqs = [lock_of(image, off)[1] for off in fbb]
    direct = m["inode_offsets"]["/direct.bin"]
    inode_seq = lock_of(image, direct)[1]
    run_steps(image, [("chmod /direct.bin 600", 0)])
    assert lock_of(image, direct) == (0, inode_seq + 1), lock_of(image, direct)
    # a block of the FBB's second entry released and taken again
    fb0 = min(n for n in m["allocated_fbs"] if n >= 16 and n < 32)  # in entry 1
    run_steps(image, [(f"release {hex((fb0 << 6) | 1)}", 0), (f"status {hex((fb0 << 6) | 1)}", 0),
                      (f"mark {hex((fb0 << 6) | 1)}", 0), (f"mark {hex((fb0 << 6) | 1)}", -1)])
    assert lock_of(image, fbb[1]) == (0, seqs[1] + 3), (lock_of(image, fbb[1]), seqs[1])
    # entry 1 locked by a live host (slot 3): changes there are refused, an
    # allocation goes elsewhere
    put_slot(image, m, 3, vmfsgen.HB_ACTIVE, 4, 100, other_uuid(3))
    set_lock(image, fbb[1], 3, 4, other_uuid(3))
    r = vmfsgen.Reader(image)
    free_before = r.free_counts()
    r.close()
    with open(image, "rb") as f:
        f.seek(fbb[1])
        locked_entry = f.read(1024)
    with LiveHosts(image, m, [3]):
        res = run_steps(image, [("lease 1000000", 0), (f"release {hex((fb0 << 6) | 1)}", -1), ("alloc 1", 0),
                                ("chmod /direct.bin 644", 0)])
    with open(image, "rb") as f:
        f.seek(fbb[1])
        assert f.read(1024) == locked_entry, "a refused lock wrote to its entry"
    got = int(res[2][1][0].split("=")[1], 16) >> 6
    assert not 16 <= got < 32, f"allocated file block {got} from a locked entry"
    assert lock_of(image, fbb[1])[0] == 1, "another host's lock was broken"
    run_steps(image, [(f"release {hex((got << 6) | 1)}", 0)])
    # the holder stops beating: after a lease its lock is taken over
    res = run_steps(image, [("lease 1000000", 0), (f"release {hex((fb0 << 6) | 1)}", 0)])
    assert lock_of(image, fbb[1])[0] == 0
    # the holder's slot freed (its host closed): taken over at once
    run_steps(image, [(f"mark {hex((fb0 << 6) | 1)}", 0)])
    put_slot(image, m, 3, vmfsgen.HB_FREE, 5, 100, bytes(16))
    set_lock(image, direct, 3, 4, other_uuid(3))
    run_steps(image, [("chmod /direct.bin 640", 0)])
    assert lock_of(image, direct)[0] == 0
    # an entry whose header names another place is not written through
    tv.patch(image, fbb[1] + 4, struct.pack("<Q", 0x200000))
    run_steps(image, [(f"release {hex((fb0 << 6) | 1)}", -1)])
    tv.patch(image, fbb[1] + 4, struct.pack("<Q", fbb[1] - m["data_offset"]))
    r = vmfsgen.Reader(image)
    problems = r.problems()
    assert r.free_counts() == free_before, (r.free_counts(), free_before)
    r.close()
    assert not problems, problems


def case_loop_device():
    """The same changes through a loop device, whose descriptor is in
    direct-I/O mode: every transfer is aligned."""
    image, m = private_volume("w3-1m")
    bs = m["block_size"]
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    exp.adopt(r, "/small.txt")
    r.close()
    host, d = data_file("loop", bs + 333, "loop")
    steps = [("create /l 644", 0), (f"write /l 77 {host} 1000", len(d)), (f"write /small.txt 5 {host}", len(d)),
             ("mkdir /ld 755", 0), ("delete /direct.bin", 0), ("truncate /l 5000", 0)]
    exp.add("/l")
    exp.models["/l"].write(77, d)
    exp.models["/l"].truncate(5000)
    exp.models["/small.txt"].write(5, d)
    exp.add("/ld", is_dir=True)
    exp.remove("/direct.bin")
    with tv.loop_device(image) as dev:
        run_steps(dev, steps)
    verify(image, exp, "after changes through a loop device")


def case_two_hosts_take_turns():
    """Two hosts (two opens of the volume, each keeping its root directory
    open) change the same directories in turns: each sees what the other
    did last, and no entry is lost."""
    image, m = private_volume("w3-1m")
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    r.close()
    host, data = data_file("turns", 3000, "turns")
    with Session(image, name="a") as a, Session(image, name="b") as b:
        steps = [
            (a, "create /x 644", 0, lambda: exp.add("/x")),
            (b, "create /y 644", 0, lambda: exp.add("/y")),
            (a, "create /z 644", 0, lambda: exp.add("/z")),
            (b, "create /z 644", EEXIST, None),
            (b, "delete /x", 0, lambda: exp.remove("/x")),
            (a, "mkdir /d 755", 0, lambda: exp.add("/d", is_dir=True)),
            (b, "create /d/f 644", 0, lambda: exp.add("/d/f")),
            (a, f"write /d/f 0 {host}", len(data), lambda: exp.models["/d/f"].write(0, data)),
            (a, "delete /y", 0, lambda: exp.remove("/y")),
            (b, "link /z /d/g", 0, lambda: exp.link("/d/g", "/z")),
            (a, "mkdir /a/n 755", 0, lambda: exp.add("/a/n", is_dir=True)),
            (b, "rmdir /a/n", 0, lambda: exp.remove("/a/n")),
            (a, "create /a/n 644", 0, lambda: exp.add("/a/n")),
        ]
        for who, command, want, change in steps:
            got = who.command(command)[0]
            assert got == want, f"{command}: {got} (wanted {want})"
            if change:
                change()
            verify(image, exp, command, only=[], open_slots=2)
    verify(image, exp, "after both hosts closed")


# --- cases: damage and failed changes --------------------------------------------------

def masked_digest(image):
    """The image's digest, leaving out what a refused change may still
    write: the lock fields of bitmap entries and inodes (a change takes and
    drops locks before it refuses) and the heartbeat area."""
    r = vmfsgen.Reader(image)
    headers = [r.data + r.file_lv(bm.ino, bm.entry_offset(index))
               for bm in r.bitmaps.values() for index in range(-(-bm.total // bm.ipe))]
    headers += [r.data + r.file_lv(r.fdc.ino, r.fdc.item_offset(n)) for n in range(r.fdc.total)]
    hb = r.data + HB_POS
    r.close()
    with open(image, "rb") as f:
        data = bytearray(f.read())
    for at in headers:
        data[at + 12:at + 56] = bytes(44)
    data[hb:hb + 512 * vmfsgen.HB_SLOTS] = bytes(512 * vmfsgen.HB_SLOTS)
    return hashlib.sha256(data).hexdigest()


def first_pointer(r, path, index):
    """Device offset of pointer `index` of a file's first pointer block."""
    _, e, i, _ = vmfsgen.decode_id(r.tree()[path]["blocks"][0])
    return r.data + r.file_lv(r.pbc.ino, r.pbc.item_offset(e * r.pbc.ipe + i)) + 4 * index


def inode_field(m, path, offset):
    return m["inode_offsets"][path] + offset


def put32(at, value):
    return lambda image, m, r: tv.patch(image, at(m, r), struct.pack("<I", value(m, r)))


def put64(at, value):
    return lambda image, m, r: tv.patch(image, at(m, r), struct.pack("<Q", value(m, r)))


def pointer_of(path, index):
    return lambda m, r: first_pointer(r, path, index)


def content_of(path, index):
    return lambda m, r: inode_field(m, path, 1024 + 4 * index)


def metadata_fb(m, r):
    """A file block of the FDC (its first holds the root's inode)."""
    return vmfsgen.fb_id((m["meta_offsets"][".fdc.sf"] - m["data_offset"]) // m["block_size"])


ROOT = lambda m, r: 4  # noqa: E731  the root directory's descriptor
BS = 1 << 20  # w3-1m
DATA = "DATA"  # replaced by a host file of 10 bytes

# name: (damage of a w3-1m copy, [(command, result)]); every command is
# refused and the volume stays as it was (locks and heartbeats aside).
DAMAGE = {
    # a pointer-block entry or a direct id naming what the form does not allow
    "pointer_names_the_root": (put32(pointer_of("/pointers.bin", 0), ROOT), [
        ("truncate /pointers.bin 0", EIO), ("delete /pointers.bin", EIO), (f"write /pointers.bin 0 {DATA}", EIO)]),
    "pointer_names_a_pointer_block": (
        put32(pointer_of("/pointers.bin", 1), lambda m, r: r.tree()["/far.bin"]["blocks"][1]), [
            ("truncate /pointers.bin 0", EIO), ("delete /pointers.bin", EIO),
            (f"write /pointers.bin {BS} {DATA}", EIO)]),
    "pointer_names_metadata": (put32(pointer_of("/pointers.bin", 2), metadata_fb), [
        (f"write /pointers.bin {2 * BS + 100} {DATA}", EIO), ("truncate /pointers.bin 0", EIO),
        ("delete /pointers.bin", EIO)]),
    "direct_id_names_the_root": (put32(content_of("/direct.bin", 1), ROOT), [
        ("truncate /direct.bin 0", EIO), ("delete /direct.bin", EIO), (f"write /direct.bin {BS + 5} {DATA}", EIO),
        (f"write /direct.bin {256 * BS} {DATA}", EIO)]),
    "direct_id_names_metadata": (put32(content_of("/direct.bin", 0), metadata_fb), [
        (f"write /direct.bin 5 {DATA}", EIO), ("truncate /direct.bin 0", EIO)]),
    "sub_block_id_names_the_root": (put32(content_of("/small.txt", 1), ROOT), [
        ("truncate /small.txt 0", EIO), ("delete /small.txt", EIO), (f"write /small.txt {BS} {DATA}", EIO),
        (f"write /small.txt 8200 {DATA}", EIO)]),
    "pointer_past_the_volume_end": (put32(pointer_of("/pointers.bin", 0), lambda m, r: vmfsgen.fb_id(m["fbb_items"] + 3)),
                                    [("delete /pointers.bin", EIO), ("truncate /pointers.bin 0", EIO),
                                     (f"write /pointers.bin 7 {DATA}", EIO)]),
    # forms and sizes no inode can have
    "unknown_form": (put32(lambda m, r: inode_field(m, "/direct.bin", 580), lambda m, r: 77), [
        ("delete /direct.bin", EIO), ("truncate /direct.bin 0", EIO), (f"write /direct.bin 0 {DATA}", EINVAL)]),
    "size_read_as_two_levels": (put64(lambda m, r: inode_field(m, "/pointers.bin", 532), lambda m, r: 300 << 30), [
        ("delete /pointers.bin", EIO), ("truncate /pointers.bin 0", EIO)]),
    "size_past_the_direct_form": (put64(lambda m, r: inode_field(m, "/direct.bin", 532), lambda m, r: 300 * BS), [
        ("truncate /direct.bin 5", EIO), ("delete /direct.bin", EIO)]),
    # a directory whose size is no whole number of entries
    "directory_of_odd_size": (put64(lambda m, r: inode_field(m, "/a/b", 532), lambda m, r: 3 * vmfsgen.DIRENT + 1), [
        ("create /a/b/n 644", EIO), ("mkdir /a/b/d 755", EIO), ("delete /a/b/c.txt", EIO),
        ("unlink /a/b/c.txt", EIO), ("link /direct.bin /a/b/l", EIO), ("rmdir /a/b/d", EIO)]),
}


def damaged_volume(damage):
    """A private w3-1m copy with damage(image, manifest, reader) done."""
    image, m = private_volume("w3-1m")
    r = vmfsgen.Reader(image)
    damage(image, m, r)
    r.close()
    return image, m


def damage_case(name):
    def case():
        damage, steps = DAMAGE[name]
        image, m = damaged_volume(damage)
        host, _ = data_file("data", 10, name)
        before = masked_digest(image)
        for command, want in steps:
            got = edit(image, [command.replace(DATA, host)])[0][0]
            assert got == want, f"{command}: {got} (wanted {want})"
            assert masked_digest(image) == before, f"{command} (refused with {got}) changed the volume"
    return case


def case_refused_write_keeps_the_form():
    """A write refused for space leaves the file in the form it had, with
    no pointer block of its own, also when its sub-blocks had already moved
    into a file block (the one left) before the write found no block for
    its own bytes; deleting the files afterwards gives back all."""
    image, m = private_volume("w3-1m")
    bs = m["block_size"]
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    r.close()
    host, d = data_file("p", 100, "p")
    one, _ = data_file("one", bs, "one")
    run_steps(image, [("create /p 644", 0), ("create /s 644", 0), (f"write /s 0 {host}", 100), ("create /one 644", 0),
                      (f"write /one 0 {one}", bs), ("create /fill 644", 0), (f"fill /fill {bs}", ENOSPC)])
    exp.add("/p")
    exp.add("/s")
    exp.models["/s"].write(0, d)
    exp.paths.add("/fill")  # its bytes are the full-volume case's business
    r = vmfsgen.Reader(image)
    free_before = r.free_counts()
    r.close()
    # 256 blocks in: a file of file blocks would move to pointer blocks
    run_steps(image, [(f"write /p {256 * bs} {host}", ENOSPC)])
    # one file block free: /s's sub-block moves into it, then its write finds none
    run_steps(image, [("delete /one", 0), (f"write /s {2 * bs} {host}", ENOSPC)])
    assert forms(image, ["/p", "/s"]) == {"/p": vmfsgen.ZLA_SB, "/s": vmfsgen.ZLA_SB}, forms(image, ["/p", "/s"])
    r = vmfsgen.Reader(image)
    free_after = r.free_counts()
    r.close()
    for name in (".fbb.sf", ".fdc.sf"):  # /one's block and descriptor
        free_before[name] = (free_before[name][0], free_before[name][1] + 1)
    assert free_after == free_before, (free_after, free_before)
    verify(image, exp, "after the refused writes")
    run_steps(image, [("delete /p", 0), ("delete /s", 0), ("delete /fill", 0)])
    for path in ("/p", "/s", "/fill"):
        exp.remove(path)
    verify(image, exp, "after the deletions")


def case_blocks_past_the_end():
    """A file whose size lies before blocks it still holds (what a write
    that failed part-way may leave): truncating it to 0 or deleting it gives
    every one of them back."""
    def past_the_end(image, m, r):
        for path in ("/direct.bin", "/sparse.bin"):
            tv.patch(image, m["inode_offsets"][path] + 532, struct.pack("<Q", 0))
    image, m = damaged_volume(past_the_end)
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    for path in ("/direct.bin", "/sparse.bin"):
        exp.adopt(r, path)
    r.close()
    run_checked(image, exp, [("truncate /direct.bin 0", 0, None),
                             ("delete /sparse.bin", 0, lambda: exp.remove("/sparse.bin"))], "blocks past the end")
    r = vmfsgen.Reader(image)
    left = [b for b in r.tree()["/direct.bin"]["blocks"] if b]
    r.close()
    assert not left, left


def case_directory_cut_back():
    """An entry that does not fit in a directory's last block, on a volume
    with no file block left: the add fails, and the directory keeps its
    size and its listing; nothing of the failed additions stays allocated."""
    image, m = private_volume("w3-bigdir")
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    size = r.tree()["/big"]["size"]
    r.close()
    assert size + vmfsgen.DIRENT > m["block_size"] > size
    listing = tv.tool("ls", image, "/big").stdout
    run_steps(image, [("create /fill 644", 0), (f"fill /fill {m['block_size']}", ENOSPC),
                      ("create /big/x 644", ENOSPC), ("mkdir /big/y 755", ENOSPC),
                      ("link /direct.bin /big/z", ENOSPC)])
    exp.paths.add("/fill")
    r = vmfsgen.Reader(image)
    assert r.tree()["/big"]["size"] == size
    r.close()
    assert tv.tool("ls", image, "/big").stdout == listing
    verify(image, exp, "after additions that did not fit")


def case_search_starts_at_area_0():
    """The search for a free item starts at the first area each time: a
    block freed there is the next one handed out, even after the last
    allocation came from a later area."""
    image, m = private_volume("w3-1m")
    area_items = 16 * 3  # the generator's FBB: 16 items per entry, 3 entries per area
    taken = []
    with Session(image) as s:
        while not taken or taken[-1] < area_items:
            result, lines = s.command("alloc 1")
            assert result == 0, (result, lines)
            taken.append(int(lines[0].split("=")[1], 16) >> 6)
        freed = max(n for n in taken if n < area_items)
        assert s.command(f"release {hex(vmfsgen.fb_id(freed))}")[0] == 0
        result, lines = s.command("alloc 1")
        assert result == 0 and int(lines[0].split("=")[1], 16) >> 6 == freed, (lines, freed)
        for n in taken:
            assert s.command(f"release {hex(vmfsgen.fb_id(n))}")[0] == 0

# --- cases: directories are no files ------------------------------------------------

def case_directories_are_no_files():
    """A directory is never the target of a hard link (a second name makes
    a cycle, or keeps a released descriptor named after the first name
    goes) and is never written or truncated as a file: each is refused and
    changes nothing, and what the refused link would have led to stays
    sound."""
    image, m = private_volume("w3-1m")
    r = vmfsgen.Reader(image)
    exp = Expected(r, m)
    r.close()
    host, _ = data_file("ten", 10, "ten")
    run_checked(image, exp, [("mkdir /e 755", 0, lambda: exp.add("/e", is_dir=True))], "a new directory")
    before = masked_digest(image)
    refusals = [("link /a /a/b/cyc", EPERM), ("link /e /e2", EPERM), ("link / /a/top", EPERM),
                (f"write /many 100 {host}", EISDIR), (f"write /e 0 {host}", EISDIR), (f"write / 0 {host}", EISDIR),
                ("fill /a/b 4096", EISDIR), ("truncate /a/b 5", EISDIR), ("truncate /e 0", EISDIR),
                ("truncate /a 100000", EISDIR), ("truncate /link-to-b 0", EISDIR)]
    for command, want in refusals:
        got = edit(image, [command])[0][0]
        assert got == want, f"{command}: {got} (wanted {want})"
        assert masked_digest(image) == before, f"{command} (refused with {got}) changed the volume"
    run_checked(image, exp, [("rmdir /e2", ENOENT, None), ("rmdir /e", 0, lambda: exp.remove("/e")),
                             ("create /f 644", 0, lambda: exp.add("/f"))], "after the refusals")


def dirent_offset(r, dir_path, name):
    """Device offset of the entry `name` of a directory."""
    ino = r.tree()[dir_path]
    for k, (entry, _, _) in enumerate(r.dir_entries(ino)):
        if entry == name:
            return r.data + r.file_lv(ino, k * vmfsgen.DIRENT)
    raise KeyError(name)


def make_entry_name_dir(image, m, r):
    """One name of the 120-name file in /many made a second name of /a."""
    a = r.tree()["/a"]
    tv.patch(image, dirent_offset(r, "/many", "f005"), struct.pack("<III", vmfsgen.T_DIR, a["bid"], a["record"]))


def free_descriptor(image, m, r):
    """The FDC entry calls /direct.bin's descriptor free (its bit set, its
    count raised), as an rmdir through a second name of a directory did."""
    _, e, i, _ = vmfsgen.decode_id(r.tree()["/direct.bin"]["bid"])
    at = r.data + r.file_lv(r.fdc.ino, r.fdc.entry_offset(e))
    raw = bytearray(r.pread(at, 1024))
    raw[528 + i // 8] |= 1 << (i % 8)
    count, free = struct.unpack_from("<II", raw, 516)
    struct.pack_into("<I", raw, 520, free + 1)
    bits = [b for b in range(count) if raw[528 + b // 8] >> (b % 8) & 1]
    struct.pack_into("<I", raw, 524, bits[0])
    tv.patch(image, at, bytes(raw))


# name: (damage of a w3-1m copy, what the library's check must say of it,
# how many problems it counts)
NAME_DAMAGE = {
    "link_count_above_names": (
        lambda image, m, r: tv.patch(image, m["inode_offsets"]["/direct.bin"] + 520, struct.pack("<I", 2)),
        ["has link count 2, but 1 names"], 1),
    "directory_named_twice": (make_entry_name_dir, ["has 2 names", "has link count 120, but 119 names"], 2),
    "entry_type_differs": (
        lambda image, m, r: tv.patch(image, dirent_offset(r, "/", "direct.bin"), struct.pack("<I", vmfsgen.T_DIR)),
        ["has type 2, its inode"], 1),
    "descriptor_free_while_named": (free_descriptor, ["of .fdc.sf is used, but free in its bitmap"], 1),
}


def name_damage_case(name):
    """The library's check compares every inode's link count with the
    names that lead to it, and every entry's type with its inode's; the
    parser sees the same damage."""
    def case():
        damage, wanted, count = NAME_DAMAGE[name]
        image, m = damaged_volume(damage)
        r = vmfsgen.Reader(image)
        try:
            found = r.problems()
        except vmfsgen.VolumeError as e:
            found = [str(e)]
        r.close()
        assert found, "the parser finds no damage"
        out = tv.tool("check", image).stdout.decode()
        assert int(tv.keyvals(out)["allocation_problems"]) == count and all(w in out for w in wanted), out
    return case


# --- cases: changes refused by another host's lock ---------------------------------------

def entry_of(path, index):
    """The header (device offset) of the bitmap entry holding block `index`
    of a file's blocks (content ids, then the blocks they point to)."""
    def at(image, m, r):
        t, e, i, _ = vmfsgen.decode_id(r.block_ids(r.tree()[path])[index])
        bm = r.bitmaps[t]
        n = i if t == 1 else e * bm.ipe + i
        return r.data + r.file_lv(bm.ino, bm.entry_offset(n // bm.ipe))
    return at


def fd_entry_of(path):
    """The header of the FDC entry holding a file's descriptor."""
    def at(image, m, r):
        _, e, _, _ = vmfsgen.decode_id(r.tree()[path]["bid"])
        return r.data + r.file_lv(r.fdc.ino, r.fdc.entry_offset(e))
    return at


def inode_of(path):
    return lambda image, m, r: r.data + r.inode_lv(r.tree()[path]["bid"])


# name: (commands before, the header another live host holds locked, the
# change it refuses). Blocks are picked so that the change would release
# others of its blocks (of other entries) before it meets the lock.
LOCKED = {
    # what a deletion or truncation releases
    "delete_file_block_entry": ([], entry_of("/direct.bin", 1), "delete /direct.bin"),
    "truncate_file_block_entry": ([], entry_of("/direct.bin", 1), "truncate /direct.bin 0"),
    "delete_sub_block_entry": ([], entry_of("/small.txt", 2), "delete /small.txt"),
    "delete_pointer_block_entry": ([], entry_of("/pointers.bin", 0), "delete /pointers.bin"),
    "truncate_pointed_block_entry": ([], entry_of("/pointers.bin", 3), f"truncate /pointers.bin {BS}"),
    "delete_descriptor_entry": ([], fd_entry_of("/direct.bin"), "delete /direct.bin"),
    "rmdir_descriptor_entry": (["mkdir /d 755"], fd_entry_of("/d"), "rmdir /d"),
    "rmdir_sub_block_entry": (["mkdir /d 755"], entry_of("/d", 0), "rmdir /d"),
    # the sub-blocks a file leaves as it grows into file blocks
    "write_out_of_sub_blocks": ([], entry_of("/small.txt", 0), f"write /small.txt 30000 {DATA}"),
    "truncate_out_of_sub_blocks": ([], entry_of("/small.txt", 0), "truncate /small.txt 30000"),
    # the inodes a change rewrites
    "delete_inode": ([], inode_of("/direct.bin"), "delete /direct.bin"),
    "delete_other_name_inode": ([], inode_of("/many/f000"), "delete /many/f001"),
    "rmdir_inode": (["mkdir /d 755"], inode_of("/d"), "rmdir /d"),
    "truncate_inode": ([], inode_of("/direct.bin"), "truncate /direct.bin 5"),
    "write_inode": ([], inode_of("/direct.bin"), f"write /direct.bin 5 {DATA}"),
    "link_inode": ([], inode_of("/direct.bin"), "link /direct.bin /second"),
    "chmod_inode": ([], inode_of("/direct.bin"), "chmod /direct.bin 600"),
    "create_in_directory": ([], inode_of("/a"), "create /a/new 644"),
}


def locked_case(name):
    """A change that needs a lock another live host holds is refused
    before it changes anything; once the lock is given back, the same
    change goes through and the volume adds up."""
    def case():
        setup, locator, command = LOCKED[name]
        image, m = private_volume("w3-1m")
        if setup:
            run_steps(image, [(c, 0) for c in setup])
        r = vmfsgen.Reader(image)
        header = locator(image, m, r)
        r.close()
        command = command.replace(DATA, data_file("data", 10, name)[0])
        put_slot(image, m, 3, vmfsgen.HB_ACTIVE, 4, 100, other_uuid(3))
        set_lock(image, header, 3, 4, other_uuid(3))
        before = masked_digest(image)
        with LiveHosts(image, m, [3]):
            got = run_steps(image, [("lease 1000000", 0), (command, None)])[1][0]
        assert got == EBUSY, f"{command}: {got} (wanted {EBUSY})"
        assert masked_digest(image) == before, f"{command} (refused with {got}) changed the volume"
        assert lock_of(image, header)[0] == 1, "the other host's lock was broken"
        # the other host is done: the same change goes through
        tv.patch(image, header + 36, struct.pack("<I", 0))
        put_slot(image, m, 3, vmfsgen.HB_FREE, 5, 100, bytes(16))
        got = run_steps(image, [(command, None)])[0][0]
        assert got >= 0, f"{command} once the lock was given back: {got}"
        r = vmfsgen.Reader(image)
        problems = r.problems()
        r.close()
        assert not problems, problems
    return case


# --- cases: an idle host stays live ------------------------------------------------------

def case_idle_host_stays_live():
    """A host that keeps the volume open renews its heartbeat as time
    passes, not only when it changes something: while it idles across
    another host's lease, the lock it holds stays its own, and a host that
    finds no free slot takes none of its."""
    image, m = private_volume("w3-1m")
    direct = m["inode_offsets"]["/direct.bin"]
    with Session(image, name="idle") as idle:
        assert idle.command("lease 1000000")[0] == 0
        assert idle.command("lock /direct.bin")[0] == 0
        magic, seq, uptime, uuid = read_slot(image, m, 0)
        assert magic == vmfsgen.HB_ACTIVE
        time.sleep(1.5)  # idle across a lease
        again = read_slot(image, m, 0)
        assert again[2] > uptime and (again[0], again[1], again[3]) == (magic, seq, uuid), (again, uptime)
        run_steps(image, [("lease 1000000", 0), ("chmod /direct.bin 600", EBUSY), ("delete /direct.bin", EBUSY)])
        assert lock_of(image, direct)[0] == 1, "the idle host's lock was broken"
        for k in range(1, vmfsgen.HB_SLOTS):
            put_slot(image, m, k, vmfsgen.HB_ACTIVE, 3, 500, other_uuid(k))
        with LiveHosts(image, m, range(1, vmfsgen.HB_SLOTS)):
            run_steps(image, [("lease 1000000", 0), ("hold", -1), ("create /x 644", EBUSY)])
        assert read_slot(image, m, 0)[3] == uuid, "the idle host's slot was taken"
        for k in range(1, vmfsgen.HB_SLOTS):
            put_slot(image, m, k, vmfsgen.HB_FREE, 4, 500, bytes(16))
        assert idle.command("unlock /direct.bin")[0] == 0
        assert idle.command("chmod /direct.bin 640")[0] == 0
    assert read_slot(image, m, 0)[0] == vmfsgen.HB_FREE
    run_steps(image, [("chmod /direct.bin 600", 0)])
    r = vmfsgen.Reader(image)
    problems = r.problems()
    r.close()
    assert not problems, problems


CASES = {
    "forms_w3-1m": forms_case("w3-1m", ("vmfs5", "vmfs")),
    "forms_w3-8m": forms_case("w3-8m", ("vmfs5",)),
    "full_volume": case_full_volume,
    "read_only": case_read_only,
    "heartbeat_slots": case_heartbeat_slots,
    "metadata_locks": case_metadata_locks,
    "loop_device": case_loop_device,
    "two_hosts_take_turns": case_two_hosts_take_turns,
    "refused_write_keeps_the_form": case_refused_write_keeps_the_form,
    "directory_cut_back": case_directory_cut_back,
    "blocks_past_the_end": case_blocks_past_the_end,
    "search_starts_at_area_0": case_search_starts_at_area_0,
    "directories_are_no_files": case_directories_are_no_files,
    "idle_host_stays_live": case_idle_host_stays_live,
}
for _name in DAMAGE:
    CASES[f"damage_{_name}"] = damage_case(_name)
for _name in NAME_DAMAGE:
    CASES[f"names_{_name}"] = name_damage_case(_name)
for _name in LOCKED:
    CASES[f"locked_{_name}"] = locked_case(_name)

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
