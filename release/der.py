"""DER read by its headers alone: the elements inside a constructed value,
each as (tag, its start, the start of its contents, its end), so that a large structure
(a signature's certificates, a CRL's entries) can be counted, or one
field of each read, without converting the whole."""


class Malformed(ValueError):
    """Bytes that are not DER."""


def header(data, at, end):
    """(tag, start of contents, end of contents) of the element at `at`,
    which must end by `end`."""
    if at + 2 > end:
        raise Malformed(f"an element is cut short at byte {at}")
    tag, length = data[at], data[at + 1]
    at += 2
    if tag & 0x1F == 0x1F:
        raise Malformed(f"a tag of several bytes at byte {at - 2}")
    if length & 0x80:
        size = length & 0x7F
        if not 1 <= size <= 4 or at + size > end:
            raise Malformed(f"a length that DER does not write at byte {at - 1}")
        length = int.from_bytes(data[at:at + size], "big")
        at += size
    if at + length > end:
        raise Malformed(f"an element runs past its end at byte {at}")
    return tag, at, at + length


def elements(data, start=0, end=None):
    """Each element in data[start:end], as (tag, its start, the start of
    its contents, its end)."""
    end = len(data) if end is None else end
    while start < end:
        tag, body, after = header(data, start, end)
        yield tag, start, body, after
        start = after


def as_read(value):
    """The bytes that a parsed asn1crypto value was read from.  Its dump()
    encodes anew any value whose header ends in the byte 0x80, which it
    takes for an indefinite length though a definite one ends so too (the
    82 06 80 of 1664 bytes), and may fail there (a timestamp token) or
    give other bytes than were signed."""
    if value._header is None:  # made here, not read
        return value.dump()
    return value._header + value.contents + (value._trailer or b"")
