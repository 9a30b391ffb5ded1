import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import pcaframes
from test_pca import write_bmp_frames


def python(code, cwd=None, timeout=120):
    """Runs code in a fresh interpreter (the test's PYTHONPATH), returns its output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_dask_is_reachable_after_import_and_imported_only_when_used():
    out = python("""
        import sys, numpy as np, pcaframes
        print('dask' in sys.modules, 'pcaframes.dask' in sys.modules)
        f = pcaframes.dask.pca
        print('dask' in sys.modules)
        import dask.array as da
        stack = np.arange(120, dtype=np.uint8).reshape(5, 4, 6) % 11
        r = f(da.from_array(stack, chunks=(5, 2, 3)), 2)
        print(r.components.shape)
        from pcaframes import *
        """)
    assert out.split("\n")[:3] == ["False False", "False", "(2, 4, 6)"]


def test_shapes_that_can_never_be_computed_raise_memory_error_at_once():
    # Under an address-space limit, except with AddressSanitizer, which reserves more.
    limited = "libasan" not in os.environ.get("LD_PRELOAD", "")
    out = python("""
        import resource
        if LIMITED:
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        import numpy as np, pcaframes
        from numpy.lib.stride_tricks import as_strided
        huge = as_strided(np.zeros(1, np.uint8), (6, 2**30, 2**30), (0, 0, 0))
        for call in [lambda: pcaframes.pca(huge), lambda: pcaframes.pca(huge, None),
                     lambda: pcaframes.PCA(0.5).fit(huge)]:
            try:
                call()
            except MemoryError as e:
                print(e)
        import dask.array as da
        try:
            pcaframes.dask.pca(da.zeros(huge.shape, dtype=np.uint8, chunks=(6, 2**20, 2**20)))
        except MemoryError as e:
            print(e)
        """.replace("LIMITED", str(limited)), timeout=60)
    lines = out.strip().split("\n")
    assert len(lines) == 4
    assert "6 frames of 1073741824 x 1073741824 with 5 components need 28.0 EiB" in lines[0]
    limit = "(4.0 GiB)" if limited else ""
    assert all(f"more than this process can ever have {limit}" in line for line in lines)


def test_the_docstring_warns_of_sigbus_on_a_truncated_memmap():
    assert "SIGBUS" in pcaframes.pca.__doc__ and "memmap" in pcaframes.pca.__doc__


def test_progress_is_told_and_can_stop_the_run(rng, tmp_path):
    frames = rng.integers(0, 255, size=(6, 20, 30)).astype(np.uint8)
    seen = []
    r = pcaframes.pca(frames, 2, progress=lambda *a: seen.append(a))
    assert seen and all(stage == "blocks" and total is None for stage, _, total in seen)
    assert [done for _, done, _ in seen] == list(range(1, len(seen) + 1))
    np.testing.assert_array_equal(r.components, pcaframes.pca(frames, 2).components)

    class Enough(Exception):
        pass

    def stop(*_):
        raise Enough()

    with pytest.raises(Enough):
        pcaframes.pca(frames, 2, progress=stop)
    write_bmp_frames(tmp_path / "frames", frames)
    seen.clear()
    pcaframes.run(tmp_path / "frames", count=2, out=tmp_path / "out",
                  progress=lambda *a: seen.append(a))
    assert seen == [("frames read", k, 6) for k in range(1, 7)] + [
        ("components written", k, 2) for k in (1, 2)]
    with pytest.raises(Enough):
        pcaframes.run(tmp_path / "frames", count=2, out=tmp_path / "out2", progress=stop)
    with pytest.raises(TypeError, match="progress must be"):
        pcaframes.pca(frames, 2, progress="yes")


def test_progress_true_uses_tqdm_when_there_is_one(rng, monkeypatch, capsys):
    frames = rng.integers(0, 255, size=(4, 8, 8)).astype(np.uint8)
    bars = []

    class FakeBar:
        def __init__(self, total=None, desc=None, leave=True):
            self.desc, self.total, self.n, self.closed = desc, total, 0, False
            bars.append(self)

        def refresh(self):
            pass

        def close(self):
            self.closed = True

    module = types.ModuleType("tqdm.auto")
    module.tqdm = FakeBar
    monkeypatch.setitem(sys.modules, "tqdm", types.ModuleType("tqdm"))
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    pcaframes.pca(frames, 2, progress=True)
    assert len(bars) == 1 and bars[0].desc == "blocks" and bars[0].n > 0 and bars[0].closed
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # not installed: a line of text
    pcaframes.pca(frames, 2, progress=True)
    assert "blocks: " in capsys.readouterr().err


def test_run_takes_ranges_and_lists_and_returns_the_arrays(rng, tmp_path):
    frames = rng.integers(0, 255, size=(10, 6, 8)).astype(np.uint8)
    write_bmp_frames(tmp_path / "frames", frames)
    for chosen in [range(2, 8), [0, 2, 3, 4, 9], np.arange(1, 10, 3)]:
        r = pcaframes.run(tmp_path / "frames", frames=chosen, count=2, out=tmp_path / "out")
        positions = list(chosen)
        np.testing.assert_array_equal(r.positions, positions)
        direct = pcaframes.pca(frames[positions], 2)
        np.testing.assert_allclose(r.eigenvalues, direct.eigenvalues, rtol=1e-12,
                                   atol=1e-12 * direct.eigenvalues[0])
        np.testing.assert_allclose(np.abs(r.weights), np.abs(direct.weights), atol=1e-12)
        np.testing.assert_allclose(r.explained_variance_ratio, direct.explained_variance_ratio,
                                   rtol=1e-12)
        assert r.out == tmp_path / "out"
        assert tmp_path / "out" / "1_PCA.bmp" in r.files and all(f.exists() for f in r.files)
        assert r["exit_code"] == 0 and r.report["outputs"] == r["outputs"]
    text = repr(r)
    assert len(text) < 400 and "3 frames, 2 components" in text
    for bad, error in [([1, -2], ValueError), ([True], ValueError), ([], ValueError),
                       (3, TypeError)]:
        with pytest.raises(error):
            pcaframes.run(tmp_path / "frames", frames=bad)


def test_a_source_is_always_a_source(rng, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    frames = rng.integers(0, 255, size=(4, 3, 5)).astype(np.uint8)
    for name in ["--help", "--json", "-q", "--count=2"]:
        write_bmp_frames(tmp_path / name, frames)
        r = pcaframes.run(name, count=2, out="-out")  # an option's value is a value too
        assert r["exit_code"] == 0 and (tmp_path / "-out" / "1_PCA.bmp").exists()
        assert os.path.basename(r["folder"]) == name
    with pytest.raises(ValueError, match="folder '--version' does not exist"):
        pcaframes.run("--version")


def test_python_m_pcaframes_runs_the_tool(rng, tmp_path):
    write_bmp_frames(tmp_path / "frames", rng.integers(0, 255, size=(4, 3, 5)).astype(np.uint8))
    done = subprocess.run([sys.executable, "-m", "pcaframes", str(tmp_path / "frames"),
                           "--count", "2", "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "2_PCA.bmp").exists() and "Elapsed" in done.stdout
    done = subprocess.run([sys.executable, "-m", "pcaframes", "--bogus"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "unknown option '--bogus'" in done.stderr
