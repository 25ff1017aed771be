"""Every Python block of the README and of the pages under docs/ runs as written: the README's
each in a namespace of its own, a page's in order in one namespace (a page is one walk-through).
A block whose imports are not installed is skipped."""
import importlib.util
import pathlib
import re

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))


def python_blocks(path):
    return re.findall(r"^```python\n(.*?)^```", path.read_text(encoding="utf-8"),
                      flags=re.S | re.M)


BLOCKS = python_blocks(README)


def imported_modules(code):
    return {m.split(".")[0] for m in re.findall(r"^\s*(?:import|from)\s+([\w.]+)", code, re.M)}


def missing_module(code):
    return next((name for name in sorted(imported_modules(code))
                 if importlib.util.find_spec(name) is None), None)


def test_the_readme_and_the_docs_have_python_blocks():
    assert len(BLOCKS) >= 1
    assert sum(len(python_blocks(page)) for page in PAGES) >= 5


def check_dbscan_example(code, namespace):
    if "DBSCAN(" in code:
        # The example's eps must fit its data: the four blobs, little noise.
        labels = namespace["labels"]
        assert len(set(labels) - {-1}) == 4
        assert np.mean(labels == -1) < 0.05


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs(code):
    missing = missing_module(code)
    if missing:
        pytest.skip(f"{missing} is not installed")
    namespace = {"__name__": "readme"}
    exec(compile(code, str(README), "exec"), namespace)
    check_dbscan_example(code, namespace)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("page", PAGES, ids=[p.stem for p in PAGES])
def test_docs_page_runs(page):
    blocks = python_blocks(page)
    namespace = {"__name__": "docs"}
    ran = 0
    try:
        for code in blocks:
            if missing_module(code):
                continue
            exec(compile(code, str(page), "exec"), namespace)
            check_dbscan_example(code, namespace)
            ran += 1
    finally:
        # A page that starts a Dask cluster and fails before its last block must not leave
        # it running as the default client of the tests after it.
        held = [v for v in namespace.values()
                if type(v).__module__.startswith("distributed") and hasattr(v, "close")]
        for value in sorted(held, key=lambda v: type(v).__name__ != "Client"):
            value.close()
    if blocks and not ran:
        pytest.skip("the page's imports are not installed")
