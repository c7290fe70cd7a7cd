#!/usr/bin/python3
"""The rules by which --verify --attestations counts links, in one table,
on a small copy made here and links signed here with in-toto's library
(ed25519 keys, made in memory): the threshold met and missed by one, a
key's second link, a key not pinned, a broken signature, no link at all,
and names from the links, printed as `ls -b` prints them (a Cyrillic
letter and a space that ends a name escaped).  Each case must give its
verdict's line and the lines of the links that do not count, word for
word.  A key file is read up to its bound, and refused a byte past it."""

import os
import shutil
import sys
import tempfile


from release import attestations  # noqa: E402
from release import verify  # noqa: E402

from in_toto.models.link import Link  # noqa: E402
from in_toto.models.metadata import Metablock  # noqa: E402
from securesystemslib import keys as sslib_keys  # noqa: E402

KEYS = {name: sslib_keys.generate_ed25519_key() for name in ("a", "b", "c", "stranger")}
ID = {name: key["keyid"][:8] for name, key in KEYS.items()}
NAME = "console_programs-1.0.0.buildinfo"
FILES = {"package.zip": b"zip", "package.zip.sha256": b"sum"}


def made_copy(root):
    folder = os.path.join(root, "copy")
    os.mkdir(folder)
    for name, data in {NAME: b"Source: console_programs\n", **FILES}.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return verify.Copy(folder, folder, NAME, os.path.join(folder, NAME), None, sorted(FILES),
                       None, None, None)


def link(copy, signer, change=None):
    """The signer's link of the copy, then changed by change(link, key)."""
    record = attestations.library().runlib.record_artifacts_as_dict
    signed = Metablock(signed=Link(name="rebuild", materials=record([NAME], base_path=copy.folder),
                                   products=record(sorted(FILES), base_path=copy.folder)))
    signed.sign(KEYS[signer])
    if change:
        change(signed, KEYS[signer])
    return signed


def broken(signed, key):
    signed.signed.byproducts = {"stdout": "changed after signing"}


def resigned(edit):
    """A change of the link's content, signed again."""
    def change(signed, key):
        edit(signed.signed)
        signed.signatures.clear()
        signed.sign(key)
    return change


def product_added(name):
    return resigned(lambda link: link.products.update({name: link.products["package.zip"]}))



def public(name):
    key = KEYS[name]
    return dict(key, keyval={"public": key["keyval"]["public"]})


def ids(*names):
    return ", ".join(sorted(ID[name] for name in names))


# (case, links as (file name, signer, change), pinned, threshold, verdict, lines of links not counted)
CASES = [
    ("2 of 3, --threshold 2", [("a.link", "a", None), ("b.link", "b", None)], "abc", 2,
     f"attested: 2 of 3 pinned rebuilders ({ids('a', 'b')}) found {NAME} and its files identical "
     "to their rebuild: package.zip, package.zip.sha256", []),
    ("2 of 3, --threshold 3", [("a.link", "a", None), ("b.link", "b", None)], "abc", 3,
     f"refused: 2 of 3 pinned rebuilders ({ids('a', 'b')}) attest this copy, and --threshold asks "
     "for 3", []),
    ("3 of 3, --threshold 3", [("a.link", "a", None), ("b.link", "b", None),
                               ("c.link", "c", None)], "abc", 3,
     f"attested: 3 of 3 pinned rebuilders ({ids('a', 'b', 'c')}) found", []),
    ("one key's two links, --threshold 2", [("a.link", "a", None), ("again.link", "a", None)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attest this copy, and --threshold "
               "asks for 2",
     [f"not counted: again.link: a second link by {ID['a']} that attests this copy (the first: "
      "a.link): one key counts once"]),
    ("a key not pinned, --threshold 2", [("a.link", "a", None), ("s.link", "stranger", None)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attest",
     [f"not counted: s.link: signed by {ID['stranger']}, a key not pinned (--rebuilder)"]),
    ("a broken signature, --threshold 2", [("a.link", "a", None), ("b.link", "b", broken)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attest",
     [f"not counted: b.link: its signature by {ID['b']} does not verify: it was changed after "
      "it was signed, or not signed by that key"]),
    ("names from the links print as ls -b prints them",
     [(" a.link", "a", None), ("\u043e.link", "a", None), ("b.link", "b", product_added("package.zip ")),
      ("c.link", "c", product_added("p\u0430ckage.zip")),
      ("s.link", "stranger", resigned(lambda link: setattr(link, "name", "r\u0435build")))], "abc", 1,
     f"attested: 1 of 3 pinned rebuilders ({ids('a')}) found",
     ["not counted: b.link: it attests package.zip\\x20, which the copy does not hold",
      "not counted: c.link: it attests p\\u0430ckage.zip, which the copy does not hold",
      "not counted: s.link: it is a link of the step 'r\\u0435build', not 'rebuild'",
      f"not counted: \\u043e.link: a second link by {ID['a']} that attests this copy (the first: "
      "\\x20a.link): one key counts once"]),
    ("no link, --threshold 1", [], "ab", 1,
     "refused: 0 of 2 pinned rebuilders (none) attest this copy, and --threshold asks for 1", []),
]


def run(case, links, pinned, threshold, verdict, not_counted, root):
    folder = os.path.join(root, "links")
    os.mkdir(folder)
    copy = made_copy(root)
    for name, signer, change in links:
        link(copy, signer, change).dump(os.path.join(folder, name))
    options = verify.Options(copy.folder, None, None, [], [], False, [], None, folder,
                             {KEYS[name]["keyid"]: public(name) for name in pinned}, threshold)
    tree = os.path.join(root, "tree")
    os.mkdir(tree)
    found, line, passed = attestations.check(copy, options, tree)
    got = [verify.line(finding) for finding in found]
    problems = []
    if not verify.line(line).startswith(verdict):
        problems.append(f"the verdict {verify.line(line)!r}, expected {verdict!r}")
    if passed != verdict.startswith("attested"):
        problems.append(f"passed: {passed}")
    if got != not_counted:
        problems.append(f"the links not counted: {got}, expected {not_counted}")
    return problems


def key_problems(root):
    """A key file up to its bound is read as a key; a byte past it is
    refused, naming both sizes."""
    most = attestations.KEY_LIMIT
    cases = [  # (the file's size, the problem expected after its path)
        (most, "holds no in-toto public key (RSA in PEM, ed25519 or ecdsa as in-toto-keygen "
               "writes them)"),
        (most + 1, f"is {most + 1} bytes, more than the {most} that an in-toto key may be"),
    ]
    problems = []
    for size, expected in cases:
        path = os.path.join(root, f"key-{size}.pub")
        with open(path, "wb") as f:
            f.write(b"x" * size)
        try:
            attestations.public_key(path)
            problem = None
        except ValueError as error:
            problem = str(error)
        if problem != f"{path} {expected}":
            problems.append(f"a key file of {size} bytes: {problem}; expected {path} {expected}")
        else:
            print(f"ok: attestation rules: a key file of {size} bytes: {expected}")
    return problems


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as root:
        for problem in key_problems(root):
            print(f"FAIL: attestation rules: {problem}")
            failed = 1
    for case in CASES:
        root = tempfile.mkdtemp()
        try:
            problems = run(*case, root)
        finally:
            shutil.rmtree(root)
        print(f"{'FAIL' if problems else 'ok'}: attestation rules: {case[0]}"
              + (": " + "; ".join(problems) if problems else ""))
        failed |= bool(problems)
    return failed


if __name__ == "__main__":
    sys.exit(main())
