"""Colour-mapped frames: levels taken back along each named colour map, frames coloured here
through matplotlib's maps (and the program's own iron), saved losslessly and through JPEG; the
run's components against those of the grey frames they were made from."""

import io
import json
import os

import matplotlib
import numpy as np
import PIL.Image
import pytest

import pcaframes
from pcaframes import _methods, _pcaframes

NAMES = ["grey", "iron", "rainbow", "jet", "viridis", "inferno", "magma", "plasma"]


def lut(name):
    """The map's 256 colours in 0..1: matplotlib's (an independent source), the program's own
    for iron."""
    if name == "iron":
        return _methods.colour_map_points("iron")
    cmap = matplotlib.colormaps["gray" if name == "grey" else name].resampled(256)
    return cmap(np.arange(256))[:, :3]


def colour(grey, name):
    """uint8 [..., 3]: each 8-bit level through the map."""
    return np.floor(lut(name)[grey] * 255 + 0.5).astype(np.uint8)


def jpeg(rgb, quality=92):
    b = io.BytesIO()
    PIL.Image.fromarray(rgb).save(b, "JPEG", quality=quality)
    b.seek(0)
    return np.asarray(PIL.Image.open(b).convert("RGB"))


@pytest.mark.parametrize("name", NAMES)
def test_levels_come_back_along_each_map(name):
    assert sorted(_methods.colour_map_names) == sorted(NAMES)
    levels = np.arange(256)
    colours = colour(levels, name)
    got, dist = pcaframes.colour_levels(colours, name)
    # Lossless: the level itself, but where neighbours round to one colour (jet's flat
    # start, two pairs of viridis): then the first level of that colour.
    index = np.round(got * 255).astype(int)
    same_colour = (colours[index] == colours).all(axis=1)
    assert ((np.abs(got * 255 - levels) <= 0.5) | same_colour).all()
    assert (np.abs(got * 255 - levels) <= 0.5).mean() >= 0.98
    assert dist.max() < 0.005
    # Lossy: a smooth image through JPEG, level by level within 6 of 255 for most pixels.
    y, x = np.mgrid[0:64, 0:256]
    grey = np.clip(x + 20 * np.sin(y / 9.0), 0, 255).astype(np.uint8)
    got, dist = pcaframes.colour_levels(jpeg(colour(grey, name)), name)
    err = np.abs(got * 255 - grey)
    assert np.median(err) <= 2.0
    assert np.quantile(err, 0.95) <= 8.0
    assert (dist > _methods.colour_map_distance).mean() < 0.01


def sample_frames(folder):
    """Grey frames of a plate cooling with defects, as 8-bit levels [n][H][W]."""
    n, H, W = 12, 48, 64
    y, x = np.mgrid[0:H, 0:W]
    defect = ((x - 44) ** 2 + (y - 30) ** 2 < 64).astype(float)
    t = np.arange(1, n + 1, dtype=float)
    rng = np.random.default_rng(5)
    frames = 40 + 180 / np.sqrt(t)[:, None, None] * (1 + 0.25 * defect * (1 - 1 / t)[:, None, None])
    frames += rng.normal(0, 0.7, frames.shape)
    return np.clip(np.round(frames), 0, 255).astype(np.uint8)


def save(folder, frames, ext="png", convert=None):
    os.makedirs(folder, exist_ok=True)
    for j, f in enumerate(frames):
        image = PIL.Image.fromarray(f if convert is None else convert(f))
        image.save(os.path.join(folder, f"frame{j:02d}.{ext}"))


def components(folder, out, *extra):
    code, text, err = _pcaframes.run_tool([str(folder), "--out", str(out), "--count", "2",
                                           "--format", "tiff-float", "--json", "--quiet",
                                           *extra])
    assert code == 0, err.decode()
    return json.loads(text), [np.asarray(PIL.Image.open(out / f"{k}_PCA.tif"), dtype=np.float64)
                              for k in (1, 2)]


def defect_map(image):
    """The pixels nearer the defect's level than the sound plate's, in a component."""
    H, W = image.shape
    y, x = np.mgrid[0:H, 0:W]
    disc = (x - 44) ** 2 + (y - 30) ** 2 < 16
    sound = (x - 44) ** 2 + (y - 30) ** 2 > 200
    d, s = np.median(image[disc]), np.median(image[sound])
    return np.abs(image - d) < np.abs(image - s)


def correlation(a, b):
    return abs(np.corrcoef(a.ravel(), b.ravel())[0, 1])


def test_colour_mapped_frames_stop_then_give_the_grey_runs_components(tmp_path):
    grey = sample_frames(tmp_path)
    save(tmp_path / "grey", grey)
    _, reference = components(tmp_path / "grey", tmp_path / "g")
    for name in ["iron", "viridis", "jet"]:
        src = tmp_path / name
        save(src, grey, convert=lambda f: colour(f, name))
        code, _, err = _pcaframes.run_tool([str(src), "--out", str(tmp_path / "x"), "--quiet"])
        assert code != 0 and f"--colormap {name}" in err.decode()
        report, images = components(src, tmp_path / f"o_{name}", "--colormap", name)
        assert report["colour_map"]["name"] == name
        assert report["colour_map"]["far_pixels"] == 0
        # The same components, the levels scaled to 0..1 (rounded colours shared by two
        # neighbouring levels aside).
        assert correlation(images[0], reference[0]) > 0.999
        np.testing.assert_allclose(images[0] * 255, reference[0], atol=0.02 * np.abs(reference[0]).max())
        assert (defect_map(images[0]) == defect_map(reference[0])).mean() > 0.995
        # Through JPEG: the defect map is the same picture.
        lossy = tmp_path / f"{name}_jpeg"
        save(lossy, grey, convert=lambda f: jpeg(colour(f, name)))
        report, images = components(lossy, tmp_path / f"j_{name}", "--colormap", name)
        assert defect_map(images[0]).mean() == pytest.approx(defect_map(reference[0]).mean(), abs=0.02)
        assert (defect_map(images[0]) == defect_map(reference[0])).mean() > 0.98
        assert report["colour_map"]["far_pixels"] < 0.01 * report["colour_map"]["pixels"]
    # A colour bar image of the map gives the named map's run.
    bar = np.repeat(colour(np.arange(256), "viridis")[None], 12, axis=0)
    PIL.Image.fromarray(bar).save(tmp_path / "bar.png")
    _, by_bar = components(tmp_path / "viridis", tmp_path / "b", "--colormap", str(tmp_path / "bar.png"))
    _, by_name = components(tmp_path / "viridis", tmp_path / "n", "--colormap", "viridis")
    # (its levels are positions among its distinct colours: the two viridis pairs that
    # round to one colour count once)
    assert correlation(by_bar[0], by_name[0]) > 0.999
    np.testing.assert_allclose(by_bar[0], by_name[0], rtol=0.02)
    # --colormap none analyses the channel as before.
    components(tmp_path / "viridis", tmp_path / "c", "--colormap", "none")


def test_palette_frames_give_their_palette_order(tmp_path):
    grey = sample_frames(tmp_path)
    save(tmp_path / "grey", grey)
    _, reference = components(tmp_path / "grey", tmp_path / "g")
    palette = colour(np.arange(256), "plasma")
    src = tmp_path / "pal"
    os.makedirs(src)
    for j, f in enumerate(grey):
        image = PIL.Image.fromarray(f, mode="P")
        image.putpalette(palette.ravel().tolist())
        image.save(src / f"frame{j:02d}.bmp")
    code, _, err = _pcaframes.run_tool([str(src), "--out", str(tmp_path / "x"), "--quiet"])
    assert code != 0 and "--colormap palette" in err.decode()
    report, images = components(src, tmp_path / "p", "--colormap", "palette")
    assert report["colour_map"]["points"] == 256
    np.testing.assert_allclose(images[0] * 255, reference[0], rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("value, message", [
    ("nosuchmap", "no colour map"),
    ("palette", "needs palette frames"),
])
def test_colormap_refusals(tmp_path, value, message):
    grey = sample_frames(tmp_path)
    save(tmp_path / "v", grey, convert=lambda f: colour(f, "viridis"))
    code, _, err = _pcaframes.run_tool([str(tmp_path / "v"), "--out", str(tmp_path / "o"),
                                        "--colormap", value, "--quiet"])
    assert code != 0 and message in err.decode()
