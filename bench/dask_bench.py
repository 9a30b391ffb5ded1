"""The same job on one process and on a local Dask cluster: frames x height x width uint16,
generated block by block on the workers (no process but the single one holds the stack).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_bench.py [FRAMES] [SIDE] [WORKERS]
"""

import sys
import time

import numpy as np

import dask.array as da
import distributed

import pcaframes
import pcaframes.dask


def make_block(block_info=None):
    (f0, f1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
    rng = np.random.default_rng([y0, x0])
    out = np.empty((f1 - f0, y1 - y0, x1 - x0), dtype=np.uint16)
    yy, xx = np.mgrid[y0:y1, x0:x1]
    spot = np.exp(-((yy - 100.0) ** 2 + (xx - 150.0) ** 2) / 400.0)
    for i, t in enumerate(range(f0, f1)):
        out[i] = 1000 + 8000 * np.exp(-t / 400.0) * (1 + 0.2 * spot) + rng.normal(0, 20, spot.shape)
    return out


def make_patterns_block(block_info=None):
    """A block of a stack with structure beyond its first component: five spatial patterns
    (round spots of growing width over the whole frame), each with its own decaying, slowly
    modulated time course and amplitude, over a level of 20000 and noise of 50 (as a camera
    watching a cooling plate gives). The spectrum decays: the five leading eigenvalues lie
    well apart from each other and from the noise."""
    (f0, f1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
    n, h, w = block_info[None]["shape"]
    rng = np.random.default_rng([y0, x0, 1])
    yy, xx = np.mgrid[y0:y1, x0:x1]
    t = np.arange(f0, f1, dtype=np.float64)
    x = np.zeros((f1 - f0, y1 - y0, x1 - x0))
    for k in range(5):
        cx, cy, sigma = w * (0.15 + 0.15 * k), h * (0.2 + 0.12 * k), w * (0.08 + 0.04 * k)
        pattern = np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * sigma * sigma))
        course = 4000.0 / (k + 1) * np.exp(-t / (n * 0.06 * (k + 1)))
        course *= 1 + 0.2 * np.sin(t * 0.01 * (k + 1))
        x += course[:, None, None] * pattern[None]
    x = np.floor(20000 + x + rng.normal(0, 50, size=x.shape))
    return x.astype(np.uint16)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    chunk = 64
    stack = da.map_blocks(make_block, dtype=np.uint16,
                          chunks=((frames,), (chunk,) * (side // chunk), (chunk,) * (side // chunk)))
    t = time.perf_counter()
    local = stack.compute(scheduler="synchronous")
    made = time.perf_counter() - t
    t = time.perf_counter()
    one = pcaframes.pca(local, 5)
    single = time.perf_counter() - t
    del local
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        t = time.perf_counter()
        spread = pcaframes.dask.pca(stack, 5)
        cluster_s = time.perf_counter() - t
    rel = np.max(np.abs(spread.eigenvalues - one.eigenvalues)) / one.eigenvalues[0]
    print(f"{frames} x {side} x {side} uint16 ({stack.nbytes / 2**20:.0f} MiB), "
          f"{len(stack.to_delayed().ravel())} blocks")
    print(f"one process:          {single:.2f} s (plus {made:.2f} s to make the frames)")
    print(f"cluster, {workers} workers:  {cluster_s:.2f} s (frames made on the workers, twice)")
    print(f"largest eigenvalue difference: {rel:.1e} of the first")


if __name__ == "__main__":
    main()
