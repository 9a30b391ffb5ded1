#!/usr/bin/python3
"""The tool with its defaults against the library on the same BMP folders.

    bench/tool_vs_library.py [--rounds R] [--tool PCAFRAMES]... [--library PCA_BENCH_RUN]
                             FOLDER...

Each round runs, one after the other, `pca_bench_run FOLDER 5 0 N` (the exported PCA, N the
folder's BMP files) and `pcaframes FOLDER --out SCRATCH --quiet` for every --tool given (an
old and a new build, say); the wall time is the whole process's, start to exit. Printed per
folder: the median of every side, its ratio to the library's, and the load average seen over
the rounds (the figures mean little on a busy machine). The library writes its N_PCA.bmp
into FOLDER: they are removed after each of its runs, and the tool writes into a scratch
folder removed after each of its runs.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(root, "build", "bench", "release")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--tool", action="append",
                        help="a pcaframes binary (repeatable; default: the bench build's)")
    parser.add_argument("--library",
                        default=os.path.join(build, "bench", "pca_bench_run"))
    args = parser.parse_args()
    tools = args.tool or [os.path.join(build, "tools", "pcaframes", "pcaframes")]
    scratch_root = tempfile.mkdtemp(prefix="tool-vs-library-")
    try:
        for folder in args.folders:
            frames = len(glob.glob(os.path.join(folder, "*.bmp")))
            sides = [("library", None)] + [(f"tool{k}" if len(tools) > 1 else "tool", t)
                                           for k, t in enumerate(tools)]
            times = {name: [] for name, _ in sides}
            loads = []
            for _ in range(args.rounds):
                for name, tool in sides:
                    if tool is None:
                        times[name].append(
                            timed([args.library, folder, "5", "0", str(frames)]))
                        for f in glob.glob(os.path.join(folder, "*_PCA.bmp")):
                            os.remove(f)
                    else:
                        out = os.path.join(scratch_root, name)
                        times[name].append(timed([tool, folder, "--out", out, "--quiet"]))
                        shutil.rmtree(out, ignore_errors=True)
                    loads.append(os.getloadavg()[0])
            library = statistics.median(times["library"])
            print(f"{os.path.basename(os.path.normpath(folder))}: "
                  f"load {min(loads):.1f}-{max(loads):.1f}, {args.rounds} rounds")
            for name, _ in sides:
                m = statistics.median(times[name])
                print(f"  {name:8s} {m:8.3f} s  {m / library:5.2f}x the library")
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
