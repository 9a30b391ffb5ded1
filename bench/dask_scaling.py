"""Dask workers against one single-thread process, over a zarr store chunked over pixels.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_scaling.py \
        [FRAMES] [SIDE] [WORKERS,...] [RUNS] [CHUNK] [--pin] [--store DIR] [--data KIND]

Writes FRAMES x SIDE x SIDE uint16 frames of dask_bench.py to a zarr store in a temporary
folder (or DIR, kept and reused for the same stack), chunks of all frames x CHUNK x CHUNK
pixels (default 128). KIND "plate" (the default) is the synthetic plate: one component over
noise, so every eigenvalue after the first lies within rounding of the next (the decomposition
then computes every eigenvector); "patterns" is five spatial patterns with decaying time
courses over noise, a decaying spectrum as thermography and microscopy stacks have. Times,
RUNS times each (median):

- one process on one thread: the store read on that thread (blosc without threads of its
  own) and pcaframes.pca(..., threads=1);
- for each W of WORKERS (default 1,2,4,8) a local cluster of W worker processes of one
  thread each running pcaframes.dask.pca on the store (cluster start-up not counted, one
  untimed run first so that every worker has imported the package).

With --pin the single process runs on the first processor this process may use, worker k of
a cluster on the k-th and the cluster's scheduler, nannies and client on the next one, so
that no library thread escapes to other processors (W + 1 processors at most).

Prints one row per W: seconds, the speed-up over the single process, the speed-up divided by
W, the load average before and after the row, and whether the eigenvalues are the same bits
as the single process's.
"""

import os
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dask_bench import make_block, make_patterns_block  # noqa: E402

KINDS = {"plate": make_block, "patterns": make_patterns_block}


def pin_process(processors):
    """Every thread of this process on `processors` (threads started later inherit it)."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), processors)
        except OSError:
            pass  # a thread that ended meanwhile
    return os.getpid()


def load():
    return os.getloadavg()[0]


def write_store(store, frames, side, chunk, kind):
    if os.path.isdir(store) and os.listdir(store):  # an empty folder is a new store
        z = zarr.open(store, mode="r")
        if (z.shape == (frames, side, side) and z.chunks == (frames, chunk, chunk)
                and z.attrs.get("data", "plate") == kind):
            return
        raise SystemExit(f"{store} holds another stack: remove it or name another folder")
    made = da.map_blocks(KINDS[kind], dtype=np.uint16,
                         chunks=((frames,), (chunk,) * (side // chunk), (chunk,) * (side // chunk)))
    made.to_zarr(store)
    zarr.open(store, mode="r+").attrs["data"] = kind


def single_process(store, runs):
    from numcodecs import blosc

    blosc.use_threads = False  # one thread: blosc would otherwise decompress on several
    times, result = [], None
    for _ in range(runs):
        t = time.perf_counter()
        local = zarr.open(store, mode="r")[...]
        result = pcaframes.pca(local, 5, threads=1)
        times.append(time.perf_counter() - t)
        del local
    return statistics.median(times), result


def cluster_run(store, w, runs, processors):
    with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        if processors:
            # Worker k on processor k; this process (client, scheduler, nannies) on the next.
            for k, address in enumerate(sorted(client.scheduler_info()["workers"])):
                client.run(pin_process, {processors[k]}, workers=[address])
            pin_process({processors[w % len(processors)]})
        spread = pcaframes.dask.pca(da.from_zarr(store), 5)  # every worker imports first
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            spread = pcaframes.dask.pca(da.from_zarr(store), 5)
            times.append(time.perf_counter() - t)
    return statistics.median(times), spread


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    pin = "--pin" in sys.argv
    kept = None
    if "--store" in sys.argv:
        kept = sys.argv[sys.argv.index("--store") + 1]
        args.remove(kept)
    kind = "plate"
    if "--data" in sys.argv:
        kind = sys.argv[sys.argv.index("--data") + 1]
        args.remove(kind)
        if kind not in KINDS:
            raise SystemExit(f"--data takes one of {', '.join(KINDS)}, not {kind!r}")
    frames = int(args[0]) if len(args) > 0 else 1000
    side = int(args[1]) if len(args) > 1 else 512
    counts = [int(w) for w in (args[2] if len(args) > 2 else "1,2,4,8").split(",")]
    runs = int(args[3]) if len(args) > 3 else 3
    chunk = int(args[4]) if len(args) > 4 else 128
    usable = sorted(os.sched_getaffinity(0))
    if pin and max(counts) > len(usable):
        raise SystemExit(f"--pin needs {max(counts)} processors, this process may use "
                         f"{len(usable)}")
    with tempfile.TemporaryDirectory() as folder:
        store = kept or folder + "/frames.zarr"
        write_store(store, frames, side, chunk, kind)
        print(f"{kind}: {frames} x {side} x {side} uint16 ({frames * side * side * 2 / 2**20:.0f} MiB) in "
              f"zarr chunks of {frames} x {chunk} x {chunk}, median of {runs}"
              f"{', pinned' if pin else ''}")
        if pin:
            pin_process({usable[0]})
        before = load()
        single_s, one = single_process(store, runs)
        print(f"one process, one thread: {single_s:.2f} s (load {before:.1f} -> {load():.1f})")
        print(f"{'W':>3} {'seconds':>8} {'speed-up':>9} {'/ W':>6} {'load':>11}  eigenvalues")
        for w in counts:
            if pin:
                pin_process(set(usable))
            before = load()
            s, spread = cluster_run(store, w, runs, usable if pin else None)
            same = np.array_equal(spread.eigenvalues, one.eigenvalues)
            print(f"{w:>3} {s:>8.2f} {single_s / s:>8.2f}x {single_s / s / w:>6.2f} "
                  f"{before:>5.1f}-{load():<5.1f}  {'the same bits' if same else 'DIFFER'}",
                  flush=True)


if __name__ == "__main__":
    main()
