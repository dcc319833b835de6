"""The JSON status file, the full-screen display and block files with
torrent.info, on slow and fast runs."""
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from qvtest_util import WorkDirTest, program, qvtest_filesystem, run


def listed_runs(listing):
    return [(int(listing[i][8:], 16), int(listing[i + 1][8:], 16)) for i in range(len(listing))
            if listing[i].startswith("offset: ")]


def expected_runs(used, capacity, block_size):
    """Maximal runs of used blocks, each cut into pieces of at most `capacity`."""
    runs, b = [], 0
    while b < len(used):
        if not used[b]:
            b += 1
            continue
        n = 1
        while b + n < len(used) and used[b + n] and n < capacity:
            n += 1
        runs.append((b * block_size, n * block_size))
        b += n
    return runs


def limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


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

    def test_numbers_stay_json_under_a_decimal_comma_locale(self):
        # The messages follow the locale; the document's numbers must not.
        locales = self.path("locales")
        os.mkdir(locales)
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                              capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot build a de_DE locale")
        src = self.write("src", random.Random(48).randbytes(64 * 512))
        status = self.path("status.json")
        env = dict(os.environ, LOCPATH=locales, LC_ALL="de_DE.UTF-8")
        proc = subprocess.run([program("quorvalin.raw"), "-c", "-s", src, "-o", self.path("img"), "-L", self.log(),
                               "-q", "--json-status=" + status], env=env, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(status) as f:
            progress = json.load(f)["quorvalin"]["progress"]
        self.assertEqual((progress["data_percent"], progress["total_percent"]), (100.0, 100.0))


class Quiet(WorkDirTest):
    def test_quiet_runs_draw_no_progress_line(self):
        # Neither the module's bitmap pass nor the copy draws under -q; the
        # end of each pass is still logged.
        data, _ = qvtest_filesystem(random.Random(52), 1024, 300)
        src = self.write("src", data)
        img = self.path("img")
        runs = [("quorvalin.qvtest", ["-c", "-s", src, "-o", img]),
                ("quorvalin.qvtest", ["-b", "-s", src, "-O", self.path("copy"), "-C"]),
                ("quorvalin.restore", ["-s", img, "-O", self.path("copy"), "-C"]),
                ("quorvalin.dd", ["-s", src, "-O", self.path("dd")])]
        for i, (prog, args) in enumerate(runs):
            with self.subTest(program=prog, args=args):
                log = self.log("q%d.log" % i)
                code, _, err = run(prog, *args, "-q", "-L", log)
                self.assertEqual(code, 0, err)
                self.assertNotIn("Elapsed", err)
                self.assertNotIn("Total Time", err)
                self.assertNotIn("\r", err)
                with open(log) as f:
                    self.assertIn("100.00% completed!", f.read())


class FatalDuringCopy(WorkDirTest):
    def test_progress_stops_before_the_fatal_lines(self):
        # The text display draws every second; the target cannot grow past
        # 2 MiB, so the copy fails half-way. From the fatal line on (through
        # the pause before the fail line) nothing draws over the messages,
        # and the status file says the run failed.
        data = random.Random(50).randbytes(4 << 20)
        status = self.path("status.json")
        proc = subprocess.Popen([program("quorvalin.dd"), "-s", "-", "-O", self.path("tgt"), "-S", str(len(data)),
                                 "-L", self.log(), "-f", "1", "-z", "65536", "--json-status=" + status],
                                stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit_file_size(2 << 20))

        def feed():
            try:
                feed_slowly(proc, data, 3)
            except BrokenPipeError:
                try:
                    proc.stdin.close()
                except BrokenPipeError:
                    pass

        writer = threading.Thread(target=feed)
        writer.start()
        with proc.stderr:
            err = proc.stderr.read().decode(errors="replace")
        proc.wait()
        writer.join()
        self.assertEqual(proc.returncode, 1, err)
        fatal = err.index("write block 4096 ERROR:File too large\n")
        self.assertIn("Elapsed: ", err[:fatal])
        # The cursor rested on the first of the two progress lines: both stay.
        self.assertTrue(err[:fatal].endswith("\x1b[A\r\n\n"), err[fatal - 200:fatal])
        self.assertNotIn("Elapsed", err[fatal:])
        self.assertNotIn("\r", err[fatal:])
        self.assertTrue(err.endswith("Quorvalin fail, please check %s !\n" % self.log()), err)
        with open(status) as f:
            job = json.load(f)["quorvalin"]
        self.assertEqual((job["state"], job["action"]), ("failed", "dd"))
        self.assertFalse(os.path.exists(status + ".tmp"))

    def test_status_says_failed_whenever_the_run_dies(self):
        # Before the copy (a damaged image header), and after the "done"
        # document (a compression command that fails at its end).
        src = self.write("src", random.Random(51).randbytes(64 * 512))
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        image = bytearray(self.read("img"))
        image[60] ^= 1
        self.write("bad", bytes(image))
        failing = self.write("fails", b"#!/bin/sh\ncat >/dev/null\nexit 3\n")
        os.chmod(failing, 0o755)
        for name, argv in (("damaged header", ["quorvalin.restore", "-s", self.path("bad"), "-o", self.path("out")]),
                           ("failed command", ["quorvalin.raw", "-c", "-s", src, "-x", failing, "-o", self.path("z")])):
            with self.subTest(case=name):
                status = self.path("status.json")
                code, _, err = run(argv[0], *argv[1:], "-L", self.log(), "-q", "--json-status=" + status)
                self.assertEqual(code, 1, err)
                with open(status) as f:
                    self.assertEqual(json.load(f)["quorvalin"]["state"], "failed")
                os.unlink(status)


class Signals(WorkDirTest):
    def test_run_ended_by_a_signal_says_failed(self):
        # The copy waits on a slow standard input; SIGINT or SIGTERM ends it
        # as the signal would (status 130 or 143 to a shell), and the status
        # file, which said "running", says "failed". Ignored at start, a
        # signal stays ignored.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                status = self.path("status-%d.json" % sig)
                self.write("tgt", bytes(1 << 20))
                proc = subprocess.Popen([program("quorvalin.dd"), "-s", "-", "-O", self.path("tgt"), "-S",
                                         str(1 << 20), "-L", self.log(), "-q", "-f", "1", "--json-status=" + status],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                proc.stdin.write(bytes(65536))
                proc.stdin.flush()
                state = None
                for _ in range(200):
                    time.sleep(0.05)
                    if os.path.exists(status):
                        with open(status) as f:
                            state = json.load(f)["quorvalin"]["state"]
                        if state == "running":
                            break
                self.assertEqual(state, "running")
                proc.send_signal(sig)
                err = proc.communicate(timeout=60)[1].decode(errors="replace")
                self.assertEqual(proc.returncode, -sig, err)
                with open(status) as f:
                    self.assertEqual(json.load(f)["quorvalin"]["state"], "failed")
                self.assertNotIn("Cloned successfully", err)
        status = self.path("status-ignored.json")
        proc = subprocess.Popen([program("quorvalin.dd"), "-s", "-", "-O", self.path("tgt"), "-S", "65536", "-L",
                                 self.log(), "-q", "--json-status=" + status], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        err = proc.communicate(input=bytes(65536), timeout=60)[1].decode(errors="replace")
        self.assertEqual(proc.returncode, 0, err)
        with open(status) as f:
            self.assertEqual(json.load(f)["quorvalin"]["state"], "done")


class FullScreenWithoutTerminal(WorkDirTest):
    def test_redirected_error_stream_gets_the_text_display(self):
        # No terminal behind standard error: the run uses the text display
        # and leaves what the file already held (appending, not truncating).
        src = self.write("src", random.Random(49).randbytes(64 * 512))
        err_path = self.write("errors", b"earlier line\n")
        with open(err_path, "ab") as err:
            code = subprocess.run([program("quorvalin.dd"), "-s", src, "-O", self.path("tgt"), "-N", "-L",
                                   self.log()], env=dict(os.environ, TERM="xterm"), stderr=err,
                                  stdout=subprocess.DEVNULL).returncode
        self.assertEqual(code, 0)
        text = self.read("errors")
        self.assertTrue(text.startswith(b"earlier line\nQuorvalin v"), text[:200])
        self.assertIn(b"Cloned successfully.\n", text)
        self.assertIn(b"Elapsed: ", text)
        self.assertNotIn(b"\x1b[?1049h", text)  # no full screen was started
        self.assertEqual(self.read("tgt"), self.read("src"))


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class FullScreen(WorkDirTest):
    def run_in_terminal(self, columns, lines, ready):
        """The screen of a slow copy in a terminal of that size, as soon as
        `ready(screen)` holds (the last one seen after 30 s): a loaded
        machine draws late, so no fixed wait is long enough."""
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
            screen = ""
            for _ in range(150):
                time.sleep(0.2)
                screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                        text=True).stdout
                if ready(screen):
                    break
            return screen
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)

    def test_fatal_message_the_log_cannot_keep_stays_on_the_terminal(self):
        # The message goes to the display's log window, which the exit
        # closes; the log is on a full disk: the message is printed on the
        # terminal once the display is gone, before the fail line.
        session = "qvfull%d" % os.getpid()
        missing = self.path("missing")
        command = "%s -s %s -O %s -S 4096 -N -L /dev/full; sleep 30" % (program("quorvalin.dd"), missing,
                                                                         self.path("tgt"))
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", "30", command], check=True)
        try:
            screen = ""
            for _ in range(100):
                time.sleep(0.2)
                screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                        text=True).stdout
                if "Quorvalin fail" in screen:
                    break
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
        self.assertIn("restore: open %s error\nQuorvalin fail, please check /dev/full !" % missing, screen)

    def test_display_and_fallback(self):
        screen = self.run_in_terminal(80, 24, lambda text: "Total Block Process:" in text)
        self.assertIn(" Quorvalin ", screen)
        self.assertIn("Data Block Process:", screen)
        self.assertIn("Total Block Process:", screen)
        # The fallback pauses 3 seconds while the failed screen closes, then
        # draws text lines.
        screen = self.run_in_terminal(61, 24, lambda text: "Elapsed:" in text)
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
        _, _, err = run("quorvalin.raw", "-c", "-T", "-s", src, "-o", self.path("out"), "-L", self.log(), "-q",
                        check=0)
        # No target descriptor, but the run syncs like any other: before and after the fix-up step.
        self.assertEqual(err.count("Syncing... OK!\n"), 2, err)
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

    def test_runs_stay_whole_across_read_buffers(self):
        # Runs whose sizes do not divide the reader's buffers must still be
        # listed (and named) whole: one entry per run of at most -z bytes.
        rng = random.Random(46)
        fs_data, used = qvtest_filesystem(rng, 4096, 2000)
        dd_data = rng.randbytes(6 << 20)
        cases = [("quorvalin.qvtest", "-c", fs_data, "-z65536", expected_runs(used, 16, 4096)),
                 ("quorvalin.dd", None, dd_data, "-z1536000", expected_runs([True] * (len(dd_data) // 512), 3000, 512))]
        for prog, mode, data, zopt, want in cases:
            with self.subTest(program=prog):
                src = self.write("src", data)
                out = self.path("out-" + prog)
                args = ([mode] if mode else []) + ["-t", "-s", src, "-o", out, "-L", self.log(), "-q", zopt]
                run(prog, *args, check=0)
                with open(os.path.join(out, "torrent.info")) as f:
                    listing = f.read().splitlines()
                self.assertEqual(listed_runs(listing), want)
                stream = b"".join(data[o:o + n] for o, n in want)
                self.assertEqual([line[6:] for line in listing if line.startswith("sha1: ")],
                                 [hashlib.sha1(stream).hexdigest()])

    def test_block_files_that_cannot_be_written(self):
        # A file-size limit makes the first block file fail part-way.
        source = random.Random(47).randbytes(600 * 512)
        src = self.write("src", source)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        cases = [("quorvalin.raw", ["-c", "-s", src], 1, "read(307200) and write(-1) different\n"),
                 ("quorvalin.restore", ["-s", self.path("img")], 1, "write block 0 ERROR:File too large\n"),
                 ("quorvalin.restore", ["-w", "-s", self.path("img")], 0, "skip write block 0 error:File too large\n"),
                 ("quorvalin.dd", ["-s", src], 1, "read and write different\n")]
        procs = [subprocess.Popen([program(prog), *args, "-T", "-o", self.path("out%d" % i), "-L", self.log("l%d" % i),
                                   "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=limit_file_size(65536)) for i, (prog, args, _, _) in enumerate(cases)]
        for (prog, args, status, text), proc in zip(cases, procs):
            with self.subTest(program=prog, args=args):
                err = proc.communicate(timeout=120)[1]
                self.assertEqual(proc.returncode, status, err)
                self.assertIn(text, err)

    def test_reasons_of_failures_are_named(self):
        # A directory that cannot be made says why, and so does a full disk
        # (here: a filesystem without free inodes, so the third file cannot
        # be created) on every road that writes block files.
        source = random.Random(51).randbytes(3 << 20)
        src = self.write("src", source)
        code, _, err = run("quorvalin.raw", "-c", "-T", "-s", src, "-o", self.path("missing/out"), "-L", self.log())
        self.assertEqual(code, 1)
        self.assertIn("mkdir %s error(2): No such file or directory\n" % self.path("missing/out"), err)
        run("quorvalin.raw", "-c", "-s", src, "-o", self.path("img"), "-L", self.log(), "-q", check=0)
        no_space = "write block file 00000000000000000000000000100000 ERROR:No space left on device\n"
        cases = [("quorvalin.raw", ["-c", "-C", "-s", src], no_space + "read(1048576) and write(-1) different\n"),
                 ("quorvalin.restore", ["-s", self.path("img")], "write block 2048 ERROR:No space left on device\n"),
                 ("quorvalin.dd", ["-C", "-s", src], no_space + "read and write different\n")]
        for i, (prog, args, text) in enumerate(cases):
            with self.subTest(program=prog):
                disk = self.path("disk%d" % i)
                os.mkdir(disk)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,nr_inodes=4", "tmpfs", disk], check=True)
                try:
                    code, _, err = run(prog, *args, "-T", "-o", os.path.join(disk, "out"), "-L", self.log("l%d" % i),
                                       "-q")
                finally:
                    subprocess.run(["umount", disk], check=True)
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)

    def test_listing_that_cannot_be_created_is_fatal(self):
        src = self.write("src", random.Random(45).randbytes(64 * 512))
        victim = self.write("victim", b"keep me")
        # -t reuses an existing directory: a link planted there is not followed.
        cases = [("a directory", lambda p: os.makedirs(p), "Is a directory"),
                 ("a planted link", lambda p: os.symlink(victim, p), "Too many levels of symbolic links")]
        for i, (name, plant, text) in enumerate(cases):
            with self.subTest(case=name):
                out = self.path("out%d" % i)
                os.mkdir(out)
                plant(os.path.join(out, "torrent.info"))
                code, _, err = run("quorvalin.raw", "-c", "-t", "-s", src, "-o", out, "-L", self.log())
                self.assertEqual(code, 1)
                self.assertIn("open %s/torrent.info error: %s\n" % (out, text), err)
        self.assertEqual(self.read("victim"), b"keep me")


if __name__ == "__main__":
    unittest.main()
