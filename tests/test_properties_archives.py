"""The readers of a copy's packages (untrusted.zip_members, tar_members):
what an archive of made-up members holds is read back, member by member;
an archive past the limits (here made small) is TooLarge, one with what
no release holds is Refused, and any bytes at all give one or the other
or the members, never another exception."""

import contextlib
import gzip
import hashlib
import io
import os
import tarfile
import tempfile
import unicodedata
import warnings
import zipfile
from unittest import mock

from hypothesis import given, strategies as st

from release import untrusted
from property_helpers import assert_one_line

# Small limits, so that archives around them are made in an instant.
SMALL = {"MEMBERS": 6, "MEMBER_LIMIT": 300, "ARCHIVE_LIMIT": 700}
name_parts = st.text("abcAB.-_e", min_size=1, max_size=6).filter(lambda part: part != "..")
member_names = st.lists(name_parts, min_size=1, max_size=3).map("/".join).map(
    lambda name: name.removesuffix("e") + ".exe" if name.endswith("e") else name)
members = st.lists(st.tuples(member_names, st.binary(max_size=400)), max_size=9,
                   unique_by=lambda member: member[0])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def over_limits(listed):
    sizes = [len(data) for _, data in listed]
    return (len(listed) > SMALL["MEMBERS"] or any(size > SMALL["MEMBER_LIMIT"] for size in sizes)
            or sum(sizes) > SMALL["ARCHIVE_LIMIT"])


def zip_of(listed):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # two members of one name, made to be refused
        for name, data in listed:
            archive.writestr(zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6)), data)
    return out.getvalue()


def tar_of(listed, compress=True):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        for name, data in listed:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime, info.uid, info.gid = len(data), 0o644, 1, 2, 3
            archive.addfile(info, io.BytesIO(data))
    return gzip.compress(out.getvalue(), mtime=0) if compress else out.getvalue()


@contextlib.contextmanager
def archive_file(data, suffix):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "package" + suffix)
        with open(path, "wb") as f:
            f.write(data)
        yield path


def read(reader, data, suffix):
    """The members that `reader` finds in the archive, or its refusal."""
    with archive_file(data, suffix) as path, mock.patch.multiple(untrusted, **SMALL):
        try:
            return reader(path)
        except untrusted.Refused as error:
            assert_one_line(str(error))
            return error


def same_basenames(listed):
    executables = [os.path.basename(name) for name, _ in listed if name.endswith(".exe")]
    return len(set(executables)) < len(executables)


@given(members)
def test_a_zip_is_read_back_within_the_limits(listed):
    found = read(untrusted.zip_members, zip_of(listed), ".zip")
    if over_limits(listed):
        assert isinstance(found, untrusted.TooLarge) or same_basenames(listed), found
    elif same_basenames(listed):
        assert isinstance(found, untrusted.Refused) and "basename" in str(found), found
    else:
        assert {name: digest for name, (digest, _) in found.items()} == {
            name: sha256(data) for name, data in listed}


@given(members)
def test_a_tarball_is_read_back_within_the_limits(listed):
    found = read(untrusted.tar_members, tar_of(listed), ".tar.gz")
    if over_limits(listed):
        assert isinstance(found, untrusted.TooLarge), found
    else:
        assert found == {name: (sha256(data), (0o644, 1, 2, 3)) for name, data in listed}


hostile_names = st.one_of(member_names, st.text(max_size=12), st.sampled_from(
    ["", "/etc/passwd", "../up", "a/../../b", "a\x1bb", "a\nb", "x" * 256, "a/", "\u202eexe.txt"]))


@given(st.lists(st.tuples(hostile_names, st.binary(max_size=20)), max_size=4))
def test_a_member_named_as_no_release_member_is_refused(listed):
    for reader, data, suffix in ((untrusted.zip_members, zip_of(listed), ".zip"),
                                 (untrusted.tar_members, tar_of(listed), ".tar.gz")):
        found = read(reader, data, suffix)
        if not isinstance(found, untrusted.Refused):
            assert len(found) == len(listed)
            assert all(name.rstrip("/") and not name.startswith("/")
                       and ".." not in name.split("/") and not any(
                           unicodedata.category(c) in ("Cc", "Cf") for c in name)
                       for name in found)


@st.composite
def damaged(draw, make, listed=members):
    """An archive of made-up members, then bytes of it changed, cut or added."""
    data = bytearray(make(draw(listed)))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(data)))
        action = draw(st.sampled_from(["change", "cut", "insert"]))
        if action == "cut":
            del data[at:]
        elif action == "change" and at < len(data):
            data[at] = draw(st.integers(0, 255))
        else:
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
    return bytes(data)


@given(st.one_of(st.binary(max_size=200), damaged(zip_of)))
def test_any_bytes_as_a_zip_give_members_or_one_line(data):
    read(untrusted.zip_members, data, ".zip")


@given(st.one_of(st.binary(max_size=200), damaged(tar_of),
                 damaged(lambda listed: tar_of(listed, compress=False)).map(gzip.compress)))
def test_any_bytes_as_a_tarball_give_members_or_one_line(data):
    read(untrusted.tar_members, data, ".tar.gz")
