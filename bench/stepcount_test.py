#!/usr/bin/env python3
"""stepcount's own test: its counts against single steps and cachegrind.

    python3 bench/stepcount_test.py BUILD [--cpus 6,7,8]

BUILD is a build folder configured with -DSEPCHECK_BENCH=ON (Linux on
x86-64), holding sepcheck, bench/gen, bench/stepcount and
bench/stepcount_sample. Each run is pinned to one of the CPUs named; they
run side by side. It takes a few minutes, since -s costs a debug trap an
instruction.

Three things must hold, to the instruction:
- by blocks and by steps (-s), the same count of the same run, since
  addresses are not random under stepcount: on stepcount_sample with and
  without threads, and on sepcheck -j 1 on small files of several shapes
  and every instruction set the processor has;
- on stepcount_sample, cachegrind's count less a run with no threads
  equals -s's "as cachegrind counts" less the same run's (a run's start
  differs under valgrind, so only differences compare), and follows from
  its rounds;
- what stepcount cannot follow, a signal or a fork, ends it with status
  125 and no count, and -s follows both.

It also sets sepcheck's differences beside cachegrind's, files of a shape
less the tiny one, and says where they differ. Here cachegrind counts 2
more on AVX2, and on SSE2 on signed7, at every size; callgrind, on the
same runs under the same valgrind, gives stepcount's figure on every
row, so the 2 are cachegrind's own.
"""

import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

LINE = re.compile(r"stepcount: (\d+) instructions, (\d+) threads.*?"
                  r"(?:(\d+) steps, (\d+) as cachegrind counts|\d+ stops)\)")


def run(cpu, argv, env=None, stdin=None):
    with open(stdin or os.devnull, "rb") as f:
        return subprocess.run(["taskset", "-c", str(cpu)] + argv, stdin=f,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, **(env or {})))


def stepcount(cpu, tool, argv, env=None, stdin=None, steps=False):
    """(instructions, threads, as cachegrind counts or None) of one run."""
    p = run(cpu, [tool] + (["-s"] if steps else []) + argv, env, stdin)
    m = LINE.search(p.stderr)
    if p.returncode != 0 or not m:
        raise SystemExit(f"stepcount {argv} failed ({p.returncode}):\n{p.stderr}")
    return int(m[1]), int(m[2]), int(m[4]) if m[4] else None


def cachegrind(cpu, argv, env=None, stdin=None):
    p = run(cpu, ["valgrind", "--tool=cachegrind", "--cache-sim=no",
                  "--cachegrind-out-file=/dev/null"] + argv, env, stdin)
    m = re.search(r"I\s+refs:\s+([\d,]+)", p.stderr)
    if p.returncode != 0 or not m:
        raise SystemExit(f"cachegrind {argv} failed ({p.returncode}):\n{p.stderr}")
    return int(m[1].replace(",", ""))


def sample_rep_iterations(rounds):
    """The rep stosb iterations of one thread of stepcount_sample."""
    return sum(64 + i % 128 for i in range(0, rounds, 16))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cpus", default="0")
    ap.add_argument("--numbers", type=int, default=300)
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench", "stepcount")
    sample = os.path.join(args.build, "bench", "stepcount_sample")
    sepcheck = os.path.join(args.build, "sepcheck")
    gen = os.path.join(args.build, "bench", "gen")
    cpus = [int(c) for c in args.cpus.split(",")]
    data = os.path.join(args.build, "stepcount-data")
    os.makedirs(data, exist_ok=True)

    with open("/proc/cpuinfo") as f:
        flags = set(next(line for line in f if line.startswith("flags")).split())
    isas = ["scalar", "sse2"] + (["avx2"] if "avx2" in flags else []) + (
        ["avx512"] if {"avx512f", "avx512bw", "avx512vbmi"} <= flags else [])

    # The jobs: (name, function, arguments); each pinned to the next CPU.
    jobs = []
    for threads in (0, 3):
        argv = [sample, str(threads), "1000"]
        jobs += [(("sample", threads, "blocks"), stepcount, (tool, argv)),
                 (("sample", threads, "steps"), stepcount, (tool, argv, None, None, True)),
                 (("sample", threads, "cachegrind"), cachegrind, (argv,))]
    files = {}
    for shape in ("plain", "widths", "signed7", "uniform"):
        path = os.path.join(data, f"{shape}.{args.numbers}")
        with open(path, "wb") as f:
            subprocess.run([gen, shape, str(args.numbers)], stdout=f, check=True)
        files[shape] = path
    files["tiny"] = os.path.join(data, "plain.10")
    with open(files["tiny"], "wb") as f:
        subprocess.run([gen, "plain", "10"], stdout=f, check=True)
    for isa in isas:
        env = {"SEPCHECK_ISA": isa}
        for shape, path in files.items():
            argv = [sepcheck, "-j", "1"]
            jobs += [((isa, shape, "blocks"), stepcount, (tool, argv, env, path)),
                     ((isa, shape, "steps"), stepcount, (tool, argv, env, path, True))]
            if isa != "avx512":
                jobs.append(((isa, shape, "cachegrind"), cachegrind, (argv, env, path)))

    with ThreadPoolExecutor(len(cpus)) as pool:
        futures = [(name, pool.submit(f, cpus[i % len(cpus)], *a))
                   for i, (name, f, a) in enumerate(jobs)]
        got = {name: future.result() for name, future in futures}

    failures = 0

    def check(what, found, wanted):
        nonlocal failures
        ok = found == wanted
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {found:,}" + ("" if ok else f", not {wanted:,}"))

    def beside(what, found, wanted):
        print(f"{'same' if found == wanted else 'off '} {what}: {found:,}" +
              ("" if found == wanted else f", not {wanted:,}: {found - wanted:+,}"))

    # The sample: the same counts by blocks and steps, and differences that
    # follow from its rounds.
    for threads in (0, 3):
        check(f"sample, {threads} more threads: blocks = steps",
              got["sample", threads, "blocks"][0], got["sample", threads, "steps"][0])
    check("sample: threads seen", got["sample", 3, "blocks"][1], 4)
    per_thread = (got["sample", 3, "blocks"][0] - got["sample", 0, "blocks"][0]) // 3
    check("sample: 3 threads' cachegrind count, less none",
          got["sample", 3, "cachegrind"] - got["sample", 0, "cachegrind"],
          got["sample", 3, "steps"][2] - got["sample", 0, "steps"][2])
    check("sample: 3 threads' cachegrind count, less none, from the rounds",
          got["sample", 3, "cachegrind"] - got["sample", 0, "cachegrind"],
          3 * (per_thread + sample_rep_iterations(1000)))
    for isa in isas:
        for shape in files:
            check(f"sepcheck {isa} {shape}: blocks = steps", got[isa, shape, "blocks"][0],
                  got[isa, shape, "steps"][0])
        if isa == "avx512":
            continue
        for shape in files:
            if shape != "tiny":
                beside(f"sepcheck {isa} {shape} less tiny: cachegrind = steps as it counts",
                      got[isa, shape, "cachegrind"] - got[isa, "tiny", "cachegrind"],
                      got[isa, shape, "steps"][2] - got[isa, "tiny", "steps"][2])

    # What it cannot follow ends it, loudly.
    for what, argv in (("a signal", ["sh", "-c", "kill -USR1 $$; :"]),
                       ("a fork", ["sh", "-c", "/bin/true; /bin/true"])):
        p = run(cpus[0], [tool] + argv)
        ok = p.returncode == 125 and "would not be exact" in p.stderr and \
            " instructions," not in p.stderr
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what} ends it: status {p.returncode}")
    p = run(cpus[0], [tool, "-s", "sh", "-c", "/bin/true; /bin/true"])
    ok = p.returncode == 0 and " instructions," in p.stderr
    failures += not ok
    print(f"{'ok  ' if ok else 'FAIL'} -s follows a fork: status {p.returncode}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
