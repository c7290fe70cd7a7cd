"""What built a release, and whether a copy of it can be made again;
used by scripts/make_release.py.

`write` writes the SBOM (third_party.py), then records, in
RELEASE_DIR/console_programs-<version>.buildinfo, the commit,
SOURCE_DATE_EPOCH, the Debian packages whose files shape the released
bytes and the SHA-256 of every release file, the SBOM among them, in the
deb822 form of Debian's own .buildinfo files; for a signed release, also
its signer.  It holds no date, host name or path, so that two builds of
one commit on one machine write the same file.

`verify` (scripts/release --verify) reads the one .buildinfo in DIR and
first does what needs no build: the .buildinfo's signature, which must be
over its bytes, chain to CA_FILE (or else to the system's CAs) and be
made by the signer that it names, and with --signer by one of the pinned
ones; a signature with a timestamp (an .exe's countersignature, the
.buildinfo.p7s.tsr beside the .p7s) is judged at the time that the
timestamp vouches for, which must chain to TSA_CA_FILE (or else to the
system's CAs), one without at the present time;
then each file against its recorded SHA-256; then each executable's
signature in the copy's ZIP (its code hashes to the signed digest, its
certificate chains, its signer is the expected one).  Then it rebuilds
the commit with its SOURCE_DATE_EPOCH in a temporary clone of this
repository, attaches the copy's signatures to the rebuilt executables
and packages them again, and compares each release file with its
rebuild: a file that is the rebuild's but not as recorded is a wrong
record, one that matches neither was changed.  It exits 0 when every file
is identical, 1 when one differs, a check is refused or the rebuild
fails, and 2 on bad input.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

import chroot
import signing
import third_party

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = "console_programs"
FORMAT = "1.0"
MUSL = "/usr/lib/x86_64-linux-musl"
MINGW = "x86_64-w64-mingw32"
# The fields in their order; Environment comes last, as in Debian's files,
# so that a file cut short lacks it.
FIELDS = ["Format", "Source", "Version", "Source-Commit", "Checksums-Sha256", "Build-Origin",
          "Build-Architecture", "Installed-Build-Depends", "Environment"]
# A signed release's field: the signer's SHA-256 fingerprint and subject.
SIGNER = "Authenticode-Signer"
FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*\Z")


class BadInput(Exception):
    pass


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True,
                          **options).stdout.strip()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


# --- what shaped the bytes -------------------------------------------------

def build_files(signed):
    """Files of the tools, headers and libraries that the release build
    uses, found as the build finds them."""
    def tool(name):
        return shutil.which(name) or sys.exit(f"release: {name} not found")

    host, cross, preprocessor = tool("g++"), tool(f"{MINGW}-g++-posix"), tool(f"{MINGW}-gcc")
    with tempfile.NamedTemporaryFile("w", suffix=".cmake") as script:
        script.write('message("${CMAKE_ROOT}")\n')
        script.flush()
        cmake_root = subprocess.run([tool("cmake"), "-P", script.name], capture_output=True,
                                    text=True, check=True).stderr.strip()
    return [
        # Linux: g++ against musl, with the host's binutils.
        host, run(host, "-print-prog-name=cc1plus"), run(host, "-print-prog-name=collect2"),
        run(host, "-print-libgcc-file-name"), run(host, "-print-file-name=libstdc++.a"),
        tool("as"), tool("ld"), f"{MUSL}/musl-gcc.specs", f"{MUSL}/libc.a",
        # Windows: the posix mingw-w64 g++, its libstdc++ and libgcc, the
        # mingw-w64 headers and CRT, binutils, and windres with the C
        # preprocessor that it runs.
        cross, run(cross, "-print-prog-name=cc1plus"), run(cross, "-print-prog-name=collect2"),
        run(cross, "-print-libgcc-file-name"),
        run(cross, "-print-file-name=libstdc++.a"), run(cross, "-print-file-name=libmsvcrt.a"),
        f"/usr/{MINGW}/include/stdio.h", tool(f"{MINGW}-ld"), tool(f"{MINGW}-windres"),
        preprocessor, run(preprocessor, "-print-prog-name=cc1"),
        # Packaging: CMake and CPack, and the archivers that rewrite the packages.
        tool("cmake"), f"{cmake_root}/Modules/CPack.cmake", tool("tar"), tool("gzip"), tool("zip"),
        # Signing, which writes the signatures into the executables.
        *([tool("osslsigncode")] if signed else []),
    ]


def os_release_name():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("PRETTY_NAME", fields.get("NAME", "unknown")).strip('"')


def write(release_dir, signer=None):
    """Writes the SBOM and the .buildinfo, whose path it returns; `signer`
    is the (SHA-256 fingerprint, subject) of a signed release's signer."""
    version = third_party.release_version()
    epoch = os.environ["SOURCE_DATE_EPOCH"]
    packages = set()
    for path in build_files(bool(signer)):
        package = third_party.owning_package(path)
        if package is None:
            sys.exit(f"release: no Debian package owns {path}")
        packages.add(package)
    packages = sorted(packages)
    signer = [f"{SIGNER}: {signer[0]} {signer[1]}\n"] if signer else []
    versions = third_party.installed(packages)
    third_party.sbom(release_dir)
    files = sorted(name for name in os.listdir(release_dir) if not name.endswith(".buildinfo"))
    depends = [f"{package} (= {versions[package]})" for package in packages]
    text = "".join([
        f"Format: {FORMAT}\n",
        f"Source: {SOURCE}\n",
        f"Version: {version}\n",
        f"Source-Commit: {run('git', 'rev-parse', 'HEAD', cwd=REPOSITORY)}\n",
        "Checksums-Sha256:\n",
        *(f" {sha256(os.path.join(release_dir, name))} "
          f"{os.path.getsize(os.path.join(release_dir, name))} {name}\n" for name in files),
        *signer,
        f"Build-Origin: {os_release_name()}\n",
        f"Build-Architecture: {run('dpkg', '--print-architecture')}\n",
        "Installed-Build-Depends:\n",
        ",\n".join(f" {line}" for line in depends) + "\n",
        "Environment:\n",
        f' SOURCE_DATE_EPOCH="{epoch}"\n',
    ])
    path = os.path.join(release_dir, f"{SOURCE}-{version}.buildinfo")
    with open(path, "w") as f:
        f.write(text)
    return path


# --- reading one -------------------------------------------------------------

def parse(path):
    """(commit, SOURCE_DATE_EPOCH, {file: SHA-256}, {package: version},
    signer) from a .buildinfo, each field checked, where signer is
    (fingerprint, subject) or None; BadInput when the file is malformed or
    cut short."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except UnicodeDecodeError:
        raise BadInput("it is not UTF-8 text")
    if not text.endswith("\n"):
        raise BadInput("it does not end with a line feed: cut short?")
    fields, current = {}, None
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith(" ") and current:
            fields[current].append(line.strip())
            continue
        match = re.match(r"([A-Za-z][A-Za-z0-9-]*):(.*)\Z", line)
        if not match:
            raise BadInput(f"line {number} is neither a field nor a continuation: {line[:60]!r}")
        current = match.group(1)
        if current in fields:
            raise BadInput(f"the field {current} appears twice")
        fields[current] = [match.group(2).strip()] if match.group(2).strip() else []
    missing = [field for field in FIELDS if field not in fields]
    if missing:
        raise BadInput(f"no {', '.join(missing)} field{'s' if len(missing) > 1 else ''}: cut short?")

    def one(field, pattern):
        value = fields[field]
        if len(value) != 1 or not re.fullmatch(pattern, value[0]):
            raise BadInput(f"{field} is {' '.join(value)!r}")
        return value[0]

    one("Format", re.escape(FORMAT))
    one("Source", re.escape(SOURCE))
    one("Version", r"[0-9][A-Za-z0-9.+~-]*")
    one("Source-Commit", r"[0-9a-f]{40}")
    checksums = {}
    for line in fields["Checksums-Sha256"]:
        match = re.fullmatch(r"([0-9a-f]{64}) ([0-9]+) (\S+)", line)
        if not match or not FILE_NAME.match(match.group(3)):
            raise BadInput(f"Checksums-Sha256 has the line {line!r}")
        checksums[match.group(3)] = match.group(1)
    if not checksums:
        raise BadInput("Checksums-Sha256 lists no file")
    depends = {}
    lines = fields["Installed-Build-Depends"]
    for index, line in enumerate(lines):
        comma = "," if index < len(lines) - 1 else ""
        match = re.fullmatch(r"([a-z0-9][a-z0-9.+-]*) \(= (\S+)\)" + comma, line)
        if not match:
            raise BadInput(f"Installed-Build-Depends has the line {line!r}")
        depends[match.group(1)] = match.group(2)
    environment = {}
    for line in fields["Environment"]:
        match = re.fullmatch(r'([A-Z_][A-Z0-9_]*)="([^"]*)"', line)
        if not match:
            raise BadInput(f"Environment has the line {line!r}")
        environment[match.group(1)] = match.group(2)
    epoch = environment.get("SOURCE_DATE_EPOCH", "")
    if not re.fullmatch(r"[0-9]+", epoch):
        raise BadInput(f"SOURCE_DATE_EPOCH is {epoch!r}")
    signer = None
    if SIGNER in fields:
        match = re.fullmatch(r"([0-9A-F]{64}) (.+)", " ".join(fields[SIGNER]))
        if not match:
            raise BadInput(f"{SIGNER} is {' '.join(fields[SIGNER])!r}")
        signer = match.groups()
    return fields["Source-Commit"][0], epoch, checksums, depends, signer


# --- verifying a copy ------------------------------------------------------

def package_members(path):
    """{member: (SHA-256 of its content, its mode and time)} of a ZIP or a
    tarball, or None when it cannot be read as one."""
    try:
        if path.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                return {info.filename: (hashlib.sha256(archive.read(info)).hexdigest(),
                                        (info.external_attr, info.date_time))
                        for info in archive.infolist()}
        with tarfile.open(path) as archive:
            return {member.name: (hashlib.sha256(archive.extractfile(member).read()).hexdigest()
                                  if member.isfile() else member.type,
                                  (member.mode, member.mtime, member.uid, member.gid))
                    for member in archive.getmembers()}
    except (zipfile.BadZipFile, tarfile.TarError, OSError, EOFError, zlib.error):
        return None


def how_package_differs(copy, again):
    """What the copy of a package has that its rebuild has not."""
    theirs, ours = package_members(copy), package_members(again)
    if theirs is None:
        return ["cannot be read as a package"]
    if ours is None:
        return []
    added = [f"adds {name}" for name in theirs if name not in ours]
    lost = [f"lacks {name}" for name in ours if name not in theirs]
    changed = [f"changes {name}" for name in theirs if name in ours and theirs[name][0] != ours[name][0]]
    marked = [f"changes the mode, owner or time of {name}" for name in theirs
              if name in ours and theirs[name][0] == ours[name][0] and theirs[name][1] != ours[name][1]]
    return (added + lost + changed + marked or
            ["the same members, the same contents and metadata, in other bytes"])


def rebuild(commit, epoch, tree, root=None):
    """Builds the release of `commit` in `tree`, on this machine or in the
    chroot `root`; returns its folder."""
    log = os.path.join(tree, "build.log")
    source = os.path.join(tree, "source")
    # --shared: the clone reads this repository's objects, so any commit in
    # it can be checked out, on a branch or not.
    run("git", "clone", "--quiet", "--shared", "--no-checkout", REPOSITORY, source)
    run("git", "-C", source, "checkout", "--quiet", "--detach", commit)
    # In a session of its own, so that a stop ends the whole build, not only
    # the script, before the tree is removed.
    with open(log, "w") as out:
        command = [os.path.join(source, "scripts/release")]
        if root:
            # The release's own script, which needs no package installed.
            command = in_chroot(root, source, epoch) + ["/usr/bin/python3", "scripts/make_release.py"]
        build = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                 env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
        try:
            build.wait()
        finally:
            try:
                os.killpg(build.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            build.wait()
    if build.returncode != 0:
        with open(log) as f:
            sys.stdout.write("".join(f.readlines()[-20:]))
        return None
    return os.path.join(source, "build/release")


def in_chroot(root, source, epoch):
    """The command line that runs a command, appended to it, in the
    rebuilt source tree inside the chroot."""
    tree = os.path.dirname(source)
    return chroot.command(root, tree, REPOSITORY, f"{chroot.TREE}/{os.path.basename(source)}",
                          {"SOURCE_DATE_EPOCH": epoch})


def build_runner(source, epoch, root):
    """A function that runs a command of the build in the rebuilt source
    tree: on this machine, or in the chroot `root`."""
    def run_build(command):
        if root:
            return subprocess.run(in_chroot(root, source, epoch) + command, capture_output=True,
                                  check=True, stdin=subprocess.DEVNULL)
        return subprocess.run(command, cwd=source, capture_output=True, check=True,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    return run_build


def pinned(text):
    """The SHA-256 fingerprint that --signer gives: 64 hexadecimal digits,
    with or without a colon between each two, in either case."""
    if not re.fullmatch(r"[0-9A-Fa-f]{64}|[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}", text):
        raise BadInput(f"--signer {text!r} is not a SHA-256 fingerprint (64 hexadecimal digits, "
                       "with or without colons)")
    return text.replace(":", "").upper()


def check_ca(ca, what="CA file"):
    if os.path.isdir(ca):
        raise BadInput(f"the {what} {ca} is a folder, not a file")
    try:
        with open(ca, "rb"):
            pass
    except OSError as error:
        raise BadInput(f"cannot read the {what} {ca}: {error.strerror}")
    if signing.openssl("x509", "-in", ca, "-noout").returncode != 0:
        raise BadInput(f"the {what} {ca} holds no certificate in PEM form")


def signer_problem(folder, info, signer, pins, ca, tsa_ca):
    """Why the .buildinfo cannot be shown to come from its signer (and,
    with `pins`, from one of the pinned ones), or None."""
    name = os.path.basename(info)
    signature = info + ".p7s"
    pinned_text = " or ".join(pins)
    if not signer:
        if os.path.exists(signature):
            print(f"not checked: {name}.p7s (the .buildinfo names no signer)")
        if pins:
            return (f"{name}: the release is not signed (its .buildinfo names no signer), "
                    f"so not by {pinned_text}")
        return None
    if not os.path.exists(signature):
        print(f"missing: {name}.p7s, the .buildinfo's signature, is not in {folder}")
        if pins:
            return f"{name}: without its signature the .buildinfo cannot be shown to come from {pinned_text}"
        return None
    problem, identity = signing.buildinfo_signer(info, signature, ca, tsa_ca)
    if problem:
        return f"{name}: {problem}"
    if identity[0] != signer[0]:
        return (f"{name}: signed by {identity[1]} (SHA-256 {identity[0]}), not by the signer that "
                "it names")
    if pins and identity[0] not in pins:
        which = "the pinned signer" if len(pins) == 1 else "any of the pinned signers"
        return f"{name}: signed by {identity[1]} (SHA-256 {identity[0]}), not by {which} {pinned_text}"
    print(f"{name}: its signature verifies, by the signer that it names")
    return None


def verify(folder, ca=None, pins=(), tsa_ca=None, chroot_mirror=None):
    pins = [pinned(pin) for pin in pins]
    if not os.path.isdir(folder):
        raise BadInput(f"{folder} is not a folder")
    if ca:
        check_ca(ca)
    if tsa_ca:
        check_ca(tsa_ca, "TSA CA file")
    names = sorted(os.listdir(folder))
    infos = [name for name in names if name.endswith(".buildinfo")]
    if not infos:
        raise BadInput(f"no .buildinfo in {folder}")
    if len(infos) > 1:
        raise BadInput(f"more than one .buildinfo in {folder}: {', '.join(infos)}")
    info = os.path.join(folder, infos[0])
    try:
        commit, epoch, checksums, depends, signer = parse(info)
    except BadInput as error:
        raise BadInput(f"{info} is malformed: {error}")
    present = [name for name in checksums if name in names]
    if not present:
        raise BadInput(f"none of the files that {infos[0]} lists is in {folder}")
    if subprocess.run(["git", "-C", REPOSITORY, "cat-file", "-e", f"{commit}^{{commit}}"],
                      capture_output=True).returncode != 0:
        raise BadInput(f"commit {commit} is not in the repository {REPOSITORY}")

    for name in names:
        if name not in checksums and name not in (infos[0], infos[0] + ".p7s", infos[0] + ".p7s.tsr"):
            print(f"not checked: {name} (the .buildinfo does not list it)")
    problem = signer_problem(folder, info, signer, pins, ca, tsa_ca)
    if problem:
        print(f"refused: {problem}")
        return 1
    for name in checksums:
        if name not in present:
            print(f"missing: {name} is listed but not in {folder}")
    # The cheap check first: each file against its record.
    unrecorded = [name for name in present if sha256(os.path.join(folder, name)) != checksums[name]]
    for name in unrecorded:
        print(f"not as recorded: {name}: its SHA-256 is not the one that the .buildinfo records")
    packages = [name for name in present if name.endswith(".zip")]
    if signer and not packages:
        # The checksum of a signed ZIP can only be remade from the ZIP.
        for name in [name for name in present if name.endswith(".zip.sha256")]:
            print(f"not checked: {name} (its ZIP, which holds the signatures, is missing)")
            present.remove(name)

    # In a chroot the recorded versions are what the rebuild uses.
    differing = 0
    for package, installed in (third_party.installed(sorted(depends)).items()
                               if chroot_mirror is None else ()):
        if installed != depends[package]:
            differing += 1
            print(f"warning: {package}: recorded {depends[package]}, installed "
                  f"{installed or 'none'}; the rebuild here will probably differ")
    if differing:
        print(f"warning: to rebuild with the recorded versions, in a clean Debian 12: "
              f"scripts/release --verify {folder} --chroot")

    tree = tempfile.mkdtemp(prefix="console_programs-verify-")
    try:
        signatures, problems = {}, []
        if packages:
            copy = os.path.join(tree, "copy")
            os.mkdir(copy)
            # With pins, the .buildinfo's signer is one of them by now.
            expected = signer and (signer[0], "the signer that the .buildinfo names")
            problems, signatures = signing.copy_signature_problems(
                os.path.join(folder, packages[0]), expected, ca, copy, tsa_ca)
        if problems:
            for problem in problems:
                print(f"refused: {packages[0]}: {problem}")
            print("not rebuilt: the signatures above do not hold")
            return 1
        # Once a record is wrong, nothing reads as a pass before the verdict.
        if signer and not unrecorded:
            print(f"signed by {signer[1]} (SHA-256 {signer[0]}){', a pinned signer' if pins else ''};"
                  " every signature verifies")
            if not pins:
                print(f"trusted as signed by whoever holds that certificate; to accept no other "
                      f"signer, pin it: --signer {signer[0]}")
        root = None
        if chroot_mirror is not None:
            root = chroot.made(depends, chroot_mirror, os.path.join(REPOSITORY, "build"))
        print(f"rebuilding {commit} with SOURCE_DATE_EPOCH={epoch} in a temporary tree"
              f"{' in the chroot' if root else ''}...", flush=True)
        rebuilt = rebuild(commit, epoch, tree, root)
        if rebuilt is None:
            print(f"the rebuild of {commit} failed")
            return 1
        if signatures:
            source = os.path.dirname(os.path.dirname(rebuilt))
            run_build = build_runner(source, epoch, root)
            problems = [f"{packages[0]}: {problem}" for problem in
                        signing.attach_and_repackage(source, signatures, run_build)]
            # The SBOM gives the SHA-256 of the executables as they ship:
            # signed.  The rebuilt tree's own script writes it again.
            if os.path.exists(os.path.join(source, "scripts/third_party.py")):
                run_build(["/usr/bin/python3", "scripts/third_party.py", "sbom", "build/release"])
        differ, wrong_records = [], []
        for name in present:
            copy = os.path.join(folder, name)
            again = os.path.join(rebuilt, name)
            if os.path.exists(again) and sha256(again) == sha256(copy):
                if name in unrecorded:
                    wrong_records.append(name)
                continue
            differ.append(name)
            if name in unrecorded:
                problems.append(f"{name}: changed: it matches neither its record in the .buildinfo "
                                "nor the rebuild")
            if name.endswith((".zip", ".tar.gz")) and os.path.exists(again):
                problems += [f"{name}: {how}" for how in how_package_differs(copy, again)]
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    for name in wrong_records:
        print(f"wrong record: {name} is byte for byte the rebuild's, but the .buildinfo records "
              "another SHA-256 for it: the .buildinfo is what is wrong")
    for problem in problems:
        print(f"differs: {problem}")
    if differ:
        print(f"differs from the rebuild: {', '.join(differ)}")
    if problems or differ or wrong_records:
        return 1
    print(f"identical: {', '.join(present)}")
    return 0


def verify_command(folder, ca=None, pins=(), tsa_ca=None, chroot_mirror=None):
    """verify, with bad input as one line and exit status 2."""
    try:
        return verify(folder, ca, pins, tsa_ca, chroot_mirror)
    except chroot.Unavailable as error:
        print(f"release --verify --chroot: {error}", file=sys.stderr)
        return 1
    except (BadInput, OSError) as error:
        print(f"release --verify: {error}", file=sys.stderr)
        return 2
    except subprocess.CalledProcessError as error:
        print(f"release --verify: {' '.join(error.cmd)} failed: {error.stderr.strip()}",
              file=sys.stderr)
        return 1
