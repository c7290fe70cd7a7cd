"""What the pytest files share: hypothesis's profiles for the properties,
signals at their defaults for a test of release's main in process, and
small CAs made once for the session.

The profiles: `ci`, the default, a few hundred examples at most for each
property, the same on every run; `long`, for a run by hand
(`--hypothesis-profile=long`), many more, at random.  Neither keeps a
database of examples, so a run writes nothing into the tree; no property
has a deadline, so a loaded machine never fails a case on time."""

import os
import shutil
import signal
import tempfile

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

import small_signed
from release import make_release

# Hypothesis keeps caches of its own (Unicode's tables) in its home,
# which would otherwise be .hypothesis/ in the tree.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), f"hypothesis-{os.getuid()}"))

settings.register_profile("ci", derandomize=True, max_examples=150, deadline=None,
                          database=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("long", max_examples=20000, deadline=None, database=None,
                          print_blob=True, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("ci")


# Signals for the tests that run release's main in process: SIGINT,
# SIGTERM and SIGHUP at their defaults during the test, as in a shell, so
# that main takes them (a worker of pytest -n may have one ignored, which
# main would keep so); pytest's own handlers put back after it.
@pytest.fixture
def stops_at_default():
    kept = {number: signal.getsignal(number) for number in make_release.STOPS}
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    yield
    for number, handler in kept.items():
        signal.signal(number, handler)


# Small CAs and signers made with openssl (tests/small_signed.py), once
# for the session: a folder to copy, never to add to.

@pytest.fixture(scope="session")
def small_cas(tmp_path_factory):
    """A folder of two CAs, `ca` and `other`, and `signer` (for
    codeSigning, issued by `ca`)."""
    folder = tmp_path_factory.mktemp("small_cas")
    small_signed.make_ca(folder, "ca")
    small_signed.make_ca(folder, "other")
    small_signed.make_signer(folder, "signer", "ca", "codeSigning")
    return folder


@pytest.fixture(scope="module")
def cas_copy(small_cas, tmp_path_factory):
    """A copy of small_cas of the module's own, for it to add to."""
    folder = tmp_path_factory.mktemp("cas") / "cas"
    shutil.copytree(small_cas, folder)
    return str(folder)


def pytest_collection_modifyitems(items):
    """The properties (tests/test_properties_*.py) are marked `property`,
    so that `-m property` runs them alone and `-m "not property"` the
    rules."""
    for item in items:
        if item.path.name.startswith("test_properties_"):
            item.add_marker("property")
