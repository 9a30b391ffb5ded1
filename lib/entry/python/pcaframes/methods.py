"""The methods beside the principal components, on numpy stacks [n][H][W].

``ppt`` (pulsed phase), ``tsr`` (thermographic signal reconstruction) and ``hos``
(higher-order statistics) take the same pixels as :func:`pcaframes.pca` (``roi``, ``mask``)
and the same start of the sequence as the command line's ``--flash`` and
``--subtract-cold``:

* ``flash``: None (every frame analysed), ``"auto"`` (the frame whose mean over the kept
  pixels rose most from the frame before it) or the flash frame's index; the analysis
  starts with the frame after it.
* ``subtract_cold``: the mean of this many frames just before the flash is subtracted from
  every analysed frame, pixel by pixel.
* ``frame_rate`` (Hz) or ``times`` (seconds, one per frame) set the time axis; without them
  one frame interval is one unit. Times count from the flash (the first analysed frame at
  one interval), or from one interval before the first frame; ``times`` given without a
  flash are taken as the times since the flash.

Pixels left out are NaN in every image.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _methods

__all__ = ["PPTResult", "TSRResult", "HOSResult", "ppt", "tsr", "hos", "colour_levels"]


@dataclass
class PPTResult:
    """phase, amplitude: float64 [bins][H][W], the angle (radians, -pi..pi) and modulus of
    ``numpy.fft.rfft`` of each pixel's analysed series at each bin; frequencies: of each bin
    (Hz with a frame rate or times, cycles per frame interval otherwise)."""

    phase: np.ndarray
    amplitude: np.ndarray
    bins: list
    frequencies: np.ndarray
    flash: Optional[int]
    times: np.ndarray


@dataclass
class TSRResult:
    """A polynomial of ``degree`` in ln(t) fitted by least squares to ln(T) of each pixel:
    first_derivative and second_derivative [len(at)][H][W], d lnT / d ln t and
    d^2 lnT / d(ln t)^2 at the times ``at``; residual [H][W], the RMS of ln T minus the fit;
    fitted [n'][H][W], exp(fit) at every analysed frame (with ``fitted=True``). Pixels with a
    value at or below 0 cannot be fitted: NaN, counted in pixels_not_positive."""

    first_derivative: np.ndarray
    second_derivative: np.ndarray
    residual: np.ndarray
    fitted: Optional[np.ndarray]
    at: list
    degree: int
    flash: Optional[int]
    times: np.ndarray
    pixels_not_positive: int


@dataclass
class HOSResult:
    """skewness m3 / m2^1.5 and kurtosis m4 / m2^2 (3 for a normal distribution) of each
    pixel's analysed series, from the central moments m_r = mean((x - mean(x))^r); NaN for
    a series without spread."""

    skewness: np.ndarray
    kurtosis: np.ndarray
    flash: Optional[int]
    times: np.ndarray


def _run(frames, method, roi, mask, flash, subtract_cold, frame_rate, times, bins=(), degree=5,
         at=(), fitted=False):
    frames = np.asarray(frames)
    if frames.ndim != 3:
        raise ValueError(f"frames must have 3 dimensions [frames][height][width], it has {frames.ndim}")
    if roi is not None:
        roi = [int(v) for v in roi]
        if len(roi) != 4 or min(roi) < 0:
            raise ValueError("roi must be (x, y, width, height) of non-negative integers")
    if mask is not None:
        mask = (np.asarray(mask) != 0).astype(np.uint8)
    if frame_rate is not None and times is not None:
        raise ValueError("frame_rate and times exclude each other")
    rate = 0.0 if frame_rate is None else float(frame_rate)
    if frame_rate is not None and not rate > 0:
        raise ValueError("frame_rate must be above 0")
    times = [] if times is None else [float(t) for t in np.asarray(times, dtype=np.float64).ravel()]
    if flash is not None and not isinstance(flash, str):
        flash = int(flash)
    return _methods.run(frames, method, mask, roi, flash, int(subtract_cold), rate, times,
                        [int(b) for b in bins], int(degree), [float(t) for t in at], bool(fitted))


def ppt(frames, bins=range(1, 6), frame_rate=None, times=None, flash=None, subtract_cold=0,
        roi=None, mask=None) -> PPTResult:
    """Pulsed phase: phase and amplitude images of the frequency bins ``bins`` (from 0, at
    most n'/2 for n' analysed frames) of each pixel's discrete Fourier transform over time."""
    r = _run(frames, "ppt", roi, mask, flash, subtract_cold, frame_rate, times, bins=list(bins))
    return PPTResult(r["phase"], r["amplitude"], list(r["bins"]), np.asarray(r["frequencies"]),
                     r["flash"], r["times"])


def tsr(frames, degree=5, at=None, fitted=False, frame_rate=None, times=None, flash=None,
        subtract_cold=0, roi=None, mask=None) -> TSRResult:
    """Thermographic signal reconstruction (see :class:`TSRResult`); ``at``: the times of
    the derivative images, by default the middle of the analysed times in log scale."""
    at = [] if at is None else list(np.atleast_1d(np.asarray(at, dtype=np.float64)))
    r = _run(frames, "tsr", roi, mask, flash, subtract_cold, frame_rate, times, degree=degree,
             at=at, fitted=fitted)
    return TSRResult(r["first_derivative"], r["second_derivative"], r["residual"], r["fitted"],
                     list(r["at"]), int(degree), r["flash"], r["times"],
                     int(r["pixels_not_positive"]))


def hos(frames, frame_rate=None, times=None, flash=None, subtract_cold=0, roi=None,
        mask=None) -> HOSResult:
    """Higher-order statistics: skewness and kurtosis images (see :class:`HOSResult`)."""
    r = _run(frames, "hos", roi, mask, flash, subtract_cold, frame_rate, times)
    return HOSResult(r["skewness"], r["kurtosis"], r["flash"], r["times"])


def colour_levels(colours, colormap: str):
    """The levels (0 to 1) of colours [..., 3] (uint8 or uint16) along a named colour map, as
    ``pcaframes --colormap NAME`` reads colour-mapped frames, and each colour's distance from
    the map (RGB in 0..1). Names: ``pcaframes._methods.colour_map_names``."""
    return _methods.colour_levels(np.asarray(colours), str(colormap))
