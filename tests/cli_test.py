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


# The start of the reason a test gives for skipping itself where it cannot
# apply to the system under test at all, as a group that is not run there
# (see tests/CMakeLists.txt). Any other skip is something missing here.
NOT_HERE = "not on this system: "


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
         r"sepcheck: invalid option -- 'x'\n"
         r"usage: sepcheck \[-a\] \[-j N\] \[--no-mmap\] \[-p\] \[-v\] \[--\] \[FILE \.\.\.\]\n"
         r"       sepcheck -h \| --help \| --version\n"),
        (("-vx",), b"1 1 1 2", b"", 2, r"sepcheck: invalid option -- 'x'\nusage: .*\n.*\n"),
        (("-xv",), b"1 1 1 2", b"", 2, r"sepcheck: invalid option -- 'x'\nusage: .*\n.*\n"),
        (("-\x1b",), b"", b"", 2, r"sepcheck: invalid option -- ''\$'\\033'\nusage: .*\n.*\n"),
        (("--bogus",), b"", b"", 2, r"sepcheck: unrecognized option '--bogus'\nusage: .*\n.*\n"),
        (("--bogus=it's",), b"", b"", 2,
         r"sepcheck: unrecognized option '--bogus=it'\\''s'\nusage: .*\n.*\n"),
        (("--\x1b[2J",), b"", b"", 2,
         r"sepcheck: unrecognized option '--'\$'\\033''\[2J'\nusage: .*\n.*\n"),
        # Long options as getopt_long takes them: any unambiguous prefix.
        (("--verb",), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("--a", "--prog", "--j=2"), b"1 1 1 2", b"YES\n", 0, SUMMARY),
        (("--verbose=1",), b"1 1 1 2", b"", 2,
         r"sepcheck: option '--verbose' doesn't allow an argument\nusage: .*\n.*\n"),
        (("--ver",), b"", b"", 2,
         r"sepcheck: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"
         r"usage: .*\n.*\n"),
        (("--versio",), b"", b"sepcheck 1.0.0\n", 0, ""),
        (("--no-mmap",), b"1 1 1 2", b"YES\n", 0, ""),
        (("--no-mmap=1",), b"1 1 1 2", b"", 2,
         r"sepcheck: option '--no-mmap' doesn't allow an argument\nusage: .*\n.*\n"),
        # Standard input named twice is read on from where the first left it.
        (("-", "-"), b"1 1 1 2", b"-: YES\n", 1,
         r"sepcheck: stdin:1:8: input ended before the count of group A\n"),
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
            for word in ("--no-mmap", "--progress", "--verbose", "--version", "FILE",
                         "Exit status"):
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
        # No case at all is zero cases, as wc and sort take empty input;
        # without -a one case is due (see Table).
        (("-a",), b"", b"", 0, ""),
        (("-av",), b" \n\t\r\n", b"", 0, ""),
        (("-a", "-", "-"), b"1 1 1 2\n", b"-: YES\n", 0, ""),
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
                         r"'sse9'; this processor runs .*scalar\n$")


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
                (both, '"$0" -a - -', b"0 0 1 1 2 1", (b"-: YES\n-: YES\n",)),
                (both, '"$0" - - -', b"0 0 1 1 2 1 ",
                 (b"-: YES\n-: YES\n",
                  b"sepcheck: stdin:1:13: input ended before the count of group A\n")),
                # Places in messages count from the start of standard input,
                # whichever "-" reads them.
                (both, '"$0" - -', b"1 1\n1\n2\n1 x",
                 (b"-: YES\n", b'sepcheck: stdin:4:3: expected the count of group B, found "x"\n')),
                (both, '"$0" - - -', b"0 0\n1 1 5 6 1 1\n7 x",
                 (b"-: YES\n-: YES\n",
                  b'sepcheck: stdin:3:3: expected number 1 of 1 in group B, found "x"\n')),
                (both, '"$0" - "$1" -', b"1 1\n5 6 1 x",
                 (b"-: YES\n" + other.name.encode() + b": YES\n",
                  b'sepcheck: stdin:2:7: expected the count of group B, found "x"\n'))]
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
        self.assertEqual(r.stderr, b"sepcheck: stdin:1:1: cannot read the count of group A: "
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
        "ok\x1b[2J": b"1 1 1 2",
        "empty": b"",
    }

    rows = [
        (("case.txt",), b"", b"YES\n", 0, ""),
        (("case.txt",), b"1 1 5 5", b"YES\n", 0, ""),  # the file, not standard input
        (("-v", "case.txt"), b"", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("case.txt", "-v"), b"", b"YES\n", 0, "(sepcheck: .*\n){3}"),
        (("--", "-file"), b"", b"YES\n", 0, ""),
        (("-file",), b"", b"", 2, r"sepcheck: invalid option -- 'f'\nusage: .*\n.*\n"),
        (("bad.txt",), b"", b"", 1,
         r'sepcheck: bad\.txt:3:3: expected number 2 of 2 in group B, found "oops"\n'),
        (("short.txt",), b"", b"", 1,
         r"sepcheck: short\.txt:3:1: input ended before number 1 of 2 in group B\n"),
        # A name is quoted where it is not plain, and shown safely.
        (("bad\x1b[2J",), b"", b"", 1,
         r"sepcheck: 'bad'\$'\\033''\[2J':1:6: input ended before number 1 of 1 in group B\n"),
        (("nope",), b"", b"", 1, r"sepcheck: nope: No such file or directory\n"),
        (("no\x1b[2J",), b"", b"", 1, r"sepcheck: 'no'\$'\\033''\[2J': No such file or directory\n"),
        # A folder: POSIX opens it and cannot read it; Windows will not open it.
        (("dir",), b"", b"", 1, r"sepcheck: dir(:1:1: cannot read the count of group A)?: "
         r"Is a directory\n"),
        (("",), b"", b"", 1, r"sepcheck: '': No such file or directory\n"),
        (("no such",), b"", b"", 1, r"sepcheck: 'no such': No such file or directory\n"),
        (("it's",), b"", b"", 1, r'sepcheck: "it\'s": No such file or directory\n'),
        (("it's (1)",), b"", b"", 1, r"sepcheck: 'it'\\''s \(1\)': No such file or directory\n"),
        # Several: each answered on its own line, by its name, in turn; one
        # that fails is reported and the rest are still read.
        (("case.txt", "bad.txt", "-", "nope", "two cases"), b"1 1 3 2", b"case.txt: YES\n-: YES\n"
         b"two cases: YES\n", 1,
         r'sepcheck: bad\.txt:3:3: expected number 2 of 2 in group B, found "oops"\n'
         r"sepcheck: nope: No such file or directory\n"),
        (("case.txt", "case.txt"), b"", b"case.txt: YES\ncase.txt: YES\n", 0, ""),
        (("-v", "case.txt", "-"), b"1 1 3 2", b"case.txt: YES\n-: YES\n", 0,
         r"(sepcheck: case\.txt: .*\n){3}(sepcheck: -: .*\n){3}"),
        (("-a", "empty", "case.txt"), b"", b"case.txt: YES\n", 0, ""),
        (("empty", "case.txt"), b"", b"case.txt: YES\n", 1,
         r"sepcheck: empty:1:1: input ended before the count of group A\n"),
        (("-a", "two cases", "case.txt"), b"",
         b"two cases: YES\ntwo cases: NO\ncase.txt: YES\n", 0, ""),
        # As grep and wc print a name on standard output: as it is.
        (("ok\x1b[2J", "case.txt"), b"", b"ok\x1b[2J: YES\ncase.txt: YES\n", 0, ""),
        (("-av", "two cases", "bad.txt"), b"", b"two cases: YES\ntwo cases: NO\n", 1,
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
        # As GNU coreutils 9.1 quotes names in wc's messages (and, but for
        # the colon, as ls --quoting-style=shell-escape shows them):
        # characters that print in the user's locale stay as they are;
        # other bytes are escaped, C's control characters by name and the
        # rest in octal, each run of them in one $'...'.
        if os.environ.get("SEPCHECK_TEST_SYSTEM") == "windows":
            self.skipTest(NOT_HERE + "Windows hands a program its arguments in its own code "
                          "page, whatever LC_ALL says")
        both = ("C", "C.UTF-8")
        rows = [
            (both, b"plain.txt", "plain.txt"),
            (both, b"my file", "'my file'"),
            (both, b"a\x01b", r"'a'$'\001''b'"),
            (both, b"no\x1b[2J", r"'no'$'\033''[2J'"),
            (both, b"a\x7fb", r"'a'$'\177''b'"),
            (both, b"\xc3 bad", r"''$'\303'' bad'"),
            (both, b"\xff\xfe", r"''$'\377\376'"),
            (("C",), "caf\u00e9.txt".encode(), r"'caf'$'\303\251''.txt'"),
            (("C.UTF-8",), "caf\u00e9.txt".encode(), "caf\u00e9.txt"),
            (("C",), "\u00fc bad".encode(), r"''$'\303\274'' bad'"),
            (("C.UTF-8",), "\u00fc bad".encode(), "'\u00fc bad'"),
            (("C",), "\u200b".encode(), r"''$'\342\200\213'"),
            (("C.UTF-8",), "\u200b".encode(), "\u200b"),
            # What a shell takes as its own: anywhere, at the start only, or alone.
            (both, b"a\\b", r"'a\b'"),
            (both, b'a"b', "'a\"b'"),
            (both, b"a$b", "'a$b'"),
            (both, b"x=y", "'x=y'"),
            (both, b"a^b", "'a^b'"),
            (both, b"a:b", "'a:b'"),  # as wc has it; ls leaves it bare
            (both, b"#x", "'#x'"),
            (both, b"a#", "a#"),
            (both, b"~x", "'~x'"),
            (both, b"{", "'{'"),
            (both, b"a{b}", "a{b}"),
            (both, b"a,b@c%d+e-f.g/h]i_j", "a,b@c%d+e-f.g/h]i_j"),
            # A quote goes in double quotes where nothing else needs more.
            (both, b"it's", "\"it's\""),
            (both, b"#it's", "\"#it's\""),
            (both, b"it's:x", "\"it's:x\""),
            (("C.UTF-8",), "it's \u00fc".encode(), "\"it's \u00fc\""),
            (both, b"it's$x", r"'it'\''s$x'"),
            (both, b"a'\nb", r"'a'\'''$'\n''b'"),
            (both, b"a\x1b'b", r"'a'$'\033'\''b'"),
            # GNU writes these three as '''it'\''s '$'\303\274', '''x'\'''$'\033'
            # and '\033''it'\''s'$'\033': a stray '' at the start, and in the
            # last an escape outside $'...', which a shell takes as it is.
            (("C",), "it's \u00fc".encode(), r"'it'\''s '$'\303\274'"),
            (both, b"x'\x1b", r"'x'\'''$'\033'"),
            (both, b"\x1bit's\x1b", r"''$'\033''it'\''s'$'\033'"),
        ]
        # C's names for its control characters.
        rows += [(both, b"a%cb" % c, "'a'$'\\%s''b'" % e)
                 for c, e in zip(b"\n\t\r\a\b\f\v", "ntrabfv")]
        for locales, name, shown in rows:
            for locale in locales:
                with self.subTest(locale=locale, name=name):
                    r = run([b"--", name], cwd=self.dir.name, env=dict(os.environ, LC_ALL=locale))
                    self.assertEqual(r.stderr, b"sepcheck: " + shown.encode()
                                     + b": No such file or directory\n")

    def test_unreadable_file(self):
        path = os.path.join(self.dir.name, "case.txt")
        os.chmod(path, 0)
        # Root reads any file: run as nobody then, in a folder nobody may
        # look in.
        as_nobody = {}
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            if os.environ.get("SEPCHECK_TEST_SYSTEM") == "windows":
                self.skipTest("root reads any file, and wine runs only as the owner of its "
                              "prefix")
            os.chmod(self.dir.name, 0o755)
            as_nobody = {"user": "nobody", "group": "nogroup", "extra_groups": []}
        r = run(["case.txt"], cwd=self.dir.name, **as_nobody)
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

    def __init__(self, test, tmp, script, columns=150):
        self.test = test
        self.tmux = ["tmux", "-S", os.path.join(tmp, "tmux")]
        self.env = dict(os.environ, TERM="xterm")
        subprocess.run(self.tmux + ["new-session", "-d", "-x", str(columns), "-y", "10", "sh",
                                    "-c", script], check=True, env=self.env, timeout=30)

    def resize(self, columns):
        subprocess.run(self.tmux + ["resize-window", "-x", str(columns), "-y", "10"], check=True,
                       env=self.env, timeout=30)

    def program(self):
        """The pid of the program the pane's shell started, once it runs
        natively, or None where it runs under an emulator (qemu-user, whose
        guest's signal mask and threads the system cannot show)."""
        shell = subprocess.run(self.tmux + ["display-message", "-p", "#{pane_pid}"],
                               capture_output=True, check=True, env=self.env,
                               timeout=30).stdout.decode().strip()
        real = os.path.realpath(BIN)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if fields[1] != shell:
                        continue
                    exe = os.path.realpath(f"/proc/{pid}/exe")
                except (OSError, IndexError):
                    continue
                if exe == real:
                    return pid
                if os.path.basename(exe).startswith("qemu-"):
                    return None
            time.sleep(0.05)
        self.test.fail("the program never started")

    def wait_watching(self):
        """Until the program has blocked SIGINT and SIGTERM, as its watch of
        them does: from then on a ^C is reported. Under an emulator, which
        hides that, a pause long enough for a loaded machine instead."""
        pid = self.program()
        if pid is None:
            time.sleep(3)
            return None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(f"/proc/{pid}/status") as f:
                blocked = int(re.search(r"^SigBlk:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
            wanted = 1 << (signal.SIGINT - 1) | 1 << (signal.SIGTERM - 1)
            if blocked & wanted == wanted:
                return pid
            time.sleep(0.05)
        self.test.fail("the program never watched for signals")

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
        subprocess.run(self.tmux + ["kill-server"], env=self.env, timeout=30,
                       stderr=subprocess.DEVNULL)


# A slow pipe: forty numbers of group A, a tenth of a second apart, then
# group B's one.
SLOW = ("printf '40 1'; i=0; while [ $i -lt 40 ]; do printf ' %d' $i; sleep 0.1; "
        "i=$((i+1)); done; printf ' 100\\n'")
# The live line: what has been read, the time, the rates.
# The line wiped: with the escape that clears a row, or spaces over it where
# the terminal is named as one without escapes (or not named).
WIPED = r"(\r\x1b\[K|\r +\r)"
# The live line, all of it (as at 150 columns): what has been read, the
# time, the rates of now and the average.
LIVE = (r"^sepcheck: [0-9.]+ [KMG]?i?B, [0-9.]+k? numbers?, 0:\d\d, [0-9.]+ [KMG]?i?B/s, "
        r"[0-9.]+k? numbers?/s, average [0-9.]+ [KMG]?i?B/s")


def wide_pty():
    """A terminal of 150 columns, wide enough for every field of the line."""
    import fcntl
    import pty
    import struct
    import termios
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 10, 150, 0, 0))
    return leader, follower


def read_to_end(leader):
    """What a terminal shows until its far end is closed."""
    seen = b""
    while True:
        try:
            data = os.read(leader, 4096)
        except OSError:  # the terminal's far end is closed
            return seen
        if not data:
            return seen
        seen += data


def run_at_pty(args, stdin, env, cwd=None):
    """Runs the program with standard error a wide terminal: its standard
    output, status, and all that the terminal showed."""
    leader, follower = wide_pty()
    p = subprocess.Popen([BIN, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=follower,
                         env=env, cwd=cwd)
    os.close(follower)
    try:
        seen = read_to_end(leader)
        out = p.communicate(timeout=60)[0]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(leader)
    return out, p.returncode, seen.decode("latin-1")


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

    def test_signal_ends_the_run_while_standard_error_is_full(self):
        # Standard error a pipe that is full and that nobody reads: the
        # summary cannot be written, and the run ends by the signal all the
        # same, after an answer, after bad input, and while it waits for
        # more input.
        import fcntl
        for sig in (signal.SIGTERM, signal.SIGINT):
            for name, data, stays_open, out in (("good input", b"1 1 1 2", False, b"YES\n"),
                                                ("bad input", b"2 2 1 2 3 x", False, b""),
                                                ("waiting for more", b"5 5 1 2", True, b"")):
                with self.subTest(sig=sig.name, input=name):
                    reader, writer = os.pipe()
                    fcntl.fcntl(writer, fcntl.F_SETFL, os.O_NONBLOCK)
                    try:
                        while True:
                            os.write(writer, b"x" * 65536)
                    except BlockingIOError:
                        pass
                    fcntl.fcntl(writer, fcntl.F_SETFL, 0)
                    # A shell without job control starts its background
                    # commands with SIGINT ignored, which the program keeps.
                    p = subprocess.Popen([BIN, "-p"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=writer,
                                         preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                          signal.SIG_DFL))
                    os.close(writer)
                    try:
                        p.stdin.write(data)
                        p.stdin.flush()
                        if not stays_open:
                            p.stdin.close()
                        if out:
                            # The answer is out: the summary is what waits.
                            self.assertEqual(p.stdout.read(len(out)), out)
                        else:
                            time.sleep(0.3)  # any moment will do; this one is likeliest
                        p.send_signal(sig)
                        self.assertEqual(p.wait(timeout=30), -sig)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                        os.close(reader)
                        for f in (p.stdin, p.stdout):
                            if not f.closed:
                                f.close()

    def test_one_outcome_for_a_signal_at_the_input_end(self):
        # The writer closes the pipe as the signal is sent. Either the
        # signal is taken first: the summary, and the end by the signal; or
        # the input's end is reported first: its message, the summary, and
        # status 1 (0 where the input ended well), the signal not raised.
        # Never a message after the summary, or both ends at once.
        # A first case's answer shows that the program watches for the
        # signal; the second case is the one the writer ends.
        ended = r"sepcheck: stdin:2:10: case 2: input ended before number 4 of 5 in group A\n"
        rows = [
            (b"5 5 1 2 3", ((b"YES\n",), "^" + SUMMARY + "$", -signal.SIGTERM),
             ((b"YES\n",), "^" + ended + SUMMARY + "$", 1)),
            # The signal may come before the second case is read, or after.
            (b"1 1 5 6\n", ((b"YES\n", b"YES\nYES\n"), "^" + SUMMARY + "$", -signal.SIGTERM),
             ((b"YES\nYES\n",), "^" + SUMMARY + "$", 0)),
        ]
        for data, *outcomes in rows:
            seen = {}
            deadline = time.monotonic() + 15
            runs = 0
            while runs < 300 and time.monotonic() < deadline:
                p = subprocess.Popen([BIN, "-p", "-a"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(b"1 1 1 2\n")
                p.stdin.flush()
                self.assertEqual(p.stdout.read(4), b"YES\n")
                p.stdin.write(data)
                p.stdin.flush()
                # Both orders, as near together as one process can make them.
                if runs % 2:
                    p.stdin.close()
                    p.send_signal(signal.SIGTERM)
                else:
                    p.send_signal(signal.SIGTERM)
                    p.stdin.close()
                self.assertEqual(p.wait(timeout=30), p.returncode)
                out, err = b"YES\n" + p.stdout.read(), p.stderr.read().decode("latin-1")
                p.stdout.close()
                p.stderr.close()
                which = [i for i, (o, e, status) in enumerate(outcomes)
                         if out in o and re.search(e, err) and p.returncode == status]
                self.assertTrue(which, f"{data}: {out!r} {err!r} {p.returncode}")
                seen[which[0]] = seen.get(which[0], 0) + 1
                runs += 1
            print(f"\n{data}: {runs} runs, outcomes {seen}", file=sys.stderr)

    def terminal(self, script, columns=150):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        t = Terminal(self, tmp.name, script, columns)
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
        # inherit. The writer ignores it, as ignoring is inherited: were it to
        # die too, the program might read the end of its input before the
        # signal and rightly report the numbers missing (status 1); it dies
        # of SIGPIPE once the program is gone.
        t = self.terminal(f"trap : INT; (trap '' INT; {SLOW}; sleep 60) | '{BIN}' -p; "
                          "echo status=$?; sleep 60")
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
        t.wait_watching()
        t.keys("3 3 1 2")
        t.wait_for(r"^3 3 1 2")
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
        for script, read in (("sleep 5; printf '1 1 1 2\\n'", "0 B, 0 numbers"),
                             ("printf '3 3 1 2 '; sleep 5; printf '3 4 5 6\\n'",
                              "8 B, 2 numbers")):
            with self.subTest(script=script):
                t = self.terminal(f"({script}) | '{BIN}' -p; echo status=$?; sleep 60")
                t.wait_for(LIVE)
                t.wait_for(r"^sepcheck: " + read + r", 0:0[2-4], ")
                t.wait_for(r"^status=0")

    def test_terminated(self):
        # SIGTERM the same, with standard error a terminal and the input a
        # pipe that stays open.
        leader, follower = wide_pty()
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
            seen += read_to_end(leader)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
            p.stdout.close()
            os.close(leader)
        text = seen.decode("latin-1")
        self.assertRegex(text, WIPED + SUMMARY.replace("\\n", "\r\n") + "$")
        # Two numbers were whole when the line was drawn, three once the
        # read that drew it was scanned: "4" might go on.
        self.assertRegex(text, " and [23] numbers in ")

    # A slow writer with a stall: numbers a twentieth of a second apart,
    # then six seconds of nothing, then the rest.
    STALLING = ("printf '60 1'; i=0; while [ $i -lt 60 ]; do printf ' %d' $i; sleep 0.05; "
                "i=$((i+1)); if [ $i -eq 30 ]; then sleep 6; fi; done; printf ' 100\\n'")

    @staticmethod
    def after(lines, head):
        """What is on the screen after the end of `head`, which a narrower
        terminal may have scrolled out of sight in part."""
        for k in range(len(head) + 1):
            if lines[:len(head) - k] == list(head[k:]):
                return lines[len(head) - k:]
        return lines

    def watch_one_line(self, t, columns, until, head=()):
        """Reads the screen until `until` shows on it, each time finding one
        line, the live one, that fits, after the lines of `head`; returns
        that screen's line."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            lines = self.after(t.lines(), head)
            self.assertLessEqual(len(lines), 1, lines)
            if lines:
                self.assertRegex(lines[0], r"^sepcheck: ", lines)
                self.assertLess(len(lines[0]), columns, lines)
                if re.search(until, lines[0]):
                    return lines[0]
            time.sleep(0.05)
        self.fail(f"{until!r} never showed; the screen: {t.screen()!r}")

    def check_end(self, t, columns, head=()):
        t.wait_for(r"^status=")
        lines = self.after(t.lines(), head)
        self.assertEqual(lines[0], "YES", lines)
        self.assertRegex(lines[1], r"^sepcheck: \d+ B( \(.*\))? and 61 numbers", lines)
        self.assertLessEqual(len(lines[1]), columns, lines)
        self.assertEqual(lines[2:], ["status=0"])

    def test_one_line_that_fits_and_a_rate_of_now(self):
        # At each width the screen holds the one line while the run goes on,
        # then the answer and a summary that fits. The rate of now falls to
        # 0 during the stall, while the average does not.
        rate = r"(^sepcheck: |, )"
        for columns in (40, 80, 150):
            with self.subTest(columns=columns):
                t = self.terminal(f"({self.STALLING}) | '{BIN}' -p; echo status=$?; sleep 60",
                                  columns)
                self.watch_one_line(t, columns, rate + r"[1-9][0-9.]* [KMG]?i?B/s")
                stalled = self.watch_one_line(t, columns, rate + r"0 B/s(,|$)")
                if columns >= 80:
                    self.assertRegex(stalled, r", average [1-9][0-9.]* [KMG]?i?B/s")
                self.assertRegex(stalled, r"\d+%")
                self.check_end(t, columns)
                t.close()

    def test_resized_while_it_runs(self):
        # Narrower, where the terminal folds the line it has onto new rows,
        # and wider again: soon one line again, drawn to the new width, below
        # what was there before, which stays.
        head = ("one", "two", "three")
        t = self.terminal(f"printf 'one\\ntwo\\nthree\\n'; ({self.STALLING}) | '{BIN}' -p; "
                          "echo status=$?; sleep 60", 150)
        self.watch_one_line(t, 150, LIVE, head)
        for columns in (40, 80, 150):
            t.resize(columns)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                lines = self.after(t.lines(), head)
                if (len(lines) == 1 and lines[0].startswith("sepcheck: ")
                        and len(lines[0]) < columns):
                    break
                time.sleep(0.05)
            # And it stays so, redrawn.
            line = self.watch_one_line(t, columns, "^(?!" + re.escape(lines[-1]) + "$)", head)
            if columns == 150:
                self.assertRegex(line, LIVE)
        self.check_end(t, 150, head)

    def test_no_line_while_typed_at(self):
        # Typing at the terminal the input is read from, the line would land
        # among what is typed: only the summary comes, at the end.
        t = self.terminal(f"'{BIN}' -p; echo status=$?; sleep 60")
        pid = t.wait_watching()
        t.keys("3 3 1 2 3", "Enter")
        # Until the program has read the line, and the meter's clock has
        # woken its thread a few times since, each a chance to draw.
        def read_and_woken():
            with open(f"/proc/{pid}/io") as f:
                if int(re.search(r"^rchar: (\d+)", f.read(), re.M).group(1)) < 10:
                    return None
            woken = 0
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    woken += int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(),
                                           re.M).group(1))
            return woken
        deadline = time.monotonic() + 60
        if pid is None:
            time.sleep(1)  # under an emulator: a second, four redraws, to draw in
        else:
            while (first := read_and_woken()) is None and time.monotonic() < deadline:
                time.sleep(0.05)
            while (read_and_woken() or 0) < (first or 0) + 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertLess(time.monotonic(), deadline, "the program never read the line")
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
        # the run lasts long enough to draw; the file is read, not mapped,
        # for the reads to be slowed.
        for args, count, shim in ((["-p", "--no-mmap"], 1_000_000, "slowread"),
                                  (["-p", "--no-mmap", "-j", "2"], 9_000_000, "slowpread")):
            with self.subTest(args=args), tempfile.TemporaryFile() as f:
                f.write(b"%d 1\n" % count + b"1 " * count + b"2\n")
                f.seek(0)
                out, status, text = run_at_pty(args, f, shim_env(shim))
                self.assertEqual((out, status), (b"YES\n", 0))
                self.assertRegex(text, r"\rsepcheck: [0-9.]+ [KM]iB, [0-9.]+[kM] numbers, "
                                       r"0:\d\d, [0-9.]+ [KM]iB/s, [0-9.]+[kM] numbers/s, "
                                       r"average [0-9.]+ [KM]iB/s, \d+% of [0-9.]+ MiB, 0:0\d left")
                # Wiped before the summary, which is the last thing written.
                self.assertRegex(text, WIPED + SUMMARY.replace("\\n", "\r\n") + "$")


    def test_several_files_named_with_their_total(self):
        # The file is named as it is read; the share is of the two files'
        # bytes together, where both are regular files. The first is standard
        # input, whose reads the shim slows down: read, not mapped.
        with tempfile.TemporaryDirectory() as tmp:
            sizes = []
            for name, count in (("a.txt", 2_000_000), ("b.txt", 4_000_000)):
                data = b"%d 1\n" % count + b"1 " * count + b"2\n"
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)
                sizes.append(len(data))
            with open(os.path.join(tmp, "a.txt"), "rb") as stdin:
                out, status, text = run_at_pty(["-p", "--no-mmap", "-", "b.txt"], stdin,
                                               shim_env("slowread"), cwd=tmp)
        self.assertEqual((out, status), (b"-: YES\nb.txt: YES\n", 0))
        mib = sum(sizes) / (1 << 20)
        total = ("%.0f MiB" if mib >= 100 else "%.1f MiB" if mib >= 10 else "%.2f MiB") % mib
        self.assertRegex(text, r"\rsepcheck: stdin: [0-9.]+ [KM]iB, .*, \d+%% of %s, 0:\d\d left"
                         % re.escape(total))
        # Of the total: no more than the first file's third while it is read.
        shares = re.findall(r"stdin: .*?, (\d+)% of", text)
        self.assertTrue(shares)
        self.assertLessEqual(max(map(int, shares)), 34)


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
             r"sepcheck: --jobs needs a whole number of threads, not 'x'\nusage: .*\n.*\n"),
            (("--jobs", "2x"), b"1 1 1 2", b"", 2,
             r"sepcheck: --jobs needs a whole number of threads, not '2x'\nusage: .*\n.*\n"),
            (("--jobs",), b"1 1 1 2", b"", 2, r"sepcheck: --jobs needs a number of threads\n.*\n.*\n"),
            (("-j",), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a number of threads\n.*\n.*\n"),
            (("-j", "-1"), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a whole number .*'-1'\n.*\n.*\n"),
            (("-j", ""), b"1 1 1 2", b"", 2, r"sepcheck: -j needs a whole number .*''\n.*\n.*\n"),
            # 0 is one a CPU, and past the most threads is that most.
            (("-j", "0"), b"1 1 1 2", b"YES\n", 0, ""),
            (("-j2",), b"1 1 1 2", b"YES\n", 0, ""),
            (("-vj", "2"), b"1 1 1 2", b"YES\n", 0, "(sepcheck: .*\n){3}"),
            (("--jobs", "9999"), b"1 1 1 2", b"YES\n", 0, ""),
            (("-j", "99999999999999999999999"), b"1 1 1 2", b"YES\n", 0, ""),
        ])


class Mapped(unittest.TestCase):
    """A large regular file is mapped and read where it lies: the outcome is
    that of reading it, --no-mmap, whatever happens to the file meanwhile.
    (Windows maps it too: the same outcomes hold there.)"""

    @classmethod
    def setUpClass(cls):
        count = 3_500_000  # about 20 MB: past the 16 MiB at which files are mapped
        line = b" ".join(str(i % 1000).encode() for i in range(100)) + b"\n"
        cls.body = line * (2 * count // 100)
        cls.head = b"%d %d\n" % (count, count)
        # Smaller, the file would be read, and every cut row would skip.
        assert len(cls.head + cls.body) > 17 << 20
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "f")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def outcome(self, args, data, env=None):
        with open(self.path, "wb") as f:
            f.write(data)
        r = subprocess.run([BIN, *args, self.path], capture_output=True, timeout=120, env=env)
        return r.stdout, r.stderr, r.returncode

    def test_same_as_read(self):
        data = self.head + self.body
        cases = {"whole": data, "trailing text": data + b"x" * 100,
                 "short": data[: len(data) // 2], "a fault": data[:9_000_000] + b"x" + data[9_000_000:]}
        for name, data in cases.items():
            for args in (["-j", "1"], ["-j", "4"], ["-a"]):
                with self.subTest(name, args=args):
                    self.assertEqual(self.outcome(args, data),
                                     self.outcome(args + ["--no-mmap"], data))

    def test_cut_while_mapped(self):
        # The file is cut right after it is mapped, before the scan gets
        # there: the outcome is that of reading the file as it now is, with
        # one thread and many, and with -a across the cut.
        data = self.head + self.body
        piece = len(self.head) + (1 << 20)  # where the first piece ends
        edge = data.index(b" ", piece)
        cuts = {"before the counts": 3, "inside a number": data.index(b" 98 ", 5_000_000) + 2,
                "at a piece's edge": edge, "just past it": edge + 1,
                "after the end": len(data) - 1}
        for name, cut in cuts.items():
            for args, data in ((["-j", "1"], data), (["-j", "4"], data), (["-a"], data),
                               (["-a", "-j", "1"], b"1 1 1 2\n" * 100 + data)):
                with self.subTest(name, args=args):
                    want = self.outcome(args + ["--no-mmap"], data[:cut])
                    env = dict(shim_env("cutmap"), SEPCHECK_PATH=self.path,
                               SEPCHECK_SIZE=str(cut))
                    got = self.outcome(args, data, env)
                    if os.path.getsize(self.path) != cut:
                        self.skipTest("the shim cannot reach this program's mmap")
                    self.assertEqual(got, want)

    def test_cut_at_any_moment(self):
        # Cut from outside at random moments: every run ends with the answer
        # of the whole file or with the outcome of the file as it was cut,
        # never a death by a signal.
        import random
        rng = random.Random(27)
        data = self.head + self.body
        whole = self.outcome(["-j", "1", "--no-mmap"], data)
        for run_number in range(12):
            args = [["-j", "1"], ["-j", "4"], []][run_number % 3]
            with open(self.path, "wb") as f:
                f.write(data)
            cut = rng.randrange(len(data))
            p = subprocess.Popen([BIN, *args, self.path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            time.sleep(rng.random() * 0.03)
            os.truncate(self.path, cut)
            out, err = p.communicate(timeout=120)
            got = (out, err, p.returncode)
            with self.subTest(cut=cut, args=args):
                self.assertGreaterEqual(p.returncode, 0, err)
                if got != whole:
                    self.assertEqual(got, self.outcome(["-j", "1", "--no-mmap"], data[:cut]))

    def seen_mapping(self, p):
        # Whether the running program `p` is seen to map the file before it
        # ends, in what Linux shows of its maps (wine's maps among them);
        # None under qemu-user, which may spin on the SIGBUS of a threaded
        # guest instead of delivering it (the i386 guest does).
        while p.poll() is None:
            try:
                if os.path.basename(os.path.realpath(f"/proc/{p.pid}/exe")).startswith("qemu-"):
                    return None
                with open(f"/proc/{p.pid}/maps", "rb") as f:
                    if self.path.encode() in f.read():
                        return True
            except OSError:
                return False
        return False

    def test_cut_once_seen_mapped(self):
        # Cut from outside once the program is seen to map the file: a cut
        # while mapped where no shim reaches the program (Windows under
        # wine, a static program). Every run ends with the answer of the
        # whole file or the outcome of the file as cut, never a crash.
        if not os.path.exists("/proc/self/maps"):
            self.skipTest("this system shows no program's maps")
        data = self.head + self.body
        cuts = {"before the counts": 3, "inside a number": data.index(b" 98 ", 5_000_000) + 2,
                "near the end": len(data) - 1000}
        reached = 0
        emulated = False
        for args in (["-j", "1"], ["-j", "4"], ["-a"]):
            whole = self.outcome(args + ["--no-mmap"], data)
            for name, cut in cuts.items():
                if emulated:
                    break
                with self.subTest(name, args=args):
                    want = self.outcome(args + ["--no-mmap"], data[:cut])
                    with open(self.path, "wb") as f:
                        f.write(data)
                    p = subprocess.Popen([BIN, *args, self.path], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    try:
                        seen = self.seen_mapping(p)
                        emulated = seen is None
                        if seen:
                            os.truncate(self.path, cut)
                        out, err = p.communicate(timeout=120)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                    self.assertIn((out, err, p.returncode), (want, whole))
                    reached += bool(seen) and want != whole and (out, err, p.returncode) == want
        if emulated:
            self.skipTest(NOT_HERE + "qemu-user may not deliver the SIGBUS of a lost page")
        if reached == 0:
            self.skipTest("no cut came while the file was mapped and read")

    def test_shared_input_given_back(self):
        # { sepcheck; sepcheck; cat; } < file: each case mapped or read, the
        # file is left just after its last number for the next reader.
        first = self.head + self.body
        data = first + b"  1 1 5 7 REST\n"
        for extra in ([], ["--no-mmap"], ["-j", "1"]):
            with self.subTest(args=extra), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                script = '"$0" "$@"; "$0" "$@"; cat'
                r = subprocess.run(["sh", "-c", script, BIN, *extra], stdin=f,
                                   capture_output=True, timeout=120)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (b"NO\nYES\n REST\n", b"", 0))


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

    def test_output_whose_reader_has_gone(self):
        # Standard output a pipe no one reads any more: the run ends at the
        # write, quietly, with the status of SIGPIPE (141 from the shell's
        # view), as on Linux, where Python sees the signal itself.
        r, w = os.pipe()
        os.close(r)
        try:
            p = subprocess.run([BIN], input=b"1 1 1 2", stdout=w, stderr=subprocess.PIPE,
                               timeout=60)
        finally:
            os.close(w)
        status = 128 - p.returncode if p.returncode < 0 else p.returncode
        self.assertEqual((status, p.stderr), (141, b""))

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
    if os.environ.get("SEPCHECK_TEST_SYSTEM") == "windows":
        raise unittest.SkipTest(NOT_HERE + "Windows preloads no fault shim")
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

    def test_read_failure(self):
        # Reported as any other fault of its input is: its place, and with
        # -a its case, whose answers before it stand.
        eio = os.strerror(5).encode()
        for args, data, out, err in [
            ((), b"1 1 1 2 ", b"YES\n", b""),
            ((), b"1 1 1 ", b"", b"stdin:1:7: cannot read number 1 of 1 in group B: " + eio),
            (("-a",), b"1 1 1 2\n1 1 5", b"YES\n",
             b"stdin:2:6: case 2: cannot read number 1 of 1 in group A: " + eio),
            (("-a",), b"1 1 1 2\n", b"YES\n",
             b"stdin:2:1: case 2: cannot read the count of group A: " + eio),
        ]:
            with self.subTest(args=args, data=data), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                r = subprocess.run([BIN, *args], stdin=f, capture_output=True, timeout=60,
                                   env=shim_env("read2"))
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, b"sepcheck: " + err + b"\n" if err else b"")
                self.assertEqual(r.returncode, 1 if err else 0)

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
    result = unittest.main(exit=False).result
    missed = [(test.id(), reason) for test, reason in result.skipped
              if not reason.startswith(NOT_HERE)]
    for test, reason in missed:
        print(f"skipped {test}: {reason}", file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    # Under ctest a group that did not wholly run shows as skipped, never
    # as passed (SKIP_RETURN_CODE in tests/CMakeLists.txt).
    if missed and os.environ.get("SEPCHECK_SKIPPED_STATUS"):
        sys.exit(int(os.environ["SEPCHECK_SKIPPED_STATUS"]))
