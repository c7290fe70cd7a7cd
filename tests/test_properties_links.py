"""The attestation link reader (attestations.read_link) on made-up JSON:
a link, or one line that says why the file is none, never an exception;
nothing of the file's own text reaches that line raw."""

import json
import os
import tempfile

import pytest
from hypothesis import given, strategies as st

from release import attestations
from property_helpers import assert_one_line

scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False),
                    st.text(max_size=20))
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=8), inner, max_size=3)),
    max_leaves=10)
hashes = st.dictionaries(st.text(max_size=30), st.one_of(
    st.fixed_dictionaries({"sha256": st.text("0123456789abcdef", min_size=64, max_size=64)}),
    json_values), max_size=3)
signed_links = st.fixed_dictionaries({
    "_type": st.sampled_from(["link", "layout", 1]),
    "name": st.one_of(st.just(attestations.STEP), st.text(max_size=20)),
}, optional={"materials": hashes, "products": hashes, "byproducts": json_values,
             "command": st.lists(st.text(max_size=8), max_size=2), "environment": json_values})
signature_lists = st.lists(st.fixed_dictionaries({"keyid": st.text(max_size=64),
                                                  "sig": st.text(max_size=20)}), max_size=2)
links = st.one_of(json_values, st.fixed_dictionaries(
    {"signatures": st.one_of(signature_lists, json_values), "signed": signed_links},
    optional={"extra": json_values}))
texts = st.one_of(
    links.map(lambda value: json.dumps(value).encode()),
    links.map(lambda value: json.dumps(value, ensure_ascii=False).encode()),
    st.integers(1, 100000).map(lambda depth: b"[" * depth + b"]" * depth),
    st.sampled_from([b'{"signed": 1, "signed": 2}', b"NaN", b'{"a": Infinity}', b"\xff\xfe",
                     b"1" * 5000, b""]),
    st.binary(max_size=40))


@pytest.fixture(scope="module")
def intoto():
    try:
        return attestations.library()
    except attestations.Unavailable as error:
        pytest.skip(str(error))


@given(texts)
def test_a_link_is_read_or_refused_in_one_safe_line(intoto, data):
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "copies"))
        with open(os.path.join(folder, "a.link"), "wb") as f:
            f.write(data)
        found = attestations.read_link(intoto, folder, "a.link", os.path.join(folder, "copies"))
    if isinstance(found, str):
        assert_one_line(found)
    else:
        assert found.signed.name == attestations.STEP and len(found.signatures) == 1
