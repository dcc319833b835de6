"""Loop devices as source and target: clone and restore through them, a
mounted source or target refused, a target too small refused."""
import os
import random
import stat
import subprocess
import unittest

from qvtest_util import WorkDirTest, program, run


def losetup(path):
    return subprocess.run(["losetup", "-f", "--show", path], check=True, capture_output=True, text=True).stdout.strip()


class LoopDevices(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.loops, self.mounts = [], []

    def tearDown(self):
        for m in self.mounts:
            subprocess.run(["umount", m], capture_output=True)
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        super().tearDown()

    def loop(self, name, data):
        dev = losetup(self.write(name, data))
        self.loops.append(dev)
        return dev

    def test_clone_from_and_restore_to_loop_devices(self):
        rng = random.Random(21)
        source = rng.randbytes(8 << 20)
        src = self.loop("src", source)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", "-a", "3", check=0)
        tgt = self.loop("tgt", rng.randbytes(8 << 20))
        run("quorvalin.restore", "-s", self.path("img"), "-o", tgt, "-L", self.log(), "-q", check=0)
        with open(tgt, "rb") as f:
            self.assertTrue(f.read() == source)
        # Device to device between the two, with an offset on a larger target.
        big = self.loop("big", rng.randbytes(9 << 20))
        run("quorvalin.raw", "-b", "-s", src, "-o", big, "-E", "1048576", "-L", self.log(), "-q", check=0)
        with open(big, "rb") as f:
            self.assertTrue(f.read()[1 << 20:] == source)

    def test_direct_io_on_every_road(self):
        # Large enough that the image stream's pages are dropped more than once.
        rng = random.Random(23)
        source = rng.randbytes(160 << 20)
        src = self.loop("src", source)
        direct = ("--read-direct-io", "--write-direct-io")
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("plain"), "-L", self.log(), "-q", check=0)
        run("quorvalin.raw", "-c", *direct, "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        with open(self.path("plain"), "rb") as a, open(self.path("img"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "direct I/O changed the image")
        for road in ("restore", "device", "dd"):
            tgt = self.loop("tgt-" + road, rng.randbytes(160 << 20))
            if road == "restore":
                argv = ("quorvalin.restore", "-s", self.path("img"))
            elif road == "device":
                argv = ("quorvalin.raw", "-b", "-s", src)
            else:
                argv = ("quorvalin.dd", "-s", src)
            run(*argv, *direct, "-o", tgt, "-L", self.log(), "-q", check=0)
            with open(tgt, "rb") as f:
                self.assertTrue(f.read() == source, road)

    def test_mounted_devices_and_small_targets_are_refused(self):
        fs = self.loop("fs", bytes(16 << 20))
        subprocess.run(["mkfs.ext4", "-q", "-F", fs], check=True)
        mnt = self.path("mnt")
        os.mkdir(mnt)
        subprocess.run(["mount", "-o", "ro", fs, mnt], check=True)
        self.mounts.append(mnt)
        code, _, err = run("quorvalin.raw", "-c", "-s", fs, "-o", self.path("img"), "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("device (%s) is mounted at %s\n" % (fs, mnt), err)
        self.assertIn("error exit\n", err)
        self.assertFalse(os.path.exists(self.path("img")))

        self.write("src", random.Random(22).randbytes(8 << 20))
        run("quorvalin.raw", "-c", "-s", self.path("src"), "-o", self.path("img8"), "-L", self.log(), "-q", check=0)
        code, _, err = run("quorvalin.restore", "-s", self.path("img8"), "-o", fs, "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("device (%s) is mounted at %s\n" % (fs, mnt), err)
        small = self.loop("small", bytes(4 << 20))
        code, _, err = run("quorvalin.restore", "-s", self.path("img8"), "-o", small, "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("Target partition size(5 MB) is smaller than source(9 MB). Use option -C to disable size "
                      "checking(Dangerous).\n", err)

    def test_the_source_under_another_name_is_refused(self):
        # Another device node of the source device, and a loop device, which
        # is its backing file under another name: a target, log or status
        # file that is the source (or the source's file, or the file behind
        # the source) is refused before anything is opened for writing.
        rng = random.Random(26)
        source = rng.randbytes(1 << 20)
        src = self.write("src", source)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        image = self.read("img")
        over_src, also_over_src, over_img = self.loop("src", source), losetup(src), losetup(self.path("img"))
        self.loops += [also_over_src, over_img]
        other = self.path("other-node")
        os.mknod(other, 0o600 | stat.S_IFBLK, os.stat(over_src).st_rdev)
        img, new = self.path("img"), self.path("new")
        # (program, arguments, what is refused, its path, the source's path)
        cases = [
            ("quorvalin.raw", ["-c", "-s", over_src, "-O", other], "target", other, over_src),
            ("quorvalin.raw", ["-b", "-s", over_src, "-O", other], "target", other, over_src),
            ("quorvalin.raw", ["-c", "-s", over_src, "-o", new, "-L", other], "log file", other, over_src),
            ("quorvalin.raw", ["-c", "-s", src, "-O", over_src], "target", over_src, src),
            ("quorvalin.raw", ["-c", "-s", over_src, "-O", src], "target", src, over_src),
            ("quorvalin.raw", ["-b", "-s", over_src, "-O", also_over_src], "target", also_over_src, over_src),
            ("quorvalin.dd", ["-s", src, "-O", over_src], "target", over_src, src),
            ("quorvalin.dd", ["-s", over_src, "-O", src], "target", src, over_src),
            ("quorvalin.restore", ["-C", "-s", img, "-O", over_img], "target", over_img, img),
            ("quorvalin.restore", ["-C", "-s", over_img, "-O", img], "target", img, over_img),
            ("quorvalin.raw", ["-c", "-s", src, "-o", new, "-L", over_src], "log file", over_src, src),
            ("quorvalin.chkimg", ["-s", over_img, "-L", img], "log file", img, over_img),
            ("quorvalin.raw", ["-c", "-s", src, "-o", new, "--json-status=" + over_src], "JSON status file",
             over_src, src),
        ]
        for prog, args, what, path, source_path in cases:
            with self.subTest(program=prog, args=args):
                logged = args if "-L" in args else args + ["-L", self.log()]
                code, _, err = run(prog, *logged)
                self.assertEqual(code, 1, err)
                self.assertIn("The %s (%s) is the source (%s): refusing to overwrite it.\n" % (what, path, source_path),
                              err)
                self.assertTrue(self.read("src") == source, "the source file changed")
                self.assertTrue(self.read("img") == image, "the image changed")
                self.assertFalse(os.path.exists(new))
        # The standard streams are compared by what they are open on.
        with open(over_img, "rb") as f:
            code, _, err = run("quorvalin.restore", "-C", "-s", "-", "-O", img, "-L", self.log(), "-q", stdin=f)
        self.assertEqual(code, 1, err)
        self.assertIn("The target (%s) is the source (-): refusing to overwrite it.\n" % img, err)
        with open(over_src, "r+b") as f:
            proc = subprocess.run([program("quorvalin.raw"), "-c", "-s", src, "-O", "-", "-L", self.log(), "-q"],
                                  stdout=f, stderr=subprocess.PIPE, text=True)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("The target (-) is the source (%s): refusing to overwrite it.\n" % src, proc.stderr)
        self.assertTrue(self.read("src") == source, "the source file changed")
        self.assertTrue(self.read("img") == image, "the image changed")
        with open(over_src, "rb") as f:
            self.assertTrue(f.read() == source, "the source device changed")

    def test_target_size_check_counts_the_offset(self):
        # A target exactly as large as the image's device cannot take it
        # after an offset: refused before anything is written.
        rng = random.Random(27)
        source = rng.randbytes(2 << 20)
        src = self.loop("src", source)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        prefill = rng.randbytes(len(source))
        tgt = self.loop("tgt", prefill)
        for argv in (["quorvalin.restore", "-s", self.path("img")], ["quorvalin.raw", "-b", "-s", src]):
            with self.subTest(program=argv[0]):
                code, _, err = run(*argv, "-o", tgt, "-E", "1048576", "-L", self.log(), "-q")
                self.assertEqual(code, 1, err)
                self.assertIn("Target partition size(3 MB) is smaller than source(4 MB). Use option -C to disable "
                              "size checking(Dangerous).\n", err)
                self.assertNotIn("No space left on device", err)
                with open(tgt, "rb") as f:
                    self.assertTrue(f.read() == prefill, "the target was written")

    def test_free_space_check_counts_the_whole_image(self):
        # 2092 blocks in groups of 5 with 4-byte checksums: the image is
        # 1073156 bytes, 4 of them the trailing checksum, which the 262
        # pages of the first disk lack and the 263 of the second hold.
        self.write("src", random.Random(28).randbytes(2092 * 512))
        for pages, status in ((262, 1), (263, 0)):
            with self.subTest(pages=pages):
                disk = self.path("disk%d" % pages)
                os.mkdir(disk)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (pages * 4096), "tmpfs", disk], check=True)
                self.mounts.append(disk)
                img = os.path.join(disk, "img")
                code, _, err = run("quorvalin.raw", "-c", "-s", self.path("src"), "-o", img, "-a", "1", "-k", "5",
                                   "-L", self.log(), "-q")
                self.assertEqual(code, status, err)
                if status:
                    self.assertIn("Destination doesn't have enough free space: 2 MB < 2 MB\n", err)
                else:
                    self.assertEqual(os.path.getsize(img), 1073156)

    def test_free_space_is_measured_where_the_image_goes(self):
        # Device nodes on a 1 MiB in-memory filesystem: its free space says
        # nothing of the room on the devices the nodes name.
        rng = random.Random(25)
        self.write("src", rng.randbytes(4 << 20))
        nodes = self.path("nodes")
        os.mkdir(nodes)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", nodes], check=True)
        self.mounts.append(nodes)

        def node(name, kind, rdev):
            path = os.path.join(nodes, name)
            os.mknod(path, 0o600 | kind, rdev)
            return path

        big = node("big", stat.S_IFBLK, os.stat(self.loop("big", bytes(8 << 20))).st_rdev)
        small = node("small", stat.S_IFBLK, os.stat(self.loop("small", bytes(2 << 20))).st_rdev)
        null = node("null", stat.S_IFCHR, os.makedev(1, 3))
        for target in (big, null):
            with self.subTest(target=target):
                code, _, err = run("quorvalin.raw", "-c", "-s", self.path("src"), "-O", target, "-L", self.log(), "-q")
                self.assertEqual(code, 0, err)
        code, out, err = run("quorvalin.chkimg", "-s", big, "-L", self.log())
        self.assertEqual((code, out), (0, b"Checked successfully.\n"), err)
        code, _, err = run("quorvalin.raw", "-c", "-s", self.path("src"), "-O", small, "-L", self.log(), "-q")
        self.assertEqual(code, 1, err)
        self.assertIn("Destination doesn't have enough free space: 3 MB < 5 MB\n", err)


if __name__ == "__main__":
    unittest.main()
