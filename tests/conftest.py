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
