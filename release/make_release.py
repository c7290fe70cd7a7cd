"""scripts/release's work: its command line, making a release, and the
line of each error (`release --verify` is verify.py's; errors.py gives
each error its exit status).

One release is made at a time in a tree: it holds build/release.lock
(flock) from start to end, and a second is refused at once, naming the
first as build/release.lock.holder names it.  The release is made in build/release.new/, made fresh whatever
was there, and takes the place of build/release/ only when it is whole: a
release that fails or is stopped (SIGINT, SIGTERM, SIGHUP) removes
build/release.new/ and leaves the last one as it was.  Both presets are
configured and built at once, each in a session of its own with its
lines in build/PRESET/release.log, so that a stop ends the whole build.
"""

import argparse
import contextlib
import errno
import fcntl
import glob
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from . import attestations
from . import buildinfo
from . import chroot
from . import errors
from . import packaging
from . import processes
from . import signatures
from . import signing
from . import untrusted
from . import verify
from .errors import BadInput, Stopped

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = ["windows", "linux"]
# Each preset's build, in a shell whose $0 is the preset.
BUILD = 'cmake --preset "$0" --fresh -DBUILD_TESTING=OFF && cmake --build --preset "$0" --clean-first'
LOCK = "build/release.lock"
HOLDER = LOCK + ".holder"
EXCERPT = 30
# The first line of a failed build that says why: ninja's, a compiler's, CMake's.
FIRST_ERROR = re.compile(r"^FAILED: |error:|^CMake Error")
STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def stopped(number, frame):
    raise Stopped(number)


class Refused(errors.BadInput):
    """The tree cannot be released as it is: bad input."""


class BuildFailed(errors.Failure):
    """A preset's build failed: `lines`, the excerpts of the failed logs,
    come before its line."""

    def __init__(self, text, lines=()):
        super().__init__(text)
        self.lines = lines


class NotPutBack(errors.Failure):
    """The new release could not take the place of the last, which could
    not be put back either: the text says where it is, in whole."""
    where = None


# --- one release at a time, and its folders ----------------------------------------

def alive(pid):
    """Whether the process id `pid`, a text, names a live process."""
    if not re.fullmatch(r"[1-9][0-9]{0,8}", pid):
        return False
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's
        pass
    return True


def holder(text):
    """Busy, for the holder file's text: the holder's process id and
    command, if that process lives (else the holder is one that wrote no
    holder file, or a release killed before it could remove its own)."""
    pid, _, command = text.strip().partition(" ")
    who = f"process {pid} ({command})" if alive(pid) else "another process"
    return errors.Busy(f"another release is being made in this tree, by {who}, which holds "
                       f"{LOCK}: run this again once it ends")


def not_own(name, what, path, remove="rm"):
    return Refused(f"{name} is {what}, not a file of this tree's own: remove it "
                   f"({remove} {untrusted.shell_word(path)}), then release")


def not_own_lock(what, path):
    folder = os.path.isdir(path) and not os.path.islink(path)
    return not_own(LOCK, what, path, "rm -r" if folder else "rm")


def build_folder(tree):
    """Makes the tree's build/ if missing: a folder, or a symbolic link
    to one, which is followed (builds kept on another disk); anything
    else is refused."""
    path = os.path.join(tree, "build")
    with contextlib.suppress(FileExistsError):
        os.mkdir(path)
    if os.path.isdir(path):
        return
    mode = os.lstat(path).st_mode
    link = "a symbolic link to " if stat.S_ISLNK(mode) else ""
    what = (link + "nothing" if not os.path.exists(path) else
            link + "a file" if os.path.isfile(path) else link + "a special file")
    raise Refused(f"build is {what}, not a folder or a link to one: remove it "
                  f"(rm {untrusted.shell_word(path)}), then release")


def lock_file(path):
    """The descriptor of the lock file at `path`, made if missing: read
    only, so never truncated nor written, and never through a link.  A
    symbolic link, a file of more than one name (a hard link's other names
    may be anyone's files) or anything but a regular file is refused
    rather than replaced: only the lock could make a replacement safe from
    a second release replacing it too."""
    with contextlib.suppress(FileNotFoundError):
        mode = os.lstat(path).st_mode
        if stat.S_ISLNK(mode):
            raise not_own_lock("a symbolic link", path)
        if not stat.S_ISREG(mode):  # opening a device or a FIFO could block or act
            raise not_own_lock("not a regular file", path)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
    except OSError as error:
        if error.errno == errno.ELOOP:  # a link made since the lstat
            raise not_own_lock("a symbolic link", path)
        raise
    found = os.fstat(descriptor)
    if not stat.S_ISREG(found.st_mode) or found.st_nlink != 1:
        os.close(descriptor)
        raise not_own_lock("not a regular file" if not stat.S_ISREG(found.st_mode) else
                           f"a file of {found.st_nlink} names (a hard link)", path)
    return descriptor


def holder_text(path):
    """What the holder file at `path` says, if it is a regular file; ""."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return ""
    with open(descriptor, "rb") as f:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return ""
        return f.read(4096).decode(errors="replace")


def name_holder(path, text):
    """Writes `text` as the file at `path` through a fresh file of its
    own, which then takes the name's place: whatever was at the name, a
    link too, is replaced, never written through; a folder, which no
    rename replaces, is refused."""
    with contextlib.suppress(FileNotFoundError):
        if stat.S_ISDIR(os.lstat(path).st_mode):
            raise not_own(HOLDER, "a folder", path, "rm -r")
    descriptor, new = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(path))
    try:
        with open(descriptor, "w", errors="replace") as f:  # an argument may not be UTF-8
            f.write(text)
        os.replace(new, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(new)
        raise


@contextlib.contextmanager
def locked(tree, command):
    """Holds the tree's build/release.lock (flock); Busy at once when
    another holds it, naming the holder as build/release.lock.holder
    names it: this process and its command, written once it holds the
    lock, and removed, still holding it, however this process ends but
    by SIGKILL.  The lock file itself stays as it is, empty when made
    here.  The kernel lets go of a flock when its holder ends, however it
    ends, so a lock file left behind blocks no one.  The descriptor is
    not inherited past an exec: the builds that a release starts hold
    nothing once they run."""
    build_folder(tree)
    path = os.path.join(tree, LOCK)
    with open(lock_file(path), "rb") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise holder(holder_text(os.path.join(tree, HOLDER)))
        try:
            name_holder(os.path.join(tree, HOLDER), f"{os.getpid()} {command}\n")
            yield
        finally:
            unnamed(os.path.join(tree, HOLDER))


def unnamed(path):
    """Removes the holder file at `path`, with the stops held off until
    it is gone; a folder there stays."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        with contextlib.suppress(OSError):
            os.unlink(path)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def removed(path):
    """Removes whatever is at `path`: a file, a folder, or a symbolic
    link, which is not followed."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISDIR(mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def replace(new, release):
    """Puts the folder `new` in the place of the last release, in two
    renames: the last aside to release.old, then the new in its place.
    When the second fails the last is put back, so that an OSError leaves
    it as it was; NotPutBack when that fails too."""
    old = release + ".old"
    removed(old)
    moved = os.path.lexists(release)
    if moved:
        os.rename(release, old)
    try:
        os.rename(new, release)
    except OSError as error:
        try:
            if moved:
                os.rename(old, release)
        except OSError:
            raise NotPutBack(f"release: the new release could not take the place of the last "
                             f"({errors.text(error)}), and the last is now in {old}") from error
        raise
    with contextlib.suppress(OSError):  # the release is made; the next one removes what is left
        removed(old)


# --- making a release --------------------------------------------------------------

def with_epoch(epoch):
    """The environment of the build's commands: the release's time as
    SOURCE_DATE_EPOCH, which CMake and CPack read."""
    return dict(os.environ, SOURCE_DATE_EPOCH=epoch)


def build(tree, presets, epoch):
    """Configures and builds the presets of the source tree from scratch,
    side by side, without the test drivers, which no package holds; the
    presets whose build failed."""
    running, started = {}, time.monotonic()
    print(f"building {' and '.join(presets)} side by side (their lines: "
          f"{', '.join(f'build/{preset}/release.log' for preset in presets)})...", flush=True)
    try:
        for preset in presets:
            os.makedirs(os.path.join(tree, "build", preset), exist_ok=True)
            with open(os.path.join(tree, "build", preset, "release.log"), "w") as log:
                running[preset] = processes.start(["sh", "-c", BUILD, preset], log, cwd=tree,
                                                  env=with_epoch(epoch))
        pending = dict(running)
        while pending:
            time.sleep(0.5)
            for preset, process in list(pending.items()):
                if process.poll() is not None:
                    del pending[preset]
                    done = "built" if process.returncode == 0 else "failed:"
                    print(f"{done} {preset} ({int(time.monotonic() - started)} s)", flush=True)
    finally:
        processes.end(list(running.values()))
    return [preset for preset, process in running.items() if process.returncode != 0]


def package(tree, preset, new, epoch, signed_bin=None):
    """Packages the preset's build into `new`; with `signed_bin`, the
    folder of the signed copies of its executables, the package holds
    those instead of the build's."""
    build_dir = os.path.join(tree, "build", preset)
    packaging.clear(build_dir)
    subprocess.run(packaging.command(preset, signed_bin), cwd=tree, env=with_epoch(epoch),
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    packaging.collect(build_dir, new)


def excerpt(tree, log):
    """The lines of the tree's failed build log that say why, after its
    path: from the first error on, EXCERPT at most, or else the last
    EXCERPT."""
    with open(os.path.join(tree, log), errors="replace") as f:
        lines = f.read().splitlines()
    if not lines:
        return [f"{log}: empty"]
    first = next((n for n, line in enumerate(lines) if FIRST_ERROR.search(line)), len(lines))
    start = min(first, max(len(lines) - EXCERPT, 0))
    shown = lines[start:start + EXCERPT]
    return ([f"{log}, lines {start + 1} to {start + len(shown)} of {len(lines)}:"]
            + ["    " + line for line in shown])


def build_failed(tree, failed):
    logs = [f"build/{preset}/release.log" for preset in failed]
    lines = [line for log in logs for line in excerpt(tree, log)]
    return BuildFailed(f"the {' and '.join(failed)} build failed (log: {', '.join(logs)})", lines)


def make_in(tree, new, signer, epoch):
    """Builds, signs and packages the release of the source tree in `new`,
    dated `epoch`; the .buildinfo's path, and the Timestamp of its
    signature or None."""
    failed = build(tree, PRESETS, epoch)
    if failed:
        raise build_failed(tree, failed)
    identity, signed_bin = None, None
    if signer:
        # Copies are signed, so that build/windows/bin keeps what the build made.
        signed_bin = os.path.join(new, "signed-bin")
        os.mkdir(signed_bin)
        for path in glob.glob(os.path.join(tree, "build/windows/bin/*.exe")):
            shutil.copy(path, signed_bin)
        identity = signer.sign_executables(signed_bin, int(epoch))
    for preset in PRESETS:
        package(tree, preset, new, epoch, signed_bin if preset == "windows" else None)
    if signed_bin:
        shutil.rmtree(signed_bin)
    info = buildinfo.write(new, epoch, identity)
    stamp = signer.sign_buildinfo(info) if signer else None
    return info, stamp


def release_epoch(tree):
    """The release's time: SOURCE_DATE_EPOCH if set, else its commit's;
    BadInput when it is set to something else than seconds since 1970."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given and not re.fullmatch(r"[0-9]{1,11}", given):
        raise BadInput(f"SOURCE_DATE_EPOCH is {untrusted.safe(repr(given), 80)}, "
                       "not a time in seconds since 1970")
    return given or subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=tree, capture_output=True,
                                   text=True, errors="replace", check=True).stdout.strip()


def make(key, tree, command="scripts/release"):
    """Makes the release of the source tree in its build/release/, signed
    with `key` if given, holding the tree's lock in the name of `command`
    (Busy at once when another release holds it)."""
    with locked(tree, command):
        return make_locked(key, tree)


def make_locked(key, tree):
    status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=tree,
                            capture_output=True, text=True, errors="replace")
    if status.returncode != 0:
        raise BadInput(verify.git_refusal(tree) or f"git status failed in {untrusted.safe(tree, None)}: "
                       f"{untrusted.safe(status.stderr.strip(), 500)}")
    if status.stdout:
        raise Refused("the tree has uncommitted changes to tracked files, and a release is made "
                      "from a commit: commit them or stash them (git stash), then release")
    epoch = release_epoch(tree)
    signer = signing.Signer(key) if key else None
    new, release = os.path.join(tree, "build/release.new"), os.path.join(tree, "build/release")
    removed(new)
    os.mkdir(new)
    try:
        info, stamp = make_in(tree, new, signer, epoch)
        # The last release gives way to the new one with no stop between,
        # and a stop after that comes too late: the release is made.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        replace(new, release)
    finally:
        shutil.rmtree(new, ignore_errors=True)

    print(f"Made in build/release/ (SOURCE_DATE_EPOCH={epoch}):")
    for checksum in sorted(glob.glob(os.path.join(release, "*.sha256"))):
        with open(checksum) as f:
            sys.stdout.write(f.read())
    print(f"and the SBOM {os.path.basename(glob.glob(os.path.join(release, '*.spdx.json'))[0])} and "
          f"{os.path.basename(info)},")
    print("which records what built them" +
          (f" (signed in {os.path.basename(info)}.p7s)." if signer else "."))
    if stamp:
        print(f"The signatures are timestamped by {stamp.authority} (RELEASE_TIMESTAMP_URL="
              f"{signer.timestamp_url}): each executable's in its signature, the .buildinfo's, "
              f"stamped {signatures.date_text(stamp.time)}, in {os.path.basename(info)}.p7s.tsr.")
    return 0


def said(text):
    print(untrusted.safe(text, None), flush=True)


def remove_chroots():
    freed = chroot.remove_all(said)
    said(f"freed {freed // (1 << 20)} MiB in {chroot.cache()}")
    return 0


# --- the command line --------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    """Bad input is one line: BadInput, not argparse's usage and exit."""

    def error(self, message):
        raise BadInput(message)


def fingerprint(text):
    """A --signer: 64 hexadecimal digits, with or without a colon between
    each two, in either case."""
    if not re.fullmatch(r"[0-9A-Fa-f]{64}|[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}", text):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a SHA-256 fingerprint (64 hexadecimal digits, with or without colons)")
    return text.replace(":", "").upper()


class Once(argparse.Action):
    """An option that may be given once."""

    def __call__(self, parser, namespace, value, option):
        if getattr(namespace, self.dest) is not None:
            raise BadInput(f"{option} is given twice")
        setattr(namespace, self.dest, value)


EPILOG = """\
Without --verify, it builds the two release packages, windows and linux,
from scratch, and puts them with their SHA-256 files, the SBOM and a
.buildinfo, which records what built them, in build/release/.  It
releases a commit: with uncommitted changes to tracked files it refuses.
The same commit gives the same bytes.  With --sign, the six Windows
executables and the .buildinfo are signed; with RELEASE_TIMESTAMP_URL, an
RFC 3161 server that must answer before anything is built, every
signature is timestamped.

With --verify, it checks the release files in DIR against their
.buildinfo and their signatures, then rebuilds the commit that it names
and says whether they are identical; an unsigned copy given --ca,
--tsa-ca, --signer or --crl is refused.  A timestamped signature is judged
at the time that its timestamp vouches for, one without at the present
time.  With --chroot, as any user, the rebuild runs in a Debian 12
chroot of the recorded versions, kept in ~/.cache/console_programs/chroots/
($XDG_CACHE_HOME) for the next verify.

With --attest KEY (an in-toto key), an identical verdict also writes a
signed in-toto link of the step rebuild, rebuild.KEYID8.link, here.  With
--attestations LINKS, no rebuild: the copy passes when --threshold (or
every) pinned --rebuilder key signed a link of exactly its files.
--layout writes an in-toto layout of the rebuilders for in-toto-verify.

Exit status: 0 done (or identical), 1 failed (or differs, or refused),
2 bad input, 75 another release is being made in this tree (one at a
time: build/release.lock), 128 plus N stopped by signal N, 70 an error
in release itself, not in its input (RELEASE_DEBUG=1 shows its
traceback).
docs/release.md says more.
"""


def version_line():
    """The project's version, the commit of this checkout, and whether
    its tracked files have changed since."""
    with open(os.path.join(REPOSITORY, "CMakeLists.txt")) as f:
        version = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)
    git = ["git", "-C", REPOSITORY]
    # git's errors name the checkout, whose path may not be UTF-8.
    head = subprocess.run([*git, "rev-parse", "HEAD"], capture_output=True, text=True, errors="replace")
    if head.returncode != 0:
        refusal = verify.git_refusal(REPOSITORY)
        return f"console_programs {version}, " + (f"commit unknown: {refusal}" if refusal else
                                                   "not in a git checkout")
    changed = subprocess.run([*git, "status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True, errors="replace").stdout.strip()
    return (f"console_programs {version}, commit {head.stdout.strip()}"
            + (", with uncommitted changes" if changed else ""))


class Version(argparse.Action):
    def __init__(self, option_strings, dest, **options):
        super().__init__(option_strings, dest, nargs=0,
                         help="print the version and the commit of this checkout, and exit")

    def __call__(self, parser, namespace, values, option):
        print(version_line())
        parser.exit()


def key_file(load):
    def loaded(path):
        try:
            return load(os.path.abspath(path))
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error))
    loaded.__name__ = "key"
    return loaded


def attester(path):
    return attestations.Attester(key_file(attestations.private_key)(path), os.getcwd())


def add_attestation_options(commands):
    """The options of rebuild attestations, in a group of their own."""
    attesting = commands.add_argument_group("rebuild attestations (in-toto links)")
    attesting.add_argument("--attest", metavar="KEY", action=Once, type=attester,
                           help="after an identical verdict, write a link of the step rebuild "
                                "signed with this in-toto key, here")
    attesting.add_argument("--attestations", metavar="LINKS", action=Once, type=os.path.abspath,
                           help="check the copy against the rebuilders' links in this folder, "
                                "without a rebuild")
    attesting.add_argument("--rebuilder", metavar="PUBKEY", action="append", default=[],
                           type=key_file(attestations.rebuilder),
                           help="a rebuilder's in-toto public key whose links count (once for each)")
    attesting.add_argument("--threshold", metavar="K", action=Once, type=int,
                           help="how many pinned rebuilders must agree (default: all)")
    attesting.add_argument("--layout", metavar="OUT", action=Once, type=os.path.abspath,
                           help="write an in-toto root layout of the rebuilders, for in-toto-verify")
    attesting.add_argument("--layout-key", metavar="KEY", action=Once,
                           type=key_file(attestations.layout_key), help="the key that signs it")
    attesting.add_argument("--expires", metavar="DAYS", action=Once, type=int,
                           help="the layout expires in DAYS days, 1 to 36525 (in-toto's default: a "
                                "month)")


def parser():
    commands = Parser(
        prog="scripts/release", allow_abbrev=False,
        usage="scripts/release [--sign KEY.p12]\n"
              "       scripts/release --verify DIR [--ca CA_FILE] [--tsa-ca TSA_CA_FILE] "
              "[--signer FINGERPRINT]... [--crl CRL_FILE]... [--chroot [--mirror URL]...]\n"
              "       scripts/release --verify DIR [--chroot] --attest KEY\n"
              "       scripts/release --verify DIR --attestations LINKS --rebuilder PUBKEY... "
              "[--threshold K]\n"
              "       scripts/release --layout OUT --layout-key KEY --rebuilder PUBKEY... "
              "[--threshold K] [--expires DAYS]\n"
              "       scripts/release --remove-chroots\n"
              "       scripts/release --version",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Makes the release in build/release/, or checks a copy of one.",
        epilog=EPILOG)
    commands.add_argument("--sign", metavar="KEY.p12", action=Once, type=os.path.abspath,
                          help="sign the Windows executables and the .buildinfo with this "
                               "PKCS#12 key (its password: RELEASE_SIGNING_PASSWORD_FILE, or "
                               "the terminal)")
    commands.add_argument("--verify", metavar="DIR", action=Once, type=os.path.abspath,
                          help="check the copy of a release in DIR: its records, its signatures "
                               "and a rebuild of its commit")
    commands.add_argument("--ca", metavar="CA_FILE", action=Once,
                          help="the CA that the signatures must chain to (PEM or DER); "
                               "otherwise the system's")
    commands.add_argument("--tsa-ca", metavar="TSA_CA_FILE", action=Once,
                          help="the CA that the timestamps must chain to (PEM or DER); "
                               "otherwise the system's")
    commands.add_argument("--signer", metavar="FINGERPRINT", type=fingerprint, action="append",
                          default=[], help="accept only signatures by the certificate with this "
                                           "SHA-256 fingerprint (once for each accepted)")
    commands.add_argument("--crl", metavar="CRL_FILE", action="append", default=[],
                          help="check revocation against this CRL (PEM or DER) of the signer's "
                               "CA or the timestamp authority's (once for each)")
    commands.add_argument("--chroot", action="store_true",
                          help="rebuild in a Debian 12 chroot of the recorded versions")
    commands.add_argument("--mirror", metavar="URL", action="append", default=[],
                          help="the Debian mirror that the chroot is made from; a second one is "
                               "its bookworm-security, otherwise the -security archive beside it")
    commands.add_argument("--remove-chroots", action="store_true",
                          help="remove every chroot that --verify --chroot keeps for this user")
    add_attestation_options(commands)
    commands.add_argument("--version", action=Version)
    return commands


def command_of(arguments):
    """What the command line asks: ("make", the key to sign with or None),
    ("verify", verify.Options) or ("remove-chroots", None); BadInput for a
    command line that is not one of those forms."""
    given = parser().parse_args(arguments)
    verifying = [given.ca, given.tsa_ca, given.signer, given.crl, given.chroot, given.mirror]
    if given.remove_chroots:
        if given.verify or given.sign or any(verifying):
            raise BadInput("--remove-chroots goes alone")
        return "remove-chroots", None
    threshold = attestations.check_command(given)
    if given.layout:
        if given.sign or any(verifying):
            raise BadInput("--layout goes with --layout-key, --rebuilder, --threshold "
                           "and --expires alone")
        rebuilders, same_keys = attestations.pinned(given.rebuilder)
        return "layout", (given.layout, given.layout_key, rebuilders, threshold, given.expires,
                          same_keys)
    if given.verify is None:
        if any(verifying):
            raise BadInput("--ca, --tsa-ca, --signer, --crl, --chroot and --mirror go with "
                           "--verify")
        return "make", given.sign
    if given.sign:
        raise BadInput("--sign and --verify do not go together")
    if given.mirror and not given.chroot:
        raise BadInput("--mirror goes with --chroot")
    if len(given.mirror) > 2:
        raise BadInput("--mirror is given more than twice (a mirror, and its bookworm-security)")
    for mirror in given.mirror:
        if not re.fullmatch(r"(https?://[^/\s]+|file://)/?\S*", mirror):
            raise BadInput(f"--mirror {mirror!r} is not an http://, https:// or file: URL "
                           "of a Debian mirror")
    rebuilders, same_keys = attestations.pinned(given.rebuilder)
    return "verify", verify.Options(given.verify, given.ca, given.tsa_ca, given.signer, given.crl,
                                    given.chroot, given.mirror, given.attest, given.attestations,
                                    rebuilders, threshold, same_keys)


def error_line(error, verifying, making):
    """The one line of an error: it begins with the command that it ends
    (`release --verify`), or the option that the error names; a release
    that fails while it is made (`making`, unless verifying) says that the
    last one is kept."""
    where = getattr(error, "where", "")
    if where is None:
        return errors.text(error)
    where = where or ("--verify" if verifying else "")
    line = f"release{' ' + where if where else ''}: {errors.text(error)}"
    if making and errors.status(error) == 1:
        line += "; the last release is as it was"
    return line


def verifying(arguments):
    """Whether the command line asks for --verify, read or not."""
    return any(word == "--verify" or word.startswith("--verify=") for word in arguments)


def main(arguments):
    for number in STOPS:
        # A signal ignored from the start (nohup, a background job) stays so.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stopped)
    checking, command = verifying(arguments), None
    try:
        command, argument = command_of(arguments)
        if command == "remove-chroots":
            return remove_chroots()
        if command == "layout":
            print(attestations.write_layout(*argument))
            return 0
        if command == "verify":
            return verify.run(argument)
        return make(argument, REPOSITORY, shlex.join(["scripts/release", *arguments]))
    except BrokenPipeError:
        # The reader of standard output has gone (`| head`): end as a
        # writer that SIGPIPE ends, with nothing more said, and nothing
        # left for Python's own exit to fail to write.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except (Stopped, Exception) as error:
        status = errors.status(error)
        # Only a release being made has a last release to keep.
        making = not checking and command in (None, "make")
        if isinstance(error, Stopped):
            line = (f"release{' --verify' if checking else ''}: stopped by "
                    f"{signal.Signals(error.args[0]).name}"
                    f"{'; the last release is as it was' if making else ''}")
        elif status == errors.UNEXPECTED:
            line = errors.unexpected(error, f"release{' --verify' if checking else ''}", "release",
                                     "the copy" if checking else "")
        else:
            line = error_line(error, checking, making)
        for excerpt_line in error.lines if isinstance(error, BuildFailed) else ():
            print(untrusted.safe(excerpt_line, 500), file=sys.stderr)
        print(untrusted.safe(line, 4000), file=sys.stderr)
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
