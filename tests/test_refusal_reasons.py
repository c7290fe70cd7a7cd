"""Every refusal its true reason, on inputs made here with openssl and
osslsigncode (tests/small_signed.py), in a temporary folder, in seconds.

Five tables: the CA, TSA CA and CRL files whose second (or first) PEM
block cannot be read, or that are a byte past their bound, each bad
input through scripts/release's own code (exit 2, one line naming the
file, as given, and the block or the bound); a small signed
executable whose certificate table's entry has a length past the table
or another revision than Authenticode's; executables signed by
certificates of each extended key usage, judged as --verify judges them,
with a chain to another CA still named as the chain; --sign's key,
refused before anything is built when its .p12 holds more certificates
than a signature may carry; and a timestamped executable judged with
and without --ca and --tsa-ca, each refusal asking in its one line for
every CA file that it lacks.
"""

import contextlib
import io
import os

import pytest

from release import signatures
from release import signing
import small_signed
from in_process import release


def text(folder, name):
    with open(os.path.join(folder, name)) as f:
        return f.read()


@pytest.fixture(scope="module")
def folder(cas_copy):
    """The CAs and signer, the CA's CRL (openssl ca, none revoked) and
    small.exe, signed by the signer."""
    with open(os.path.join(cas_copy, "index.txt"), "w"), \
            open(os.path.join(cas_copy, "crlnumber"), "w") as f:
        f.write("01\n")
    with open(os.path.join(cas_copy, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = this\n[this]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                "certificate = ca.crt\nprivate_key = ca.key\ndefault_md = sha256\n"
                "default_crl_days = 30\n")
    small_signed.run("openssl", "ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "ca.crl",
                     cwd=cas_copy)
    small_signed.signed_pe(cas_copy, "small.exe", "signer")
    return cas_copy


class Texts:
    """The folder's PEM files, and what the block cases make of them."""

    def __init__(self, folder):
        self.ca, self.other = text(folder, "ca.crt"), text(folder, "other.crt")
        self.crl, self.key = text(folder, "ca.crl"), text(folder, "signer.key")
        lines = self.ca.splitlines(keepends=True)
        self.corrupt_base64 = "".join(lines[:5] + [lines[5][:10] + "!" + lines[5][11:]] + lines[6:])
        self.cut = self.ca[:self.ca.index("-----END")]
        self.broken_der = self.ca.replace(lines[3], lines[3][:20] + "AAAA" + lines[3][24:])
        self.repeated = self.ca * (BOUND // len(self.ca) + 1)
        self.key_kind = self.key.split("-----")[1][6:]


@pytest.fixture(scope="module")
def texts(folder):
    return Texts(folder)


BLOCK = ": its PEM block {} holds no {} that can be read"
OVER = " is {} bytes, more than the {} that a {} may be"
# The bounds that docs/release.md gives: 16 MiB a CA or TSA CA file, 64 MiB a CRL.
BOUND, CRL_BOUND = 16 << 20, 64 << 20
NAMES = {"--ca": "CA file", "--tsa-ca": "TSA CA file", "--crl": "CRL file"}

# (what, option, the file's content, what the line says after the file's
# name, or None where the file is read and --verify goes on to the folder)
BLOCK_CASES = [
    ("ca: two certificates", "--ca", lambda t: t.ca + t.other, None),
    ("ca: block 2 corrupt base64", "--ca", lambda t: t.ca + t.corrupt_base64,
     lambda t: BLOCK.format(2, "certificate")),
    ("ca: block 2 DER no certificate", "--ca", lambda t: t.ca + t.broken_der,
     lambda t: BLOCK.format(2, "certificate")),
    ("ca: block 2 cut short", "--ca", lambda t: t.ca + t.cut, lambda t: BLOCK.format(2, "certificate")),
    ("ca: block 1 corrupt base64", "--ca", lambda t: t.corrupt_base64 + t.ca,
     lambda t: BLOCK.format(1, "certificate")),
    ("ca: block 2 a private key", "--ca", lambda t: t.ca + t.key,
     lambda t: f": its PEM block 2 is a {t.key_kind}, not a certificate"),
    ("ca: at its bound", "--ca", lambda t: t.ca.ljust(BOUND, "\n"), None),
    ("ca: a byte past its bound", "--ca", lambda t: t.ca.ljust(BOUND + 1, "\n"),
     lambda t: OVER.format(BOUND + 1, BOUND, "CA file")),
    ("ca: one certificate repeated past its bound", "--ca", lambda t: t.repeated,
     lambda t: OVER.format(len(t.repeated), BOUND, "CA file")),
    ("tsa-ca: block 2 corrupt base64", "--tsa-ca", lambda t: t.other + t.corrupt_base64,
     lambda t: BLOCK.format(2, "certificate")),
    ("tsa-ca: a byte past its bound", "--tsa-ca", lambda t: t.other.ljust(BOUND + 1, "\n"),
     lambda t: OVER.format(BOUND + 1, BOUND, "TSA CA file")),
    ("crl: one CRL", "--crl", lambda t: t.crl, None),
    ("crl: block 2 cut short", "--crl",
     lambda t: t.crl + t.crl[:len(t.crl) // 2] + "-----END X509 CRL-----\n",
     lambda t: BLOCK.format(2, "CRL")),
    ("crl: a second CRL", "--crl", lambda t: t.crl + t.crl,
     lambda t: ": its PEM block 2 is a second CRL; give each CRL with a --crl of its own"),
    ("crl: a certificate", "--crl", lambda t: t.ca,
     lambda t: ": its PEM block 1 is a CERTIFICATE, not a CRL"),
    ("crl: a byte past its bound", "--crl", lambda t: t.crl.ljust(CRL_BOUND + 1, "\n"),
     lambda t: OVER.format(CRL_BOUND + 1, CRL_BOUND, "CRL file")),
]


@pytest.mark.parametrize("option, content, end", [case[1:] for case in BLOCK_CASES],
                         ids=[case[0] for case in BLOCK_CASES])
def test_trust_file_blocks(option, content, end, texts, tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    path = "given"  # relative, as a user types it: the line names it so
    (tmp_path / path).write_text(content(texts))
    monkeypatch.chdir(tmp_path)
    expected = (f"release --verify: argument {option}: the {NAMES[option]} {path}{end(texts)}\n" if end
                else f"release --verify: no .buildinfo in {empty}\n")
    assert release(["--verify", str(empty), option, path]) == (2, expected)


CORRUPT = "its certificate table is corrupt: its entry "

# (what, its length field from the table's size, its revision, the
# problem expected from the table's size, or None: it reads)
TABLE_CASES = [
    ("as long as the table", lambda size: size, 0x0200, None),
    ("a byte past the table", lambda size: size + 1, 0x0200,
     lambda size: f"{CORRUPT}is {size + 1} bytes long, but the table holds {size}"),
    ("length 0xFFFFFFFF", lambda size: 0xFFFFFFFF, 0x0200,
     lambda size: f"{CORRUPT}is 4294967295 bytes long, but the table holds {size}"),
    ("revision 0x0100", lambda size: size, 0x0100,
     lambda size: f"{CORRUPT}has revision 0x0100, not 0x0200 (WIN_CERT_REVISION_2_0)"),
    ("revision 0x0201", lambda size: size, 0x0201,
     lambda size: f"{CORRUPT}has revision 0x0201, not 0x0200 (WIN_CERT_REVISION_2_0)"),
]


@pytest.mark.parametrize("length, revision, expected", [case[1:] for case in TABLE_CASES],
                         ids=[case[0] for case in TABLE_CASES])
def test_certificate_table_entry(length, revision, expected, folder, tmp_path):
    path = os.path.join(folder, "small.exe")
    with open(path, "rb") as f:
        data = f.read()
    signature = small_signed.signature_of(path)
    size = 8 + len(signature) + (-len(signature) % 8)
    patched = tmp_path / "patched.exe"
    patched.write_bytes(small_signed.with_entry(data, signature, length(size), revision))
    der, problem = signatures.certificate_entry(str(patched))
    assert problem == (expected and expected(size))
    if expected is None:  # read, its signature over the code
        assert signatures.signature_problem(str(patched), der)[0] is None


LACKS = "its signer's certificate, CN={}, is not for code signing (its extended key usage lacks codeSigning)"

# (the signer's name, its extended key usage, the CA file, the problem
# expected, its {} the signer's name)
USAGE_CASES = [
    ("signing", "codeSigning", "ca", None),
    ("signing_server", "codeSigning,serverAuth", "ca", None),
    ("server", "serverAuth", "ca", LACKS),
    ("server_client", "serverAuth,clientAuth", "ca", LACKS),
    ("no_usage", None, "ca", LACKS),
    ("under_other", "codeSigning", "other", "untrusted signer: CN={} does not chain to {}"),
]


@pytest.mark.parametrize("name, usage, ca, expected", USAGE_CASES,
                         ids=[f"{usage or 'no stated use'} under {ca}" for _, usage, ca, _ in USAGE_CASES])
def test_extended_key_usage(name, usage, ca, expected, folder):
    trust = signatures.load_trust_file(os.path.join(folder, f"{ca}.crt"), "CA file")
    small_signed.make_signer(folder, name, "ca", usage)
    path = small_signed.signed_pe(folder, f"{name}.exe", name)
    problem = signatures.check_executable(path, signatures.pkcs7_of(path), trust, None)[0]
    assert problem == (expected and expected.format(name, trust.name))


MOST = 64  # the certificates that a signature may carry, as docs/release.md gives it


@pytest.mark.parametrize("count, expected", [
    (MOST - 1, None),
    (MOST, f"the signing key chain{MOST}.p12 holds {MOST + 1} certificates, more than the "
           f"{MOST} that a signature may carry"),
], ids=[f"a .p12 of {MOST} certificates", f"a .p12 of {MOST + 1} certificates"])
def test_signing_key_chain(count, expected, folder, monkeypatch):
    """--sign refuses, before anything is built, a key whose .p12 carries
    more certificates than --verify takes in a signature; `count`: the CA
    certificates in it beside the signer's."""
    monkeypatch.setenv("RELEASE_SIGNING_PASSWORD_FILE", os.path.join(folder, "password"))
    monkeypatch.delenv("RELEASE_TIMESTAMP_URL", raising=False)
    name = f"chain{count}.p12"
    with open(os.path.join(folder, f"chain{count}.pem"), "w") as f:
        f.write(text(folder, "ca.crt") * count)
    small_signed.run("openssl", "pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.crt",
                     "-certfile", f"chain{count}.pem", "-passout", "file:password", "-out", name,
                     cwd=folder)
    monkeypatch.chdir(folder)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            signing.Signer(name)
        problem = None
    except signing.BadKey as error:
        problem = str(error)
    assert problem == expected


@pytest.fixture(scope="module")
def stamped(folder):
    """stamped.exe, signed by the signer and timestamped by a timestamp
    authority under a CA of its own, tsa_ca."""
    small_signed.make_ca(folder, "tsa_ca")
    small_signed.make_signer(folder, "tsa", "tsa_ca", "critical,timeStamping")
    return small_signed.timestamped_pe(folder, "stamped.exe", "signer", "tsa", "tsa_ca")


STAMP = (f"its timestamp does not verify: it does not chain to a timestamp authority in "
         f"{signatures.SYSTEM_CAS} ")


@pytest.mark.parametrize("ca, tsa_ca, start, end", [
    (None, None, STAMP, "); give the CA that the publisher names with --ca and the timestamp "
                        "authority's CA with --tsa-ca"),
    ("ca", None, STAMP, "); give the timestamp authority's CA with --tsa-ca"),
    (None, "tsa_ca", "untrusted signer: CN=signer does not chain to the system CA certificates; "
                     "give the CA that the publisher names with --ca", ""),
    ("ca", "tsa_ca", None, None),
], ids=["no --ca, no --tsa-ca", "--ca, no --tsa-ca", "no --ca, --tsa-ca", "--ca and --tsa-ca"])
def test_missing_ca_files(ca, tsa_ca, start, end, folder, stamped):
    """A timestamped executable whose signer's CA and timestamp authority's
    CA the system does not trust: a refusal asks, in its one line, for
    each CA file that is missing."""
    trust = ca and signatures.load_trust_file(os.path.join(folder, f"{ca}.crt"), "CA file")
    tsa_trust = tsa_ca and signatures.load_trust_file(os.path.join(folder, f"{tsa_ca}.crt"), "TSA CA file")
    problem = signatures.check_executable(stamped, signatures.pkcs7_of(stamped), trust, tsa_trust)[0]
    if start is None:
        assert problem is None
    else:
        assert problem[:len(start)] == start
        assert problem[len(problem) - len(end):] == end
