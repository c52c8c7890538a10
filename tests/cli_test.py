#!/usr/bin/env python3
"""End-to-end tests of the built sepcheck binary.

usage: cli_test.py PATH-TO-SEPCHECK [unittest arguments...]
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = None

# The --progress summary.
SUMMARY = (r"sepcheck: \d+ B( \(.* [KMGT]iB\))? and \d+ numbers? in \d+:\d\d(:\d\d)?\.\d{3}: "
           r".*B/s, .* numbers?/s\n")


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
        # A byte order mark is not guessed past, but named.
        ((), b"\xef\xbb\xbf1 1 1 2", b"", 1,
         r'sepcheck: stdin:1:1: expected the count of group A, found "\\xEF\\xBB\\xBF1": '
         r"the input begins with a UTF-8 byte order mark\n"),
        ((), b"1 1 \xef\xbb\xbf1 2", b"", 1,
         r'sepcheck: stdin:1:5: expected number 1 of 1 in group A, found "\\xEF\\xBB\\xBF1"\n'),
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
         r"usage: sepcheck \[-a\] \[-j N\] \[-p\] \[-v\] \[--\] \[FILE \.\.\.\]\n"
         r"       sepcheck -h \| --help \| --version\n"),
        (("-vx",), b"1 1 1 2", b"", 2, r'sepcheck: unknown option "-x"\nusage: .*\n.*\n'),
        (("-xv",), b"1 1 1 2", b"", 2, r'sepcheck: unknown option "-x"\nusage: .*\n.*\n'),
        (("--\x1b[2J",), b"", b"", 2, r'sepcheck: unknown option "--\\x1B\[2J"\nusage: .*\n.*\n'),
        # Long options as getopt_long takes them: any unambiguous prefix.
        (("--verb",), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("--a", "--prog", "--j=2"), b"1 1 1 2", b"YES\n", 0, SUMMARY),
        (("--verbose=1",), b"1 1 1 2", b"", 2,
         r'sepcheck: option "--verbose" doesn\'t allow an argument\nusage: .*\n.*\n'),
        (("--ver",), b"", b"", 2,
         r'sepcheck: option "--ver" is ambiguous: --verbose or --version\nusage: .*\n.*\n'),
        (("--versio",), b"", b"sepcheck 1.0.0\n", 0, ""),
        # Standard input named twice is read on from where the first left it.
        (("-", "-"), b"1 1 1 2", b"-: YES\n", 1,
         r"sepcheck: stdin:1:1: input ended before the count of group A\n"),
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


class Cases(unittest.TestCase):
    """--all: every case of a stream in turn."""

    rows = [
        (("-a",), b"1 1 1 2\n2 1\n5 6\n3\n0 0\n", b"YES\nYES\nYES\n", 0, ""),
        (("--all",), b"1 1 1 2 1 1 2 1 2 2 1 2 2 3", b"YES\nYES\nNO\n", 0, ""),
        (("-a",), b"1 1 1 2", b"YES\n", 0, ""),
        (("-a",), b"1 1 1 2 \n\t\r\n", b"YES\n", 0, ""),
        # A case cut short, or a bad token, ends the run; the answers before
        # it stand.
        (("-a",), b"1 1 1 2\n1 1 5 6\n1 1\n3 x\n", b"YES\nYES\n", 1,
         r'sepcheck: stdin:4:3: case 3: expected number 1 of 1 in group B, found "x"\n'),
        (("-a",), b"1 1 1 2\n2", b"YES\n", 1,
         r"sepcheck: stdin:2:2: case 2: input ended before the count of group B\n"),
        (("-a",), b"1 1 1 2 1 1 7", b"YES\n", 1,
         r"sepcheck: stdin:1:14: case 2: input ended before number 1 of 1 in group B\n"),
        (("-a",), b"1 1 1 2 99999999999 1", b"YES\n", 1,
         r"sepcheck: stdin:1:9: case 2: the count of group A is out of range: 99999999999\n"),
        # No case at all is as bad as one cut short.
        (("-a",), b"", b"", 1, r"sepcheck: stdin:1:1: case 1: input ended before the count of group A\n"),
        (("-a",), b" \n", b"", 1,
         r"sepcheck: stdin:2:1: case 1: input ended before the count of group A\n"),
        # Each case's account follows its answer and says which case it is.
        (("-av",), b"1 1 1 2\n-1 1 5", b"YES\nYES\n", 0,
         r"sepcheck: case 1: group A: 1 number, smallest 1, largest 1\n"
         r"sepcheck: case 1: group B: 1 number, smallest 2, largest 2\n"
         r"sepcheck: case 1: YES: group A lies below group B: .*\n"
         r"sepcheck: case 2: group A: empty \(count -1\)\n"
         r"sepcheck: case 2: group B: 1 number, smallest 5, largest 5\n"
         r"sepcheck: case 2: YES: group A is empty, .*\n"),
        (("-ap",), b"1 1 1 2\n2 1 5 6 3\n", b"YES\nYES\n", 0,
         SUMMARY.replace(r"\d+ B(", "17 B(").replace(r"\d+ numbers", "5 numbers")),
    ]

    def test_rows(self):
        check_rows(self, self.rows)

    def test_each_answer_comes_as_its_case_ends(self):
        p = subprocess.Popen([BIN, "-a"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            for case, answer in ((b"1 1 4 5\n", b"YES\n"), (b"2 2\n1 5\n3 7\n", b"NO\n")):
                p.stdin.write(case)
                p.stdin.flush()
                ready, _, _ = select.select([p.stdout], [], [], 30)
                self.assertTrue(ready, f"no answer to {case!r} while the pipe stays open")
                self.assertEqual(os.read(p.stdout.fileno(), 100), answer)
        finally:
            p.stdin.close()
            p.wait(timeout=30)
            p.stdout.close()
        self.assertEqual(p.returncode, 0)

    def test_many_cases_from_a_file(self):
        # Cases cross the reads of the buffer at every place.
        cases = [(i % 7 + 1, i % 5, i) for i in range(40_000)]
        data = b"".join(b"%d %d\n%s\n%s\n" % (a, b, b" ".join(b"%d" % (c + j) for j in range(a)),
                                               b" ".join(b"%d" % (c - j - 1) for j in range(b)))
                        for a, b, c in cases)
        want = b"".join(b"YES\n" for _ in cases)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            for args in (["-a", f.name], ["-a", "-j", "4", f.name]):
                r = run(args)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (want, b"", 0), args)


class Isa(unittest.TestCase):
    """SEPCHECK_ISA chooses the kernel's instruction set, or says why not."""

    def test_every_name(self):
        data = b"3 3\n-2147483648 +5 1000000 \t 12 2147483647 7\n"
        ran = []
        for name in ("avx512", "avx2", "sse2", "neon", "scalar", ""):
            with self.subTest(name):
                r = run([], data, env=dict(os.environ, SEPCHECK_ISA=name))
                if r.returncode == 0:
                    self.assertEqual((r.stdout, r.stderr), (b"NO\n", b""))
                    ran.append(name)
                else:
                    self.assertEqual((r.stdout, r.returncode), (b"", 2))
                    self.assertRegex(r.stderr.decode(), r"^sepcheck: SEPCHECK_ISA: this processor "
                                     f"cannot run {name}; it runs [a-z0-9, ]*scalar\n$")
        self.assertIn("scalar", ran)
        self.assertIn("", ran)  # unset: the widest

    def test_unknown_name(self):
        r = run([], b"1 1 1 2", env=dict(os.environ, SEPCHECK_ISA="sse9"))
        self.assertEqual((r.stdout, r.returncode), (b"", 2))
        self.assertRegex(r.stderr.decode(), r'^sepcheck: SEPCHECK_ISA: unknown instruction set '
                         r'"sse9"; this processor runs .*scalar\n$')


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

    def test_cases_handed_on(self):
        # What one case leaves goes to the next case, the next process or
        # the next "-", from a file and from a pipe, with a case that ends
        # at its counts (it takes no number) among them.
        with tempfile.NamedTemporaryFile() as other:
            other.write(b"1 1 8 9\n")
            other.flush()
            # Another process can take up only what a file gives back.
            file, both = ("file",), ("file", "pipe")
            rows = [
                (file, '"$0"; "$0"; cat', b"0 0\n1 1 5 6\nREST\n", (b"YES\nYES\n\nREST\n",)),
                (file, '"$0"; "$0"; "$0"; cat', b"-5 0 0 -1\n1 1 5 6\nREST\n",
                 (b"YES\nYES\nYES\n\nREST\n",)),
                (file, '"$0"; cat', b"1 1 1 2 0 0\n", (b"YES\n 0 0\n",)),
                (both, '"$0" - -', b"0 0\n1 1 5 6\n", (b"-: YES\n-: YES\n",)),
                (both, '"$0" - "$1" -', b"1 1 5 6\n0 0\n",
                 (b"-: YES\n" + other.name.encode() + b": YES\n-: YES\n",)),
                (both, '"$0" -a', b"0 0\n1 1 2 1\n", (b"YES\nYES\n",)),
                (both, '"$0" -a', b"1 1 1 2\n0 0\n1 1 5 6\n1 1 3 3\n",
                 (b"YES\nYES\nYES\nNO\n",)),
                (both, '"$0" -a - -', b"0 0 1 1 2 1",
                 (b"-: YES\n-: YES\n",
                  b"sepcheck: stdin:1:1: case 1: input ended before the count of group A\n"))]
            for sources, command, data, want in rows:
                for source in sources:
                    with self.subTest(command=command, data=data, source=source):
                        if source == "pipe":
                            r = subprocess.run(["sh", "-c", command, BIN, other.name], input=data,
                                               capture_output=True, timeout=60)
                        else:
                            with tempfile.TemporaryFile() as f:
                                f.write(data)
                                f.seek(0)
                                r = subprocess.run(["sh", "-c", command, BIN, other.name],
                                                   stdin=f, capture_output=True, timeout=60)
                        self.assertEqual(r.stdout, want[0])
                        err = want[1] if len(want) > 1 else b""
                        self.assertEqual((r.stderr, r.returncode), (err, 1 if err else 0))

    def test_many_cases_past_one_read(self):
        # A case that ends at its counts early in a stream far longer than
        # one read: every case after it is read once, in its place.
        data = b"1 1 1 2\n0 0\n" + b"1 1 1 2\n" * 20_000
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                if source == "pipe":
                    r = subprocess.run([BIN, "-a"], input=data, capture_output=True, timeout=60)
                else:
                    with tempfile.TemporaryFile() as f:
                        f.write(data)
                        f.seek(0)
                        r = subprocess.run([BIN, "-a"], stdin=f, capture_output=True, timeout=60)
                self.assertEqual((r.stdout, r.stderr, r.returncode),
                                 (b"YES\n" * 20_002, b"", 0))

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

    def test_non_blocking_output_full_for_a_moment(self):
        # A parent may leave standard output and error non-blocking, as
        # pipes that are full when the answer and the messages come: they
        # wait until the reader takes some, and nothing is lost.
        pipes = [os.pipe(), os.pipe()]
        filled = []
        for r, w in pipes:
            os.set_blocking(w, False)
            n = 0
            try:
                while True:
                    n += os.write(w, b"x" * 65536)
            except BlockingIOError:
                pass
            filled.append(n)
        (out_r, out_w), (err_r, err_w) = pipes
        p = subprocess.Popen([BIN, "-v"], stdin=subprocess.PIPE, stdout=out_w, stderr=err_w)
        os.close(out_w)
        os.close(err_w)
        p.stdin.write(b"1 1 1 2")
        p.stdin.close()
        time.sleep(0.5)
        got = [b"", b""]

        def drain(i):
            with os.fdopen(pipes[i][0], "rb") as f:
                got[i] = f.read()[filled[i]:]
        readers = [threading.Thread(target=drain, args=(i,)) for i in (0, 1)]
        for t in readers:
            t.start()
        self.assertEqual(p.wait(timeout=60), 0)
        for t in readers:
            t.join()
        self.assertEqual(got[0], b"YES\n")
        self.assertEqual(got[1].count(b"\n"), 3, got[1])
        self.assertTrue(got[1].startswith(b"sepcheck: group A: 1 number"), got[1])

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
        "two cases": b"1 1 1 2\n1 1 5 5\n",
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
        # A name is quoted where it is not plain, and shown safely.
        (("bad\x1b[2J",), b"", b"", 1,
         r"sepcheck: 'bad'\$'\\x1B''\[2J':1:6: input ended before number 1 of 1 in group B\n"),
        (("nope",), b"", b"", 1, r"sepcheck: nope: No such file or directory\n"),
        (("no\x1b[2J",), b"", b"", 1, r"sepcheck: 'no'\$'\\x1B''\[2J': No such file or directory\n"),
        (("dir",), b"", b"", 1, r"sepcheck: dir: Is a directory\n"),
        (("",), b"", b"", 1, r"sepcheck: '': No such file or directory\n"),
        (("no such",), b"", b"", 1, r"sepcheck: 'no such': No such file or directory\n"),
        (("it's",), b"", b"", 1, r"sepcheck: 'it'\\''s': No such file or directory\n"),
        # Several: each answered on its own line, by its name, in turn; one
        # that fails is reported and the rest are still read.
        (("case.txt", "bad.txt", "-", "nope", "two cases"), b"1 1 3 2", b"case.txt: YES\n-: YES\n"
         b"'two cases': YES\n", 1,
         r'sepcheck: bad\.txt:3:3: expected number 2 of 2 in group B, found "oops"\n'
         r"sepcheck: nope: No such file or directory\n"),
        (("case.txt", "case.txt"), b"", b"case.txt: YES\ncase.txt: YES\n", 0, ""),
        (("-v", "case.txt", "-"), b"1 1 3 2", b"case.txt: YES\n-: YES\n", 0,
         r"(sepcheck: case\.txt: .*\n){3}(sepcheck: -: .*\n){3}"),
        (("-a", "two cases", "case.txt"), b"",
         b"'two cases': YES\n'two cases': NO\ncase.txt: YES\n", 0, ""),
        (("-av", "two cases", "bad.txt"), b"", b"'two cases': YES\n'two cases': NO\n", 1,
         r"(sepcheck: 'two cases': case 1: .*\n){3}(sepcheck: 'two cases': case 2: .*\n){3}"
         r'sepcheck: bad\.txt:3:3: case 1: expected number 2 of 2 in group B, found "oops"\n'),
        (("-p", "case.txt", "short.txt", "case.txt"), b"", b"case.txt: YES\ncase.txt: YES\n", 1,
         r"sepcheck: short\.txt:3:1: .*\n"
         + SUMMARY.replace(r"\d+ B(", "34 B(").replace(r"\d+ numbers", "12 numbers")),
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
        rows = self.rows
        if os.environ.get("SEPCHECK_TEST_SYSTEM") == "windows":
            # Windows names hold no control characters.
            rows = [row for row in rows if not any("\x1b" in arg for arg in row[0])]
        check_rows(self, rows, cwd=self.dir.name)

    def test_names_in_the_locale(self):
        # Characters that print in the user's locale stay as they are, as
        # GNU tools show them; bytes that are not characters there do not.
        if os.environ.get("SEPCHECK_TEST_SYSTEM") == "windows":
            self.skipTest("Windows hands a program its arguments in its own code page, "
                          "whatever LC_ALL says")
        rows = [
            ("C.UTF-8", "\u00fc bad", "'\u00fc bad'"),
            ("C.UTF-8", "\u00fc.txt", "\u00fc.txt"),
            ("C.UTF-8", b"\xc3 bad", r"''$'\xC3'' bad'"),
            ("C.UTF-8", "a\u0007b", r"'a'$'\x07''b'"),
            ("C", "\u00fc bad", r"''$'\xC3'''$'\xBC'' bad'"),
        ]
        for locale, name, shown in rows:
            with self.subTest(locale=locale, name=name):
                r = run([name], cwd=self.dir.name, env=dict(os.environ, LC_ALL=locale))
                self.assertEqual(r.stderr, f"sepcheck: {shown}: No such file or directory\n"
                                 .encode())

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


class Terminal:
    """A terminal run in tmux: a shell command started in it, keys typed at
    it, and the screen read back."""

    def __init__(self, test, tmp, script):
        self.test = test
        self.tmux = ["tmux", "-S", os.path.join(tmp, "tmux")]
        self.env = dict(os.environ, TERM="xterm")
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "150", "-y", "10", "sh", "-c",
                                    script], check=True, env=self.env, timeout=30)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p"], capture_output=True,
                              check=True, env=self.env, timeout=30).stdout.decode()

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", *keys], check=True, env=self.env, timeout=30)

    def wait_for(self, pattern):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = self.screen()
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.05)
        self.test.fail(f"{pattern!r} never showed; the screen: {text!r}")

    def lines(self):
        return [line.rstrip() for line in self.screen().splitlines() if line.strip()]

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], env=self.env, timeout=30)


# A slow pipe: forty numbers of group A, a tenth of a second apart, then
# group B's one.
SLOW = ("printf '40 1'; i=0; while [ $i -lt 40 ]; do printf ' %d' $i; sleep 0.1; "
        "i=$((i+1)); done; printf ' 100\\n'")
# The live line: what has been read, the time, the rates.
LIVE = r"^sepcheck: \d+ B and \d+ numbers? in 0:\d\d: [0-9.]+ [KMG]?i?B/s, [0-9.]+k? numbers?/s"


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
        self.assertIn(b" and 3 numbers in ", r.stderr)
        r = run(["-p"], b"1 0\n7\n")
        self.assertIn(b" and 1 number in ", r.stderr)

    def terminal(self, script):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        t = Terminal(self, tmp.name, script)
        self.addCleanup(t.close)
        return t

    def test_redrawn_at_a_terminal_and_wiped_before_the_answer(self):
        t = self.terminal(f"({SLOW}) | '{BIN}' -p; echo status=$?; sleep 60")
        # From a pipe, the counts tell how many numbers are due.
        during = t.wait_for(LIVE + r", \d+% of 41 numbers, 0:\d\d left\s*$")
        self.assertNotIn("YES", during)
        t.wait_for(r"^status=")
        lines = t.lines()
        self.assertEqual(lines[0], "YES")
        self.assertRegex(lines[1] + "\n", "^" + SUMMARY + "$")
        self.assertIn(" and 41 numbers in ", lines[1])
        self.assertEqual(lines[2:], ["status=0"])

    def test_interrupted_at_a_terminal(self):
        # Ctrl-C wipes the line, writes the summary so far, and ends the run
        # by the signal all the same.
        # The shell outlives the signal by a trap, which its children do not
        # inherit.
        t = self.terminal(f"trap : INT; ({SLOW}; sleep 60) | '{BIN}' -p; echo status=$?; "
                          "sleep 60")
        t.wait_for(LIVE + r".*left\s*$")
        t.keys("C-c")
        t.wait_for(r"^status=")
        lines = t.lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0] + "\n", "^" + SUMMARY + "$")
        self.assertEqual(lines[1], "status=130")

    def test_interrupted_while_typed_at(self):
        # The ^C lands after what was typed: the summary starts a line of
        # its own.
        t = self.terminal(f"trap : INT; '{BIN}' -p; echo status=$?; sleep 60")
        t.keys("3 3 1 2")
        t.wait_for(r"^3 3 1 2")
        time.sleep(0.5)
        t.keys("C-c")
        t.wait_for(r"^status=")
        lines = t.lines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^3 3 1 2(\^C)?$")
        self.assertRegex(lines[1] + "\n", "^" + SUMMARY + "$")
        self.assertEqual(lines[2], "status=130")

    def test_redrawn_while_the_input_stalls(self):
        # The clock moves while no byte comes, from the start and in the
        # middle of a case, and the count is what was read.
        for script, read in (("sleep 5; printf '1 1 1 2\\n'", "0 B and 0 numbers"),
                             ("printf '3 3 1 2 '; sleep 5; printf '3 4 5 6\\n'",
                              "8 B and 2 numbers")):
            with self.subTest(script=script):
                t = self.terminal(f"({script}) | '{BIN}' -p; echo status=$?; sleep 60")
                began = time.monotonic()
                first = t.wait_for(LIVE)
                self.assertLess(time.monotonic() - began, 2, first)
                t.wait_for(r"^sepcheck: " + read + r" in 0:0[2-4]: ")
                t.wait_for(r"^status=0")

    def test_terminated(self):
        # SIGTERM the same, with standard error a terminal and the input a
        # pipe that stays open.
        import pty
        leader, follower = pty.openpty()
        p = subprocess.Popen([BIN, "-p"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=follower)
        os.close(follower)
        try:
            p.stdin.write(b"5 5 1 2 3")
            p.stdin.flush()
            time.sleep(0.5)
            p.stdin.write(b" 4")  # the line is drawn on a read
            p.stdin.flush()
            seen = b""
            while b"numbers/s" not in seen:
                ready, _, _ = select.select([leader], [], [], 30)
                self.assertTrue(ready, f"no line drawn: {seen!r}")
                seen += os.read(leader, 4096)
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=30), -signal.SIGTERM)
            while True:
                try:
                    data = os.read(leader, 4096)
                except OSError:  # the terminal's far end is closed
                    break
                if not data:
                    break
                seen += data
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
            p.stdout.close()
            os.close(leader)
        text = seen.decode("latin-1")
        self.assertRegex(text, r"\r +\r" + SUMMARY.replace("\\n", "\r\n") + "$")
        # Two numbers were whole when the line was drawn, three once the
        # read that drew it was scanned: "4" might go on.
        self.assertRegex(text, " and [23] numbers in ")

    def test_no_line_while_typed_at(self):
        # Typing at the terminal the input is read from, the line would land
        # among what is typed: only the summary comes, at the end.
        t = self.terminal(f"'{BIN}' -p; echo status=$?; sleep 60")
        t.keys("3 3 1 2 3", "Enter")
        time.sleep(1)
        self.assertEqual(t.lines(), ["3 3 1 2 3"])
        t.keys("5 6 7", "Enter")
        t.wait_for(r"^status=")
        lines = t.lines()
        self.assertEqual(lines[:3], ["3 3 1 2 3", "5 6 7", "YES"])
        self.assertRegex(lines[3] + "\n", "^" + SUMMARY + "$")
        self.assertEqual(lines[4:], ["status=0"])

    def test_percentage_and_time_left_for_a_file(self):
        # Known size: the line tells how far through the file the run is,
        # with one thread and with several. Each read is slowed down so that
        # the run lasts long enough to draw.
        import pty
        for args, count, shim in ((["-p"], 1_000_000, "slowread"),
                                  (["-p", "-j", "2"], 9_000_000, "slowpread")):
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
                self.assertRegex(text, r"\rsepcheck: [0-9.]+ [KM]iB and [0-9.]+[kM] numbers in "
                                       r"0:\d\d: [0-9.]+ [KM]iB/s, [0-9.]+[kM] numbers/s, "
                                       r"\d+% of [0-9.]+ MiB, 0:0\d left")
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

    def test_cases_in_turn(self):
        # With --all, long cases go to the threads and short ones do not; the
        # outcome is one thread's.
        count = 3_000_000  # about 23 MB: past the size at which threads start
        line = b" ".join(str(i % 1000).encode() for i in range(100)) + b"\n"
        body = line * (2 * count // 100)
        long_case = b"%d %d\n" % (count, count) + body
        cases = {
            "long, short, long": long_case + b"1 1 5 7\n" + long_case,
            "short cases, then a fault": b"1 1 1 2\n" * 1000 + long_case + b"2 2 1 2 x",
            "a long case cut short": b"1 1 1 2\n" + long_case[: len(long_case) // 2],
        }
        for name, data in cases.items():
            with self.subTest(name):
                one = self.outcome(["-a", "-j", "1"], data)
                self.assertEqual(self.outcome(["-a", "-j", "4"], data), one, name)
                self.assertEqual(self.outcome(["-a"], data), one, name)

    def test_file_changed_while_read(self):
        # Another writer appends to the file, or cuts it, right after the
        # first read that meets its end: the outcome is one thread's on the
        # file as it was or as it is after, never a number stitched from both.
        head = b"1000000 3\n" + b"50 " * 1_000_000 + b" " * (17 << 20)
        changes = [
            ("the last number goes on", head + b"1 5", {"SEPCHECK_APPEND": "7 9"}),
            ("a long number appended", head + b"1 5", {"SEPCHECK_APPEND": "99999999999"}),
            ("new numbers", head + b"1 5 ", {"SEPCHECK_APPEND": "7 9"}),
            ("cut in the white space", head + b"1 5", {"SEPCHECK_SIZE": str(len(head) // 2)}),
            ("cut in the last number", head + b"1 5 77", {"SEPCHECK_SIZE": str(len(head) + 5)}),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "f")
            for name, data, change in changes:
                with self.subTest(name):
                    if "SEPCHECK_APPEND" in change:
                        after = data + change["SEPCHECK_APPEND"].encode()
                    else:
                        after = data[: int(change["SEPCHECK_SIZE"])]
                    want = []
                    for content in (data, after):
                        with open(path, "wb") as f:
                            f.write(content)
                        r = run(["-j", "1", "-v", path])
                        want.append((r.stdout, r.stderr, r.returncode))
                    self.assertNotEqual(want[0], want[1])
                    with open(path, "wb") as f:
                        f.write(data)
                    env = dict(shim_env("change"), SEPCHECK_PATH=path, **change)
                    r = run(["-j", "4", "-v", path], env=env)
                    self.assertIn((r.stdout, r.stderr, r.returncode), want)

    def test_summary_counts_the_bytes_used(self):
        # Up to just after the last number, or up to the fault: the same
        # with any -j, from a file operand, standard input or a pipe.
        numbers = b"1 " * 10_000_000
        cases = [
            ("an answer", b"5000000 5000000\n" + numbers + b" " * (9 << 20), 16 + len(numbers) - 1),
            ("a bad token", b"5000000 5000000\n" + numbers[:14_000_000] + b"x" + numbers,
             16 + 14_000_000),
            ("cut short", b"5000000 5000000\n" + numbers[:18_000_000], 16 + 18_000_000),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "f")
            for name, data, used in cases:
                with self.subTest(name), open(path, "wb") as f:
                    f.write(data)
                    f.flush()
                    for how in (["-j", "1", path], ["-j", "4", path], ["-j", "4", "-"], "pipe"):
                        if how == "pipe":
                            r = subprocess.run(["sh", "-c", 'cat "$1" | "$0" -p', BIN, path],
                                               capture_output=True, timeout=120)
                        else:
                            with open(path, "rb") as stdin:
                                r = subprocess.run([BIN, "-p", *how], stdin=stdin,
                                                   capture_output=True, timeout=120)
                        self.assertRegex(r.stderr.decode(), r"\bsepcheck: %d B \(" % used,
                                         f"{how}")

    def test_progress_counts_across_threads(self):
        count = 5_000_000
        data = b"%d %d\n" % (count, count) + (b"7 " * 100 + b"\n") * (2 * count // 100)
        seen = {}
        for jobs in ("1", "4"):
            with tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                r = subprocess.run([BIN, "-p", "-j", jobs], stdin=f, capture_output=True,
                                   timeout=120)
            self.assertEqual(r.stdout, b"NO\n")
            seen[jobs] = re.search(rb" and (\d+) numbers in ", r.stderr).group(1)
        self.assertEqual(seen, {"1": b"%d" % (2 * count), "4": b"%d" % (2 * count)})

    def test_jobs_is_a_whole_number(self):
        check_rows(self, [
            (("--jobs=x",), b"1 1 1 2", b"", 2,
             r'sepcheck: --jobs needs a whole number of threads, not "x"\nusage: .*\n.*\n'),
            (("--jobs", "2x"), b"1 1 1 2", b"", 2,
             r'sepcheck: --jobs needs a whole number of threads, not "2x"\nusage: .*\n.*\n'),
            (("--jobs",), b"1 1 1 2", b"", 2, r"sepcheck: --jobs needs a number of threads\n.*\n.*\n"),
            (("-j",), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a number of threads\n.*\n.*\n"),
            (("-j", "-1"), b"1 1 1 2", b"", 2, r'sepcheck: -j needs a whole number .*"-1"\n.*\n.*\n'),
            (("-j", ""), b"1 1 1 2", b"", 2, r'sepcheck: -j needs a whole number .*""\n.*\n.*\n'),
            # 0 is one a CPU, and past the most threads is that most.
            (("-j", "0"), b"1 1 1 2", b"YES\n", 0, ""),
            (("-j2",), b"1 1 1 2", b"YES\n", 0, ""),
            (("-vj", "2"), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
            (("--jobs", "9999"), b"1 1 1 2", b"YES\n", 0, ""),
            (("-j", "99999999999999999999999"), b"1 1 1 2", b"YES\n", 0, ""),
        ])


class Windows(unittest.TestCase):
    """What Windows would do differently underneath: line ends of CR LF, a
    Ctrl-Z byte (0x1A, the end of a text stream there), the place a shared
    file is left at, and Ctrl-C. Run on every system, and under wine."""

    rows = [
        ((), b"3 2\r\n1 2 3\r\n5 7\r\n", b"YES\n", 0, ""),
        (("-a",), b"1 1 1 2\r\n2 1\r\n5 6\r\n3\r\n0 0\r\n", b"YES\nYES\nYES\n", 0, ""),
        ((), b"2 2\r\n1 2\r\n3 x\r\n", b"", 1,
         r'sepcheck: stdin:3:3: expected number 2 of 2 in group B, found "x"\n'),
        ((), b"2 1\r\n1 2\r\n\x1a\r\n3\r\n", b"", 1,
         r'sepcheck: stdin:3:1: expected number 1 of 1 in group B, found "\\x1A"\n'),
        ((), b"1 1 1 2\x1a", b"YES\n", 0, ""),
        (("-a",), b"1 1 1 2\r\n\x1a", b"YES\n", 1,
         r'sepcheck: stdin:2:1: case 2: expected the count of group A, found "\\x1A"\n'),
    ]

    def test_rows(self):
        check_rows(self, self.rows)

    def test_a_file_operand(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "z.txt"), "wb") as f:
                f.write(b"2 1\r\n1 2\r\n\x1a3\r\n")
            r = run(["z.txt"], cwd=tmp)
        self.assertEqual((r.stdout, r.returncode), (b"", 1))
        self.assertEqual(r.stderr, b'sepcheck: z.txt:3:1: expected number 1 of 1 in group B, '
                         b'found "\\x1A3"\n')

    def test_shared_file_left_after_the_answer(self):
        # Whoever reads standard input next starts just after the last
        # number used, CRs and Ctrl-Z bytes counted as the bytes they are,
        # after one thread or several.
        many = 10_000_000
        rows = [
            ("sepcheck; cat", b"1 1 1 2\r\nREST\r\n", b"YES\n\r\nREST\r\n"),
            ("sepcheck; sepcheck; cat", b"0 0\r\n1 1\r\n5 6\x1a\r\nREST\r\n",
             b"YES\nYES\n\x1a\r\nREST\r\n"),
            ("sepcheck -j 4; cat", b"%d 1\r\n" % many + b"1\r\n" * many + b"5\r\nREST\r\n",
             b"YES\n\r\nREST\r\n"),
        ]
        for script, data, out in rows:
            with self.subTest(script=script), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                r = subprocess.run(["sh", "-c", script.replace("sepcheck", '"$0"'), BIN],
                                   stdin=f, capture_output=True, timeout=120)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out, b"", 0))

    def test_interrupted(self):
        # Ctrl-C at a terminal ends the run with 130, after the summary with
        # -p, whose line it wipes. The writer lives on, ignoring it.
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        for args in ("-p", ""):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                t = Terminal(self, tmp, "trap : INT; (trap '' INT; printf '5 5 1 2'; sleep 3) | "
                                        f"'{BIN}' {args}; echo status=$?; sleep 60")
                try:
                    if args:
                        t.wait_for(LIVE)
                    else:
                        time.sleep(1)
                    t.keys("C-c")
                    t.wait_for(r"status=")
                    lines = t.lines()
                finally:
                    t.close()
                self.assertRegex(lines[-1], r"status=130$")
                if args:
                    self.assertEqual(len(lines), 2, lines)
                    self.assertRegex(lines[0] + "\n", "^" + SUMMARY + "$")


def shim_env(fail):
    # Windows preloads nothing, and a static program ignores LD_PRELOAD.
    if not os.environ.get("SEPCHECK_FAULT_SHIM"):
        raise unittest.SkipTest("SEPCHECK_FAULT_SHIM names no preloadable fault shim")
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
