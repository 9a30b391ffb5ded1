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
