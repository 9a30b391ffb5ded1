"""pcaframes.pca against scikit-learn's randomized PCA on one stack, alternating.

    PYTHONPATH=<build>/python python3 bench/sklearn_compare.py [FRAMES HEIGHT WIDTH] [RUNS]
        [THREADS] [SOLVERS] [DATA]

Makes a stack of uint16 samples (default 5000 x 64 x 64), makes numpy start its BLAS threads
with one product, then alternates RUNS times (default 5) pcaframes.pca(stack,
n_components=5, threads=THREADS, eigen_solver=S) for each S of SOLVERS (comma-separated,
default "dense") with PCA(n_components=5, svd_solver="randomized").fit_transform of the same
stack as float64 (the conversion counted). THREADS (default 0: all) is the engine's count;
set OPENBLAS_NUM_THREADS to the same for scikit-learn's side. DATA is "random" (default:
uniform samples, whose covariance has the Marchenko-Pastur spectrum with tiny gaps at the
top, the hardest case for a Krylov solver) or "patterns" (five spatial patterns with decaying
time courses over noise, as a camera watching a cooling plate gives). Prints each side's
median and runs, how far each solver's leading weights are from the dense solver's, and the
load average before and after.
"""

import os
import sys
import time

import numpy as np

import pcaframes


def random_stack(shape):
    return np.random.default_rng(1).integers(0, 65536, size=shape, dtype=np.uint16)


def patterns_stack(shape):
    n, h, w = shape
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:h, 0:w]
    t = np.arange(n)
    x = np.zeros((n, h * w))
    for k in range(5):
        cx, cy, sigma = w * (0.15 + 0.15 * k), h * (0.2 + 0.12 * k), w * (0.08 + 0.04 * k)
        pattern = np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * sigma * sigma)).ravel()
        course = 4000.0 / (k + 1) * np.exp(-t / (n * 0.06 * (k + 1)))
        x += np.outer(course * (1 + 0.2 * np.sin(t * 0.01 * (k + 1))), pattern)
    x = np.floor(20000 + x + rng.normal(0, 50, size=x.shape))
    return x.astype(np.uint16).reshape(shape)


def main():
    shape = tuple(int(v) for v in sys.argv[1:4]) if len(sys.argv) > 3 else (5000, 64, 64)
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    solvers = sys.argv[6].split(",") if len(sys.argv) > 6 else ["dense"]
    data = sys.argv[7] if len(sys.argv) > 7 else "random"
    from sklearn.decomposition import PCA

    stack = {"random": random_stack, "patterns": patterns_stack}[data](shape)
    a = np.ones((1500, 1500))
    (a @ a).sum()  # numpy's BLAS starts its threads
    load = os.getloadavg()[0]
    times = {f"pcaframes {s}": [] for s in solvers}
    times["sklearn"] = []
    weights = {}
    for _ in range(runs):
        for s in solvers:
            t0 = time.perf_counter()
            r = pcaframes.pca(stack, n_components=5, threads=threads, eigen_solver=s)
            times[f"pcaframes {s}"].append(time.perf_counter() - t0)
            weights[s] = r.weights
        t0 = time.perf_counter()
        x = stack.reshape(shape[0], -1).astype(np.float64)
        PCA(n_components=5, svd_solver="randomized").fit_transform(x)
        times["sklearn"].append(time.perf_counter() - t0)
    print(f"{data} {shape[0]} x {shape[1]} x {shape[2]}")
    for side, t in times.items():
        print(f"{side}: median {sorted(t)[len(t) // 2]:.3f} s runs=" +
              ",".join(f"{v:.3f}" for v in t))
    if "dense" in weights:
        for s, w in weights.items():
            if s != "dense":
                print(f"{s}: largest |weight - dense weight| "
                      f"{np.max(np.abs(w - weights['dense'])):.2e}")
    print(f"load average {load:.1f} -> {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
