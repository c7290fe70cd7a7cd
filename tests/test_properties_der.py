"""The DER header reader (der.py) and the bounds on a signature
(signatures.py) on made-up DER: each gives a value or its own refusal,
never another exception."""

import pytest
from hypothesis import given, strategies as st

from release import der
from release import signatures
from der_strategies import (element, integer, mutated, oid, sequence, signed_data, trees,
                            OCTET_STRING, SIGNED_DATA_OID, TST_INFO_OID)

simple_tags = st.integers(0, 255).filter(lambda tag: tag & 0x1F != 0x1F)


@given(st.lists(st.tuples(simple_tags, st.binary(max_size=300)), max_size=6))
def test_elements_read_back_what_was_written(written):
    data = b"".join(element(tag, body) for tag, body in written)
    found = [(tag, data[body:end]) for tag, _, body, end in der.elements(data)]
    assert found == written


@given(st.one_of(st.binary(max_size=64), trees.flatmap(mutated)))
def test_elements_of_any_bytes_tile_them_or_are_malformed(data):
    try:
        found = list(der.elements(data))
    except der.Malformed as error:
        assert "\n" not in str(error)
        return
    at = 0
    for _, start, body, end in found:
        assert start == at and start < body <= end <= len(data)
        at = end
    assert at == len(data)


def read_signature(data):
    """What signed_data makes of the bytes: the SignedData, or its refusal."""
    try:
        return signatures.signed_data(data)
    except signatures.Unreadable as error:
        return error


signatures_made_up = st.one_of(st.binary(max_size=64), trees, signed_data(),
                               signed_data().flatmap(mutated))


@given(signatures_made_up)
def test_a_signature_is_read_or_unreadable(data):
    read_signature(data)


def repeated(count):
    """`count` certificates, one made-up element again and again (how
    many counts, not what they hold)."""
    return st.tuples(st.just(count), signed_data(certificates=trees.map(lambda one: [one] * count)))


# A signature's bounds, as docs/release.md gives them.
MOST_CERTIFICATES, MOST_BYTES = 64, 1 << 20


@given(st.integers(0, MOST_CERTIFICATES + 8).flatmap(repeated))
def test_more_certificates_than_the_bound_are_too_costly(case):
    count, data = case
    found = read_signature(data)
    if count > MOST_CERTIFICATES:
        assert isinstance(found, signatures.TooCostly), found
    else:
        assert not isinstance(found, signatures.TooCostly), found


@given(st.integers(0, 64))
def test_a_signature_past_its_size_bound_is_refused_unread(extra):
    data = bytes(MOST_BYTES + 1 + extra)
    assert isinstance(read_signature(data), signatures.TooCostly)


@given(signatures_made_up)
def test_the_authenticode_facts_are_read_or_unreadable(data):
    try:
        signatures.authenticode(data)
    except signatures.Unreadable:
        pass


@given(st.one_of(signatures_made_up, signed_data(content_type=TST_INFO_OID),
                 signed_data(content_type=TST_INFO_OID).flatmap(mutated)))
def test_a_timestamp_token_is_read_or_unreadable(data):
    try:
        signatures.stamp_of_token(data)
    except signatures.Unreadable:
        pass


def token_of_contents(size):
    """A ContentInfo of signed data whose contents are `size` bytes."""
    for filler in range(max(0, size - 24), size):
        contents = oid(SIGNED_DATA_OID) + element(0xA0, sequence(element(OCTET_STRING, bytes(filler))))
        if len(contents) == size:
            return element(0x30, contents)
    raise AssertionError(f"no filler gives {size} bytes")


# Lengths whose last header byte is 0x80, which asn1crypto takes for an
# indefinite length (a genuine token of 1664 bytes, 82 06 80, was refused
# as unreadable), and one that is not.
@pytest.mark.parametrize("size", [0x7F, 0x80, 0x180, 0x680, 0xFF80], ids=hex)
def test_a_reply_gives_its_token_as_written(size, tmp_path):
    token = token_of_contents(size)
    reply = tmp_path / "reply.tsr"
    reply.write_bytes(sequence(sequence(integer(0)), token))
    assert signatures.token_of_reply(str(reply)) == token
