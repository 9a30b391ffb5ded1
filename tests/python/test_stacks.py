"""Stacks kept in one file: the tool reads .npy, HDF5, MATLAB v7.3 and raw files to the same
results as a TIFF of the same frames, picks one plane of a hyperstack, and to_zarr copies any
of them into a store that Dask on a cluster analyses to the bit of one process."""

import numpy as np
import pytest
from PIL import Image

import pcaframes

h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

FRAMES, HEIGHT, WIDTH = 9, 13, 17


def frames(dtype=np.uint16):
    rng = np.random.default_rng(5)
    t = np.arange(FRAMES, dtype=np.float64)[:, None, None]
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    spot = np.exp(-((yy - 5.0) ** 2 + (xx - 8.0) ** 2) / 10.0)
    top = 250.0 if dtype == np.uint8 else 60000.0
    v = top * (0.3 + 0.5 * np.exp(-t / 4.0) * (1 + spot)) / 2 + rng.normal(0, top / 100, (FRAMES, HEIGHT, WIDTH))
    return np.clip(v, 0, top).astype(dtype)


def write_containers(tmp_path, a):
    """The frames as every container the tool reads, with the options each needs."""
    paths = {}
    np.save(tmp_path / "c.npy", a)
    paths["npy"] = (tmp_path / "c.npy", {})
    np.save(tmp_path / "f.npy", np.asfortranarray(a))
    paths["npy, Fortran order"] = (tmp_path / "f.npy", {})
    np.save(tmp_path / "b.npy", a.astype(a.dtype.newbyteorder(">")))
    paths["npy, big-endian"] = (tmp_path / "b.npy", {})
    with h5py.File(tmp_path / "s.h5", "w") as f:
        f.create_dataset("acquisition/frames", data=a, chunks=(3, 8, 8), compression="gzip")
        f["acquisition/background"] = a[0]
    paths["HDF5"] = (tmp_path / "s.h5", {})
    with h5py.File(tmp_path / "two.h5", "w") as f:
        f["x"] = a[::-1]
        f["y"] = a
    paths["HDF5 dataset named"] = (f"{tmp_path / 'two.h5'}:/y", {})
    with h5py.File(tmp_path / "v.mat", "w", userblock_size=512) as f:
        f["stack"] = np.ascontiguousarray(np.transpose(a, (0, 2, 1)))  # MATLAB's A(y, x, t)
    with open(tmp_path / "v.mat", "r+b") as f:
        f.write(b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: test".ljust(116))
    paths["MATLAB v7.3"] = (tmp_path / "v.mat", {})
    big = "u16be" if a.dtype == np.uint16 else "u8"
    a.astype(a.dtype.newbyteorder(">")).tofile(tmp_path / "s.raw")
    paths["raw"] = (tmp_path / "s.raw", {"raw_shape": f"{FRAMES},{HEIGHT},{WIDTH}", "raw_dtype": big})
    return paths


def write_tiff(path, a, description=None):
    pages = [Image.fromarray(x) for x in a]
    extra = {"description": description} if description else {}
    pages[0].save(path, save_all=True, append_images=pages[1:], **extra)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_every_container_gives_the_results_of_a_tiff_of_its_frames(tmp_path, dtype):
    a = frames(dtype)
    write_tiff(tmp_path / "s.tif", a)
    pcaframes.run(tmp_path / "s.tif", out=tmp_path / "tif", format="npy", count=3)
    expected = {n: (tmp_path / "tif" / n).read_bytes()
                for n in ("components.npy", "eigenvalues.npy", "weights.npy")}
    for what, (path, options) in write_containers(tmp_path, a).items():
        out = tmp_path / what.replace(" ", "_").replace(",", "")
        report = pcaframes.run(path, out=out, format="npy", count=3, **options)
        assert report["input"]["stack"], what
        for name, data in expected.items():
            assert (out / name).read_bytes() == data, (what, name)


def test_a_hyperstack_is_refused_naming_its_axes_or_read_on_the_plane_chosen(tmp_path):
    a = frames(np.uint8)
    both = np.empty((2 * FRAMES, HEIGHT, WIDTH), dtype=np.uint8)
    both[0::2] = a
    both[1::2] = 255 - a
    write_tiff(tmp_path / "h.tif", both,
               f"ImageJ=1.54f\nimages={2 * FRAMES}\nchannels=2\nframes={FRAMES}\nhyperstack=true\n")
    with pytest.raises(ValueError, match=r"2 channels x 1 z-slices x 9 frames.*--stack-channel N \(0 to 1\)"):
        pcaframes.run(tmp_path / "h.tif", out=tmp_path / "refused")
    write_tiff(tmp_path / "one.tif", 255 - a)
    for channel, single in ((1, tmp_path / "one.tif"),):
        picked = pcaframes.run(tmp_path / "h.tif", stack_channel=channel, out=tmp_path / "c",
                               format="npy", count=2)
        alone = pcaframes.run(single, out=tmp_path / "alone", format="npy", count=2)
        assert picked["eigenvalues"] == alone["eigenvalues"]
        assert (tmp_path / "c" / "components.npy").read_bytes() == \
            (tmp_path / "alone" / "components.npy").read_bytes()


def test_bad_containers_and_options_are_refused_with_their_cause(tmp_path):
    a = frames()
    np.save(tmp_path / "four.npy", a[None])
    with pytest.raises(ValueError, match="4-D array"):
        pcaframes.run(tmp_path / "four.npy", out=tmp_path / "o")
    a.tofile(tmp_path / "s.raw")
    with pytest.raises(ValueError, match="--raw-shape and --raw-dtype go together"):
        pcaframes.run(tmp_path / "s.raw", raw_shape="9,13,17")
    with pytest.raises(ValueError, match="holds 3978 bytes; 9 frames of 17 x 14 u16le"):
        pcaframes.run(tmp_path / "s.raw", raw_shape="9,14,17", raw_dtype="u16le",
                      out=tmp_path / "o")
    with pytest.raises(ValueError, match="holds 2 3-D datasets"):
        write_containers(tmp_path, a)
        pcaframes.to_zarr(tmp_path / "two.h5", zarr.MemoryStore())


def test_to_zarr_copies_every_readable_stack_chunked_over_pixels(tmp_path):
    a = frames()
    sources = {what: (path, options) for what, (path, options) in write_containers(tmp_path, a).items()}
    write_tiff(tmp_path / "s.tif", a)
    sources["TIFF stack"] = (tmp_path / "s.tif", {})
    folder = tmp_path / "pngs"
    folder.mkdir()
    for i, x in enumerate(a):
        Image.fromarray(x).save(folder / f"frame{i}.png")  # frame10 after frame9: natural order
    sources["PNG folder"] = (folder, {})
    for what, (path, options) in sources.items():
        if "raw_shape" in options:
            options = {"raw_shape": tuple(int(v) for v in options["raw_shape"].split(",")),
                       "raw_dtype": options["raw_dtype"]}
        # A buffer of less than one band: bands of one chunk row, each chunk written once.
        z = pcaframes.to_zarr(path, tmp_path / f"{len(what)}-{what[:3]}.zarr", chunks=(None, 4, 5),
                              buffer_bytes=1, **options)
        assert z.chunks == (FRAMES, 4, 5), what
        assert z.dtype == a.dtype, what
        np.testing.assert_array_equal(z[:], a, err_msg=what)
    z = pcaframes.to_zarr(np.asarray(a), zarr.MemoryStore())
    assert z.chunks == (FRAMES, HEIGHT, WIDTH)
    np.testing.assert_array_equal(z[:], a)


def test_dask_on_a_cluster_from_zarr_equals_one_process_to_the_bit(tmp_path):
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    import pcaframes.dask

    rng = np.random.default_rng(11)
    a = (rng.integers(0, 4000, size=(40, 96, 80)) + np.arange(40)[:, None, None] * 50).astype(np.uint16)
    np.save(tmp_path / "s.npy", a)
    pcaframes.to_zarr(tmp_path / "s.npy", tmp_path / "s.zarr", chunks=(None, 32, 32))
    one = pcaframes.pca(a, n_components=4)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        spread = pcaframes.dask.pca(da.from_zarr(str(tmp_path / "s.zarr")), n_components=4)
    assert spread.eigenvalues.tobytes() == one.eigenvalues.tobytes()
    assert spread.weights.tobytes() == one.weights.tobytes()
    assert spread.components.tobytes() == one.components.tobytes()
