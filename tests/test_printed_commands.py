"""A command that scripts/release prints runs as printed, pasted into a
shell, whatever the paths in it: the in-toto-verify line that --layout
ends with, for a layout and its key under a 200-character path, a name
with a quote, a backslash and a $, a name with a newline and a tab, and a
name with a byte that is not UTF-8; and the --chroot command that
--verify suggests, read back word for word.  What reaches the terminal
prints as itself: no control character, no byte that is not UTF-8.

The recipe runs Debian's in-toto-verify on a small copy made here, with
a rebuilder's link of it signed with in-toto's library (ed25519 keys), in
bash and in sh; a word in $'...' needs a shell that reads it, which
Debian 12's sh (dash 0.5.12) is not, so sh is skipped there.
"""

import hashlib
import json
import os
import subprocess
import types

import pytest
from securesystemslib import keys as sslib_keys
from in_toto.models.link import Link
from in_toto.models.metadata import Metablock

from release import signatures
from release import verify
from release.untrusted import safe

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "console_programs-1.0.0.buildinfo"
FILES = {NAME: b"Source: console_programs\n", "package.zip": b"zip\n", "package.zip.sha256": b"sum\n"}
LEAD = "check a copy in COPY, with its links in LINKS (each an absolute path), with"
IN_BASH = (" bash, zsh or ksh (it quotes a path in $'...', which dash 0.5.12, Debian 12's sh, does "
           "not read)")
READS_DOLLAR_QUOTES = subprocess.run(["sh", "-c", "[ $'a' = a ]"]).returncode == 0


def key_files(folder, name):
    """An ed25519 key as in-toto-keygen writes it, NAME and NAME.pub; the key."""
    key = sslib_keys.generate_ed25519_key()
    for path, keyval in ((name, key["keyval"]), (name + ".pub", {"public": key["keyval"]["public"]})):
        with open(os.path.join(folder, path), "w") as f:
            json.dump(sslib_keys.format_keyval_to_metadata(key["keytype"], key["scheme"], keyval,
                                                           private="private" in keyval), f)
    return key


def attested_copy(root, rebuilder):
    """root/copy, and root/links with the rebuilder's link of it, named as
    in-toto-verify looks for it."""
    copy, links = os.path.join(root, "copy"), os.path.join(root, "links")
    os.mkdir(copy)
    os.mkdir(links)
    for name, data in FILES.items():
        with open(os.path.join(copy, name), "wb") as f:
            f.write(data)
    record = {name: {"sha256": hashlib.sha256(data).hexdigest()}
              for name, data in FILES.items()}
    link = Metablock(signed=Link(name="rebuild", materials={NAME: record[NAME]},
                                 products={name: record[name] for name in FILES if name != NAME}))
    link.sign(rebuilder)
    link.dump(os.path.join(links, f"rebuild.{rebuilder['keyid'][:8]}.link"))
    return copy, links


def long_name(root):
    """A folder's name that makes its path 200 characters long."""
    return "l" * (200 - len(os.path.join(root, "")))


# (case, the folder's name of the layout and its key, or a function of the
# folder above that gives it; the lead line's end)
NAMES = [
    ("a 200-character path", long_name, ""),
    ("a quote, a backslash and a $", "it's a\\b $HOME", ""),
    ("a newline and a tab", "a\nb\tc", IN_BASH),
    ("a byte not UTF-8", os.fsdecode(b"a\xffb"), IN_BASH),
]


@pytest.mark.parametrize("shell", ["bash", "sh"])
@pytest.mark.parametrize("name, lead", [case[1:] for case in NAMES], ids=[case[0] for case in NAMES])
def test_the_in_toto_verify_line_runs_as_printed(tmp_path, name, lead, shell):
    if lead and shell == "sh" and not READS_DOLLAR_QUOTES:
        pytest.skip("this sh does not read $'...' (Debian 12's, dash 0.5.12)")
    root = str(tmp_path)
    folder = os.path.join(root, name(root) if callable(name) else name)
    os.mkdir(folder)
    key_files(folder, "publisher")
    copy, links = attested_copy(root, key_files(folder, "rebuilder"))
    done = subprocess.run(["/usr/bin/python3", "-m", "release", "--layout",
                           os.path.join(folder, "root.layout"), "--layout-key",
                           os.path.join(folder, "publisher"), "--rebuilder",
                           os.path.join(folder, "rebuilder.pub")],
                          cwd=ROOT, capture_output=True, env=dict(os.environ, PYTHONPATH=ROOT))
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode("utf-8").split("\n")
    assert [line for line in lines if safe(line, None) != line] == []
    assert (lines[-3], lines[-1]) == (LEAD + lead + ":", "")
    pasted = lines[-2].replace("COPY", copy).replace("LINKS", links)
    ran = subprocess.run([shell, "-c", pasted], capture_output=True, text=True,
                         env=dict(os.environ, TMPDIR=root))
    assert (ran.returncode, ran.stderr) == (0, "")


# (case, the copy's folder, a CA file, a CRL file)
SUGGESTED = [
    ("a newline and a tab", "/tmp/a\nb\tc", "ca\n.pem", "x\ty.crl"),
    ("a byte not UTF-8, and a quote", os.fsdecode(b"/tmp/\xff'copy"), "ca.pem", os.fsdecode(b"\xfe.crl")),
    ("an escape and a bidi control", "/tmp/\x1b[31mred", "ca\u202e.pem", "\\x.crl"),
]


@pytest.mark.parametrize("folder, ca, crl", [case[1:] for case in SUGGESTED],
                         ids=[case[0] for case in SUGGESTED])
def test_the_suggested_command_reads_back_in_bash_byte_for_byte(folder, ca, crl):
    options = verify.Options(folder, signatures.TrustFile(ca, None, None), None, [],
                             [types.SimpleNamespace(name=crl)], False, [])
    command = verify.suggested_command(options)
    assert safe(command, None) == command and command.isascii()
    done = subprocess.run(["bash", "-c", "printf '%s\\0' " + command], capture_output=True)
    words = ["scripts/release", "--verify", folder, "--chroot", "--ca", ca, "--crl", crl]
    assert done.stdout.split(b"\0")[:-1] == [os.fsencode(word) for word in words]
