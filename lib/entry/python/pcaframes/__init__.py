"""Principal components of frame stacks (thermography, microscopy, any frame series).

``pca(frames)`` analyses a numpy array [n][H][W]; ``pcaframes.dask.pca`` does the same for a
Dask array whose pixels are spread over a cluster.

How the results relate to scikit-learn's ``PCA`` fitted on ``frames.reshape(n, H * W)``
(frames as samples, pixels as features, which is the same per-pixel mean removal):

* ``eigenvalues[k]`` = ``explained_variance_[k] * (n - 1)``: the squared singular values of
  the mean-free data;
* ``explained_variance_ratio`` = ``explained_variance_ratio_`` (shares of the sum of all
  eigenvalues);
* ``components[k]`` = ``components_[k] * sqrt(eigenvalues[k])``, reshaped to [H][W];
* ``weights[:, k]`` = ``transform(X)[:, k] / sqrt(eigenvalues[k])``: the unit eigenvector of
  the frame-by-frame covariance, one weight per frame;

each up to the sign, which here is fixed: the weight of largest magnitude is positive.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass

import numpy as np

from . import _pcaframes
from .zarr_store import to_zarr  # noqa: F401  (stacks into chunked stores for Dask)

__all__ = ["PCAResult", "pca", "run", "RunError", "EngineError"]

EngineError = _pcaframes.EngineError


@dataclass
class PCAResult:
    """The result of :func:`pca`.

    Attributes:
        components: float32 [m][H][W], component k = sum over frames j of
            ``weights[j, k]`` times mean-free frame j (NaN at pixels left out by roi/mask).
        eigenvalues: float64 [n], all eigenvalues of the frame-by-frame covariance, largest
            first (scikit-learn's ``explained_variance_`` times n - 1).
        explained_variance_ratio: float64 [m], each component's share of the sum of all
            eigenvalues (negative rounding residue counted as 0).
        weights: float64 [n][m], column k the unit eigenvector of component k.
        mean: float64 [H][W], each pixel's mean over the frames (NaN at pixels left out).
        pixels_used: the number of pixels analysed.
    """

    components: np.ndarray
    eigenvalues: np.ndarray
    explained_variance_ratio: np.ndarray
    weights: np.ndarray
    mean: np.ndarray
    pixels_used: int

    @property
    def n_components(self) -> int:
        return int(self.components.shape[0])


def _ratio(eigenvalues: np.ndarray, m: int) -> np.ndarray:
    total = float(np.sum(np.clip(eigenvalues, 0.0, None)))
    lead = np.clip(eigenvalues[:m], 0.0, None)
    if total > 0.0:
        return lead / total
    return np.zeros(m)


def _result(raw: dict) -> PCAResult:
    m = raw["components"].shape[0]
    return PCAResult(
        components=raw["components"],
        eigenvalues=raw["eigenvalues"],
        explained_variance_ratio=_ratio(raw["eigenvalues"], m),
        weights=raw["weights"],
        mean=raw["mean"],
        pixels_used=int(raw.get("pixels_used", raw["mean"].size)),
    )


def pca(frames, n_components: int = 5, normalise: str = "none", roi=None, mask=None,
        threads: int = 0) -> PCAResult:
    """Principal components of a stack of frames.

    Args:
        frames: numpy array [n][H][W] of uint8, uint16 or float32. Any strides: the samples
            are read where they lie, nothing is copied (except an array in foreign byte
            order, converted once).
        n_components: how many components to make (at most n).
        normalise: ``"none"`` removes each pixel's mean over the frames; ``"pixel"`` also
            divides each pixel's series by its standard deviation over the frames (divided
            by n; pixels that never change give 0); ``"frame"`` first standardises each
            frame over its pixels, then removes the pixel means.
        roi: ``(x, y, width, height)``: analyse only these pixels.
        mask: array [H][W]; pixels where it is 0 (False) are left out.
        threads: threads to use; 0 for all the machine has.

    Returns:
        A :class:`PCAResult`.

    Raises:
        TypeError: a dtype other than uint8, uint16 or float32.
        ValueError: a wrong shape, an empty stack, a roi outside the frames, a mask of
            another size or one that leaves no pixel.
        MemoryError: the memory for the run cannot be had.
        RuntimeError: the eigen decomposition failed (non-finite samples, or the BLAS and
            LAPACK libraries cannot be opened).
        KeyboardInterrupt: Ctrl-C, which stops the run at its next block of work.

    The interpreter lock is released while the engine works.
    """
    if not isinstance(frames, np.ndarray):
        frames = np.asarray(frames)
    if roi is not None:
        roi = tuple(int(v) for v in roi)
        if len(roi) != 4 or min(roi) < 0:
            raise ValueError("roi must be (x, y, width, height) of non-negative integers")
    if mask is not None:
        mask = np.asarray(mask)
    return _result(_pcaframes.pca(frames, int(n_components), str(normalise), roi, mask,
                                  int(threads)))


class RunError(RuntimeError):
    """A run of :func:`run` that wrote nothing or failed to write; ``report`` holds its report
    (a dict, or None) and ``exit_code`` the tool's status."""

    def __init__(self, message: str, exit_code: int, report):
        super().__init__(message)
        self.exit_code = exit_code
        self.report = report


def _option(name: str, value):
    flag = "--" + name.replace("_", "-")
    if value is True:
        return [flag]
    if value is False or value is None:
        return []
    if isinstance(value, (list, tuple)):
        value = ",".join(str(v) for v in value)
    return [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]


def run(source, **options) -> dict:
    """Runs the pcaframes tool's whole job on a folder of frames (or a multi-page TIFF file):
    its readers, selection, checks and outputs, exactly as ``pcaframes SOURCE --OPTIONS``
    would, and returns its JSON report as a dict.

    Every keyword is one of the tool's options (``pcaframes --help``), underscores for
    hyphens: a value is passed on as text, ``True`` gives the bare flag, ``False`` or ``None``
    leaves it out. For example::

        report = pcaframes.run("frames", start=11, end=15, out="pcs", format="tiff-float",
                               stretch="percentile:1", plot=True)
        [c["eigenvalue"] for c in report["outputs"]]

    Raises:
        ValueError: arguments the tool refuses (its message), or a source that is not a
            readable folder.
        MemoryError: the run ran out of memory.
        RunError: the run wrote nothing or a write failed (``.report`` has the details).
        KeyboardInterrupt: Ctrl-C, which stops the run at the next frame read or component
            written.

    The interpreter lock is released while the run works.
    """
    args = [os.fspath(source)]
    for name, value in options.items():
        args += _option(name, value)
    args += ["--json", "--quiet"]
    code, out, err = _pcaframes.run_tool(args)
    message = err.decode("utf-8", "replace").strip()
    report = json.loads(out.decode("utf-8", "replace")) if out.strip() else None
    if code == 2:
        raise ValueError(message or "pcaframes refused the arguments")
    if code != 0:
        if report is not None and report.get("out_of_memory"):
            raise MemoryError(message)
        raise RunError(message or "the run failed", code, report)
    return report
