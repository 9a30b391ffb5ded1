"""Stacks copied into a zarr store chunked over pixels, the layout Dask reads fastest.

A Dask run sums the covariance block by block of pixels, every frame of a block at once: a
store chunked (all frames, a tile of pixels) hands each worker its block in one read, where
frames kept one file per frame would have to be rechunked first. ``to_zarr`` writes such a
store from any stack the pcaframes tool reads, a band of rows of every frame at a time, so
that each chunk is written once, whole.
"""

from __future__ import annotations

import os
import re

import numpy as np

__all__ = ["to_zarr"]

_FRAME_SUFFIXES = (".bmp", ".png", ".tif", ".tiff")
_RUN_OUTPUT = re.compile(
    r"^(\d+_PCA\..*|recon_.*|weights\.csv|eigenvalues\.csv|report\.json|scree\.png|"
    r"weights\.png|components\.npy|eigenvalues\.npy|weights\.npy)$")


def _natural_key(name: str):
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", name)]


def _frame_files(folder: str) -> list[str]:
    names = [n for n in os.listdir(folder)
             if not n.startswith(".") and n.lower().endswith(_FRAME_SUFFIXES)
             and not _RUN_OUTPUT.match(n) and os.path.isfile(os.path.join(folder, n))]
    return [os.path.join(folder, n) for n in sorted(names, key=_natural_key)]


class _ReaderStack:
    """A stack read through the tool's readers, as an array of [frames][height][width]."""

    def __init__(self, source, raw_shape, raw_dtype, stack_channel, slice, channel):
        from . import _pcaframes

        if os.path.isdir(source):
            files = _frame_files(source)
            if not files:
                raise ValueError(f"{source}: holds no BMP, PNG or TIFF files")
            self._stack = _pcaframes._FrameStack.open_files(files, channel=channel)
        else:
            self._stack = _pcaframes._FrameStack.open(
                source, raw_shape=tuple(raw_shape) if raw_shape else None,
                raw_dtype=raw_dtype or "", stack_channel=stack_channel, slice=slice,
                channel=channel)
        self.shape = tuple(self._stack.shape)
        self.dtype = np.dtype(self._stack.dtype)

    def band(self, y0: int, y1: int) -> np.ndarray:
        out = np.empty((self.shape[0], y1 - y0, self.shape[2]), dtype=self.dtype)
        for i in range(self.shape[0]):
            out[i] = self._stack.read_rows(i, y0, y1 - y0)
        return out


class _ArrayStack:
    """A numpy array, memory map, h5py dataset, zarr array or anything indexed alike."""

    def __init__(self, array):
        if len(array.shape) != 3:
            raise ValueError(f"a stack is 3-D [frames][height][width], not of shape {array.shape}")
        self._array = array
        self.shape = tuple(int(s) for s in array.shape)
        self.dtype = np.dtype(array.dtype)

    def band(self, y0: int, y1: int) -> np.ndarray:
        return np.asarray(self._array[:, y0:y1, :])


def to_zarr(source, store, chunks=(None, 256, 256), *, buffer_bytes: int = 1 << 30,
            raw_shape=None, raw_dtype=None, stack_channel=None, slice=None,
            channel: str = "blue", overwrite: bool = False):
    """Writes a stack into a zarr array chunked over pixels and returns the array.

    Args:
        source: what the pcaframes tool reads (a folder of BMP, PNG or TIFF frames, a
            multi-page TIFF, a .npy, HDF5 ``FILE.h5`` or ``FILE.h5:/dataset``, MATLAB v7.3 or,
            with ``raw_shape`` and ``raw_dtype``, a raw file), read through its readers; or
            an array [frames][height][width] (numpy, a memory map, an h5py dataset, ...).
        store: a zarr store or the path of a directory store.
        chunks: (frames, rows, columns) of a chunk; None takes the whole axis. The default
            keeps every frame of a 256 x 256 tile together, as ``pcaframes.dask.pca`` sums it.
        buffer_bytes: how much of the stack is held at once: whole bands of chunk rows of
            every frame, at least one.
        raw_shape, raw_dtype, stack_channel, slice, channel: as the tool's ``--raw-shape``,
            ``--raw-dtype``, ``--stack-channel``, ``--slice`` and ``--channel``.
        overwrite: replace an array already in the store.

    Raises:
        ValueError: a source the readers refuse (their message names the file and the cause).

    Example::

        z = pcaframes.to_zarr("run.h5:/frames", "run.zarr")
        result = pcaframes.dask.pca(dask.array.from_zarr("run.zarr"), n_components=5)
    """
    import zarr

    if isinstance(source, (str, os.PathLike)):
        stack = _ReaderStack(os.fspath(source), raw_shape, raw_dtype, stack_channel, slice,
                             channel)
    else:
        stack = _ArrayStack(source)
    n, height, width = stack.shape
    shape_chunks = tuple(size if c is None else max(1, min(int(c), size))
                         for c, size in zip(chunks, stack.shape))
    array = zarr.open_array(store, mode="w" if overwrite else "w-", shape=stack.shape,
                            chunks=shape_chunks, dtype=stack.dtype)
    # A band is a whole number of chunk rows, as many as the buffer holds (one at least), so
    # that every chunk is written once.
    row_bytes = n * width * stack.dtype.itemsize
    chunk_rows = shape_chunks[1]
    band_rows = max(chunk_rows, (buffer_bytes // max(row_bytes, 1)) // chunk_rows * chunk_rows)
    for y0 in range(0, height, band_rows):
        y1 = min(height, y0 + band_rows)
        array[:, y0:y1, :] = stack.band(y0, y1)
    return array
