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
        weights: float64 [n][m], column k the unit eigenvector of component k; the columns
            are orthonormal. Exactly equal eigenvalues get an orthonormal basis of their
            eigenspace (the solver's, the same bits for any ``threads``), and components
            that carry no variance (past the rank, at most min(n - 1, P)) get the
            orthonormal completion of the others: their images are 0 up to rounding.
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


def _warn_non_finite(pixels) -> None:
    if not pixels:
        return
    import warnings

    first = ", ".join(f"({y}, {x})" for y, x in pixels[:5])
    more = ", ..." if len(pixels) > 5 else ""
    warnings.warn(
        f"{len(pixels)} pixel{'s' if len(pixels) != 1 else ''} with a NaN or infinite sample "
        f"left out as if masked, at (y, x) {first}{more}; the components and the mean are "
        f"NaN there", RuntimeWarning, stacklevel=3)


def _result(raw: dict) -> PCAResult:
    _warn_non_finite(raw.get("non_finite_pixels"))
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
        threads: int = 0, bad_pixels="none") -> PCAResult:
    """Principal components of a stack of frames.

    Args:
        frames: numpy array [n][H][W] of uint8, uint16, int16, int32, uint32, float32 or
            float64. Any strides: the samples are read where they lie, nothing is copied
            (except an array in foreign byte order, converted once). Without normalisation
            uint8, uint16 and int16 (offset by 32768) are summed exactly in integers; the
            others, and every normalisation, in double.
        n_components: how many components to make (at most n).
        normalise: ``"none"`` removes each pixel's mean over the frames; ``"pixel"`` also
            divides each pixel's series by its standard deviation over the frames (divided
            by n; pixels that never change give 0); ``"frame"`` first standardises each
            frame over its pixels, then removes the pixel means.
        roi: ``(x, y, width, height)``: analyse only these pixels.
        mask: array [H][W]; pixels where it is 0 (False) are left out.
        threads: threads to use; 0 for all the machine has.
        bad_pixels: hot and noisy pixels, whose variance over the frames stands far out of
            their neighbours' (the rule of the tool's ``--bad-pixels``, in the README):
            ``"none"`` looks for none; ``"warn"`` finds them and warns (``RuntimeWarning``)
            with how many, where, and which components hold half or more of their energy
            in them; ``"mask"`` also leaves them out, as if masked; an array [H][W] leaves
            out the pixels where it is true.

    Returns:
        A :class:`PCAResult`.

    Raises:
        TypeError: another dtype (int8, 64-bit integers, complex, ...).
        ValueError: a wrong shape, an empty stack, a roi outside the frames, a mask of
            another size or one that leaves no pixel.
        MemoryError: the memory for the run cannot be had.
        RuntimeError: the eigen decomposition failed (the BLAS and LAPACK libraries cannot
            be opened).

    A pixel with a NaN or infinite sample in any frame is left out as if masked (a
    ``RuntimeWarning`` says how many and names the first); the components and the mean are
    NaN there. A stack where no pixel is finite in every frame raises ``ValueError``.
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
    bad = None
    if isinstance(bad_pixels, str):
        if bad_pixels not in ("none", "warn", "mask"):
            raise ValueError(
                f"bad_pixels must be 'none', 'warn', 'mask' or an array, not {bad_pixels!r}")
        if bad_pixels != "none":
            bad = _find_bad_pixels(frames, roi, mask)
    else:
        bad = np.asarray(bad_pixels).astype(bool)
        if bad.shape != frames.shape[1:]:
            raise ValueError(f"bad_pixels must be an array of the frames' size "
                             f"{frames.shape[1:]}, not {bad.shape}")
    mode = bad_pixels if isinstance(bad_pixels, str) else "array"
    if bad is not None and mode in ("mask", "array"):
        mask = ~bad if mask is None else (mask.astype(bool) & ~bad)
    result = _result(_pcaframes.pca(frames, int(n_components), str(normalise), roi, mask,
                                    int(threads)))
    if mode in ("warn", "mask"):
        _warn_bad_pixels(bad, result, mode == "mask")
    return result


def _find_bad_pixels(frames, roi, mask):
    """The hot and noisy pixels among those analysed, as a boolean array [H][W]."""
    frames = np.asarray(frames)
    if frames.ndim != 3 or frames.size == 0:
        return None
    with np.errstate(invalid="ignore"):
        variance = np.var(frames, axis=0, dtype=np.float64)
    considered = np.isfinite(variance)
    if roi is not None:
        x, y, w, h = roi
        inside = np.zeros_like(considered)
        inside[y:y + h, x:x + w] = True
        considered &= inside
    if mask is not None and mask.shape == considered.shape:
        considered &= mask.astype(bool)
    variance[~considered] = np.nan
    return _pcaframes.bad_pixels(variance)


def _warn_bad_pixels(bad, result, masked) -> None:
    if bad is None or not bad.any():
        return
    import warnings

    where = np.argwhere(bad)
    first = ", ".join(f"({y}, {x})" for y, x in where[:5]) + (", ..." if len(where) > 5 else "")
    text = f"{len(where)} hot or noisy pixel{'s' if len(where) != 1 else ''} at (y, x) {first}"
    if masked:
        text += ": left out as if masked"
    else:
        energy = np.nan_to_num(result.components.astype(np.float64)) ** 2
        total = energy.sum(axis=(1, 2))
        share = np.where(total > 0, energy[:, bad].sum(axis=1) / np.where(total > 0, total, 1), 0)
        held = [f"{s:.0%} of component {k + 1}'s energy" for k, s in enumerate(share) if s >= 0.5]
        text += ("; they hold " + ", ".join(held) if held else "; they dominate no component")
        text += " (bad_pixels='mask' leaves them out)"
    warnings.warn(text, RuntimeWarning, stacklevel=3)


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
