"""Principal components of a Dask array, on as many machines as the Dask cluster has.

The covariance of the frames is a sum over pixels, so it distributes without approximation:
each block of pixels gives its partial covariance (computed by the engine on the worker that
holds the block, on the threads of its task), the n x n eigen problem is solved once, and
each block is projected where it lies. When the workers can keep the stack, each thread of
the cluster adds up the partial sums of its share of the blocks into one, so that what moves
between workers is n x n values per thread, whatever the number of pixels or blocks. Integer
sums (8-bit and 16-bit samples without normalisation) are exact in any order; other sums are
added pairwise in block order, the same tree whatever the shares, so the result does not
depend on how many workers there are.
"""

from __future__ import annotations

import os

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


def _add_partial_gram(block, total):
    if not (total.flags.writeable and total.flags.c_contiguous and total.dtype == np.int64):
        total = np.array(total, dtype=np.int64, order="C")  # as a transfer may have left it
    return _pcaframes.add_partial_gram(block, total, threads=_TASK_THREADS)


def _decompose(covariance, components):
    return _pcaframes.decompose(covariance, components, threads=_TASK_THREADS)


def _project_block(block, leading, normalise, sums):
    return _pcaframes.project_block(block, leading, normalise, sums, threads=_TASK_THREADS)


def _add_block(pending, block, normalise, sums):
    """The partial sums of a run of blocks with one block more: a chain of these on the worker
    that holds the run, so that it never needs more than one of its blocks in memory at once.

    `pending` holds (blocks summed, partial sum) pairs, sizes decreasing. Integer samples
    without normalisation keep one G, added as it goes (any order is exact). Otherwise the
    partial covariances are added pairwise in order as _fixed_sum adds them, a binary counter
    of partial sums: the run starts at a multiple of a power of two no smaller than its
    length, so its sum is one node of the tree over all blocks and the total has the same
    bits whatever the runs. Nothing it is given is changed, but for the exact G, which the
    block's products are added into in place (each link's G has one reader, the next link of
    its chain; it is left as it was should the sum fail): no new n x n sum per block."""
    if normalise == "none" and block.dtype in _EXACT:
        if not pending:
            return [(1, _partial_gram(block))]
        return [(1, _add_partial_gram(block, pending[0][1]))]
    pending = list(pending)
    part, size = _partial_covariance(block, normalise, sums), 1
    while pending and pending[-1][0] == size:
        size += pending[-1][0]
        part = np.add(pending.pop()[1], part)
    pending.append((size, part))
    return pending


def _run_total(pending, exact):
    """The sum of a run's partial sums; a run cut short by the last block adds its pieces
    right to left, as the pairwise tree does. An exact G is given as its upper triangle
    (_upper), half the values to move."""
    part = pending[-1][1]
    for _, left in reversed(pending[:-1]):
        part = np.add(left, part)
    return _upper(part) if exact else part


def _upper(g):
    """The upper triangle of an n x n G, row by row: all the covariance is made from."""
    return _pcaframes.gram_upper(g)


def _runs(count, slots, aligned):
    """Runs of consecutive blocks [first, last), about as many blocks per slot, for `slots`
    threads of the cluster; `aligned`: each run starts at a multiple of a power of two its
    length does not exceed (a node of the pairwise tree), chosen to spread the blocks best."""
    if not aligned:
        runs = min(count, slots)
        bounds = [count * k // runs for k in range(runs + 1)]
        return list(zip(bounds[:-1], bounds[1:]))
    best = None
    size = 1
    while True:
        pieces = -(-count // size)
        most = -(-pieces // slots) * size  # blocks of the busiest slot
        if best is None or most <= best[0]:
            best = (most, size)
        if size >= count:
            break
        size *= 2
    size = best[1]
    return [(first, min(count, first + size)) for first in range(0, count, size)]


def _eigen(parts, exact, n, wanted, rule, most):
    """Eigenvalues, the leading eigenvectors the rule keeps and the error of the
    decomposition of the blocks' total (with `exact`, the upper triangle of their G; else
    their covariance), given as the nodes of one level of the pairwise tree (_fixed_sum),
    added up here."""
    # Exact sums: the upper triangles added in integers and made into the covariance in one
    # call, with no n x n copy on the way.
    covariance = (_pcaframes.covariance_from_upper(list(parts), n) if exact
                  else _pairwise_sum(parts))
    eigenvalues, leading, error = _decompose(covariance, wanted)
    if error == 0 and isinstance(rule, float):
        leading = leading[:_count_for_fraction(np.asarray(eigenvalues), rule, most)]
    return eigenvalues, leading, error


def _project_and_mean(block, eigen, normalise, sums):
    """A block's components, the mean of each of its pixels and whether each is finite in
    every frame (float pixels with a NaN or an infinity are left out by every block alike).
    `eigen` is what _eigen gave (taken whole: no task between the two)."""
    leading = eigen[1]
    finite = (np.isfinite(block).all(axis=0) if block.dtype.kind == "f"
              else np.ones(block.shape[1:], dtype=bool))
    return (_project_block(block, leading, normalise, sums),
            np.mean(block, axis=0, dtype=np.float64), finite)


def _received(part):
    """The part itself: a task on the worker that is to add it up, so that it moves there
    once it is ready."""
    return part


def _gathered_early(client, parts):
    """The parts, when all are held on the cluster's workers, each moved as soon as it is
    summed to the worker that summed its part first (idle from then on: the decomposition
    runs there), while the others are still being summed, rather than all at once when the
    last is done; otherwise the parts as they are."""
    from distributed import futures_of, wait

    held = []
    for part in parts:
        futures = futures_of(part)
        if len(futures) != 1 or futures[0].key != getattr(part, "key", None):
            return parts
        held.append(futures[0])
    first = next(iter(wait(held, return_when="FIRST_COMPLETED").done))
    where = client.who_has([first]).get(first.key) or ()
    if first.status != "finished" or not where:
        return parts  # a failed part: its error is raised where the parts are computed
    address = sorted(where)[0]
    return [part if part is first else
            client.submit(_received, part, workers=[address], allow_other_workers=True,
                          pure=False) for part in held]


def _fixed_sum(parts, combine=np.add, fan_in=1):
    """The pairwise tree over parts in order, as tasks, up to the first level of no more than
    `fan_in` nodes: the sum itself with the default, else that level's nodes in order."""
    import dask

    while len(parts) > max(1, fan_in):
        parts = [
            dask.delayed(combine)(parts[i], parts[i + 1]) if i + 1 < len(parts) else parts[i]
            for i in range(0, len(parts), 2)
        ]
    return parts[0] if fan_in <= 1 else list(parts)


def _pairwise_sum(parts):
    """The rest of the pairwise tree over the floating nodes `parts`, in one task: the same
    pairs as _fixed_sum's tasks would add. Nothing it is given is changed."""
    parts = list(parts)
    while len(parts) > 1:
        parts = [np.add(parts[i], parts[i + 1]) if i + 1 < len(parts) else parts[i]
                 for i in range(0, len(parts), 2)]
    return parts[0]


# The partial sums the decomposition's task adds itself, at most: the tree's last levels in
# one task, each of them n x n values, within this many bytes (at least two).
_GATHERED_BYTES = 128 << 20


def _fan_in(n):
    return max(2, min(16, _GATHERED_BYTES // (8 * n * n)))


def _room_for(nbytes):
    """Whether the memory the scheduler's workers have left (with no cluster, this machine's
    available memory) can hold nbytes at half of it or less. A worker's room is what it may
    still take before Dask pauses it: its limit times the pause fraction, less what its
    process already uses (the interpreter and the libraries count)."""
    limit = 0
    try:
        import dask
        from distributed import get_client

        workers = get_client().scheduler_info().get("workers", {})
        pause = dask.config.get("distributed.worker.memory.pause", 0.8)
        fraction = float(pause) if pause else 1.0
        for w in workers.values():
            used = int((w.get("metrics") or {}).get("memory") or 0)
            limit += max(0, int(fraction * int(w.get("memory_limit") or 0)) - used)
    except (ImportError, ValueError):
        try:
            import psutil

            limit = int(psutil.virtual_memory().available)
        except ImportError:
            limit = 0
    return 0 < nbytes <= limit // 2


def _cluster_slots():
    """The current distributed client and its workers' addresses, each once per thread of
    the worker; (None, []) without a client or when it is not the scheduler in use."""
    import sys

    if "distributed" not in sys.modules:
        return None, []
    import distributed

    from dask.base import get_scheduler

    try:
        client = distributed.get_client()
    except ValueError:
        return None, []
    if get_scheduler() != client.get:
        return None, []  # another scheduler chosen, say with dask.config.set(scheduler=...)
    workers = client.scheduler_info().get("workers", {})
    return client, [address for address, info in sorted(workers.items())
                    for _ in range(max(1, int(info.get("nthreads") or 1)))]


def _persisted_on(client, blocks, placed):
    """The blocks, each persisted on the worker of the run that holds it (another worker may
    take it should that one go): one call per worker. `placed`: (worker address, run of block
    indices) pairs."""
    out = list(blocks)
    indices = {}
    for address, run in placed:
        indices.setdefault(address, []).extend(run)
    for address, run in indices.items():
        for i, block in zip(run, client.persist([blocks[i] for i in run], workers=[address],
                                                allow_other_workers=True)):
            out[i] = block
    return out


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
    frames of its pixels). Each block is read once and kept where it was read for every pass
    when the workers' memory holds the stack at half of it or less (without a cluster: this
    machine's available memory); otherwise it is read once per pass (the frames' sums for
    ``normalise="frame"``, the covariance, the projection). Runs on the current Dask scheduler
    (a ``distributed.Client`` when one is active); each task runs the engine on one thread,
    the decomposition too.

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
    with _calls_shown_as_the_callers():
        return _pca(stack, n_components, normalise, worker_timeout)


def _calls_shown_as_the_callers():
    """Dask's record of each computation (its dashboard) shows the caller's code, not this
    module's, as it does for other libraries that compute on Dask; finding and reading this
    module's source for each of its calls would also cost a few milliseconds each."""
    import dask

    key = "distributed.diagnostics.computations.ignore-modules"
    ignored = list(dask.config.get(key, None) or [])
    return dask.config.set({key: ignored + ["pcaframes"]})


def _pca(stack, n_components, normalise, worker_timeout):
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
    heights, widths = stack.chunks[1], stack.chunks[2]
    flat = [b for row in stack.to_delayed()[0] for b in row]
    exact = normalise == "none" and stack.dtype in _EXACT
    client, slots = _cluster_slots()
    kept = _room_for(stack.nbytes)
    placed = None
    if kept and client is not None and slots:
        # Each thread of the cluster takes a run of consecutive blocks (for sums other than
        # the exact ones, runs that are nodes of the pairwise tree, a few per thread), read on
        # its worker and kept there: no block moves between workers, and the first blocks of
        # a run are summed while the cluster still reads others.
        runs = [list(range(a, b)) for a, b in _runs(len(flat), len(slots), aligned=not exact)]
        placed = [(slots[k % len(slots)], run) for k, run in enumerate(runs)]
        flat = _persisted_on(client, flat, placed)
    elif kept:
        stack = stack.persist()
        flat = [b for row in stack.to_delayed()[0] for b in row]
        # Runs of consecutive blocks, a few per thread, each a node of the pairwise tree.
        runs = [list(range(a, b)) for a, b in
                _runs(len(flat), os.cpu_count() or 1, aligned=not exact)]
    else:
        runs = [[i] for i in range(len(flat))]
    sums = None
    if normalise == "frame":
        sums = dask.compute(
            _fixed_sum([dask.delayed(_frame_sums)(b) for b in flat], _merge_frame_sums))[0]
    # Integer samples without normalisation: the blocks' G added exactly, so the covariance is
    # the same bits as one machine's, whatever the chunking and the runs.
    parts = []
    for run in runs:
        pending = []
        for block in (flat[i] for i in run):
            pending = dask.delayed(_add_block)(pending, block, normalise, sums)
        parts.append(dask.delayed(_run_total)(pending, exact))
    if placed and _room_for(4 * stack.nbytes):
        # Each run on its slot's worker, even where its worker holds blocks of other runs
        # (which the scheduler would otherwise add up there, one after the other), so that a
        # worker of several threads sums one run on each. Only with memory to spare: a worker
        # near its pause threshold would hold its runs back.
        parts = [client.persist(part, workers=[address], allow_other_workers=True)
                 for part, (address, _) in zip(parts, placed)]
    # The tree of the partial sums down to a few, added up by the decomposition's task
    # itself: one transfer of each to its worker, at once, instead of one per level.
    top = _fixed_sum(parts, fan_in=_fan_in(n))
    if placed and isinstance(top, list) and len(top) > 1:
        top = _gathered_early(client, top)
    # The decomposition and then, one task per block where it lies, its components, its
    # pixels' mean and which of them are finite, gathered here block by block: one graph when
    # the blocks are kept; otherwise two, so that no block waits in memory for the
    # decomposition (each is read once per pass).
    eigen = dask.delayed(_eigen)(top, exact, n, wanted, rule, most)
    if not kept:
        eigen = dask.delayed(dask.compute(eigen)[0], traverse=False)
    (eigenvalues, leading, error), *pieces = dask.compute(
        eigen, *[dask.delayed(_project_and_mean)(b, eigen, normalise, sums) for b in flat])
    if error != 0:
        raise RuntimeError(f"the eigen decomposition failed (error {error})")
    m = leading.shape[0]
    nx = len(widths)

    def assembled(k):
        return np.block([[pieces[i * nx + j][k] for j in range(nx)] for i in range(len(heights))])

    components, mean, finite = assembled(0), assembled(1), assembled(2)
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
