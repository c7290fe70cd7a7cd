"""One in-toto public key written in the ways that its readers take: an
ECDSA point compressed, uncompressed or hybrid, a PEM at any width with
blanks and any line ends, and in-toto's JSON form laid out any way."""

import base64
import json

from cryptography.hazmat.primitives import serialization as form

POINT_FORMS = ("uncompressed", "compressed", "hybrid")


def with_point(pem, point_form):
    """The PEM of the ECDSA public key `pem`, a SubjectPublicKeyInfo whose
    point is in `point_form` (X9.62: 04 X Y, 02 or 03 X, 06 or 07 X Y).
    python3-cryptography writes it uncompressed only, so its DER is put
    together here: the key's AlgorithmIdentifier, then the point's BIT
    STRING (each under 128 bytes, for P-256 and P-384)."""
    key = form.load_pem_public_key(pem.encode("ascii"))
    numbers = key.public_numbers()
    size = (key.curve.key_size + 7) // 8
    x, y, odd = numbers.x.to_bytes(size, "big"), numbers.y.to_bytes(size, "big"), numbers.y & 1
    point = {"uncompressed": b"\x04" + x + y, "compressed": bytes([2 + odd]) + x,
             "hybrid": bytes([6 + odd]) + x + y}[point_form]
    der = key.public_bytes(form.Encoding.DER, form.PublicFormat.SubjectPublicKeyInfo)
    algorithm = der[2:4 + der[3]]
    body = algorithm + b"\x03" + bytes([len(point) + 1, 0]) + point
    return pem_of(b"\x30" + bytes([len(body)]) + body)


def pem_of(der, width=64, blanks="", line_end="\n"):
    """The PEM of a public key's DER, its base64 at `width`, `blanks` at
    its lines' ends, each line ended with `line_end`."""
    body = base64.b64encode(der).decode("ascii")
    lines = ["-----BEGIN PUBLIC KEY-----"] + [body[at:at + width] for at in range(0, len(body), width)]
    return "".join(f"{line}{blanks}{line_end}" for line in lines + ["-----END PUBLIC KEY-----"])


def der_of(pem):
    return form.load_pem_public_key(pem.encode("ascii")).public_bytes(
        form.Encoding.DER, form.PublicFormat.SubjectPublicKeyInfo)


def json_form(keytype, scheme, public, indent=None, line_end="\n", sort_keys=False, escaped=False):
    """In-toto's JSON form of a public key, as in-toto-keygen writes it
    but laid out as asked; `escaped`, each "-" written \\u002d."""
    text = json.dumps({"keytype": keytype, "scheme": scheme,
                       "keyid_hash_algorithms": ["sha256", "sha512"], "keyval": {"public": public}},
                      indent=indent, sort_keys=sort_keys).replace("\n", line_end)
    return text.replace("-", "\\u002d") if escaped else text
