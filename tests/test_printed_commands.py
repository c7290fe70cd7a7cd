"""A command that scripts/release prints runs as printed, pasted into a
shell, whatever the paths in it: the in-toto-verify line that --layout
ends with, for a layout and its key under a 200-character path, a name
with a quote, a backslash and a $, a name with a newline and a tab, and a
name with a byte that is not UTF-8; the --chroot command that --verify
suggests, read back word for word, and pasted in another folder; and
the fixes that an error suggests (git's safe.directory, usermod), for a
value that a shell would read otherwise.  What reaches the terminal
prints as itself: no control character, no byte that is not UTF-8.

The recipe runs Debian's in-toto-verify on a small copy made here, with
a rebuilder's link of it signed with in-toto's library (ed25519 keys), in
bash and in sh; a word in $'...' needs a shell that reads it, which
Debian 12's sh (dash 0.5.12) is not, so sh is skipped there.  Pasted
into an interactive bash, it gives in-toto-verify's exit status (0 for
the attested copy, 1 with a file changed or added), leaves nothing in
TMPDIR, and leaves the shell where it was.  Its --layout-keys is a file
that in-toto-verify reads under the layout's keyid: KEY.pub as
in-toto-keygen writes it (RSA, ECDSA, ed25519), and otherwise OUT.pub,
written through no link (KEY.pub re-wrapped at 76 columns, RSA in
in-toto's JSON form, an ECDSA point compressed, another key, none).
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

from release import chroot
from release import make_release
from release import signatures
from release import verify
from release.untrusted import safe
import key_spellings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "release")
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
    before = sorted(os.listdir(root))
    ran = subprocess.run([shell, "-c", pasted], capture_output=True, text=True,
                         env=dict(os.environ, TMPDIR=root))
    assert (ran.returncode, ran.stderr) == (0, "")
    assert sorted(os.listdir(root)) == before


def pasted_recipe(root, copy, links, arguments):
    """scripts/release --layout with `arguments`: (its lines, its recipe
    pasted into an interactive bash, with its copy and links, run by
    /usr/bin/in-toto-verify: the run, and what bash's TMPDIR holds after
    it)."""
    done = subprocess.run(["/usr/bin/python3", "-m", "release", "--layout", *arguments],
                          cwd=ROOT, capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=ROOT))
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.split("\n")
    temporary = os.path.join(root, "tmp")
    os.mkdir(temporary)
    pasted = lines[-2].replace("COPY", copy).replace("LINKS", links)
    # After the recipe, the shell is still there: it says so.
    ran = subprocess.run(["bash", "-i"], input=pasted + "\necho status $? pwd $PWD\n", text=True,
                         capture_output=True, cwd=root,
                         env=dict(os.environ, TMPDIR=temporary, PATH="/usr/bin:/bin", PS1=""))
    return lines, ran, os.listdir(temporary)


# (case, what is done to the copy after its link, the recipe's status, a
# line that in-toto-verify ends with)
COPIES = [
    ("the attested copy", None, 0, ""),
    ("a file changed", "package.zip", 1, "DISALLOW *' matched the following artifacts: ['package.zip']"),
    ("a file added", "extra", 1, "DISALLOW *' matched the following artifacts: ['extra']"),
]


@pytest.mark.parametrize("added, status, ending", [case[1:] for case in COPIES],
                         ids=[case[0] for case in COPIES])
def test_the_recipe_removes_its_folder_and_keeps_the_status(tmp_path, added, status, ending):
    """The recipe, pasted into an interactive bash, gives in-toto-verify's
    exit status, leaves nothing in TMPDIR, and leaves the shell where it
    was."""
    root = str(tmp_path)
    key_files(root, "publisher")
    copy, links = attested_copy(root, key_files(root, "rebuilder"))
    if added:
        with open(os.path.join(copy, added), "ab") as f:
            f.write(b"x")
    _, ran, left = pasted_recipe(root, copy, links, [
        os.path.join(root, "root.layout"), "--layout-key", os.path.join(root, "publisher"),
        "--rebuilder", os.path.join(root, "rebuilder.pub")])
    assert (ran.stdout, left) == (f"status {status} pwd {root}\n", []), ran.stderr
    assert ending in ran.stderr


def in_toto_keygen_files(folder, name, key, spelling):
    """The private key NAME as in-toto-keygen writes it, and NAME.pub
    holding its public key in `spelling`(PEM, keytype, scheme), when
    given."""
    with open(os.path.join(folder, name), "w") as f:
        f.write(key["keyval"]["private"] if key["keytype"] == "rsa" else json.dumps(key))
    if spelling:
        with open(os.path.join(folder, name + ".pub"), "w") as f:
            f.write(spelling(key["keyval"]["public"], key["keytype"], key["scheme"]))


def keygen(pem, keytype, scheme):
    if keytype == "rsa":
        return pem
    return json.dumps(sslib_keys.format_keyval_to_metadata(keytype, scheme, {"public": pem}))


def wrapped_at_76(pem, keytype, scheme):
    return key_spellings.pem_of(key_spellings.der_of(pem), 76)


def in_json(pem, keytype, scheme):
    return key_spellings.json_form(keytype, scheme, pem)


def compressed(pem, keytype, scheme):
    return in_json(key_spellings.with_point(pem, "compressed"), keytype, scheme)


def another_key(pem, keytype, scheme):
    return keygen(sslib_keys.generate_ed25519_key()["keyval"]["public"], "ed25519", "ed25519")


MADE = {"rsa": sslib_keys.generate_rsa_key, "ecdsa": sslib_keys.generate_ecdsa_key,
        "ed25519": sslib_keys.generate_ed25519_key}

# (case, the layout key's type, its KEY.pub, or None, whether the recipe
# names KEY.pub)
LAYOUT_KEYS = [
    ("RSA as in-toto-keygen writes it", "rsa", keygen, True),
    ("ECDSA as in-toto-keygen writes it", "ecdsa", keygen, True),
    ("ed25519 as in-toto-keygen writes it", "ed25519", keygen, True),
    ("RSA re-wrapped at 76 columns", "rsa", wrapped_at_76, False),
    ("RSA in in-toto's JSON form", "rsa", in_json, False),
    ("ECDSA with its point compressed", "ecdsa", compressed, False),
    ("no KEY.pub", "ed25519", None, False),
    ("KEY.pub of another key", "ecdsa", another_key, False),
]


@pytest.mark.parametrize("keytype, spelling, beside", [case[1:] for case in LAYOUT_KEYS],
                         ids=[case[0] for case in LAYOUT_KEYS])
def test_the_recipe_names_a_public_key_that_in_toto_verify_reads(tmp_path, keytype, spelling, beside):
    """in-toto-verify takes the keyid of the layout key from its file's
    own text: the recipe names KEY.pub when that keyid is the layout's,
    or else OUT.pub, written as in-toto-keygen writes it; pasted, it
    accepts the attested copy."""
    root = str(tmp_path)
    key = MADE[keytype]()
    in_toto_keygen_files(root, "publisher", key, spelling)
    out, publisher = os.path.join(root, "root.layout"), os.path.join(root, "publisher")
    mine = os.path.join(root, "mine")
    with open(mine, "w") as f:
        f.write("the user's\n")
    # A link at OUT.pub is replaced, never written through.
    os.symlink(mine, out + ".pub")
    copy, links = attested_copy(root, key_files(root, "rebuilder"))
    lines, ran, left = pasted_recipe(root, copy, links, [
        out, "--layout-key", publisher, "--rebuilder", os.path.join(root, "rebuilder.pub")])
    public = publisher + ".pub" if beside else out + ".pub"
    assert f" --layout-keys {public} --key-types {keytype} " in lines[-2]
    why = (f"in-toto-verify does not read {publisher}.pub under that keyid" if spelling
           else f"there is no {publisher}.pub")
    assert lines[1:-3] == ([] if beside else [f"wrote {out}.pub: the public key of {key['keyid'][:8]}, "
                                               f"as in-toto-keygen writes it ({why})"])
    assert (ran.stdout, left) == (f"status 0 pwd {root}\n", []), ran.stderr
    with open(out + ".pub") as f:
        assert f.read() == ("the user's\n" if beside else keygen(key["keyval"]["public"], keytype,
                                                                 key["scheme"]))
    with open(mine) as f:
        assert f.read() == "the user's\n"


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
    words = [SCRIPT, "--verify", folder, "--chroot", "--ca", os.path.abspath(ca), "--crl",
             os.path.abspath(crl)]
    assert read_back(command) == [os.fsencode(word) for word in words]


@pytest.mark.parametrize("folder, shell", [
    ("/tmp/copy", ""),
    ("/tmp/it's a copy", ""),
    ("/tmp/a\nb", " (in bash, zsh or ksh: it quotes a path in $'...', which dash 0.5.12, Debian 12's "
                   "sh, does not read)"),
], ids=["a plain folder", "a folder of a quote", "a folder of a newline"])
def test_the_suggested_command_says_which_shell_reads_it(folder, shell, monkeypatch):
    """The warning that suggests a rebuild in a chroot names the shells
    that read its words where one is quoted in $'...', and only there."""
    monkeypatch.setattr(verify.third_party, "installed", lambda packages: {"cmake": "3.25.1-2"})
    copy = types.SimpleNamespace(record=types.SimpleNamespace(depends={"cmake": "3.25.1-1"}))
    options = verify.Options(folder, None, None, [], [], False, [])
    suggestion = verify.check_versions(copy, options)[-1].text
    lead = f"to rebuild with the recorded versions, in a clean Debian 12{shell}: "
    assert suggestion.startswith(lead)
    assert read_back(suggestion[len(lead):])[2] == os.fsencode(folder)


def read_back(command, cwd=None):
    """The words of `command`, pasted into bash, as bytes."""
    done = subprocess.run(["bash", "-c", "printf '%s\\0' " + command], capture_output=True, cwd=cwd)
    assert done.stderr == b""
    return done.stdout.split(b"\0")[:-1]


# (case, the option, the file that it names, relative to the folder in
# which verify runs)
RELATIVE = [
    ("--ca of a name that begins with -", "--ca", "-ca.crt"),
    ("--tsa-ca in a folder of a blank", "--tsa-ca", "tsa dir/tsa.pem"),
    ("--crl in the folder above", "--crl", "../-x.crl"),
]


@pytest.mark.parametrize("option, name", [case[1:] for case in RELATIVE],
                         ids=[case[0] for case in RELATIVE])
def test_the_suggested_command_runs_as_printed_in_another_folder(tmp_path, monkeypatch, option,
                                                                 name):
    """Pasted in another folder, the --chroot command names this clone's
    scripts/release and, read as scripts/release reads it, the file that
    the user gave, which a relative path or one read as an option would
    not."""
    here, elsewhere = tmp_path / "a" / "here", tmp_path / "elsewhere"
    for folder in (here / "tsa dir", elsewhere):
        folder.mkdir(parents=True)
    given = here / name
    given.write_text("a file\n")
    monkeypatch.chdir(here)
    trust = signatures.TrustFile(name, None, None)
    options = verify.Options("/copy", trust if option == "--ca" else None,
                             trust if option == "--tsa-ca" else None, [],
                             [types.SimpleNamespace(name=name)] if option == "--crl" else [],
                             False, [])
    words = [os.fsdecode(word) for word in read_back(verify.suggested_command(options), elsewhere)]
    assert os.path.samefile(words[0], os.path.join(ROOT, "scripts", "release"))
    monkeypatch.chdir(elsewhere)
    _, read = make_release.command_of(words[1:])
    named = {"--ca": read.ca, "--tsa-ca": read.tsa_ca, "--crl": (read.crls or [None])[0]}[option]
    assert os.path.samefile(named, given)


def dubious_repository(monkeypatch, path):
    """The line of git_refusal for `path`, with git's answer for a
    repository that another user owns."""
    def git(command, **_):
        return subprocess.CompletedProcess(command, 128, "", "fatal: detected dubious ownership in "
                                           f"repository at '{path}'\n")
    with monkeypatch.context() as patched:
        patched.setattr(verify.subprocess, "run", git)
        return verify.git_refusal(path).split("to read it as this user: ", 1)[1]


def user_without_subids(monkeypatch, user):
    """The command that chroot's check of sub-ids prints for `user`,
    who has none."""
    with monkeypatch.context() as patched:
        patched.setattr(chroot.pwd, "getpwuid", lambda uid: types.SimpleNamespace(pw_name=user))
        patched.setattr(chroot, "program", lambda name, package=None: name)
        patched.setattr(chroot, "free_subids", lambda: "100000-165535")
        with pytest.raises(chroot.Unavailable) as refused:
            chroot.check_user_namespaces()
    text = str(refused.value)
    assert text.endswith(" (as root)")
    return text[text.index(": usermod ") + 2:-len(" (as root)")]


# (case, the value printed in the command)
HOSTILE = [
    ("a blank and $(id)", "/tmp/a b$(id)"),
    ("a quote", "/tmp/it's"),
    ("a newline and an escape", "/tmp/a\n\x1b[2Jb"),
    ("a byte not UTF-8", os.fsdecode(b"/tmp/a\xffb")),
]
# (case, the command for a value, the words that it must read back as)
PRINTERS = [
    ("safe.directory", dubious_repository,
     lambda value: ["git", "config", "--global", "--add", "safe.directory", value]),
    ("usermod", user_without_subids,
     lambda value: ["usermod", "--add-subuids", "100000-165535", "--add-subgids", "100000-165535",
                    value]),
]


@pytest.mark.parametrize("printer, words", [case[1:] for case in PRINTERS],
                         ids=[case[0] for case in PRINTERS])
@pytest.mark.parametrize("value", [case[1] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_a_suggested_fix_reads_back_word_for_word(monkeypatch, printer, words, value):
    """The fixes that an error suggests, with a path or a user's name
    that a shell would read otherwise, print as themselves and read back
    in bash as the words that they name, running nothing else."""
    command = printer(monkeypatch, value)
    assert safe(command, None) == command
    assert read_back(command) == [os.fsencode(word) for word in words(value)]
