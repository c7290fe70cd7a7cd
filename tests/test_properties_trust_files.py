"""The files that a user names for trust (--ca, --tsa-ca, --crl) and the
in-toto keys (--rebuilder, --attest), on made-up and damaged bytes: each
reader gives a value or a ValueError of one line, never another
exception; and every entry of a CRL that loads can be looked up."""

import base64
import contextlib
import datetime
import functools
import json
import os
import tempfile

from hypothesis import given, strategies as st

from release import attestations
from release import revocation
from release import signatures
from der_strategies import element, integer, mutated, oid, sequence, set_of, trees
from property_helpers import assert_one_line


@functools.lru_cache(maxsize=None)
def made():
    """A CA's key, its certificate and a CRL of two entries, made once."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Property CA")])
    start = datetime.datetime(2020, 1, 1)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(7).not_valid_before(start)
                   .not_valid_after(start + datetime.timedelta(days=3650)).sign(key, hashes.SHA256()))
    crl = x509.CertificateRevocationListBuilder().issuer_name(name).last_update(start).next_update(
        start + datetime.timedelta(days=30))
    for serial in (3, 4):
        crl = crl.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(serial)
                                          .revocation_date(start).build())
    der = serialization.Encoding.DER
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return certificate.public_bytes(der), crl.sign(key, hashes.SHA256()).public_bytes(der), \
        private, public


def armored(label, der):
    text = base64.encodebytes(der)
    return b"-----BEGIN %s-----\n%s-----END %s-----\n" % (label, text, label)


labels = st.sampled_from([b"CERTIFICATE", b"X509 CRL", b"PUBLIC KEY", b"PRIVATE KEY", b"X"])
certificate_bytes = st.deferred(lambda: st.just(made()[0]).flatmap(mutated))
crl_bytes = st.deferred(lambda: st.just(made()[1]).flatmap(mutated))
ders = st.one_of(st.binary(max_size=40), trees, certificate_bytes, crl_bytes)
pem_files = st.lists(st.tuples(labels, ders).map(lambda block: armored(*block)), min_size=1,
                     max_size=3).map(b"".join).flatmap(mutated)
files = st.one_of(ders, pem_files)


@contextlib.contextmanager
def file_of(data):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "given")
        with open(path, "wb") as f:
            f.write(data)
        yield path


def loaded(load, data):
    """What `load` makes of a file of the bytes: a value, or its ValueError."""
    with file_of(data) as path:
        try:
            return load(path)
        except ValueError as error:
            assert_one_line(str(error))
            return error


@given(files)
def test_a_ca_file_is_read_or_refused_in_one_line(data):
    loaded(lambda path: signatures.load_trust_file(path, "CA file"), data)


@given(files)
def test_a_crl_file_is_read_or_refused_in_one_line(data):
    loaded(revocation.load, data)


# A CRL made here, around entries made up: each begins with a serial
# number, as the reader checks on loading; what follows is anything.
UTC_TIME = element(0x17, b"200101000000Z")
NAME = sequence(set_of(sequence(oid("2.5.4.3"), element(0x0C, b"Property CA"))))
ECDSA_SHA256 = sequence(oid("1.2.840.10045.4.3.2"))
entries = st.lists(st.tuples(st.integers(-2**70, 2**70), st.one_of(
    st.just(UTC_TIME), trees, st.builds(lambda tree: UTC_TIME + sequence(tree), trees))),
    max_size=4, unique_by=lambda entry: entry[0])


def crl_of(listed):
    revoked = sequence(*(sequence(integer(serial), rest) for serial, rest in listed))
    tbs = sequence(integer(1), ECDSA_SHA256, NAME, UTC_TIME, UTC_TIME, revoked)
    return sequence(tbs, ECDSA_SHA256, element(0x03, b"\x00" + bytes(8)))


@given(entries)
def test_every_entry_of_a_crl_that_loads_is_a_revocation_or_unreadable(listed):
    crl = loaded(revocation.load, crl_of(listed))
    if isinstance(crl, ValueError):
        return
    for serial, _ in listed:
        try:
            found = crl.revoked.get(serial)
        except revocation.UnreadableEntry as error:
            assert_one_line(str(error))
            continue
        assert found is None or isinstance(found, revocation.Revocation)


key_fields = st.fixed_dictionaries({
    "keytype": st.sampled_from(["ed25519", "ecdsa", "rsa", "x"]),
    "scheme": st.sampled_from(["ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256", ""]),
    "keyval": st.fixed_dictionaries({"public": st.one_of(st.text(max_size=64), st.just("ab" * 32))},
                                    optional={"private": st.text(max_size=64)}),
    "keyid_hash_algorithms": st.just(["sha256", "sha512"])})
key_files = st.one_of(files, key_fields.map(lambda key: json.dumps(key).encode()).flatmap(mutated),
                      st.deferred(lambda: st.sampled_from(made()[2:]).flatmap(mutated)))


@given(key_files)
def test_a_public_key_file_is_read_or_refused_in_one_line(data):
    loaded(attestations.public_key, data)


@given(key_files)
def test_a_private_key_file_is_read_or_refused_in_one_line(data):
    loaded(attestations.private_key, data)


@functools.lru_cache(maxsize=None)
def rebuilder_keys():
    """An RSA public key as in-toto-keygen writes it (PEM), and an
    ed25519 one (JSON, hex), made once."""
    from securesystemslib import keys
    rsa = keys.generate_rsa_key(2048)["keyval"]["public"]
    ed25519 = keys.generate_ed25519_key()
    return rsa, ed25519


def rewritten_pem(pem, width, blanks, line_end):
    """The PEM's base64 at another width, with blanks at its lines' ends
    and other line ends."""
    lines = pem.strip().split("\n")
    body = "".join(lines[1:-1])
    wrapped = [body[at:at + width] for at in range(0, len(body), width)]
    return line_end.join(f"{one}{blanks}" for one in [lines[0], *wrapped, lines[-1]]) + line_end


def rewritten_hex(key, cases):
    """The ed25519 key's file with its hex in letters of the cases given."""
    public = "".join(c.upper() if upper else c for c, upper in zip(key["keyval"]["public"], cases))
    return json.dumps({"keytype": key["keytype"], "scheme": key["scheme"],
                       "keyid_hash_algorithms": key["keyid_hash_algorithms"],
                       "keyval": {"public": public}})


spellings = st.one_of(
    st.builds(lambda width, blanks, end: ("rsa", rewritten_pem(rebuilder_keys()[0], width, blanks, end)),
              st.integers(4, 128), st.sampled_from(["", " ", "\t", "  "]), st.sampled_from(["\n", "\r\n"])),
    st.builds(lambda cases: ("ed25519", rewritten_hex(rebuilder_keys()[1], cases)),
              st.lists(st.booleans(), min_size=64, max_size=64)))


@given(spellings)
def test_one_key_however_its_file_spells_it_is_one_rebuilder(spelled):
    """A key written another way is the same key, under the same keyid."""
    kind, text = spelled
    rsa, ed25519 = rebuilder_keys()
    original = rsa if kind == "rsa" else rewritten_hex(ed25519, [False] * 64)
    with file_of(original.encode()) as path:
        expected = attestations.public_key(path)
    with file_of(text.encode()) as path:
        found = attestations.public_key(path)
    assert (found[0]["keyid"], found[1]) == (expected[0]["keyid"], expected[1])
