"""Hypothesis profiles for the properties: `ci`, the default, a few
hundred examples at most for each property, the same on every run; `long`,
for a run by hand (`--hypothesis-profile=long`), many more, at random.
Neither keeps a database of examples, so a run writes nothing into the
tree; no property has a deadline, so a loaded machine never fails a case
on time."""

import os
import tempfile

from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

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
import signal  # noqa: E402

import pytest  # noqa: E402
from release import make_release  # noqa: E402


@pytest.fixture
def stops_at_default():
    kept = {number: signal.getsignal(number) for number in make_release.STOPS}
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    yield
    for number, handler in kept.items():
        signal.signal(number, handler)
