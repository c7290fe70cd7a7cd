#!/usr/bin/python3
"""The rules by which --verify --attestations counts links, in one table,
on a small copy made here and links signed here with in-toto's library
(ed25519 keys, made in memory): the threshold met and missed by one, a
key's second link, a key not pinned, a broken signature, one rebuilder
of one, no link at all; and --threshold against the keys pinned.
Each case must give its verdict's line and the lines of the links that
do not count, word for word."""

import os
import shutil
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))

import attestations  # noqa: E402
import verify  # noqa: E402
from errors import BadInput  # noqa: E402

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


def link(copy, signer, broken=False):
    record = attestations.library().runlib.record_artifacts_as_dict
    signed = Metablock(signed=Link(name="rebuild", materials=record([NAME], base_path=copy.folder),
                                   products=record(sorted(FILES), base_path=copy.folder)))
    signed.sign(KEYS[signer])
    if broken:
        signed.signed.byproducts = {"stdout": "changed after signing"}
    return signed


def public(name):
    key = KEYS[name]
    return dict(key, keyval={"public": key["keyval"]["public"]})


def ids(*names):
    return ", ".join(sorted(ID[name] for name in names))


# (case, links as (file name, signer, broken), pinned, threshold, verdict, lines of links not counted)
CASES = [
    ("2 of 3, --threshold 2", [("a.link", "a", False), ("b.link", "b", False)], "abc", 2,
     f"attested: 2 of 3 pinned rebuilders ({ids('a', 'b')}) found {NAME} and its files identical "
     "to their rebuild: package.zip, package.zip.sha256", []),
    ("2 of 3, --threshold 3", [("a.link", "a", False), ("b.link", "b", False)], "abc", 3,
     f"refused: 2 of 3 pinned rebuilders ({ids('a', 'b')}) attest this copy, and --threshold asks "
     "for 3", []),
    ("3 of 3, --threshold 3", [("a.link", "a", False), ("b.link", "b", False),
                               ("c.link", "c", False)], "abc", 3,
     f"attested: 3 of 3 pinned rebuilders ({ids('a', 'b', 'c')}) found", []),
    ("one key's two links, --threshold 2", [("a.link", "a", False), ("again.link", "a", False)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attests this copy, and --threshold "
               "asks for 2",
     [f"not counted: again.link: a second link by {ID['a']} that attests this copy (the first: "
      "a.link): one key counts once"]),
    ("a key not pinned, --threshold 2", [("a.link", "a", False), ("s.link", "stranger", False)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attest",
     [f"not counted: s.link: signed by {ID['stranger']}, a key not pinned (--rebuilder)"]),
    ("a broken signature, --threshold 2", [("a.link", "a", False), ("b.link", "b", True)],
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attest",
     [f"not counted: b.link: its signature by {ID['b']} does not verify: it was changed after "
      "it was signed, or not signed by that key"]),
    ("1 of 1, --threshold 1", [("a.link", "a", False)], "a", 1,
     f"attested: 1 of 1 pinned rebuilder ({ids('a')}) found {NAME} and its files identical", []),
    ("no link, --threshold 1", [], "ab", 1,
     "refused: 0 of 2 pinned rebuilders (none) attest this copy, and --threshold asks for 1", []),
]


# (the pinned keys, --threshold, the line of the bad input expected)
THRESHOLDS = [
    ("a", 2, "--threshold 2 is not between 1 and the 1 distinct rebuilder pinned"),
    ("aa", 2, "--threshold 2 is not between 1 and the 1 distinct rebuilder pinned"),
    ("ab", 3, "--threshold 3 is not between 1 and the 2 distinct rebuilders pinned"),
    ("ab", 0, "--threshold 0 is not between 1 and the 2 distinct rebuilders pinned"),
    ("ab", 2, None),
]


def threshold_problems():
    problems = []
    for pinned, threshold, expected in THRESHOLDS:
        given = types.SimpleNamespace(layout=None, verify="copy", layout_key=None, expires=None,
                                      attestations="links", attest=None, chroot=False, mirror=[],
                                      rebuilder=[public(name) for name in pinned], threshold=threshold)
        try:
            attestations.check_command(given)
            got = None
        except BadInput as error:
            got = str(error)
        what = f"--threshold {threshold} with the keys {', '.join(pinned)} pinned"
        if got != expected:
            problems.append(f"{what}: {got or 'accepted'}; expected {expected or 'accepted'}")
        else:
            print(f"ok: attestation rules: {what}: {got or 'accepted'}")
    return problems


def run(case, links, pinned, threshold, verdict, not_counted, root):
    folder = os.path.join(root, "links")
    os.mkdir(folder)
    copy = made_copy(root)
    for name, signer, broken in links:
        link(copy, signer, broken).dump(os.path.join(folder, name))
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


def main():
    failed = 0
    for case in CASES:
        root = tempfile.mkdtemp()
        try:
            problems = run(*case, root)
        finally:
            shutil.rmtree(root)
        print(f"{'FAIL' if problems else 'ok'}: attestation rules: {case[0]}"
              + (": " + "; ".join(problems) if problems else ""))
        failed |= bool(problems)
    for problem in threshold_problems():
        print(f"FAIL: attestation rules: {problem}")
        failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
