"""Peak memory of pcaframes.pca on a stack whose frames outnumber their pixels.

    PYTHONPATH=<build>/python python3 bench/positions_peak.py [FRAMES HEIGHT WIDTH] [DTYPE]
        [THREADS] [SOLVER] [SAVE]

Makes a stack of DTYPE ("uint8", default, or "uint16") samples, default 5000 x 64 x 64: five
spatial patterns with decaying time courses over noise, made a frame at a time so that making
it adds little to the peak. Runs pcaframes.pca once on a small stack (the libraries loaded and
set up), then once on this one with n_components=5, threads=THREADS (default 0: all) and
eigen_solver=SOLVER (default "dense"), and prints the run's time, the process's peak resident
size and how much the run raised it. Run it in a fresh process for each figure: the peak is the
process's own. With SAVE, the weights, components and eigenvalues are written to SAVE_w.npy,
SAVE_c.npy and SAVE_e.npy, so that two builds' results can be compared byte for byte.
"""

import resource
import sys
import time

import numpy as np

import pcaframes


def patterns_stack(n, h, w, dtype):
    rng = np.random.default_rng(7)
    top = 255 if dtype == np.uint8 else 65535
    scale = top / 255.0
    yy, xx = np.mgrid[0:h, 0:w]
    patterns = []
    for k in range(5):
        cy, cx = rng.uniform(0, h), rng.uniform(0, w)
        patterns.append(np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * (3 + 2 * k) ** 2)))
    stack = np.empty((n, h, w), dtype)
    for j in range(n):
        f = rng.integers(0, 40, size=(h, w)).astype(np.float64)
        for k in range(5):
            f += (120 / (k + 1)) * np.exp(-j / (200.0 * (k + 1))) * patterns[k]
        stack[j] = np.clip(np.rint(f * scale), 0, top)
    return stack


def main(argv):
    n, h, w = (int(v) for v in argv[1:4]) if len(argv) > 3 else (5000, 64, 64)
    dtype = np.dtype(argv[4] if len(argv) > 4 else "uint8").type
    threads = int(argv[5]) if len(argv) > 5 else 0
    solver = argv[6] if len(argv) > 6 else "dense"
    save = argv[7] if len(argv) > 7 else None
    stack = patterns_stack(n, h, w, dtype)
    pcaframes.pca(stack[:50, :4, :4], n_components=1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    r = pcaframes.pca(stack, n_components=5, threads=threads, eigen_solver=solver)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if save:
        np.save(save + "_w.npy", r.weights)
        np.save(save + "_c.npy", r.components)
        np.save(save + "_e.npy", r.eigenvalues)
    print(f"{n} x {h} x {w} {np.dtype(dtype).name}, threads {threads}, {solver}: "
          f"{seconds:.3f} s, peak {peak / 1024:.1f} MB, the run added {(peak - before) / 1024:.1f} MB")


if __name__ == "__main__":
    main(sys.argv)
