"""`scripts/release --verify`: whether a copy of a release is what its
commit builds, signed by whom the user trusts.

One pipeline, from the copy to the verdict, each step a function that
returns what it found and prints nothing:

    load              the copy: its .buildinfo read, the files that it lists
    check_records     each file against its record; what is missing, unlisted
    check_archives    each package against the limits of any release
    check_signatures  the .buildinfo's signature and each executable's,
                      with their timestamps, and revocation
    check_versions    the recorded toolchain against this machine's
    rebuild           the commit, here or in a chroot of the recorded
                      versions, and the copy's signatures attached to it
                      through the packaging step that --sign uses
    compare           each file against the rebuild
    report            the only place that prints: findings as lines; the
                      exit status that they give

A finding is a Finding(kind, text, fails) (findings.py): its kind is the
first words of its line ("missing", "refused", "differs", ...), and it
says itself whether it fails the copy.  The steps are plain functions
over a Copy, not methods of a release object, so that each can be read,
and tested, by what it takes and what it gives back.  `pipeline` runs
them and gives their findings as they come, the checks that need no
build first, so that `report` prints those at once; a finding among them
that fails the copy ends the run before the rebuild.  What reads as a
pass (the signer, every signature verifying, the timestamps that carry
them) is said only with a passing verdict.  Bad input raises BadInput, a
rebuild that cannot be made raises chroot.Unavailable: errors.py gives
them their exit statuses, make_release.py their lines.
"""

import collections
import glob
import os
import shutil
import subprocess
import tempfile
import time
import typing

from . import attestations
from . import buildinfo
from . import chroot
from . import findings
from . import packaging
from . import processes
from . import revocation
from . import signatures
from . import third_party
from . import untrusted
from .buildinfo import sha256
from .errors import BadInput
from .findings import Finding, failing, fails, report
from .untrusted import escaped_name, safe

REPOSITORY = buildinfo.REPOSITORY
line = findings.line  # a finding as it prints, for the checks that import verify

class Options(typing.NamedTuple):
    """What the user gave."""
    folder: str  # the copy's folder
    # The files are named as given, then read by read_given_files: a CA
    # file becomes a signatures.TrustFile, a CRL file revocation.load's.
    ca: typing.Any  # the CA file, or None
    tsa_ca: typing.Any  # the TSA CA file, or None
    pins: list  # the --signer fingerprints
    crls: list  # the CRL files
    chroot: bool  # --chroot
    mirrors: list  # the --mirror URLs
    attest: typing.Any = None  # an attestations.Attester, or None
    attestations: typing.Optional[str] = None  # the links' folder, or None
    rebuilders: dict = {}  # {keyid: a pinned rebuilder's public key}
    threshold: typing.Optional[int] = None
    same_keys: list = []  # the findings that name a --rebuilder file of a key given before


class Copy(typing.NamedTuple):
    """A copy of a release: paths are of verify's own copies of its files."""
    folder: str  # the copy's folder, as given
    files: str  # the folder of verify's copies of the files that the .buildinfo lists
    name: str  # the .buildinfo's name, as it is printed (escaped_name)
    info: str  # the .buildinfo
    record: buildinfo.Record  # what it records
    present: list  # the listed files that the folder holds
    signature: typing.Optional[str]  # the .buildinfo's .p7s, or None when absent
    reply: typing.Optional[str]  # the .p7s's timestamp, the .tsr, or None
    zip: typing.Optional[str]  # the Windows ZIP, or None


class Records(typing.NamedTuple):
    """What the records gave."""
    findings: list
    not_as_recorded: list  # the names of the files whose SHA-256 is not the recorded one
    compared: list  # the names of the files to compare with the rebuild


class Checked(typing.NamedTuple):
    """What the signatures gave."""
    findings: list
    attached: dict  # {executable: its signature file}, to attach to the rebuild's
    passing: list  # the lines of a pass


# --- the copy ----------------------------------------------------------------------

def read_given_files(options, tree):
    """The options with the files that they name read: each CA file as a
    TrustFile whose PEM file is in `tree` when the user's is DER, each CRL
    loaded; BadInput naming the option of a file that is not one."""
    def read(option, load, path):
        try:
            return load(path)
        except ValueError as error:
            raise BadInput(f"argument {option}: {error}")

    def trust(option, what, path):
        if path is None:
            return None
        return signatures.place_trust_file(
            read(option, lambda given: signatures.load_trust_file(given, what), path), tree)
    return options._replace(ca=trust("--ca", "CA file", options.ca),
                            tsa_ca=trust("--tsa-ca", "TSA CA file", options.tsa_ca),
                            crls=[read("--crl", revocation.load, path) for path in options.crls])


def load(folder, tree):
    """The Copy in `folder`, its release files copied into `tree`;
    BadInput when it is not one."""
    if not os.path.isdir(folder):
        raise BadInput(f"{folder} is not a folder")
    try:
        names = sorted(os.listdir(folder))
    except OSError as error:
        raise BadInput(f"the folder {folder} cannot be read: {error.strerror}")
    infos = [name for name in names if name.endswith(".buildinfo")]
    if not infos:
        raise BadInput(f"no .buildinfo in {folder}")
    if len(infos) > 1:
        raise BadInput(f"more than one .buildinfo in {folder}: "
                       f"{safe(', '.join(escaped_name(name) for name in infos))}")
    # The .buildinfo, its .p7s and .tsr are copied apart from the files
    # that it lists, by its name as printed, cut to what a folder holds.
    files, own = os.path.join(tree, "files"), os.path.join(tree, "own")
    os.mkdir(files)
    os.mkdir(own)
    shown = escaped_name(infos[0], None)

    def copied(name, into=files, as_name=None):
        try:
            return untrusted.copy_in(folder, name, into, as_name)
        except untrusted.Refused as error:
            raise BadInput(f"in {folder}, {error}")

    def beside(suffix):
        if infos[0] + suffix not in names:
            return None
        return copied(infos[0] + suffix, own, escaped_name(infos[0], 200) + suffix)
    info = beside("")
    try:
        record = buildinfo.parse(info)
    except (BadInput, OSError) as error:
        raise BadInput(f"{os.path.join(folder, shown)} is malformed: {error}")
    present = [name for name in record.checksums if name in names]
    if not present:
        raise BadInput(f"none of the files that {shown} lists is in {folder}")
    check_commit(record.commit)
    for name in present:
        copied(name)
    zips = [name for name in present if name.endswith(".zip")]
    return Copy(folder, files, shown, info, record, present, beside(".p7s"),
                beside(".p7s.tsr"), os.path.join(files, zips[0]) if zips else None)


# Where a commit keeps the release tool: the package, or before it the
# scripts folder.
TOOL_PATHS = ("release/make_release.py", "scripts/make_release.py")


def tool_command(source, *arguments, module="make_release"):
    """The command that runs a module of the checked-out tree's own
    release tool, in that tree."""
    if os.path.exists(os.path.join(source, "release", "__main__.py")):
        return ["/usr/bin/python3", "-m", f"release.{module}", *arguments]
    return ["/usr/bin/python3", f"scripts/{module}.py", *arguments]


def git_refusal(repository):
    """Why git will not read the repository as this user, when it is
    owned by another (git's safe.directory), or None."""
    done = subprocess.run(["git", "-C", repository, "rev-parse", "--git-dir"], capture_output=True,
                          text=True, errors="replace")
    if done.returncode != 0 and "dubious ownership" in done.stderr:
        return (f"git refuses the repository {safe(repository, None)}, which another user owns; to "
                "read it as this user: git config --global --add safe.directory "
                + untrusted.shell_word(repository))
    return None


def check_commit(commit):
    """The commit must be in this repository, and one that a release is
    made from."""
    def has(what):
        return subprocess.run(["git", "-C", REPOSITORY, "cat-file", "-e", what],
                              capture_output=True).returncode == 0
    if not has(f"{commit}^{{commit}}"):
        raise BadInput(git_refusal(REPOSITORY) or f"commit {commit} is not in the repository {REPOSITORY}")
    if not any(has(f"{commit}:{path}") for path in TOOL_PATHS):
        raise BadInput(f"commit {commit} holds no release tool (release/make_release.py): no "
                       "release is made from it")


# How many of the files that the .buildinfo does not list are named; the
# rest are counted.
UNLISTED_NAMED = 10


def unlisted(copy):
    """The lines for the files of the copy's folder that its .buildinfo
    does not list: the first few by name, in order, then how many more."""
    own = (copy.name, copy.name + ".p7s", copy.name + ".p7s.tsr")  # as printed
    names = [name for name in sorted(os.listdir(copy.folder))
             if name not in copy.record.checksums and escaped_name(name, None) not in own]
    found = [Finding("not checked", f"{escaped_name(name)} (the .buildinfo does not list it)")
             for name in names[:UNLISTED_NAMED]]
    more = len(names) - UNLISTED_NAMED
    if more > 0:
        found.append(Finding("not checked", f"{more} more {'file' if more == 1 else 'files'} that "
                                            "the .buildinfo does not list"))
    return found


def check_records(copy):
    """Records: the lines for files unlisted, missing or not as recorded,
    the names of those not as recorded, and the files to compare."""
    found = unlisted(copy)
    for name in copy.record.checksums:
        if name not in copy.present:
            found.append(Finding("missing", f"{escaped_name(name)} is listed but not in "
                                            f"{copy.folder}"))
    not_as_recorded = [name for name in copy.present
                  if sha256(os.path.join(copy.files, name)) != copy.record.checksums[name]]
    for name in not_as_recorded:
        found.append(Finding("not as recorded",
                             f"{escaped_name(name)}: its SHA-256 is not the one that the "
                             ".buildinfo records"))
    compared = list(copy.present)
    if copy.record.signer and not copy.zip:
        # The checksum of a signed ZIP can only be remade from the ZIP.
        for name in [name for name in compared if name.endswith(".zip.sha256")]:
            found.append(Finding("not checked",
                                 f"{escaped_name(name)} (its ZIP, which holds the signatures, "
                                 "is missing)"))
            compared.remove(name)
    return Records(found, not_as_recorded, compared)


def check_archives(copy):
    """A refusal for each package of the copy past the limits of any
    release, which is read no further (a bomb).  What else is wrong with
    a package the comparison names, or, in a signed release, the check of
    its executables."""
    found = []
    for name in copy.present:
        if name.endswith((".zip", ".tar.gz")):
            try:
                untrusted.members(os.path.join(copy.files, name))
            except untrusted.TooLarge as error:
                found.append(failing("refused", f"{escaped_name(name)}: {error}"))
            except untrusted.Refused:
                pass
    return found


def suggested_command(options):
    """The --chroot command for this copy, with every option the user
    gave, that runs as printed in any folder: the script and each file by
    its absolute path, which begins with / and so never reads as an
    option (a --ca of -ca.crt)."""
    return " ".join(suggested_words(options))


def suggested_words(options):
    """The words of suggested_command, each as the shell reads it."""
    words = [os.path.join(REPOSITORY, "scripts", "release"), "--verify",
             os.path.abspath(options.folder), "--chroot"]
    for option, value in (("--ca", options.ca), ("--tsa-ca", options.tsa_ca)):
        if value:
            words += [option, os.path.abspath(value.name)]
    for pin in options.pins:
        words += ["--signer", pin]
    for crl in options.crls:
        words += ["--crl", os.path.abspath(crl.name)]
    for mirror in options.mirrors:
        words += ["--mirror", mirror]
    return [untrusted.shell_word(word) for word in words]


def check_versions(copy, options):
    """A warning for each recorded package installed here at another
    version, and the command that rebuilds with the recorded ones."""
    if options.chroot:
        return []  # in a chroot the recorded versions are what the rebuild uses
    depends = copy.record.depends
    found = [Finding("warning", f"{package}: recorded {depends[package]}, installed "
                                f"{installed or 'none'}; the rebuild here will probably differ")
             for package, installed in third_party.installed(sorted(depends)).items()
             if installed != depends[package]]
    if found:
        words = suggested_words(options)
        shell = (" (in bash, zsh or ksh: it quotes a path in $'...', which dash 0.5.12, Debian 12's "
                 "sh, does not read)" if any(word.startswith("$'") for word in words) else "")
        found.append(Finding("warning", "to rebuild with the recorded versions, in a clean "
                                        f"Debian 12{shell}: {' '.join(words)}"))
    return found


def versions_here(copy, options):
    """{package: installed version} of the recorded packages, as a rebuild
    here used them; {} for a rebuild in a chroot, which used the recorded."""
    return {} if options.chroot else third_party.installed(sorted(copy.record.depends))


# --- the signatures ----------------------------------------------------------------

def executables_of(package, folder):
    """(the paths of the executables in the copy's ZIP, written into
    `folder`, or None; why it cannot be read as a release ZIP, or None)."""
    try:
        untrusted.zip_members(package, folder)
    except untrusted.Refused as error:
        return None, str(error)
    return sorted(glob.glob(os.path.join(folder, "*.exe"))), None


def check_executables(copy, options, tree):
    """(refusals, {executable: its signature file}, [(name, Certificate,
    Timestamp or None)]) of the executables in the copy's ZIP: in a signed
    release each must carry a signature that verifies, by the signer that
    the .buildinfo names; in an unsigned one, none may be signed."""
    named = copy.record.signer
    folder = os.path.join(tree, "copy")
    os.mkdir(folder)
    paths, unreadable = executables_of(copy.zip, folder)
    if paths is None:
        # Its bytes then differ from the rebuild's, which names it anyway.
        return ([unreadable] if named else []), {}, []
    refusals, attached, verified = [], {}, []
    for path in paths:
        name = escaped_name(os.path.basename(path))  # as printed, and as attached
        der, corrupt = signatures.certificate_entry(path)
        if corrupt:
            refusals.append(f"{name}: {corrupt}")
            continue
        if der is None:
            if named:
                refusals.append(f"{name}: unsigned, in a signed release")
            continue
        if not named:
            refusals.append(f"{name}: signed, but the .buildinfo names no signer")
            continue
        problem, certificate, stamp = signatures.check_executable(path, der, options.ca,
                                                                  options.tsa_ca)
        problem = problem or nested_problem(path, der, named)
        if problem:
            refusals.append(f"{name}: {problem}")
        elif certificate.identity.fingerprint != named.fingerprint:
            identity = certificate.identity
            refusals.append(f"{name}: signed by {identity.subject} (SHA-256 {identity.fingerprint}), "
                            "not by the signer that the .buildinfo names")
        elif not signatures.extract_signature(path, path + ".signature"):
            refusals.append(f"{name}: osslsigncode cannot take its signature out")
        else:
            attached[name] = path + ".signature"
            verified.append((name, certificate, stamp))
    return refusals, attached, verified


def nested_problem(path, der, named):
    """Why a nested signature in the executable does not hold: each must
    sign its code, as the first does, and be the named signer's."""
    for nested in signatures.nested_signatures(der):
        problem, certificate = signatures.signature_problem(path, nested)
        if problem:
            return f"its nested signature: {problem}"
        if certificate.identity.fingerprint != named.fingerprint:
            identity = certificate.identity
            return (f"it carries a nested signature by {identity.subject} (SHA-256 "
                    f"{identity.fingerprint}), not by the signer that the .buildinfo names")
    return None


def asked_for_signatures(options):
    """What the options that only a signed release answers ask for, as
    words ("--ca and --crl ask for a signed release"), or None."""
    given = [option for option, value in (("--ca", options.ca), ("--tsa-ca", options.tsa_ca),
                                          ("--signer", options.pins), ("--crl", options.crls))
             if value]
    if not given:
        return None
    names = given[0] if len(given) == 1 else f"{', '.join(given[:-1])} and {given[-1]}"
    what = f"a release signed by {' or '.join(options.pins)}" if options.pins else "a signed release"
    return f"{names} {'asks' if len(given) == 1 else 'ask'} for {what}"


def check_buildinfo(copy, options, timestamped):
    """(findings, refusal or None, (Certificate, Timestamp or None) or
    None) of the .buildinfo's signature: by the signer that it names and,
    with --signer, by a pinned one.  `timestamped`: whether the
    executables' signatures carry timestamps (None when unknown)."""
    name, named, pins = copy.name, copy.record.signer, options.pins
    pinned_text = " or ".join(pins)
    if not named:
        found = ([Finding("not checked", f"{name}.p7s (the .buildinfo names no signer)")]
                 if copy.signature else [])
        asked = asked_for_signatures(options)
        return found, (f"{name}: the release is not signed (its .buildinfo names no signer), "
                       f"but {asked}" if asked else None), None
    found, no_stamp, reply = [], signatures.NO_TIMESTAMP, f"{name}.p7s.tsr"
    if not copy.reply and timestamped:
        found.append(Finding("missing", f"{reply}, the timestamp of the .buildinfo's signature, is "
                                        f"not in {copy.folder} (the executables' signatures carry "
                                        "theirs)"))
        no_stamp = f"its timestamp {reply} is missing from {copy.folder}"
    elif not copy.reply and timestamped is None:
        no_stamp = f"{copy.folder} holds no timestamp of it ({reply})"
    if not copy.signature:
        missing = Finding("missing", f"{name}.p7s, the .buildinfo's signature, is not in {copy.folder}")
        return ([missing] + found,
                (f"{name}: without its signature the .buildinfo cannot be shown to come from "
                 f"{pinned_text}" if pins else None), None)
    problem, certificate, stamp = signatures.buildinfo_signature(
        copy.info, copy.signature, copy.reply, options.ca, options.tsa_ca, no_stamp)
    if problem:
        return found, f"{name}: {problem}", None
    identity = certificate.identity
    if identity.fingerprint != named.fingerprint:
        return found, (f"{name}: signed by {identity.subject} (SHA-256 {identity.fingerprint}), "
                       "not by the signer that it names"), None
    if pins and identity.fingerprint not in pins:
        which = "the pinned signer" if len(pins) == 1 else "any of the pinned signers"
        return found, (f"{name}: signed by {identity.subject} (SHA-256 {identity.fingerprint}), "
                       f"not by {which} {pinned_text}"), None
    return found, None, (certificate, stamp)


def carried(what, certificate, stamp):
    """The line for a signature that holds past its certificate's expiry
    by its timestamp, or None for one whose certificate is still valid."""
    if not stamp or certificate.not_after >= time.time():
        return None
    return Finding("note", f"the certificate of {certificate.identity.subject} expired on "
                           f"{signatures.date_text(certificate.not_after)}; {what} from "
                           f"{stamp.authority}, stamped {signatures.date_text(stamp.time)}")


def carried_lines(buildinfo_signature, verified):
    """A line for each signature that its timestamp carries past expiry:
    the .buildinfo's, and the executables' grouped by certificate and
    timestamp."""
    lines = []
    if buildinfo_signature:
        lines.append(carried("the .buildinfo's signature holds by its timestamp",
                             *buildinfo_signature))
    groups = collections.defaultdict(list)
    for name, certificate, stamp in verified:
        groups[(certificate.identity, stamp.time if stamp else None,
                stamp.authority if stamp else None)].append((name, certificate, stamp))
    for members in groups.values():
        names = ", ".join(name for name, _, _ in members)
        what = (f"the signature of {names} holds by its timestamp" if len(members) == 1 else
                f"the signatures of {names} hold by their timestamps")
        lines.append(carried(what, members[0][1], members[0][2]))
    return [line for line in lines if line]


def expired_authorities(buildinfo_signature, verified):
    """A line for each timestamp authority whose certificate has expired
    since it stamped: its timestamps still hold, judged at their time,
    as Windows judges them."""
    stamps = [stamp for _, _, stamp in verified if stamp]
    if buildinfo_signature and buildinfo_signature[1]:
        stamps.append(buildinfo_signature[1])
    groups = collections.defaultdict(list)
    for stamp in stamps:
        groups[stamp.certificate].append(stamp.time)
    lines = []
    for certificate, times in groups.items():
        if certificate.not_after >= time.time():
            continue
        made = (f"the timestamp that it made while it was valid, stamped "
                f"{signatures.date_text(times[0])}, still holds" if len(times) == 1 else
                f"the {len(times)} timestamps that it made while it was valid, the latest "
                f"stamped {signatures.date_text(max(times))}, still hold")
        lines.append(Finding("note", f"the certificate of the timestamp authority "
                                     f"{certificate.identity.subject} expired on "
                                     f"{signatures.date_text(certificate.not_after)}; {made}: "
                                     "as in Windows, a timestamp is judged at the time that it "
                                     "stamps"))
    return lines


def carried_certificates(copy, tree):
    """The certificates that the copy's signatures carry, with their
    timestamps': the executables' (in verify's copies), the .buildinfo's."""
    ders = [signatures.pkcs7_of(path)
            for path in glob.glob(os.path.join(tree, "copy", "**", "*.exe"), recursive=True)]
    if copy.signature:
        with open(copy.signature, "rb") as f:
            ders.append(f.read(1 << 24))
    found = []
    try:
        ders.append(signatures.token_of_reply(copy.reply) if copy.reply else None)
    except signatures.Unreadable:
        pass  # refused as the .buildinfo's timestamp
    for der in filter(None, ders):
        try:
            found += signatures.carried(der)
        except signatures.Unreadable:
            pass  # refused as its signature
    return found


def checked_crls(copy, options, tree):
    """The certificates that the copy's signatures carry, once each CRL
    given is found signed by a trusted CA or by one of those that chains
    to it; BadInput otherwise."""
    if not (options.crls and copy.record.signer):
        return []  # an unsigned copy given --crl is refused as such
    carried = carried_certificates(copy, tree)
    try:
        revocation.check_crls(options.crls, options.ca, options.tsa_ca, carried)
    except ValueError as error:
        raise BadInput(str(error))
    return carried


def check_revocation(copy, verified, checked, crls, carried, trusts):
    """(refusals, notes) of each signer's certificate and each timestamp
    authority's, and of the CAs above them on the path validated to the
    trust files `trusts` (--ca's, --tsa-ca's), each against the CRLs given
    that hold for it when it is judged (revocation.counted): the timestamp
    decides."""
    zip_name = escaped_name(os.path.basename(copy.zip or ""))
    signatures_made = [(f"{zip_name}: {name}: ", f"the signature of {name}", certificate, stamp)
                       for name, certificate, stamp in verified]
    if checked:
        signatures_made.append((f"{copy.name}: ", "the .buildinfo's signature", *checked))
    refusals, held, certificates, paths, counted = [], [], [], {}, {}
    signed = revocation.signers(crls, carried, trusts)
    for prefix, what, certificate, stamp in signatures_made:
        judged = [(what, "signature", certificate, stamp, trusts[0])]
        if stamp:
            judged.append((f"the timestamp of {what}", "timestamp", stamp.certificate, stamp,
                           trusts[1]))
        for what_now, kind, certificate_now, stamp_now, trust in judged:
            key = (certificate_now, int(stamp_now.time if stamp_now else time.time()), trust)
            if crls and key not in paths:
                paths[key] = revocation.path(certificate_now, carried, trust, key[1])
            found = paths.get(key)
            chain = [certificate_now] + (found or [])[:-1]  # the trusted CA is not judged
            for index, one in enumerate(chain):
                above = None if found is None else found[index:]
                holding = revocation.counted(crls, signed, one, above, carried, trust, key[1])
                # A certificate judged at several times: the CRLs that hold at each.
                counted[one] = [crl for crl in counted.get(one, holding) if crl in holding]
                certificates.append(one)
                refusal, holds = revocation.judged(one, stamp_now, holding, what_now, kind)
                refusals += [prefix + refusal] if refusal else []
                held += [holds] if holds else []
    timestamped = any(stamp for _, _, _, stamp in signatures_made)
    lines = (revocation.held_lines(held)
             + revocation.unchecked(list(dict.fromkeys(certificates)), crls, timestamped, counted)
             + revocation.pathless(paths))
    return refusals, [Finding("note", line) for line in lines]


def passing_lines(copy, options, checked, verified, certificate, notes):
    """What a passing verdict says of the signatures: which verify, what
    carries them past expiry or revocation, who signed, how to pin it."""
    passing = []
    if checked:
        passing.append(Finding(None, f"{copy.name}: its signature verifies, by the signer that it "
                                     "names"))
    passing += carried_lines(checked, verified) + expired_authorities(checked, verified) + notes
    if certificate:
        identity = certificate.identity
        pinned = ", a pinned signer" if options.pins else ""
        passing.append(Finding(None, f"signed by {identity.subject} (SHA-256 {identity.fingerprint})"
                                     f"{pinned}; every signature verifies"))
        if not options.pins:
            passing.append(Finding(None, "trusted as signed by whoever holds that certificate; to "
                                         f"accept no other signer, pin it: --signer {identity.fingerprint}"))
    return passing


def check_signatures(copy, options, tree):
    """Checked: the .buildinfo's signature and the executables'."""
    refusals, attached, verified = [], {}, []
    if copy.zip:
        refusals, attached, verified = check_executables(copy, options, tree)
    zip_name = escaped_name(os.path.basename(copy.zip or ""))
    timestamped = any(stamp for _, _, stamp in verified) if copy.zip else None
    found, refusal, checked = check_buildinfo(copy, options, timestamped)
    refused = [refusal] if refusal else []
    refused += [f"{zip_name}: {problem}" for problem in refusals]
    certificate = checked[0] if checked else (verified[0][1] if verified else None)
    if certificate and certificate.identity.subject != copy.record.signer.subject:
        refused.append(f"{copy.name}: it names its signer {copy.record.signer.subject}, but the "
                       f"certificate with that fingerprint is {certificate.identity.subject}")
    carried = checked_crls(copy, options, tree)
    revoked, notes = check_revocation(copy, verified, checked, options.crls, carried,
                                      (options.ca, options.tsa_ca))
    refused += revoked
    found += [failing("refused", problem) for problem in refused]
    passing = []
    if copy.record.signer and not refused:
        passing = passing_lines(copy, options, checked, verified, certificate, notes)
    return Checked(found, attached, passing)


# --- the rebuild -------------------------------------------------------------------

class RebuildFailed(Exception):
    """A step of the rebuild failed; its text says which, with its log."""


def runner(tree, source, epoch, root):
    """A function that runs a command of the build in the rebuilt source
    tree, in a session of its own with its lines in a log, on this
    machine or in the chroot `root`; and one that gives the path, as the
    command sees it, of a path in `tree`."""
    logs = []

    def run_build(command, what):
        logs.append(os.path.join(tree, f"step-{len(logs) + 1}.log"))
        log = logs[-1]
        if root:
            status = processes.run_logged(
                chroot.command(root, tree, REPOSITORY, f"{chroot.TREE}/source",
                               {"SOURCE_DATE_EPOCH": epoch}) + command, log)
        else:
            status = processes.run_logged(command, log, cwd=source,
                                          env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
        if status != 0:
            with open(log, errors="replace") as f:
                last = "".join(f.readlines()[-20:])
            raise RebuildFailed(f"{what} failed; its last lines:\n{last.rstrip()}")

    def seen(path):
        return chroot.TREE + path[len(tree):] if root else path
    return run_build, seen


def attach_signatures(source, tree, attached):
    """Signed copies of the rebuilt executables, with the copy's
    signatures attached, in a folder of their own, so that the build tree
    keeps what the build made; (that folder, the findings)."""
    bin_dir = os.path.join(source, "build/windows/bin")
    signed_bin = os.path.join(tree, "signed-bin")
    os.mkdir(signed_bin)
    found = []
    rebuilt = {os.path.basename(path): path for path in glob.glob(os.path.join(bin_dir, "*.exe"))}
    for name in sorted(set(attached) - set(rebuilt)):
        found.append(f"{name}: the rebuild has no such executable")
    for name, path in sorted(rebuilt.items()):
        out = os.path.join(signed_bin, name)
        if name not in attached:
            shutil.copy(path, out)  # unsigned: the comparison names it
            continue
        der = signatures.pkcs7_of(out) if signatures.attach(attached[name], path, out) else None
        if der is None:
            found.append(f"{name}: its signature cannot be attached to the rebuild")
            shutil.copy(path, out)
        elif signatures.authenticode(der).digest != signatures.code_digest(out):
            found.append(f"{name}: its code differs from the rebuild")
    return signed_bin, found


def rebuild(copy, options, tree, attached, progress):
    """(the folder of the rebuilt release, findings): the commit built as
    `release` builds it, then the copy's signatures attached to the
    rebuilt executables and the ZIP packaged again; (None, findings) when
    the rebuild fails."""
    record = copy.record
    root = None
    if options.chroot:
        root = chroot.made(record.depends, options.mirrors, progress)
    progress(f"rebuilding {record.commit} with SOURCE_DATE_EPOCH={record.epoch} in a temporary "
             f"tree{' in the chroot' if root else ''}...")
    source = os.path.join(tree, "source")
    # --shared: the clone reads this repository's objects, so any commit in
    # it can be checked out, on a branch or not.
    subprocess.run(["git", "clone", "--quiet", "--shared", "--no-checkout", REPOSITORY, source],
                   check=True, capture_output=True)
    subprocess.run(["git", "-C", source, "checkout", "--quiet", "--detach", record.commit],
                   check=True, capture_output=True)
    run_build, seen = runner(tree, source, record.epoch, root)
    found = []
    try:
        # In the chroot, the release's own script, which installs nothing.
        run_build(tool_command(source) if root
                  else [os.path.join(source, "scripts/release")], f"the rebuild of {record.commit}")
        release = os.path.join(source, "build/release")
        if attached:
            signed_bin, problems = attach_signatures(source, tree, attached)
            found += [failing("differs", f"{escaped_name(os.path.basename(copy.zip))}: {problem}")
                      for problem in problems]
            build = os.path.join(source, "build/windows")
            packaging.clear(build)
            run_build(packaging.command("windows", seen(signed_bin)),
                      "packaging the rebuilt executables with the copy's signatures")
            packaging.collect(build, release)
            # The SBOM gives the SHA-256 of the executables as they ship:
            # signed.  The rebuilt tree's own script writes it again.
            run_build(tool_command(source, "sbom", "build/release", module="third_party"),
                      "writing the SBOM of the signed rebuild")
    except RebuildFailed as error:
        return None, found + [failing("failed", str(error))]
    return release, found


# --- the comparison ----------------------------------------------------------------

def package_members(path):
    """{member: (SHA-256 of its content, its mode and time)} of a ZIP or a
    tarball, or the reason why it cannot be read as one."""
    try:
        return untrusted.members(path)
    except untrusted.Refused as error:
        return str(error)


def how_package_differs(copy, again):
    """What the copy of a package has that its rebuild has not."""
    theirs, ours = package_members(copy), package_members(again)
    if isinstance(theirs, str):
        return [f"cannot be read as a package: {theirs}"]
    if isinstance(ours, str):
        return []
    added = [f"adds {escaped_name(name)}" for name in theirs if name not in ours]
    lost = [f"lacks {escaped_name(name)}" for name in ours if name not in theirs]
    changed = [f"changes {escaped_name(name)}" for name in theirs
               if name in ours and theirs[name][0] != ours[name][0]]
    marked = [f"changes the mode, owner or time of {escaped_name(name)}" for name in theirs
              if name in ours and theirs[name][0] == ours[name][0] and theirs[name][1] != ours[name][1]]
    return (added + lost + changed + marked or
            ["the same members, the same contents and metadata, in other bytes"])


def compare(copy, records, rebuilt):
    """The findings of each compared file against its rebuild: a wrong
    record (the rebuild's bytes, not its record), or a change."""
    wrong, differs, differ = [], [], []
    for name in records.compared:
        ours = os.path.join(copy.files, name)
        again = os.path.join(rebuilt, name)
        shown = escaped_name(name)
        if os.path.exists(again) and sha256(again) == sha256(ours):
            if name in records.not_as_recorded:
                wrong.append(failing("wrong record", f"{shown} is byte for byte the rebuild's, but "
                                     "the .buildinfo records another SHA-256 for it: the .buildinfo "
                                     "is what is wrong"))
            continue
        differ.append(shown)
        if name in records.not_as_recorded:
            differs.append(failing("differs", f"{shown}: changed: it matches neither its record in "
                                              "the .buildinfo nor the rebuild"))
        if name.endswith((".zip", ".tar.gz")) and os.path.exists(again):
            differs += [failing("differs", f"{shown}: {how}") for how in how_package_differs(ours, again)]
    if differ:
        differs.append(failing("differs from the rebuild", ", ".join(differ)))
    return wrong + differs


# --- the report, and the pipeline ----------------------------------------------------

def progress(text):
    print(safe(text, 4000), flush=True)


def identical(copy, records, signature_findings):
    """The verdict on a copy whose files are the rebuild's: it names the
    release files that the copy lacks, if any (each has had its missing
    line), which passes, since what is there is genuine, but is no
    longer the whole release."""
    lacked = [escaped_name(name) for name in copy.record.checksums if name not in copy.present]
    lacked += [own for own in (f"{copy.name}.p7s", f"{copy.name}.p7s.tsr")
               if any(finding.kind == "missing" and finding.text.startswith(own + ",")
                      for finding in signature_findings)]
    compared = ", ".join(records.compared)
    if not lacked:
        return Finding("identical", compared)
    files = "1 file" if len(lacked) == 1 else f"{len(lacked)} files"
    return Finding("identical, but incomplete",
                   f"{compared}; {files} of the release missing from the copy: {', '.join(lacked)}")


def stopped(options, why):
    """The last lines of a run that a failing check ends early: no
    rebuild, or, with --attestations, no link counted."""
    if options.attestations:
        return [Finding("not counted", f"the links in {safe(options.attestations)}: {why}")]
    return [Finding("not rebuilt", why)] + attestations.not_attested(options)


def pipeline(options, tree):
    """The findings of each step, a list at a time as the steps give them:
    those that need no build, then the rebuild's and the comparison's,
    unless one of the first fails the copy."""
    options = read_given_files(options, tree)
    if options.attestations:
        attestations.check_folder(options.attestations)
    copy = load(options.folder, tree)
    records = check_records(copy)
    found = records.findings + check_archives(copy)
    if fails(found):
        yield found + stopped(options, "the packages above are not what a release holds")
        return
    checked = check_signatures(copy, options, tree)
    found += checked.findings
    if fails(found):
        yield found + stopped(options, "the signatures above do not hold")
        return
    yield found
    if options.attestations:
        links, verdict, passed = attestations.check(copy, options, tree)
        yield links + (checked.passing if passed else []) + [verdict]
        return
    yield check_versions(copy, options)
    rebuilt, found = rebuild(copy, options, tree, checked.attached, progress)
    if rebuilt:
        found += compare(copy, records, rebuilt)
    if fails(found):
        yield found + attestations.not_attested(options)
        return
    written = options.attest and attestations.attest(
        copy, options.attest, options.chroot, versions_here(copy, options))
    yield (found + checked.passing + [identical(copy, records, checked.findings)]
           + ([Finding("attested", f"wrote {written}")] if written else []))


def run(options):
    """Checks the copy in options.folder; its exit status: 0 identical,
    1 refused or different."""
    if options.chroot:
        chroot.check_ready()  # before any work
    tree = tempfile.mkdtemp(prefix="console_programs-verify-")
    try:
        return report(pipeline(options, tree))
    finally:
        shutil.rmtree(tree, ignore_errors=True)
