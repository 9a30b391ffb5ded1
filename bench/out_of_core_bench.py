"""A stack several times larger than the memory a run may use: pcaframes reads it out of core
under an address-space limit, and the files it writes are compared byte for byte with those
of the same run held in memory (without the limit).

    /usr/bin/python3 bench/out_of_core_bench.py PCAFRAMES [FRAMES] [HEIGHT] [WIDTH] [LIMIT_GB]

Writes FRAMES x HEIGHT x WIDTH uint16 as a .npy file in a temporary folder (default
200 x 4096 x 4096, 6.7 GB), runs `pcaframes STACK --out-of-core auto` with RLIMIT_AS at
LIMIT_GB (default 2), then `--out-of-core always` and `--out-of-core never` without a limit
(a run under an address-space limit keeps to 4 threads, one without takes every core), and
prints each run's time and peak resident memory, the number of bands, and whether the files
of all three agree.
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np


def write_stack(path, frames, height, width):
    """A cooling sequence with a fading spot and noise, written frame by frame."""
    header = np.lib.format.header_data_from_array_1_0(np.empty((0,), dtype="<u2"))
    header["shape"] = (frames, height, width)
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    spot = np.exp(-((yy - height / 3) ** 2 + (xx - width / 2) ** 2) / (height * width / 50))
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, header)
        for t in range(frames):
            frame = 1000 + 8000 * np.exp(-t / 90.0) * (1 + 0.3 * spot * np.sqrt(t / frames))
            frame += rng.normal(0, 20, size=frame.shape).astype(np.float32)
            f.write(np.clip(frame, 0, 65535).astype("<u2").tobytes())


def run(pcaframes, args, limit_bytes):
    def limit():
        if limit_bytes:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    started = time.perf_counter()
    # A fresh process per run: ru_maxrss of the children is then this run's alone.
    probe = [sys.executable, "-c",
             "import resource, subprocess, sys; "
             "rc = subprocess.call(sys.argv[1:]); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr); "
             "sys.exit(rc)"]
    done = subprocess.run(probe + [pcaframes] + args, preexec_fn=limit, capture_output=True,
                          text=True)
    seconds = time.perf_counter() - started
    lines = done.stderr.strip().splitlines()
    rss_kib = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    return done.returncode, seconds, rss_kib, done.stdout, "\n".join(lines[:-1])


def main():
    pcaframes = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    height = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
    width = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    limit_gb = float(sys.argv[5]) if len(sys.argv) > 5 else 2.0
    limit = int(limit_gb * 2**30)
    with tempfile.TemporaryDirectory(prefix="out-of-core-") as tmp:
        tmp = Path(tmp)
        stack = tmp / "stack.npy"
        started = time.perf_counter()
        write_stack(stack, frames, height, width)
        size = stack.stat().st_size
        print(f"stack: {frames} x {height} x {width} uint16, {size / 2**30:.2f} GiB "
              f"({size / limit:.1f} x the {limit_gb:g} GiB limit), written in "
              f"{time.perf_counter() - started:.1f} s")
        common = ["--format", "tiff-float", "--count", "5", "--quiet", "--json"]
        # Reading the file twice, from the page cache: the floor of two passes.
        started = time.perf_counter()
        for _ in range(2):
            with open(stack, "rb") as f:
                while f.read(64 << 20):
                    pass
        print(f"reading the file twice: {time.perf_counter() - started:.1f} s")
        results = {}
        for name, mode, cap in (("out of core", "auto", limit),
                                ("out of core without the limit", "always", 0),
                                ("in memory", "never", 0)):
            out = tmp / name.replace(" ", "-")
            out.mkdir()
            rc, seconds, rss, stdout, err = run(
                pcaframes, [str(stack), "--out-of-core", mode, "--out", str(out)] + common, cap)
            bands = ""
            if '"out_of_core_bands"' in stdout:
                bands = stdout.split('"out_of_core_bands": ')[1].split(",")[0]
            print(f"{name}: exit {rc}, {seconds:.1f} s, peak RSS {rss / 2**20:.2f} GiB"
                  + (f", {bands} bands" if bands and bands != "0" else "")
                  + (f"\n  {err}" if rc else ""))
            results[name] = out
        b = results["in memory"]
        files = sorted(p.name for p in b.iterdir())
        same = all((a / f).exists() and (a / f).read_bytes() == (b / f).read_bytes()
                   for a in results.values() for f in files)
        print(f"files ({', '.join(files)}): {'identical' if same else 'DIFFERENT'}")
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
