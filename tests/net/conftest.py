"""Fixtures for the fake-ward suites: `ward` gives a fresh Ward (tests/net/ward.py) that is torn
down after the test, however it ends. Without root or network namespaces the suites skip with
the reason; with NERIN_NET_REQUIRED=1 (CI, which runs as root) they fail instead of skipping."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "fakes")]

from ward import Ward, namespaces_available  # noqa: E402

_available = None


def _check():
    global _available
    if _available is None:
        _available = namespaces_available()
    ok, reason = _available
    if not ok:
        if os.environ.get("NERIN_NET_REQUIRED") == "1":
            pytest.fail(reason)
        pytest.skip(reason)


@pytest.fixture
def netns():
    """Only a check: skips (or fails, see above) where namespaces cannot be made."""
    _check()


@pytest.fixture
def ward(netns):
    with Ward() as w:
        yield w
