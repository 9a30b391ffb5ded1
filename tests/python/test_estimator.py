import numpy as np
import pytest

import pcaframes

sklearn = pytest.importorskip("sklearn")
from sklearn.decomposition import PCA as SkPCA  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402


def frames_of(rng, dtype, n=16, h=6, w=7):
    """Frames with a few strong directions and noise, every pixel varying."""
    t = np.linspace(0.0, 1.0, n)[:, None, None]
    a = rng.normal(size=(3, h, w))
    base = 2000 + 600 * np.exp(-3 * t) * a[0] + 300 * np.sin(7 * t) * a[1] + 100 * t * a[2]
    x = base + rng.normal(0.0, 20.0, size=(n, h, w))
    return np.round(x).astype(dtype)


def aligned(scores):
    """The signs that turn scikit-learn's components to the engine's rule, from its scores
    [n][m]: the frame weight of largest magnitude of each component positive (scikit-learn's
    own rule changed between versions; 1.2's is this one)."""
    return np.sign(scores[np.argmax(np.abs(scores), axis=0), np.arange(scores.shape[1])])


def relative(a, b):
    return np.max(np.abs(np.asarray(a) - np.asarray(b))) / max(np.max(np.abs(b)), 1e-300)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
@pytest.mark.parametrize("normalise", ["none", "pixel"])
@pytest.mark.parametrize("n_components", [4, 0.9, None])
def test_estimator_equals_scikit_learn(rng, dtype, normalise, n_components):
    X = frames_of(rng, dtype)
    Y = frames_of(rng, dtype, n=5)
    n, h, w = X.shape
    flat, new = X.reshape(n, -1).astype(np.float64), Y.reshape(5, -1).astype(np.float64)
    scaler = None
    if normalise == "pixel":
        scaler = StandardScaler().fit(flat)
        flat, new = scaler.transform(flat), scaler.transform(new)
    sk = SkPCA(n_components, svd_solver="full").fit(flat)
    ours = pcaframes.PCA(n_components, normalise=normalise)
    fitted = ours.fit_transform(X)

    assert ours.n_components_ == sk.n_components_
    assert (ours.n_samples_, ours.n_features_in_) == (n, h * w)
    m = sk.n_components_
    for name in ["explained_variance_", "explained_variance_ratio_", "singular_values_"]:
        # The last of all n components has a zero eigenvalue: compared absolutely.
        np.testing.assert_allclose(getattr(ours, name), getattr(sk, name), rtol=1e-9,
                                   atol=1e-9 * getattr(sk, name)[0], err_msg=name)
    assert ours.noise_variance_ == pytest.approx(sk.noise_variance_, rel=1e-9,
                                                 abs=1e-9 * sk.explained_variance_[0])
    if scaler is None:
        np.testing.assert_allclose(ours.mean_, sk.mean_, rtol=1e-12)
    else:
        np.testing.assert_allclose(ours.mean_, scaler.mean_, rtol=1e-12)
        np.testing.assert_allclose(ours.scale_, scaler.scale_, rtol=1e-9)

    reference = sk.transform(flat)
    signs = aligned(reference)
    real = sk.singular_values_ > 1e-6 * sk.singular_values_[0]  # a null direction has no sign
    flipped = reference * signs
    assert relative(fitted[:, real], flipped[:, real]) < 1e-9
    components = sk.components_ * signs[:, None]
    assert relative(ours.components_[real], components[real]) < 1e-6  # float32 images
    np.testing.assert_array_equal(ours.component_images_, ours.components_.reshape(m, h, w))
    # Frames the fit has not seen, and back: to float32 precision.
    weights = ours.transform(Y)
    assert relative(weights[:, real], (sk.transform(new) * signs)[:, real]) < 1e-5
    rebuilt = ours.inverse_transform(weights[:, :m] * real)
    expected = sk.inverse_transform(sk.transform(new) * real)
    if scaler is not None:
        expected = scaler.inverse_transform(expected)
    assert rebuilt.shape == Y.shape
    assert relative(rebuilt.reshape(5, -1), expected) < 1e-5


@pytest.mark.parametrize("normalise", ["none", "pixel", "frame"])
def test_all_components_rebuild_the_frames(rng, normalise):
    X = frames_of(rng, np.float32, n=9, h=5, w=6)
    e = pcaframes.PCA(None, normalise=normalise).fit(X)
    rebuilt = e.inverse_transform(e.transform(X))
    expected = X.astype(np.float64)
    if normalise == "frame":  # each frame standardised over its pixels
        flat = expected.reshape(9, -1)
        centred = flat - flat.mean(axis=1, keepdims=True)
        expected = (centred / np.sqrt((centred ** 2).mean(axis=1, keepdims=True))).reshape(X.shape)
    assert relative(rebuilt, expected) < 1e-5
    # fit_transform is transform of the fitted frames.
    assert relative(e.transform(X), e.fit_transform(X)) < 1e-5


def test_pixels_left_out_take_no_part(rng):
    X = frames_of(rng, np.uint16, n=10, h=6, w=8)
    mask = np.ones((6, 8), bool)
    mask[2, 3] = False
    e = pcaframes.PCA(3, roi=(1, 1, 6, 4), mask=mask).fit(X)
    left_out = np.ones((6, 8), bool)
    left_out[1:5, 1:7] = False
    left_out[2, 3] = True
    assert np.isnan(e.component_images_[:, left_out]).all()
    assert np.isfinite(e.component_images_[:, ~left_out]).all()
    assert np.isnan(e.mean_image_[left_out]).all()
    changed = X.copy()
    changed[:, left_out] = 7
    np.testing.assert_array_equal(e.transform(changed), e.transform(X))
    rebuilt = e.inverse_transform(e.transform(X))
    assert np.isnan(rebuilt[:, left_out]).all() and np.isfinite(rebuilt[:, ~left_out]).all()
    # The same as scikit-learn on the analysed pixels alone.
    kept = X[:, ~left_out].astype(np.float64)
    sk = SkPCA(3, svd_solver="full").fit(kept)
    np.testing.assert_allclose(e.explained_variance_, sk.explained_variance_, rtol=1e-9)


@pytest.mark.parametrize("value, error, words", [
    (True, TypeError, "not True"),
    (2.5, ValueError, "neither a number of components"),
    (1.0, ValueError, "strictly between 0 and 1"),
    (0.0, ValueError, "strictly between 0 and 1"),
    (-1, ValueError, "cannot be negative"),
    ("mle", TypeError, "not str"),
])
def test_n_components_refused_as_scikit_learn_refuses(rng, value, error, words):
    X = frames_of(rng, np.uint16, n=6, h=3, w=4)
    with pytest.raises(error, match=words):
        pcaframes.pca(X, value)
    with pytest.raises(error, match=words):
        pcaframes.PCA(value).fit(X)


def test_n_components_counts_fractions_and_none_as_scikit_learn(rng):
    X = frames_of(rng, np.uint16, n=12, h=2, w=3)  # fewer pixels than frames
    flat = X.reshape(12, -1).astype(np.float64)
    for value in [None, 0.5, 0.95, 0.999999, np.int64(2)]:
        want = SkPCA(value, svd_solver="full").fit(flat).n_components_
        assert pcaframes.pca(X, value).n_components == want, value
        assert pcaframes.PCA(value).fit(X).n_components_ == want, value
    assert pcaframes.pca(X, None).n_components == 6


def test_estimator_repr_params_and_misuse(rng):
    X = frames_of(rng, np.uint16, n=8, h=4, w=5)
    e = pcaframes.PCA(3, normalise="pixel")
    assert repr(e) == "PCA(n_components=3, normalise='pixel')"
    with pytest.raises(AttributeError, match="not fitted"):
        e.transform(X)
    e.fit(X)
    text = repr(e)
    assert len(text.splitlines()) == 2 and "8 frames of 4 x 5: 3 components" in text
    with pytest.raises(ValueError, match="the frames are 5 x 4, the fit's 4 x 5"):
        e.transform(X.transpose(0, 2, 1))
    with pytest.raises(ValueError, match=r"weights must be \[frames\]\[3\]"):
        e.inverse_transform(np.zeros((2, 4)))
    clone = sklearn.base.clone(e)
    assert clone.get_params() == e.get_params() and not hasattr(clone, "components_")
    assert e.set_params(n_components=2).fit(X).n_components_ == 2
    # A 2-d array is n frames of one row.
    flat = pcaframes.PCA(3).fit(X.reshape(8, -1))
    whole = pcaframes.PCA(3).fit(X)
    np.testing.assert_allclose(flat.explained_variance_, whole.explained_variance_, rtol=1e-12)


def test_result_repr_is_a_few_lines(rng):
    r = pcaframes.pca(frames_of(rng, np.uint16, n=40, h=30, w=20), 6)
    text = repr(r)
    assert len(text) < 400 and len(text.splitlines()) <= 4
    assert "components 6x30x20 float32" in text and "weights 40x6 float64" in text
    assert f"{r.explained_variance_ratio[0]:.4g}" in text and "..." in text
