"""Command lines of the imaging, dd, restore, check and information
programs: refusals with their exact texts and exit statuses, usage, version
and the options that are accepted or only warned about."""
import os
import random
import unittest

from qvtest_util import WorkDirTest, run

R, DD, RESTORE, CHK, INFO = "quorvalin.raw", "quorvalin.dd", "quorvalin.restore", "quorvalin.chkimg", "quorvalin.info"

# (program, arguments, exit status, text that stderr must contain)
REFUSALS = [
    (R, [], 1, "Usage: quorvalin.raw [OPTIONS]"),
    (R, ["-h"], 1, "    -h,  --help             Display this help\n"),
    (R, ["-s", "x"], 1, "Usage: quorvalin.raw"),  # no mode
    (R, ["-c"], 1, "There is no image name. Use --help get more info.\n"),
    (R, ["-r", "-b"], 1, "There is no image name."),
    (R, ["-c", "-o", "img"], 1, "Quorvalin can't clone from stdin.\nFor help, type: quorvalin.raw -h\n"),
    (R, ["-D", "-o", "map"], 1, "Quorvalin can't make domain log from stdin."),
    (R, ["-c", "-s", "a", "-o", "b", "-z", "511"], 1, "Too small or bad buffer size. Use --help get more info.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-E", "-1"], 1, "Too small or bad offset. Use --help get more info.\n"),
    (R, ["-D", "-s", "a", "-o", "b", "--offset_domain=0x8000000000000000"], 1,
     "Too small or bad offset of domain file."),
    (R, ["-c", "-s", "a", "-o", "b", "-a", "0", "-k", "8"], 1,
     "No checksum mode specified with blocks_per_checksum\nUse --help to get more info.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-a", "0", "-K"], 1, "No checksum mode specified with reseed_checksum\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-a", "4"], 1, "Unknown checksum mode '4'.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-a", "-1"], 1, "Unknown checksum mode '18446744073709551615'.\n"),
    # Values that spell no number, or one the option cannot hold, are refused by name.
    (R, ["-c", "-s", "a", "-o", "b", "-kx"], 1, "Option -k: 'x' is not a number. Use --help get more info.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-k4294967296"], 1,
     "Option -k: 4294967296 is out of range (0 to 4294967295). Use --help get more info.\n"),
    (R, ["-D", "-s", "a", "-o", "b", "--offset_domain=abc"], 1, "Option --offset_domain: 'abc' is not a number."),
    (R, ["-D", "-s", "a", "-o", "b", "--offset_domain=0x1g"], 1, "Option --offset_domain: '0x1g' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "-z", "12k"], 1, "Option -z: '12k' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "-z", "-1"], 1, "Option -z: -1 is out of range"),
    (R, ["-c", "-s", "a", "-o", "b", "-z", "4294967807"], 1, "Too small or bad buffer size."),  # modulo 2^32: 511
    (R, ["-c", "-s", "a", "-o", "b", "-dx"], 1, "Option -d: 'x' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "-d-1"], 1, "Option -d: -1 is out of range (0 to 2147483647)."),
    (R, ["-c", "-s", "a", "-o", "b", "-f", "2s"], 1, "Option -f: '2s' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "-E", "1M"], 1, "Option -E: '1M' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "-E", "99999999999999999999"], 1, "Option -E: 99999999999999999999 is out of "
     "range"),
    (R, ["-c", "-s", "a", "-o", "b", "-a", "x"], 1, "Option -a: 'x' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "--json-fresh="], 1, "Option --json-fresh: '' is not a number."),
    (DD, ["-s", "a", "-o", "b", "-S", "1G"], 1, "Option -S: '1G' is not a number."),
    (CHK, ["-s", "a", "-z", "x"], 1, "Option -z: 'x' is not a number."),
    (INFO, ["-s", "a", "-dx"], 1, "Option -d: 'x' is not a number."),
    (R, ["-c", "-s", "a", "-o", "b", "extra"], 1, "Unknown option 'extra'.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-d", "2"], 1, "Unknown option '2'.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "--json-status", "f"], 1, "Unknown option 'f'.\n"),
    (R, ["-c", "-s", "a", "-o", "b", "-Y"], 1, "invalid option -- 'Y'"),
    (R, ["-c", "-s"], 1, "requires an argument"),
    (RESTORE, ["-c", "-s", "a"], 1, "Usage: quorvalin.restore [OPTIONS]\n    Restore quorvalin image to a device or standard output.\n"),
    (CHK, ["-o", "x"], 1, "Usage: quorvalin.chkimg [OPTIONS]\n    Check quorvalin image.\n"),
    (DD, ["-R"], 1, "Usage: quorvalin.dd [OPTIONS]"),
    (DD, ["-h"], 1, "    -L,  --logfile FILE     Log FILE\n    -S,  --device-size      Define device size\n"),
    (INFO, ["-h"], 1, "Usage: quorvalin.info [FILE]\nOr: quorvalin.info [OPTIONS]\n"),
    (INFO, ["no-such-image"], 1, "Unknown option 'no-such-image'.\n"),
    (INFO, ["-q"], 1, "Usage: quorvalin.info [FILE]"),  # no source
]


class CommandLine(WorkDirTest):
    def test_refusals(self):
        for program, args, status, text in REFUSALS:
            with self.subTest(program=program, args=args):
                code, out, err = run(program, *args)
                self.assertEqual(code, status)
                self.assertIn(text, err)
                self.assertEqual(out, b"")

    def test_usage_lists_exactly_the_options_of_each_program(self):
        lines = {p: run(p, "-h")[2] for p in (R, DD, RESTORE, CHK)}
        self.assertIn("    -z,  --buffer_size SIZE Read/write buffer size (default: 1048576)\n", lines[R])
        self.assertIn("--compresscmd", lines[R])
        for program in (DD, RESTORE, CHK):
            self.assertNotIn("--compresscmd", lines[program])
            self.assertNotIn("--checksum-mode", lines[program])
        self.assertNotIn("--output", lines[CHK])
        self.assertNotIn("--device-size", lines[RESTORE])
        self.assertEqual(len(lines[CHK].splitlines()), 4 + 17)

    def test_version(self):
        for program in (R, DD, RESTORE, CHK, INFO):
            code, out, err = run(program, "-v")
            self.assertEqual(code, 0)
            self.assertRegex(out.decode(), r"^Quorvalin : v\S+ \(\S+\) \n$")

    def test_device_to_device_drops_checksum_options_first(self):
        # -b clears the checksum options before they are checked, so this
        # reaches the run and fails only on the missing source file.
        code, _, err = run(R, "-b", "-s", self.path("none"), "-o", self.path("t"), "-a", "3", "-k", "8",
                           "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("clone: open %s error" % self.path("none"), err)

    def test_dd_warns_about_checksum_options(self):
        src = self.write("src", bytes(range(256)) * 16)
        code, _, err = run(DD, "-s", src, "-O", self.path("dst"), "-a", "3", "-k", "5", "-K", "-L", self.log(), "-q")
        self.assertEqual(code, 0, err)
        self.assertIn("Warning: checksum-mode option is ignored in DD mode\n", err)
        self.assertIn("Warning: blocks-per-checksum option is ignored in DD mode\n", err)
        self.assertIn("Warning: no-reseed option is ignored in DD mode\n", err)
        self.assertEqual(self.read("dst"), self.read("src"))


class StartUpRefusals(WorkDirTest):
    """What a run would destroy or mix up is refused before anything is
    opened for writing: a standard stream that was closed, and a target,
    log or status file that is the source."""

    def setUp(self):
        super().setUp()
        self.source = random.Random(61).randbytes(64 * 1024)
        self.src = self.write("src", self.source)
        run(R, "-c", "-s", self.src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        self.image = self.read("img")

    def test_closed_streams_and_outputs_that_are_the_source(self):
        src, img = self.src, self.path("img")
        closed_out = "the target \"-\" cannot be written.\n"
        # (program, arguments, descriptors closed at start, text)
        cases = [
            (R, ["-c", "-s", src, "-O", "-"], (1,), "The standard output was closed when quorvalin.raw started: " + closed_out),
            (R, ["-c", "-s", src, "-O", "-", "-x", "cat"], (1,), closed_out),
            (RESTORE, ["-s", img, "-O", "-"], (1,), closed_out),
            (R, ["-b", "-s", src, "-O", "-"], (1,), closed_out),
            (RESTORE, ["-s", "-", "-O", self.path("out")], (0,),
             "The standard input was closed when quorvalin.restore started: the source \"-\" cannot be read.\n"),
            (DD, ["-s", "-", "-O", self.path("out"), "-S", "1024"], (0,), "the source \"-\" cannot be read.\n"),
            (R, ["-c", "-s", src, "-O", src], (), "The target (%s) is the source (%s): refusing to overwrite it.\n"
             % (src, src)),
            (R, ["-c", "-s", src, "-o", self.path("new"), "-L", src], (), "The log file (%s) is the source" % src),
            (R, ["-c", "-s", src, "-o", self.path("new"), "--json-status=" + src], (),
             "The JSON status file (%s) is the source" % src),
            (R, ["-c", "-s", src, "-T", "-O", src], (), "The target (%s) is the source" % src),
            (R, ["-b", "-s", src, "-O", os.path.join(self.work, ".", "src")], (), "The target (%s/./src) is the source"
             % self.work),
            (DD, ["-s", src, "-O", src], (), "The target (%s) is the source" % src),
            (RESTORE, ["-s", img, "-O", img, "-C"], (), "The target (%s) is the source" % img),
            (CHK, ["-s", img, "-L", img], (), "The log file (%s) is the source" % img),
            (INFO, ["-s", img, "-L", img], (), "The log file (%s) is the source" % img),
        ]
        for program, args, closed, text in cases:
            with self.subTest(program=program, args=args, closed=closed):
                logged = args if "-L" in args else args + ["-L", self.log(), "-q"]
                code, out, err = run(program, *logged, closed=closed)
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertEqual(out, b"")
                self.assertEqual(self.read("src"), self.source)
                self.assertEqual(self.read("img"), self.image)
                self.assertFalse(os.path.exists(self.path("new")))

    def test_runs_without_standard_streams(self):
        # The closed descriptors are filled before the log is opened: the
        # image and the log stay apart.
        code, _, err = run(R, "-c", "-s", self.src, "-o", self.path("again"), "-L", self.log(), "-q", closed=(0, 1, 2))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("again"), self.image)
        with open(self.log(), "rb") as f:
            self.assertNotIn(b"quorvalin-image", f.read())


if __name__ == "__main__":
    unittest.main()
