#!/usr/bin/env python3
"""Measures sepcheck on every shape of input against the floors and the
programs a user might use instead.

Builds sepcheck in Release with the comparison programs, generates the
inputs into the build folder (reused by later runs), and times every
program on the same files from the page cache, interleaved, so that the
machine's noise falls on all of them alike. Each shape gets a table of
medians as it is measured, with each time as a multiple of the SIMD floor
(read(2) in sepcheck's block size and a look at every byte with byte-wide
counters). Then comes a table free of the machine's noise: the
instructions each path valgrind can run takes per input byte, counted by
cachegrind on a smaller file of each shape, beside the timed ratios. At
the end comes what a user wants to know, in a few lines, then the internal
targets, each with its shapes worst first; the whole report, those lines
first, is also written to report.md in the build folder.

    python3 bench/run.py                 # every shape, 50 million numbers
    python3 bench/run.py --count 5000000 --runs 3   # a quick look
    python3 bench/run.py --shapes plain,uniform     # some shapes only
    python3 bench/run.py --stream        # also pipe 1.5 billion numbers through
    rm -rf build-bench/data              # the generated inputs, about 3 GB

hyperfine is used for the timing when it is installed (Debian package
hyperfine); otherwise the script times the runs itself. The instruction
counts need valgrind (Debian package valgrind); without it the script says
so and leaves them out.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEAK = None  # the memory-measuring helper, once built
REPORT = []  # every line printed, for report.md


def say(line=""):
    print(line, flush=True)
    REPORT.append(line)


def cpus():
    return len(os.sched_getaffinity(0))


def rate(value):
    """A count a second with a unit: 950, 12.5k, 470M."""
    for unit, size in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= size:
            return f"{value / size:.3g}{unit}"
    return f"{value:.3g}"


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def build(build_dir):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DSEPCHECK_TESTS=OFF", "-DSEPCHECK_BENCH=ON", stdout=subprocess.DEVNULL)
    sh("cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2),
       stdout=subprocess.DEVNULL)


def generate(gen, kind, count, data_dir):
    path = os.path.join(data_dir, f"{kind}-{count}.txt")
    if not os.path.exists(path):
        print(f"generating {path}", file=sys.stderr)
        with open(path + ".tmp", "wb") as f:
            sh(gen, kind, str(count), stdout=f)
        os.rename(path + ".tmp", path)
    return path


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def with_input(command, path):
    """A command reads the file on its standard input unless it names where
    the file goes, as a pipe from cat does, with {input}."""
    quoted = "'" + path.replace("'", "'\\''") + "'"
    if "{input}" in command:
        return command.replace("{input}", quoted)
    return f"{command} < {quoted}"


def run_once(command, path):
    """Runs a shell command on the file; returns the wall time and standard
    output."""
    start = time.perf_counter()
    p = subprocess.run(["sh", "-c", with_input(command, path)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit(f"{command!r} failed with status {p.returncode}")
    return elapsed, p.stdout


def peak(command, path):
    """The peak resident memory, in KiB, of the command's largest process."""
    p = subprocess.run([PEAK, with_input(command, path)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return int(p.stderr.split()[-1])


def time_own(commands, path, runs, warmup):
    times = {name: [] for name, _ in commands}
    for _ in range(warmup):
        for _, command in commands:
            run_once(command, path)
    for _ in range(runs):  # interleaved: one run of each command per round
        for name, command in commands:
            times[name].append(run_once(command, path)[0])
    return times


def time_hyperfine(commands, path, runs, warmup):
    """hyperfine runs each command's runs back to back; running it in rounds
    of a few runs each interleaves the commands all the same."""
    times = {name: [] for name, _ in commands}
    rounds = max(1, min(runs, 3))
    per_round = [runs // rounds + (1 if i < runs % rounds else 0) for i in range(rounds)]
    with tempfile.TemporaryDirectory() as tmp:
        export = os.path.join(tmp, "times.json")
        for i, n in enumerate(per_round):
            args = ["hyperfine", "--style", "none", "--warmup", str(warmup if i == 0 else 1),
                    "--runs", str(n), "--export-json", export]
            for name, command in commands:
                # Joined to its option: a name such as "-j 1" is no option.
                args += [f"--command-name={name}", with_input(command, path)]
            p = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if p.returncode != 0:  # its warnings about very short runs are noise here
                raise SystemExit(p.stderr.decode())
            with open(export) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]].extend(result["times"])
    return times


def table(title, commands, path, numbers, runs, warmup, use_hyperfine, memory=True):
    size = os.path.getsize(path)
    warm(path)
    timer = time_hyperfine if use_hyperfine else time_own
    times = timer(commands, path, runs, warmup)
    medians = {name: statistics.median(t) for name, t in times.items()}
    rss = {name: peak(command, path) for name, command in commands} if memory else {}
    floor = medians.get("SIMD floor")
    say(f"\n{title}: {size / 1e6:.0f} MB, {numbers:,} numbers, "
        f"median of {runs} runs ({'hyperfine' if use_hyperfine else 'own timing'})\n")
    width = max(len(name) for name, _ in commands)
    head = f"| {'program':<{width}} | {'time s':>7} | {'MB/s':>6} | {'numbers/s':>9} |"
    rule = f"|{'-' * (width + 2)}|{'-' * 8}:|{'-' * 7}:|{'-' * 10}:|"
    if floor:
        head += f" {'x SIMD floor':>12} |"
        rule += f"{'-' * 13}:|"
    if memory:
        head += f" {'peak RSS':>9} |"
        rule += f"{'-' * 10}:|"
    say(head)
    say(rule)
    for name, _ in commands:
        t = medians[name]
        line = (f"| {name:<{width}} | {t:7.3f} | {size / t / 1e6:6.0f} | "
                f"{rate(numbers / t):>9} |")
        if floor:
            line += f" {t / floor:12.2f} |"
        if memory:
            line += f" {rss[name] / 1024:5.1f} MiB |"
        say(line)
    return medians


# The paths valgrind can run: it has no AVX-512.
COUNTED_ISAS = ("avx2", "sse2", "neon", "scalar")


def instructions_of(argv, env, path):
    """The instructions a program runs on the file as its standard input,
    counted by cachegrind without its cache model: the same count every
    run."""
    with open(path, "rb") as f:
        p = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                            "--cachegrind-out-file=/dev/null"] + argv,
                           stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, **env), text=True)
    # A run that failed (a set valgrind's processor lacks, say) counts
    # nothing worth a figure.
    if p.returncode == 0:
        for line in p.stderr.splitlines():
            if " refs:" in line and line.split()[1] == "I":
                return int(line.split(":")[1].replace(",", ""))
    raise SystemExit(f"cachegrind gave no count for {argv!r} (status {p.returncode}):\n"
                     f"{p.stderr}")


def instruction_table(paths, shapes, gen, args, by_shape):
    """Instructions per input byte of each path on each shape, from
    cachegrind, beside its timed ratio to the SIMD floor from the shape's
    table. The count of a run on ten numbers of the shape, which is the
    program's start, comes off first; files of --icount numbers keep it
    quick."""
    if shutil.which("valgrind") is None:
        say("\ninstructions per input byte: valgrind is not installed, so they are left out "
            "(Debian: apt-get install valgrind)")
        return {}
    say(f"\ninstructions per input byte (cachegrind, --cache-sim=no; files of "
        f"{args.icount:,} numbers, less a run on 10 numbers), beside the time as a multiple "
        f"of the SIMD floor from each shape's table\n")
    # The first path is the floor, whose time is the unit.
    names = [name for name, _, _, _ in paths]
    say(f"| shape | MB | {names[0]} i/B | " +
        " | ".join(f"{n} i/B | {n} x floor" for n in names[1:]) + " |")
    say("|-------|---:|----:|" + "|".join("----:|----:" for _ in names[1:]) + "|")
    counts = {}
    for shape in shapes:
        big = generate(gen, shape, args.icount, args.data)
        tiny = generate(gen, shape, 10, args.data)
        size = os.path.getsize(big) - os.path.getsize(tiny)
        cells = []
        for name, argv, env, row in paths:
            per_byte = (instructions_of(argv, env, big) - instructions_of(argv, env, tiny)) / size
            counts[name, shape] = per_byte
            m = by_shape.get(shape, {})
            timed = (f"{m[row] / m['SIMD floor']:.2f}" if row in m and "SIMD floor" in m
                     else "-")
            cells.append(f"{per_byte:.2f}" if row == "SIMD floor" else f"{per_byte:.2f} | {timed}")
        say(f"| {shape} | {os.path.getsize(big) / 1e6:.0f} | " + " | ".join(cells) + " |")
    return counts


def perf_counters():
    """Whether `perf stat` counts user instructions and cycles here; if
    not, why not, in words for the report."""
    if shutil.which("perf") is None:
        return False, "perf is not installed (Debian: apt-get install linux-perf)"
    p = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u,cycles:u", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    fields = [line.split(",") for line in p.stderr.splitlines() if "," in line]
    values = {f[2]: f[0] for f in fields if len(f) > 2}
    for event in ("instructions:u", "cycles:u"):
        value = values.get(event, "")
        if not value.strip().isdigit():
            return False, (f"perf stat counts no {event.split(':')[0]} on this machine "
                           f"(it says {value or 'nothing'!r})")
    return True, ""


def perf_of(argv, env, path, cpu):
    """User instructions and cycles of a run on the file, pinned to `cpu`."""
    with open(path, "rb") as f:
        p = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u,cycles:u", "--",
                            "taskset", "-c", str(cpu)] + argv, stdin=f,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, **env), text=True)
    values = {f[2]: f[0] for f in (line.split(",") for line in p.stderr.splitlines())
              if len(f) > 2}
    if p.returncode != 0 or not all(values.get(e, "").isdigit()
                                    for e in ("instructions:u", "cycles:u")):
        raise SystemExit(f"perf stat gave no count for {argv!r} (status {p.returncode}):\n"
                         f"{p.stderr}")
    return int(values["instructions:u"]), int(values["cycles:u"])


def perf_table(sepcheck, here, shapes, gen, args, runs=5):
    """The paths cachegrind cannot run, counted by perf stat where its
    counters exist: the default (the widest set) and AVX-512, in user
    instructions per input byte (exact, less a run on ten numbers) and user
    cycles per input byte (pinned to one CPU, the median of `runs`). Says
    plainly where they do not, and so what the noise-free table leaves
    out."""
    works, why = perf_counters()
    paths = [(f"{here[0]} (default)", {})] + [(isa, {"SEPCHECK_ISA": isa}) for isa in ("avx512",)
                                            if isa in here[1:]]
    if not works:
        say(f"\nNo exact counts for the default path ({here[0]}) nor AVX-512: {why}. "
            f"Cachegrind's table above counts {', '.join(COUNTED_ISAS)} only (valgrind cannot "
            f"run AVX-512); those paths are measured by time alone, in the tables above.")
        return {}
    cpu = sorted(os.sched_getaffinity(0))[-1]
    say(f"\ninstructions and cycles per input byte from perf stat (user only; files of "
        f"{args.icount:,} numbers, less a run on 10 numbers; cycles pinned to CPU {cpu}, "
        f"medians of {runs})\n")
    say("| shape | " + " | ".join(f"{name} i/B | {name} cycles/B" for name, _ in paths) + " |")
    say("|-------|" + "|".join("----:|----:" for _ in paths) + "|")
    counts = {}
    for shape in shapes:
        big = generate(gen, shape, args.icount, args.data)
        tiny = generate(gen, shape, 10, args.data)
        size = os.path.getsize(big) - os.path.getsize(tiny)
        cells = []
        for name, env in paths:
            argv = [sepcheck, "-j", "1"]
            small = [perf_of(argv, env, tiny, cpu) for _ in range(runs)]
            large = [perf_of(argv, env, big, cpu) for _ in range(runs)]
            per_byte = (large[0][0] - small[0][0]) / size
            cycles = (statistics.median(c for _, c in large) -
                      statistics.median(c for _, c in small)) / size
            counts[name, shape] = per_byte
            cells.append(f"{per_byte:.2f} | {cycles:.2f}")
        say(f"| {shape} | " + " | ".join(cells) + " |")
    return counts


def stream(build_dir, gen, count):
    """Pipes `count` numbers, made on the fly, through sepcheck: the answer
    must be YES (group A lies below group B) and memory must stay flat."""
    say(f"\nstream: {count:,} numbers piped in from the generator")
    start = time.perf_counter()
    g = subprocess.Popen([gen, "split", str(count)], stdout=subprocess.PIPE)
    s = subprocess.run([PEAK, os.path.join(build_dir, "sepcheck")], stdin=g.stdout,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    g.stdout.close()
    g.wait()
    elapsed = time.perf_counter() - start
    memory = int(s.stderr.split()[-1])
    ok = s.stdout == b"YES\n" and s.returncode == 0
    say(f"answer {s.stdout.decode().strip() or '(none)'}, status {s.returncode}, "
        f"{elapsed:.1f} s, peak RSS {memory / 1024:.1f} MiB: {'right' if ok else 'WRONG'}")
    return ok, memory


SHAPES = {
    "plain": "0..1000, ten to a line",
    "mixed": "signs, 32-bit edges, mixed white space",
    "split": "group A in 0..499, group B in 500..1000",
    "rsplit": "group A in 500..1000, group B in 0..499, tabs",
    "ascending": "0, 1, 2, ... across both groups, CRLF",
    "descending": "the count down to 1, one to a line",
    "uniform": "uniform over the whole 32-bit range, mixed white space",
    "digits": "single digits, group A 0..4, group B 5..9",
    "equal": "one 6-digit number over and over, tabs",
    "signed7": "7-digit numbers, each with '+' or '-', mixed white space",
    "down8": "8-digit numbers counting down, one to a line, CRLF",
    "widths": "widths 1 to 10 and signs at random, mixed white space",
    "oneline": "the same on one line with no line end",
}

# What each row of a shape's table is.
LEGEND = [
    ("sepcheck -j 1", "one thread, the widest instructions the processor has"),
    ("sepcheck -j 1 --progress", "the same, with the progress meter on"),
    ("sepcheck -j 1, ISA=...", "the same with SEPCHECK_ISA naming a narrower instruction set "
                               "than the widest: sse2 is what a processor without AVX2 gets, "
                               "scalar no kernel at all"),
    ("sepcheck, all CPUs", "the default: one thread a CPU the run may use"),
    ("scanf baseline", "a C program that reads with scanf(\"%d\"), as a first try would"),
    ("wc -w", "counts the words of the same bytes"),
    ("awk", "bench/sepcheck.awk, the same answer in awk (plain only)"),
    ("SIMD floor", "read(2) in 256 KiB blocks and an AVX2 count of the digit bytes: the "
                   "fastest plain pass over the same bytes"),
    ("AVX-512 floor", "the same read with an AVX-512 count; the ratios stay against the AVX2 "
                      "one, so that they compare across machines"),
    ("copy floor", "read(2) alone"),
    ("parallel floor", "as many threads as CPUs, each with pread(2) on its own slice and the "
                       "same count"),
    ("cat | sepcheck", "sepcheck -j 1 at the end of a pipe from cat"),
    ("cat | floor", "the SIMD floor at the end of the same pipe, widened as sepcheck widens "
                    "it: the pipe's own cost"),
    ("cat | wc -c", "the same pipe into wc -c, which reads it in smaller pieces"),
]

TARGETS = [  # what is measured, its limit, and against what
    ("sepcheck -j 1", 2.5, "SIMD floor"),
    ("sepcheck -j 1, ISA=avx2", 4.0, "SIMD floor"),
    ("sepcheck -j 1, ISA=sse2", 6.0, "SIMD floor"),
    ("sepcheck -j 1 --progress", 2.5, "SIMD floor"),
    ("cat | sepcheck", 1.2, "cat | floor"),
    ("sepcheck, all CPUs", 2.0, "parallel floor"),
    ("sepcheck, all CPUs", 1 / 3, "sepcheck -j 1"),
]

SCALING_SHAPES = list(SHAPES)


def scaling(sepcheck, floor, shapes, gen, args, use_hyperfine):
    """sepcheck with 1, 2, 4, 8 and all CPUs against the parallel floor with
    as many threads."""
    n_cpus = cpus()
    counts = sorted({n for n in (1, 2, 4, 8, n_cpus) if n <= n_cpus})
    say(f"\nscaling with threads ({n_cpus} CPUs)")
    worst = {}
    for shape in shapes:
        path = generate(gen, shape, args.count, args.data)
        commands = []
        for n in counts:
            threads = "1 thread" if n == 1 else f"{n} threads"
            commands += [(f"sepcheck -j {n}", f"{sepcheck} -j {n}"),
                         (f"parallel floor, {threads}", f"{floor} --threads {n}")]
        commands.append(("sepcheck, default", sepcheck))
        medians = table(f"{shape}, by threads", commands, path, args.count, args.runs,
                        args.warmup, use_hyperfine, memory=False)
        one = medians["sepcheck -j 1"]
        say(f"\n| threads | sepcheck s | floor s | x floor | faster than -j 1 |")
        say(f"|--------:|-----------:|--------:|--------:|-----------------:|")
        for n, (name, _), (floor_name, _) in zip(counts, commands[::2], commands[1::2]):
            t = medians[name]
            f = medians[floor_name]
            say(f"| {n:7} | {t:10.3f} | {f:7.3f} | {t / f:7.2f} | {one / t:16.2f} |")
        t = medians["sepcheck, default"]
        say(f"| default | {t:10.3f} | {f:7.3f} | {t / f:7.2f} | {one / t:16.2f} |")
        worst[shape] = (t / f, one / t)
    return worst


def small_files(sepcheck, shapes, gen, args, use_hyperfine):
    """Files of 10 to 60 MB: the default against one thread and the best
    count of threads."""
    n_cpus = cpus()
    counts = sorted({n for n in (1, 2, 4, 8, n_cpus) if n <= n_cpus})
    count = 5_000_000
    say(f"\nsmall files ({count:,} numbers), by threads")
    say(f"\n| shape | MB | -j 1 s | best s | best -j | default s | x -j 1 | x best |")
    say(f"|-------|---:|-------:|-------:|--------:|----------:|-------:|-------:|")
    result = {}
    for shape in shapes:
        path = generate(gen, shape, count, args.data)
        warm(path)
        commands = [(f"-j {n}", f"{sepcheck} -j {n}") for n in counts]
        commands.append(("default", sepcheck))
        timer = time_hyperfine if use_hyperfine else time_own
        times = timer(commands, path, max(args.runs, 9), args.warmup)
        m = {name: statistics.median(t) for name, t in times.items()}
        best = min((m[f"-j {n}"], n) for n in counts)
        d = m["default"]
        say(f"| {shape} | {os.path.getsize(path) / 1e6:.0f} | {m['-j 1']:.4f} | {best[0]:.4f} | "
            f"{best[1]} | {d:.4f} | {d / m['-j 1']:.2f} | {d / best[0]:.2f} |")
        result[shape] = (d / m["-j 1"], d / best[0])
    return result


def head_case(sepcheck, data, source):
    """Two numbers and then 300 MB: threads must not read the rest."""
    path = os.path.join(data, "head-300MB.txt")
    if not os.path.exists(path):
        with open(source, "rb") as f, open(path + ".tmp", "wb") as out:
            out.write(b"1 1 5 7\n")
            out.write(f.read(300_000_000))
        os.rename(path + ".tmp", path)
    return path


def long_token_case(data, source):
    """A number longer than three pieces (3.5 MB of leading zeros), then
    300 MB of numbers: after it, the threads must take up the rest."""
    path = os.path.join(data, "long-token-300MB.txt")
    if not os.path.exists(path):
        with open(source, "rb") as f, open(path + ".tmp", "wb") as out:
            first = f.readline().split()
            rest = f.read(300_000_000)
            rest = rest[:rest.rfind(b"\n") + 1]
            out.write(b"%d 0\n" % (len(rest.split()) + 1))
            out.write(b"0" * 3_500_000 + b"5 ")
            out.write(rest)
        os.rename(path + ".tmp", path)
    return path


def cases(sepcheck, gen, data, runs):
    """Many small cases: one process for them all with --all, against one
    process a case. Returns the microseconds a case each way."""
    many, few = 1_000_000, 1_000
    path = generate(gen, "cases", many, data)
    one_path = generate(gen, "cases", few, data)
    all_times = [run_once(f"{sepcheck} -a >/dev/null", path)[0] for _ in range(runs)]
    # Each run takes one case and leaves the file just after it; the loop
    # ends where the input does.
    loop = f"{{ while {sepcheck} 2>/dev/null; do :; done; }} >/dev/null"
    each_times = [run_once(loop, one_path)[0] for _ in range(runs)]
    per_all = statistics.median(all_times) / many * 1e6
    per_each = statistics.median(each_times) / few * 1e6
    say(f"\nsmall cases (one to four numbers a group): sepcheck -a takes {per_all:.2f} us a "
        f"case over {many:,} cases; one process a case takes {per_each:.0f} us a case over "
        f"{few:,}: {per_each / per_all:.0f} times as long")
    return per_all, per_each


def headline(sizes, medians, per_case):
    """What a user wants to know, from the tables: how fast, against what."""
    lines = [f"In short ({os.uname().machine}, {cpus()} CPUs, files in the page cache):"]

    def speeds(name):
        return sorted((sizes[shape] / m[name] / 1e9, shape) for shape, m in medians.items()
                      if name in m)

    def ratios(slow, fast):
        return sorted((m[slow] / m[fast], shape) for shape, m in medians.items()
                      if slow in m and fast in m)

    one = speeds("sepcheck -j 1")
    if one:
        lines.append(f"- one thread reads {one[0][0]:.2f} GB/s on its worst shape ({one[0][1]}) "
                     f"and {one[-1][0]:.2f} GB/s on its best ({one[-1][1]})")
    every = speeds("sepcheck, all CPUs")
    if every:
        lines.append(f"- all {cpus()} CPUs read {every[0][0]:.2f} GB/s at worst ({every[0][1]}) "
                     f"and {every[-1][0]:.2f} GB/s at best ({every[-1][1]})")
    for other in ("wc -w", "awk", "scanf baseline"):
        r = ratios(other, "sepcheck -j 1")
        if r:
            where = f"{r[0][0]:.0f} to {r[-1][0]:.0f} times" if len(r) > 1 else f"{r[0][0]:.0f} times"
            lines.append(f"- one thread is {where} as fast as {other} (worst shape "
                         f"{r[0][1]})")
    r = ratios("sepcheck -j 1", "SIMD floor")
    if r:
        lines.append(f"- one thread takes {r[0][0]:.1f} to {r[-1][0]:.1f} times the reading floor "
                     f"(worst shape {r[-1][1]}): the fastest plain pass over the same bytes")
    if per_case:
        lines.append(f"- many small cases: -a answers one in {per_case[0]:.2f} us, one process a "
                     f"case takes {per_case[1]:.0f} us")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=50_000_000, help="numbers in each input")
    ap.add_argument("--runs", type=int, default=5, help="timed runs of each program")
    ap.add_argument("--warmup", type=int, default=1, help="untimed runs first")
    ap.add_argument("--shapes", default=",".join(SHAPES), help="the shapes to measure")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--data", help="where the generated inputs are kept (BUILD/data)")
    ap.add_argument("--own-timing", action="store_true", help="do not use hyperfine")
    ap.add_argument("--no-others", action="store_true",
                    help="leave out scanf, awk and wc -w, which take most of the time")
    ap.add_argument("--icount", type=int, default=2_000_000,
                    help="numbers in each input whose instructions cachegrind counts")
    ap.add_argument("--no-instructions", action="store_true",
                    help="leave out the instruction counts")
    ap.add_argument("--stream", action="store_true",
                    help="also pipe 1.5 billion numbers (about 3 GB) through sepcheck")
    args = ap.parse_args()
    args.data = args.data or os.path.join(args.build, "data")

    build(args.build)
    os.makedirs(args.data, exist_ok=True)
    tool = lambda name: os.path.join(args.build, "bench", name)
    sepcheck = os.path.join(args.build, "sepcheck")
    gen = tool("gen")
    global PEAK
    PEAK = tool("peak")
    use_hyperfine = not args.own_timing and shutil.which("hyperfine") is not None

    # The instruction sets this processor runs besides the widest, which the
    # plain rows use: a set it cannot run is an error before any input.
    here = [isa for isa in ("avx512", "avx2", "sse2", "neon", "scalar")
            if subprocess.run([sepcheck], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, SEPCHECK_ISA=isa)).returncode != 2]
    narrower = here[1:]
    say(f"sepcheck benchmark, {time.strftime('%Y-%m-%d')}, {cpus()} CPUs this run may use, "
        f"{os.uname().machine}, instruction sets {', '.join(here)} (the widest by default)\n")
    say("The rows of each table:")
    for name, what in LEGEND:
        say(f"- {name}: {what}")

    awk = f"awk -f '{os.path.join(ROOT, 'bench', 'sepcheck.awk')}'"
    ratios = {}  # (target, shape) -> ratio
    sizes, by_shape = {}, {}
    for shape in args.shapes.split(","):
        path = generate(gen, shape, args.count, args.data)
        commands = [
            ("sepcheck -j 1", f"{sepcheck} -j 1"),
            ("sepcheck -j 1 --progress", f"{sepcheck} -j 1 --progress 2>/dev/null"),
            ("sepcheck, all CPUs", sepcheck),
        ]
        for isa in narrower:
            commands.insert(-1, (f"sepcheck -j 1, ISA={isa}", f"SEPCHECK_ISA={isa} {sepcheck} -j 1"))
        if not args.no_others:
            commands += [("scanf baseline", tool("scanf_baseline")), ("wc -w", "wc -w")]
            if shape == "plain":
                commands.append(("awk", awk))
        commands += [("SIMD floor", tool("floor"))]
        if "avx512" in here:
            commands.append(("AVX-512 floor", f"{tool('floor')} --avx512"))
        commands += [("copy floor", f"{tool('floor')} --copy"),
                     ("parallel floor", f"{tool('floor')} --threads {cpus()}")]
        medians = table(f"{shape} ({SHAPES[shape]})", commands, path, args.count, args.runs,
                        args.warmup, use_hyperfine, memory=shape == "plain")
        # Through a pipe, the cost of the pipe itself is the floor.
        piped = table(f"{shape} through a pipe from cat",
                      [("cat | sepcheck", f"cat {{input}} | {sepcheck}"),
                       ("cat | floor", f"cat {{input}} | {tool('floor')}"),
                       ("cat | wc -c", "cat {input} | wc -c")],
                      path, args.count, args.runs, args.warmup, use_hyperfine, memory=False)
        medians.update(piped)
        sizes[shape], by_shape[shape] = os.path.getsize(path), medians
        for name, _, against in TARGETS:
            if name in medians and against in medians:
                ratios[(name, against), shape] = medians[name] / medians[against]

    if not args.no_instructions:
        # The floor, then every path valgrind runs here, each named as its
        # timed row is.
        counted = [("floor", [tool("floor")], {}, "SIMD floor")]
        for isa in COUNTED_ISAS:
            if isa in here:
                row = "sepcheck -j 1" if isa == here[0] else f"sepcheck -j 1, ISA={isa}"
                counted.append((isa, [sepcheck, "-j", "1"], {"SEPCHECK_ISA": isa}, row))
        instruction_table(counted, args.shapes.split(","), gen, args, by_shape)
        perf_table(sepcheck, here, args.shapes.split(","), gen, args)

    per_case = cases(sepcheck, gen, args.data, args.runs)
    threads, small_result = {}, {}
    if cpus() > 1:
        chosen = [s for s in SCALING_SHAPES if s in args.shapes.split(",")]
        threads = scaling(sepcheck, tool("floor"), chosen, gen, args, use_hyperfine)
        small_result = small_files(sepcheck, chosen, gen, args, use_hyperfine)
        head = head_case(sepcheck, args.data, generate(gen, "uniform", args.count, args.data))
        table("two numbers, then 300 MB", [("sepcheck -j 1", f"{sepcheck} -j 1"),
                                          ("sepcheck, all CPUs", sepcheck)],
              head, 2, args.runs, args.warmup, use_hyperfine, memory=False)
        uniform = generate(gen, "uniform", args.count, args.data)
        long_token = long_token_case(args.data, uniform)
        with open(long_token, "rb") as f:
            numbers = int(f.readline().split()[0])
        table("a number of 3.5 MB, then 300 MB", [("sepcheck -j 1", f"{sepcheck} -j 1"),
                                                 ("sepcheck, all CPUs", sepcheck)],
              long_token, numbers, args.runs, args.warmup, use_hyperfine, memory=False)

    tiny = generate(gen, "plain", 10, args.data)
    plain = generate(gen, "plain", args.count, args.data)
    small = peak(f"{sepcheck} -j 1", tiny)
    large = peak(f"{sepcheck} -j 1", plain)
    threaded = peak(sepcheck, plain)
    say(f"\npeak RSS of sepcheck -j 1: {small} KiB on 10 numbers, {large} KiB on "
        f"{args.count:,}: a difference of {(large - small) / 1024:.2f} MiB; "
        f"with all CPUs {threaded} KiB")
    ok = True
    if args.stream:
        ok, streamed = stream(args.build, gen, 1_500_000_000)
        say(f"against {small} KiB on 10 numbers: a difference of "
            f"{(streamed - small) / 1024:.2f} MiB")

    short = headline(sizes, by_shape, per_case)
    targets = ["", "Targets: each one's shapes, the worst first", ""]
    if threads:
        shapes = sorted(((r, s) for s, (r, _) in threads.items()), reverse=True)
        targets.append(f"default threads / parallel floor with as many: at most 2: worst "
                       f"{shapes[0][0]:.2f} ({shapes[0][1]}), "
                       f"{'met' if shapes[0][0] <= 2 else 'MISSED'}")
        targets.append("    " + ", ".join(f"{s} {r:.2f}" for r, s in shapes))
    if small_result:
        shapes = sorted(((r, s) for s, (r, _) in small_result.items()), reverse=True)
        targets.append(f"default threads / -j 1 on small files: at most 1: worst "
                       f"{shapes[0][0]:.2f} ({shapes[0][1]}), "
                       f"{'met' if shapes[0][0] <= 1 else 'MISSED'}; against the best count: "
                       + ", ".join(f"{s} {b:.2f}" for s, (_, b) in small_result.items()))
        targets.append("    " + ", ".join(f"{s} {r:.2f}" for r, s in shapes))
    for name, limit, against in TARGETS:
        shapes = sorted((r, s) for (n, s), r in ratios.items()
                        if n == (name, against))[::-1]
        if not shapes:  # a row this processor has not
            continue
        worst = shapes[0][0]
        targets.append(f"{name} / {against}: at most {limit:.3g}: worst {worst:.2f} "
                       f"({shapes[0][1]}), {'met' if worst <= limit else 'MISSED'}")
        targets.append("    " + ", ".join(f"{s} {r:.2f}" for r, s in shapes))
    say("")
    for line in short + targets:
        say(line)
    report = os.path.join(args.build, "report.md")
    with open(report, "w") as f:
        f.write("\n".join(short + targets + [""] + REPORT) + "\n")
    print(f"\nthe whole report, these lines first: {report}")
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
