"""The .buildinfo: what buildinfo.write records (made-up files, packages,
epoch and signer; the machine's own facts stood in for) parse reads back,
and any text, or a record with bytes of it changed, gives a Record or one
line of BadInput, never another exception."""

import contextlib
import hashlib
import os
import string
import tempfile
import types
from unittest import mock

from hypothesis import given, strategies as st

from release import buildinfo
from release import signatures
from release.errors import BadInput
from property_helpers import assert_one_line

ALNUM = string.ascii_letters + string.digits


def word(alphabet, min_size=0, max_size=None):
    return st.lists(st.sampled_from(alphabet), min_size=min_size, max_size=max_size).map("".join)


file_names = st.builds(lambda first, rest: first + rest, st.sampled_from(ALNUM),
                       word(ALNUM + "._+-", max_size=30)).filter(
    lambda name: not name.endswith(".buildinfo"))
packages = st.builds(lambda first, rest: first + rest, st.sampled_from("abz09"),
                     word("az09+.-", min_size=1, max_size=20))
versions = st.builds(lambda epoch, upstream, revision: epoch + upstream + revision,
                     st.sampled_from(["", "1:", "20:"]),
                     st.builds(lambda first, rest: first + rest, st.sampled_from("0129"),
                               word(ALNUM + ".+~", max_size=12)),
                     st.one_of(st.just(""), word(ALNUM + ".+~", min_size=1, max_size=6).map(
                         lambda revision: "-" + revision)))
subjects = st.builds(lambda first, rest: first + rest, st.sampled_from(ALNUM),
                     word(string.printable[:-5], max_size=80)).map(str.rstrip)
identities = st.one_of(st.none(), st.builds(signatures.Identity,
                                            st.binary(min_size=32, max_size=32).map(lambda b: b.hex().upper()),
                                            subjects))
records = st.fixed_dictionaries({
    "files": st.dictionaries(file_names, st.binary(max_size=40), min_size=1, max_size=5),
    # A build uses at least one package (its compiler's): write leaves an
    # empty line for none, which parse refuses.
    "depends": st.dictionaries(packages, versions, min_size=1, max_size=5),
    "epoch": st.integers(0, buildinfo.LATEST_EPOCH).map(str),
    "commit": st.binary(min_size=20, max_size=20).map(bytes.hex),
    "version": st.builds(lambda first, rest: first + rest, st.sampled_from("0123456789"),
                         word(ALNUM + ".+~-", max_size=20)),
    "identity": identities,
})


@contextlib.contextmanager
def machine(record):
    """This machine's facts, as write would find them, stood in for by
    those of the record: its packages, their versions, the commit."""
    paths = [f"/usr/lib/file-{n}" for n in range(len(record["depends"]))]
    owners = dict(zip(paths, record["depends"]))
    third_party = types.SimpleNamespace(
        release_version=lambda: record["version"], owning_packages=lambda _: owners,
        installed=lambda _: record["depends"], sbom=lambda folder, epoch: None)
    answers = {("git", "rev-parse", "HEAD"): record["commit"], ("dpkg", "--print-architecture"): "amd64"}
    with mock.patch.multiple(buildinfo, third_party=third_party, build_files=lambda _: paths,
                             os_release_name=lambda: "Debian GNU/Linux 12 (bookworm)",
                             run=lambda *command, **_: answers[command]):
        yield


def written(record, folder):
    """The .buildinfo that write makes of the record, in `folder`."""
    for name, data in record["files"].items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with machine(record):
        return buildinfo.write(folder, record["epoch"], record["identity"])


def parsed(text):
    """What parse makes of the bytes: a Record, or its BadInput."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "console_programs-1.0.buildinfo")
        with open(path, "wb") as f:
            f.write(text)
        try:
            return buildinfo.parse(path)
        except BadInput as error:
            assert_one_line(str(error))
            return error


@given(records)
def test_what_write_records_parse_reads_back(record):
    with tempfile.TemporaryDirectory() as folder:
        found = buildinfo.parse(written(record, folder))
    assert found == buildinfo.Record(
        record["commit"], record["epoch"],
        {name: hashlib.sha256(data).hexdigest() for name, data in record["files"].items()},
        record["depends"], record["identity"])


@st.composite
def changed_records(draw):
    """A record as write writes it, then lines of it dropped, doubled or
    cut, or bytes of it changed."""
    record = draw(records)
    with tempfile.TemporaryDirectory() as folder, open(written(record, folder), "rb") as f:
        lines = f.read().splitlines(keepends=True)
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(lines) - 1))
        action = draw(st.sampled_from(["drop", "double", "cut", "change", "add"]))
        if action == "drop" and len(lines) > 1:
            del lines[at]
        elif action == "double":
            lines.insert(at, lines[at])
        elif action == "cut":
            lines[at] = lines[at][:draw(st.integers(0, len(lines[at])))]
        elif action == "change":
            spot = draw(st.integers(0, len(lines[at]) - 1))
            lines[at] = lines[at][:spot] + draw(st.binary(min_size=1, max_size=3)) + lines[at][spot + 1:]
        else:
            lines.insert(at, draw(st.text(max_size=30)).encode() + b"\n")
    return b"".join(lines)


# Lines of the form of a .buildinfo's, in any order and with any values.
FIELD_NAMES = buildinfo.FIELDS + [buildinfo.SIGNER, "Binary", "x"]
values = st.one_of(st.text(max_size=20), st.sampled_from([
    "1.0", "console_programs", "0" * 40, "a" * 64 + " 12 a.zip", 'SOURCE_DATE_EPOCH="12"',
    'SOURCE_DATE_EPOCH="99999999999999"', "gcc (= 12.2.0-14),", "A" * 64 + " CN=x"]))
lines = st.one_of(st.builds(lambda field, value: f"{field}: {value}", st.sampled_from(FIELD_NAMES),
                            values), values.map(lambda value: " " + value))
field_texts = st.lists(lines, max_size=20).map(lambda found: "\n".join(found).encode() + b"\n")


@given(st.one_of(st.binary(max_size=200), field_texts, changed_records()))
def test_any_text_gives_a_record_or_one_line(text):
    parsed(text)
