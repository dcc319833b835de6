"""Shared helpers of the engine's end-to-end tests: running the programs,
making sources (random bytes, the tiny test filesystem), temporary work
directories."""
import os
import random
import struct
import subprocess
import tempfile
import unittest

BIN = os.environ.get("QV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
TEST_BIN = os.path.join(os.path.dirname(BIN), "tests")


def program(name):
    for folder in (BIN, TEST_BIN):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(name)


def run(name, *args, stdin=None, input_bytes=None, check=None, timeout=300, closed=()):
    """Runs a program; returns (exit status, stdout bytes, stderr text).
    `closed`: standard descriptors the program starts without."""
    def close_streams():
        for fd in closed:
            os.close(fd)
    proc = subprocess.run([program(name)] + [str(a) for a in args], stdin=stdin, input=input_bytes,
                          capture_output=True, timeout=timeout, preexec_fn=close_streams if closed else None)
    if check is not None and proc.returncode != check:
        raise AssertionError("%s %s: exit %d, stderr:\n%s" % (name, " ".join(map(str, args)), proc.returncode,
                                                              proc.stderr.decode(errors="replace")))
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def tool_version():
    out = subprocess.run([program("quorvalin.raw"), "-v"], capture_output=True, text=True).stdout
    # "Quorvalin : v0.1.0 (revision) "
    return out.split(": v", 1)[1].split()[0]


def random_bytes(rng, n):
    return rng.randbytes(n)


def qvtest_filesystem(rng, block_size, blocks, used_fraction=0.6, tail=0):
    """Bytes of a test filesystem and its used-block list. Runs of used and
    free blocks of random lengths; block 0 is always used; the device may end
    `tail` bytes into a partial last block (then blocks counts it)."""
    used = [False] * blocks
    b = 0
    while b < blocks:
        run_length = rng.randint(1, 12)
        state = rng.random() < used_fraction
        for i in range(b, min(blocks, b + run_length)):
            used[i] = state
        b += run_length
    used[0] = True
    size = blocks * block_size if not tail else (blocks - 1) * block_size + tail
    data = bytearray(rng.randbytes(size))
    bitmap = bytearray((blocks + 7) // 8)
    for i, u in enumerate(used):
        if u:
            bitmap[i // 8] |= 1 << (i % 8)
    head = b"QVTESTFS" + struct.pack("<I", block_size) + b"\0" * 4 + struct.pack("<Q", blocks) + b"\0" * 8
    data[0:32 + len(bitmap)] = head + bitmap
    return bytes(data), used


class WorkDirTest(unittest.TestCase):
    """A test with its own temporary directory, removed afterwards."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qvtest-")
        self.work = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def log(self, name="run.log"):
        return self.path(name)
