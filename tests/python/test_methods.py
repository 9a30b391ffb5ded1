"""pcaframes.ppt, .tsr, .hos and the tool's --method runs, each against an independent numpy
computation (numpy's FFT, numpy.polyfit in log-log, the moments from their definitions) on
small stacks made here."""

import csv
import json
import os

import numpy as np
import PIL.Image
import pytest

import pcaframes
from pcaframes import _pcaframes


def plate(n=40, H=9, W=11, flash=4, seed=0):
    """A plate cooling after a flash at frame `flash`: cold frames near 1000 before it, a
    saturated flash frame, then 1000 + 4000 / sqrt(t) with a warmer defect, plus noise."""
    rng = np.random.default_rng(seed)
    frames = 1000 + rng.normal(0, 3, (n, H, W))
    frames[flash] += 9000
    defect = np.zeros((H, W))
    defect[2:5, 6:9] = 0.4
    t = np.arange(1, n - flash)
    frames[flash + 1:] += (4000 / np.sqrt(t))[:, None, None] * (1 + defect) * (
        1 + 0.05 * rng.random((H, W)))
    return np.round(frames).astype(np.uint16), defect


def analysed(frames, cold):
    """The frames after the flash, less the mean of `cold` frames before it (numpy)."""
    x = frames.astype(np.float64)
    flash = int(np.argmax(np.diff(x.mean(axis=(1, 2))))) + 1
    base = x[flash - cold:flash].mean(axis=0) if cold else 0.0
    return flash, x[flash + 1:] - base


def numpy_tsr(x, times, degree, at):
    n, H, W = x.shape
    lt = np.log(times)
    d1 = np.empty((len(at), H, W))
    d2 = np.empty((len(at), H, W))
    res = np.empty((H, W))
    fit = np.empty((n, H, W))
    for yy in range(H):
        for xx in range(W):
            ly = np.log(x[:, yy, xx])
            p = np.polyfit(lt, ly, degree)
            d1[:, yy, xx] = np.polyval(np.polyder(p, 1), np.log(at))
            d2[:, yy, xx] = np.polyval(np.polyder(p, 2), np.log(at))
            f = np.polyval(p, lt)
            res[yy, xx] = np.sqrt(np.mean((ly - f) ** 2))
            fit[:, yy, xx] = np.exp(f)
    return d1, d2, res, fit


def moments(x):
    d = x - x.mean(axis=0)
    m2, m3, m4 = (d ** 2).mean(axis=0), (d ** 3).mean(axis=0), (d ** 4).mean(axis=0)
    return m3 / m2 ** 1.5, m4 / m2 ** 2


@pytest.mark.parametrize("cold", [0, 3])
def test_ppt_is_numpys_fft_after_the_flash(cold):
    frames, _ = plate()
    flash, x = analysed(frames, cold)
    r = pcaframes.ppt(frames, bins=[0, 1, 2, 7], frame_rate=25.0, flash="auto",
                      subtract_cold=cold)
    assert r.flash == flash
    X = np.fft.rfft(x, axis=0)[[0, 1, 2, 7]]
    np.testing.assert_allclose(r.amplitude, np.abs(X), rtol=1e-10)
    # The phase is compared on the unit circle, where -pi and pi are one angle.
    np.testing.assert_allclose(np.exp(1j * r.phase), np.exp(1j * np.angle(X)), atol=1e-10)
    np.testing.assert_allclose(r.frequencies, np.array([0, 1, 2, 7]) * 25.0 / x.shape[0])
    np.testing.assert_allclose(r.times, np.arange(1, x.shape[0] + 1) / 25.0)


def test_tsr_is_numpys_polyfit_in_log_log():
    frames, _ = plate(n=36)
    flash, x = analysed(frames, 2)
    rate = 10.0
    times = np.arange(1, x.shape[0] + 1) / rate
    at = [0.15, 1.0, 2.5]
    for degree in (2, 5, 7):
        r = pcaframes.tsr(frames, degree=degree, at=at, fitted=True, frame_rate=rate,
                          flash=flash, subtract_cold=2)
        d1, d2, res, fit = numpy_tsr(x, times, degree, at)
        np.testing.assert_allclose(r.first_derivative, d1, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(r.second_derivative, d2, rtol=1e-6, atol=1e-8)
        np.testing.assert_allclose(r.residual, res, rtol=1e-7, atol=1e-12)
        np.testing.assert_allclose(r.fitted, fit, rtol=1e-9)
        assert r.pixels_not_positive == 0
    # The slope of a pure power law is its exponent at every time.
    t = np.arange(1, 30, dtype=np.float64)
    law = np.broadcast_to((5 * t ** -0.5)[:, None, None], (29, 2, 3)).copy()
    r = pcaframes.tsr(law, degree=4, at=[2.0, 10.0])
    np.testing.assert_allclose(r.first_derivative, -0.5, atol=1e-9)
    np.testing.assert_allclose(r.second_derivative, 0.0, atol=1e-8)


def test_times_given_count_from_the_flash_and_bad_pixels_are_nan():
    frames, _ = plate(n=30)
    flash, x = analysed(frames, 0)
    rng = np.random.default_rng(3)
    stamps = np.cumsum(rng.uniform(0.01, 0.05, frames.shape[0]))
    x[:, 0, 0] = -1.0  # no logarithm
    f = frames.astype(np.float64)
    f[flash + 1:, 0, 0] = -1.0
    r = pcaframes.tsr(f, degree=3, at=[0.3], times=stamps, flash=flash)
    times = stamps[flash + 1:] - stamps[flash]
    np.testing.assert_allclose(r.times, times)
    assert r.pixels_not_positive == 1 and np.isnan(r.residual[0, 0])
    d1, _, _, _ = numpy_tsr(x[:, 1:, 1:], times, 3, [0.3])
    np.testing.assert_allclose(r.first_derivative[:, 1:, 1:], d1, rtol=1e-7)


def test_hos_is_the_moments_by_definition_on_kept_pixels():
    frames, _ = plate()
    x = frames.astype(np.float64)
    mask = np.ones(x.shape[1:], bool)
    mask[0, :] = False
    r = pcaframes.hos(frames, mask=mask, roi=(1, 0, 9, 9))
    skew, kurt = moments(x)
    kept = mask.copy()
    kept[:, 0] = False
    kept[:, 10] = False
    np.testing.assert_allclose(r.skewness[kept], skew[kept], rtol=1e-10)
    np.testing.assert_allclose(r.kurtosis[kept], kurt[kept], rtol=1e-10)
    assert np.isnan(r.skewness[~kept]).all() and np.isnan(r.kurtosis[~kept]).all()
    # A series without spread has no shape: NaN, not noise.
    flat = np.full((10, 2, 2), 7.3)
    assert np.isnan(pcaframes.hos(flat).skewness).all()


@pytest.mark.parametrize("call, message", [
    (lambda f: pcaframes.ppt(f, bins=[19]), "past the last one"),
    (lambda f: pcaframes.tsr(f[:5], degree=5), "needs at least 6 frames"),
    (lambda f: pcaframes.ppt(f, flash=2, subtract_cold=3), "only 2 frames"),
    (lambda f: pcaframes.hos(f, subtract_cold=2), "needs --flash"),
    (lambda f: pcaframes.hos(f, flash=40), "not among"),
    (lambda f: pcaframes.hos(f, times=[1, 2, 3]), "3 times for 36"),
    (lambda f: pcaframes.hos(f, mask=np.zeros((3, 3))), "mask must have"),
    (lambda f: pcaframes.hos(f, roi=(8, 0, 4, 4)), "roi must be"),
])
def test_refusals_say_what_is_wrong(call, message):
    frames, _ = plate(n=36)
    with pytest.raises(ValueError, match=message):
        call(frames)


def write_tiffs(folder, frames):
    os.makedirs(folder, exist_ok=True)
    for j, f in enumerate(frames):
        PIL.Image.fromarray(f).save(os.path.join(folder, f"frame{j:03d}.tif"))


def read_tif(path):
    return np.asarray(PIL.Image.open(path), dtype=np.float64)


def test_tool_methods_write_the_same_images(tmp_path):
    frames, _ = plate()
    src = tmp_path / "frames"
    write_tiffs(src, frames)
    flash, x = analysed(frames, 2)
    common = dict(format="tiff-float", flash="auto", subtract_cold=2, frame_rate=50)
    rep = pcaframes.run(src, out=tmp_path / "ppt", method="ppt", bins="1-3", **common)
    assert rep["method"]["name"] == "ppt" and rep["method"]["flash"] == flash
    X = np.fft.rfft(x, axis=0)
    for k in (1, 2, 3):
        np.testing.assert_allclose(read_tif(tmp_path / "ppt" / f"ppt_amplitude_{k}.tif"),
                                   np.abs(X[k]), rtol=1e-6)
        phase = read_tif(tmp_path / "ppt" / f"ppt_phase_{k}.tif")
        np.testing.assert_allclose(np.exp(1j * phase), np.exp(1j * np.angle(X[k])), atol=1e-6)
    assert rep["method"]["frequencies"] == pytest.approx([k * 50 / x.shape[0] for k in (1, 2, 3)])

    rep = pcaframes.run(src, out=tmp_path / "tsr", method="tsr", degree=4, at="0.1,0.4",
                        tsr_frames=True, **common)
    times = np.arange(1, x.shape[0] + 1) / 50
    d1, d2, res, fit = numpy_tsr(x, times, 4, [0.1, 0.4])
    for i in (0, 1):
        np.testing.assert_allclose(read_tif(tmp_path / "tsr" / f"tsr_d1_{i + 1}.tif"), d1[i],
                                   rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(read_tif(tmp_path / "tsr" / f"tsr_d2_{i + 1}.tif"), d2[i],
                                   rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(read_tif(tmp_path / "tsr" / "tsr_residual.tif"), res, rtol=1e-5)
    np.testing.assert_allclose(read_tif(tmp_path / "tsr" / f"tsr_frame_{flash + 1:02d}.tif"),
                               fit[0], rtol=1e-5)
    assert len(list((tmp_path / "tsr").glob("tsr_frame_*.tif"))) == x.shape[0]

    pcaframes.run(src, out=tmp_path / "hos", method="hos", format="tiff-float")
    skew, kurt = moments(frames.astype(np.float64))
    np.testing.assert_allclose(read_tif(tmp_path / "hos" / "hos_skewness.tif"), skew, rtol=1e-5)
    np.testing.assert_allclose(read_tif(tmp_path / "hos" / "hos_kurtosis.tif"), kurt, rtol=1e-5)


def contrast_by_definition(image, defect, sound):
    c = image[defect].mean() - image[sound].mean()
    return c, abs(c) / image[sound].std()


def test_defect_contrast_is_rated_for_every_image_and_ranked(tmp_path):
    frames, defect = plate()
    src = tmp_path / "frames"
    write_tiffs(src, frames)
    out = tmp_path / "out"
    code, text, err = _pcaframes.run_tool([
        str(src), "--method", "ppt", "--bins", "1-2", "--flash", "auto", "--format",
        "tiff-float", "--out", str(out), "--defect", "6,2,3,3", "--defect", "0,6,2,2",
        "--sound", "0,0,4,4", "--json", "--quiet"])
    assert code == 0, err
    report = json.loads(text)
    table = report["defect_contrast"]
    assert [d["name"] for d in table["defects"]] == ["region 6,2,3,3", "region 0,6,2,2"]
    assert table["sound_pixels"] == 16
    images = report["method"]["images"]
    assert len(table["entries"]) == 2 * len(images)
    sound = np.zeros(defect.shape, bool)
    sound[0:4, 0:4] = True
    areas = [np.zeros(defect.shape, bool), np.zeros(defect.shape, bool)]
    areas[0][2:5, 6:9] = True
    areas[1][6:8, 0:2] = True
    files = [o["path"] for o in report["outputs"]]
    for e in table["entries"]:
        k = images.index(e["image"])
        d = [d["name"] for d in table["defects"]].index(e["defect"])
        image = read_tif(files[k])
        c, cnr = contrast_by_definition(image, areas[d], sound)
        # The table is made from the values before they are stored as 32-bit floats.
        scale = np.abs(image).max()
        assert e["contrast"] == pytest.approx(c, abs=1e-6 * scale)
        assert e["cnr"] == pytest.approx(cnr, rel=1e-3, abs=1e-6 * scale / image[sound].std())
    for d in table["defects"]:
        rows = sorted((e for e in table["entries"] if e["defect"] == d["name"]),
                      key=lambda e: e["rank"])
        assert [e["rank"] for e in rows] == list(range(1, len(images) + 1))
        assert all(a["cnr"] >= b["cnr"] for a, b in zip(rows, rows[1:]))
        assert d["best_image"] == rows[0]["image"]
    with open(out / "contrast.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(table["entries"])
    assert float(rows[0]["cnr"]) == pytest.approx(table["entries"][0]["cnr"], rel=1e-6)

    # The principal components are rated the same way, from a mask of the defects (each
    # connected area one defect) and the rest as the sound area.
    mask = np.zeros(defect.shape, np.uint8)
    mask[2:5, 6:9] = 255
    mask[7:9, 1:3] = 255
    PIL.Image.fromarray(mask).save(tmp_path / "defects.png")
    rep = pcaframes.run(src, out=tmp_path / "pca", count=3, format="tiff-float",
                        defects=tmp_path / "defects.png")
    table = rep["defect_contrast"]
    assert [d["pixels"] for d in table["defects"]] == [9, 4]
    assert table["sound_pixels"] == mask.size - 13
    best = {e["defect"]: e for e in table["entries"] if e["rank"] == 1}
    k = int(best["defect 1"]["image"].split()[-1])
    image = read_tif(tmp_path / "pca" / f"{k}_PCA.tif")
    first = np.zeros(mask.shape, bool)
    first[2:5, 6:9] = True
    c, cnr = contrast_by_definition(image, first, mask == 0)
    assert best["defect 1"]["cnr"] == pytest.approx(cnr, rel=1e-5)


@pytest.mark.parametrize("args, message", [
    (["--method", "fft"], "expected pca, ppt, tsr or hos"),
    (["--method", "ppt", "--bins", "5-2"], "--bins"),
    (["--method", "tsr", "--degree", "11"], "from 1 to 10"),
    (["--method", "tsr", "--frame-rate", "0"], "above 0"),
    (["--method", "hos", "--subtract-cold", "3"], "needs --flash"),
    (["--sound", "0,0,2,2"], "needs --defects or --defect"),
    (["--method", "ppt", "--bins", "30"], "past the last one"),
    (["--defect", "9,8,4,4"], "--defect 9,8,4,4"),
    (["--method", "hos", "--normalise", "pixel"], "applies to the principal components only"),
])
def test_tool_refusals(tmp_path, args, message):
    frames, _ = plate()
    src = tmp_path / "frames"
    write_tiffs(src, frames)
    code, _, err = _pcaframes.run_tool([str(src), "--out", str(tmp_path / "o"), "--quiet"] + args)
    assert code == 2
    assert message in err.decode()


def test_a_method_run_into_the_frames_folder_leaves_its_files_out_of_the_next_listing(tmp_path):
    frames, _ = plate(n=12)
    write_tiffs(tmp_path, frames)
    for method in ("ppt", "tsr", "hos", "ppt"):
        rep = pcaframes.run(tmp_path, method=method, bins="1-2", degree=3, tsr_frames=True,
                            format="tiff-float", defect="6,2,3,3")
        assert len(rep["frames"]) == 12, method
