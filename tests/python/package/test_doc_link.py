"""The documentation link of scikit-learn's notebook HTML repr: every estimator points at its own
section of README.md, and that section exists."""

import pathlib
import re

import pytest
from sklearn.utils import estimator_html_repr

import dorquin
from dorquin import _base

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"

ESTIMATORS = [getattr(dorquin, name) for name in dorquin.__all__ if name != "__version__"]


def _github_anchor(heading):
    """The anchor GitHub gives a Markdown heading: lower case, punctuation other than '-' and '_'
    dropped, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def _readme_anchors():
    anchors = set()
    in_code = False
    for line in README.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and (match := re.match(r"#{1,6} (.+)", line)):
            anchors.add(_github_anchor(match[1]))
    return anchors


def test_every_estimator_has_an_anchor():
    assert sorted(_base.DOC_ANCHORS) == sorted(cls.__name__ for cls in ESTIMATORS)


@pytest.mark.parametrize("cls", ESTIMATORS, ids=lambda cls: cls.__name__)
def test_doc_link_is_the_readme_section_of_the_estimator(cls):
    anchor = _base.DOC_ANCHORS[cls.__name__]
    link = cls()._get_doc_link()
    assert link == f"{_base.DOCS_URL}#{anchor}"
    assert anchor in _readme_anchors()
    # The notebook repr shows it.
    assert f'href="{link}"' in estimator_html_repr(cls())


def test_fallback_and_dask_anchors_are_readme_sections():
    assert {"the-estimators", _base.DASK_DOC_ANCHOR} <= _readme_anchors()


def test_dask_estimators_link_to_the_dask_section():
    dqd = pytest.importorskip("dorquin.dask")
    for name in dqd.__all__:
        assert getattr(dqd, name)()._get_doc_link() == f"{_base.DOCS_URL}#{_base.DASK_DOC_ANCHOR}"


def test_subclass_outside_dorquin_has_no_link():
    # scikit-learn's rule: only classes of the documented package get its link.
    class Mine(dorquin.Ridge):
        pass

    assert Mine()._get_doc_link() == ""
