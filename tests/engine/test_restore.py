"""Restore and check of damaged images, version 1 images, standard streams,
offsets, raw-file restores, the compression command and loop devices."""
import gzip
import json
import os
import random
import resource
import signal
import stat
import struct
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import qv_image
from qvtest_util import WorkDirTest, program, qvtest_filesystem, run, tool_version

VERSION = tool_version()


def corrupt(image, offset):
    image = bytearray(image)
    image[offset] ^= 0x5A
    return bytes(image)


class DamagedImages(WorkDirTest):
    """Every damage ends the run with the exact message, status 1, and the
    block id of the group that failed."""

    def test_damage_table(self):
        rng = random.Random(11)
        source = rng.randbytes(23 * 512)
        used = [True] * 23
        # Groups of 4 blocks with 4-byte CRCs: blocks 20-22 form the trailing group.
        image = qv_image.v2_image(source, used, 512, 0x20, 4, True, VERSION)
        data = 110 + 3 + 4
        group = 4 * 512 + 4
        cases = [
            ("data byte in group 2", corrupt(image, data + group + 700), "checksum error, block_id=7...\n "),
            ("stored checksum of group 1", corrupt(image, data + 4 * 512 + 1), "checksum error, block_id=3...\n "),
            ("data byte in trailing group", corrupt(image, data + 5 * group + 100),
             "checksum error, block_id=23...\n "),
            ("trailing checksum", corrupt(image, len(image) - 2), "checksum error, block_id=23...\n "),
            ("cut in the data", image[:data + 3 * group], "read ERROR:"),
            ("trailing checksum missing", image[:-4], "read ERROR:"),
        ]
        # The same damage read with a buffer the group does not divide (-z 3072: 6 blocks).
        jobs = [(name, img, text, prog, z) for name, img, text in cases
                for prog, z in (("quorvalin.restore", "-z1048576"), ("quorvalin.chkimg", "-z3072"))]

        def attempt(job):
            name, img, text, prog, z = job
            tag = "%s-%s" % (name.replace(" ", "_"), prog[-7:])
            path = self.write("img-" + tag, img)
            args = ["-s", path, "-L", self.path("log-" + tag), z]
            if prog == "quorvalin.restore":
                args += ["-O", self.path("tgt-" + tag), "-C"]
            return run(prog, *args)

        with ThreadPoolExecutor(len(jobs)) as pool:
            results = list(pool.map(attempt, jobs))
        for (name, _, text, prog, _), (code, out, err) in zip(jobs, results):
            with self.subTest(case=name, program=prog):
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertNotIn(b"Checked successfully", out)

    def test_force_goes_past_a_damaged_header(self):
        # With -F the header's own checks report and the restore goes on with
        # what the header says.
        source = random.Random(17).randbytes(16 * 512)
        image = bytearray(qv_image.v2_image(source, [True] * 16, 512, 0x20, 4, True, VERSION))
        image[106] ^= 0xFF  # the stored header CRC
        code, _, err = run("quorvalin.restore", "-s", self.write("img", bytes(image)), "-O", self.path("tgt"), "-C",
                           "-F", "-L", self.log(), "-q")
        self.assertEqual(code, 0, err)
        self.assertIn("Invalid header checksum [0x", err)
        self.assertEqual(self.read("tgt"), source)

    def test_force_goes_past_checksum_errors_and_fails(self):
        # Damage in groups 1 and 3 of six (or in group 1 alone): under -F the
        # run carries on with the data as read and ends with the count of
        # errors, status 1.
        source = random.Random(19).randbytes(23 * 512)
        image = qv_image.v2_image(source, [True] * 23, 512, 0x20, 4, True, VERSION)
        data, group = 110 + 3 + 4, 4 * 512 + 4
        status = self.path("status.json")
        for damaged, ending in (((10, 8 * 512 + 700), "2 checksum errors: the data they cover"),
                                ((10,), "1 checksum error: the data it covers")):
            bad, want = image, bytearray(source)
            for at in damaged:
                bad = corrupt(bad, data + at + at // 2048 * 4)
                want[at] ^= 0x5A
            img = self.write("img", bad)
            cases = [("quorvalin.chkimg", ["-s", img]),
                     ("quorvalin.restore", ["-s", img, "-O", self.path("tgt"), "-C", "-q"]),
                     ("quorvalin.restore", ["-s", img, "-o", "-", "-q"])]
            for program_name, args in cases:
                with self.subTest(program=program_name, args=args, damaged=damaged):
                    code, out, err = run(program_name, *args, "-F", "-L", self.log(), "--json-status=" + status)
                    self.assertEqual(code, 1, err)
                    for block_id in [at // 2048 * 4 + 3 for at in damaged]:
                        self.assertIn("checksum error, block_id=%d...\n " % block_id, err)
                    self.assertIn("Quorvalin met %s in the image (%s).\n" % (ending.split(":")[0], img), err)
                    self.assertTrue(err.endswith("Finished with %s is not as it was imaged.\n" % ending), err)
                    self.assertNotIn("successfully", err)
                    self.assertNotIn(b"Checked successfully", out)
                    with open(status) as f:
                        self.assertEqual(json.load(f)["quorvalin"]["state"], "failed")
                    if "-O" in args:
                        self.assertEqual(self.read("tgt"), bytes(want))
                    elif "-o" in args:
                        self.assertEqual(out, bytes(want))
                    with open(self.log()) as f:
                        self.assertIn("Finished with " + ending, f.read())

    def test_force_stops_at_a_bitmap_the_file_cannot_hold(self):
        # Nothing of the image lies past a bitmap larger than the file: even
        # -F ends the run there, before anything is sized by the count.
        image = bytearray(qv_image.v2_image(b"\1" * 4096, [True] * 8, 512, 0x20, 4, True, VERSION))
        struct.pack_into("<Q", image, 60, 1 << 40)
        struct.pack_into("<Q", image, 52, (1 << 40) * 512)
        code, _, err = run("quorvalin.restore", "-s", self.write("img", bytes(qv_image.fix_header_crc(image))),
                           "-O", self.path("tgt"), "-C", "-F", "-L", self.log(), "-q")
        self.assertEqual(code, 1, err)
        self.assertIn("Invalid image: declared bitmap size (137438953472) is larger than remaining file size", err)
        self.assertTrue(err.endswith("Quorvalin fail, please check %s !\n" % self.log()), err)

    def test_force_stops_at_a_checksum_wider_than_any_mode(self):
        # The stored checksums could not be compared with the computed ones.
        image = bytearray(qv_image.v2_image(b"\2" * 4096, [True] * 8, 512, 0x20, 4, True, VERSION))
        struct.pack_into("<H", image, 98, 40)
        code, _, err = run("quorvalin.restore", "-s", self.write("img", bytes(qv_image.fix_header_crc(image))),
                           "-o", "-", "-F", "-L", self.log(), "-q")
        self.assertEqual(code, 1, err)
        self.assertIn("Invalid image: checksum_size (40) does not match checksum_mode (32).\n", err)
        self.assertTrue(err.endswith("Quorvalin fail, please check %s !\n" % self.log()), err)

    def test_ignore_crc_restores_damaged_data_as_stored(self):
        source = random.Random(12).randbytes(16 * 512)
        image = qv_image.v2_image(source, [True] * 16, 512, 0x30, 5, False, VERSION)
        bad = corrupt(image, 110 + 2 + 4 + 600)
        code, _, err = run("quorvalin.restore", "-s", self.write("img", bad), "-O", self.path("tgt"), "-C", "-i",
                           "-L", self.log(), "-q")
        self.assertEqual(code, 0, err)
        want = bytearray(source)
        want[600] ^= 0x5A
        self.assertEqual(self.read("tgt"), bytes(want))


def with_bitmap(image, used):
    """A version 2 image whose bitmap is replaced (same length), its CRC recomputed."""
    image = bytearray(image)
    bitmap = qv_image.bitmap_bytes(used, len(used))
    image[110:110 + len(bitmap)] = bitmap
    image[110 + len(bitmap):114 + len(bitmap)] = struct.pack("<I", qv_image.crc_register(bitmap))
    return bytes(image)


class EditedImages(WorkDirTest):
    """A header or bitmap that no longer matches the data stream: with the
    CRCs recomputed, each would restore a stored checksum into the data and
    shift every later block. The data of the second group are zeros, so the
    edited group size even passes its one checksum comparison."""

    def test_stream_longer_than_declared_is_refused(self):
        rng = random.Random(19)
        source = rng.randbytes(4 * 512) + bytes(4 * 512)
        image = qv_image.v2_image(source, [True] * 8, 512, 0x20, 4, True, VERSION)
        data23 = rng.randbytes(23 * 512)
        image23 = qv_image.v2_image(data23, [True] * 23, 512, 0x20, 4, True, VERSION)
        used20 = [b not in (5, 6, 7) for b in range(23)]
        none_image = qv_image.v2_image(data23, [True] * 23, 512, 0, 0, True, VERSION)
        cases = [
            ("group of 8", qv_image.fix_header_crc(bytearray(image[:100]) + struct.pack("<I", 8) + image[104:]), 4),
            ("group of 9", qv_image.fix_header_crc(bytearray(image[:100]) + struct.pack("<I", 9) + image[104:]), 4),
            ("group of 2^31", qv_image.fix_header_crc(bytearray(image[:100]) + struct.pack("<I", 1 << 31) +
                                                      image[104:]), 4),
            ("bitmap ends on a group", with_bitmap(image23, used20), 3 * 512 + 4),
            ("bitmap and header count", with_bitmap(qv_image.fix_header_crc(
                bytearray(image23[:76]) + struct.pack("<Q", 20) + image23[84:]), used20), 3 * 512 + 4),
            ("one byte appended", image23 + b"\0", 1),
            ("no checksums, block appended", none_image + bytes(512), 512),
        ]

        def attempt(job):
            name, img, extra, prog, piped = job
            tag = "%s-%s-%d" % (name.replace(" ", "_"), prog[-7:], piped)
            target = self.write("tgt-" + tag, b"\x77" * len(data23))
            args = ["-L", self.path("log-" + tag)] + (["-s", "-"] if piped else ["-s", self.write("img-" + tag, img)])
            if prog == "quorvalin.restore":
                args += ["-O", target, "-C"]
            code, out, err = run(prog, *args, input_bytes=img if piped else None)
            with open(target, "rb") as f:
                return code, out, err, f.read()

        jobs = [(name, img, extra, prog, piped) for name, img, extra in cases
                for prog in ("quorvalin.restore", "quorvalin.chkimg") for piped in (False, True)]
        with ThreadPoolExecutor(len(jobs)) as pool:
            results = list(pool.map(attempt, jobs))
        for (name, _, extra, prog, piped), (code, out, err, target) in zip(jobs, results):
            with self.subTest(case=name, program=prog, piped=piped):
                self.assertEqual(code, 1, err)
                self.assertNotIn(b"Checked successfully", out)
                if piped:
                    self.assertIn("Invalid image: more data follows the data stream that the header and bitmap "
                                  "declare.\n", err)
                else:
                    self.assertIn("Invalid image: %d bytes follow the data stream that the header and bitmap "
                                  "declare.\n" % extra, err)
                    # A file is measured before anything is written.
                    self.assertEqual(target, b"\x77" * len(data23))

    def test_device_size_is_bounded_by_the_blocks(self):
        # A device size up to one block past the blocks is a partial last
        # block; beyond it, a restore to standard output would pad zeros up
        # to the size given (the output is capped here, so such a run fails
        # at the cap instead of filling the disk).
        source = random.Random(20).randbytes(8 * 512)
        image = bytearray(qv_image.v2_image(source, [True] * 8, 512, 0x20, 4, True, VERSION))

        def capped():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        for device_size, status in ((8 * 512 + 511, 0), (8 * 512 + 512, 1), (1 << 62, 1)):
            with self.subTest(device_size=device_size):
                struct.pack_into("<Q", image, 52, device_size)
                img = self.write("img", bytes(qv_image.fix_header_crc(image)))
                with open(self.path("out"), "wb") as out:
                    proc = subprocess.run([program("quorvalin.restore"), "-s", img, "-o", "-", "-L", self.log(), "-q"],
                                          stdout=out, stderr=subprocess.PIPE, text=True, preexec_fn=capped)
                self.assertEqual(proc.returncode, status, proc.stderr)
                if status:
                    self.assertIn("Invalid image: device size (%d) is larger than 8 blocks of 512 bytes allow.\n"
                                  % device_size, proc.stderr)
                    self.assertEqual(self.read("out"), b"")
                else:
                    self.assertEqual(self.read("out"), source + bytes(511))


class Version1(WorkDirTest):
    def test_version1_restores_and_checks_first_bytes_only(self):
        rng = random.Random(13)
        source = rng.randbytes(40 * 1024)
        used = [rng.random() < 0.5 for _ in range(40)]
        used[0] = True
        image = qv_image.v1_image(source, used, 1024)
        prefill = rng.randbytes(len(source))
        tgt = self.write("tgt", prefill)
        run("quorvalin.restore", "-s", self.write("img", image), "-O", tgt, "-L", self.log(), "-q", "-z3000", check=0)
        restored = self.read("tgt")
        for b in range(40):
            piece = slice(b * 1024, (b + 1) * 1024)
            self.assertEqual(restored[piece], source[piece] if used[b] else prefill[piece], b)
        first_used = 4160 + 40 + 8
        self.assertEqual(run("quorvalin.chkimg", "-s", self.write("later", corrupt(image, first_used + 5)),
                             "-L", self.log())[0], 0)
        code, _, err = run("quorvalin.chkimg", "-s", self.write("first", corrupt(image, first_used)), "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("checksum error, block_id=0...\n ", err)

    def test_bitmap_count_unlike_the_header_is_refused_only_when_asked(self):
        # The bitmap places the blocks; a header count unlike it stops the
        # run only at debug level 2 or more, and -F goes on there too.
        source = random.Random(21).randbytes(8 * 512)
        used = [True] * 6 + [False] * 2
        image = bytearray(qv_image.v1_image(source, used, 512))
        struct.pack_into("<Q", image, 56, 7)
        img = self.write("img", bytes(image))
        refusal = "The Used Block count is different. (bitmap 6 != file system 7)\n"
        for options, status in ((["-d0"], 0), (["-d1"], 0), (["-d2"], 1), (["-d2", "-F"], 0)):
            with self.subTest(options=options):
                prefill = random.Random(22).randbytes(len(source))
                self.write("tgt", prefill)
                code, _, err = run("quorvalin.restore", "-s", img, "-O", self.path("tgt"), "-L", self.log(), "-q",
                                   *options)
                self.assertEqual(code, status, err)
                self.assertEqual(refusal in err, "-d2" in options, err)
                if status == 0:
                    self.assertEqual(self.read("tgt"), source[:6 * 512] + prefill[6 * 512:])
        self.assertEqual(run("quorvalin.chkimg", "-s", img, "-L", self.log())[0], 0)


class Streams(WorkDirTest):
    def test_pipe_from_clone_to_restore_on_standard_output(self):
        rng = random.Random(14)
        data, used = qvtest_filesystem(rng, 1024, 150, tail=512)
        src = self.write("src", data)
        clone = subprocess.Popen([program("quorvalin.qvtest"), "-c", "-s", src, "-o", "-", "-L", self.log("c.log"),
                                  "-q", "-a", "2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        restore = subprocess.run([program("quorvalin.restore"), "-s", "-", "-o", "-", "-L", self.log("r.log"), "-q",
                                  "-E", "4096"], stdin=clone.stdout, capture_output=True)
        clone.stdout.close()
        self.assertEqual(clone.wait(), 0)
        self.assertEqual(restore.returncode, 0, restore.stderr)
        out = restore.stdout
        # The offset in zeros, then the whole device: used blocks in place,
        # zeros elsewhere, the used last block cut at the device size.
        self.assertEqual(len(out), 4096 + len(data))
        self.assertEqual(out[:4096], bytes(4096))
        for b, u in enumerate(used):
            piece = slice(b * 1024, min((b + 1) * 1024, len(data)))
            want = data[piece] if u else bytes(piece.stop - piece.start)
            self.assertEqual(out[4096:][piece], want, b)

    def test_raw_file_restore_keeps_device_size_and_offset(self):
        rng = random.Random(15)
        data, used = qvtest_filesystem(rng, 1024, 64)
        used[-1] = False
        data = bytearray(data)
        data[32 + 7] &= 0x7F  # clear the last block's bit in block 0
        src = self.write("src", bytes(data))
        run("quorvalin.qvtest", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        run("quorvalin.restore", "-s", self.path("img"), "-o", self.path("raw"), "-W", "-E", "2048",
            "-L", self.log(), "-q", check=0)
        restored = self.read("raw")
        self.assertEqual(len(restored), 2048 + len(data))
        self.assertEqual(oct(os.stat(self.path("raw")).st_mode & 0o777), "0o600")
        for b, u in enumerate(used):
            if u:
                self.assertEqual(restored[2048 + b * 1024:2048 + (b + 1) * 1024], data[b * 1024:(b + 1) * 1024])


    def test_missing_target_is_refused_before_it_is_created(self):
        # Without -W a new file could not pass the size check: the run stops
        # before making it. -C creates it (mode 0400), -W as an image file.
        source = random.Random(25).randbytes(16 * 512)
        img = self.write("img", qv_image.v2_image(source, [True] * 16, 512, 0x20, 4, True, VERSION))
        new = self.path("new")
        code, _, err = run("quorvalin.restore", "-s", img, "-o", new, "-L", self.log(), "-q")
        self.assertEqual(code, 1, err)
        self.assertIn("The target (%s) does not exist, so it cannot hold the image: restore onto a device or an "
                      "existing file, or give -W to create a raw file.\n" % new, err)
        self.assertFalse(os.path.exists(new))
        for option, mode in (("-C", 0o400), ("-W", 0o600)):
            with self.subTest(option=option):
                target = new + option
                run("quorvalin.restore", "-s", img, "-o", target, option, "-L", self.log(), "-q", check=0)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), mode)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), source)

    def test_output_cut_short_at_the_end_is_a_failure(self):
        # The used blocks fit under the file size limit; the zeros after them
        # (restore to standard output) or the truncation to the device size
        # (-W) do not, and the run must not end as a success.
        rng = random.Random(18)
        data, used = qvtest_filesystem(rng, 1024, 64)
        data = bytearray(data)
        for b in range(40, 64):
            data[32 + b // 8] &= ~(1 << (b % 8))
        run("quorvalin.qvtest", "-c", "-s", self.write("src", bytes(data)), "-o", self.path("img"),
            "-L", self.log(), "-q", check=0)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (48 * 1024, 48 * 1024))

        with open(self.path("stream"), "wb") as out:
            proc = subprocess.run([program("quorvalin.restore"), "-s", self.path("img"), "-o", "-", "-q",
                                   "-L", self.log("s.log")], stdout=out, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=limited)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("target seek ERROR:File too large\n", proc.stderr)
        self.assertNotIn("Cloned successfully.", proc.stderr)
        proc = subprocess.run([program("quorvalin.restore"), "-s", self.path("img"), "-o", self.path("raw"), "-W",
                               "-q", "-L", self.log("w.log")], capture_output=True, text=True, preexec_fn=limited)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("ftruncate ERROR:File too large\n", proc.stderr)
        self.assertNotIn("Cloned successfully.", proc.stderr)


class Compression(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.source = random.Random(16).randbytes(300 * 512)
        self.src = self.write("src", self.source)

    def clone(self, command, target, *extra):
        return run("quorvalin.raw", "-c", "-s", self.src, "-x", command, "-o", target, "-L", self.log(), "-q", *extra)

    def test_compressed_image_equals_the_plain_image(self):
        code, _, err = self.clone("gzip", self.path("img.gz"))
        self.assertEqual(code, 0, err)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("img.gz")).st_mode), 0o600)
        with gzip.open(self.path("img.gz")) as f:
            image = f.read()
        self.assertEqual(image, qv_image.v2_image(self.source, [True] * 300, 512, 0x20, 2048, True, VERSION))
        # An existing target is not replaced without -O; with it, it is.
        code, _, err = self.clone("gzip", self.path("img.gz"))
        self.assertEqual(code, 1)
        self.assertIn("already exists", err)
        self.assertEqual(self.clone("gzip", self.path("img.gz"), "-O", self.path("img.gz"))[0], 0)

    def test_command_failures_are_fatal(self):
        bindir = self.path("bin")
        os.mkdir(bindir)
        failing = os.path.join(bindir, "fails")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\nexit 3\n")
        os.chmod(failing, 0o755)
        spaced = os.path.join(bindir, "gz ip")
        with open(spaced, "w") as f:
            f.write("#!/bin/sh\nexec gzip\n")
        os.chmod(spaced, 0o755)
        env_path = bindir + ":" + os.environ["PATH"]
        cases = [("fails", "exit status 3"),
                 ("no-such-compressor", "no-such-compressor: No such file or directory\nclone: popen (no-such-compressor >"),
                 ("gzip -9", "gzip -9: no such program: the compression command is one program name, run without a "
                  "shell and without arguments (name a script that runs the command line instead)\n"
                  "clone: popen (gzip -9 >")]

        def attempt(case):
            command, _ = case
            target = self.path("out-" + command.replace(" ", "_"))
            proc = subprocess.run([program("quorvalin.raw"), "-c", "-s", self.src, "-x", command, "-o", target,
                                   "-L", self.path("log-" + command.replace(" ", "_")), "-q"],
                                  capture_output=True, text=True, env=dict(os.environ, PATH=env_path))
            return proc.returncode, proc.stderr

        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(attempt, cases))
        for (command, text), (code, err) in zip(cases, results):
            with self.subTest(command=command):
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertNotIn("Cloned successfully.", err)
                self.assertNotIn("successfully cloned", err)
                if command != "fails":  # a command that never started leaves no file behind
                    self.assertFalse(os.path.exists(self.path("out-" + command.replace(" ", "_"))))
        # A command that ends while the image still flows into it: the writes
        # meet a closed pipe, and how the command ended is the reason given.
        # The image is larger than the pipe holds.
        big = self.write("big", random.Random(23).randbytes(4 << 20))
        for name, body, text in (("exits", "exit 5", "exit status 5"), ("killed", "kill -9 $$", "killed by signal 9")):
            with self.subTest(command=name):
                with open(os.path.join(bindir, name), "w") as f:
                    f.write("#!/bin/sh\nhead -c 1000 >/dev/null\n%s\n" % body)
                os.chmod(os.path.join(bindir, name), 0o755)
                proc = subprocess.run([program("quorvalin.raw"), "-c", "-s", big, "-x", name, "-o", self.path(name),
                                       "-L", self.path("log-" + name), "-q"], capture_output=True, text=True,
                                      env=dict(os.environ, PATH=env_path))
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("clone: compression command (%s) ended early: %s\nimage write ERROR:Broken pipe\n"
                              % (name, text), proc.stderr)
        # A program whose name holds a blank is run as that one name.
        proc = subprocess.run([program("quorvalin.raw"), "-c", "-s", self.src, "-x", "gz ip", "-o", self.path("sp"),
                               "-L", self.log(), "-q"], capture_output=True, env=dict(os.environ, PATH=env_path))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with gzip.open(self.path("sp")) as f:
            self.assertEqual(len(f.read()), 110 + 38 + 4 + 300 * 512 + 4)


if __name__ == "__main__":
    unittest.main()
