import numpy as np
import pytest


def direct_pca(frames, m, normalise="none", kept=None):
    """The definitions, in numpy: per-pixel mean removal, D D^T, eigh, largest first, the
    weight of largest magnitude positive, components E^T D."""
    n = frames.shape[0]
    X = frames.reshape(n, -1).astype(np.float64)
    if kept is not None:
        X = X[:, kept]
    if normalise == "frame":
        mu = X.mean(axis=1, keepdims=True)
        sd = X.std(axis=1, keepdims=True)
        X = np.where(sd > 0, (X - mu) / np.where(sd > 0, sd, 1), 0.0)
    D = X - X.mean(axis=0)
    if normalise == "pixel":
        sd = np.sqrt((D * D).mean(axis=0))
        D = np.where(sd > 0, D / np.where(sd > 0, sd, 1), 0.0)
    values, vectors = np.linalg.eigh(D @ D.T)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    for k in range(n):
        v = vectors[:, k]
        i = np.argmax(np.abs(v))
        if v[i] < 0:
            vectors[:, k] = -v
    E = vectors[:, :m]
    return values, E, E.T @ D


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)
