#!/usr/bin/python3
"""Every refusal its true reason, on inputs made here with openssl and
osslsigncode (tests/small_signed.py), in a temporary folder, in seconds.

Four tables: the CA, TSA CA and CRL files whose second (or first) PEM
block cannot be read, or that are a byte past their bound, each bad
input through scripts/release's own code (exit 2, one line naming the
file, as given, and the block or the bound); a small signed
executable whose certificate table's entry has a length past the table
or another revision than Authenticode's; executables signed by
certificates of each extended key usage, judged as --verify judges them,
with a chain to another CA still named as the chain; and --sign's key,
refused before anything is built when its .p12 holds more certificates
than a signature may carry; and a timestamped executable judged with
and without --ca and --tsa-ca, each refusal asking in its one line for
every CA file that it lacks.
"""

import contextlib
import io
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import signatures  # noqa: E402
from release import signing  # noqa: E402
import small_signed  # noqa: E402
from in_process import release  # noqa: E402


def text(folder, name):
    with open(os.path.join(folder, name)) as f:
        return f.read()


def block_cases(folder):
    """(option, what the file holds, what the line says after the file's
    name, or None where the file is read and --verify goes on to the
    folder)."""
    ca, other, crl = text(folder, "ca.crt"), text(folder, "other.crt"), text(folder, "ca.crl")
    key = text(folder, "signer.key")
    lines = ca.splitlines(keepends=True)
    corrupt_base64 = "".join(lines[:5] + [lines[5][:10] + "!" + lines[5][11:]] + lines[6:])
    cut = ca[:ca.index("-----END")]
    broken_der = ca.replace(lines[3], lines[3][:20] + "AAAA" + lines[3][24:])
    block = ": its PEM block {} holds no {} that can be read"
    bound, crl_bound = signatures.TRUST_FILE_LIMIT, signatures.CRL_FILE_LIMIT
    repeated = ca * (bound // len(ca) + 1)
    over = " is {} bytes, more than the {} that a {} may be"
    return [
        ("--ca", ca + other, None),
        ("--ca", ca + corrupt_base64, block.format(2, "certificate")),
        ("--ca", ca + broken_der, block.format(2, "certificate")),
        ("--ca", ca + cut, block.format(2, "certificate")),
        ("--ca", corrupt_base64 + ca, block.format(1, "certificate")),
        ("--ca", ca + key, f": its PEM block 2 is a {key.split('-----')[1][6:]}, not a certificate"),
        ("--ca", ca.ljust(bound, "\n"), None),
        ("--ca", ca.ljust(bound + 1, "\n"), over.format(bound + 1, bound, "CA file")),
        ("--ca", repeated, over.format(len(repeated), bound, "CA file")),
        ("--tsa-ca", other + corrupt_base64, block.format(2, "certificate")),
        ("--tsa-ca", other.ljust(bound + 1, "\n"), over.format(bound + 1, bound, "TSA CA file")),
        ("--crl", crl, None),
        ("--crl", crl + crl[:len(crl) // 2] + "-----END X509 CRL-----\n", block.format(2, "CRL")),
        ("--crl", crl + crl, ": its PEM block 2 is a second CRL; give each CRL with a --crl of its own"),
        ("--crl", ca, ": its PEM block 1 is a CERTIFICATE, not a CRL"),
        ("--crl", crl.ljust(crl_bound + 1, "\n"), over.format(crl_bound + 1, crl_bound, "CRL file")),
    ]


def block_problems(folder):
    empty = os.path.join(folder, "empty")
    os.mkdir(empty)
    names = {"--ca": "CA file", "--tsa-ca": "TSA CA file", "--crl": "CRL file"}
    problems = []
    for number, (option, content, end) in enumerate(block_cases(folder)):
        path = f"given-{number}"  # relative, as a user types it: the line names it so
        with open(os.path.join(folder, path), "w") as f:
            f.write(content)
        expected = (2, f"release --verify: argument {option}: the {names[option]} {path}{end}\n" if end
                    else f"release --verify: no .buildinfo in {empty}\n")
        os.chdir(folder)  # where the relative path is
        got = release(["--verify", empty, option, path])
        os.remove(os.path.join(folder, path))
        what = f"{option} of {len(content)} bytes: {(end or 'every block readable').lstrip(': ')}"
        if got != expected:
            problems.append(f"{what}: exit {got[0]}, {got[1]!r}; expected {expected[1]!r}")
        else:
            print(f"ok: {what}: exit 2, in the one line expected")
    return problems


def table_problems(folder, path):
    with open(path, "rb") as f:
        data = f.read()
    signature = small_signed.signature_of(path)
    size = 8 + len(signature) + (-len(signature) % 8)
    corrupt = "its certificate table is corrupt: its entry "
    cases = [  # (its length field, its revision, the problem expected)
        (size, 0x0200, None),
        (size + 1, 0x0200, f"{corrupt}is {size + 1} bytes long, but the table holds {size}"),
        (0xFFFFFFFF, 0x0200, f"{corrupt}is 4294967295 bytes long, but the table holds {size}"),
        (size, 0x0100, f"{corrupt}has revision 0x0100, not 0x0200 (WIN_CERT_REVISION_2_0)"),
        (size, 0x0201, f"{corrupt}has revision 0x0201, not 0x0200 (WIN_CERT_REVISION_2_0)"),
    ]
    problems = []
    for length, revision, expected in cases:
        patched = os.path.join(folder, "patched.exe")
        with open(patched, "wb") as f:
            f.write(small_signed.with_entry(data, signature, length, revision))
        der, problem = signatures.certificate_entry(patched)
        what = f"a certificate table entry of length {length:#x}, revision {revision:#06x}"
        if problem != expected or (expected is None and signatures.signature_problem(patched, der)[0]):
            problems.append(f"{what}: {problem or 'read'}; expected {expected or 'it read'}")
        else:
            print(f"ok: {what}: {problem or 'read, its signature over the code'}")
    return problems


def usage_problems(folder):
    ca = signatures.load_trust_file(os.path.join(folder, "ca.crt"), "CA file")
    other = signatures.load_trust_file(os.path.join(folder, "other.crt"), "CA file")
    lacks = "its signer's certificate, CN={}, is not for code signing (its extended key usage lacks codeSigning)"
    cases = [  # (the signer's extended key usage, the CA file, the problem expected)
        ("codeSigning", ca, None),
        ("codeSigning,serverAuth", ca, None),
        ("serverAuth", ca, lacks),
        ("serverAuth,clientAuth", ca, lacks),
        (None, ca, lacks),
        ("codeSigning", other, "untrusted signer: CN={} does not chain to " + other.name),
    ]
    problems = []
    for number, (usage, trust, expected) in enumerate(cases):
        name = f"usage{number}"
        small_signed.make_signer(folder, name, "ca", usage)
        path = small_signed.signed_pe(folder, f"{name}.exe", name)
        problem = signatures.check_executable(path, signatures.pkcs7_of(path), trust, None)[0]
        expected = expected and expected.format(name)
        what = f"an executable signed for {usage or 'no stated use'} under {os.path.basename(trust.name)}"
        if problem != expected:
            problems.append(f"{what}: {problem or 'verifies'}; expected {expected or 'it verifies'}")
        else:
            print(f"ok: {what}: {problem or 'verifies'}")
    return problems


def chain_problems(folder):
    """--sign refuses, before anything is built, a key whose .p12 carries
    more certificates than --verify takes in a signature."""
    most = signatures.MAX_CERTIFICATES
    cases = [  # (the CA certificates in the .p12 beside the signer's, the problem expected)
        (most - 1, None),
        (most, f"the signing key chain{most}.p12 holds {most + 1} certificates, more than the "
               f"{most} that a signature may carry"),
    ]
    problems = []
    os.environ["RELEASE_SIGNING_PASSWORD_FILE"] = os.path.join(folder, "password")
    os.environ.pop("RELEASE_TIMESTAMP_URL", None)
    for count, expected in cases:
        name = f"chain{count}.p12"
        with open(os.path.join(folder, "chain.pem"), "w") as f:
            f.write(text(folder, "ca.crt") * count)
        small_signed.run("openssl", "pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.crt",
                         "-certfile", "chain.pem", "-passout", "file:password", "-out", name, cwd=folder)
        os.chdir(folder)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                signing.Signer(name)
            problem = None
        except signing.BadKey as error:
            problem = str(error)
        what = f"--sign with a .p12 of {count + 1} certificates"
        if problem != expected:
            problems.append(f"{what}: {problem or 'taken'}; expected {expected or 'it taken'}")
        else:
            print(f"ok: {what}: {problem or 'taken'}")
    return problems


def trust_problems(folder):
    """A timestamped executable whose signer's CA and timestamp authority's
    CA the system does not trust: a refusal asks, in its one line, for
    each CA file that is missing."""
    small_signed.make_ca(folder, "tsa_ca")
    small_signed.make_signer(folder, "tsa", "tsa_ca", "critical,timeStamping")
    with open(os.path.join(folder, "tsa.chain"), "w") as f:
        f.write(text(folder, "tsa.crt") + text(folder, "tsa_ca.crt"))
    path = small_signed.timestamped_pe(folder, "stamped.exe", "signer", "tsa")
    ca = signatures.load_trust_file(os.path.join(folder, "ca.crt"), "CA file")
    tsa_ca = signatures.load_trust_file(os.path.join(folder, "tsa_ca.crt"), "TSA CA file")
    system = signatures.SYSTEM_CAS
    stamp = f"its timestamp does not verify: it does not chain to a timestamp authority in {system} "
    cases = [  # (--ca, --tsa-ca, the problem's start and end expected)
        (None, None, stamp, "); give the CA that the publisher names with --ca and the timestamp "
                            "authority's CA with --tsa-ca"),
        (ca, None, stamp, "); give the timestamp authority's CA with --tsa-ca"),
        (None, tsa_ca, "untrusted signer: CN=signer does not chain to the system CA certificates; "
                       "give the CA that the publisher names with --ca", ""),
        (ca, tsa_ca, None, None),
    ]
    problems = []
    for trust, tsa_trust, start, end in cases:
        problem = signatures.check_executable(path, signatures.pkcs7_of(path), trust, tsa_trust)[0]
        what = (f"a timestamped executable with {'--ca' if trust else 'no --ca'} and "
                f"{'--tsa-ca' if tsa_trust else 'no --tsa-ca'}")
        if start is None and problem is None or (
                problem and start and problem.startswith(start) and problem.endswith(end)):
            print(f"ok: {what}: {problem or 'verifies'}")
        else:
            problems.append(f"{what}: {problem or 'verifies'}; expected {start or 'it verifies'}"
                            f"...{end or ''}")
    return problems


def main():
    with tempfile.TemporaryDirectory() as folder:
        small_signed.make_ca(folder, "ca")
        small_signed.make_ca(folder, "other")
        small_signed.make_signer(folder, "signer", "ca", "codeSigning")
        with open(os.path.join(folder, "index.txt"), "w"), open(os.path.join(folder, "crlnumber"), "w") as f:
            f.write("01\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = this\n[this]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                    "certificate = ca.crt\nprivate_key = ca.key\ndefault_md = sha256\n"
                    "default_crl_days = 30\n")
        small_signed.run("openssl", "ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "ca.crl",
                         cwd=folder)
        path = small_signed.signed_pe(folder, "small.exe", "signer")
        problems = (block_problems(folder) + table_problems(folder, path) + usage_problems(folder)
                    + chain_problems(folder)
                    + trust_problems(folder))
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
