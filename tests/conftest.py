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


# Small CAs and signers made with openssl (tests/small_signed.py), once
# for the session: a folder to copy, never to add to.

import shutil  # noqa: E402

import pytest  # noqa: E402

import small_signed  # noqa: E402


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
