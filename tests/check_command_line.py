#!/usr/bin/python3
"""scripts/release's command line, in four tables, in its own process:
the forms that make_release.command_of takes, and each combination that
it refuses, with its one line and exit status 2 through main; the exit
status of each error class that the release raises (0 done, 1 failed, 2
bad input); the --chroot command that verify suggests, with every option
given, read back by sh word for word; and the mirror and -security
archive that the chroot is made from; and the release's time taken from
SOURCE_DATE_EPOCH.  Seconds, no build.
"""

import os
import signal
import subprocess
import sys
import tempfile
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import buildinfo  # noqa: E402
from release import chroot  # noqa: E402
from release import errors  # noqa: E402
from release import make_release  # noqa: E402
from release import signatures  # noqa: E402
from release import signing  # noqa: E402
from release import third_party  # noqa: E402
from release import verify  # noqa: E402
from in_process import release  # noqa: E402

FP = "AB" * 32
MIRROR = "http://deb.debian.org/debian"
SNAPSHOT = "https://snapshot.debian.org/archive/debian/20240101T000000Z"


def form_problems(folder):
    """The forms taken, as (command, what its argument holds)."""
    cases = [
        ([], ("make", None)),
        (["--sign", "key.p12"], ("make", os.path.join(folder, "key.p12"))),
        (["--remove-chroots"], ("remove-chroots", None)),
        (["--verify", "copy"], ("verify", (os.path.join(folder, "copy"), [], False, []))),
        (["--verify", "copy", "--signer", FP.lower(), "--signer", ":".join(["cd"] * 32)],
         ("verify", (os.path.join(folder, "copy"), [FP, "CD" * 32], False, []))),
        (["--verify", "copy", "--chroot", "--mirror", MIRROR, "--mirror", MIRROR + "-security"],
         ("verify", (os.path.join(folder, "copy"), [], True, [MIRROR, MIRROR + "-security"]))),
        (["--verify", "copy", "--chroot", "--mirror", "file:///srv/mirror"],
         ("verify", (os.path.join(folder, "copy"), [], True, ["file:///srv/mirror"]))),
    ]
    problems = []
    for arguments, expected in cases:
        command, argument = make_release.command_of(arguments)
        if command == "verify":
            argument = (argument.folder, argument.pins, argument.chroot, argument.mirrors)
        what = " ".join(arguments) or "no option"
        if (command, argument) != expected:
            problems.append(f"{what}: {(command, argument)}; expected {expected}")
        else:
            print(f"ok: {what}: {command}")
    return problems


def refused_problems(folder):
    go_with = "--ca, --tsa-ca, --signer, --crl, --chroot and --mirror go with --verify"
    cases = [  # (the arguments, the line after "release: ")
        (["--signer", FP], go_with),
        (["--chroot"], go_with),
        (["--mirror", MIRROR], go_with),
        (["--sign", "k.p12", "--chroot"], go_with),
        (["--remove-chroots", "--verify", "copy"], "--remove-chroots goes alone"),
        (["--remove-chroots", "--sign", "k.p12"], "--remove-chroots goes alone"),
        (["--remove-chroots", "--chroot"], "--remove-chroots goes alone"),
        (["--sign", "k.p12", "--verify", "copy"], "--sign and --verify do not go together"),
        (["--verify", "copy", "--mirror", MIRROR], "--mirror goes with --chroot"),
        (["--verify", "copy", "--chroot"] + ["--mirror", MIRROR] * 3,
         "--mirror is given more than twice (a mirror, and its bookworm-security)"),
        (["--verify", "copy", "--chroot", "--mirror", "ftp://deb.debian.org/debian"],
         "--mirror 'ftp://deb.debian.org/debian' is not an http://, https:// or file: URL of a Debian "
         "mirror"),
        (["--verify", "copy", "--chroot", "--mirror", "http://"],
         "--mirror 'http://' is not an http://, https:// or file: URL of a Debian mirror"),
        (["--verify", "copy", "--verify", "other"], "--verify is given twice"),
        (["--sign", "a.p12", "--sign", "b.p12"], "--sign is given twice"),
        (["--verify", "copy", "--signer", "AB" * 31],
         f"argument --signer: {'AB' * 31!r} is not a SHA-256 fingerprint (64 hexadecimal digits, with "
         "or without colons)"),
        (["--verify", "copy", "--threshold", "2"],
         "--rebuilder and --threshold go with --attestations or --layout"),
        (["--verify", "copy", "--attestations", "links", "--chroot"],
         "--attestations checks without a rebuild: --attest, --chroot and --mirror do not go with it"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ]
    problems = []
    for arguments, expected in cases:
        got = release(arguments)
        what = " ".join(arguments)
        # Every error of --verify begins so; the others, with the tool's name.
        prefix = "release --verify" if "--verify" in arguments else "release"
        if got != (2, f"{prefix}: {expected}\n"):
            problems.append(f"{what}: exit {got[0]}, {got[1]!r}; expected 2, {expected!r}")
        else:
            print(f"ok: {what}: exit 2, {expected}")
    return problems


def error_problems(folder):
    def raising(error):
        def failing(*arguments):
            raise error
        return failing
    last = "; the last release is as it was"
    cases = [  # (the error that the release raises, the exit status, the line expected)
        (buildinfo.BadInput("bad"), 2, "release: bad"),
        (make_release.Refused("changed"), 2, "release: changed"),
        (signing.BadKey("no key"), 2, "release --sign: no key"),
        (signing.TimestampFailed("no stamp"), 1, "release --sign: no stamp" + last),
        (signing.SigningFailed("no sign"), 1, "release --sign: no sign" + last),
        (chroot.Unavailable("no chroot"), 1, "release --verify --chroot: no chroot" + last),
        (make_release.BuildFailed("build failed"), 1, "release: build failed" + last),
        (make_release.NotPutBack("release: not put back"), 1, "release: not put back"),
        (errors.Busy("another release"), 75, "release: another release"),
        (buildinfo.NotFound("no cmake"), 1, "release: no cmake" + last),
        (third_party.Unexplained("a file"), 1, "release: a file" + last),
        (subprocess.CalledProcessError(3, ["cmake", "-B", "b"], stderr="no"), 1,
         "release: cmake -B b failed: no" + last),
        (FileNotFoundError(2, "No such file or directory", "x"), 1,
         "release: x: No such file or directory" + last),
    ]
    # Only a release being made has a last release to keep: the same
    # failures of --remove-chroots do not say so.
    stop = make_release.Stopped(signal.SIGINT)
    cases = ([("make", [], error, status, line) for error, status, line in cases]
             + [("make", [], stop, 130, "release: stopped by SIGINT" + last),
                ("remove_chroots", ["--remove-chroots"], stop, 130, "release: stopped by SIGINT"),
                ("remove_chroots", ["--remove-chroots"], buildinfo.NotFound("no rm"), 1, "release: no rm"),
                ("remove_chroots", ["--remove-chroots"], signing.SigningFailed("odd"), 1,
                 "release --sign: odd")])
    problems = []
    kept = {name: getattr(make_release, name) for name in ("make", "remove_chroots")}
    try:
        for name, arguments, error, status, line in cases:
            setattr(make_release, name, raising(error))
            got = release(arguments)
            setattr(make_release, name, kept[name])
            what = f"{name}: {type(error).__module__}.{type(error).__name__}"
            if got != (status, line + "\n"):
                problems.append(f"{what}: exit {got[0]}, {got[1]!r}; expected {status}, {line!r}")
            else:
                print(f"ok: {what}: exit {status}, {line}")
    finally:
        for name, function in kept.items():
            setattr(make_release, name, function)
    return problems


def command_problems():
    words = ["scripts/release", "--verify", "/tmp/a copy's", "--chroot", "--ca", "ca file's.pem",
             "--tsa-ca", "tsa $HOME.der", "--signer", FP, "--signer", "CD" * 32, "--crl", "a b.crl",
             "--crl", "it's.crl", "--mirror", MIRROR, "--mirror", "file:///srv/x y'"]
    options = verify.Options(words[2], signatures.TrustFile(words[5], None, None),
                             signatures.TrustFile(words[7], None, None), [FP, "CD" * 32],
                             [types.SimpleNamespace(name=words[13]), types.SimpleNamespace(name=words[15])],
                             False, [MIRROR, words[19]])
    command = verify.suggested_command(options)
    done = subprocess.run(["sh", "-c", "printf '%s\\n' " + command], capture_output=True, text=True)
    if done.stdout.split("\n")[:-1] != words:
        return [f"the suggested command {command!r} reads in sh as {done.stdout!r}; expected {words}"]
    print(f"ok: the suggested command, every option given: {command}")
    return []


def mirror_problems():
    security = "https://snapshot.debian.org/archive/debian-security/20240101T000000Z"
    cases = [  # (the --mirror values, the mirror and -security archive chosen)
        ([MIRROR], (MIRROR, MIRROR + "-security")),
        ([MIRROR + "/"], (MIRROR + "/", MIRROR + "-security")),
        ([SNAPSHOT], (SNAPSHOT, security)),
        (["http://mirror.example/ubuntu"], ("http://mirror.example/ubuntu", None)),
        (["http://mirror.example/debian/pool"], ("http://mirror.example/debian/pool", None)),
        ([MIRROR, "http://security.example/ds"], (MIRROR, "http://security.example/ds")),
        ([SNAPSHOT, MIRROR + "-security"], (SNAPSHOT, MIRROR + "-security")),
    ]
    problems = []
    for mirrors, expected in cases:
        got = chroot.chosen_mirrors(mirrors)
        if got != expected:
            problems.append(f"--mirror {' --mirror '.join(mirrors)}: {got}; expected {expected}")
        else:
            print(f"ok: --mirror {' --mirror '.join(mirrors)}: {got[0]} and {got[1]}")
    return problems


def epoch_problems():
    """SOURCE_DATE_EPOCH: seconds since 1970 are the release's time, unset
    or empty the commit's; anything else is bad input."""
    commit_time = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    cases = [("1700000000", "1700000000"), ("0", "0"), (None, commit_time), ("", commit_time),
             ("abc", None), ("-5", None), ("1e9", None), (" 17", None), ("1700000000\n", None),
             ("9" * 12, None)]
    problems = []
    kept = os.environ.get("SOURCE_DATE_EPOCH")
    try:
        for given, expected in cases:
            os.environ.pop("SOURCE_DATE_EPOCH", None)
            if given is not None:
                os.environ["SOURCE_DATE_EPOCH"] = given
            try:
                got = make_release.release_epoch(ROOT)
            except buildinfo.BadInput as error:
                got = None
                if "not a time in seconds since 1970" not in str(error):
                    problems.append(f"SOURCE_DATE_EPOCH={given!r}: {error}")
            if got != expected:
                problems.append(f"SOURCE_DATE_EPOCH={given!r}: {got!r}, expected {expected!r}")
            else:
                print(f"ok: SOURCE_DATE_EPOCH={given!r}: {'bad input' if got is None else got}")
    finally:
        os.environ.pop("SOURCE_DATE_EPOCH", None)
        if kept is not None:
            os.environ["SOURCE_DATE_EPOCH"] = kept
    return problems


def main():
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        problems = (form_problems(folder) + refused_problems(folder) + error_problems(folder)
                    + command_problems() + mirror_problems() + epoch_problems())
        os.chdir(ROOT)
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
