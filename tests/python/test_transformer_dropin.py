"""KNeighborsTransformer where scikit-learn's stands: its default parameters, its
``kneighbors`` and every kind of random_state it takes."""
import numpy as np
import pytest
from sklearn import neighbors as sk_neighbors
from sklearn.base import clone

from orlim import KNeighborsTransformer

RNG = np.random.default_rng(40)
X = RNG.standard_normal((400, 6))
Y = RNG.standard_normal((30, 6)) * 2


def test_scikit_learns_defaults_give_scikit_learns_graph():
    theirs = sk_neighbors.KNeighborsTransformer()
    defaults = {name: value for name, value in theirs.get_params().items()
                if name in ("algorithm", "leaf_size", "metric", "p", "metric_params")}
    assert defaults["metric"] == "minkowski" and defaults["p"] == 2
    ours = KNeighborsTransformer(**defaults)
    for a, b in ((ours.fit_transform(X), theirs.fit_transform(X)),
                 (ours.fit(X).transform(Y), theirs.fit(X).transform(Y))):
        np.testing.assert_array_equal(a.indices, b.indices)
        np.testing.assert_allclose(a.data, b.data, rtol=1e-5, atol=1e-6)
    assert ours.effective_metric_ == "euclidean"
    assert clone(ours).get_params() == ours.get_params()


REFUSED = {
    "manhattan as minkowski": (dict(metric="minkowski", p=1), "p=2"),
    "p in metric_params": (dict(metric="minkowski", metric_params={"p": 3}), "p=3"),
    "weights": (dict(metric_params={"w": [1.0] * 6}), "metric_params"),
    "an exact tree": (dict(algorithm="kd_tree"), "algorithm='kd_tree'"),
    "brute force": (dict(algorithm="brute"), "exact"),
    "leaf size 0": (dict(leaf_size=0), "leaf_size"),
}


@pytest.mark.parametrize("params, message", REFUSED.values(), ids=list(REFUSED))
def test_parameters_that_mean_something_else_are_refused(params, message):
    with pytest.raises(ValueError, match=message):
        KNeighborsTransformer(**params).fit(X)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_kneighbors_answers_as_scikit_learns(metric):
    ours = KNeighborsTransformer(n_neighbors=5, metric=metric).fit(X)
    theirs = sk_neighbors.KNeighborsTransformer(n_neighbors=5, metric=metric).fit(X)
    for args in ((), (Y,), (Y, 7), (None, 3)):
        got_d, got_i = ours.kneighbors(*args)
        want_d, want_i = theirs.kneighbors(*args)
        np.testing.assert_array_equal(got_i, want_i)
        np.testing.assert_allclose(got_d, want_d, rtol=1e-5, atol=1e-6)
        assert got_d.dtype == np.float64 and got_i.dtype == np.int64
    np.testing.assert_array_equal(ours.kneighbors(Y, return_distance=False),
                                  theirs.kneighbors(Y, return_distance=False))
    with pytest.raises(ValueError, match="n_neighbors < n_samples_fit"):
        ours.kneighbors(n_neighbors=400)
    with pytest.raises(ValueError, match="n_samples_fit = 400"):
        ours.kneighbors(Y, n_neighbors=401)


def test_random_state_takes_ints_none_random_states_and_generators():
    x = RNG.standard_normal((3000, 8)).astype(np.float32)
    params = dict(n_neighbors=5, c_max=256, n_jobs=1)

    def graph(random_state):
        return KNeighborsTransformer(random_state=random_state, **params).fit(x)._index._arrays()[2]

    np.testing.assert_array_equal(graph(np.random.default_rng(3)), graph(np.random.default_rng(3)))
    np.testing.assert_array_equal(graph(np.random.RandomState(3)), graph(np.random.RandomState(3)))
    np.testing.assert_array_equal(graph(11), graph(11))
    assert len(graph(None)) > 0
    with pytest.raises(TypeError, match="random_state"):
        graph("3")
