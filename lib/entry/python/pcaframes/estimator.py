"""``pcaframes.PCA``: the engine's analysis as a scikit-learn style estimator."""

from __future__ import annotations

import numpy as np

__all__ = ["PCA"]

# Frames handled at once by transform and inverse_transform, so that their float64 copies
# stay near this many bytes whatever the number of frames.
_CHUNK_BYTES = 64 << 20


def _count(k: int, noun: str) -> str:
    return f"{k} {noun}" if k == 1 else f"{k} {noun}s"


def _chunks(n: int, per_frame: int):
    step = max(1, _CHUNK_BYTES // max(1, per_frame * 8))
    for start in range(0, n, step):
        yield slice(start, min(n, start + step))


class PCA:
    """Principal components of frame stacks with scikit-learn's conventions.

    The frames are the samples and their pixels the features: ``fit(frames)`` with frames
    [n][H][W] is scikit-learn's ``PCA(svd_solver='full').fit(frames.reshape(n, H * W))``,
    computed by the same engine as :func:`pcaframes.pca` (which stays the one-call form).
    A 2-d array [n][P] is taken as n frames of 1 x P pixels.

    Args:
        n_components: an int (that many components, at most the number of frames), a float
            in (0, 1) (the fewest components whose explained variance ratios add up to more
            than it, as scikit-learn chooses them) or None (min(n, pixels analysed)).
            ``True`` and numbers that are neither whole nor in (0, 1) are refused.
        normalise: ``"none"`` (scikit-learn's centring), ``"pixel"`` (each pixel also divided
            by its standard deviation over the frames, divided by n: scikit-learn's PCA after
            ``StandardScaler``) or ``"frame"`` (each frame first standardised over its
            pixels), as for :func:`pcaframes.pca`.
        roi, mask, bad_pixels, threads: as for :func:`pcaframes.pca`; pixels left out are
            NaN in ``components_``, ``mean_`` and rebuilt frames, and take no part in
            ``transform``.
        progress: as for :func:`pcaframes.pca`, used by ``fit``.

    Attributes after ``fit`` (m = ``n_components_``, P = H * W):
        components_: float64 [m][P], unit vectors in pixel space, as scikit-learn's: the
            engine's float32 component images divided by the singular values, so to float32
            precision. Sign: the frame weight of largest magnitude of each component is
            positive (scikit-learn 1.2's rule for the full solver). A component of
            numerically zero variance (eigenvalue at most n_max x epsilon x the largest,
            with n_max the larger of n and P) is a row of zeros.
        component_images_: float64 [m][H][W], ``components_`` as images.
        explained_variance_: float64 [m], eigenvalue / (n - 1), as scikit-learn's.
        explained_variance_ratio_: float64 [m], the share of the total variance.
        singular_values_: float64 [m], the square roots of the eigenvalues.
        noise_variance_: float64, the mean of the remaining explained variances, as
            scikit-learn's (0 when none remain).
        mean_: float64 [P], each pixel's mean over the frames (NaN where left out);
            ``mean_image_`` the same as [H][W].
        scale_: float64 [P] or None: each pixel's standard deviation with ``"pixel"``.
        n_components_, n_samples_, n_features_in_: m, n and P.
        result_: the :class:`pcaframes.PCAResult` of the fit (all n eigenvalues, the engine's
            component images and frame weights).

    ``fit_transform`` gives the weights times the singular values in double precision
    (scikit-learn's U * S); ``transform`` of other frames and ``inverse_transform`` use the
    float32 components, so they agree with scikit-learn to float32 precision. With
    ``"frame"``, ``transform`` standardises each new frame over its own pixels first and
    ``inverse_transform`` gives frames in those standardised units (a frame's own level and
    contrast are not kept in its weights).
    """

    def __init__(self, n_components=None, *, normalise: str = "none", roi=None, mask=None,
                 bad_pixels=None, threads: int = 0, progress=None):
        self.n_components = n_components
        self.normalise = normalise
        self.roi = roi
        self.mask = mask
        self.bad_pixels = bad_pixels
        self.threads = threads
        self.progress = progress

    _PARAMS = ("n_components", "normalise", "roi", "mask", "bad_pixels", "threads", "progress")

    def get_params(self, deep: bool = True) -> dict:
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params):
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError(f"PCA has no parameter {name!r}")
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        shown = [f"{k}={v!r}" for k, v in self.get_params().items()
                 if k != "mask" and v is not None and not (k == "normalise" and v == "none")
                 and not (k == "threads" and v == 0)]
        if self.mask is not None:
            shown.append("mask=<%s>" % "x".join(str(s) for s in np.shape(self.mask)))
        head = f"PCA({', '.join(shown)})"
        if not hasattr(self, "n_components_"):
            return head
        ratios = ", ".join(f"{v:.4g}" for v in self.explained_variance_ratio_[:4])
        more = ", ..." if self.n_components_ > 4 else ""
        H, W = self.image_shape_
        return (f"{head}\n  fitted on {_count(self.n_samples_, 'frame')} of {H} x {W}: "
                f"{_count(self.n_components_, 'component')}, "
                f"explained_variance_ratio_ [{ratios}{more}]")

    # -- fitting ----------------------------------------------------------------------------

    @staticmethod
    def _as_frames(frames) -> np.ndarray:
        if not isinstance(frames, np.ndarray):
            frames = np.asarray(frames)
        if frames.ndim == 2:
            frames = frames.reshape(frames.shape[0], 1, frames.shape[1])
        return frames

    def fit(self, frames, y=None):
        """Fits the components to frames [n][H][W] (or [n][P]); returns self."""
        self._fit(frames)
        return self

    def fit_transform(self, frames, y=None) -> np.ndarray:
        """Fits, and returns the frames' weights [n][m] in scikit-learn's scale (U * S)."""
        r = self._fit(frames)
        return r.weights * self.singular_values_

    def _fit(self, frames):
        from . import pca

        frames = self._as_frames(frames)
        r = pca(frames, n_components=self.n_components, normalise=self.normalise, roi=self.roi,
                mask=self.mask, threads=self.threads, progress=self.progress,
                **({} if self.bad_pixels is None else {"bad_pixels": self.bad_pixels}))
        n, m = r.weights.shape
        H, W = r.mean.shape
        values = np.clip(r.eigenvalues, 0.0, None)
        lead = values[:m]
        denominator = max(n - 1, 1)
        singular = np.sqrt(lead)
        with np.errstate(divide="ignore", invalid="ignore"):
            unit = r.components.reshape(m, H * W).astype(np.float64) / singular[:, None]
        # Components of numerically zero variance have no direction to scale: zero rows.
        zero = lead <= (values[0] if values.size else 0.0) * max(n, H * W) * np.finfo(float).eps
        unit[zero, :] = 0.0
        unit[np.isnan(r.components.reshape(m, H * W))] = np.nan
        self.result_ = r
        self.image_shape_ = (H, W)
        self.n_samples_ = n
        self.n_features_in_ = H * W
        self.n_components_ = m
        self.components_ = unit
        self.component_images_ = unit.reshape(m, H, W)
        self.explained_variance_ = lead / denominator
        self.explained_variance_ratio_ = r.explained_variance_ratio
        self.singular_values_ = singular
        rest = values[m:min(n, r.pixels_used)]
        self.noise_variance_ = float(rest.mean() / denominator) if rest.size else 0.0
        self.mean_ = r.mean.reshape(H * W)
        self.mean_image_ = r.mean
        self._kept = np.flatnonzero(np.isfinite(self.mean_))
        self.scale_ = None
        self._standard_mean = None
        if self.normalise == "pixel":
            self.scale_ = self._pixel_scale(frames)
        elif self.normalise == "frame":
            self._standard_mean = self._standardised_mean(frames)
        return r

    def _rows(self, frames, part):
        # Frames of the slice as float64 rows of the analysed pixels.
        block = frames[part]
        return block.reshape(block.shape[0], -1)[:, self._kept].astype(np.float64)

    def _pixel_scale(self, frames) -> np.ndarray:
        # Each pixel's standard deviation over the frames, divided by n, about the mean.
        mean = self.mean_[self._kept]
        squares = np.zeros(self._kept.size)
        for part in _chunks(frames.shape[0], self._kept.size):
            d = self._rows(frames, part) - mean
            squares += np.einsum("ij,ij->j", d, d)
        scale = np.full(self.n_features_in_, np.nan)
        scale[self._kept] = np.sqrt(squares / frames.shape[0])
        return scale

    def _standardise(self, rows: np.ndarray) -> np.ndarray:
        mu = rows.mean(axis=1, keepdims=True)
        d = rows - mu
        sd = np.sqrt((d * d).mean(axis=1, keepdims=True))
        return np.where(sd > 0, d / np.where(sd > 0, sd, 1.0), 0.0)

    def _standardised_mean(self, frames) -> np.ndarray:
        total = np.zeros(self._kept.size)
        for part in _chunks(frames.shape[0], self._kept.size):
            total += self._standardise(self._rows(frames, part)).sum(axis=0)
        return total / frames.shape[0]

    # -- using the fit ----------------------------------------------------------------------

    def _check_fitted(self):
        if not hasattr(self, "components_"):
            raise AttributeError("this PCA is not fitted yet: call fit(frames) first")

    def _centred(self, rows: np.ndarray) -> np.ndarray:
        if self.normalise == "frame":
            return self._standardise(rows) - self._standard_mean
        d = rows - self.mean_[self._kept]
        if self.normalise == "pixel":
            s = self.scale_[self._kept]
            d = np.where(s > 0, d / np.where(s > 0, s, 1.0), 0.0)
        return d

    def transform(self, frames) -> np.ndarray:
        """The weights [n'][m] of frames [n'][H][W] (or [n'][P]): the frames centred by the
        fitted mean (and normalised as fitted), times ``components_.T``."""
        self._check_fitted()
        frames = self._as_frames(frames)
        if tuple(frames.shape[1:]) != self.image_shape_:
            raise ValueError(f"the frames are {frames.shape[1]} x {frames.shape[2]}, the fit's "
                             f"{self.image_shape_[0]} x {self.image_shape_[1]}")
        basis = self.components_[:, self._kept].T
        out = np.empty((frames.shape[0], self.n_components_))
        for part in _chunks(frames.shape[0], self._kept.size):
            out[part] = self._centred(self._rows(frames, part)) @ basis
        return out

    def inverse_transform(self, weights) -> np.ndarray:
        """Frames [n'][H][W] rebuilt from weights [n'][m]: ``weights @ components_`` plus the
        mean, in the samples' units (times ``scale_`` first with ``"pixel"``; in standardised
        units with ``"frame"``). Pixels left out are NaN."""
        self._check_fitted()
        weights = np.asarray(weights, dtype=np.float64)
        if weights.ndim != 2 or weights.shape[1] != self.n_components_:
            raise ValueError(f"weights must be [frames][{self.n_components_}], "
                             f"not of shape {weights.shape}")
        basis = self.components_[:, self._kept]
        H, W = self.image_shape_
        out = np.full((weights.shape[0], H * W), np.nan)
        for part in _chunks(weights.shape[0], self._kept.size):
            rows = weights[part] @ basis
            if self.normalise == "frame":
                rows += self._standard_mean
            else:
                if self.normalise == "pixel":
                    rows *= self.scale_[self._kept]
                rows += self.mean_[self._kept]
            out[part, self._kept] = rows
        return out.reshape(weights.shape[0], H, W)
