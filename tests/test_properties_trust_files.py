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

import pytest
from hypothesis import given, strategies as st

from release import attestations
from release import revocation
from release import signatures
from release import verify
import key_spellings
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


# --- one key, however its file spells it ----------------------------------------

BUILDINFO = "console_programs-1.0.0.buildinfo"
FILES = {"package.zip": b"zip", "package.zip.sha256": b"sum"}


@functools.lru_cache(maxsize=None)
def rebuilder_keys():
    """A key of each type and curve that in-toto takes, made once: {name:
    (the public key as securesystemslib makes it, sign(metablock))}.
    securesystemslib makes ECDSA keys and signs with them on P-256 only;
    a P-384 key, which it reads and verifies, is made here, and signs,
    with python3-cryptography."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from securesystemslib import keys
    found = {}
    for name, key in (("rsa", keys.generate_rsa_key(2048)), ("ed25519", keys.generate_ed25519_key()),
                      ("ecdsa P-256", keys.generate_ecdsa_key())):
        found[name] = (dict(key, keyval={"public": key["keyval"]["public"]}),
                       lambda signed, key=key: signed.sign(key))
    private = ec.generate_private_key(ec.SECP384R1())
    pem = private.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    public, _ = keys.format_metadata_to_key({"keytype": "ecdsa", "scheme": "ecdsa-sha2-nistp384",
                                             "keyval": {"public": pem}})

    def sign(signed):
        signature = private.sign(signed.signed.signable_bytes, ec.ECDSA(hashes.SHA384()))
        signed.signatures.append({"keyid": public["keyid"], "sig": signature.hex()})
    found["ecdsa P-384"] = (public, sign)
    return found


def in_toto_keygen_form(key):
    """The public key's file as in-toto-keygen writes it: RSA's PEM, the
    others' JSON."""
    if key["keytype"] == "rsa":
        return key["keyval"]["public"]
    return key_spellings.json_form(key["keytype"], key["scheme"], key["keyval"]["public"])


@st.composite
def pem_spellings(draw, pem):
    """The PEM `pem` at any width, with blanks and CR LF at its lines' ends."""
    return key_spellings.pem_of(key_spellings.der_of(pem), draw(st.integers(4, 128)),
                                draw(st.sampled_from(["", " ", "\t", "  "])),
                                draw(st.sampled_from(["\n", "\r\n"])))


@st.composite
def json_spellings(draw, keytype, scheme, public):
    """In-toto's JSON form of a key, laid out any way."""
    return key_spellings.json_form(keytype, scheme, public, draw(st.sampled_from([None, 0, 2])),
                                   draw(st.sampled_from(["\n", "\r\n"])), draw(st.booleans()),
                                   draw(st.booleans()))


@st.composite
def spellings(draw):
    """(The name of a key of rebuilder_keys, a text of its file.)"""
    name = draw(st.sampled_from(sorted(rebuilder_keys())))
    key = rebuilder_keys()[name][0]
    kind, scheme, public = key["keytype"], key["scheme"], key["keyval"]["public"]
    if kind == "ed25519":
        cases = draw(st.lists(st.booleans(), min_size=64, max_size=64))
        public = "".join(c.upper() if upper else c for c, upper in zip(public, cases))
        return name, draw(json_spellings(kind, scheme, public))
    if kind == "ecdsa":
        # securesystemslib reads an ECDSA key of its older type, its
        # curve's scheme, as well.
        point = key_spellings.with_point(public, draw(st.sampled_from(key_spellings.POINT_FORMS)))
        kind = draw(st.sampled_from(["ecdsa", scheme]))
        return name, draw(json_spellings(kind, scheme, draw(pem_spellings(point))))
    pem = draw(pem_spellings(public))
    return name, draw(st.one_of(st.just(pem), json_spellings(kind, scheme, pem)))


@pytest.fixture(scope="module")
def signed_copy(tmp_path_factory):
    """A small copy of a release, and for each key of rebuilder_keys a
    folder of its link of the copy: (the copy, {key's name: the folder})."""
    from in_toto.models.link import Link
    from in_toto.models.metadata import Metablock
    root = tmp_path_factory.mktemp("signed_copy")
    folder = root / "copy"
    folder.mkdir()
    for name, data in {BUILDINFO: b"Source: console_programs\n", **FILES}.items():
        (folder / name).write_bytes(data)
    copy = verify.Copy(str(folder), str(folder), BUILDINFO, str(folder / BUILDINFO), None,
                       sorted(FILES), None, None, None)
    record = attestations.library().runlib.record_artifacts_as_dict
    links = {}
    for name, (_, sign) in rebuilder_keys().items():
        links[name] = root / name
        links[name].mkdir()
        signed = Metablock(signed=Link(name="rebuild",
                                       materials=record([BUILDINFO], base_path=str(folder)),
                                       products=record(sorted(FILES), base_path=str(folder))))
        sign(signed)
        signed.dump(str(links[name] / "rebuild.link"))
    return copy, links


@given(spelled=spellings())
def test_one_key_however_its_file_spells_it_is_one_rebuilder(signed_copy, spelled):
    """A key written another way is the same key, under the keyid that
    its links carry, and its link counts, pinned in any spelling."""
    name, text = spelled
    key = rebuilder_keys()[name][0]
    with file_of(in_toto_keygen_form(key).encode()) as path:
        expected = attestations.public_key(path)
    with file_of(text.encode()) as path:
        found = attestations.rebuilder(path)
    assert (found.key["keyid"], found.itself) == (key["keyid"], expected[1])
    copy, links = signed_copy
    pinned, _ = attestations.pinned([found])
    options = verify.Options(copy.folder, None, None, [], [], False, [], None, str(links[name]),
                             pinned, 1)
    with tempfile.TemporaryDirectory() as tree:
        not_counted, verdict, passed = attestations.check(copy, options, tree)
    assert (not_counted, passed) == ([], True), verify.line(verdict)
