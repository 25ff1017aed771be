"""The package's annotations as a user's type checker sees them: a correct script passes
``mypy --strict``, and a misspelled method or a wrong argument type is reported."""
import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")
ROOT = pathlib.Path(__file__).resolve().parents[2]

GOOD = '''
import io

import numpy as np
import numpy.typing as npt

import orlim

x: npt.NDArray[np.float32] = np.zeros((500, 8), np.float32)
index = orlim.Index(x, metric="cosine", random_state=np.random.default_rng(1), r=16)
ids, dist = index.query(x[:3], k=5, beam_l=32, filter=np.arange(100))
labels: npt.NDArray[np.int64] = ids
distances: npt.NDArray[np.float32] = dist
index.add(x[:10] + 1.0, ids=np.arange(1000, 1010))
index.remove([1000, 1001])
index.compact()
size: int = len(index) + index.n + index.dim
buffer = io.BytesIO()
index.save(buffer)
again: orlim.Index = orlim.Index.load(io.BytesIO(buffer.getvalue()))
graph = orlim.kneighbors_graph(x, 5, mode="connectivity")
knn_ids, knn_dists = orlim.umap_precomputed_knn(x, 15)
t = orlim.KNeighborsTransformer(n_neighbors=5, metric="minkowski", p=2, random_state=None)
t.fit(x)
names: list[str] = [row[0] for row in orlim.BUILD_PARAMS]
version: str = orlim.__version__
'''

BAD = {  # name: (line, what mypy says about it)
    "misspelled method": ("orlim.Index(x).qeury(x, k=5)", 'has no attribute "qeury"'),
    "str for an int": ('orlim.Index(x).query(x, k="5")', 'incompatible type "str"'),
    "str for an int in the transformer": ('orlim.KNeighborsTransformer(n_neighbors="5")',
                                          'incompatible type "str"'),
    "unknown keyword of query": ("orlim.Index(x).query(x, 5, beam=8)",
                                 'Unexpected keyword argument "beam"'),
    "result used as the wrong type": ("n: str = len(orlim.Index(x))",
                                      'Incompatible types in assignment'),
    "misspelled function": ("orlim.kneighbour_graph(x, 5)",
                            'has no attribute "kneighbour_graph"'),
}


def mypy(tmp_path, source):
    script = tmp_path / "script.py"
    script.write_text(source)
    env = dict(os.environ)
    if os.environ.get("ORLIM_WHEEL_TEST") != "1":
        # From a source checkout: the package's sources and the native modules' stubs.
        env["MYPYPATH"] = os.pathsep.join([str(ROOT / "python"), str(ROOT / "bindings")])
    # Errors inside the package are not the user's: report only the script's, as mypy does
    # for an installed package.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
         "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, env=env, cwd=tmp_path,
    )


def test_a_correct_script_passes_and_mistakes_are_reported(tmp_path):
    good = mypy(tmp_path, GOOD)
    assert good.returncode == 0, good.stdout + good.stderr
    header = "import numpy as np\nimport orlim\nx = np.zeros((5, 2), np.float32)\n"
    source = header + "\n".join(line for line, _ in BAD.values()) + "\n"
    bad = mypy(tmp_path, source)
    assert bad.returncode == 1
    for i, (name, (_, message)) in enumerate(BAD.items()):
        line = 4 + i
        reported = [r for r in bad.stdout.splitlines() if f"script.py:{line}:" in r]
        assert any(message in r for r in reported), (name, bad.stdout)
