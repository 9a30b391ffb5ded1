"""Principal components of a Dask array, on as many machines as the Dask cluster has.

The covariance of the frames is a sum over pixels, so it distributes without approximation:
each block of pixels gives its partial covariance (computed by the engine on the worker that
holds the block), the partial sums are added pairwise in block order (the result does not
depend on how many workers there are), the n x n eigen problem is solved once, and each
block is projected where it lies. What moves between workers is n x n doubles per block,
whatever the number of pixels.
"""

from __future__ import annotations

import numpy as np

from . import (PCAResult, _check_outputs_fit, _components_rule, _count_for_fraction,
               _pcaframes, _ratio, _warn_non_finite)

__all__ = ["pca"]

_DTYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.int16, np.int32, np.uint32,
                                       np.float32, np.float64))
# Summed exactly in integers without normalisation (int16 offset by 32768).
_EXACT = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.int16))


# Threads of the engine per block task: the scheduler runs one task per thread of its
# workers, so each task takes one and the workers' threads share the machine out.
_TASK_THREADS = 1


# The engine's functions, wrapped so that the workers receive them by name.
def _frame_sums(block):
    return _pcaframes.frame_sums(block, threads=_TASK_THREADS)


def _merge_frame_sums(a, b):
    return _pcaframes.merge_frame_sums(a, b)


def _partial_covariance(block, normalise, sums):
    return _pcaframes.partial_covariance(block, normalise, sums, threads=_TASK_THREADS)


def _partial_gram(block):
    return _pcaframes.partial_gram(block, threads=_TASK_THREADS)


def _covariance_from_gram(total):
    return _pcaframes.covariance_from_gram(total)


def _decompose(covariance, components):
    return _pcaframes.decompose(covariance, components)


def _project_block(block, leading, normalise, sums):
    return _pcaframes.project_block(block, leading, normalise, sums, threads=_TASK_THREADS)


def _fixed_sum(parts, combine=np.add):
    import dask

    while len(parts) > 1:
        parts = [
            dask.delayed(combine)(parts[i], parts[i + 1]) if i + 1 < len(parts) else parts[i]
            for i in range(0, len(parts), 2)
        ]
    return parts[0]


def _room_for(nbytes):
    """Whether the memory of the scheduler's workers (with no cluster, of this machine) can
    hold nbytes at half of it or less."""
    limit = 0
    try:
        from distributed import get_client

        workers = get_client().scheduler_info().get("workers", {})
        limit = sum(int(w.get("memory_limit") or 0) for w in workers.values())
    except (ImportError, ValueError):
        try:
            import psutil

            limit = int(psutil.virtual_memory().available)
        except ImportError:
            limit = 0
    return 0 < nbytes <= limit // 2


def _one_machine(frames, n_components, normalise):
    from . import pca as in_memory

    return in_memory(frames, n_components, normalise=normalise)


def _wait_for_workers(timeout: float) -> None:
    """With a distributed client current: RuntimeError unless its cluster has a worker
    within `timeout` seconds (a cluster without workers would otherwise wait for ever)."""
    import sys

    if "distributed" not in sys.modules:
        return  # no client can be current: the local schedulers need no workers
    import distributed

    try:
        client = distributed.get_client()
    except ValueError:
        return
    if client.scheduler_info().get("workers"):
        return
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (TimeoutError, distributed.TimeoutError):
        raise RuntimeError(
            f"the Dask cluster of the current client ({client.scheduler.address}) has no "
            f"workers, and none came within {timeout:g} s: start workers, or give "
            "pcaframes.dask.pca a longer worker_timeout") from None


def pca(stack, n_components=5, normalise: str = "none",
        worker_timeout: float = 60.0) -> PCAResult:
    """Principal components of a Dask array [n][H][W] of uint8, uint16, int16, int32,
    uint32, float32 or float64.

    Any chunking over H and W; chunks over the frames are joined (each block holds all
    frames of its pixels). Each block is read once for the covariance and kept where it was
    read for the projection when the workers' memory holds the stack at half of it or less
    (without a cluster: this machine's available memory); otherwise it is read again. Runs on
    the current Dask scheduler (a ``distributed.Client`` when one is active).

    Returns the :class:`pcaframes.PCAResult` that :func:`pcaframes.pca` gives for the same
    frames: for 8-bit and 16-bit samples (int16 too) without normalisation the covariance is
    summed exactly and the eigenvalues are the same bits; otherwise the covariance's sums are added
    in another order (within 1e-10). A stack of more frames than pixels is smaller than the
    covariance of its frames: it is gathered on this machine and analysed by
    :func:`pcaframes.pca` itself, so every output is the same bits.

    ``n_components`` as for :func:`pcaframes.pca` (an int, a fraction of the variance in
    (0, 1), or None for all). With a ``distributed.Client`` whose cluster has no worker, the
    call waits up to ``worker_timeout`` seconds for one, then raises RuntimeError. Results
    that could never be held (say a stack of 2**60 pixels) raise MemoryError before any work.
    """
    import dask
    import dask.array as da

    if normalise not in ("none", "pixel", "frame"):
        raise ValueError(f"normalise must be 'none', 'pixel' or 'frame', not {normalise!r}")
    stack = da.asarray(stack)
    if stack.ndim != 3:
        raise ValueError(
            f"the stack must have 3 dimensions [frames][height][width], it has {stack.ndim}")
    if stack.dtype not in _DTYPES:
        raise TypeError("the stack must be of dtype uint8, uint16, int16, int32, uint32, "
                        f"float32 or float64, not {stack.dtype}")
    n = int(stack.shape[0])
    if n == 0 or stack.shape[1] == 0 or stack.shape[2] == 0:
        raise ValueError("the stack holds no frames or no pixels")
    rule = _components_rule(n_components)
    most = min(n, int(stack.shape[1]) * int(stack.shape[2]))
    wanted = rule if isinstance(rule, int) else most
    _check_outputs_fit(n, int(stack.shape[1]), int(stack.shape[2]), min(wanted, n))
    _wait_for_workers(float(worker_timeout))
    if n > int(stack.shape[1]) * int(stack.shape[2]):
        # More frames than pixels: the stack (n x P values) is smaller than the n x n covariance
        # the blocks would add up, so it is gathered here and analysed as one machine does it,
        # through the pixels' own covariance: the same result, bit for bit.
        return _one_machine(np.asarray(stack.compute()), n_components, normalise)
    stack = stack.rechunk({0: -1})
    if _room_for(stack.nbytes):
        stack = stack.persist()

    def blocks():
        grid = stack.to_delayed()[0]
        return grid, [b for row in grid for b in row]

    _, flat = blocks()
    sums = None
    if normalise == "frame":
        sums = dask.compute(
            _fixed_sum([dask.delayed(_frame_sums)(b) for b in flat], _merge_frame_sums))[0]
    if normalise == "none" and stack.dtype in _EXACT:
        # Integer samples: the blocks' G added exactly, so the covariance is the same bits as
        # one machine's, whatever the chunking.
        gram = _fixed_sum([dask.delayed(_partial_gram)(b) for b in flat])
        covariance = dask.delayed(_covariance_from_gram)(gram)
    else:
        covariance = _fixed_sum(
            [dask.delayed(_partial_covariance)(b, normalise, sums) for b in flat])
    eigenvalues, leading, error = dask.compute(
        dask.delayed(_decompose, nout=3)(covariance, wanted))[0]
    if error != 0:
        raise RuntimeError(f"the eigen decomposition failed (error {error})")
    if isinstance(rule, float):
        leading = leading[:_count_for_fraction(np.asarray(eigenvalues), rule, most)]
    m = leading.shape[0]

    grid, _ = blocks()
    heights, widths = stack.chunks[1], stack.chunks[2]
    rows = []
    for i, h in enumerate(heights):
        row = []
        for j, w in enumerate(widths):
            part = dask.delayed(_project_block)(grid[i][j], leading, normalise, sums)
            row.append(da.from_delayed(part, shape=(m, h, w), dtype=np.float32))
        rows.append(row)
    components = da.block([rows])
    mean = stack.mean(axis=0, dtype=np.float64)
    # Float pixels with a NaN or an infinity in any frame are left out by every block alike.
    finite = da.isfinite(stack).all(axis=0) if stack.dtype.kind == "f" else da.ones(
        stack.shape[1:], dtype=bool, chunks=stack.chunks[1:])
    components, mean, finite = dask.compute(components, mean, finite)
    finite = np.asarray(finite)
    if not finite.any():
        raise ValueError("no pixel is finite in every frame")
    mean = np.where(finite, np.asarray(mean), np.nan)
    _warn_non_finite([tuple(int(v) for v in p) for p in np.argwhere(~finite)])
    return PCAResult(
        components=np.asarray(components),
        eigenvalues=np.asarray(eigenvalues),
        explained_variance_ratio=_ratio(np.asarray(eigenvalues), m),
        weights=np.ascontiguousarray(np.asarray(leading).T),
        mean=mean,
        pixels_used=int(finite.sum()),
    )
