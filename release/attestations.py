"""Rebuild attestations: in-toto links for the step `rebuild`, which a
rebuilder signs once `--verify` found a copy identical to its rebuild, and
which a user counts, against the rebuilders' keys that they pinned,
without rebuilding.

The formats, the keys, the signatures and the threshold are in-toto's
own (Debian's `in-toto` and `python3-securesystemslib`), imported only
when asked for, so that the rest of scripts/release starts without them.
Links come from anywhere: each is read as untrusted.py reads a copy's
files (a regular file, bounded), parsed as strict JSON, and what reaches
the terminal is made safe.  Each function returns what it found; verify.py
reports it.
"""

import collections
import json
import logging
import os
import re
import stat
import subprocess
import tempfile
import types

from . import buildinfo
from . import errors
from . import untrusted
from .buildinfo import sha256
from .errors import BadInput
from .findings import Finding, failing, line
from .untrusted import escaped_name, safe, shell_word

STEP = "rebuild"
INSPECTION = "inspect-copy"
LINKS = 64
KEY_LIMIT = 1 << 16
CENTURY = 36525  # days: the longest --expires
KEY_TYPES = ("rsa", "ed25519", "ecdsa")
INSTALL = "apt-get install in-toto python3-securesystemslib (scripts/install-dependencies does, as root)"

Attester = collections.namedtuple("Attester", "key folder")
Rebuilder = collections.namedtuple("Rebuilder", "path key itself")
LayoutKey = collections.namedtuple("LayoutKey", "path key public")
Attester.__doc__ = "An --attest: the private key, and the folder that the link goes to"
Rebuilder.__doc__ = "A --rebuilder: its file, its public key, the key itself (its DER or raw bytes)"
LayoutKey.__doc__ = "A --layout-key: its file, its private key, the file of its public key or None"


class Unavailable(errors.Failure):
    """in-toto is not installed here."""


def library():
    """in-toto's modules, imported on first use."""
    try:
        from in_toto import exceptions, runlib, verifylib
        from in_toto.models import layout, link, metadata
        from securesystemslib import interface
    except ImportError as error:
        raise Unavailable(f"attestations need in-toto ({error}): {INSTALL}")
    # Its own log would add lines of its own to the report.
    logging.getLogger("in_toto").setLevel(logging.CRITICAL)
    return types.SimpleNamespace(exceptions=exceptions, runlib=runlib, verifylib=verifylib,
                                 layout=layout, link=link, Metablock=metadata.Metablock,
                                 interface=interface)


def number(count, nouns):
    """The count and its noun, in the plural but for one: "1 pinned
    rebuilder", "3 pinned rebuilders"."""
    return f"{count} {nouns[:-1] if count == 1 else nouns}"


def short(keyid):
    return safe(keyid[:8])


# --- keys ------------------------------------------------------------------------

def readable_key(path):
    """ValueError, naming the file, when `path` is not a file of a key's
    size that can be read.  A key's own text is never quoted:
    securesystemslib's errors can hold it."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ValueError(f"{path} is not a regular file")
        with open(path, "rb") as f:
            size = len(f.read(KEY_LIMIT + 1))
        if size > KEY_LIMIT:
            raise ValueError(f"{path} is {os.stat(path).st_size} bytes, more than the "
                             f"{KEY_LIMIT} that an in-toto key may be")
    except OSError as error:
        raise ValueError(f"{path} cannot be read: {error.strerror}")


def canonical(key):
    """(`key` as in-toto-keygen writes it, whatever text its file held,
    under the keyid that securesystemslib computes from that text; the
    key itself: its DER SubjectPublicKeyInfo, an EC point uncompressed,
    or ed25519's 32 bytes).
    Raises when the text holds no key of its type."""
    from cryptography.hazmat.primitives import serialization as form
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
    from securesystemslib import keys
    kind, public = key["keytype"], key["keyval"]["public"]
    if kind == "ed25519":
        itself = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(public)).public_bytes(
            form.Encoding.Raw, form.PublicFormat.Raw)
        text = itself.hex()
    else:
        loaded = form.load_pem_public_key(public.encode("ascii"))
        if not isinstance(loaded, rsa.RSAPublicKey if kind == "rsa" else ec.EllipticCurvePublicKey):
            raise ValueError(f"not an {kind} key")
        if kind != "rsa":
            # OpenSSL writes an EC point in the form that it was read in
            # (compressed, hybrid); the key made again from its numbers
            # writes it uncompressed, as in-toto-keygen does.
            loaded = loaded.public_numbers().public_key()
            kind = ecdsa_type(kind, loaded.curve.name)
        itself = loaded.public_bytes(form.Encoding.DER, form.PublicFormat.SubjectPublicKeyInfo)
        text = loaded.public_bytes(form.Encoding.PEM, form.PublicFormat.SubjectPublicKeyInfo).decode()
        # securesystemslib keeps an RSA key's PEM stripped, an ECDSA key's
        # with its last newline; each keyid is a hash of that text.
        text = text.strip() if kind == "rsa" else text
    fits = scheme_fits(kind, key["scheme"], loaded if kind != "ed25519" else None)
    if not fits:
        raise SchemeMismatch(f"gives its {kind} key the scheme {safe(str(key['scheme']), 40)}, "
                             "which is not one of that key's")
    made, _ = keys.format_metadata_to_key({"keytype": kind, "scheme": key["scheme"],
                                           "keyval": {"public": text}})
    if key["keyval"].get("private"):
        made["keyval"] = dict(made["keyval"], private=key["keyval"]["private"])
    return made, itself


class SchemeMismatch(ValueError):
    """A key file whose scheme cannot be its key's."""


# An ECDSA key's scheme, by its curve; older securesystemslib gave it as
# the key's type too, which securesystemslib still reads.
ECDSA_SCHEMES = {"secp256r1": "ecdsa-sha2-nistp256", "secp384r1": "ecdsa-sha2-nistp384"}


def ecdsa_type(kind, curve):
    """"ecdsa", the type of an ECDSA key as in-toto-keygen writes it, for
    a key file of that type or of its curve's scheme."""
    if kind == "ecdsa":
        return kind
    if kind not in ECDSA_SCHEMES.values():
        raise ValueError(f"{kind} is not a type of in-toto key")
    if kind != ECDSA_SCHEMES.get(curve):
        raise SchemeMismatch(f"gives its ecdsa key the type {kind}, which is not that key's")
    return "ecdsa"


def scheme_fits(kind, scheme, loaded):
    """Whether securesystemslib's `scheme` can sign with a key of `kind`
    (for ECDSA, of the curve of the key `loaded`)."""
    if kind == "ed25519":
        return scheme == "ed25519"
    if kind == "rsa":
        return isinstance(scheme, str) and scheme.startswith(("rsassa-pss-", "rsa-pkcs1v15-"))
    return scheme == ECDSA_SCHEMES.get(loaded.curve.name)


def read_key(path, load):
    """The first key that `load(kind)` reads from `path` of a type that
    in-toto knows, in canonical form, with the key itself; None."""
    readable_key(path)
    for kind in KEY_TYPES:
        try:
            return canonical(load(kind))
        except SchemeMismatch as error:
            raise ValueError(f"{path} {error}")
        except Exception:
            continue
    return None


def public_key(path):
    """(The public key in `path`, RSA in PEM, ed25519 or ecdsa as
    in-toto-keygen writes them, with no private part, in canonical form;
    the key itself)."""
    intoto = library()
    found = read_key(path, lambda kind: next(iter(
        intoto.interface.import_publickeys_from_file([path], [kind]).values())))
    if not found:
        raise ValueError(f"{path} holds no in-toto public key (RSA in PEM, ed25519 or "
                         "ecdsa as in-toto-keygen writes them)")
    key, itself = found
    with open(path, "rb") as f:
        more = more_than_the_key(f.read(KEY_LIMIT))
    if more:
        raise ValueError(f"{path} {more}")
    return dict(key, keyval={"public": key["keyval"]["public"]}), itself


# A key's file is one PEM block, or one JSON value of in-toto's form, with
# blanks around it.  securesystemslib reads an RSA key from the first PEM
# block anywhere in the file's text (JSON's too), an ed25519 or ECDSA key
# from JSON that may hold NaN and name a member twice (the last counts),
# and an ECDSA key from the first PEM block of its JSON's public key: what
# else the file holds is dropped without a word, so it is refused here.
BLANKS = " \t\r\n"
PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z0-9 ]+)-----[ \t]*\r?\n[A-Za-z0-9+/=\s]*-----END \1-----")


def more_than_the_key(data):
    """What the bytes of a file read as a key hold besides that one key,
    or None."""
    text = data.decode("utf-8", "replace").strip(BLANKS)
    return json_problem(data) if text.startswith("{") else pem_problem(text)


def pem_problem(text):
    """What the text of a PEM key holds besides one block and blanks, or
    None."""
    blocks = text.count("-----BEGIN ")
    if blocks > 1:
        return f"holds {blocks} PEM blocks, where a key's file holds one key"
    if not PEM_BLOCK.fullmatch(text.strip(BLANKS)):
        return "holds text besides its key's PEM block, where a key's file holds one key"
    return None


def json_problem(data):
    """What a key's file of in-toto's JSON form holds besides one key, or
    None."""
    try:
        value = strict_json(data)
    except NamedTwice:
        return "names a member of its JSON twice, where a key's file names each once"
    except json.JSONDecodeError as error:
        if error.msg == "Extra data":
            return (f"holds text after its JSON value (line {error.lineno} column {error.colno}), "
                    "where a key's file holds one key")
        return f"is not JSON ({error.msg} at line {error.lineno} column {error.colno})"
    except ValueError as error:
        return (f"is not strict JSON ({error}): a key's file names each member once, with no "
                "NaN or Infinity")
    keyval = value.get("keyval") if isinstance(value, dict) else None
    public = keyval.get("public") if isinstance(keyval, dict) else None
    # ed25519's public key is hex; the others' a PEM block.
    return pem_problem(public) if isinstance(public, str) and value.get("keytype") != "ed25519" else None


def rebuilder(path):
    """A --rebuilder: its file, its public key and the key itself."""
    return Rebuilder(path, *public_key(path))


def private_key(path):
    """The private key in `path`, unencrypted, as in-toto-keygen writes it,
    under its canonical keyid."""
    intoto = library()
    found = read_key(path, lambda kind: intoto.interface.import_privatekey_from_file(path, kind))
    if found and found[0]["keyval"].get("private"):
        return found[0]
    try:
        public_key(path)
    except ValueError:
        raise ValueError(f"{path} holds no unencrypted in-toto private key (RSA in PEM, ed25519 "
                         "or ecdsa as in-toto-keygen writes them, without -p)")
    raise ValueError(f"{path} holds a public key only: signing needs its private key")


def pinned(rebuilders):
    """({keyid: public key} of the --rebuilder keys, each key once, however
    its file spelled it; the findings that name a file of a key given
    before)."""
    first = {}
    for one in rebuilders:
        first.setdefault(one.itself, one)
    keys = {one.key["keyid"]: one.key for one in first.values()}
    return keys, [Finding("one rebuilder", f"{same_key(one, earlier)}, which counts once")
                  for one, earlier in repeated(rebuilders)]


def repeated(rebuilders):
    """[(a --rebuilder, the first one given of its key)] for each file of
    a key given before, however the files spelled it."""
    first, pairs = {}, []
    for one in rebuilders:
        if one.itself in first:
            pairs.append((one, first[one.itself]))
        else:
            first[one.itself] = one
    return pairs


def same_key(one, earlier):
    return f"{safe(one.path)} holds the key of {safe(earlier.path)} ({short(earlier.key['keyid'])})"


# --- the command line ------------------------------------------------------------

def check_command(given):
    """BadInput for a command line whose attestation options do not go
    together; the --threshold, or None for every pinned rebuilder."""
    rebuilders = len(given.rebuilder)
    if given.layout and given.verify:
        raise BadInput("--layout and --verify do not go together")
    if given.layout and not (given.layout_key and rebuilders):
        raise BadInput("--layout needs --layout-key and at least one --rebuilder")
    if (given.layout_key or given.expires is not None) and not given.layout:
        raise BadInput("--layout-key and --expires go with --layout")
    if given.attestations and (given.attest or given.chroot or given.mirror):
        raise BadInput("--attestations checks without a rebuild: --attest, --chroot and "
                       "--mirror do not go with it")
    if (given.attestations or given.attest) and not given.verify:
        raise BadInput("--attest and --attestations go with --verify")
    if given.attestations and not rebuilders:
        raise BadInput("--attestations needs at least one --rebuilder, the key of a rebuilder "
                       "whose links count")
    if (rebuilders or given.threshold is not None) and not (given.attestations or given.layout):
        raise BadInput("--rebuilder and --threshold go with --attestations or --layout")
    again = repeated(given.rebuilder)
    if given.threshold is None and again:
        raise BadInput(f"{'; '.join(same_key(*pair) for pair in again)}: with no --threshold "
                       "every --rebuilder must attest, each with a key of its own")
    distinct = len(pinned(given.rebuilder)[0])
    threshold = given.threshold
    if rebuilders and threshold is not None and not 1 <= threshold <= distinct:
        raise BadInput(f"--threshold {threshold} is not between 1 and the "
                       f"{number(distinct, 'distinct rebuilders')} pinned")
    if given.expires is not None and not 1 <= given.expires <= CENTURY:
        raise BadInput(f"--expires {given.expires} is not a number of days from 1 to {CENTURY} "
                       "(a century)")
    return threshold


def needed(threshold, pinned):
    """How many of the pinned rebuilders must attest: the --threshold, or
    every one when it is None."""
    return len(pinned) if threshold is None else threshold


# --- attesting -------------------------------------------------------------------

def release_files(copy):
    """{name: path} of the copy's release files in verify's copies: those
    that its .buildinfo lists, and its signature and timestamp when it
    has them (kept in a folder of their own)."""
    files = {name: os.path.join(copy.files, name) for name in copy.present}
    for path in (copy.signature, copy.reply):
        if path:
            files[os.path.basename(path)] = path
    return files


def recorded(intoto, files):
    """In-toto's record of each file of {name: path}, under its name."""
    found = {}
    for path in files.values():
        found.update(intoto.runlib.record_artifacts_as_dict(
            [os.path.basename(path)], base_path=os.path.dirname(path)))
    return found


def how_rebuilt(copy, chroot, installed):
    """The link's byproducts: where the rebuild ran, with which versions."""
    where = ("in a Debian 12 chroot of the recorded versions" if chroot
             else "on the rebuilder's machine, with its installed versions")
    head = subprocess.run(["git", "-C", buildinfo.REPOSITORY, "rev-parse", "HEAD"],
                          capture_output=True, text=True).stdout.strip()
    # As a shell word, which is text in the link's JSON, a name not UTF-8 too.
    command = (f"scripts/release --verify {shell_word(os.path.basename(copy.folder))}"
               f"{' --chroot' if chroot else ''}")
    return {"return-value": 0, "command": command, "stdout": f"identical: {', '.join(copy.present)}", "stderr": "",
            "rebuilt": where, "commit": copy.record.commit, "verifier-commit": head,
            "versions": copy.record.depends if chroot else installed}


def attest(copy, attester, chroot, installed):
    """Writes the signed link of the step rebuild for this identical copy;
    its path."""
    intoto = library()
    link = intoto.link.Link(
        name=STEP, materials=recorded(intoto, {copy.name: copy.info}),
        products=recorded(intoto, release_files(copy)),
        byproducts=how_rebuilt(copy, chroot, installed), command=[], environment={})
    signed = intoto.Metablock(signed=link)
    signed.sign(attester.key)
    path = os.path.join(attester.folder, intoto.link.FILENAME_FORMAT.format(
        step_name=STEP, keyid=attester.key["keyid"]))
    written_in_place(signed, path)
    return path


def written_in_place(signed, path):
    """Writes the Metablock `signed` to `path` through a file of its own,
    made beside it under a name of its own, which then takes the name's
    place: never through what already stands there or at a fixed name
    beside it (a copy's folder may hold a link at either)."""
    if os.path.isdir(path) and not os.path.islink(path):
        raise errors.Failure(f"{safe(path)} is a folder, which the file written there would replace")
    try:
        handle, new = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".new",
                                       dir=os.path.dirname(path) or ".")
    except OSError as error:
        # It names the file of its own, not the one asked for.
        raise OSError(error.errno, error.strerror, path)
    os.close(handle)
    try:
        signed.dump(new)
        os.replace(new, path)
    finally:
        if os.path.lexists(new):
            os.remove(new)


def not_attested(options):
    """The line that says no link was written, when one was asked for."""
    return ([Finding("not attested", "the copy is not identical to its rebuild, so no link is "
                                     "written")] if options.attest else [])


# --- counting --------------------------------------------------------------------

class NamedTwice(ValueError):
    """JSON whose object names a member twice."""


def strict_json(data):
    """The JSON value of `data`: UTF-8, no key twice in one object, no NaN
    or Infinity; ValueError otherwise."""
    def pairs(items):
        keys = [key for key, _ in items]
        if len(set(keys)) != len(keys):
            raise NamedTwice("an object holds a key twice")
        return dict(items)

    def constant(name):
        raise ValueError(f"{name} is not JSON")
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
    except RecursionError:
        raise ValueError("it nests too deep")


def read_link(intoto, folder, name, tree):
    """The Metablock of the link `name` in `folder`, or why it is not one."""
    try:
        with open(untrusted.copy_in(folder, name, tree), "rb") as f:
            data = strict_json(f.read())
        if not isinstance(data, dict) or set(data) != {"signatures", "signed"}:
            return "it is not an in-toto metadata file (an object of signatures and signed)"
        if not isinstance(data["signed"], dict) or data["signed"].get("_type") != "link":
            return "it is not an in-toto link"
        link = intoto.Metablock(signatures=data["signatures"],
                                signed=intoto.link.Link.read(data["signed"]))
    except untrusted.Refused as error:
        return str(error)
    except Exception as error:
        return f"it is not an in-toto link: {safe(error, 160)}"
    if link.signed.name != STEP:
        return f"it is a link of the step '{escaped_name(link.signed.name, 60)}', not {STEP!r}"
    if len(link.signatures) != 1:
        return f"it carries {len(link.signatures)} signatures, where a rebuilder's link carries one"
    return link


def digests(artifacts):
    return {name: hashes.get("sha256") for name, hashes in artifacts.items()}


def content_problem(link, copy):
    """Why the link does not attest exactly this copy, or None."""
    materials = digests(link.signed.materials)
    if materials != {copy.name: sha256(copy.info)}:
        names = ", ".join(escaped_name(name, 80) for name in sorted(materials)) or "nothing"
        return f"it attests another .buildinfo ({names}), not this copy's {copy.name}"
    ours = {name: sha256(path) for name, path in release_files(copy).items()}
    theirs = digests(link.signed.products)
    problems = ([f"it attests {escaped_name(name, 80)}, which the copy does not hold"
                 for name in sorted(theirs) if name not in ours]
                + [f"it does not attest {name}, which the copy holds"
                   for name in ours if name not in theirs]
                + [f"its SHA-256 of {name} is not the copy's" for name in ours
                   if name in theirs and theirs[name] != ours[name]])
    return "; ".join(problems[:8]) if problems else None


def check_folder(folder):
    """The names of the links in the --attestations folder; BadInput when
    it is not a folder that can be read, or holds too many."""
    if not os.path.isdir(folder):
        raise BadInput(f"--attestations {safe(folder)} is not a folder")
    try:
        names = sorted(os.listdir(folder))
    except OSError as error:
        raise BadInput(f"the folder {safe(folder)} cannot be read: {error.strerror}")
    links = [name for name in names if name.endswith(".link")]
    if len(links) > LINKS:
        raise BadInput(f"{safe(folder)} holds {len(links)} links, more than the {LINKS} that are read")
    return links


def screened(intoto, options, copy, tree):
    """({keyid: link} of the links that count, findings of those that do
    not): each link of the folder, named once with why it does not count."""
    folder, pinned = options.attestations, options.rebuilders
    links = check_folder(folder)
    place = os.path.join(tree, "links")
    os.mkdir(place)
    counted, first, found = {}, {}, []
    for name in links:
        link = read_link(intoto, folder, name, place)
        problem = link if isinstance(link, str) else None
        if not problem:
            keyid = link.signatures[0]["keyid"]
            problem = link_problem(intoto, link, keyid, pinned, copy)
        if not problem and keyid in counted:
            problem = (f"a second link by {short(keyid)} that attests this copy (the first: "
                       f"{escaped_name(first[keyid])}): one key counts once")
        if problem:
            found.append(Finding("not counted", f"{escaped_name(name)}: {problem}"))
            continue
        counted[keyid], first[keyid] = link, name
    return counted, found


def link_problem(intoto, link, keyid, pinned, copy):
    """Why a well-formed link does not count, or None."""
    if keyid not in pinned:
        return f"signed by {short(keyid)}, a key not pinned (--rebuilder)"
    try:
        link.verify_signature(pinned[keyid])
    except Exception:
        return (f"its signature by {short(keyid)} does not verify: it was changed after it was "
                "signed, or not signed by that key")
    return content_problem(link, copy)


def rebuild_layout(intoto, pinned, threshold):
    """The layout of one step, rebuild, by the pinned keys, K of them."""
    step = intoto.layout.Step(name=STEP, pubkeys=sorted(pinned), threshold=threshold)
    return intoto.layout.Layout(keys=dict(pinned), steps=[step])


def check(copy, options, tree):
    """(findings, the verdict's Finding, whether it passes) of the links in
    --attestations against the pinned rebuilders and the threshold, which
    in-toto's own checks of a step's links decide."""
    intoto = library()
    counted, found = screened(intoto, options, copy, tree)
    found = options.same_keys + found
    pinned, threshold = options.rebuilders, needed(options.threshold, options.rebuilders)
    agreed = ", ".join(short(keyid) for keyid in sorted(counted)) or "none"
    of_pinned = number(len(pinned), "pinned rebuilders")
    layout = rebuild_layout(intoto, pinned, threshold)
    asks = ("with no --threshold every pinned rebuilder must attest" if options.threshold is None
            else f"--threshold asks for {threshold}")
    try:
        links = intoto.verifylib.verify_link_signature_thresholds(layout, {STEP: counted})
        intoto.verifylib.verify_threshold_constraints(layout, links)
    except intoto.exceptions.ThresholdVerificationError:
        verb = "attests" if len(counted) == 1 else "attest"
        return found, failing("refused", f"{len(counted)} of {of_pinned} ({agreed}) {verb} this "
                                         f"copy, and {asks}"), False
    return found, Finding("attested", f"{len(counted)} of {of_pinned} "
                                      f"({agreed}) found {copy.name} and its files identical "
                                      f"to their rebuild: {', '.join(release_files(copy))}"), True


# --- the layout ------------------------------------------------------------------

# The files of the folder that in-toto-verify runs in: each must be, name
# and SHA-256, a product of the step rebuild or its material (the
# .buildinfo), and nothing else may be there but the link of the
# inspection, which in-toto-verify leaves there.
IN_THE_FOLDER = [["MATCH", "*", "WITH", "PRODUCTS", "FROM", STEP],
                 ["MATCH", "*", "WITH", "MATERIALS", "FROM", STEP],
                 ["ALLOW", f"{INSPECTION}.link"], ["DISALLOW", "*"]]
# A command that exists wherever in-toto-verify does, Windows too; the
# inspection only records the folder, before and after it.
INSPECTION_RUN = ["in-toto-run", "--version"]


def layout_key(path):
    """A --layout-key: its file, its private key, and the file beside it
    that holds its public key as in-toto-keygen names it (KEY.pub), or
    None."""
    key = private_key(path)
    return LayoutKey(path, key, path + ".pub" if verifies_as(path + ".pub", key) else None)


def verifies_as(path, key):
    """Whether in-toto-verify, given the file `path` with `--key-types`
    of `key`'s type, reads it as `key`: it takes the keyid that
    securesystemslib computes from the file's own text, which differs for
    another spelling of the key (an RSA PEM of another width, in-toto's
    JSON of it, an ECDSA point compressed)."""
    intoto = library()
    try:
        readable_key(path)
        found = intoto.interface.import_publickeys_from_file([path], [key["keytype"]])
    except Exception:
        return False
    return list(found) == [key["keyid"]]


def keygen_form(key):
    """The text of the public key's file as in-toto-keygen writes it:
    RSA's PEM, the others' JSON."""
    from securesystemslib import keys
    if key["keytype"] == "rsa":
        return key["keyval"]["public"]
    return json.dumps(keys.format_keyval_to_metadata(key["keytype"], key["scheme"],
                                                     {"public": key["keyval"]["public"]}))


def recipe(out, public, keytype):
    """The commands that check a copy against the layout `out` with the
    layout key's public key in the file `public`: in a folder of their
    own, made fresh, that holds copies of the copy's regular files alone,
    as in-toto-verify writes its inspection's link where it runs and
    records regular files only.  All in a subshell, whose trap removes the
    folder as it ends, which keeps in-toto-verify's exit status; pasted
    into an interactive shell, it leaves that shell as it was."""
    return ('(folder=$(mktemp -d) && trap \'rm -rf -- "$folder"\' EXIT && '
            'find COPY -maxdepth 1 -type f -exec cp -- {} "$folder" \\; && '
            f'cd "$folder" && in-toto-verify --layout {shell_word(out)} --layout-keys '
            f'{shell_word(public)} --key-types {keytype} --link-dir LINKS)')


def layout_public_key(out, signer):
    """(The file of the layout key's public key that in-toto-verify reads
    under the layout's keyid, the line that says so when it is written
    here): KEY.pub, when it is such a file, or else OUT.pub, written."""
    if signer.public:
        return signer.public, []
    public, key = out + ".pub", signer.key
    written_in_place(types.SimpleNamespace(dump=lambda path: written_text(path, keygen_form(key))),
                     public)
    beside = safe(signer.path + ".pub")
    why = (f"in-toto-verify does not read {beside} under that keyid" if os.path.lexists(
        signer.path + ".pub") else f"there is no {beside}")
    return public, [f"wrote {safe(public)}: the public key of {short(key['keyid'])}, as "
                    f"in-toto-keygen writes it ({why})"]


def written_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_layout(out, signer, pinned, threshold, expires, same_keys):
    """Writes the root layout, signed with the --layout-key `signer`; the
    lines that say so, and how to check a copy against it."""
    intoto = library()
    key, threshold = signer.key, needed(threshold, pinned)
    step = intoto.layout.Step(name=STEP, pubkeys=sorted(pinned), threshold=threshold,
                              expected_materials=[["ALLOW", "*.buildinfo"], ["DISALLOW", "*"]])
    inspection = intoto.layout.Inspection(name=INSPECTION, run=INSPECTION_RUN,
                                          expected_materials=IN_THE_FOLDER,
                                          expected_products=IN_THE_FOLDER)
    layout = intoto.layout.Layout(keys=dict(pinned), steps=[step], inspect=[inspection],
                                  readme=f"A copy of a console_programs release that {threshold} "
                                         "of the pinned rebuilders found identical to its rebuild")
    if expires:
        layout.set_relative_expiration(days=expires)
    signed = intoto.Metablock(signed=layout)
    signed.sign(key)
    written_in_place(signed, out)
    public, wrote = layout_public_key(out, signer)
    agreed = ", ".join(short(keyid) for keyid in sorted(pinned))
    command = recipe(out, public, key["keytype"])
    shell = (" bash, zsh or ksh (it quotes a path in $'...', which dash 0.5.12, Debian 12's sh, "
             "does not read)" if any(shell_word(path).startswith("$'")
                                     for path in (out, public)) else "")
    return "\n".join(
        [f"wrote {safe(out)}: the step {STEP}, attested by {threshold} of the "
         f"{number(len(pinned), 'pinned rebuilders')} ({agreed}), signed by {short(key['keyid'])}, expires {layout.expires}"]
        + wrote + [line(finding) for finding in same_keys]
        + [f"check a copy in COPY, with its links in LINKS (each an absolute path), with{shell}:",
           safe(command, None)])
