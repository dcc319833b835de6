"""Device to device, the domain map, dd, the image checker, the rescue path
and skipped write errors."""
import json
import os
import random
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import qv_image
from qvtest_util import WorkDirTest, program, qvtest_filesystem, run, tool_version

VERSION = tool_version()
PLACEHOLDER = b"BADSECTOR\0" + b"?" * 502
BAD_SECTOR_BANNER = (
    "*************************************************************************\n"
    "* WARNING: The disk has bad sectors. This means physical damage on the  *\n"
    "* disk surface caused by deterioration, manufacturing faults, or        *\n"
    "* another reason. The reliability of the disk may remain stable or      *\n"
    "* degrade quickly. Use the --rescue option to efficiently save as much  *\n"
    "* data as possible!                                                     *\n"
    "*************************************************************************\n")


class BadDisk:
    """A FUSE file that fails reads or writes touching chosen sectors."""

    def __init__(self, backing, mountpoint, bad_reads=(), bad_writes=()):
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no /dev/fuse here for the failing disk")
        os.mkdir(mountpoint)
        self.mountpoint = mountpoint
        fmt = lambda s: ",".join(map(str, s)) or "-"
        self.proc = subprocess.Popen([program("badblock_fuse"), backing, mountpoint, fmt(bad_reads),
                                      fmt(bad_writes)], stderr=subprocess.DEVNULL)
        self.path = os.path.join(mountpoint, "disk")
        for _ in range(200):
            if os.path.exists(self.path):
                return
            time.sleep(0.05)
        raise RuntimeError("FUSE disk did not appear")

    def close(self):
        subprocess.run(["umount", self.mountpoint], capture_output=True)
        self.proc.wait(timeout=10)


class DeviceToDevice(WorkDirTest):
    def test_used_blocks_land_in_place_free_blocks_untouched(self):
        rng = random.Random(31)
        data, used = qvtest_filesystem(rng, 2048, 300)
        src = self.write("src", data)
        prefill = rng.randbytes(len(data))
        tgt = self.write("tgt", prefill)
        run("quorvalin.qvtest", "-b", "-s", src, "-O", tgt, "-L", self.log(), "-q", "-z8192", check=0)
        code, out, err = run("quorvalin.qvtest", "-b", "-s", src, "-o", "-", "-L", self.log(), "-q", "-z8192")
        self.assertEqual(code, 0, err)
        restored = self.read("tgt")
        self.assertEqual(len(out), len(data))
        for b, u in enumerate(used):
            piece = slice(b * 2048, (b + 1) * 2048)
            self.assertEqual(restored[piece], data[piece] if u else prefill[piece], b)
            self.assertEqual(out[piece], data[piece] if u else bytes(2048), b)

    def test_target_written_in_sequence_seeks_over_free_blocks(self):
        # A target that is neither "-" nor a file or device is written in
        # sequence; free blocks are passed over by seeking, which a FIFO refuses.
        rng = random.Random(37)
        data, used = qvtest_filesystem(rng, 1024, 64)
        self.assertIn(False, used)
        src = self.write("src", data)
        run("quorvalin.qvtest", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            for prog, args in (("quorvalin.qvtest", ["-b", "-s", src]), ("quorvalin.restore", ["-s", self.path("img")])):
                with self.subTest(program=prog):
                    code, _, err = run(prog, *args, "-O", fifo, "-C", "-L", self.log(), "-q")
                    self.assertEqual(code, 1, err)
                    self.assertIn("target seek ERROR:Illegal seek\n", err)
                    while True:
                        try:
                            if not os.read(reader, 1 << 20):
                                break
                        except BlockingIOError:
                            break
        finally:
            os.close(reader)

    def test_missing_target_needs_overwrite(self):
        # The reason is shown, not only "error exit"; nothing is created.
        data, _ = qvtest_filesystem(random.Random(32), 1024, 16)
        code, _, err = run("quorvalin.qvtest", "-b", "-s", self.write("src", data), "-o", self.path("new"),
                           "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("Warning, device(%s) not exist?! Use option --overwrite if you want to CREATE special file\n"
                      "error exit\n" % self.path("new"), err)
        self.assertFalse(os.path.exists(self.path("new")))


class DomainMap(WorkDirTest):
    def test_map_lists_maximal_runs(self):
        data = bytearray(8 * 4096)
        data[0:32] = b"QVTESTFS" + (4096).to_bytes(4, "little") + bytes(4) + (8).to_bytes(8, "little") + bytes(8)
        data[32] = 0b00100011  # blocks 0, 1 and 5
        src = self.write("src", bytes(data))
        for offset, prefix in ((0, 0), (0x100000, 0x100000)):
            with self.subTest(offset=offset):
                run("quorvalin.qvtest", "-D", "-s", src, "-O", self.path("map"), "-L", self.log(), "-q",
                    "--offset_domain=%d" % offset, check=0)
                expected = ("# Domain logfile created by quorvalin.qvtest v%s\n# Source: %s\n# Offset: 0x%08X\n"
                            "# current_pos  current_status\n0x%08X     ?\n#      pos        size  status\n"
                            "0x%08X  0x00002000  +\n0x%08X  0x00003000  ?\n0x%08X  0x00001000  +\n"
                            "0x%08X  0x00002000  ?\n") % (VERSION, src, offset, 0x8000 + prefix, prefix,
                                                          0x2000 + prefix, 0x5000 + prefix, 0x6000 + prefix)
                self.assertEqual(self.read("map").decode(), expected)


class DdCopier(WorkDirTest):
    def test_copies_files_and_standard_input(self):
        data = random.Random(33).randbytes(513 * 1024)
        src = self.write("src", data)
        run("quorvalin.dd", "-s", src, "-O", self.path("copy"), "-L", self.log(), "-q", "-z65536", check=0)
        self.assertEqual(self.read("copy"), data)
        # From a pipe the copy is sized by -S; a source that ends early ends
        # the copy normally. The bytes of the cut run are written but not
        # counted: four runs of 128 blocks were copied.
        self.write("piped", bytes(1 << 20))
        status = self.path("status.json")
        code, _, err = run("quorvalin.dd", "-s", "-", "-O", self.path("piped"), "-S", "0x100000", "-L", self.log(),
                           "-q", "-d1", "-z65536", "--json-status=" + status, input_bytes=data[:300000])
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("piped")[:300000], data[:300000])
        self.assertIn("io_all: nothing to read. errno = 0(end of input)\n", err)
        with open(status) as f:
            self.assertEqual(json.load(f)["quorvalin"]["progress"]["copied_blocks"], 512)
        with open(self.log()) as f:
            self.assertIn("io_all: rescue write size = %d\n" % (300000 - 4 * 65536), f.read())
        code, _, err = run("quorvalin.dd", "-s", "-", "-o", "-", "-L", self.log(), input_bytes=b"x" * 1024)
        self.assertEqual(code, 1)
        self.assertIn("stdout is not supported\n", err)

    def test_source_shorter_than_its_size_is_copied_as_far_as_it_goes(self):
        data = random.Random(35).randbytes(1000 * 1024 + 512)
        src = self.write("src", data)
        code, _, err = run("quorvalin.dd", "-s", src, "-O", self.path("copy"), "-S", str(4 << 20), "-L", self.log(),
                           "-q", "-z65536")
        self.assertEqual(code, 0, err)
        self.assertTrue(err.endswith("Cloned successfully.\n"), err)
        self.assertEqual(self.read("copy"), data)

    def test_standard_input_without_a_size_leaves_the_target_alone(self):
        # Sized by a target that is no device, the copy would truncate it
        # and then find it empty: refused before it is touched.
        data = random.Random(36).randbytes(64 * 1024)
        self.write("old", b"keep me")
        for args in (["-O", self.path("old")], ["-o", self.path("new")]):
            with self.subTest(args=args):
                code, _, err = run("quorvalin.dd", "-s", "-", *args, "-L", self.log(), "-q", input_bytes=data)
                self.assertEqual(code, 1, err)
                self.assertIn("The copy from the standard input is sized by its target, but %s is no block device: "
                              "give the size with -S.\n" % args[1], err)
                self.assertEqual(self.read("old"), b"keep me")
                self.assertFalse(os.path.exists(self.path("new")))


class ClaimsPastTheSource(WorkDirTest):
    """A filesystem whose metadata claims more blocks than its source holds:
    refused, and under -F nothing past the source's end is read or written."""

    def setUp(self):
        super().setUp()
        rng = random.Random(39)
        data, self.used = qvtest_filesystem(rng, 1024, 100)
        self.used[47] = True  # the partial last block the source holds
        bitmap = qv_image.bitmap_bytes(self.used, 100)
        # 47 whole blocks and 300 bytes of the 48th: blocks 48 to 99 lie past the end.
        self.source = data[:32] + bytes(bitmap) + data[32 + len(bitmap):47 * 1024 + 300]
        self.src = self.write("src", self.source)

    def test_refused_without_force(self):
        def attempt(mode):
            return run("quorvalin.qvtest", mode, "-s", self.src, "-O", self.path("out" + mode), "-C",
                       "-L", self.path("log" + mode), "-q")

        with ThreadPoolExecutor(3) as pool:
            results = list(pool.map(attempt, ("-c", "-b", "-D")))
        for mode, (code, _, err) in zip(("-c", "-b", "-D"), results):
            with self.subTest(mode=mode):
                self.assertEqual(code, 1, err)
                self.assertIn("ERROR: the filesystem claims 100 blocks of 1024 bytes, but the source %s holds only "
                              "48 of them.\n" % self.src, err)

    def test_force_leaves_the_blocks_past_the_end_out(self):
        note = "Blocks 48 to 99 lie past the end of the source: they are left out of this run.\n"
        code, _, err = run("quorvalin.qvtest", "-c", "-F", "-s", self.src, "-O", self.path("img"), "-L", self.log(),
                           "-q")
        self.assertEqual(code, 0, err)
        self.assertIn(note, err)
        with open(self.log()) as f:
            self.assertIn(note, f.read())
        self.assertNotIn("read error", err)
        expected = qv_image.v2_image(self.source, self.used[:48], 1024, 0x20, 1024, True, VERSION, fs="qvtest",
                                     super_used=sum(self.used))
        self.assertEqual(qv_image.parse_v2_header(self.read("img")), qv_image.parse_v2_header(expected))
        self.assertTrue(self.read("img") == expected, "image differs from the oracle")
        # Device to device writes nothing past the source's end either.
        prefill = random.Random(40).randbytes(len(self.source))
        self.write("tgt", prefill)
        code, _, err = run("quorvalin.qvtest", "-b", "-F", "-s", self.src, "-O", self.path("tgt"), "-L", self.log(),
                           "-q")
        self.assertEqual(code, 0, err)
        self.assertIn(note, err)
        copied = self.read("tgt")
        self.assertEqual(len(copied), len(self.source))
        for b in range(48):
            piece = slice(b * 1024, min((b + 1) * 1024, len(self.source)))
            self.assertEqual(copied[piece], (self.source if self.used[b] else prefill)[piece], b)


class Checker(WorkDirTest):
    def test_success_and_length_test(self):
        rng = random.Random(34)
        data, used = qvtest_filesystem(rng, 1024, 100)
        src = self.write("src", data)
        for mode in ("1", "0"):
            run("quorvalin.qvtest", "-c", "-s", src, "-O", self.path("img" + mode), "-L", self.log(), "-q", "-a", mode,
                check=0)
        code, out, err = run("quorvalin.chkimg", "-s", self.path("img1"), "-L", self.log())
        self.assertEqual((code, out), (0, b"Checked successfully.\n"), err)
        self.assertIn("Quorvalin successfully checked the image (%s)\n" % self.path("img1"), err)
        self.assertNotIn("Cloned successfully", err)
        image = self.read("img0")
        cases = [("complete", image, "-s", 0, ""), ("one block short", image[:-1024], "-s", 1,
                                                        "ERROR: source image too short\n"),
                 ("stream complete", image, "-", 0, ""),
                 ("stream short", image[:-1024], "-", 1, "read ERROR:unexpected end of input\n")]
        for name, img, how, status, text in cases:
            with self.subTest(case=name):
                path = self.write("case", img)
                if how == "-s":
                    code, out, err = run("quorvalin.chkimg", "-s", path, "-L", self.log())
                else:
                    code, out, err = run("quorvalin.chkimg", "-L", self.log(), input_bytes=img)
                self.assertEqual(code, status, err)
                self.assertIn(text, err)
                self.assertEqual(out, b"Checked successfully.\n" if status == 0 else b"")

    def test_image_without_used_blocks_passes_the_length_test(self):
        img = self.write("img", qv_image.v2_image(b"\0" * 4096, [False] * 8, 512, 0, 0, True, VERSION, fs="x"))
        code, out, err = run("quorvalin.chkimg", "-s", img, "-L", self.log())
        self.assertEqual((code, out), (0, b"Checked successfully.\n"), err)


class Rescue(WorkDirTest):
    def test_unreadable_sectors(self):
        data = random.Random(35).randbytes(256 * 512)
        disk = BadDisk(self.write("backing", data), self.path("mnt"), bad_reads=(37, 200))
        try:
            # Without -R both copy roads end with the whole banner.
            for mode, target in (("-c", "img"), ("-b", "d2d")):
                code, _, err = run("quorvalin.raw", mode, "-s", disk.path, "-O", self.path(target), "-C",
                                   "-L", self.log(), "-q")
                self.assertEqual(code, 1)
                self.assertIn(BAD_SECTOR_BANNER + "Quorvalin fail, please check", err)
            # Runs of 8 sectors: the four before the bad run are in the image when the run stops.
            code, _, err = run("quorvalin.raw", "-c", "-s", disk.path, "-o", self.path("part"), "-L", self.log(),
                               "-z4096", "-a", "0")
            self.assertEqual(code, 1)
            self.assertEqual(self.read("part")[110 + 32 + 4:], data[:32 * 512])
            # Under -F the failed run is written with zeros for what could not be read, noted as a short read.
            code, _, err = run("quorvalin.raw", "-c", "-F", "-s", disk.path, "-O", self.path("part"), "-L", self.log(),
                               "-z4096", "-a", "0", "-q")
            self.assertEqual(code, 0, err)
            self.assertIn("read(-1) and write(4096) different\n", err)
            self.assertEqual(len(self.read("part")), 110 + 32 + 4 + len(data))
            run("quorvalin.raw", "-c", "-R", "-s", disk.path, "-O", self.path("img"), "-L", self.log(), "-q",
                "-a", "0", check=0)
            run("quorvalin.raw", "-b", "-R", "-C", "-s", disk.path, "-O", self.path("d2d"), "-L", self.log(), "-q", check=0)
        finally:
            disk.close()
        want = bytearray(data)
        for sector in (37, 200):
            want[sector * 512:(sector + 1) * 512] = PLACEHOLDER
        self.assertEqual(self.read("img")[110 + 32 + 4:], bytes(want))
        self.assertEqual(self.read("d2d"), bytes(want))


class ForcedPastUnreadableSectors(WorkDirTest):
    """Under -F a run that cannot be read is carried as zeros where its bytes
    did not arrive, never as what the reused read buffer held before (bytes
    read 16 MiB earlier), and the run ends saying how many blocks those were
    instead of reporting success."""

    SIZE = 20 << 20
    BAD = range(36900, 36910)  # sectors 18 MiB and 10 KiB on, in the 1 MiB run that starts at 18 MiB

    def check_copy(self, copy, err):
        source = self.source
        self.assertEqual(len(copy), len(source))
        run_start, run_end = 18 << 20, 19 << 20
        self.assertEqual(copy[:run_start], source[:run_start])
        self.assertEqual(copy[run_end:], source[run_end:])
        for sector in self.BAD:
            self.assertEqual(copy[sector * 512:(sector + 1) * 512], bytes(512), sector)
        # Inside the run: the bytes that were read, then zeros to its end.
        zeros = [s for s in range(run_start // 512, run_end // 512) if copy[s * 512:(s + 1) * 512] != source[s * 512:(s + 1) * 512]]
        self.assertTrue(zeros, "nothing of the run was zeroed")
        self.assertEqual(zeros, list(range(zeros[0], run_end // 512)))
        self.assertEqual(copy[zeros[0] * 512:run_end], bytes(run_end - zeros[0] * 512))
        self.assertIn("Blocks %d to %d could not be read: they are written as zeros.\n" % (zeros[0], run_end // 512 - 1),
                      err)
        self.assertIn("but %d blocks could not be read and were written as zeros.\n" % len(zeros), err)
        self.assertIn("Finished with %d unreadable blocks written as zeros.\n" % len(zeros), err)
        self.assertNotIn("successfully", err)

    def test_every_copy_road(self):
        self.source = random.Random(41).randbytes(self.SIZE)
        disk = BadDisk(self.write("backing", self.source), self.path("mnt"), bad_reads=self.BAD)
        rng = random.Random(42)
        try:
            for name, prog, args in (("clone", "quorvalin.raw", ["-c", "-O", self.path("img")]),
                                     ("device", "quorvalin.raw", ["-b", "-C", "-O", self.write("d2d", rng.randbytes(self.SIZE))]),
                                     ("dd", "quorvalin.dd", ["-O", self.write("dd", rng.randbytes(self.SIZE))])):
                with self.subTest(road=name):
                    code, _, err = run(prog, *args, "-F", "-s", disk.path, "-L", self.log(), "-q")
                    self.assertEqual(code, 0, err)
                    if name == "clone":
                        self.assertIn("Finished with", err)
                        code, out, err_check = run("quorvalin.chkimg", "-s", self.path("img"), "-L", self.log())
                        self.assertEqual((code, out), (0, b"Checked successfully.\n"), err_check)
                        self.write("restored", rng.randbytes(self.SIZE))
                        run("quorvalin.restore", "-s", self.path("img"), "-O", self.path("restored"), "-L", self.log(),
                            "-q", check=0)
                        self.check_copy(self.read("restored"), err)
                    else:
                        self.check_copy(self.read("d2d" if name == "device" else "dd"), err)
        finally:
            disk.close()


class WriteErrors(WorkDirTest):
    def test_skipped_write_error_does_not_shift_later_blocks(self):
        data = random.Random(36).randbytes(64 * 4096)
        src = self.write("src", data)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", "-z4096", check=0)
        disk = BadDisk(self.write("backing", bytes(len(data))), self.path("mnt"), bad_writes=(80,))
        try:
            code, _, err = run("quorvalin.restore", "-s", self.path("img"), "-O", disk.path, "-C", "-L", self.log(),
                               "-z4096")
            self.assertEqual(code, 1)
            self.assertIn("write block 80 ERROR:", err)
            code, _, err = run("quorvalin.restore", "-s", self.path("img"), "-O", disk.path, "-C", "-w", "-q",
                               "-L", self.log(), "-z4096")
            self.assertEqual(code, 0, err)
            self.assertIn("skip write block 80 error:", err)
            restored = self.read("backing")
            self.assertEqual(restored[:80 * 512], data[:80 * 512])
            self.assertEqual(restored[88 * 512:], data[88 * 512:])
            # Device to device words it as the copy roads do and notes the short write.
            with open(self.path("backing"), "wb") as f:
                f.write(bytes(len(data)))
            code, _, err = run("quorvalin.raw", "-b", "-s", src, "-O", disk.path, "-w", "-q", "-L", self.log(),
                               "-z4096")
            self.assertEqual(code, 0, err)
            self.assertIn("skip write block 80 error:Input/output error\nread and write different\n", err)
            restored = self.read("backing")
            self.assertEqual(restored[:80 * 512], data[:80 * 512])
            self.assertEqual(restored[88 * 512:], data[88 * 512:])
        finally:
            disk.close()

    def test_write_error_on_a_stream_is_fatal_even_when_skipping(self):
        # On a stream every later block would land too early.
        src = self.write("src", random.Random(38).randbytes(64 * 512))
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            for prog, args, text in (("quorvalin.restore", ["-s", self.path("img")], "write block 0 ERROR:Broken pipe\n"),
                                     ("quorvalin.raw", ["-b", "-s", src], "write block 0 ERROR:Broken pipe\n")):
                with self.subTest(program=prog):
                    proc = subprocess.run([program(prog), *args, "-o", "-", "-w", "-q", "-L", self.log()],
                                          stdout=write_end, stderr=subprocess.PIPE, text=True)
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertIn(text, proc.stderr)
                    self.assertNotIn("skip write block", proc.stderr)
        finally:
            os.close(write_end)


if __name__ == "__main__":
    unittest.main()
