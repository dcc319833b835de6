#!/usr/bin/env python3
"""Compares a module's used-block bitmap with an oracle that shares none of
the module's code. The module side comes from the test driver
(<module>_driver DEVICE BITMAP_OUT: facts as key=value lines and the
bitmap in the image's BIT encoding, block n at bit n % 8 of byte n // 8).
Oracles are built as Bits from used (or free) block ranges.

`differing_blocks` judges a copy by the same oracle: every block the oracle
marks used must hold the same bytes on the source and on the target.

CLI: oracle.py --driver D IMAGE   prints the facts and the used count
"""
import argparse
import os
import re
import subprocess
import tempfile

# runs of whole bytes: all used, all free, or one mixed byte
_BYTE_RUNS = re.compile(rb"\xff+|\x00+|[\x01-\xfe]")


class Bits:
    """A block bitmap in the BIT encoding, `total` blocks long."""

    def __init__(self, total, all_used=False):
        self.total = total
        self.data = bytearray(b"\xff" if all_used else b"\x00") * ((total + 7) // 8)
        self._trim()

    @classmethod
    def from_bytes(cls, data, total):
        b = cls(total)
        if len(data) < len(b.data):
            raise ValueError(f"bitmap of {len(data)} bytes is short for {total} blocks")
        b.data[:] = data[:len(b.data)]
        b._trim()
        return b

    def _trim(self):
        # bits at or past total carry no meaning
        if self.total % 8 and self.data:
            self.data[-1] &= (1 << (self.total % 8)) - 1

    def set_range(self, first, count, used=True):
        if first < 0 or first + count > self.total:
            raise ValueError(f"range {first}+{count} outside {self.total} blocks")
        end = first + count
        head = min(end, (first + 7) & ~7)
        tail = max(head, end & ~7)
        for b in list(range(first, head)) + list(range(tail, end)):
            if used:
                self.data[b >> 3] |= 1 << (b & 7)
            else:
                self.data[b >> 3] &= ~(1 << (b & 7)) & 0xFF
        if tail > head:
            self.data[head >> 3:tail >> 3] = (b"\xff" if used else b"\x00") * ((tail - head) >> 3)

    def test(self, block):
        return (self.data[block >> 3] >> (block & 7)) & 1

    def count(self):
        return sum(bin(x).count("1") for x in self.data)

    def runs(self):
        """(first, count) of every run of used blocks, in order."""
        start = None
        for m in _BYTE_RUNS.finditer(self.data):
            byte = m.group()[0]
            if byte == 0xFF:
                if start is None:
                    start = m.start() * 8
                continue
            if byte == 0x00:
                if start is not None:
                    yield start, m.start() * 8 - start
                    start = None
                continue
            base = m.start() * 8
            for bit in range(8):
                if byte >> bit & 1:
                    if start is None:
                        start = base + bit
                elif start is not None:
                    yield start, base + bit - start
                    start = None
        if start is not None:
            yield start, min(len(self.data) * 8, self.total) - start


def run_driver(driver, device, env_extra=None):
    """(facts, Bits) of a module on a device; raises with the driver's output
    when it fails."""
    with tempfile.NamedTemporaryFile(prefix="qv-bitmap.") as out:
        env = dict(os.environ, **(env_extra or {}))
        p = subprocess.run([driver, device, out.name], capture_output=True, env=env)
        if p.returncode != 0:
            raise RuntimeError(f"{driver} {device} exited {p.returncode}\n"
                               f"{p.stdout.decode(errors='replace')}{p.stderr.decode(errors='replace')}")
        facts = parse_facts(p.stdout.decode())
        data = out.read()
    return facts, Bits.from_bytes(data, facts["totalblock"])


def parse_facts(text):
    facts = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            facts[key] = int(value) if value.isdigit() else value
    return facts


def _runs(blocks):
    """[a, b, c, ...] -> 'a-b, c' (sorted block numbers as ranges)."""
    out, start, prev = [], None, None
    for b in blocks:
        if start is not None and b == prev + 1:
            prev = b
            continue
        if start is not None:
            out.append(f"{start}" if start == prev else f"{start}-{prev}")
        start = prev = b
    if start is not None:
        out.append(f"{start}" if start == prev else f"{start}-{prev}")
    return ", ".join(out)


def differences(actual, expected, limit=12):
    """'' when equal, else which blocks the module left out (used in the
    oracle, clear in the module's bitmap) and which it added."""
    if actual.total != expected.total:
        return f"total differs: module {actual.total}, oracle {expected.total}"
    missing, extra = [], []
    for i, (a, e) in enumerate(zip(actual.data, expected.data)):
        if a == e:
            continue
        for bit in range(8):
            m = 1 << bit
            if e & m and not a & m:
                missing.append(i * 8 + bit)
            elif a & m and not e & m:
                extra.append(i * 8 + bit)
    if not missing and not extra:
        return ""
    parts = []
    if missing:
        parts.append(f"{len(missing)} used blocks left out: {_runs(missing[:limit])}")
    if extra:
        parts.append(f"{len(extra)} free blocks marked used: {_runs(extra[:limit])}")
    return "; ".join(parts)


def domain_bits(path, block_size, total):
    """Bits of the ranges a domain map (-D) calls used ("+"), in blocks;
    a range that does not start and end on a block boundary fails."""
    bits = Bits(total)
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3 or not parts[0].startswith("0x") or parts[2] != "+":
                continue
            at, size = int(parts[0], 16), int(parts[1], 16)
            if at % block_size or size % block_size:
                raise ValueError(f"{path}: range {parts[0]} {parts[1]} is not in whole blocks of {block_size}")
            bits.set_range(at // block_size, size // block_size)
    return bits


def differing_blocks(source, target, bits, block_size, limit=12, chunk=1 << 20):
    """(count, first runs) of the blocks that `bits` marks used and whose
    bytes differ between the source and the target device. Read in chunks,
    a block at a time only where a chunk differs; the part of a block past
    the source's end is not compared."""
    bad = []
    with open(source, "rb") as s, open(target, "rb") as t:
        end = s.seek(0, os.SEEK_END)
        per = max(1, chunk // block_size)
        for first, count in bits.runs():
            for b in range(first, first + count, per):
                n = min(per, first + count - b)
                at = b * block_size
                if at >= end:
                    break
                length = min(n * block_size, end - at)
                s.seek(at)
                t.seek(at)
                a, z = s.read(length), t.read(length)
                if a == z:
                    continue
                for i in range(0, length, block_size):
                    if a[i:i + block_size] != z[i:i + block_size]:
                        bad.append(b + i // block_size)
    return len(bad), _runs(bad[:limit])


def assert_same(actual, expected, what=""):
    diff = differences(actual, expected)
    if diff:
        raise AssertionError(f"bitmap {what}: {diff}".rstrip())


def _main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--driver", required=True)
    ap.add_argument("image")
    a = ap.parse_args()
    facts, bits = run_driver(a.driver, a.image)
    for k, v in facts.items():
        print(f"{k}={v}")
    print(f"bitmap_set={bits.count()}")


if __name__ == "__main__":
    _main()
