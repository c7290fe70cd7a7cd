"""Small signed inputs for the rule checks and the bench, made with
openssl and osslsigncode in a folder of the caller's: a CA, a signer
with a given extended key usage, a PE32+ of one section that
osslsigncode signs, and that signature with its certificates
multiplied."""

import calendar
import contextlib
import os
import struct
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import der  # noqa: E402

PASSWORD = "test password"


def run(*command, cwd=None):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def make_ca(folder, name):
    """name.crt and name.key in `folder`: a CA of its own, its key P-256
    (made at once, where RSA takes a tenth of a second)."""
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "30", "-subj",
        f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=folder)


def utc(epoch):
    """A date as the tools print it, made here from the epoch itself."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))


def validity(path):
    """The first and last second of the certificate in the PEM file
    `path`, as epochs, read by python3-cryptography."""
    from cryptography import x509
    with open(path, "rb") as f:
        certificate = x509.load_pem_x509_certificate(f.read())
    return (calendar.timegm(certificate.not_valid_before.utctimetuple()),
            calendar.timegm(certificate.not_valid_after.utctimetuple()))


def revocation_dates(path, serial):
    """(when the CRL in the PEM or DER file `path` says that `serial` was
    revoked, its invalidity date or None), as epochs, read by
    python3-cryptography."""
    from cryptography import x509
    with open(path, "rb") as f:
        data = f.read()
    crl = (x509.load_pem_x509_crl if data.startswith(b"-----") else x509.load_der_x509_crl)(data)
    entry = crl.get_revoked_certificate_by_serial_number(serial)
    try:
        invalid = entry.extensions.get_extension_for_class(x509.InvalidityDate).value.invalidity_date
    except x509.ExtensionNotFound:
        invalid = None
    return (calendar.timegm(entry.revocation_date.utctimetuple()),
            invalid and calendar.timegm(invalid.utctimetuple()))


def make_signer(folder, name, ca, usage, serial=None):
    """name.crt and name.p12 (its password in `password`), issued by the
    CA `ca`, for the extended key usage `usage` (None: no such extension)."""
    with open(os.path.join(folder, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(os.path.join(folder, f"{name}.ext"), "w") as f:
        f.write("keyUsage=critical,digitalSignature\n"
                + (f"extendedKeyUsage={usage}\n" if usage else ""))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
        "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
    run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
        *(["-set_serial", str(serial)] if serial else ["-CAcreateserial"]), "-days", "30",
        "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=folder)
    run("openssl", "pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.crt",
        "-passout", "file:password", "-out", f"{name}.p12", cwd=folder)


def small_pe(path):
    """A PE32+ executable of one section, headers and code 512 bytes each."""
    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, 0x200, 0, 0, 0x1000,
                           0x1000, 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x2000, 0x200,
                           0, 3, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16) + bytes(128)
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, len(optional), 0x22)
    section = struct.pack("<8sIIIIIIHHI", b".text", 1, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    headers = b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + coff + optional + section
    with open(path, "wb") as f:
        f.write(headers.ljust(0x200, b"\0") + b"\xc3".ljust(0x200, b"\xcc"))


def signed_pe(folder, name, signer):
    """`name`, a small PE signed (SHA-256) by the signer's .p12."""
    small_pe(os.path.join(folder, name + ".unsigned"))
    run("osslsigncode", "sign", "-pkcs12", f"{signer}.p12", "-readpass", "password", "-h", "sha256",
        "-in", name + ".unsigned", "-out", name, cwd=folder)
    os.remove(os.path.join(folder, name + ".unsigned"))
    return os.path.join(folder, name)


AUTHORITY_CONFIG = """[tsa]
default_tsa = this
[this]
serial = {folder}/{authority}.ts.serial
signer_cert = {folder}/{authority}.crt
certs = {folder}/{ca}.crt
signer_key = {folder}/{authority}.key
signer_digest = sha256
default_policy = 1.2.3.4
digests = sha256
ess_cert_id_alg = sha256
"""


@contextlib.contextmanager
def timestamp_url(folder, authority, ca, clock=None):
    """The URL of tests/timestamp_authority.py on the loopback, stamping
    with `authority`'s certificate and key, its CA's certificate in each
    reply, its clock faketime's `clock` when given; once it says that it
    listens, and stopped after."""
    config = os.path.join(folder, f"{authority}.ts.cnf")
    with open(config, "w") as f:
        f.write(AUTHORITY_CONFIG.format(folder=folder, authority=authority, ca=ca))
    with open(os.path.join(folder, f"{authority}.ts.serial"), "w") as f:
        f.write("01\n")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "timestamp_authority.py"),
                               config, config + ".port", *([clock] if clock else [])],
                              stdout=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
    try:
        port = server.stdout.readline().strip().decode()
        assert port, f"the timestamp authority ended before it listened, with {server.wait()}"
        yield f"http://127.0.0.1:{port}/"
    finally:
        server.kill()
        server.wait()
        server.stdout.close()


def timestamped_pe(folder, name, signer, authority, ca, clock=None):
    """`name`, a small PE signed by the signer's .p12 and timestamped by
    `authority` under `ca` (timestamp_url), asked over HTTP as every
    osslsigncode asks (2.5 has no timestamp authority of its own)."""
    small_pe(os.path.join(folder, name + ".unsigned"))
    with timestamp_url(folder, authority, ca, clock) as url:
        run("osslsigncode", "sign", "-pkcs12", f"{signer}.p12", "-readpass", "password", "-h",
            "sha256", "-ts", url, "-in", name + ".unsigned", "-out", name, cwd=folder)
    os.remove(os.path.join(folder, name + ".unsigned"))
    return os.path.join(folder, name)


def tlv(tag, body):
    size = len(body)
    length = bytes([size]) if size < 0x80 else bytes([0x80 | ((size.bit_length() + 7) // 8)]) + \
        size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + body


def with_certificates(signature, count):
    """The PKCS#7 `signature` (DER: a ContentInfo of SignedData) with
    its certificates replaced by `count` copies of its first."""
    _, _, info, info_end = next(der.elements(signature))
    oid, (_, _, inner, inner_end) = list(der.elements(signature, info, info_end))
    _, _, body, body_end = next(der.elements(signature, inner, inner_end))
    parts = []
    for tag, begin, start, end in der.elements(signature, body, body_end):
        if tag == 0xA0:  # [0] IMPLICIT SET OF certificates
            _, first, _, after = next(der.elements(signature, start, end))
            parts.append(tlv(0xA0, signature[first:after] * count))
        else:
            parts.append(signature[begin:end])
    return tlv(0x30, signature[oid[1]:oid[3]] + tlv(0xA0, tlv(0x30, b"".join(parts))))


def security_directory(data):
    """The file offset of the certificate table's directory entry (PE32+)."""
    return struct.unpack_from("<I", data, 0x3C)[0] + 24 + 112 + 4 * 8


def with_entry(data, signature, length=None, revision=0x0200):
    """The executable `data` with its certificate table made again of one
    WIN_CERTIFICATE holding `signature`, its length field `length` (None:
    its true length) and its revision `revision`."""
    data = bytearray(data)
    directory = security_directory(data)
    table = struct.unpack_from("<I", data, directory)[0]
    padded = signature + bytes(-len(signature) % 8)
    entry = struct.pack("<IHH", 8 + len(padded) if length is None else length, revision, 2) + padded
    struct.pack_into("<I", data, directory + 4, len(entry))
    return bytes(data[:table]) + entry


def signature_of(path):
    """The PKCS#7 in the executable's certificate table, without the
    entry's padding (its own DER length says where it ends: stripping
    zeros would cut a signature whose last byte is zero)."""
    with open(path, "rb") as f:
        data = f.read()
    table, size = struct.unpack_from("<II", data, security_directory(data))
    entry = data[table + 8:table + size]
    return entry[:der.header(entry, 0, len(entry))[2]]
