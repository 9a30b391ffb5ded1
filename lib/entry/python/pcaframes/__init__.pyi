import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

class EngineError(ValueError): ...

@dataclass
class PCAResult:
    components: npt.NDArray[np.float32]
    eigenvalues: npt.NDArray[np.float64]
    explained_variance_ratio: npt.NDArray[np.float64]
    weights: npt.NDArray[np.float64]
    mean: npt.NDArray[np.float64]
    pixels_used: int
    @property
    def n_components(self) -> int: ...

Progress = Callable[[str, int, int | None], object] | bool | None

def pca(
    frames: npt.ArrayLike,
    n_components: int | float | None = 5,
    normalise: str = "none",
    roi: tuple[int, int, int, int] | None = None,
    mask: npt.ArrayLike | None = None,
    threads: int = 0,
    progress: Progress = None,
    bad_pixels: str | npt.ArrayLike = "none",
    eigen_solver: str = "dense",
) -> PCAResult: ...

class PCA:
    n_components: int | float | None
    normalise: str
    components_: npt.NDArray[np.float64]
    component_images_: npt.NDArray[np.float64]
    explained_variance_: npt.NDArray[np.float64]
    explained_variance_ratio_: npt.NDArray[np.float64]
    singular_values_: npt.NDArray[np.float64]
    noise_variance_: float
    mean_: npt.NDArray[np.float64]
    mean_image_: npt.NDArray[np.float64]
    scale_: npt.NDArray[np.float64] | None
    n_components_: int
    n_samples_: int
    n_features_in_: int
    result_: PCAResult
    def __init__(
        self,
        n_components: int | float | None = None,
        *,
        normalise: str = "none",
        roi: tuple[int, int, int, int] | None = None,
        mask: npt.ArrayLike | None = None,
        bad_pixels: object = None,
        threads: int = 0,
        progress: Progress = None,
    ) -> None: ...
    def get_params(self, deep: bool = True) -> dict[str, Any]: ...
    def set_params(self, **params: Any) -> PCA: ...
    def fit(self, frames: npt.ArrayLike, y: object = None) -> PCA: ...
    def fit_transform(self, frames: npt.ArrayLike, y: object = None) -> npt.NDArray[np.float64]: ...
    def transform(self, frames: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def inverse_transform(self, weights: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

class RunResult(dict[str, Any]):
    @property
    def report(self) -> dict[str, Any]: ...
    @property
    def eigenvalues(self) -> npt.NDArray[np.float64]: ...
    @property
    def explained_variance_ratio(self) -> npt.NDArray[np.float64]: ...
    @property
    def weights(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def positions(self) -> npt.NDArray[np.int64]: ...
    @property
    def files(self) -> list[Path]: ...
    @property
    def out(self) -> Path | None: ...

class RunError(RuntimeError):
    exit_code: int
    report: dict | None

def run(
    source: str | os.PathLike[str], progress: Progress = None, **options: object
) -> RunResult: ...
from .zarr_store import to_zarr as to_zarr
