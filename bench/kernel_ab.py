#!/usr/bin/env python3
"""Times one form of the block kernel from several revisions side by side
(bench/kernel_ab.cpp says how), pinned to one CPU.

    python3 bench/kernel_ab.py --form avx2 --cpu 5 main main HEAD -- FILE...
    python3 bench/kernel_ab.py --tree /path/to/other/clone main -- FILE...

Each revision is taken from this repository by git archive; --tree adds a
working tree as it stands. Each is compiled on its own, so that a revision
named twice is an A/A control whose code sits elsewhere: a step smaller
than the A/A spread is not shown. The first is the base of the ratios.
FILEs are the benchmark's inputs (bench/gen SHAPE COUNT); 2 million
numbers take a few seconds a round for four forms.
"""

import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--form", default="avx2", help="avx2, sse2 or avx512 (default avx2)")
    ap.add_argument("--cpu", type=int, default=0, help="the CPU to pin the timing to")
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--tree", action="append", default=[],
                    help="a working tree to time as it stands (may be repeated)")
    ap.add_argument("--cxx", default=os.environ.get("CXX", "c++"))
    ap.add_argument("--no-check", action="store_true",
                    help="time forms that disagree (a scratch form with a part left out)")
    ap.add_argument("revisions", nargs="*")
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args, files = ap.parse_args(argv[:cut]), argv[cut + 1:]
    sources = [(rev, None) for rev in args.revisions] + [(None, t) for t in args.tree]
    if not sources or not files:
        ap.error("name at least one revision or tree, and then -- and the input files")
    with tempfile.TemporaryDirectory() as work:
        objects, lines = [], []
        for i, (rev, tree) in enumerate(sources):
            top = tree
            if rev is not None:
                top = os.path.join(work, f"tree{i}")
                os.makedirs(top)
                archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "src"],
                                         check=True, stdout=subprocess.PIPE).stdout
                subprocess.run(["tar", "-x", "-C", top], input=archive, check=True)
            space = f"sepcheck_ab{i}"
            obj = os.path.join(work, f"form{i}.o")
            # The top namespace renamed, so that every form and what it
            # inlines stands apart from the others'.
            subprocess.run([args.cxx, "-O3", "-DNDEBUG", "-std=c++17",
                            "-I", os.path.join(top, "src"), f"-Dsepcheck={space}", "-c",
                            os.path.join(top, "src", "kernel", f"{args.form}.cpp"), "-o", obj],
                           check=True)
            objects.append(obj)
            name = rev if rev is not None else os.path.basename(os.path.abspath(tree))
            lines.append((space, f"{name}#{i}"))
        with open(os.path.join(work, "variants.hpp"), "w") as h:
            for space, _ in lines:
                h.write(f"namespace {space}::kernel {{\n"
                        "struct Extremes { std::int32_t min, max; };\n"
                        "struct Stop { const char *at; std::int32_t taken; };\n"
                        f"namespace forms {{ Stop {args.form}(const char *, const char *, "
                        "std::int32_t, Extremes &); }\n}\n")
            h.write("namespace {\nconst Variant variants[] = {\n")
            for space, name in lines:
                h.write(f'    {{"{name}", [](const char *a, const char *b, std::int32_t w, '
                        "Folded &g) {\n"
                        f"         {space}::kernel::Extremes e = {{g.min, g.max}};\n"
                        f"         const auto s = {space}::kernel::forms::{args.form}(a, b, w, e);\n"
                        "         g = {e.min, e.max};\n"
                        "         return Stopped{s.at, s.taken};\n"
                        "     }},\n")
            h.write("};\n}\n")
        harness = os.path.join(work, "kernel_ab")
        subprocess.run([args.cxx, "-O2", "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-I", work,
                        os.path.join(ROOT, "bench", "kernel_ab.cpp"), *objects, "-o", harness],
                       check=True)
        check = ["--no-check"] if args.no_check else []
        return subprocess.run(["taskset", "-c", str(args.cpu), harness, *check, str(args.rounds),
                               *files]).returncode


if __name__ == "__main__":
    sys.exit(main())
