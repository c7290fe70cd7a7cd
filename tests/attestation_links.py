#!/usr/bin/python3
"""Folders of links for tests/check_attestations, made with in-toto's own
library from the two links that rebuilders r1 and r2 wrote:

    tests/attestation_links.py KEYS R1_LINK R2_LINK CASES

KEYS holds the in-toto keys r1, r2, r3 and stranger (in-toto-keygen).
Each folder in CASES holds r1's link and one more, or several hostile
files; CASES/ids gives each key's short id ("r1 3f66d8e0").
CASES/r1-wrapped.pub is r1.pub with its PEM wrapped at 40 columns, and
the folder respelled holds r1's link and a copy of it under the keyid
that securesystemslib gives that file ("r1-wrapped" in CASES/ids).
"""

import json
import os
import shutil
import sys

from in_toto.models.metadata import Metablock
from securesystemslib import interface

keys_folder, r1_link, r2_link, cases = sys.argv[1:]
keys = {name: interface.import_privatekey_from_file(os.path.join(keys_folder, name))
        for name in ("r1", "r2", "r3", "stranger")}
ZIP = "console_programs-1.0.0-windows-x64.zip"


def folder(name, *links):
    path = os.path.join(cases, name)
    os.makedirs(path)
    for link in links:
        shutil.copy(link, path)
    return path


def resigned(name, key, change):
    """r1's link, changed by `change` and signed by `key`, as in-toto names it."""
    link = Metablock.load(r1_link)
    change(link.signed)
    link.signatures = []
    link.sign(keys[key])
    path = os.path.join(cases, f"{name}.link")
    link.dump(path)
    return path


def one_product_changed(signed):
    signed.products[ZIP] = {"sha256": "0" * 64}


def another_buildinfo(signed):
    for hashes in signed.materials.values():
        hashes["sha256"] = "1" * 64


def one_product_less(signed):
    del signed.products[ZIP]


def one_product_more(signed):
    signed.products["extra.txt"] = {"sha256": "2" * 64}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def hostile(path):
    os.mkfifo(os.path.join(path, "fifo.link"))
    os.symlink(r1_link, os.path.join(path, "symlink.link"))
    write(os.path.join(path, "twice.link"), b'{"signed": {}, "signed": {}, "signatures": []}')
    write(os.path.join(path, "nan.link"), b'{"signed": NaN, "signatures": []}')
    write(os.path.join(path, "deep.link"), b"[" * 100000)
    write(os.path.join(path, "large.link"), b" " * (2 << 20))
    write(os.path.join(path, "\x1b[31mpaint.link"), b"\x1b[2J")


folder("two", r1_link, r2_link)
shutil.copy(r1_link, os.path.join(folder("twice", r1_link, r2_link), "second copy.link"))
shutil.copy(r1_link, os.path.join(folder("twice_alone", r1_link), "second copy.link"))
folder("unpinned", r1_link, resigned("stranger", "stranger", lambda signed: None))
broken = json.load(open(r2_link))
broken["signed"]["products"][ZIP]["sha256"] = "3" * 64
write(os.path.join(folder("broken", r1_link), os.path.basename(r2_link)),
      json.dumps(broken).encode())
for name, change in (("digest", one_product_changed), ("other_release", another_buildinfo),
                     ("product_missing", one_product_less), ("product_added", one_product_more)):
    folder(name, r1_link, resigned(name, "r3", change))
hostile(folder("hostile", r1_link, r2_link))
many = folder("many")
for number in range(65):
    shutil.copy(r1_link, os.path.join(many, f"{number}.link"))


def rewrapped(public, into):
    """The PEM file `public` wrapped at 40 columns, written to `into`;
    the keyid that securesystemslib gives it."""
    body = "".join(line for line in open(public).read().splitlines() if not line.startswith("-----"))
    with open(into, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\n"
                + "".join(body[at:at + 40] + "\n" for at in range(0, len(body), 40))
                + "-----END PUBLIC KEY-----\n")
    return next(iter(interface.import_publickeys_from_file([into])))


wrapped = rewrapped(os.path.join(keys_folder, "r1.pub"), os.path.join(cases, "r1-wrapped.pub"))
respelled = Metablock.load(r1_link)
respelled.signatures[0]["keyid"] = wrapped
respelled.dump(os.path.join(folder("respelled", r1_link), f"rebuild.{wrapped[:8]}.link"))
with open(os.path.join(cases, "ids"), "w") as f:
    for name, key in keys.items():
        f.write(f"{name} {key['keyid'][:8]}\n")
    f.write(f"r1-wrapped {wrapped[:8]}\n")
