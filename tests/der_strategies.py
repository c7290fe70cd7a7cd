"""DER made up for the properties: elements with any tag and contents,
nested, and the envelopes (a CMS ContentInfo of signed data) that lead a
reader past its first checks to the fields inside."""

from hypothesis import strategies as st

SEQUENCE, SET, INTEGER, OCTET_STRING, OID = 0x30, 0x31, 0x02, 0x04, 0x06
PRIMITIVE_TAGS = [0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x13, 0x16, 0x17, 0x18, 0x80, 0x81]
CONSTRUCTED_TAGS = [0x30, 0x31, 0xA0, 0xA1, 0xA3]
SIGNED_DATA_OID = "1.2.840.113549.1.7.2"
DATA_OID = "1.2.840.113549.1.7.1"
TST_INFO_OID = "1.2.840.113549.1.9.16.1.4"
SHA256_OID = "2.16.840.1.101.3.4.2.1"


def length(size):
    if size < 0x80:
        return bytes([size])
    octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def element(tag, body):
    return bytes([tag]) + length(len(body)) + body


def integer(value):
    return element(INTEGER, value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True))


def oid(dotted):
    numbers = [int(n) for n in dotted.split(".")]
    body = bytearray()
    for number in [40 * numbers[0] + numbers[1], *numbers[2:]]:
        chunk = [number & 0x7F]
        while number > 0x7F:
            number >>= 7
            chunk.append(0x80 | number & 0x7F)
        body += bytes(reversed(chunk))
    return element(OID, bytes(body))


def sequence(*children):
    return element(SEQUENCE, b"".join(children))


def set_of(*children):
    return element(SET, b"".join(children))


leaves = st.builds(element, st.sampled_from(PRIMITIVE_TAGS), st.binary(max_size=12))
trees = st.recursive(leaves, lambda inner: st.builds(
    lambda tag, children: element(tag, b"".join(children)),
    st.sampled_from(CONSTRUCTED_TAGS), st.lists(inner, max_size=4)), max_leaves=12)


@st.composite
def signed_data(draw, content_type=DATA_OID, certificates=st.lists(trees, max_size=3)):
    """A ContentInfo of signed data, its fields in place, any of their
    insides made up; the certificates as given."""
    chosen = draw(certificates)
    algorithms = draw(st.one_of(st.just(sequence(oid(SHA256_OID))), trees))
    signer_infos = draw(st.lists(trees, max_size=2))
    content = draw(st.one_of(st.just(b""), st.builds(lambda t: element(0xA0, t), trees)))
    body = sequence(integer(draw(st.integers(0, 5))), set_of(algorithms),
                    sequence(oid(content_type), content),
                    element(0xA0, b"".join(chosen)), set_of(*signer_infos))
    return sequence(oid(SIGNED_DATA_OID), element(0xA0, body))


def mutated(data):
    """A strategy of the bytes with a byte changed, cut short or grown."""
    return st.one_of(
        st.just(data),
        st.integers(0, max(len(data) - 1, 0)).map(lambda n: data[:n]),
        st.tuples(st.integers(0, max(len(data) - 1, 0)), st.integers(0, 255)).map(
            lambda change: data[:change[0]] + bytes([change[1]]) + data[change[0] + 1:]),
        st.binary(min_size=1, max_size=8).map(lambda extra: data + extra))
