import numpy as np
import pytest

import pcaframes

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import pcaframes.dask  # noqa: E402

FRAMES, HEIGHT, WIDTH, CHUNK = 300, 512, 512, 128  # 157 MB of uint16


def make_block(block_info=None):
    """One block of the stack, the same wherever and however often it is made."""
    info = block_info[None]
    (f0, f1), (y0, y1), (x0, x1) = info["array-location"]
    rng = np.random.default_rng([y0, x0])
    yy, xx = np.mgrid[y0:y1, x0:x1]
    spot = np.exp(-((yy - 200.0) ** 2 + (xx - 300.0) ** 2) / 800.0)
    out = np.empty((f1 - f0, y1 - y0, x1 - x0), dtype=np.uint16)
    for i, t in enumerate(range(f0, f1)):  # frame by frame: a worker holds little besides
        cooling = 8000.0 * np.exp(-t / 90.0) * (1.0 + 0.3 * spot * np.sqrt(t / 300.0))
        noise = rng.normal(0.0, 20.0, size=spot.shape)
        out[i] = np.clip(cooling + noise + 1000.0, 0, 65535)
    return out


def lazy_stack():
    chunks = ((FRAMES,), (CHUNK,) * (HEIGHT // CHUNK), (CHUNK,) * (WIDTH // CHUNK))
    return da.map_blocks(make_block, dtype=np.uint16, chunks=chunks)


WORKER_MEMORY = 140 * 2**20


@pytest.fixture(scope="module")
def small_cluster():
    """Three one-thread worker processes, none of which could hold the stack; started once."""
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  memory_limit=WORKER_MEMORY, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def one_machine_frames():
    return lazy_stack().compute(scheduler="synchronous")


@pytest.mark.parametrize("normalise", ["none", "frame"])
def test_cluster_result_equals_one_machine_on_a_stack_no_worker_could_hold(
        normalise, small_cluster, one_machine_frames):
    stack = lazy_stack()
    assert stack.nbytes > WORKER_MEMORY
    got = pcaframes.dask.pca(stack, 4, normalise=normalise)
    want = pcaframes.pca(one_machine_frames, 4, normalise=normalise)
    if normalise == "none":
        # Integer samples: the blocks' sums are exact, so the decomposition sees the same bits.
        np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues)
        np.testing.assert_array_equal(got.weights, want.weights)
    np.testing.assert_allclose(got.eigenvalues, want.eigenvalues, rtol=0,
                               atol=1e-10 * want.eigenvalues[0])
    np.testing.assert_allclose(got.explained_variance_ratio, want.explained_variance_ratio,
                               atol=1e-10)
    np.testing.assert_allclose(got.weights[:, :2], want.weights[:, :2], atol=1e-10)
    scale = np.abs(want.components[:2]).max()
    np.testing.assert_allclose(got.components[:2], want.components[:2], rtol=0,
                               atol=1e-6 * scale)
    np.testing.assert_allclose(got.mean, want.mean, rtol=1e-12)


def test_any_chunking_gives_the_same_result():
    rng = np.random.default_rng(5)
    frames = rng.integers(0, 255, size=(40, 33, 47), dtype=np.uint8)
    want = pcaframes.pca(frames, 3)
    for chunks in [(40, 33, 47), (7, 11, 13), (40, 5, 47)]:
        got = pcaframes.dask.pca(da.from_array(frames, chunks=chunks), 3)
        np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues)
        np.testing.assert_allclose(got.components, want.components, rtol=0,
                                   atol=1e-5 * np.abs(want.components).max())


def test_bad_stacks_are_refused():
    with pytest.raises(TypeError, match="uint8, uint16, int16, int32, uint32, float32 or float64"):
        pcaframes.dask.pca(da.zeros((3, 4, 4), dtype=np.int64))
    with pytest.raises(ValueError, match="3 dimensions"):
        pcaframes.dask.pca(da.zeros((3, 4), dtype=np.uint8))


@pytest.mark.parametrize("n", [65, 300])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_frames_that_outnumber_the_pixels_give_the_same_bits_as_one_machine(n, dtype):
    rng = np.random.default_rng(n)
    frames = rng.integers(0, np.iinfo(dtype).max, size=(n, 8, 8), dtype=dtype)
    want = pcaframes.pca(frames, 5)
    got = pcaframes.dask.pca(da.from_array(frames, chunks=(n, 4, 4)), 5)
    np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues)
    np.testing.assert_array_equal(got.weights, want.weights)
    np.testing.assert_array_equal(got.components, want.components)
    np.testing.assert_array_equal(got.mean, want.mean)


def test_non_finite_pixels_are_left_out_by_every_block():
    rng = np.random.default_rng(4)
    frames = (1000.0 + rng.random((6, 10, 12))).astype(np.float32)
    frames[3, 7, 2] = np.nan
    frames[:, 1, 11] = -np.inf
    with pytest.warns(RuntimeWarning, match="2 pixels"):
        want = pcaframes.pca(frames, 2, normalise="frame")
    with pytest.warns(RuntimeWarning, match="2 pixels"):
        got = pcaframes.dask.pca(da.from_array(frames, chunks=(6, 5, 4)), 2, normalise="frame")
    np.testing.assert_allclose(got.eigenvalues, want.eigenvalues, rtol=0,
                               atol=1e-10 * want.eigenvalues[0])
    assert np.isnan(got.components[:, 7, 2]).all() and np.isnan(got.mean[1, 11])
    assert got.pixels_used == want.pixels_used == 118


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float64])
def test_the_new_sample_types_give_one_machine_s_result(dtype):
    rng = np.random.default_rng(6)
    frames = rng.integers(-3000, 3000, size=(12, 16, 10)).astype(dtype)
    want = pcaframes.pca(frames, 3)
    got = pcaframes.dask.pca(da.from_array(frames, chunks=(12, 5, 4)), 3)
    if dtype is np.int16:
        np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues)
    np.testing.assert_allclose(got.eigenvalues, want.eigenvalues, rtol=0,
                               atol=1e-10 * want.eigenvalues[0])
    np.testing.assert_allclose(got.mean, want.mean, rtol=1e-12)


def test_a_cluster_without_workers_is_an_error_after_the_callers_timeout():
    import time

    stack = da.from_array(np.arange(240, dtype=np.uint16).reshape(5, 6, 8) % 13,
                          chunks=(5, 3, 4))
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as cluster, \
            distributed.Client(cluster):
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="has no workers, and none came within 0.5 s"):
            pcaframes.dask.pca(stack, 2, worker_timeout=0.5)
        assert time.monotonic() - started < 30
        cluster.scale(1)  # a worker that comes in time is waited for
        r = pcaframes.dask.pca(stack, 2, worker_timeout=60)
    np.testing.assert_array_equal(r.eigenvalues, pcaframes.pca(stack.compute(), 2).eigenvalues)


def test_n_components_as_one_machine_takes_it():
    frames = (np.arange(9 * 4 * 5, dtype=np.uint16).reshape(9, 4, 5) * 7919) % 251
    stack = da.from_array(frames, chunks=(9, 2, 3))
    for value in [None, 0.5, 0.9, 3]:
        r = pcaframes.dask.pca(stack, value)
        want = pcaframes.pca(frames, value)
        assert r.n_components == want.n_components, value
        np.testing.assert_allclose(r.components, want.components, rtol=1e-5, atol=1e-3)
    for value, error in [(True, TypeError), (2.5, ValueError), (-1, ValueError)]:
        with pytest.raises(error):
            pcaframes.dask.pca(stack, value)


def counted_stack(frames, chunks, reads):
    """frames as a Dask array whose blocks count how often each is read (threaded scheduler)."""
    def read(block_info=None):
        (f0, f1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
        reads[(y0, x0)] = reads.get((y0, x0), 0) + 1
        return frames[f0:f1, y0:y1, x0:x1]

    sizes = [tuple(min(c, s - o) for o in range(0, s, c)) for c, s in zip(chunks, frames.shape)]
    return da.map_blocks(read, dtype=frames.dtype, chunks=sizes)


@pytest.mark.parametrize("normalise, dtype, passes", [
    ("none", np.uint16, 2),    # exact G, then the projection
    ("frame", np.uint16, 3),   # the frames' sums first
    ("pixel", np.float32, 2),
])
def test_each_block_is_read_once_when_kept_and_once_per_pass_otherwise(
        normalise, dtype, passes, monkeypatch):
    rng = np.random.default_rng(8)
    frames = (rng.random((9, 12, 10)) * 3000).astype(dtype)
    want = pcaframes.pca(frames, 3, normalise=normalise)
    for room, reads_each in [(True, 1), (False, passes)]:
        monkeypatch.setattr(pcaframes.dask, "_room_for", lambda nbytes, room=room: room)
        reads = {}
        with dask.config.set(scheduler="threads"):  # even with a cluster's client current
            got = pcaframes.dask.pca(counted_stack(frames, (9, 5, 4), reads), 3,
                                     normalise=normalise)
        assert len(reads) == 9 and set(reads.values()) == {reads_each}, (room, reads)
        np.testing.assert_allclose(got.eigenvalues, want.eigenvalues, rtol=0,
                                   atol=1e-10 * want.eigenvalues[0])
        np.testing.assert_allclose(got.mean, want.mean, rtol=1e-12)


@pytest.mark.parametrize("normalise", ["frame", "pixel"])
def test_runs_of_blocks_give_the_same_bits_whatever_the_number_of_threads(normalise, monkeypatch):
    # Float sums are added pairwise in block order; the blocks a thread adds up must be a node
    # of that tree, whatever number of threads shares them out.
    rng = np.random.default_rng(9)
    frames = (1000.0 + 50.0 * rng.random((14, 21, 19))).astype(np.float64)
    stack = da.from_array(frames, chunks=(14, 4, 5))  # 6 x 4 = 24 blocks
    monkeypatch.setattr(pcaframes.dask, "_room_for", lambda nbytes: False)
    with dask.config.set(scheduler="threads"):  # runs after os.cpu_count, even with a client
        want = pcaframes.dask.pca(stack, 4, normalise=normalise)  # one partial sum per block
        monkeypatch.setattr(pcaframes.dask, "_room_for", lambda nbytes: True)
        for threads in [1, 3, 5, 8, 24, 40]:
            monkeypatch.setattr(pcaframes.dask.os, "cpu_count", lambda threads=threads: threads)
            got = pcaframes.dask.pca(stack, 4, normalise=normalise)
            np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues, err_msg=str(threads))
            np.testing.assert_array_equal(got.components, want.components, err_msg=str(threads))


@pytest.mark.parametrize("dtype, normalise", [
    (np.float64, "none"), (np.float64, "pixel"),  # sums added pairwise in block order
    (np.uint16, "none"),                          # exact sums, moved as upper triangles
])
def test_on_a_cluster_kept_runs_and_the_last_sums_in_one_task_give_the_same_bits(
        dtype, normalise, small_cluster, monkeypatch):
    # Blocks kept on the workers in runs, or each read once per pass, and the tree's last
    # levels added by the decomposition's task (down to two partial sums or to many): always
    # the bits of the tree of one task per pair.
    rng = np.random.default_rng(10)
    frames = (1000.0 + 50.0 * rng.random((14, 21, 19))).astype(dtype)
    stack = da.from_array(frames, chunks=(14, 4, 5))  # 6 x 4 = 24 blocks
    results = {}
    for room in (False, True):
        for gathered in (0, 1 << 40):
            monkeypatch.setattr(pcaframes.dask, "_room_for", lambda nbytes, room=room: room)
            monkeypatch.setattr(pcaframes.dask, "_GATHERED_BYTES", gathered)
            results[room, gathered] = pcaframes.dask.pca(stack, 4, normalise=normalise)
    want = results[False, 0]
    if dtype == np.uint16:
        one = pcaframes.pca(frames, 4)
        np.testing.assert_array_equal(want.eigenvalues, one.eigenvalues)
        np.testing.assert_array_equal(want.weights, one.weights)
    for key, got in results.items():
        np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues, err_msg=str(key))
        np.testing.assert_array_equal(got.components, want.components, err_msg=str(key))
        np.testing.assert_array_equal(got.mean, want.mean, err_msg=str(key))


def test_runs_share_the_blocks_out_evenly():
    for count in range(1, 40):
        for slots in range(1, 12):
            for aligned in (False, True):
                runs = pcaframes.dask._runs(count, slots, aligned)
                assert [i for a, b in runs for i in range(a, b)] == list(range(count))
                if not aligned:
                    assert len(runs) == min(count, slots)
                    assert max(b - a for a, b in runs) - min(b - a for a, b in runs) <= 1
                    continue
                for a, b in runs:
                    size = 1 << (b - a - 1).bit_length()
                    assert a % size == 0, (count, slots, runs)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_a_blocks_g_added_in_place_is_the_sum_of_the_blocks_g(dtype):
    # A run's G summed block by block into one array: the same integers as each block's own
    # G added up, for blocks as they lie and blocks seen through strides; a total the sum
    # cannot go into is refused and left as it was, and one a transfer left read-only is
    # copied first.
    rng = np.random.default_rng(3)
    top = np.iinfo(dtype).max
    frames = rng.integers(0, top, size=(40, 24, 30), dtype=dtype, endpoint=True)
    frames[:, 0, :] = top  # the largest samples too
    blocks = [frames[:, :12, :15], np.ascontiguousarray(frames[:, 12:, :15]),
              frames[:, :, 15:][:, ::-1], np.ascontiguousarray(frames[:, :12, 15:])]
    g = pcaframes._pcaframes
    want = sum(g.partial_gram(np.ascontiguousarray(b), threads=1) for b in blocks)
    total = g.partial_gram(blocks[0], threads=1)
    for b in blocks[1:]:
        assert g.add_partial_gram(b, total, threads=1) is total
    np.testing.assert_array_equal(total, want)

    kept = total.copy()
    bad = [(total[:39, :39].copy(), ValueError), (np.asfortranarray(total), TypeError),
           (total.astype(np.int32), TypeError), (total.astype(np.float64), TypeError)]
    read_only = total.copy()
    read_only.flags.writeable = False
    bad.append((read_only, ValueError))
    for wrong, error in bad:
        before = wrong.copy()
        with pytest.raises(error):
            g.add_partial_gram(blocks[1], wrong, threads=1)
        np.testing.assert_array_equal(wrong, before)
    np.testing.assert_array_equal(total, kept)
    added = pcaframes.dask._add_partial_gram(blocks[1], read_only)
    np.testing.assert_array_equal(read_only, kept)
    np.testing.assert_array_equal(added, kept + g.partial_gram(np.ascontiguousarray(blocks[1])))


def test_covariance_from_upper_triangles_is_the_covariance_of_the_summed_g():
    # The partial sums move as their upper triangles: added up and made into the covariance
    # in one call they give the bits of the whole G's covariance, whatever the parts and
    # their order, and parts of the wrong shape or kind are refused.
    rng = np.random.default_rng(5)
    frames = rng.integers(0, 65535, size=(23, 20, 18), dtype=np.uint16, endpoint=True)
    frames[:, 0, 0] = 65535
    g = pcaframes._pcaframes
    n = frames.shape[0]
    whole = g.covariance_from_gram(g.partial_gram(frames, threads=1))
    parts = [g.gram_upper(g.partial_gram(np.ascontiguousarray(frames[:, r:r + 5]), threads=1))
             for r in range(0, 20, 5)]
    rows, cols = np.triu_indices(n)
    full = g.partial_gram(frames, threads=1)
    np.testing.assert_array_equal(g.gram_upper(full), full[rows, cols])
    read_only = parts[2].copy()
    read_only.flags.writeable = False
    for chosen in (parts, parts[::-1], [sum(parts)], parts[:2] + [read_only] + parts[3:]):
        np.testing.assert_array_equal(g.covariance_from_upper(chosen, n), whole)
    for wrong in ([], [parts[0][:-1]], [parts[0], parts[1].reshape(1, -1)],
                  [parts[0].astype(np.float64) + 0.5]):
        with pytest.raises((ValueError, TypeError)):
            g.covariance_from_upper(wrong, n)
    for bad_n in (0, n - 1):
        with pytest.raises(ValueError):
            g.covariance_from_upper(parts, bad_n)
    with pytest.raises(ValueError):
        g.gram_upper(full[:, :-1])
