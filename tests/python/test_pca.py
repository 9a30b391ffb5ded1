import os
import signal
import subprocess
import sys
import textwrap
import time
import tracemalloc

import numpy as np
import pytest

import pcaframes
from conftest import direct_pca


def stack(rng, dtype, shape=(12, 9, 14)):
    if dtype == np.float32:
        return (rng.standard_normal(shape) * 50).astype(np.float32)
    top = 255 if dtype == np.uint8 else 60000
    return rng.integers(0, top, size=shape).astype(dtype)


def check_against_direct(frames, result, m, normalise="none", rtol=1e-10):
    values, E, comps = direct_pca(frames, m, normalise)
    n = frames.shape[0]
    scale = max(abs(values[0]), 1e-300)
    np.testing.assert_allclose(result.eigenvalues, values, rtol=0, atol=rtol * scale * n)
    # Well separated eigenvalues only: the vectors of (nearly) equal ones are not unique.
    for k in range(m):
        gap = min(abs(values[k] - values[j]) for j in range(n) if j != k) if n > 1 else scale
        if gap < 1e-6 * scale:
            continue
        np.testing.assert_allclose(result.weights[:, k], E[:, k], atol=1e-8)
        got = result.components[k].reshape(-1).astype(np.float64)
        np.testing.assert_allclose(got, comps[k], rtol=1e-5,
                                   atol=1e-5 * np.max(np.abs(comps[k])) + 1e-6)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("normalise", ["none", "pixel", "frame"])
def test_matches_the_definitions(rng, dtype, normalise):
    frames = stack(rng, dtype)
    result = pcaframes.pca(frames, 4, normalise=normalise)
    assert result.components.shape == (4, 9, 14) and result.components.dtype == np.float32
    assert result.weights.shape == (12, 4) and result.eigenvalues.shape == (12,)
    check_against_direct(frames, result, 4, normalise)
    np.testing.assert_allclose(result.mean, frames.astype(np.float64).mean(axis=0), rtol=1e-12)


def test_strided_and_foreign_order_input_reads_the_same_samples(rng):
    base = stack(rng, np.uint16, (20, 30, 40))
    views = {
        "every other frame and column": base[::2, :, ::3],
        "reversed rows": base[:, ::-1, :],
        "axes exchanged": base.transpose(0, 2, 1),
        "big-endian": base.astype(">u2"),
    }
    for name, view in views.items():
        got = pcaframes.pca(view, 3)
        want = pcaframes.pca(np.ascontiguousarray(view).astype(np.uint16), 3)
        np.testing.assert_array_equal(got.components, want.components, err_msg=name)
        np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues, err_msg=name)


def test_contiguous_input_is_not_copied(rng):
    frames = rng.standard_normal((100, 64, 128)).astype(np.float32)  # 3.3 MB
    tracemalloc.start()
    try:
        pcaframes.pca(frames, 2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < frames.nbytes // 4


def test_agrees_with_scikit_learn(rng):
    sklearn = pytest.importorskip("sklearn.decomposition")
    frames = stack(rng, np.uint16, (15, 20, 25))
    n = frames.shape[0]
    result = pcaframes.pca(frames, 5)
    model = sklearn.PCA(svd_solver="full").fit(frames.reshape(n, -1).astype(np.float64))
    np.testing.assert_allclose(result.explained_variance_ratio,
                               model.explained_variance_ratio_[:5], rtol=0, atol=1e-10)
    np.testing.assert_allclose(result.eigenvalues[: n - 1], model.explained_variance_[: n - 1] * (n - 1),
                               rtol=1e-10)
    for k in range(5):
        ours = result.components[k].reshape(-1) / np.sqrt(result.eigenvalues[k])
        theirs = model.components_[k]
        sign = np.sign(np.dot(ours, theirs))
        np.testing.assert_allclose(ours, sign * theirs, atol=1e-5)


def test_one_frame_and_constant_frames_give_empty_variance():
    one = np.full((1, 4, 5), 7, dtype=np.uint8)
    r = pcaframes.pca(one, 3)
    assert r.components.shape == (1, 4, 5)
    assert np.all(r.components == 0) and r.eigenvalues.tolist() == [0.0]
    assert r.explained_variance_ratio.tolist() == [0.0]
    same = np.full((6, 4, 5), 9, dtype=np.uint16)
    r = pcaframes.pca(same, 2, normalise="pixel")
    assert np.all(r.components == 0) and np.all(r.eigenvalues == 0)
    assert not np.any(np.isnan(r.components))


def test_region_and_mask_analyse_only_their_pixels(rng):
    frames = stack(rng, np.float32, (10, 12, 16))
    mask = rng.random((12, 16)) > 0.4
    mask[:, :3] = False
    for roi, m in [((3, 2, 9, 7), None), (None, mask), ((2, 1, 12, 10), mask)]:
        kept = np.zeros((12, 16), dtype=bool)
        if roi is None:
            kept[:] = True
        else:
            x, y, w, h = roi
            kept[y:y + h, x:x + w] = True
        if m is not None:
            kept &= m
        r = pcaframes.pca(frames, 3, roi=roi, mask=m)
        assert r.pixels_used == kept.sum()
        values, E, comps = direct_pca(frames, 3, kept=kept.reshape(-1))
        np.testing.assert_allclose(r.eigenvalues, values, atol=1e-9 * values[0])
        got = r.components.reshape(3, -1)
        assert np.all(np.isnan(got[:, ~kept.reshape(-1)]))
        np.testing.assert_allclose(got[:, kept.reshape(-1)], comps, rtol=1e-4,
                                   atol=1e-5 * np.abs(comps).max())


@pytest.mark.parametrize("call, error, words", [
    # int32 and float64 are analysed now (test_every_sample_type_users_have); wider and
    # complex types are still refused.
    (lambda f: pcaframes.pca(f.astype(np.int64)), TypeError, "uint8, uint16, int16, int32"),
    (lambda f: pcaframes.pca(f.astype(np.complex64)), TypeError, "complex64"),
    (lambda f: pcaframes.pca(f[0]), ValueError, "3 dimensions"),
    (lambda f: pcaframes.pca(f[:0]), ValueError, "no frames"),
    (lambda f: pcaframes.pca(f[:, :0]), ValueError, "no pixels"),
    (lambda f: pcaframes.pca(f, -1), ValueError, "negative"),
    (lambda f: pcaframes.pca(f, normalise="both"), ValueError, "normalise"),
    (lambda f: pcaframes.pca(f, eigen_solver="randomized"), ValueError, "eigen_solver"),
    (lambda f: pcaframes.pca(f, roi=(5, 0, 10, 2)), ValueError, "does not lie inside"),
    (lambda f: pcaframes.pca(f, roi=(1, 2, 3)), ValueError, "roi"),
    (lambda f: pcaframes.pca(f, mask=np.ones((3, 3))), ValueError, "mask"),
    (lambda f: pcaframes.pca(f, mask=np.zeros((6, 8))), ValueError, "no pixel"),
])
def test_bad_arguments_raise_with_the_engines_message(call, error, words):
    frames = np.arange(4 * 6 * 8, dtype=np.uint8).reshape(4, 6, 8)
    with pytest.raises(error, match=words):
        call(frames)


def test_a_non_finite_sample_leaves_its_pixel_out_instead_of_failing_the_run():
    # It used to fail the whole decomposition; the pixel is now left out as if masked.
    frames = np.ones((3, 4, 4), dtype=np.float32)
    frames[1, 2, 2] = np.inf
    with pytest.warns(RuntimeWarning, match=r"1 pixel with a NaN or infinite sample.*\(2, 2\)"):
        got = pcaframes.pca(frames, 2)
    assert got.pixels_used == 15
    assert np.isnan(got.components[:, 2, 2]).all() and np.isnan(got.mean[2, 2])


def test_ctrl_c_stops_a_long_run():
    script = textwrap.dedent("""
        import sys, numpy as np, pcaframes
        frames = np.random.default_rng(1).integers(0, 255, (1500, 256, 256), dtype=np.uint8)
        print("ready", flush=True)
        try:
            pcaframes.pca(frames, 3, normalise="pixel", threads=1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        print("finished", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ))
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(1.0)
    proc.send_signal(signal.SIGINT)
    started = time.monotonic()
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 3, out
    assert "interrupted" in out
    assert time.monotonic() - started < 10


def test_help_describes_the_call():
    doc = pcaframes.pca.__doc__
    for words in ["uint16", "normalise", "KeyboardInterrupt", "MemoryError"]:
        assert words in doc
    assert "explained_variance_" in pcaframes.__doc__


def write_bmp_frames(folder, frames):
    """8-bit grey BMP files (bottom row first, 256 grey entries) of the given frames."""
    import struct

    folder.mkdir()
    n, h, w = frames.shape
    row = (w + 3) & ~3
    for j in range(n):
        pixels = b"".join(frames[j, y].tobytes() + b"\0" * (row - w) for y in range(h - 1, -1, -1))
        palette = b"".join(bytes((g, g, g, 0)) for g in range(256))
        offset = 14 + 40 + len(palette)
        header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
        info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(pixels), 0, 0, 256, 0)
        (folder / f"frame{j:04d}.bmp").write_bytes(header + info + palette + pixels)


def test_run_does_the_tools_job_and_returns_its_report(tmp_path, rng):
    frames = rng.integers(0, 255, size=(8, 6, 10)).astype(np.uint8)
    write_bmp_frames(tmp_path / "frames", frames)
    report = pcaframes.run(tmp_path / "frames", start=1, end=7, count=3, out=tmp_path / "out",
                           format="tiff-float")
    assert report["exit_code"] == 0
    assert [o["path"] for o in report["outputs"]] == [
        str(tmp_path / "out" / f"{k}_PCA.tif") for k in (1, 2, 3)]
    assert (tmp_path / "out" / "weights.csv").exists()
    # The same numbers as the array call on the selected frames.
    direct = pcaframes.pca(frames[1:7], 3)
    got = [o["eigenvalue"] for o in report["outputs"]]
    np.testing.assert_allclose(got, direct.eigenvalues[:3], rtol=1e-12)


def test_run_passes_the_preprocessing_options_on(tmp_path, rng):
    frames = rng.integers(0, 255, size=(8, 6, 10)).astype(np.uint8)
    write_bmp_frames(tmp_path / "frames", frames)
    for normalise in ("pixel", "frame"):
        report = pcaframes.run(tmp_path / "frames", count=3, out=tmp_path / normalise,
                               normalise=normalise, roi=(2, 1, 5, 4))
        assert report["request"]["normalise"] == normalise
        assert report["request"]["roi"] == "2,1,5,4" and report["pixels_analysed"] == 20
        direct = pcaframes.pca(frames, 3, normalise=normalise, roi=(2, 1, 5, 4))
        np.testing.assert_allclose(report["eigenvalues"], direct.eigenvalues, rtol=1e-10,
                                   atol=1e-10 * direct.eigenvalues[0])
    with pytest.raises(ValueError, match="region 8,0,3,2 does not lie inside the 10x6"):
        pcaframes.run(tmp_path / "frames", out=tmp_path / "bad", roi=(8, 0, 3, 2))


def test_run_writes_the_page_the_sheet_and_one_rebuilt_stack(tmp_path, rng):
    frames = rng.integers(0, 255, size=(6, 5, 7)).astype(np.uint8)
    write_bmp_frames(tmp_path / "frames", frames)
    report = pcaframes.run(tmp_path / "frames", count=2, out=tmp_path / "out", html=True,
                           sheet=True, reconstruct=6)
    kinds = {f["kind"]: f["path"] for f in report["files"] if f["written"]}
    assert kinds["html report"] == str(tmp_path / "out" / "report.html")
    assert kinds["contact sheet"] == str(tmp_path / "out" / "sheet.png")
    assert kinds["reconstruction stack"] == str(tmp_path / "out" / "recon.tif")
    page = (tmp_path / "out" / "report.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and page.count('<img class="component"') == 2
    # Rebuilt from every component, the pages are the frames.
    from PIL import Image
    with Image.open(tmp_path / "out" / "recon.tif") as stack:
        assert stack.n_frames == 6
        for j in range(6):
            stack.seek(j)
            np.testing.assert_allclose(np.asarray(stack), frames[j], atol=1e-3)


def test_run_failures_raise_with_the_tools_message(tmp_path, rng):
    write_bmp_frames(tmp_path / "frames", rng.integers(0, 255, size=(3, 4, 4)).astype(np.uint8))
    with pytest.raises(ValueError, match="does not exist"):
        pcaframes.run(tmp_path / "missing")
    with pytest.raises(ValueError, match="unknown option '--bogus'"):
        pcaframes.run(tmp_path / "frames", bogus=1)
    with pytest.raises(pcaframes.RunError, match="no frames selected") as failed:
        pcaframes.run(tmp_path / "frames", start=20, end=30)
    assert failed.value.exit_code == 1 and failed.value.report["outputs"] == []


def test_how_a_run_ended_is_in_its_report_and_raises_one_exception(tmp_path, rng):
    # One table raises every failure the engine names for a job.
    raised = {"refused": ValueError, "out of memory": MemoryError, "failed": pcaframes.RunError}
    assert set(pcaframes._RUN_FAILURES) == set(raised)
    for failure, kind in raised.items():
        e = pcaframes._RUN_FAILURES[failure]("pcaframes: why", 1, {"exit_code": 1})
        assert type(e) is kind and str(e) == "pcaframes: why"
    write_bmp_frames(tmp_path / "frames", rng.integers(0, 255, size=(3, 4, 4)).astype(np.uint8))
    done = pcaframes.run(tmp_path / "frames", out=tmp_path / "out")
    assert done["outcome"] == "completed" and done["exit_code"] == 0
    # A frame of another size stops the run at the survey: nothing written, exit code 1.
    write_bmp_frames(tmp_path / "other", rng.integers(0, 255, size=(1, 6, 5)).astype(np.uint8))
    (tmp_path / "frames" / "z.bmp").write_bytes(next((tmp_path / "other").iterdir()).read_bytes())
    with pytest.raises(pcaframes.RunError, match="do not all have one size") as stopped:
        pcaframes.run(tmp_path / "frames", out=tmp_path / "out2")
    report = stopped.value.report
    assert report["outcome"] == "stopped" and report["stop"]["mixed_sizes"]
    assert stopped.value.exit_code == 1 and report["outputs"] == []


def test_pixels_with_non_finite_samples_are_left_out_as_if_masked():
    rng = np.random.default_rng(3)
    frames = (300.0 + rng.random((9, 6, 7))).astype(np.float32)
    frames[2, 1, 3] = np.nan
    frames[:, 4, 0] = np.inf
    mask = np.ones((6, 7), dtype=bool)
    mask[1, 3] = mask[4, 0] = False
    with pytest.warns(RuntimeWarning, match=r"2 pixels with a NaN or infinite sample.*\(1, 3\), \(4, 0\)"):
        got = pcaframes.pca(frames, 3)
    want = pcaframes.pca(frames, 3, mask=mask)
    np.testing.assert_array_equal(got.eigenvalues, want.eigenvalues)
    np.testing.assert_array_equal(got.components, want.components)
    assert got.pixels_used == 40
    assert np.isnan(got.components[:, 1, 3]).all() and np.isnan(got.mean[4, 0])
    with pytest.raises(ValueError, match="no pixel is finite"):
        pcaframes.pca(np.full((3, 2, 2), np.nan, dtype=np.float32))


def _plate_with_hot_pixels():
    """A cooling plate with a defect and three hot pixels (gain x3, noise of 200 counts)."""
    rng = np.random.default_rng(8)
    t = np.arange(300.0)[:, None, None]
    yy, xx = np.mgrid[0:20, 0:24]
    spot = np.exp(-((yy - 10.0) ** 2 + (xx - 12.0) ** 2) / 8.0)
    level = 8000.0 * np.exp(-t / 90.0) * (1.0 + 0.3 * spot * np.sqrt(t / 300.0)) + 1000.0
    frames = level + rng.normal(0.0, 20.0, size=level.shape)
    hot = [(5, 3), (7, 20), (16, 9)]
    for y, x in hot:
        frames[:, y, x] = 3.0 * level[:, y, x] + rng.normal(0.0, 200.0, size=300)
    return np.clip(frames, 0, 16383).astype(np.uint16)[100:], hot


def test_hot_pixels_are_named_with_the_components_they_take_or_left_out():
    frames, hot = _plate_with_hot_pixels()
    with pytest.warns(RuntimeWarning, match=r"3 hot or noisy pixels at \(y, x\) \(5, 3\), "
                                            r"\(7, 20\), \(16, 9\); they hold \d+% of component"):
        warned = pcaframes.pca(frames, 6, bad_pixels="warn")
    plain = pcaframes.pca(frames, 6)
    np.testing.assert_array_equal(warned.components, plain.components)
    with pytest.warns(RuntimeWarning, match="left out as if masked"):
        masked = pcaframes.pca(frames, 6, bad_pixels="mask")
    assert masked.pixels_used == 20 * 24 - 3
    given = np.zeros((20, 24), dtype=bool)
    for y, x in hot:
        given[y, x] = True
    listed = pcaframes.pca(frames, 6, bad_pixels=given)
    np.testing.assert_array_equal(listed.components, masked.components)
    # Once they are out, no component has its energy in a handful of pixels.
    energy = np.nan_to_num(masked.components.astype(np.float64)) ** 2
    assert (energy.max(axis=(1, 2)) / energy.sum(axis=(1, 2)) < 0.5).all()
    with pytest.raises(ValueError, match="bad_pixels"):
        pcaframes.pca(frames, 2, bad_pixels="hot")


def test_every_sample_type_users_have():
    # int16 (radiometric converters), int32/uint32 and float64 (numpy's default, calibrated
    # temperatures): int16 is summed exactly like uint16 (offset by 32768: the same bits as
    # the shifted uint16 stack); the others in double, against a direct computation.
    rng = np.random.default_rng(12)
    base = rng.integers(0, 60000, size=(9, 7, 5))
    u16 = pcaframes.pca(base.astype(np.uint16), 3)
    i16 = pcaframes.pca((base - 32768).astype(np.int16), 3)
    np.testing.assert_array_equal(i16.eigenvalues, u16.eigenvalues)
    np.testing.assert_array_equal(i16.weights, u16.weights)
    np.testing.assert_array_equal(i16.components, u16.components)
    np.testing.assert_array_equal(i16.mean, u16.mean - 32768)
    values, _, comps = direct_pca(base.astype(np.float64), 3)
    for dtype, offset in [(np.int32, -2**30), (np.uint32, 2**31), (np.float64, 300.0)]:
        frames = (base + offset).astype(dtype)
        if dtype is np.float64:
            frames = base * 1e-3 + offset
        r = pcaframes.pca(frames, 3)
        scale = 1e-3 if dtype is np.float64 else 1.0
        np.testing.assert_allclose(r.eigenvalues[:3], values[:3] * scale ** 2,
                                   rtol=1e-9)
        np.testing.assert_allclose(np.abs(r.components.reshape(3, -1)),
                                   np.abs(comps) * scale, rtol=1e-4,
                                   atol=1e-5 * np.abs(comps).max() * scale)


def test_the_tool_and_pca_give_the_same_bits_on_the_same_frames(rng, tmp_path):
    # The same frames as an array and as a .npy file through the tool: the same engine sums in
    # the same order of the positions, so the same bits, for each sample type, with the frames'
    # covariance (frames fewer than pixels; 96 x 96 takes several partial sums, each of
    # several blocks) and the positions' (frames outnumbering them), over the whole frame and a
    # region.
    cases = [(dtype, shape, roi) for dtype in (np.uint8, np.uint16, np.float32)
             for shape in ((12, 9, 14), (40, 33, 20), (8, 96, 96), (150, 6, 7))
             for roi in (None, (2, 1, 5, 4))]
    for i, (dtype, shape, roi) in enumerate(cases):
        what = f"{np.dtype(dtype).name} {shape} region {roi}"
        frames = stack(rng, dtype, shape)
        source = tmp_path / f"{i}.npy"
        np.save(source, frames)
        out = tmp_path / f"out{i}"
        pcaframes.run(source, count=4, format="npy", out=out, bad_pixels="none",
                      roi=",".join(map(str, roi)) if roi else None)
        got = pcaframes.pca(frames, 4, roi=roi)
        np.testing.assert_array_equal(np.load(out / "eigenvalues.npy"), got.eigenvalues,
                                      err_msg=what)
        np.testing.assert_array_equal(np.load(out / "components.npy"), got.components,
                                      err_msg=what)
        np.testing.assert_array_equal(np.load(out / "weights.npy"), got.weights, err_msg=what)


def patterns_over_noise(n, h, w, seed=4):
    """A few spatial patterns with decaying time courses over noise: more frames than
    pixels, as a camera watching a cooling plate gives."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    t = np.arange(n)[:, None, None]
    frames = 20000.0 + rng.uniform(-50, 50, size=(n, h, w))
    for k, amplitude in enumerate([3000.0, 1500.0, 800.0]):
        pattern = np.exp(-((xx - 5 - 8 * k) ** 2 + (yy - 6 - 6 * k) ** 2) / (2 * (4 + 2 * k) ** 2))
        frames += amplitude * np.exp(-t / (150.0 * (k + 1))) * pattern
    return np.round(frames).astype(np.uint16)


def test_the_krylov_solver_gives_the_leading_components_of_the_dense_one():
    frames = patterns_over_noise(1200, 32, 34)
    dense = pcaframes.pca(frames, n_components=3)
    for solver in ("krylov", "auto"):
        got = pcaframes.pca(frames, n_components=3, eigen_solver=solver)
        # Only the leading eigenvalues; their shares of the trace, which is the sum of all.
        assert got.eigenvalues.shape == (3,)
        np.testing.assert_allclose(got.eigenvalues, dense.eigenvalues[:3], rtol=1e-12)
        np.testing.assert_allclose(got.explained_variance_ratio, dense.explained_variance_ratio,
                                   rtol=1e-11)
        np.testing.assert_allclose(got.weights, dense.weights, rtol=0, atol=1e-9)
        np.testing.assert_allclose(got.components, dense.components, rtol=1e-5, atol=1e-3)
    # A share of the variance needs every eigenvalue: the dense solver, the same bits.
    share = pcaframes.pca(frames, n_components=0.9, eigen_solver="krylov")
    exact = pcaframes.pca(frames, n_components=0.9)
    assert np.array_equal(share.eigenvalues, exact.eigenvalues)
    assert np.array_equal(share.weights, exact.weights)
    # Where the frames do not outnumber the pixels the choice changes nothing.
    few = frames[:200]
    assert np.array_equal(pcaframes.pca(few, n_components=3, eigen_solver="krylov").weights,
                          pcaframes.pca(few, n_components=3).weights)
