#!/usr/bin/env python3
"""The analysis_bench operations in numpy, for comparison on the same machine.

Gram product DᵀD of a P x n deviation matrix (numpy hands D.T @ D to dsyrk), the same
product as a general one with an explicit transposed copy (dgemm), and numpy.linalg.eigh
(dsyevd) of an n x n covariance-like matrix. Prints one line per case: mean time per call
and GFLOP/s counted as analysis_bench counts them.
"""
import argparse
import time

import numpy as np

PIXELS = 327_680


def deviations(rows, n, seed):
    rng = np.random.default_rng(seed)
    d = rng.integers(0, 256, size=(rows, n)).astype(np.float64)
    return d - d.mean(axis=1, keepdims=True)


def timed(fn, min_seconds=1.0, min_calls=1):
    fn()  # warm-up, as the C++ benchmark's first estimate run
    calls, start = 0, time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds and calls >= min_calls:
            return elapsed / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=("products", "eigh"), help="run one group only")
    args = parser.parse_args()
    print(f"numpy {np.__version__}")
    if args.only != "eigh":
        products()
    if args.only != "products":
        eigen()


def products():
    for n in (50, 200, 1000):
        d = deviations(PIXELS, n, 42 + n)
        t = timed(lambda: d.T @ d)
        print(f"gram   D.T @ D          n={n:5d}  {t * 1e3:9.2f} ms  "
              f"{PIXELS * n * (n + 1) / t * 1e-9:7.1f} GFLOP/s")
        dt = np.ascontiguousarray(d.T)
        t = timed(lambda: dt @ d)
        print(f"gemm   Dt @ D           n={n:5d}  {t * 1e3:9.2f} ms  "
              f"{2 * PIXELS * n * n / t * 1e-9:7.1f} GFLOP/s")
        del d, dt


def eigen():
    for n in (50, 200, 1000, 2000):
        d = deviations(4 * n, n, 7 + n)
        c = d.T @ d
        t = timed(lambda: np.linalg.eigh(c))
        print(f"eigh   values+vectors   n={n:5d}  {t * 1e3:9.2f} ms")


if __name__ == "__main__":
    main()
