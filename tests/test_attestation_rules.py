"""The rules by which --verify --attestations counts links, in one table,
on a small copy made here and links signed here with in-toto's library
(ed25519 keys, made in memory): the threshold met and missed by one, a
key's second link, a key not pinned, a broken signature, no link at all,
and names from the links, printed as `ls -b` prints them (a Cyrillic
letter and a space that ends a name escaped).  Each case must give its
verdict's line and the lines of the links that do not count, word for
word.  A key file is read up to its bound, and refused a byte past it.
A second table spells one key in the
files of several --rebuilder options (an RSA PEM re-wrapped or with
blanks at its lines' ends, ed25519's hex in capitals, an ECDSA point
compressed with CR LF line ends, ECDSA of securesystemslib's older type,
one file twice), with a copy of a link whose keyid names the other
spelling: one key is one rebuilder, and its link counts pinned in any
spelling.  A third holds command lines that are bad input: a key file
that holds no key, an --expires out of range.  Then --threshold against
the keys pinned, and one rebuilder of one in the singular.  Last, the
--rebuilder files of a command line: with no --threshold, two of one
key are bad input naming both; a file of two keys (PEM blocks, in-toto's
JSON of two PEM blocks or naming a member twice) is bad input naming it."""

import json
import os
import types

import pytest

from release import attestations
from release import errors
from release import make_release
from release import verify
from release.errors import BadInput
import in_process
import key_spellings

from in_toto.models.link import Link
from in_toto.models.metadata import Metablock
from securesystemslib import interface
from securesystemslib import keys as sslib_keys

KEYS = {name: sslib_keys.generate_ed25519_key() for name in ("a", "b", "c", "stranger")}
KEYS["rsa"] = sslib_keys.generate_rsa_key(2048)
KEYS["ecdsa"] = sslib_keys.generate_ecdsa_key()  # P-256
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


def pinned_rebuilder(name):
    """A --rebuilder of one of the keys made here: ed25519's key itself is
    its 32 bytes."""
    return attestations.Rebuilder(f"{name}.pub", public(name), bytes.fromhex(KEYS[name]["keyval"]["public"]))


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
     "abc", 2, f"refused: 1 of 3 pinned rebuilders ({ids('a')}) attests this copy, and --threshold "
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
    ("1 of 1, --threshold 1", [("a.link", "a", None)], "a", 1,
     f"attested: 1 of 1 pinned rebuilder ({ids('a')}) found {NAME} and its files identical", []),
    ("no link, --threshold 1", [], "ab", 1,
     "refused: 0 of 2 pinned rebuilders (none) attest this copy, and --threshold asks for 1", []),
    ("1 of 2, no --threshold", [("a.link", "a", None)], "ab", None,
     f"refused: 1 of 2 pinned rebuilders ({ids('a')}) attests this copy, and with no --threshold "
     "every pinned rebuilder must attest", []),
    ("2 of 2, no --threshold", [("a.link", "a", None), ("b.link", "b", None)], "ab", None,
     f"attested: 2 of 2 pinned rebuilders ({ids('a', 'b')}) found {NAME} and its files identical", []),
]


# (the pinned keys, --threshold, the line of the bad input expected)
THRESHOLDS = [
    ("a", 2, "--threshold 2 is not between 1 and the 1 distinct rebuilder pinned"),
    ("aa", 2, "--threshold 2 is not between 1 and the 1 distinct rebuilder pinned"),
    ("ab", 3, "--threshold 3 is not between 1 and the 2 distinct rebuilders pinned"),
    ("ab", 0, "--threshold 0 is not between 1 and the 2 distinct rebuilders pinned"),
    ("ab", 2, None),
]


@pytest.mark.parametrize("pinned, threshold, expected", THRESHOLDS,
                         ids=[f"--threshold {case[1]} with the keys {', '.join(case[0])} pinned"
                              for case in THRESHOLDS])
def test_threshold_against_the_keys_pinned(pinned, threshold, expected):
    given = types.SimpleNamespace(layout=None, verify="copy", layout_key=None, expires=None,
                                  attestations="links", attest=None, chroot=False, mirror=[],
                                  rebuilder=[pinned_rebuilder(name) for name in pinned],
                                  threshold=threshold)
    try:
        attestations.check_command(given)
        got = None
    except BadInput as error:
        got = str(error)
    assert got == expected


@pytest.mark.parametrize("links, pinned, threshold, verdict, not_counted",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_links_counted(tmp_path, links, pinned, threshold, verdict, not_counted):
    root = str(tmp_path)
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
    assert verify.line(line)[:len(verdict)] == verdict
    assert passed == verdict.startswith("attested")
    assert [verify.line(finding) for finding in found] == not_counted


KEY_BOUND = 1 << 16  # an in-toto key file's, as docs/release.md gives it: 64 KiB
KEY_SIZES = [  # (the file's size, the problem expected after its path)
    (KEY_BOUND, "holds no in-toto public key (RSA in PEM, ed25519 or ecdsa as "
                "in-toto-keygen writes them)"),
    (KEY_BOUND + 1, f"is {KEY_BOUND + 1} bytes, more than the {KEY_BOUND} that an in-toto key may be"),
]


@pytest.mark.parametrize("size, expected", KEY_SIZES,
                         ids=[f"a key file of {case[0]} bytes" for case in KEY_SIZES])
def test_a_key_file_up_to_its_bound(tmp_path, size, expected):
    """A key file up to its bound is read as a key; a byte past it is
    refused, naming both sizes."""
    path = str(tmp_path / f"key-{size}.pub")
    with open(path, "wb") as f:
        f.write(b"x" * size)
    with pytest.raises(ValueError) as error:
        attestations.public_key(path)
    assert str(error.value) == f"{path} {expected}"


# --- one key, spelled in several files -------------------------------------------

def as_written(key):
    """The public key's file as in-toto-keygen writes it."""
    if key["keytype"] == "rsa":
        return key["keyval"]["public"]
    return json.dumps(sslib_keys.format_keyval_to_metadata(key["keytype"], key["scheme"],
                                                           key["keyval"]))


def rewrapped(key):
    lines = key["keyval"]["public"].split("\n")
    body = "".join(lines[1:-1])
    return "\n".join([lines[0]] + [body[at:at + 40] for at in range(0, len(body), 40)]
                     + [lines[-1], ""])


def blanks(key):
    return "".join(f"{line} \t\n" for line in key["keyval"]["public"].split("\n"))


def capitals(key):
    public = dict(key["keyval"], public=key["keyval"]["public"].upper())
    return as_written(dict(key, keyval=public))


def compressed(key):
    """The ECDSA key's file with its point compressed, and CR LF at the
    ends of its lines and of its PEM's."""
    pem = key_spellings.with_point(key["keyval"]["public"], "compressed").replace("\n", "\r\n")
    return key_spellings.json_form(key["keytype"], key["scheme"], pem, indent=2, line_end="\r\n")


def older_type(key):
    """The ECDSA key's file of the type that older securesystemslib wrote,
    its scheme."""
    return key_spellings.json_form(key["scheme"], key["scheme"], key["keyval"]["public"])


def spelled_link(copy, signer, keys, spelling):
    """A link by `signer`; its keyid edited to the one that securesystemslib
    gives the key's file `spelling`, when named."""
    signed = link(copy, signer)
    if spelling:
        other = interface.import_publickeys_from_file([os.path.join(keys, spelling)],
                                                      [KEYS[signer]["keytype"]])
        signed.signatures[0]["keyid"] = next(iter(other))
    return signed


RSA_EDITED = "not counted: edited.link: signed by {edited}, a key not pinned (--rebuilder)"

# (case, --rebuilder files as (name, key, spelling), links as (file, signer, the
# file whose keyid it carries, or None), threshold, every line the check prints)
SPELLED = [
    ("an RSA PEM re-wrapped at 40 columns, and a link under its keyid",
     [("rsa.pub", "rsa", as_written), ("wrapped.pub", "rsa", rewrapped), ("b.pub", "b", as_written)],
     [("rsa.link", "rsa", None), ("edited.link", "rsa", "wrapped.pub")], 2,
     [f"one rebuilder: {{keys}}/wrapped.pub holds the key of {{keys}}/rsa.pub ({ID['rsa']}), "
      "which counts once", RSA_EDITED,
      f"refused: 1 of 2 pinned rebuilders ({ID['rsa']}) attests this copy, and --threshold asks for 2"]),
    ("an RSA PEM with blanks at its lines' ends, and a link under its keyid",
     [("blanks.pub", "rsa", blanks), ("rsa.pub", "rsa", as_written), ("b.pub", "b", as_written)],
     [("rsa.link", "rsa", None), ("edited.link", "rsa", "blanks.pub")], 2,
     [f"one rebuilder: {{keys}}/rsa.pub holds the key of {{keys}}/blanks.pub ({ID['rsa']}), "
      "which counts once", RSA_EDITED,
      f"refused: 1 of 2 pinned rebuilders ({ID['rsa']}) attests this copy, and --threshold asks for 2"]),
    ("ed25519's hex in capitals, and a link under its keyid",
     [("a.pub", "a", as_written), ("A.pub", "a", capitals), ("b.pub", "b", as_written)],
     [("a.link", "a", None), ("edited.link", "a", "A.pub")], 2,
     [f"one rebuilder: {{keys}}/A.pub holds the key of {{keys}}/a.pub ({ID['a']}), which counts once",
      "not counted: edited.link: signed by {edited}, a key not pinned (--rebuilder)",
      f"refused: 1 of 2 pinned rebuilders ({ID['a']}) attests this copy, and --threshold asks for 2"]),
    ("ed25519's hex in capitals alone: the link by its key counts",
     [("A.pub", "a", capitals)], [("a.link", "a", None)], 1,
     [f"attested: 1 of 1 pinned rebuilder ({ID['a']}) found {NAME} and its files identical to "
      "their rebuild: package.zip, package.zip.sha256"]),
    ("an ECDSA point compressed with CR LF, as written, and a link under the compressed one's keyid",
     [("compressed.pub", "ecdsa", compressed), ("ecdsa.pub", "ecdsa", as_written),
      ("b.pub", "b", as_written)],
     [("ecdsa.link", "ecdsa", None), ("edited.link", "ecdsa", "compressed.pub")], 2,
     [f"one rebuilder: {{keys}}/ecdsa.pub holds the key of {{keys}}/compressed.pub ({ID['ecdsa']}), "
      "which counts once", "not counted: edited.link: signed by {edited}, a key not pinned (--rebuilder)",
      f"refused: 1 of 2 pinned rebuilders ({ID['ecdsa']}) attests this copy, and --threshold asks for 2"]),
    ("an ECDSA point compressed with CR LF alone: the link by its key counts",
     [("compressed.pub", "ecdsa", compressed)], [("ecdsa.link", "ecdsa", None)], 1,
     [f"attested: 1 of 1 pinned rebuilder ({ID['ecdsa']}) found {NAME} and its files identical to "
      "their rebuild: package.zip, package.zip.sha256"]),
    ("an ECDSA key of the older type alone: the link by its key counts",
     [("older.pub", "ecdsa", older_type)], [("ecdsa.link", "ecdsa", None)], 1,
     [f"attested: 1 of 1 pinned rebuilder ({ID['ecdsa']}) found {NAME} and its files identical to "
      "their rebuild: package.zip, package.zip.sha256"]),
    ("an ECDSA point compressed and another key, no --threshold: one link of the two",
     [("compressed.pub", "ecdsa", compressed), ("b.pub", "b", as_written)],
     [("ecdsa.link", "ecdsa", None)], None,
     [f"refused: 1 of 2 pinned rebuilders ({ID['ecdsa']}) attests this copy, and with no "
      "--threshold every pinned rebuilder must attest"]),
    ("one key's file twice, and another's",
     [("a.pub", "a", as_written), ("again.pub", "a", as_written), ("b.pub", "b", as_written)],
     [("a.link", "a", None), ("b.link", "b", None)], 2,
     [f"one rebuilder: {{keys}}/again.pub holds the key of {{keys}}/a.pub ({ID['a']}), which counts "
      f"once", f"attested: 2 of 2 pinned rebuilders ({ids('a', 'b')}) found {NAME} and its files "
               "identical to their rebuild: package.zip, package.zip.sha256"]),
]


@pytest.mark.parametrize("files, links, threshold, expected", [case[1:] for case in SPELLED],
                         ids=[case[0] for case in SPELLED])
def test_one_key_spelled_in_several_files(tmp_path, files, links, threshold, expected):
    root = str(tmp_path)
    keys, folder = os.path.join(root, "keys"), os.path.join(root, "links")
    os.mkdir(keys)
    os.mkdir(folder)
    copy = made_copy(root)
    for name, key, spelling in files:
        with open(os.path.join(keys, name), "w") as f:
            f.write(spelling(KEYS[key]))
    edited = ""
    for name, signer, spelling in links:
        signed = spelled_link(copy, signer, keys, spelling)
        edited = signed.signatures[0]["keyid"][:8] if spelling else edited
        signed.dump(os.path.join(folder, name))
    arguments = ["--verify", copy.folder, "--attestations", folder]
    arguments += ["--threshold", str(threshold)] if threshold else []
    for name, _, _ in files:
        arguments += ["--rebuilder", os.path.join(keys, name)]
    _, options = make_release.command_of(arguments)
    tree = os.path.join(root, "tree")
    os.mkdir(tree)
    found, verdict, _ = attestations.check(copy, options, tree)
    assert [verify.line(finding) for finding in found + [verdict]] == [
        line.format(keys=keys, edited=edited) for line in expected]


# --- bad input -------------------------------------------------------------------

NO_KEY = "holds no in-toto public key (RSA in PEM, ed25519 or ecdsa as in-toto-keygen writes them)"
HEADER, FOOTER = "-----BEGIN PUBLIC KEY-----\n", "-----END PUBLIC KEY-----\n"
ED25519_SHORT = json.dumps({"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": "ab" * 31}})
ECDSA = sslib_keys.generate_ecdsa_key()  # P-256


def with_scheme(key, scheme):
    """The public key's file as in-toto-keygen writes it, its scheme
    `scheme`."""
    return json.dumps(sslib_keys.format_keyval_to_metadata(
        key["keytype"], scheme, {"public": key["keyval"]["public"]}))


def mislabelled(kind, scheme):
    return (f"release: argument --rebuilder: {{bad}} gives its {kind} key the scheme {scheme}, which is "
            "not one of that key's")

# (case, the text of the file bad.pub, the options after --layout OUT --layout-key
# KEY, the exit status, the line on standard error)
COMMANDS = [
    ("a PEM header alone", HEADER, ["--rebuilder", "{bad}"], 2,
     f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("AAAA", "AAAA\n", ["--rebuilder", "{bad}"], 2, f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("a PEM footer alone", FOOTER, ["--rebuilder", "{bad}"], 2,
     f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("a PEM of AAAA", HEADER + "AAAA\n" + FOOTER, ["--rebuilder", "{bad}"], 2,
     f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("an empty file", "", ["--rebuilder", "{bad}"], 2, f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("ed25519 of 31 bytes", ED25519_SHORT, ["--rebuilder", "{bad}"], 2,
     f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("an ed25519 key labelled rsassa-pss-sha256", with_scheme(KEYS["a"], "rsassa-pss-sha256"),
     ["--rebuilder", "{bad}"], 2, mislabelled("ed25519", "rsassa-pss-sha256")),
    ("an ECDSA P-256 key labelled nistp384", with_scheme(ECDSA, "ecdsa-sha2-nistp384"),
     ["--rebuilder", "{bad}"], 2, mislabelled("ecdsa", "ecdsa-sha2-nistp384")),
    ("an ECDSA P-256 key labelled ed25519", with_scheme(ECDSA, "ed25519"),
     ["--rebuilder", "{bad}"], 2, mislabelled("ecdsa", "ed25519")),
    ("an ECDSA P-256 key of the older type ecdsa-sha2-nistp384",
     key_spellings.json_form("ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256", ECDSA["keyval"]["public"]),
     ["--rebuilder", "{bad}"], 2, "release: argument --rebuilder: {bad} gives its ecdsa key the type "
                                  "ecdsa-sha2-nistp384, which is not that key's"),
    ("an ECDSA P-256 key labelled sphincs, a type of another key",
     key_spellings.json_form("sphincs", "ecdsa-sha2-nistp256", ECDSA["keyval"]["public"]),
     ["--rebuilder", "{bad}"], 2, f"release: argument --rebuilder: {{bad}} {NO_KEY}"),
    ("an ECDSA P-256 key as in-toto-keygen writes it", with_scheme(ECDSA, "ecdsa-sha2-nistp256"),
     ["--rebuilder", "{bad}", "--rebuilder", "{good}"], 0, ""),
    ("--expires 0", "", ["--rebuilder", "{good}", "--expires", "0"], 2,
     "release: --expires 0 is not a number of days from 1 to 36525 (a century)"),
    ("--expires 36526", "", ["--rebuilder", "{good}", "--expires", "36526"], 2,
     "release: --expires 36526 is not a number of days from 1 to 36525 (a century)"),
    ("--expires 100000000", "", ["--rebuilder", "{good}", "--expires", "100000000"], 2,
     "release: --expires 100000000 is not a number of days from 1 to 36525 (a century)"),
    ("--expires 36525", "", ["--rebuilder", "{good}", "--expires", "36525"], 0, ""),
]


@pytest.mark.parametrize("text, options, status, expected", [case[1:] for case in COMMANDS],
                         ids=[case[0] for case in COMMANDS])
def test_bad_input(tmp_path, text, options, status, expected):
    root = str(tmp_path)
    paths = {name: os.path.join(root, f"{name}.pub") for name in ("bad", "good")}
    with open(paths["bad"], "w") as f:
        f.write(text)
    with open(paths["good"], "w") as f:
        f.write(as_written(KEYS["a"]))
    signer = os.path.join(root, "publisher")
    interface.generate_and_write_unencrypted_ed25519_keypair(signer)
    arguments = (["--layout", os.path.join(root, "root.layout"), "--layout-key", signer]
                 + [option.format(**paths) for option in options])
    got, errors = in_process.release(arguments)
    assert (got, errors.rstrip("\n")) == (status, expected.format(**paths))


def pem_blocks(*keys):
    return "".join(key["keyval"]["public"].strip() + "\n" for key in keys)


def in_json(public, escaped=False):
    return key_spellings.json_form("ecdsa", "ecdsa-sha2-nistp256", public, escaped=escaped)


def rebuilder_files():
    """{name: text} of the --rebuilder files of the table below: keys made
    here in several spellings, and files of more than one key."""
    named_twice = as_written(KEYS["a"])[:-1] + ', "keyval": {"public": "%s"}}' % KEYS["b"]["keyval"]["public"]
    nan_first = '{"x": NaN, ' + named_twice[1:]
    pem = KEYS["rsa"]["keyval"]["public"]
    return {"nan_and_keyval_twice": nan_first,
            "infinity": as_written(KEYS["a"])[:-1] + ', "x": -Infinity}',
            "rsa_then_ed25519": as_written(KEYS["rsa"]) + as_written(KEYS["a"]),
            "ed25519_then_rsa": as_written(KEYS["a"]) + "\n" + as_written(KEYS["rsa"]),
            "text_before": "Public-Key: (2048 bit)\n" + pem,
            "text_after": pem + "\n#\n",
            "text_in_json": in_json(ECDSA["keyval"]["public"] + "#"),
            "blanks_around": "\r\n \n" + pem + "\n\t\n",
            "rsa_in_json": key_spellings.json_form("rsa", "rsassa-pss-sha256", pem, indent=2),
            "rsa": as_written(KEYS["rsa"]), "wrapped": rewrapped(KEYS["rsa"]),
            "ecdsa": as_written(KEYS["ecdsa"]), "compressed": compressed(KEYS["ecdsa"]),
            "a": as_written(KEYS["a"]), "A": capitals(KEYS["a"]), "b": as_written(KEYS["b"]),
            "rsa_and_ecdsa": pem_blocks(KEYS["rsa"], ECDSA),
            "rsa_twice": pem_blocks(KEYS["rsa"], KEYS["rsa"]),
            "two_in_json": in_json(pem_blocks(KEYS["ecdsa"], ECDSA)),
            "two_escaped": in_json(pem_blocks(KEYS["ecdsa"], ECDSA), escaped=True),
            "keyval_twice": named_twice}


def same_key(later, earlier, key):
    return f"{{{later}}} holds the key of {{{earlier}}} ({ID[key]})"


DISTINCT = "with no --threshold every --rebuilder must attest, each with a key of its own"
MORE = {"blocks": "holds 2 PEM blocks, where a key's file holds one key",
        "twice": "names a member of its JSON twice, where a key's file names each once",
        "text": "holds text besides its key's PEM block, where a key's file holds one key",
        "strict": "is not strict JSON ({}): a key's file names each member once, with no NaN or "
                  "Infinity"}

# (case, --verify --attestations or --layout, the --rebuilder files, the
# options after them, the exit status, the line on standard error)
GIVEN = [
    ("an RSA key in two spellings, no --threshold", "verify", ["rsa", "wrapped"], [], 2,
     f"release --verify: {same_key('wrapped', 'rsa', 'rsa')}: {DISTINCT}"),
    ("an RSA key's file twice, no --threshold", "verify", ["rsa", "rsa"], [], 2,
     f"release --verify: {same_key('rsa', 'rsa', 'rsa')}: {DISTINCT}"),
    ("an ECDSA key as written and its point compressed, no --threshold", "layout",
     ["ecdsa", "compressed"], [], 2, f"release: {same_key('compressed', 'ecdsa', 'ecdsa')}: {DISTINCT}"),
    ("one key three times and another, no --threshold: each file again named", "verify",
     ["a", "b", "A", "a"], [], 2,
     f"release --verify: {same_key('A', 'a', 'a')}; {same_key('a', 'a', 'a')}: {DISTINCT}"),
    ("two keys, no --threshold", "layout", ["a", "b"], [], 0, ""),
    ("one key in two spellings, --threshold 1", "layout", ["a", "A"], ["--threshold", "1"], 0, ""),
    ("a PEM file of an RSA key and an ECDSA key", "verify", ["rsa_and_ecdsa"], [], 2,
     f"release --verify: argument --rebuilder: {{rsa_and_ecdsa}} {MORE['blocks']}"),
    ("a PEM file of one RSA key twice", "layout", ["rsa_twice", "b"], [], 2,
     f"release: argument --rebuilder: {{rsa_twice}} {MORE['blocks']}"),
    ("in-toto's JSON of an ECDSA key whose public key holds two PEM blocks", "layout",
     ["a", "two_in_json"], [], 2, f"release: argument --rebuilder: {{two_in_json}} {MORE['blocks']}"),
    ("the same, its dashes written \\u002d", "verify", ["two_escaped"], [], 2,
     f"release --verify: argument --rebuilder: {{two_escaped}} {MORE['blocks']}"),
    ("in-toto's JSON of an ed25519 key that names keyval twice", "verify", ["keyval_twice"], [], 2,
     f"release --verify: argument --rebuilder: {{keyval_twice}} {MORE['twice']}"),
    ("the same, with a NaN before the keyvals", "layout", ["nan_and_keyval_twice", "b"], [], 2,
     f"release: argument --rebuilder: {{nan_and_keyval_twice}} {MORE['strict'].format('NaN is not JSON')}"),
    ("an ed25519 key's JSON with -Infinity", "verify", ["infinity"], [], 2,
     f"release --verify: argument --rebuilder: {{infinity}} "
     f"{MORE['strict'].format('-Infinity is not JSON')}"),
    ("an RSA PEM, then an ed25519 key's JSON", "layout", ["rsa_then_ed25519"], [], 2,
     f"release: argument --rebuilder: {{rsa_then_ed25519}} {MORE['text']}"),
    ("an ed25519 key's JSON, then an RSA PEM", "verify", ["ed25519_then_rsa"], [], 2,
     "release --verify: argument --rebuilder: {ed25519_then_rsa} holds text after its JSON value "
     "(line 2 column 1), where a key's file holds one key"),
    ("an RSA PEM after a line of text", "verify", ["text_before"], [], 2,
     f"release --verify: argument --rebuilder: {{text_before}} {MORE['text']}"),
    ("an RSA PEM before a line of text", "verify", ["text_after"], [], 2,
     f"release --verify: argument --rebuilder: {{text_after}} {MORE['text']}"),
    ("in-toto's JSON of an ECDSA key whose PEM is followed by text", "verify", ["text_in_json"], [], 2,
     f"release --verify: argument --rebuilder: {{text_in_json}} {MORE['text']}"),
    ("an RSA PEM with blank lines around it, and an RSA key in in-toto's JSON form", "layout",
     ["blanks_around", "rsa_in_json", "a"], ["--threshold", "2"], 0, ""),
]


@pytest.mark.parametrize("mode, files, options, status, expected", [case[1:] for case in GIVEN],
                         ids=[case[0] for case in GIVEN])
def test_a_pin_counts_for_exactly_the_keys_given(tmp_path, mode, files, options, status, expected):
    """Every --rebuilder counts: with no --threshold, two files of one key
    (however spelled) are bad input naming both, and a file of more than
    one key is bad input naming it, before any link is read."""
    paths = {name: str(tmp_path / f"{name}.pub") for name in rebuilder_files()}
    for name, text in rebuilder_files().items():
        with open(paths[name], "w") as f:
            f.write(text)
    if mode == "verify":
        arguments = ["--verify", str(tmp_path / "copy"), "--attestations", str(tmp_path / "links")]
    else:
        signer = str(tmp_path / "publisher")
        interface.generate_and_write_unencrypted_ed25519_keypair(signer)
        arguments = ["--layout", str(tmp_path / "root.layout"), "--layout-key", signer]
    for name in files:
        arguments += ["--rebuilder", paths[name]]
    got, errors = in_process.release(arguments + options)
    assert (got, errors.rstrip("\n")) == (status, expected.format(**paths))


class Dumped:
    """Stands for a signed Metablock: its dump writes a line."""
    def dump(self, path):
        with open(path, "w") as f:
            f.write("the link\n")


# (what stands in the folder before a link is written as out.link: name,
# and what it is, a link to the user's file or a folder)
PLANTED = [
    ("a link to the user's file at the name", {"out.link": "link"}),
    ("a link to the user's file at the name with .new", {"out.link.new": "link"}),
    ("both", {"out.link": "link", "out.link.new": "link"}),
]


@pytest.mark.parametrize("what, planted", PLANTED, ids=[case[0] for case in PLANTED])
def test_a_link_is_written_through_nothing_planted(tmp_path, what, planted):
    """--attest and --layout write their file beside what a copy's folder
    may hold: the user's file that a planted link names is not written,
    and the file written is a file, not the link."""
    mine = tmp_path / "mine"
    mine.write_text("the user's\n")
    folder = tmp_path / "copy"
    folder.mkdir()
    for name in planted:
        os.symlink(mine, folder / name)
    attestations.written_in_place(Dumped(), str(folder / "out.link"))
    assert mine.read_text() == "the user's\n"
    assert not os.path.islink(folder / "out.link")
    assert (folder / "out.link").read_text() == "the link\n"
    assert sorted(os.listdir(folder)) == sorted({"out.link", *planted})


def test_a_folder_at_the_name_is_refused(tmp_path):
    (tmp_path / "out.link").mkdir()
    with pytest.raises(errors.Failure) as refused:
        attestations.written_in_place(Dumped(), str(tmp_path / "out.link"))
    assert str(refused.value) == f"{tmp_path}/out.link is a folder, which the file written there would replace"
    assert os.listdir(tmp_path) == ["out.link"]


# (case, OUT under the test's folder, what the line says after OUT)
UNWRITABLE = [
    ("a folder that does not exist", "missing/root.layout", "No such file or directory"),
    ("a file for its folder", "file/root.layout", "Not a directory"),
]


@pytest.mark.parametrize("out, why", [case[1:] for case in UNWRITABLE],
                         ids=[case[0] for case in UNWRITABLE])
def test_a_layout_that_cannot_be_written_is_named(tmp_path, out, why):
    """The line names OUT, not the file of its own that is made beside it."""
    (tmp_path / "file").write_text("")
    signer = str(tmp_path / "publisher")
    interface.generate_and_write_unencrypted_ed25519_keypair(signer)
    with open(tmp_path / "a.pub", "w") as f:
        f.write(as_written(KEYS["a"]))
    got = in_process.release(["--layout", str(tmp_path / out), "--layout-key", signer,
                              "--rebuilder", str(tmp_path / "a.pub")])
    assert got == (1, f"release: {tmp_path / out}: {why}\n")
    assert sorted(os.listdir(tmp_path)) == ["a.pub", "file", "publisher", "publisher.pub"]
