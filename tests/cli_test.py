#!/usr/bin/env python3
"""End-to-end tests of the built sepcheck binary.

usage: cli_test.py PATH-TO-SEPCHECK [unittest arguments...]
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None


def run(args=(), data=b"", **kw):
    return subprocess.run([BIN, *args], input=data, capture_output=True, timeout=60, **kw)


def check_rows(test, rows, **kw):
    """Each row: arguments, input, standard output, exit status, a pattern
    that standard error must match in full."""
    for args, data, out, status, err in rows:
        with test.subTest(args=args, data=data):
            r = run(args, data, **kw)
            test.assertEqual(r.stdout, out)
            test.assertEqual(r.returncode, status)
            stderr = r.stderr.decode("latin-1")
            test.assertTrue(re.fullmatch(err, stderr), f"{stderr!r} does not match {err!r}")


class Table(unittest.TestCase):
    """Each row: arguments, input, standard output, exit status, a pattern
    that standard error must match in full."""

    rows = [
        # The answer, from the groups' true extremes.
        ((), b"3 2\n1 2 3\n5 7\n", b"YES\n", 0, ""),
        ((), b"2 2\n8 9\n1 2\n", b"YES\n", 0, ""),
        ((), b"2 2\n1 5\n3 7\n", b"NO\n", 0, ""),
        ((), b"2 2\n1 2\n2 3\n", b"NO\n", 0, ""),
        ((), b"1 1\n4\n4\n", b"NO\n", 0, ""),
        ((), b"0 2\n5 6\n", b"YES\n", 0, ""),
        ((), b"0 0\n", b"YES\n", 0, ""),
        ((), b"0 1\n0\n", b"YES\n", 0, ""),
        ((), b"-3 1\n5\n", b"YES\n", 0, ""),
        ((), b"1 1\n1\n2\n9 9 9\n", b"YES\n", 0, ""),
        ((), b"1 1\n1\n2\ngarbage \x00\xff\n", b"YES\n", 0, ""),
        ((), b"2 1 3 4 9", b"YES\n", 0, ""),
        # Numbers outside 0..1001 compare as what they are.
        ((), b"1 1\n-5\n-3\n", b"YES\n", 0, ""),
        ((), b"1 1\n2000\n3000\n", b"YES\n", 0, ""),
        ((), b"1 1\n-3\n-5\n", b"YES\n", 0, ""),
        ((), b"2 2\n-2147483648 2147483647\n0 0\n", b"NO\n", 0, ""),
        ((), b"1 1 -2147483648 2147483647", b"YES\n", 0, ""),
        ((), b"0 2 -2147483648 2147483647", b"YES\n", 0, ""),
        # The grammar of a number.
        ((), b"3-2 1 2 3", b"YES\n", 0, ""),
        ((), b"1 1 5 7x", b"YES\n", 0, ""),
        ((), b"1 1 +0005 -000", b"YES\n", 0, ""),
        ((), b" \t\v\f\r\n1\r\n1\r\n1\r\n2\r\n", b"YES\n", 0, ""),
        # Bad input: no answer, a message with its place, status 1.
        ((), b"", b"", 1, r"sepcheck: stdin:1:1: input ended before the count of group A\n"),
        ((), b"2 2\n1 2\n", b"", 1,
         r"sepcheck: stdin:3:1: input ended before number 1 of 2 in group B\n"),
        ((), b"5 3\n1 2", b"", 1,
         r"sepcheck: stdin:2:4: input ended before number 3 of 5 in group A\n"),
        ((), b"2147483647 0\n1 2 3\n", b"", 1,
         r"sepcheck: stdin:3:1: input ended before number 4 of 2147483647 in group A\n"),
        ((), b"1 2\n1\n3 oops\n", b"", 1,
         r'sepcheck: stdin:3:3: expected number 2 of 2 in group B, found "oops"\n'),
        ((), b"x 1", b"", 1, r'sepcheck: stdin:1:1: expected the count of group A, found "x"\n'),
        ((), b"1 1\n1.5\n", b"", 1,
         r'sepcheck: stdin:2:2: expected number 1 of 1 in group B, found "\.5"\n'),
        ((), b"1 1 - 5 6", b"", 1,
         r'sepcheck: stdin:1:5: expected number 1 of 1 in group A, found "-"\n'),
        ((), b"1 1\n\x1b]0;owned\x07\n", b"", 1,
         r'sepcheck: stdin:2:1: expected number 1 of 1 in group A, found "\\x1B\]0;owned\\x07"\n'),
        ((), b"1 1 \x00", b"", 1,
         r'sepcheck: stdin:1:5: expected number 1 of 1 in group A, found "\\x00"\n'),
        ((), b"99999999999 1", b"", 1,
         r"sepcheck: stdin:1:1: the count of group A is out of range: 99999999999\n"),
        ((), b"1 1\n0 -2147483649\n", b"", 1,
         r"sepcheck: stdin:2:3: number 1 of 1 in group B is out of range: -2147483649\n"),
        ((), b"1 1\n-00000000000000000000000000000002147483649\n", b"", 1,
         r"sepcheck: stdin:2:1: number 1 of 1 in group A is out of range: -2147483649\n"),
        # --verbose tells why, on standard error only.
        (("-v",), b"3 2\n1 2 3\n5 7\n", b"YES\n", 0,
         r"sepcheck: group A: 3 numbers, smallest 1, largest 3\n"
         r"sepcheck: group B: 2 numbers, smallest 5, largest 7\n"
         r"sepcheck: YES: group A lies below group B: the largest of group A \(3\) is less than"
         r" the smallest of group B \(5\)\n"),
        (("--verbose",), b"2 1 8 9 -2", b"YES\n", 0,
         r"sepcheck: group A: 2 numbers, smallest 8, largest 9\n"
         r"sepcheck: group B: 1 number, smallest -2, largest -2\n"
         r"sepcheck: YES: group B lies below group A: the largest of group B \(-2\) is less than"
         r" the smallest of group A \(8\)\n"),
        (("-v",), b"2 2 1 2 2 3", b"NO\n", 0,
         r"sepcheck: group A: 2 numbers, smallest 1, largest 2\n"
         r"sepcheck: group B: 2 numbers, smallest 2, largest 3\n"
         r"sepcheck: NO: the groups overlap: the largest of group A \(2\) is not less than the"
         r" smallest of group B \(2\), and the largest of group B \(3\) is not less than the"
         r" smallest of group A \(1\)\n"),
        (("-v",), b"-3 1 5", b"YES\n", 0,
         r"sepcheck: group A: empty \(count -3\)\n"
         r"sepcheck: group B: 1 number, smallest 5, largest 5\n"
         r"sepcheck: YES: group A is empty, and an empty group lies below any other\n"),
        (("-v",), b"0 0", b"YES\n", 0,
         r"sepcheck: group A: empty\nsepcheck: group B: empty\n"
         r"sepcheck: YES: both groups are empty, .*\n"),
        (("-v",), b"1 1 1", b"", 1,
         r"sepcheck: stdin:1:6: input ended before number 1 of 1 in group B\n"),
        (("-v",), b"2 0 5 -1", b"YES\n", 0,
         r"sepcheck: group A: 2 numbers, smallest -1, largest 5\n"
         r"sepcheck: group B: empty\n"
         r"sepcheck: YES: group B is empty, and an empty group lies below any other\n"),
        # The command line.
        (("--version",), b"", b"sepcheck 1.0.0\n", 0, ""),
        (("-",), b"1 1 1 2", b"YES\n", 0, ""),
        (("--", "-"), b"1 1 1 2", b"YES\n", 0, ""),
        (("-v", "--", "-"), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("-x",), b"1 1 1 2", b"", 2,
         r'sepcheck: unknown option "-x"\n'
         r"usage: sepcheck \[-j N \| --jobs=N\] \[-p \| --progress\] \[-v \| --verbose\] \[FILE\]\n"
         r"       sepcheck -h \| --help \| --version\n"),
        (("-vx",), b"1 1 1 2", b"", 2, r'sepcheck: unknown option "-x"\nusage: .*\n.*\n'),
        (("--verb",), b"1 1 1 2", b"", 2, r'sepcheck: unknown option "--verb"\nusage: .*\n.*\n'),
        (("--\x1b[2J",), b"", b"", 2, r'sepcheck: unknown option "--\\x1B\[2J"\nusage: .*\n.*\n'),
        (("-", "-"), b"1 1 1 2", b"", 2,
         r'sepcheck: unexpected argument "-": sepcheck reads one input\nusage: .*\n.*\n'),
    ]

    def test_rows(self):
        check_rows(self, self.rows)

    def test_help(self):
        for flag in ("-h", "--help"):
            r = run([flag])
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, b"")
            text = r.stdout.decode()
            self.assertTrue(text.startswith("usage: sepcheck"))
            for word in ("--progress", "--verbose", "--version", "FILE", "Exit status"):
                self.assertIn(word, text)


class Streams(unittest.TestCase):
    def test_answer_comes_before_the_input_ends(self):
        p = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            p.stdin.write(b"1 1\n4\n5\n")
            p.stdin.flush()
            ready, _, _ = select.select([p.stdout], [], [], 30)
            self.assertTrue(ready, "no answer while the pipe stays open")
            self.assertEqual(os.read(p.stdout.fileno(), 100), b"YES\n")
        finally:
            p.stdin.close()
            p.wait(timeout=30)
        self.assertEqual(p.returncode, 0)

    def test_answer_comes_as_typed_at_a_terminal(self):
        import pty
        leader, follower = pty.openpty()
        p = subprocess.Popen([BIN], stdin=follower, stdout=subprocess.PIPE)
        os.close(follower)
        try:
            os.write(leader, b"2 1\n3 4\n")
            os.write(leader, b"1\n")
            ready, _, _ = select.select([p.stdout], [], [], 30)
            self.assertTrue(ready, "no answer before the end of input was typed")
            self.assertEqual(os.read(p.stdout.fileno(), 100), b"YES\n")
            self.assertEqual(p.wait(timeout=30), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(leader)

    def test_cases_read_in_turn_from_one_file(self):
        with tempfile.TemporaryFile() as f:
            f.write(b"1 1 1 2\n2 1\n5 6\n3\nthe rest\n")
            f.seek(0)
            r = subprocess.run(["sh", "-c", '"$0"; "$0"; cat', BIN], stdin=f,
                               capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"YES\nYES\n\nthe rest\n")
        self.assertEqual(r.returncode, 0)

    def test_offset_after_a_large_read_ahead(self):
        # The answer comes from the start of a file far larger than one read.
        rest = b" 7" * 2_000_000
        with tempfile.TemporaryFile() as f:
            f.write(b"1 1 1 2" + rest)
            f.seek(0)
            r = subprocess.run([BIN], stdin=f, capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"YES\n")
            self.assertEqual(f.tell(), 7)

    def test_non_blocking_input_in_parts(self):
        # A parent may leave the pipe non-blocking; the input then comes
        # in parts with nothing to read in between.
        r, w = os.pipe()
        os.set_blocking(r, False)
        p = subprocess.Popen([BIN], stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(r)
        try:
            os.write(w, b"2 2\n1 2")
            time.sleep(0.3)
            os.write(w, b" 3 4\n")
        finally:
            os.close(w)
        out, err = p.communicate(timeout=60)
        self.assertEqual((out, err, p.returncode), (b"YES\n", b"", 0))

    def test_unwritable_output(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([BIN], input=b"1 1 1 2", stdout=full, stderr=subprocess.PIPE,
                               timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"sepcheck: cannot write standard output: "
                         + os.strerror(28).encode() + b"\n")
        with open("/dev/full", "wb") as full:
            r = subprocess.run([BIN, "--help"], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 1)

    def test_unreadable_input(self):
        fd = os.open(tempfile.gettempdir(), os.O_RDONLY)
        try:
            r = subprocess.run([BIN], stdin=fd, capture_output=True, timeout=60)
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"sepcheck: cannot read standard input: "
                         + os.strerror(21).encode() + b"\n")


class Files(unittest.TestCase):
    """A file operand, run in a folder that holds these files."""

    files = {
        "case.txt": b"3 2\n1 2 3\n5 7\n",
        "bad.txt": b"2 2\n1 2\n3 oops\n",
        "-file": b"1 1 1 2",
        "bad\x1b[2J": b"1 1 1",
        "short.txt": b"2 2\n1 2\n",
    }

    rows = [
        (("case.txt",), b"", b"YES\n", 0, ""),
        (("case.txt",), b"1 1 5 5", b"YES\n", 0, ""),  # the file, not standard input
        (("-v", "case.txt"), b"", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("case.txt", "-v"), b"", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("--", "-file"), b"", b"YES\n", 0, ""),
        (("-file",), b"", b"", 2, r'sepcheck: unknown option "-f"\nusage: .*\n.*\n'),
        (("bad.txt",), b"", b"", 1,
         r'sepcheck: bad\.txt:3:3: expected number 2 of 2 in group B, found "oops"\n'),
        (("short.txt",), b"", b"", 1,
         r"sepcheck: short\.txt:3:1: input ended before number 1 of 2 in group B\n"),
        (("bad\x1b[2J",), b"", b"", 1,
         r"sepcheck: bad\\x1B\[2J:1:6: input ended before number 1 of 1 in group B\n"),
        (("nope",), b"", b"", 1, r"sepcheck: nope: No such file or directory\n"),
        (("no\x1b[2J",), b"", b"", 1, r"sepcheck: no\\x1B\[2J: No such file or directory\n"),
        (("dir",), b"", b"", 1, r"sepcheck: dir: Is a directory\n"),
        (("case.txt", "bad.txt"), b"", b"", 2,
         r'sepcheck: unexpected argument "bad\.txt": sepcheck reads one input\nusage: .*\n.*\n'),
    ]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        for name, data in self.files.items():
            with open(os.path.join(self.dir.name, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(self.dir.name, "dir"))

    def tearDown(self):
        self.dir.cleanup()

    def test_rows(self):
        check_rows(self, self.rows, cwd=self.dir.name)

    def test_unreadable_file(self):
        if os.geteuid() == 0:
            self.skipTest("root reads any file")
        path = os.path.join(self.dir.name, "case.txt")
        os.chmod(path, 0)
        r = run(["case.txt"], cwd=self.dir.name)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"sepcheck: case.txt: Permission denied\n")

    def test_standard_input_is_left_alone(self):
        # Only standard input is given back what was read past the answer.
        with tempfile.TemporaryFile() as f:
            f.write(b"1 1 1 2 and more")
            f.seek(0)
            r = subprocess.run([BIN, "case.txt"], stdin=f, capture_output=True, timeout=60,
                               cwd=self.dir.name)
            self.assertEqual(r.stdout, b"YES\n")
            self.assertEqual(f.tell(), 0)


SUMMARY = r"sepcheck: \d+ bytes( \(.*\))?, \d+ numbers in [0-9.]+ s, .*/s, .* numbers/s\n"


class Progress(unittest.TestCase):
    def test_summary_only_when_not_a_terminal(self):
        check_rows(self, [
            (("-p",), b"3 2\n1 2 3\n5 7\n", b"YES\n", 0, SUMMARY),
            (("--progress", "-v"), b"3 2 1 2 3 5 7", b"YES\n", 0, "(sepcheck: group.*\n){2}"
             r"sepcheck: YES: .*\n" + SUMMARY),
            (("-p",), b"2 2\n1 2\n3 x\n", b"", 1,
             r'sepcheck: stdin:3:3: expected .*, found "x"\n' + SUMMARY),
        ])
        r = run(["-p"], b"2 1\n1 2 3 9 9 9")
        self.assertIn(b" 3 numbers in ", r.stderr)

    def test_redrawn_at_a_terminal_and_wiped_before_the_answer(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            sock = os.path.join(tmp, "tmux")
            # Forty numbers, a tenth of a second apart, then group B's one.
            feed = ("printf '40 1'; i=0; while [ $i -lt 40 ]; do printf ' %d' $i; sleep 0.1; "
                    "i=$((i+1)); done; printf ' 100\\n'")
            script = f"({feed}) | '{BIN}' -p; echo status=$?; sleep 60"
            tmux = ["tmux", "-S", sock]
            env = dict(os.environ, TERM="xterm")
            subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "10", "sh", "-c",
                                   script], check=True, env=env, timeout=30)
            try:
                def screen():
                    return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                          check=True, env=env, timeout=30).stdout.decode()

                def wait_for(pattern):
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline:
                        text = screen()
                        if re.search(pattern, text, re.M):
                            return text
                        time.sleep(0.05)
                    self.fail(f"{pattern!r} never showed; the screen: {text!r}")

                during = wait_for(r"^sepcheck: \d+ B, \d+ numbers, \d+ numbers/s\s*$")
                self.assertNotIn("YES", during)
                after = wait_for(r"^status=")
                lines = [line.rstrip() for line in after.splitlines() if line.strip()]
                self.assertEqual(lines[0], "YES")
                self.assertRegex(lines[1] + "\n", "^" + SUMMARY + "$")
                self.assertIn(" 41 numbers in ", lines[1])
                self.assertEqual(lines[2:], ["status=0"])
            finally:
                subprocess.run(tmux + ["kill-server"], env=env, timeout=30)

    def test_percentage_and_time_left_for_a_file(self):
        # Known size: the line tells how far through the file the run is,
        # with one thread and with several. Each read is slowed down so that
        # the run lasts long enough to draw.
        import pty
        for args, count, shim in ((["-p"], 1_000_000, "slowread"),
                                  (["-p", "-j", "2"], 6_000_000, "slowpread")):
            with self.subTest(args=args), tempfile.TemporaryFile() as f:
                f.write(b"%d 1\n" % count + b"1 " * count + b"2\n")
                f.seek(0)
                leader, follower = pty.openpty()
                p = subprocess.Popen([BIN, *args], stdin=f, stdout=subprocess.PIPE,
                                     stderr=follower, env=shim_env(shim))
                os.close(follower)
                seen = b""
                try:
                    while True:
                        try:
                            data = os.read(leader, 4096)
                        except OSError:  # the terminal's far end is closed
                            break
                        if not data:
                            break
                        seen += data
                    out = p.communicate(timeout=60)[0]
                finally:
                    if p.poll() is None:
                        p.kill()
                    os.close(leader)
                self.assertEqual((out, p.returncode), (b"YES\n", 0))
                text = seen.decode("latin-1")
                self.assertRegex(text, r"\rsepcheck: [0-9.]+ [KM]iB, [0-9.]+[kM] numbers, "
                                       r"[0-9.]+[kM] numbers/s, \d+%, 0:0\d left")
                # Wiped before the summary, which is the last thing written.
                self.assertRegex(text, r"\r +\r" + SUMMARY.replace("\\n", "\r\n") + "$")


class Threads(unittest.TestCase):
    """A large regular file read with several threads says exactly what one
    thread says: the same output, messages, status and offset."""

    def outcome(self, args, data):
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.seek(0)
            r = subprocess.run([BIN, *args], stdin=f, capture_output=True, timeout=120)
            # Where standard input is left counts after an answer only.
            return r.stdout, r.stderr, r.returncode, f.tell() if r.returncode == 0 else None

    def test_same_as_one_thread(self):
        count = 3_000_000  # about 24 MB: past the size at which threads start
        line = b" ".join(str(i % 1000).encode() for i in range(100)) + b"\n"
        body = line * (2 * count // 100)
        head = b"%d %d\n" % (count, count)
        self.assertGreater(len(body), 16 << 20)
        cases = {
            "whole": head + body,
            "trailing text": head + body + b"the rest\n",
            "short": head + body[: len(body) // 2],
            "group B empty": b"%d 0\n" % (2 * count) + body + b"junk",
            "short case first": b"1 1 5 7 " + body,
        }
        for at in (0.1, 0.5, 0.9):  # a fault inside a piece, before the end
            cut = int(len(body) * at)
            cases[f"fault at {at}"] = head + body[:cut] + b"x" + body[cut:]
            cases[f"out of range at {at}"] = head + body[:cut] + b" 99999999999 " + body[cut:]
            cases[f"line ends at {at}"] = (head + body[:cut].replace(b"\n", b"\r\n")
                                           + b"\n\n  oops" + body[cut:])
        cases["fault after the end"] = head + body + b"x" * 1000
        for name, data in cases.items():
            with self.subTest(name):
                one = self.outcome(["-j", "1"], data)
                for jobs in (["-j", "4"], ["--jobs=3"], []):
                    self.assertEqual(self.outcome(jobs, data), one, f"{name} with {jobs}")

    def test_progress_counts_across_threads(self):
        count = 3_000_000
        data = b"%d %d\n" % (count, count) + (b"7 " * 100 + b"\n") * (2 * count // 100)
        seen = {}
        for jobs in ("1", "4"):
            with tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                r = subprocess.run([BIN, "-p", "-j", jobs], stdin=f, capture_output=True,
                                   timeout=120)
            self.assertEqual(r.stdout, b"NO\n")
            seen[jobs] = re.search(rb", (\d+) numbers in ", r.stderr).group(1)
        self.assertEqual(seen, {"1": b"%d" % (2 * count), "4": b"%d" % (2 * count)})

    def test_jobs_must_be_positive(self):
        check_rows(self, [
            (("-j", "0"), b"1 1 1 2", b"", 2,
             r'sepcheck: -j needs a positive whole number, not "0"\nusage: .*\n.*\n'),
            (("--jobs=x",), b"1 1 1 2", b"", 2,
             r'sepcheck: --jobs needs a positive whole number, not "x"\nusage: .*\n.*\n'),
            (("--jobs",), b"1 1 1 2", b"", 2, r"sepcheck: --jobs needs a number of threads\n.*\n.*\n"),
            (("-j",), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a number of threads\n.*\n.*\n"),
            (("-j", "-1"), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a positive .*\n.*\n.*\n"),
            (("-j2",), b"1 1 1 2", b"YES\n", 0, ""),
            (("-vj", "2"), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
            (("--jobs", "9999"), b"1 1 1 2", b"YES\n", 0, ""),
        ])


def shim_env(fail):
    env = dict(os.environ, LD_PRELOAD=os.environ["SEPCHECK_FAULT_SHIM"], SEPCHECK_FAIL=fail)
    # A sanitized build wants its runtime loaded first; the shim only wraps
    # a few calls, so that order does not matter here.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    return env


class Faults(unittest.TestCase):
    """Failures of system calls, made on demand by the preloaded shim."""

    def run_on_file(self, fail, data=b"1 1 1 2 and more"):
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.seek(0)
            r = subprocess.run([BIN], stdin=f, capture_output=True, timeout=60,
                               env=shim_env(fail))
            return r, f.tell()

    def test_output_that_takes_nothing(self):
        r, _ = self.run_on_file("write0")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"sepcheck: cannot write standard output: "
                         + os.strerror(5).encode() + b"\n")

    def test_fstat_failure_still_gives_back_the_rest(self):
        r, offset = self.run_on_file("fstat")
        self.assertEqual((r.stdout, r.stderr, r.returncode), (b"YES\n", b"", 0))
        self.assertEqual(offset, 7)

    def test_seek_failure(self):
        r, _ = self.run_on_file("lseek")
        self.assertEqual((r.stdout, r.returncode), (b"", 1))
        self.assertEqual(r.stderr, b"sepcheck: cannot seek standard input: "
                         + os.strerror(5).encode() + b"\n")
        # Nothing read past the answer: nothing to give back, nothing to fail.
        r, _ = self.run_on_file("lseek", b"1 1 1 2")
        self.assertEqual((r.stdout, r.returncode), (b"YES\n", 0))


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
