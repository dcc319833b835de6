"""The JSON status file, the full-screen display and block files with
torrent.info, on slow and fast runs."""
import hashlib
import json
import os
import random
import shutil
import subprocess
import threading
import time
import unittest

from qvtest_util import WorkDirTest, program, qvtest_filesystem, run


def feed_slowly(proc, data, seconds):
    """Writes data to a process's standard input over about `seconds`."""
    pieces = 20
    step = len(data) // pieces
    for i in range(pieces):
        proc.stdin.write(data[i * step:(i + 1) * step if i < pieces - 1 else len(data)])
        proc.stdin.flush()
        time.sleep(seconds / pieces)
    proc.stdin.close()


class JsonStatus(WorkDirTest):
    def test_readers_always_find_a_complete_document(self):
        data = random.Random(41).randbytes(4 << 20)
        status = self.path("status.json")
        self.write("tgt", bytes(len(data)))
        proc = subprocess.Popen([program("quorvalin.dd"), "-s", "-", "-O", self.path("tgt"), "-S", str(len(data)),
                                 "-L", self.log(), "-q", "-f", "1", "-z", "65536", "--json-status=" + status],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        writer = threading.Thread(target=feed_slowly, args=(proc, data, 3))
        writer.start()
        states = []
        while proc.poll() is None:
            if os.path.exists(status):
                with open(status) as f:
                    doc = json.load(f)  # must parse at every moment
                states.append(doc["quorvalin"]["state"])
            time.sleep(0.05)
        writer.join()
        self.assertEqual(proc.returncode, 0)
        with open(status) as f:
            final = json.load(f)
        self.assertIn("running", states)
        job = final["quorvalin"]
        self.assertEqual((job["state"], job["action"], job["filesystem"]), ("done", "dd", "raw"))
        self.assertEqual(job["progress"]["copied_blocks"], len(data) // 512)
        self.assertEqual(job["progress"]["data_percent"], 100.0)
        self.assertEqual(job["device_size"], {"blocks": len(data) // 512, "bytes": len(data)})
        self.assertFalse(os.path.exists(status + ".tmp"))

    def test_escaping_actions_and_a_planted_link(self):
        data, _ = qvtest_filesystem(random.Random(42), 1024, 64)
        src = self.write('sr"c\tx', data)
        status = self.path("status.json")
        victim = self.write("victim", b"keep me")
        os.symlink(victim, status + ".tmp")
        run("quorvalin.qvtest", "-b", "-s", src, "-O", self.path("tgt"), "-C", "-L", self.log(), "-q",
            "--json-status=" + status, check=0)
        with open(status) as f:
            text = f.read()
        self.assertIn('sr\\"c\\tx', text)
        self.assertEqual(json.loads(text)["quorvalin"]["action"], "dev-to-dev")
        self.assertEqual(self.read("victim"), b"keep me")
        run("quorvalin.qvtest", "-c", "-s", src, "-O", self.path("img"), "-L", self.log(), "-q", check=0)
        run("quorvalin.chkimg", "-s", self.path("img"), "-L", self.log(), "--json-status=" + status, check=0)
        with open(status) as f:
            self.assertEqual(json.load(f)["quorvalin"]["action"], "chkimg")

    def test_unwritable_status_is_reported_once_and_the_run_completes(self):
        data, _ = qvtest_filesystem(random.Random(43), 1024, 64)
        src = self.write("src", data)
        code, _, err = run("quorvalin.qvtest", "-c", "-s", src, "-O", self.path("img"), "-L", self.log(), "-q",
                           "--json-status=" + self.path("missing-dir/status.json"))
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("json_status: cannot open"), 1)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class FullScreen(WorkDirTest):
    def run_in_terminal(self, columns, lines, wait):
        session = "qv%d" % os.getpid()
        data = random.Random(44).randbytes(2 << 20)
        self.write("src", data)
        self.write("tgt", bytes(len(data)))
        command = ("(sleep 0.3; head -c 1048576 %s; sleep 3; tail -c 1048576 %s) | %s -s - -O %s -S %d -N -f 1 "
                   "-z 65536 -L %s; sleep 30") % (self.path("src"), self.path("src"), program("quorvalin.dd"),
                                                   self.path("tgt"), len(data), self.log())
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", str(columns), "-y", str(lines), command],
                       check=True)
        try:
            time.sleep(wait)
            return subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                  text=True).stdout
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)

    def test_display_and_fallback(self):
        screen = self.run_in_terminal(80, 24, 2.3)
        self.assertIn(" Quorvalin ", screen)
        self.assertIn("Data Block Process:", screen)
        self.assertIn("Total Block Process:", screen)
        # The fallback pauses 3 seconds while the failed screen closes.
        screen = self.run_in_terminal(61, 24, 5.5)
        self.assertNotIn("Data Block Process:", screen)
        self.assertIn("Elapsed:", screen)
        with open(self.log()) as f:
            self.assertIn("Terminal width(61) or height(24) too small\n", f.read())


class BlockFiles(WorkDirTest):
    def test_block_files_and_torrent_listing(self):
        size = 17 << 20
        src = self.path("src")
        with open(src, "wb") as f:  # sparse apart from a few marks
            f.truncate(size)
            for pos in (0, 5 << 20, size - 4096):
                f.seek(pos)
                f.write(random.Random(pos).randbytes(4096))
        with open(src, "rb") as f:
            data = f.read()
        run("quorvalin.raw", "-c", "-T", "-s", src, "-o", self.path("out"), "-L", self.log(), "-q", check=0)
        with open(self.path("out/torrent.info")) as f:
            listing = f.read().splitlines()
        self.assertEqual(listing[:2], ["block_size: 512", "blocks_total: %d" % (size // 512)])
        runs = [(int(listing[i][8:], 16), int(listing[i + 1][8:], 16)) for i in range(len(listing))
                if listing[i].startswith("offset: ")]
        self.assertEqual(sum(length for _, length in runs), size)
        self.assertEqual(runs[0], (0, 1 << 20))
        for offset, length in runs:
            name = self.path("out/%032x" % offset)
            self.assertEqual(os.stat(name).st_mode & 0o777, 0o400)
            with open(name, "rb") as f:
                self.assertEqual(f.read(), data[offset:offset + length])
        sums = [line[6:] for line in listing if line.startswith("sha1: ")]
        self.assertEqual(sums, [hashlib.sha1(data[:16 << 20]).hexdigest(), hashlib.sha1(data[16 << 20:]).hexdigest()])
        # The piece line of a full piece follows the run that starts the next piece.
        self.assertLess(listing.index("offset: %032x" % (16 << 20)), listing.index("sha1: " + sums[0]))

        run("quorvalin.raw", "-c", "-t", "-s", src, "-o", self.path("only"), "-L", self.log(), "-q", check=0)
        self.assertEqual(os.listdir(self.path("only")), ["torrent.info"])
        with open(self.path("only/torrent.info")) as f:
            self.assertEqual(f.read().splitlines(), listing)

    def test_listing_that_cannot_be_created_is_fatal(self):
        src = self.write("src", random.Random(45).randbytes(64 * 512))
        os.makedirs(self.path("out/torrent.info"))
        code, _, err = run("quorvalin.raw", "-c", "-t", "-s", src, "-o", self.path("out"), "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("open %s/torrent.info error: Is a directory\n" % self.path("out"), err)


if __name__ == "__main__":
    unittest.main()
