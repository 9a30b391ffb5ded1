import os
from dataclasses import dataclass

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

def pca(
    frames: npt.ArrayLike,
    n_components: int = 5,
    normalise: str = "none",
    roi: tuple[int, int, int, int] | None = None,
    mask: npt.ArrayLike | None = None,
    threads: int = 0,
) -> PCAResult: ...

class RunError(RuntimeError):
    exit_code: int
    report: dict | None

def run(source: str | os.PathLike[str], **options: object) -> dict: ...
from .zarr_store import to_zarr as to_zarr
