"""scripts/release's command line, in its own process: the forms that
make_release.command_of takes, and each combination that it refuses,
with its one line and exit status 2 through main; the exit status of
each error class that the release raises (0 done, 1 failed, 2 bad
input); the --chroot command that verify suggests, with every option
given, read back by sh word for word; the mirror and -security archive
that the chroot is made from; the release's time taken from
SOURCE_DATE_EPOCH; --remove-chroots of chroots of any name, its lines
escaped; and --sign's files that are no regular file: a key refused at
once, a password FIFO waited for with a line.  Seconds, no build.
"""

import os
import select
import signal
import subprocess
import types

import pytest

from in_process import release
from release import buildinfo
from release import chroot
from release import errors
from release import make_release
from release import signatures
from release import signing
from release import third_party
from release import verify

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FP = "AB" * 32
MIRROR = "http://deb.debian.org/debian"
SNAPSHOT = "https://snapshot.debian.org/archive/debian/20240101T000000Z"


@pytest.fixture(autouse=True)
def in_a_folder_of_its_own(monkeypatch, tmp_path):
    """Each case runs in a fresh empty folder, its relative paths in it."""
    monkeypatch.chdir(tmp_path)


# What a case's id writes for the long words of its arguments.
SHORT = [(FP, "FP"), (FP.lower(), "fp"), (":".join(["cd"] * 32), "cd:cd:..."), ("AB" * 31, "AB*31"),
         (SNAPSHOT, "SNAPSHOT"), (MIRROR, "MIRROR")]


def what(words):
    text = " ".join(words) or "no option"
    for word, short in SHORT:
        text = text.replace(word, short)
    return text


# (the arguments, the command, the path that its argument names, relative
# to where it runs, and the rest of --verify's options: its pins, whether
# --chroot, its mirrors)
FORMS = [
    ([], "make", None, None),
    (["--sign", "key.p12"], "make", "key.p12", None),
    (["--remove-chroots"], "remove-chroots", None, None),
    (["--verify", "copy"], "verify", "copy", ([], False, [])),
    (["--verify", "copy", "--signer", FP.lower(), "--signer", ":".join(["cd"] * 32)], "verify", "copy",
     ([FP, "CD" * 32], False, [])),
    (["--verify", "copy", "--chroot", "--mirror", MIRROR, "--mirror", MIRROR + "-security"], "verify",
     "copy", ([], True, [MIRROR, MIRROR + "-security"])),
    (["--verify", "copy", "--chroot", "--mirror", "file:///srv/mirror"], "verify", "copy",
     ([], True, ["file:///srv/mirror"])),
]


@pytest.mark.parametrize("arguments, command, path, rest", FORMS, ids=[what(form[0]) for form in FORMS])
def test_form_taken(tmp_path, arguments, command, path, rest):
    got, argument = make_release.command_of(arguments)
    if got == "verify":
        argument = (argument.folder, argument.pins, argument.chroot, argument.mirrors)
    path = path and os.path.join(tmp_path, path)
    assert (got, argument) == (command, path if rest is None else (path, *rest))


GO_WITH = "--ca, --tsa-ca, --signer, --crl, --chroot and --mirror go with --verify"
REFUSED = [  # (the arguments, the line after "release: " or "release --verify: ")
    (["--signer", FP], GO_WITH),
    (["--chroot"], GO_WITH),
    (["--mirror", MIRROR], GO_WITH),
    (["--sign", "k.p12", "--chroot"], GO_WITH),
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


@pytest.mark.usefixtures("stops_at_default")
@pytest.mark.parametrize("arguments, line", REFUSED, ids=[what(case[0]) for case in REFUSED])
def test_refused(arguments, line):
    # Every error of --verify begins so; the others, with the tool's name.
    prefix = "release --verify" if "--verify" in arguments else "release"
    assert release(arguments) == (2, f"{prefix}: {line}\n")


LAST = "; the last release is as it was"
# (the error that the release raises, the exit status, the line expected)
MAKING_ERRORS = [
    (buildinfo.BadInput("bad"), 2, "release: bad"),
    (make_release.Refused("changed"), 2, "release: changed"),
    (signing.BadKey("no key"), 2, "release --sign: no key"),
    (signing.TimestampFailed("no stamp"), 1, "release --sign: no stamp" + LAST),
    (signing.SigningFailed("no sign"), 1, "release --sign: no sign" + LAST),
    (chroot.Unavailable("no chroot"), 1, "release --verify --chroot: no chroot" + LAST),
    (make_release.BuildFailed("build failed"), 1, "release: build failed" + LAST),
    (make_release.NotPutBack("release: not put back"), 1, "release: not put back"),
    (errors.Busy("another release"), 75, "release: another release"),
    (buildinfo.NotFound("no cmake"), 1, "release: no cmake" + LAST),
    (third_party.Unexplained("a file"), 1, "release: a file" + LAST),
    (subprocess.CalledProcessError(3, ["cmake", "-B", "b"], stderr="no"), 1,
     "release: cmake -B b failed: no" + LAST),
    (FileNotFoundError(2, "No such file or directory", "x"), 1,
     "release: x: No such file or directory" + LAST),
]
# Only a release being made has a last release to keep: the same
# failures of --remove-chroots do not say so.
STOP = make_release.Stopped(signal.SIGINT)
ERRORS = ([("make", [], error, status, line) for error, status, line in MAKING_ERRORS]
          + [("make", [], STOP, 130, "release: stopped by SIGINT" + LAST),
             ("remove_chroots", ["--remove-chroots"], STOP, 130, "release: stopped by SIGINT"),
             ("remove_chroots", ["--remove-chroots"], buildinfo.NotFound("no rm"), 1, "release: no rm"),
             ("remove_chroots", ["--remove-chroots"], signing.SigningFailed("odd"), 1,
              "release --sign: odd")])


@pytest.mark.usefixtures("stops_at_default")
@pytest.mark.parametrize("name, arguments, error, status, line", ERRORS,
                         ids=[f"{name}: {type(error).__module__}.{type(error).__name__}"
                              for name, _, error, _, _ in ERRORS])
def test_error_status(monkeypatch, name, arguments, error, status, line):
    def failing(*arguments):
        raise error
    monkeypatch.setattr(make_release, name, failing)
    assert release(arguments) == (status, line + "\n")


def test_suggested_command_reads_back_in_sh_word_for_word():
    words = ["scripts/release", "--verify", "/tmp/a copy's", "--chroot", "--ca", "ca file's.pem",
             "--tsa-ca", "tsa $HOME.der", "--signer", FP, "--signer", "CD" * 32, "--crl", "a b.crl",
             "--crl", "it's.crl", "--mirror", MIRROR, "--mirror", "file:///srv/x y'"]
    options = verify.Options(words[2], signatures.TrustFile(words[5], None, None),
                             signatures.TrustFile(words[7], None, None), [FP, "CD" * 32],
                             [types.SimpleNamespace(name=words[13]), types.SimpleNamespace(name=words[15])],
                             False, [MIRROR, words[19]])
    command = verify.suggested_command(options)
    done = subprocess.run(["sh", "-c", "printf '%s\\n' " + command], capture_output=True, text=True)
    # The script, and each file given relative to where verify ran, by
    # its absolute path.
    words[0] = os.path.join(ROOT, "scripts", "release")
    for index in (5, 7, 13, 15):
        words[index] = os.path.abspath(words[index])
    assert done.stdout.split("\n")[:-1] == words


SECURITY = "https://snapshot.debian.org/archive/debian-security/20240101T000000Z"
MIRRORS = [  # (the --mirror values, the mirror and -security archive chosen)
    ([MIRROR], (MIRROR, MIRROR + "-security")),
    ([MIRROR + "/"], (MIRROR + "/", MIRROR + "-security")),
    ([SNAPSHOT], (SNAPSHOT, SECURITY)),
    (["http://mirror.example/ubuntu"], ("http://mirror.example/ubuntu", None)),
    (["http://mirror.example/debian/pool"], ("http://mirror.example/debian/pool", None)),
    ([MIRROR, "http://security.example/ds"], (MIRROR, "http://security.example/ds")),
    ([SNAPSHOT, MIRROR + "-security"], (SNAPSHOT, MIRROR + "-security")),
]


@pytest.mark.parametrize("mirrors, chosen", MIRRORS,
                         ids=[what(["--mirror " + mirror for mirror in mirrors]) for mirrors, _ in MIRRORS])
def test_chosen_mirrors(mirrors, chosen):
    assert chroot.chosen_mirrors(mirrors) == chosen


@pytest.fixture(scope="module")
def commit_time():
    return subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                          capture_output=True, text=True, check=True).stdout.strip()


# SOURCE_DATE_EPOCH: seconds since 1970 are the release's time, unset or
# empty the commit's (COMMIT); anything else is bad input (None).
EPOCHS = [("1700000000", "1700000000"), ("0", "0"), (None, "COMMIT"), ("", "COMMIT"),
          ("abc", None), ("-5", None), ("1e9", None), (" 17", None), ("1700000000\n", None),
          ("9" * 12, None)]


@pytest.mark.parametrize("given, expected", EPOCHS,
                         ids=[f"SOURCE_DATE_EPOCH={given!r}" for given, _ in EPOCHS])
def test_release_epoch(monkeypatch, commit_time, given, expected):
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    if given is not None:
        monkeypatch.setenv("SOURCE_DATE_EPOCH", given)
    if expected is None:
        with pytest.raises(buildinfo.BadInput, match="not a time in seconds since 1970"):
            make_release.release_epoch(ROOT)
    else:
        assert make_release.release_epoch(ROOT) == expected.replace("COMMIT", commit_time)


# (case, the cache's folder in the test's, an entry of its chroots/, as
# bytes, and that entry's path as its line prints it)
CHROOTS = [
    ("a name not UTF-8", b"cache", b"k\xff", "cache/console_programs/chroots/k\\udcff"),
    ("a name of terminal controls", b"cache", b"\x1b]0;pwned\x07\x1b[2J",
     "cache/console_programs/chroots/\\x1b]0;pwned\\x07\\x1b[2J"),
    ("a cache in a folder not UTF-8", b"\xffcache", b"k",
     "\\udcffcache/console_programs/chroots/k"),
]


@pytest.mark.usefixtures("stops_at_default")
@pytest.mark.parametrize("cache, entry, shown", [case[1:] for case in CHROOTS],
                         ids=[case[0] for case in CHROOTS])
def test_remove_chroots_of_any_name(monkeypatch, capsys, tmp_path, cache, entry, shown):
    """--remove-chroots removes each chroot, whatever its name, beside a
    lock file, and prints printable ASCII alone: every name escaped.  As
    root, which removes a chroot itself; a user namespace's removal is
    check_chroot's."""
    top = os.fsencode(tmp_path)
    chroots = os.path.join(top, cache, b"console_programs", b"chroots")
    os.makedirs(os.path.join(chroots, entry, b"etc"))
    with open(os.path.join(chroots, entry, b"etc", b"hostname"), "wb") as f:
        f.write(b"chroot\n")
    open(os.path.join(chroots, entry + b".lock"), "wb").close()
    monkeypatch.setenv("XDG_CACHE_HOME", os.fsdecode(os.path.join(top, cache)))
    monkeypatch.setattr(chroot, "as_root", lambda: True)
    status = make_release.main(["--remove-chroots"])
    out, err = capsys.readouterr()
    assert (status, err, os.listdir(chroots)) == (0, "", [])
    assert out == (f"removed {tmp_path}/{shown} (0 MiB)\n"
                   f"freed 0 MiB in {tmp_path}/{shown.rsplit('/', 1)[0]}\n")


def test_sign_refuses_a_key_of_no_regular_file_at_once(tmp_path):
    """--sign's key, a FIFO that nothing writes to or a device, is bad
    input naming it before anything reads it: openssl would wait on the
    FIFO for ever, or read the device without end."""
    fifo = os.path.join(tmp_path, "key.p12")
    os.mkfifo(fifo)
    for key, kind in ((fifo, "a FIFO"), ("/dev/zero", "a character device")):
        done = subprocess.run(["/usr/bin/python3", "-m", "release.signing", "sign-buildinfo", key,
                               os.path.join(tmp_path, "x.buildinfo")], cwd=ROOT, capture_output=True,
                              text=True, env=dict(os.environ, PYTHONPATH=ROOT), timeout=60)
        assert (done.returncode, done.stderr) == (
            2, f"release --sign: the signing key {key} is {kind}, not a regular file\n")


def signing(key, buildinfo, password_file, **options):
    """release.signing signing the .buildinfo with `key`, its password
    from `password_file`, started."""
    environment = dict(os.environ, PYTHONPATH=ROOT, RELEASE_SIGNING_PASSWORD_FILE=password_file)
    environment.pop("RELEASE_TIMESTAMP_URL", None)
    return subprocess.Popen(["/usr/bin/python3", "-m", "release.signing", "sign-buildinfo", key,
                             buildinfo], cwd=ROOT, env=environment, text=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **options)


def test_a_password_fifo_that_gives_nothing_is_waited_for_with_a_line(small_cas, tmp_path):
    """A password FIFO (<(...) is one) is read once it gives a line; while
    it gives none, a line on standard error says what --sign waits for."""
    fifo, buildinfo = os.path.join(tmp_path, "password"), os.path.join(tmp_path, "x.buildinfo")
    os.mkfifo(fifo)
    with open(buildinfo, "w") as f:
        f.write("Source: console_programs\n")
    process = signing(os.path.join(small_cas, "signer.p12"), buildinfo, fifo, stderr=subprocess.PIPE)
    try:
        assert select.select([process.stderr], [], [], 120)[0], "no line, a guard of 120 s"
        assert process.stderr.readline() == (f"release --sign: waiting for the password from {fifo} "
                                             "(RELEASE_SIGNING_PASSWORD_FILE), which has given "
                                             "nothing yet\n")
        with open(fifo, "w") as f:
            f.write("test password\n")
        assert (process.wait(timeout=120), process.stderr.read()) == (0, "")
    finally:
        process.kill()
        process.wait()
    assert os.path.getsize(buildinfo + ".p7s") > 0


def test_a_password_file_without_end_is_bad_input(small_cas, tmp_path):
    buildinfo = os.path.join(tmp_path, "x.buildinfo")
    process = signing(os.path.join(small_cas, "signer.p12"), buildinfo, "/dev/zero",
                      stderr=subprocess.PIPE)
    _, err = process.communicate(timeout=120)
    assert (process.returncode, err) == (2, "release --sign: the password file /dev/zero begins with "
                                            "a line of more than 4096 bytes, which is no password\n")


@pytest.mark.parametrize("arguments", [["--version"], ["--help"]], ids=["--version", "--help"])
def test_output_to_a_pipe_without_reader_ends_quietly(arguments):
    """Standard output a pipe whose reader has gone (`| head` ended): the
    status of a writer that SIGPIPE ends, 141, and nothing on standard
    error, never an error line."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(["/usr/bin/python3", "-P", "-m", "release", *arguments], cwd=ROOT,
                              stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (141, b"")
