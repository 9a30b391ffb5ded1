"""pcaframes.pca against scikit-learn's randomized PCA on one random stack, alternating.

    PYTHONPATH=<build>/python python3 bench/sklearn_compare.py [FRAMES HEIGHT WIDTH] [RUNS]
        [THREADS]

Makes a stack of random uint16 samples (default 5000 x 64 x 64), makes numpy start its BLAS
threads with one product, then alternates RUNS times (default 5) pcaframes.pca(stack,
n_components=5, threads=THREADS) with PCA(n_components=5, svd_solver="randomized")
.fit_transform of the same stack as float64 (the conversion counted). THREADS (default 0:
all) is the engine's count; set OPENBLAS_NUM_THREADS to the same for scikit-learn's side.
Prints each side's median and runs, and the load average before and after.
"""

import os
import sys
import time

import numpy as np

import pcaframes


def main():
    shape = tuple(int(v) for v in sys.argv[1:4]) if len(sys.argv) > 3 else (5000, 64, 64)
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    from sklearn.decomposition import PCA

    stack = np.random.default_rng(1).integers(0, 65536, size=shape, dtype=np.uint16)
    a = np.ones((1500, 1500))
    (a @ a).sum()  # numpy's BLAS starts its threads
    load = os.getloadavg()[0]
    times = {"pcaframes": [], "sklearn": []}
    for _ in range(runs):
        t0 = time.perf_counter()
        pcaframes.pca(stack, n_components=5, threads=threads)
        times["pcaframes"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        x = stack.reshape(shape[0], -1).astype(np.float64)
        PCA(n_components=5, svd_solver="randomized").fit_transform(x)
        times["sklearn"].append(time.perf_counter() - t0)
    for side, t in times.items():
        print(f"{side}: median {sorted(t)[len(t) // 2]:.3f} s runs=" +
              ",".join(f"{v:.3f}" for v in t))
    print(f"load average {load:.1f} -> {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
