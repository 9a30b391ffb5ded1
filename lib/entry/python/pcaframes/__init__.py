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

``PCA`` is the same analysis as a scikit-learn style estimator (``fit``, ``transform``,
``inverse_transform``, ``components_``, ``explained_variance_``, ...); ``run`` runs the
pcaframes tool's whole job on a folder of frames; ``python3 -m pcaframes ARGS`` is the tool.
``pcaframes.dask`` is imported (and Dask with it) when first used.
"""

from __future__ import annotations

import numbers
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import _pcaframes
from .zarr_store import to_zarr  # noqa: F401  (stacks into chunked stores for Dask)

__all__ = ["PCA", "PCAResult", "pca", "run", "RunResult", "RunError", "EngineError"]

EngineError = _pcaframes.EngineError


def __getattr__(name: str):
    # pcaframes.dask on first use, so that importing pcaframes never imports Dask.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _count(k: int, noun: str) -> str:
    return f"{k} {noun}" if k == 1 else f"{k} {noun}s"


def _shape_text(a) -> str:
    return "x".join(str(s) for s in a.shape) + f" {a.dtype}"


@dataclass(repr=False)
class PCAResult:
    """The result of :func:`pca`.

    Attributes:
        components: float32 [m][H][W], component k = sum over frames j of
            ``weights[j, k]`` times mean-free frame j (NaN at pixels left out by roi/mask).
        eigenvalues: float64 [n], all eigenvalues of the frame-by-frame covariance, largest
            first (scikit-learn's ``explained_variance_`` times n - 1); [m], the leading
            ones only, when ``eigen_solver`` took the Krylov solver.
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

    def __repr__(self) -> str:
        ratios = ", ".join(f"{v:.4g}" for v in self.explained_variance_ratio[:4])
        more = ", ..." if self.explained_variance_ratio.size > 4 else ""
        n = self.weights.shape[0]
        return (f"PCAResult({_count(self.n_components, 'component')} of {_count(n, 'frame')}, "
                f"{_count(self.pixels_used, 'pixel')} used;\n"
                f"  explained_variance_ratio [{ratios}{more}];\n"
                f"  components {_shape_text(self.components)}, weights "
                f"{_shape_text(self.weights)}, eigenvalues {_shape_text(self.eigenvalues)}, "
                f"mean {_shape_text(self.mean)})")


def _ratio(eigenvalues: np.ndarray, m: int, total=None) -> np.ndarray:
    if total is None:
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
        explained_variance_ratio=_ratio(raw["eigenvalues"], m, raw.get("eigenvalue_sum")),
        weights=raw["weights"],
        mean=raw["mean"],
        pixels_used=int(raw.get("pixels_used", raw["mean"].size)),
    )


def _components_rule(n_components):
    """n_components checked as scikit-learn has it: None (all), an int >= 0 (that many) or a
    float in (0, 1) (a fraction of the variance). Returns None, an int or a float."""
    if n_components is None:
        return None
    if isinstance(n_components, (bool, np.bool_)):
        raise TypeError("n_components must be an int, a fraction in (0, 1) or None, "
                        f"not {n_components!r}")
    if isinstance(n_components, numbers.Integral):
        if int(n_components) < 0:
            raise ValueError(f"n_components cannot be negative, it is {int(n_components)}")
        return int(n_components)
    if isinstance(n_components, numbers.Real):
        f = float(n_components)
        if 0.0 < f < 1.0:
            return f
        raise ValueError(
            f"n_components={n_components!r} is neither a number of components (an int) nor "
            "a fraction of the variance to keep (a float strictly between 0 and 1)")
    raise TypeError("n_components must be an int, a fraction in (0, 1) or None, "
                    f"not {type(n_components).__name__}")


def _count_for_fraction(eigenvalues: np.ndarray, fraction: float, most: int) -> int:
    # The fewest leading components whose shares add up to more than the fraction, as
    # scikit-learn counts them.
    ratios = _ratio(eigenvalues, eigenvalues.size)
    k = int(np.searchsorted(np.cumsum(ratios), fraction, side="right")) + 1
    return max(0, min(k, most))


def _pixels_selected(height: int, width: int, roi, mask) -> int:
    x, y, w, h = roi if roi is not None else (0, 0, width, height)
    x, y = min(x, width), min(y, height)
    w, h = min(w, width - x), min(h, height - y)
    if mask is None or mask.shape != (height, width):
        return w * h
    return int(np.count_nonzero(mask[y:y + h, x:x + w]))


def _memory_bound() -> int | None:
    """The most memory this process could ever hold: physical memory and swap, or the
    address-space limit when that is lower; None when unknown."""
    bound = None
    try:
        bound = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("SwapTotal:"):
                    bound += int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY and (bound is None or soft < bound):
            bound = soft
    except (ImportError, OSError, ValueError):
        pass
    return bound


def _bytes_text(n: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"):
        if n < 1024 or unit == "EiB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024
    return ""


def _check_outputs_fit(frames: int, height: int, width: int, components: int) -> None:
    """MemoryError before any work when the outputs alone can never be held: the component
    images (float32), the mean image and the weights (float64), the covariance of the smaller
    side."""
    pixels = height * width
    side = min(frames, pixels)
    needed = pixels * (4 * components + 8) + frames * (components + 1) * 8 + side * side * 8
    bound = _memory_bound()
    if bound is not None and needed > bound:
        raise MemoryError(
            f"{frames} frames of {height} x {width} with {components} components need "
            f"{_bytes_text(needed)} for their results alone, more than this process can ever "
            f"have ({_bytes_text(bound)}): analyse a region (roi=) or fewer components")


class _TextBar:
    """progress=True without tqdm: one line per stage on standard error, rewritten."""

    def __init__(self):
        self.stage = None

    def __call__(self, stage, done, total):
        import sys

        end = "\n" if total is not None and done >= total else ""
        of = f" of {total}" if total is not None else ""
        sys.stderr.write(f"\r{stage}: {done}{of}{end}")
        sys.stderr.flush()
        self.stage = stage

    def close(self):
        import sys

        if self.stage is not None:
            sys.stderr.write("\n")


class _TqdmBars:
    """progress=True with tqdm: one bar per stage."""

    def __init__(self, tqdm):
        self.tqdm = tqdm
        self.stage = None
        self.bar = None

    def __call__(self, stage, done, total):
        if stage != self.stage:
            self.close()
            self.bar = self.tqdm(total=total, desc=stage, leave=True)
            self.stage = stage
        self.bar.n = done
        self.bar.refresh()

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _progress_of(progress):
    """The callable progress(stage, done, total) for progress=; None for none."""
    if progress is None or progress is False:
        return None
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return _TextBar()
        return _TqdmBars(tqdm)
    if not callable(progress):
        raise TypeError("progress must be a callable(stage, done, total), True or None")
    return progress


def _close(progress) -> None:
    close = getattr(progress, "close", None)
    if close is not None and isinstance(progress, (_TextBar, _TqdmBars)):
        close()


def pca(frames, n_components=5, normalise: str = "none", roi=None, mask=None,
        threads: int = 0, progress=None, bad_pixels="none",
        eigen_solver: str = "dense") -> PCAResult:
    """Principal components of a stack of frames.

    Args:
        frames: numpy array [n][H][W] of uint8, uint16, int16, int32, uint32, float32 or
            float64. Any strides: the samples are read where they lie, nothing is copied
            (except an array in foreign byte order, converted once). Without normalisation
            uint8, uint16 and int16 (offset by 32768) are summed exactly in integers; the
            others, and every normalisation, in double.
        n_components: how many components to make, as scikit-learn has it: an int (at
            most n), a float in (0, 1) (the fewest components whose shares of the variance
            add up to more than it; the frames are then analysed twice, once for the
            eigenvalues), or None (all: min(n, pixels analysed)). ``True`` and numbers that
            are neither whole nor in (0, 1) are refused.
        normalise: ``"none"`` removes each pixel's mean over the frames; ``"pixel"`` also
            divides each pixel's series by its standard deviation over the frames (divided
            by n; pixels that never change give 0); ``"frame"`` first standardises each
            frame over its pixels, then removes the pixel means.
        roi: ``(x, y, width, height)``: analyse only these pixels.
        mask: array [H][W]; pixels where it is 0 (False) are left out.
        threads: threads to use; 0 for all the machine has.
        progress: None; a callable ``progress(stage, done, total)`` called at each block of
            the engine's work (stage ``"blocks"``, total None: the count of blocks done);
            or True for a bar (tqdm's when it is installed, else a line on standard error).
            What it raises stops the run and is raised.
        bad_pixels: hot and noisy pixels, whose variance over the frames stands far out of
            their neighbours' (the rule of the tool's ``--bad-pixels``, in the README):
            ``"none"`` looks for none; ``"warn"`` finds them and warns (``RuntimeWarning``)
            with how many, where, and which components hold half or more of their energy
            in them; ``"mask"`` also leaves them out, as if masked; an array [H][W] leaves
            out the pixels where it is true.
        eigen_solver: where the frames outnumber the pixels analysed, the solver of the
            leading eigenvectors (scikit-learn's ``svd_solver``, but every choice is exact to
            rounding): ``"dense"`` reduces the covariance of the pixels to tridiagonal form
            and gives all eigenvalues; ``"krylov"`` grows a block Krylov basis from fixed
            start vectors until the residuals are at the dense solver's rounding level, and
            gives only the ``n_components`` leading eigenvalues (``explained_variance_ratio``
            then from the covariance's trace, which is the sum of all); it takes the dense
            solver where it does not converge within a third of the pixels, where two of the
            wanted eigenvalues or the last and the next are within 1e-8 of the largest, and
            for a fraction of the variance; ``"auto"`` takes ``"krylov"`` from 1024 pixels
            when at most one in 16 of them is wanted. The same bits on every run for any
            ``threads``; elsewhere (more pixels than frames) the choice changes nothing.

    Returns:
        A :class:`PCAResult`.

    Raises:
        TypeError: another dtype (int8, 64-bit integers, complex, ...), or an n_components
            that is not a number.
        ValueError: a wrong shape, an empty stack, a roi outside the frames, a mask of
            another size or one that leaves no pixel, an n_components refused as above.
        MemoryError: the memory for the run cannot be had; at once, before any work, when
            the results alone could never be held (say a stride-0 view of 2**60 pixels).
        RuntimeError: the eigen decomposition failed (the BLAS and LAPACK libraries cannot
            be opened).
        KeyboardInterrupt: Ctrl-C, which stops the run at its next block of work.

    A pixel with a NaN or infinite sample in any frame is left out as if masked (a
    ``RuntimeWarning`` says how many and names the first); the components and the mean are
    NaN there. A stack where no pixel is finite in every frame raises ``ValueError``.

    The interpreter lock is released while the engine works. The frames are read where they
    lie: a memory-mapped file (``numpy.memmap``) truncated by another program during the call
    ends the interpreter with SIGBUS, as reading the vanished pages from numpy itself would.
    """
    if not isinstance(frames, np.ndarray):
        frames = np.asarray(frames)
    rule = _components_rule(n_components)
    if roi is not None:
        roi = tuple(int(v) for v in roi)
        if len(roi) != 4 or min(roi) < 0:
            raise ValueError("roi must be (x, y, width, height) of non-negative integers")
    if mask is not None:
        mask = np.asarray(mask)
    bad = None
    mode = bad_pixels if isinstance(bad_pixels, str) else "array"
    if mode == "array":
        bad = np.asarray(bad_pixels).astype(bool)
        if frames.ndim == 3 and bad.shape != frames.shape[1:]:
            raise ValueError(f"bad_pixels must be an array of the frames' size "
                             f"{frames.shape[1:]}, not {bad.shape}")
    elif mode not in ("none", "warn", "mask"):
        raise ValueError(
            f"bad_pixels must be 'none', 'warn', 'mask' or an array, not {bad_pixels!r}")
    elif mode != "none":
        bad = _find_bad_pixels(frames, roi, mask)
    if bad is not None and mode in ("mask", "array"):
        mask = ~bad if mask is None else (mask.astype(bool) & ~bad)
    normalise = str(normalise)
    threads = int(threads)
    eigen_solver = str(eigen_solver)
    if eigen_solver not in ("dense", "krylov", "auto"):
        raise ValueError(
            f"eigen_solver must be 'dense', 'krylov' or 'auto', not {eigen_solver!r}")
    told = _progress_of(progress)
    ticks = [0]

    def tick():
        ticks[0] += 1
        told("blocks", ticks[0], None)

    def engine(m: int) -> PCAResult:
        if frames.ndim == 3:
            _check_outputs_fit(*(int(s) for s in frames.shape), m)
        return _result(_pcaframes.pca(frames, m, normalise, roi, mask, threads,
                                      tick if told is not None else None,
                                      eigen_solver if isinstance(rule, int) else "dense"))

    def chosen() -> PCAResult:
        if isinstance(rule, int):
            return engine(rule)
        n = int(frames.shape[0]) if frames.ndim == 3 else 0
        most = n
        if frames.ndim == 3:
            most = min(n, _pixels_selected(int(frames.shape[1]), int(frames.shape[2]), roi, mask))
        if rule is None:
            return engine(most)
        values = engine(0).eigenvalues
        return engine(_count_for_fraction(values, rule, most))

    try:
        result = chosen()
    finally:
        _close(told)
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


from .estimator import PCA  # noqa: E402  (the estimator calls pca above)


class RunError(RuntimeError):
    """A run of :func:`run` that wrote nothing or failed to write; ``report`` holds its report
    (a dict, or None) and ``exit_code`` the tool's status."""

    def __init__(self, message: str, exit_code: int, report):
        super().__init__(message)
        self.exit_code = exit_code
        self.report = report


# How the engine's name for a failed job (pcaframes::failure_of) is raised: the message,
# the exit code and the report (a dict, or None) given.
_RUN_FAILURES = {
    "refused": lambda message, code, report: ValueError(
        message or "pcaframes refused the arguments"),
    "out of memory": lambda message, code, report: MemoryError(message),
    "failed": lambda message, code, report: RunError(message or "the run failed", code, report),
}


class RunResult(dict):
    """What :func:`run` gives: the tool's JSON report (this dict itself, as before) and the
    arrays it computed, as attributes; the component images are where ``files`` says.

    Attributes:
        eigenvalues: float64 [n], all eigenvalues, largest first.
        explained_variance_ratio: float64 [m], the written components' shares of the variance.
        weights: float64 [n][m] or None: the frame weights (unit eigenvectors) of the
            components, as :func:`pca` gives them.
        positions: int64 [n], the positions of the frames used.
        files: the paths of the files the run wrote (component images, weights.csv, ...).
        out: the folder they went to (None when the run wrote nothing).
        report: the report as a plain dict.
    """

    @property
    def report(self) -> dict:
        return dict(self)

    @property
    def eigenvalues(self) -> np.ndarray:
        return np.asarray(self.get("eigenvalues") or [], dtype=np.float64)

    @property
    def explained_variance_ratio(self) -> np.ndarray:
        return np.asarray([o.get("variance_share", np.nan) for o in self.get("outputs") or []],
                          dtype=np.float64)

    @property
    def weights(self):
        columns = self.get("eigenvectors")
        if not columns:
            return None
        return np.ascontiguousarray(np.asarray(columns, dtype=np.float64).T)

    @property
    def positions(self) -> np.ndarray:
        return np.asarray((self.get("selection") or {}).get("positions") or [], dtype=np.int64)

    @property
    def files(self) -> list:
        return [Path(f["path"]) for f in self.get("files") or [] if f.get("written")]

    @property
    def out(self):
        folder = self.get("output_folder")
        return Path(folder) if folder and self.files else None

    def __repr__(self) -> str:
        ratios = ", ".join(f"{v:.4g}" for v in self.explained_variance_ratio[:4])
        more = ", ..." if self.explained_variance_ratio.size > 4 else ""
        written = len(self.get("outputs") or [])
        return (f"RunResult(exit code {self.get('exit_code')}: "
                f"{_count(self.positions.size, 'frame')}, {_count(written, 'component')}, "
                f"{_count(len(self.files), 'file')} written to {self.out};\n"
                f"  explained_variance_ratio [{ratios}{more}]; "
                f"the report's {len(self)} keys in the dict, arrays as attributes)")

    def _repr_pretty_(self, p, cycle):
        p.text(repr(self))


def _positions_text(value) -> str:
    """--frames text of a range, a list of positions or a text as the tool takes it."""
    if isinstance(value, str):
        return value
    try:
        items = list(value)
    except TypeError:
        raise TypeError("frames must be a range, a list of positions or a text such as "
                        f"'0-99,120', not {type(value).__name__}") from None
    for p in items:
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Integral) or p < 0:
            raise ValueError(f"frames lists positions (integers from 0), not {p!r}")
    items = [int(p) for p in items]
    if not items:
        raise ValueError("frames names no position")
    parts = []
    i = 0
    while i < len(items):
        j = i
        while j + 1 < len(items) and items[j + 1] == items[j] + 1:
            j += 1
        parts.append(str(items[i]) if j == i else f"{items[i]}-{items[j]}")
        i = j + 1
    return ",".join(parts)


def _option(name: str, value):
    """One keyword as the job's option: its name and value, none for a flag."""
    if value is True:
        return [(name, None)]
    if value is False or value is None:
        return []
    if name == "frames":
        value = _positions_text(value)
    elif isinstance(value, (list, tuple)):
        value = ",".join(str(v) for v in value)
    return [(name, os.fspath(value) if isinstance(value, os.PathLike) else str(value))]


def run(source, progress=None, **options) -> RunResult:
    """Runs the pcaframes tool's whole job on a folder of frames (or a multi-page TIFF file):
    its readers, selection, checks and outputs, exactly as ``pcaframes --OPTIONS SOURCE``
    would, and returns its JSON report with the arrays it computed (a :class:`RunResult`).

    ``source`` is always the source, whatever it is named: a folder called ``--help`` is a
    folder. Every keyword is one of the tool's options (``pcaframes --help``), underscores
    for hyphens: a value is passed on as text, ``True`` gives the bare flag, ``False`` or
    ``None`` leaves it out; ``frames`` also takes a range or a list of positions
    (``frames=range(100, 300)``), ``roi`` a tuple. ``progress`` is a callable
    ``progress(stage, done, total)`` told each frame read (stage ``"frames read"``) and each
    component written (``"components written"``), or True for a bar (tqdm's when installed).
    For example::

        r = pcaframes.run("frames", frames=range(11, 16), out="pcs", format="tiff-float",
                          stretch="percentile:1", plot=True)
        r.eigenvalues, r.weights, r.files

    Raises:
        ValueError: arguments the tool refuses (its message), or a source that is not a
            readable folder.
        MemoryError: the run ran out of memory.
        RunError: the run wrote nothing or a write failed (``.report`` has the details).
        KeyboardInterrupt: Ctrl-C, which stops the run at the next frame read or component
            written.

    The interpreter lock is released while the run works.
    """
    given = []
    for name, value in options.items():
        given += _option(name, value)
    told = _progress_of(progress)
    try:
        code, failure, message, report = _pcaframes.run_job(os.fspath(source), given, told)
    finally:
        _close(told)
    if failure:
        raise _RUN_FAILURES[failure](message, code, report)
    return RunResult(report)

from .methods import HOSResult, PPTResult, TSRResult, colour_levels, hos, ppt, tsr  # noqa: E402,F401
