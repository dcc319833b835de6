"""Clone and restore round trips over every checksum mode, group size and
reseed setting, with the raw module and the tiny test filesystem: the image
must equal the independent oracle byte for byte, and restoring onto a target
full of other random bytes must reproduce every used block and leave every
free block untouched."""
import itertools
import random
import unittest

import qv_image
from qvtest_util import WorkDirTest, qvtest_filesystem, run, tool_version

VERSION = tool_version()


def raw_source(rng):
    blocks = 600
    return rng.randbytes(blocks * 512), [True] * blocks, 512


def qvtest_source(rng):
    data, used = qvtest_filesystem(rng, 1024, 203, tail=700)
    return data, used, 1024


MODULES = {"raw": ("quorvalin.raw", raw_source, "raw", "-z16384"),
           "qvtest": ("quorvalin.qvtest", qvtest_source, "qvtest", "-z4096")}


def cases():
    for module, mode in itertools.product(MODULES, range(4)):
        if mode == 0:
            yield module, mode, 0, True
            continue
        for bpc, reseed in itertools.product((0, 1, 3, 100), (True, False)):
            yield module, mode, bpc, reseed


class RoundTrip(WorkDirTest):
    def check_case(self, module, mode, bpc, reseed, seed):
        program, make, fs, zopt = MODULES[module]
        rng = random.Random(seed)
        source, used, block_size = make(rng)
        src = self.write("src", source)
        args = ["-c", "-s", src, "-O", self.path("img"), "-L", self.log(), "-q", zopt, "-a", mode]
        if bpc:
            args += ["-k", bpc]
        if not reseed:
            args += ["-K"]
        run(program, *args, check=0)
        capacity = int(zopt[2:]) // block_size
        stored_bpc = bpc or (capacity if mode else 0)
        code = qv_image.MODES[mode][0]
        expected = qv_image.v2_image(source, used, block_size, code, stored_bpc, reseed, VERSION, fs=fs)
        image = self.read("img")
        self.assertEqual(qv_image.parse_v2_header(image), qv_image.parse_v2_header(expected))
        self.assertEqual(len(image), len(expected))
        self.assertTrue(image == expected, "image differs from the oracle")

        # Restore with a buffer whose capacity the group size does not divide.
        prefill = rng.randbytes(len(source))
        tgt = self.write("tgt", prefill)
        restorer = "quorvalin.restore" if seed % 2 else program
        extra = [] if restorer == "quorvalin.restore" else ["-r"]
        run(restorer, *extra, "-s", self.path("img"), "-O", tgt, "-L", self.log(), "-q", "-z3072", check=0)
        restored = self.read("tgt")
        self.assertEqual(len(restored), len(source))
        for b, u in enumerate(used):
            piece = slice(b * block_size, min((b + 1) * block_size, len(source)))
            want = source[piece] if u else prefill[piece]
            if restored[piece] != want:
                self.fail("block %d (%s) wrong after restore" % (b, "used" if u else "free"))

    def test_debug_log_lists_every_stored_checksum(self):
        # Level 3 logs each checksum as it is stored, the trailing one too.
        rng = random.Random(99)
        source, used, block_size = qvtest_source(rng)
        run("quorvalin.qvtest", "-c", "-s", self.write("src", source), "-O", self.path("img"), "-L", self.log(), "-q",
            "-d3", "-k", "4", "-z4096", check=0)
        blocks = qv_image.used_blocks(source, used, block_size)
        groups = [blocks[i:i + 4] for i in range(0, len(blocks), 4)]
        self.assertNotEqual(len(blocks) % 4, 0)
        want = ["checksum_code = %s " % c.hex() for c in qv_image.group_checksums(qv_image.CRC32, groups, True)]
        with open(self.log()) as f:
            logged = [line for line in f.read().splitlines() if line.startswith("checksum_code = ")]
        self.assertEqual(logged, want)

    def test_every_mode_group_and_reseed(self):
        for seed, (module, mode, bpc, reseed) in enumerate(cases()):
            with self.subTest(module=module, mode=mode, bpc=bpc, reseed=reseed):
                self.check_case(module, mode, bpc, reseed, seed)


if __name__ == "__main__":
    unittest.main()
