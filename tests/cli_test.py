#!/usr/bin/env python3
"""End-to-end tests of the built sepcheck binary.

usage: cli_test.py PATH-TO-SEPCHECK [unittest arguments...]
"""

import os
import re
import select
import subprocess
import sys
import tempfile
import unittest

BIN = None


def run(args=(), data=b"", **kw):
    return subprocess.run([BIN, *args], input=data, capture_output=True, timeout=60, **kw)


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
        # The command line.
        (("--version",), b"", b"sepcheck 1.0.0\n", 0, ""),
        (("foo",), b"1 1 1 2", b"", 2,
         r'sepcheck: unexpected argument "foo": sepcheck reads standard input only\n'
         r"usage: sepcheck \[-v\] < input\n"),
        (("-",), b"1 1 1 2", b"", 2, r'sepcheck: unexpected argument "-":.*\nusage: .*\n'),
        (("-x",), b"1 1 1 2", b"", 2, r'sepcheck: unexpected argument "-x":.*\nusage: .*\n'),
        (("\x1b[2J",), b"", b"", 2, r'sepcheck: unexpected argument "\\x1B\[2J":.*\nusage: .*\n'),
    ]

    def test_rows(self):
        for args, data, out, status, err in self.rows:
            with self.subTest(args=args, data=data):
                r = run(args, data)
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.returncode, status)
                stderr = r.stderr.decode("latin-1")
                self.assertTrue(re.fullmatch(err, stderr), f"{stderr!r} does not match {err!r}")

    def test_help(self):
        for flag in ("-h", "--help"):
            r = run([flag])
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, b"")
            text = r.stdout.decode()
            self.assertTrue(text.startswith("usage: sepcheck"))
            for word in ("--verbose", "--version", "Exit status"):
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


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
