"""Dask workers against one single-thread process, over a zarr store chunked over pixels.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_scaling.py \
        [FRAMES] [SIDE] [WORKERS,...] [RUNS] [CHUNK]

Writes FRAMES x SIDE x SIDE uint16 frames (the synthetic plate of dask_bench.py) to a zarr
store in a temporary folder, chunks of all frames x CHUNK x CHUNK pixels (default 128).
Times, RUNS times each (median): one process reading the store and running pcaframes.pca on
one thread; then for each W of WORKERS a local cluster of W single-thread worker processes
running pcaframes.dask.pca on the store (cluster start-up not counted). Prints the speed-up
of each cluster over the single process and its ratio to W.
"""

import statistics
import sys
import tempfile
import time

import numpy as np

import dask.array as da
import distributed
import zarr

import pcaframes
import pcaframes.dask

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from dask_bench import make_block  # noqa: E402


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    counts = [int(w) for w in (sys.argv[3] if len(sys.argv) > 3 else "2,4,8").split(",")]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    chunk = int(sys.argv[5]) if len(sys.argv) > 5 else 128
    with tempfile.TemporaryDirectory() as folder:
        store = folder + "/frames.zarr"
        made = da.map_blocks(make_block, dtype=np.uint16,
                             chunks=((frames,), (chunk,) * (side // chunk),
                                     (chunk,) * (side // chunk)))
        made.to_zarr(store)
        del made

        def single():
            t = time.perf_counter()
            local = zarr.open(store, mode="r")[...]
            result = pcaframes.pca(local, 5, threads=1)
            return time.perf_counter() - t, result

        times, one = [], None
        for _ in range(runs):
            s, one = single()
            times.append(s)
        single_s = statistics.median(times)
        print(f"{frames} x {side} x {side} uint16 ({frames * side * side * 2 / 2**20:.0f} MiB) in "
              f"zarr chunks of {frames} x {chunk} x {chunk}")
        print(f"one process, one thread: {single_s:.2f} s")
        for w in counts:
            with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster):
                times = []
                for _ in range(runs):
                    t = time.perf_counter()
                    spread = pcaframes.dask.pca(da.from_zarr(store), 5)
                    times.append(time.perf_counter() - t)
            s = statistics.median(times)
            same = np.array_equal(spread.eigenvalues, one.eigenvalues)
            print(f"{w} workers: {s:.2f} s, {single_s / s:.2f}x the single process "
                  f"({single_s / s / w:.2f} W), eigenvalues {'the same bits' if same else 'differ'}")


if __name__ == "__main__":
    main()
