#!/usr/bin/env python3
"""Measures sepcheck on every shape of input against the floors and the
programs a user might use instead.

Builds sepcheck in Release with the comparison programs, generates the
inputs into the build folder (reused by later runs), and times every
program on the same files from the page cache, each held there as a file
read in from disk is, interleaved, so that the machine's noise falls on
all of them alike. Each shape gets a table of
medians as it is measured, with each time as a multiple of the SIMD floor
(read(2) in sepcheck's block size and a look at every byte with byte-wide
counters). Then come tables free of the machine's noise: the
instructions each path valgrind can run takes per input byte, counted by
cachegrind on a smaller file of each shape, beside the timed ratios; then
those of the default path and AVX-512, which valgrind cannot run, from
perf stat, or where perf has no counters from bench/stepcount (Linux on
x86-64 only), each column naming its tool. At
the end comes what a user wants to know, in a few lines, then the internal
targets, each with its shapes worst first; the whole report, those lines
first, is also written to report.md in the build folder.

    python3 bench/run.py                 # every shape, 50 million numbers
    python3 bench/run.py --count 5000000 --runs 3   # a quick look
    python3 bench/run.py --shapes plain,uniform     # some shapes only
    python3 bench/run.py --stream        # also pipe 1.5 billion numbers through
    rm -rf build-bench/data              # the generated inputs, about 5 GB

hyperfine is used for the timing when it is installed (Debian package
hyperfine); otherwise the script times the runs itself. The instruction
counts need valgrind (Debian package valgrind); without it the script says
so and leaves them out. stepcount's count of 2 million numbers takes 10 to
60 s a shape and path; --no-instructions leaves all the counts out.
"""

import argparse
import json
import os
import platform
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


def say_worst_first(rows):
    """A table's rows, each (figure, line), the highest figure first: the
    worst shape leads, as every table of shapes in the report has it."""
    for _, line in sorted(rows, key=lambda row: row[0], reverse=True):
        say(line)


def cpus():
    """The CPUs this process may run on, as sepcheck's default counts them."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # a system without affinity masks
        return os.cpu_count() or 1


def build_jobs():
    """The jobs of the build: SEPCHECK_JOBS, as .ci/run takes it, or the CPUs
    this process may use."""
    jobs = os.environ.get("SEPCHECK_JOBS", "")
    return jobs if jobs.isdigit() and int(jobs) > 0 else str(cpus())


# Where x86-64 and AArch64 name the instruction sets that matter here, in
# /proc/cpuinfo's words.
CPU_FLAGS = ("sse2", "sse4_2", "avx", "avx2", "bmi2", "avx512f", "avx512dq", "avx512cd",
             "avx512bw", "avx512vl", "avx512vbmi", "avx512_vbmi2", "avx512_vnni",
             "avx512_bitalg", "avx512_vpopcntdq", "asimd", "sve", "sve2")


def cpu_model():
    """The processor's model and the instruction sets it reports."""
    fields, flags = {}, set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("flags", "Features") and not flags:
                    flags = set(value.split())
                elif key not in fields:
                    fields[key] = value.strip()
    except OSError:
        pass
    model = (fields.get("model name") or fields.get("Model") or fields.get("Hardware") or
             platform.processor() or "unknown processor")
    # A virtual machine may name no more than the maker's line: the family
    # and model numbers tell its generation.
    if "cpu family" in fields and "model" in fields:
        model += f", family {fields['cpu family']} model {fields['model']}"
    return model, [flag for flag in CPU_FLAGS if flag in flags]


def compiler(build_dir):
    """The compiler of the build, as its first line of --version says."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            path = next(line.split("=", 1)[1].strip() for line in f
                        if line.startswith("CMAKE_CXX_COMPILER:"))
        p = subprocess.run([path, "--version"], stdout=subprocess.PIPE, text=True)
        return p.stdout.splitlines()[0]
    except (OSError, StopIteration, IndexError):
        return "an unknown compiler"


def build_name():
    """The build measured: git describe and the commit, as the README cites
    them."""
    def git(*args):
        p = subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        return p.stdout.strip() if p.returncode == 0 else ""
    commit = git("rev-parse", "HEAD")
    if not commit:
        return "not a git checkout"
    return f"{git('describe', '--always', '--dirty', '--tags')} (commit {commit[:12]})"


def machine_header(here, build_dir):
    """What every table of figures names: the date, the processor and its
    instruction sets, the build, and the CPUs this run may use."""
    model, flags = cpu_model()
    return [
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- CPU: {model} ({os.uname().machine}), {cpus()} of {os.cpu_count()} CPUs this run "
        f"may use",
        f"- instruction sets: {' '.join(flags) or 'none reported'}; sepcheck's kernels here: "
        f"{', '.join(here)} (the first by default)",
        f"- build: {build_name()}, Release, no -march, {compiler(build_dir)}",
    ]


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
    sh("cmake", "--build", build_dir, "-j", build_jobs(),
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


def settle(path):
    """Puts the file in the page cache as a file read in from disk is held
    there, whoever wrote it: written out, dropped and read back. gen writes
    through stdio, 4 KiB at a time, and the page cache keeps such a file in
    4 KiB pieces, which are slower to map and to copy than the large ones of
    read-ahead: without this, a shape's first run timed a file just made and
    a later run one the cache had dropped and read again, up to 2.6 times
    as fast."""
    if hasattr(os, "fdatasync") and hasattr(os, "posix_fadvise"):
        with open(path, "rb") as f:
            os.fdatasync(f.fileno())  # dirty pages would not be dropped
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    warm(path)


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
    settle(path)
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


def counted_files(gen, shape, args):
    """The files whose counts are taken less each other: args.icount numbers
    of `shape` and 10, and how many bytes more the first has."""
    big = generate(gen, shape, args.icount, args.data)
    tiny = generate(gen, shape, 10, args.data)
    return big, tiny, os.path.getsize(big) - os.path.getsize(tiny)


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
    # The first path is the floor, whose time is the unit.
    names = [name for name, _, _, _ in paths]
    say(f"\ninstructions per input byte (cachegrind, --cache-sim=no; files of "
        f"{args.icount:,} numbers, less a run on 10 numbers), beside the time as a multiple "
        f"of the SIMD floor from each shape's table; worst first by {names[1]} i/B\n")
    say(f"| shape | MB | {names[0]} i/B | " +
        " | ".join(f"{n} i/B | {n} x floor" for n in names[1:]) + " |")
    say("|-------|---:|----:|" + "|".join("----:|----:" for _ in names[1:]) + "|")
    counts, rows = {}, []
    for shape in shapes:
        big, tiny, size = counted_files(gen, shape, args)
        cells = []
        for name, argv, env, row in paths:
            per_byte = (instructions_of(argv, env, big) - instructions_of(argv, env, tiny)) / size
            counts[name, shape] = per_byte
            m = by_shape.get(shape, {})
            timed = (f"{m[row] / m['SIMD floor']:.2f}" if row in m and "SIMD floor" in m
                     else "-")
            cells.append(f"{per_byte:.2f}" if row == "SIMD floor" else f"{per_byte:.2f} | {timed}")
        print(f"counted {shape} (cachegrind)", file=sys.stderr)
        line = f"| {shape} | {os.path.getsize(big) / 1e6:.0f} | " + " | ".join(cells) + " |"
        rows.append((counts[names[1], shape], line))
    say_worst_first(rows)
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


def stepcount_of(stepcount, argv, env, path, cpu):
    """User instructions of a run on the file by stepcount (bench/stepcount.c),
    pinned to `cpu`: exact, and the same every run."""
    with open(path, "rb") as f:
        p = subprocess.run(["taskset", "-c", str(cpu), stepcount] + argv, stdin=f,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, **env), text=True)
    last = p.stderr.splitlines()[-1] if p.stderr else ""
    if p.returncode != 0 or not last.startswith("stepcount: ") or \
            not last.split()[1].isdigit():
        raise SystemExit(f"stepcount gave no count for {argv!r} (status {p.returncode}):\n"
                         f"{p.stderr}")
    return int(last.split()[1])


def perf_table(sepcheck, here, shapes, gen, args, stepcount, cachegrind, runs=5):
    """The paths cachegrind cannot run, counted by perf stat where its
    counters exist: the default (the widest set) and AVX-512, in user
    instructions per input byte (exact, less a run on ten numbers) and user
    cycles per input byte (pinned to one CPU, the median of `runs`). Where
    perf counts nothing, stepcount counts their instructions, if it was
    built (Linux on x86-64), beside the counts of cachegrind's table;
    otherwise it says plainly what is left out."""
    works, why = perf_counters()
    paths = [(f"{here[0]} (default)", {})] + [(isa, {"SEPCHECK_ISA": isa}) for isa in ("avx512",)
                                            if isa in here[1:]]
    cpu = sorted(os.sched_getaffinity(0))[-1]
    if not works and os.path.exists(stepcount):
        return stepcount_table(sepcheck, paths, shapes, gen, args, stepcount, cachegrind, why,
                               cpu)
    if not works:
        say(f"\nNo exact counts for the default path ({here[0]}) nor AVX-512: {why}. "
            f"Cachegrind's table above counts {', '.join(COUNTED_ISAS)} only (valgrind cannot "
            f"run AVX-512); those paths are measured by time alone, in the tables above.")
        return {}
    say(f"\ninstructions and cycles per input byte from perf stat (user only; files of "
        f"{args.icount:,} numbers, less a run on 10 numbers; cycles pinned to CPU {cpu}, "
        f"medians of {runs}); worst first by the default's i/B\n")
    say("| shape | " + " | ".join(f"{name} i/B | {name} cycles/B" for name, _ in paths) + " |")
    say("|-------|" + "|".join("----:|----:" for _ in paths) + "|")

    def cell(argv, env, big, tiny, size):
        small = [perf_of(argv, env, tiny, cpu) for _ in range(runs)]
        large = [perf_of(argv, env, big, cpu) for _ in range(runs)]
        per_byte = (large[0][0] - small[0][0]) / size
        cycles = (statistics.median(c for _, c in large) -
                  statistics.median(c for _, c in small)) / size
        return per_byte, f"{per_byte:.2f} | {cycles:.2f}"

    return exact_rows(sepcheck, paths, shapes, gen, args, cell)


def exact_rows(sepcheck, paths, shapes, gen, args, cell, beside=lambda shape: []):
    """A row a shape of an exact count's table: `cell` gives each path's
    instructions per byte and its cell from the argv, environment, files
    and their difference in size; `beside`, cells that follow them."""
    counts, rows = {}, []
    for shape in shapes:
        big, tiny, size = counted_files(gen, shape, args)
        cells = []
        for name, env in paths:
            counts[name, shape], text = cell([sepcheck, "-j", "1"], env, big, tiny, size)
            cells.append(text)
        print(f"counted {shape}", file=sys.stderr)
        rows.append((counts[paths[0][0], shape],
                     f"| {shape} | " + " | ".join(cells + beside(shape)) + " |"))
    say_worst_first(rows)  # by the first path's count: the default's
    return counts


def stepcount_table(sepcheck, paths, shapes, gen, args, stepcount, cachegrind, why, cpu):
    """perf's table where it counts nothing: the same instructions per
    byte by stepcount, which stops at every branch, so no cycles. Beside
    them, each column of cachegrind's table, named as its."""
    say(f"\ninstructions per input byte of the default path and AVX-512, by stepcount "
        f"(bench/stepcount.c: user instructions, exact, under ptrace; files of "
        f"{args.icount:,} numbers, less a run on 10 numbers; pinned to CPU {cpu}), since {why}. "
        f"No cycles: it stops the program at every branch. A string instruction with a rep "
        f"prefix counts once, as the processor's counter has it; cachegrind, whose columns "
        f"are copied beside them, counts each of its iterations. Worst first by the "
        f"default's i/B.\n")
    others = [isa for isa in COUNTED_ISAS if any(name == isa for name, _ in cachegrind)]
    say("| shape | " + " | ".join(f"{name} i/B (stepcount)" for name, _ in paths) +
        "".join(f" | {isa} i/B (cachegrind)" for isa in others) + " |")
    say("|-------|" + "|".join("----:" for _ in range(len(paths) + len(others))) + "|")

    def cell(argv, env, big, tiny, size):
        per_byte = (stepcount_of(stepcount, argv, env, big, cpu) -
                    stepcount_of(stepcount, argv, env, tiny, cpu)) / size
        return per_byte, f"{per_byte:.3f}"

    return exact_rows(sepcheck, paths, shapes, gen, args, cell,
                      lambda shape: [f"{cachegrind[isa, shape]:.3f}"
                                     if (isa, shape) in cachegrind else "-" for isa in others])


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
    ("sepcheck, all CPUs", "the default: one thread for each 4 MiB of the file, at least four and "
                           "at most the CPUs the run may use"),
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
    ("mapped floor", "the file mapped whole and the same count over its bytes where they lie, "
                     "one thread, no advice"),
    ("parallel mapped floor", "the same map counted by as many threads as CPUs, each over a "
                              "slice of its own"),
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

# Where each target comes from, in words: what it asks and whose promise
# it is. These are the project's own aims for speed, not promises of the
# program's answers.
TARGET_SOURCES = {
    ("sepcheck -j 1", "SIMD floor"):
        "the aim since the AVX-512 kernel: one thread within 2.5 times the reading floor "
        "(the goal beyond it: 2.2 with AVX-512, 3.2 with AVX2)",
    ("sepcheck -j 1, ISA=avx2", "SIMD floor"):
        "the aim for a processor with AVX2 and no AVX-512: within 4 times the reading floor",
    ("sepcheck -j 1, ISA=sse2", "SIMD floor"):
        "the aim for a processor without AVX2 (SSE2, which every x86-64 has): within 6 times "
        "the reading floor",
    ("sepcheck -j 1 --progress", "SIMD floor"):
        "the meter's aim: -p costs next to nothing, within the same 2.5 times as without",
    ("cat | sepcheck", "cat | floor"):
        "at the end of a pipe the pipe is the limit: within 1.2 times the reading floor at "
        "the end of the same pipe",
    ("sepcheck, all CPUs", "parallel floor"):
        "the aim since threads came: every CPU within 2 times as many threads that only read "
        "and count (the goal beyond it: 0.7 on a large file, by mapping it)",
    ("sepcheck, all CPUs", "sepcheck -j 1"):
        "the aim since threads came: every CPU at least 3 times as fast as one thread on a "
        "file large enough for threads",
    ("default", "parallel floor"):
        "the default count of threads within 2 times as many threads that only read and count",
    ("default", "-j 1"):
        "the aim of the default count (one thread for each 4 MiB of the file): never slower "
        "than -j 1 on a file large enough for threads",
}

# sepcheck reads a case with threads only where its counts call for a
# million numbers or more and 16 MiB or more of a regular file is left
# after them (src/cases.hpp, the README): below that, a row of threads
# measures one thread again and says nothing of the threads.
THREADS_FROM_NUMBERS = 1_000_000
THREADS_FROM_BYTES = 16 << 20
# A regular file of 16 MiB or more is mapped unless --no-mmap says not to
# (the README): its pages read then count in the program's RSS.
MAP_FROM_BYTES = 16 << 20


def not_here(name, size, numbers):
    """Why a row says nothing on an input of `size` bytes and `numbers`
    numbers, or None where it does."""
    if "all CPUs" not in name and "default" not in name:
        return None
    if cpus() == 1:
        return "one CPU"
    if numbers < THREADS_FROM_NUMBERS:
        return f"{numbers:,} numbers, below the million that threads start at"
    if size < THREADS_FROM_BYTES:
        return f"{size / 1e6:.0f} MB, below the 16 MiB threading threshold"
    return None


def verdict(target, limit, ratios, skipped):
    """The lines of one target: its limit and worst shape, where it comes
    from, its shapes worst first, and the shapes it says nothing about."""
    source = TARGET_SOURCES.get(target)
    name = f"{target[0]} / {target[1]}: at most {limit:.3g}"
    shapes = sorted(((r, s) for s, r in ratios.items() if s not in skipped), reverse=True)
    if shapes:
        worst, shape = shapes[0]
        lines = [f"{name}: worst {worst:.2f} ({shape}), {'met' if worst <= limit else 'MISSED'}"]
    else:
        lines = [f"{name}: not applicable here"]
    if source:
        lines.append(f"    {source}")
    if shapes:
        lines.append("    " + ", ".join(f"{s} {r:.2f}" for r, s in shapes))
    if skipped and not shapes and len(set(skipped.values())) == 1:
        # One reason for every shape (one CPU, say): said once.
        lines.append(f"    not applicable here on any shape: {next(iter(skipped.values()))}")
    elif skipped:
        lines.append("    not applicable here: " +
                     ", ".join(f"{s} ({why})" for s, why in skipped.items()))
    return lines


SCALING_SHAPES = list(SHAPES)


def summary_table(sizes, by_shape, numbers):
    """Every shape on one line: the figures of its tables that the README
    shows, each a time or a multiple of what its column names. A column
    appears where every shape has it."""
    columns = [("-j 1 s", "sepcheck -j 1", None),
               ("x SIMD floor", "sepcheck -j 1", "SIMD floor")]
    for name in next(iter(by_shape.values()), {}):
        if name.startswith("sepcheck -j 1, ISA="):
            columns.append((f"{name.split('=')[1]} x floor", name, "SIMD floor"))
    columns += [("all CPUs s", "sepcheck, all CPUs", None),
                ("x parallel floor", "sepcheck, all CPUs", "parallel floor"),
                ("-j 1 / all CPUs", "sepcheck -j 1", "sepcheck, all CPUs"),
                ("scanf / -j 1", "scanf baseline", "sepcheck -j 1"),
                ("wc -w / -j 1", "wc -w", "sepcheck -j 1"),
                ("pipe x cat \\| floor", "cat | sepcheck", "cat | floor")]
    columns = [c for c in columns
               if all(c[1] in m and (c[2] is None or c[2] in m) for m in by_shape.values())]
    if not by_shape or not columns:
        return
    rows, reasons = [], {}  # why a cell is n/a -> the shapes it is so on
    for shape, m in by_shape.items():
        cells = []
        for head, name, against in columns:
            why = not_here(name, sizes[shape], numbers) or (
                against and not_here(against, sizes[shape], numbers))
            if against is None:
                cells.append(f"{m[name]:.3f}")
            elif why:
                cells.append("n/a")
                if shape not in reasons.setdefault(why, []):
                    reasons[why].append(shape)
            else:
                cells.append(f"{m[name] / m[against]:.2f}")
        rows.append((m["sepcheck -j 1"] / m["SIMD floor"] if "SIMD floor" in m else 0,
                     f"| {shape} | {sizes[shape] / 1e6:.0f} | " + " | ".join(cells) + " |"))
    # Each n/a says why: a file too small for threads, or a run on one CPU.
    why = "; ".join(w if len(s) == len(by_shape) else f"{', '.join(s)}: {w}"
                    for w, s in reasons.items())
    why = f" (n/a: threads say nothing here: {why})" if why else ""
    say(f"\nevery shape, from its tables above, worst first by -j 1 x SIMD floor{why}\n")
    say("| shape | MB | " + " | ".join(head for head, _, _ in columns) + " |")
    say("|---|---:|" + "---:|" * len(columns))
    say_worst_first(rows)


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


SMALL_COUNT = 5_000_000  # numbers in each file of small_files()


def small_files(sepcheck, shapes, gen, args, use_hyperfine):
    """Files of 10 to 60 MB: the default against one thread and the best
    count of threads."""
    n_cpus = cpus()
    counts = sorted({n for n in (1, 2, 4, 8, n_cpus) if n <= n_cpus})
    count = SMALL_COUNT
    say(f"\nsmall files ({count:,} numbers), by threads")
    say(f"\n| shape | MB | -j 1 s | best s | best -j | default s | x -j 1 | x best |")
    say(f"|-------|---:|-------:|-------:|--------:|----------:|-------:|-------:|")
    result = {}
    for shape in shapes:
        path = generate(gen, shape, count, args.data)
        settle(path)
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
    n = cpus()
    lines = [f"In short ({cpu_model()[0]}, {n} CPU{'s' if n > 1 else ''}, files in the page "
             f"cache):"]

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
    if n == 1:  # the default on one CPU is one thread again
        lines.append("- threads: not measured, this run may use one CPU")
    elif every:
        lines.append(f"- all {n} CPUs read {every[0][0]:.2f} GB/s at worst ({every[0][1]}) "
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


def mapped_floors(floor):
    """The mapped floors beside the copying ones: one thread, and as many as
    CPUs."""
    return [("mapped floor", f"{floor} --map"),
            ("parallel mapped floor", f"{floor} --map-threads {cpus()}")]


def generate_large(gen, count, data_dir, write_size):
    """A large uniform file, written `write_size` bytes at a time. How a
    file was written decides how the page cache holds it: in 4 KiB writes,
    as a program writing through stdio makes it, in small pieces, each
    mapped apart (about 0.5 us a page here); in 64 MiB writes in large
    ones, mapped and unmapped hundreds of pages at a time. Files read in
    from disk come in large pieces too."""
    path = os.path.join(data_dir, f"large-uniform-{count}-{write_size}.txt")
    if not os.path.exists(path):
        print(f"generating {path}", file=sys.stderr)
        with subprocess.Popen([gen, "uniform", str(count)], stdout=subprocess.PIPE) as p, \
                open(path + ".tmp", "wb", buffering=0) as out:
            while block := p.stdout.read(write_size):
                out.write(block)
        os.rename(path + ".tmp", path)
    return path


def run_timed(command, path):
    """One run: its wall time and the user and system CPU time of the shell
    and what it ran."""
    with open(path, "rb") as f:
        start = time.perf_counter()
        p = subprocess.Popen(["sh", "-c", command], stdin=f, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{command!r} failed with status {status}")
    return elapsed, usage.ru_utime + usage.ru_stime


def large_files(sepcheck, floor, gen, args):
    """sepcheck on large files of 32-bit numbers against the copying and the
    mapped floors, one thread and every CPU, with the CPU time each run
    took (the machine is shared: a run that waited for a CPU shows it).
    The 330 MB file comes three times: written in 4 KiB writes, the worst
    case for a map; in 64 MiB writes, as are the larger ones; and the same
    file dropped from the page cache and read back, as a file read from
    disk is held (in small pieces for its first tens of MiB, in large ones
    after). Returns the lines for the targets."""
    n = cpus()
    commands = [
        ("sepcheck -j 1", f"{sepcheck} -j 1"),
        ("sepcheck -j 1 --no-mmap", f"{sepcheck} -j 1 --no-mmap"),
        ("SIMD floor", floor),
        ("mapped floor", f"{floor} --map"),
        ("sepcheck, all CPUs", sepcheck),
        ("sepcheck, all CPUs, --no-mmap", f"{sepcheck} --no-mmap"),
        ("parallel floor", f"{floor} --threads {n}"),
        ("parallel mapped floor", f"{floor} --map-threads {n}"),
    ]
    files = [("330 MB, 4 KiB writes", 28_800_000, 4096, warm),
             ("330 MB", 28_800_000, 64 << 20, warm),
             ("330 MB, read back", 28_800_000, 64 << 20, settle),
             ("1 GB", 87_000_000, 64 << 20, warm),
             ("3.3 GB", 287_000_000, 64 << 20, warm)]
    ratios = {}  # (what, against) -> [(ratio, file)]
    for title, count, write_size, ready in files:
        path = generate_large(gen, count, args.data, write_size)
        # warm(), not settle(), but for the file read back: how it was
        # written is what the table shows.
        ready(path)
        times = {name: ([], []) for name, _ in commands}
        for _ in range(args.warmup):
            for _, command in commands:
                run_timed(command, path)
        for _ in range(args.runs):  # interleaved
            for name, command in commands:
                wall, cpu = run_timed(command, path)
                times[name][0].append(wall)
                times[name][1].append(cpu)
        med = {name: statistics.median(w) for name, (w, _) in times.items()}
        cpu = {name: statistics.median(c) for name, (_, c) in times.items()}
        say(f"\n### {title} of 32-bit numbers ({os.path.getsize(path) / 1e6:.0f} MB), "
            f"medians of {args.runs} interleaved runs\n")
        say("| | ms | CPU ms (user+sys) | x read floor | x mapped floor |")
        say("|---|---|---|---|---|")
        for name, _ in commands:
            parallel = "all CPUs" in name or name.startswith("parallel")
            read_floor = med["parallel floor" if parallel else "SIMD floor"]
            map_floor = med["parallel mapped floor" if parallel else "mapped floor"]
            say(f"| {name} | {med[name] * 1e3:.1f} | {cpu[name] * 1e3:.1f} | "
                f"{med[name] / read_floor:.2f} | {med[name] / map_floor:.2f} |")
        for what, against in (("sepcheck -j 1", "SIMD floor"),
                              ("sepcheck, all CPUs", "parallel floor"),
                              ("sepcheck, all CPUs", "parallel mapped floor")):
            ratios.setdefault((what, against), []).append((med[what] / med[against], title))
    lines = []
    for (what, against), limit in ((("sepcheck -j 1", "SIMD floor"), 1.6),
                                   (("sepcheck, all CPUs", "parallel floor"), 0.7),
                                   (("sepcheck, all CPUs", "parallel mapped floor"), 1.5)):
        worst = sorted(ratios[(what, against)], reverse=True)
        lines.append(f"{what} / {against}, large files: at most {limit}: worst "
                     f"{worst[0][0]:.2f} ({worst[0][1]}), {'met' if worst[0][0] <= limit else 'MISSED'}")
        lines.append("    " + ", ".join(f"{t} {r:.2f}" for r, t in worst))
    for line in lines:
        say(line)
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
    ap.add_argument("--large", action="store_true",
                    help="also time 330 MB, 1 GB and 3.3 GB files, mapped and read (4.7 GB of data)")
    ap.add_argument("--large-only", action="store_true", help="only the large files' tables")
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
    if args.large_only:
        large_files(sepcheck, tool("floor"), gen, args)
        return

    # The instruction sets this processor runs besides the widest, which the
    # plain rows use: a set it cannot run is an error before any input.
    here = [isa for isa in ("avx512", "avx2", "sse2", "neon", "scalar")
            if subprocess.run([sepcheck], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, SEPCHECK_ISA=isa)).returncode != 2]
    narrower = here[1:]
    say("sepcheck benchmark, measured on:\n")
    for line in machine_header(here, args.build):
        say(line)
    say()
    say("The rows of each table:")
    for name, what in LEGEND:
        say(f"- {name}: {what}")
    say()
    say("Peak RSS (in plain's table) is the largest process's ru_maxrss. Where a file is mapped "
        "(sepcheck on 16 MiB or more without --no-mmap, and the mapped floors) it counts the "
        "file's pages read, which are the page cache's, not the program's own memory.")

    awk = f"awk -f '{os.path.join(ROOT, 'bench', 'sepcheck.awk')}'"
    ratios = {}  # (target, shape) -> ratio
    skipped = {}  # (target, shape) -> why that shape says nothing of it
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
        commands += mapped_floors(tool("floor"))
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
                why = not_here(name, os.path.getsize(path), args.count)
                if why:
                    skipped[(name, against), shape] = why

    summary_table(sizes, by_shape, args.count)

    if not args.no_instructions:
        # The floor, then every path valgrind runs here, each named as its
        # timed row is.
        counted = [("floor", [tool("floor")], {}, "SIMD floor")]
        for isa in COUNTED_ISAS:
            if isa in here:
                row = "sepcheck -j 1" if isa == here[0] else f"sepcheck -j 1, ISA={isa}"
                counted.append((isa, [sepcheck, "-j", "1"], {"SEPCHECK_ISA": isa}, row))
        cachegrind = instruction_table(counted, args.shapes.split(","), gen, args, by_shape)
        perf_table(sepcheck, here, args.shapes.split(","), gen, args, tool("stepcount"),
                   cachegrind)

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
    # The program's own memory: a mapped file's pages count in RSS but are
    # the page cache's, so the flat figure is the one of --no-mmap.
    small = peak(f"{sepcheck} -j 1", tiny)
    large = peak(f"{sepcheck} -j 1 --no-mmap", plain)
    threaded = (f"with all CPUs {peak(f'{sepcheck} --no-mmap', plain)} KiB" if cpus() > 1
                else "no threads on one CPU")
    mapped = ""
    if os.path.getsize(plain) >= MAP_FROM_BYTES:
        mapped = (f"; mapped (without --no-mmap), -j 1 {peak(f'{sepcheck} -j 1', plain)} KiB, "
                  f"which counts the file's pages it read: the page cache's, not its own")
    say(f"\npeak RSS of sepcheck -j 1: {small} KiB on 10 numbers, {large} KiB on "
        f"{args.count:,} with --no-mmap: a difference of {(large - small) / 1024:.2f} MiB; "
        f"{threaded}{mapped}")
    ok = True
    if args.stream:
        ok, streamed = stream(args.build, gen, 1_500_000_000)
        say(f"against {small} KiB on 10 numbers: a difference of "
            f"{(streamed - small) / 1024:.2f} MiB")

    large = large_files(sepcheck, tool("floor"), gen, args) if args.large else []
    short = headline(sizes, by_shape, per_case)
    targets = ["", "Targets: each one's limit, where it comes from, and its shapes, the worst "
               "first. A miss is a shape slower than the aim on this run, not a wrong answer; "
               "on a shared machine the same build moves by up to a half between runs, so "
               "run again before reading much into one. A shape on which a row says nothing "
               "(threads on one CPU, or on a file too small for them) is not applicable here.", ""]
    if threads:
        targets += verdict(("default", "parallel floor"), 2,
                           {s: r for s, (r, _) in threads.items()},
                           {s: why for s in threads
                            if (why := not_here("default", sizes[s], args.count))})
    if small_result:
        targets += verdict(("default", "-j 1"), 1, {s: r for s, (r, _) in small_result.items()},
                           {s: why for s in small_result
                            if (why := not_here("default", os.path.getsize(
                                generate(gen, s, SMALL_COUNT, args.data)), SMALL_COUNT))})
        targets.append("    against the best count of threads: " +
                       ", ".join(f"{s} {b:.2f}" for s, (_, b) in small_result.items()))
    targets += large
    for name, limit, against in TARGETS:
        mine = {s: r for (n, s), r in ratios.items() if n == (name, against)}
        if not mine:  # a row this processor has not
            continue
        targets += verdict((name, against), limit, mine,
                           {s: why for (n, s), why in skipped.items() if n == (name, against)})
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
