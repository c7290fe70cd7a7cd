"""The record of what built a release: written by scripts/release,
read by `release --verify` (verify.py).

`write` writes the SBOM (third_party.py), then records, in
RELEASE_DIR/console_programs-<version>.buildinfo, the commit,
SOURCE_DATE_EPOCH, the Debian packages whose files shape the released
bytes and the SHA-256 of every release file, the SBOM among them, in the
deb822 form of Debian's own .buildinfo files; for a signed release, also
its signer.  It holds no date, host name or path, so that two builds of
one commit on one machine write the same file.

`parse` reads one back, every field checked, as a Record; BadInput when
it is malformed or cut short.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import typing

from . import errors
from . import signatures
from . import third_party
from . import untrusted
from .errors import BadInput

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


class NotFound(errors.Failure):
    """What the record needs cannot be found on this machine."""


class Record(typing.NamedTuple):
    """What a .buildinfo records."""
    commit: str
    epoch: str  # SOURCE_DATE_EPOCH
    checksums: dict  # {file: SHA-256}
    depends: dict  # {package: version}
    signer: typing.Optional[signatures.Identity]  # a signed release's signer, or None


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

def build_files(for_signing):
    """Files of the tools, headers and libraries that the release build
    uses, found as the build finds them."""
    def tool(name):
        found = shutil.which(name)
        if not found:
            raise NotFound(f"{name} not found")
        return found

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
        # mingw-w64 headers and KERNEL32's import library, binutils, and windres with the C
        # preprocessor that it runs.
        cross, run(cross, "-print-prog-name=cc1plus"), run(cross, "-print-prog-name=collect2"),
        run(cross, "-print-libgcc-file-name"),
        run(cross, "-print-file-name=libstdc++.a"), run(cross, "-print-file-name=libkernel32.a"),
        f"/usr/{MINGW}/include/stdio.h", tool(f"{MINGW}-ld"), tool(f"{MINGW}-windres"),
        preprocessor, run(preprocessor, "-print-prog-name=cc1"),
        # Packaging: CMake and CPack, and the archivers that rewrite the packages.
        tool("cmake"), f"{cmake_root}/Modules/CPack.cmake", tool("tar"), tool("gzip"), tool("zip"),
        # Signing, which writes the signatures into the executables.
        *([tool("osslsigncode")] if for_signing else []),
    ]


def os_release_name():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("PRETTY_NAME", fields.get("NAME", "unknown")).strip('"')


def write(release_dir, epoch, identity=None):
    """Writes the SBOM and the .buildinfo of the release made at `epoch`
    (SOURCE_DATE_EPOCH), whose path it returns; `identity` is the
    Identity of a signed release's signer."""
    version = third_party.release_version()
    owners = third_party.owning_packages(build_files(bool(identity)))
    for path, package in owners.items():
        if package is None:
            raise NotFound(f"no Debian package owns {path}")
    packages = sorted(set(owners.values()))
    signer_field = [f"{SIGNER}: {identity.fingerprint} {identity.subject}\n"] if identity else []
    versions = third_party.installed(packages)
    third_party.sbom(release_dir, int(epoch))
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
        *signer_field,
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

# Bounds on what a .buildinfo may hold: a release's is 3 KiB, with 6
# files and about 25 packages.
MAX_SIZE = 1 << 20
MAX_FILES = 64
MAX_PACKAGES = 300
# Debian Policy 5.6.1 and 5.6.12: a package name, and a version
# ([epoch:]upstream[-revision]); nothing else reaches dpkg-query or apt.
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*(?:-[A-Za-z0-9.+~]+)?"
LATEST_EPOCH = 253402300799  # 9999-12-31T23:59:59Z


def shown(text):
    """A value from the file, quoted in an error: escaped as a name from
    the copy (untrusted.escaped_name), cut short."""
    return f"'{untrusted.escaped_name(text, 60)}'"


def fields_of(path):
    """{field: [(line number, text)]} of a deb822 file: only the fields
    that a .buildinfo has, each once, FIELDS all there; BadInput otherwise."""
    with open(path, "rb") as f:
        data = f.read(MAX_SIZE + 1)
    if len(data) > MAX_SIZE:
        raise BadInput(f"it is larger than {MAX_SIZE} bytes, which no .buildinfo is")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise BadInput("it is not UTF-8 text")
    if not text.endswith("\n"):
        raise BadInput("it does not end with a line feed: cut short?")
    fields, current = {}, None
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith(" ") and current:
            fields[current].append((number, line.strip()))
            continue
        match = re.match(r"([A-Za-z][A-Za-z0-9-]*):(.*)\Z", line)
        if not match:
            raise BadInput(f"line {number} is neither a field nor a continuation: {shown(line)}")
        current = match.group(1)
        if current not in FIELDS + [SIGNER]:
            raise BadInput(f"line {number}: {shown(current)} is not a field of a .buildinfo")
        if current in fields:
            raise BadInput(f"line {number}: the field {current} appears twice")
        value = match.group(2).strip()
        fields[current] = [(number, value)] if value else []
    missing = [field for field in FIELDS if field not in fields]
    if missing:
        raise BadInput(f"no {', '.join(missing)} field{'s' if len(missing) > 1 else ''}: cut short?")
    return fields


def matched(fields, field, pattern, most):
    """The matches of each line of the field against the pattern, at
    most `most` of them; BadInput naming the line that does not match."""
    lines = fields[field]
    if len(lines) > most:
        raise BadInput(f"{field} has {len(lines)} lines, more than the {most} that a .buildinfo has")
    found = []
    for index, (number, line) in enumerate(lines):
        comma = "," if field == "Installed-Build-Depends" and index < len(lines) - 1 else ""
        match = re.fullmatch(pattern + comma, line)
        if not match:
            raise BadInput(f"line {number}: {field} has {shown(line)}")
        found.append(match)
    return found


def parse(path):
    """The Record of a .buildinfo, each field checked; BadInput when the
    file is malformed or cut short."""
    fields = fields_of(path)

    def one(field, pattern):
        (match,) = matched(fields, field, pattern, 1) or [None]
        if not match:
            raise BadInput(f"{field} is empty")
        return match.group(0)

    one("Format", re.escape(FORMAT))
    one("Source", re.escape(SOURCE))
    one("Version", r"[0-9][A-Za-z0-9.+~-]{0,63}")
    commit = one("Source-Commit", r"[0-9a-f]{40}")
    checksums = {}
    for match in matched(fields, "Checksums-Sha256", r"([0-9a-f]{64}) ([0-9]{1,12}) (\S+)", MAX_FILES):
        if not FILE_NAME.match(match.group(3)) or len(match.group(3)) > 200:
            raise BadInput(f"Checksums-Sha256 names the file {shown(match.group(3))}")
        if match.group(3) in checksums:
            raise BadInput(f"Checksums-Sha256 lists {match.group(3)} twice")
        checksums[match.group(3)] = match.group(1)
    if not checksums:
        raise BadInput("Checksums-Sha256 lists no file")
    depends = {}
    for match in matched(fields, "Installed-Build-Depends", rf"({PACKAGE}) \(= ({VERSION})\)",
                         MAX_PACKAGES):
        if match.group(1) in depends or len(match.group(0)) > 200:
            raise BadInput(f"Installed-Build-Depends lists {shown(match.group(1))} twice, or too long")
        depends[match.group(1)] = match.group(2)
    environment = {}
    for match in matched(fields, "Environment", r'([A-Z_][A-Z0-9_]{0,63})="([^"]{0,200})"', 16):
        if match.group(1) in environment:
            raise BadInput(f"Environment sets {match.group(1)} twice")
        environment[match.group(1)] = match.group(2)
    epoch = environment.get("SOURCE_DATE_EPOCH", "")
    if not re.fullmatch(r"[0-9]{1,12}", epoch) or int(epoch) > LATEST_EPOCH:
        raise BadInput(f"SOURCE_DATE_EPOCH is {shown(epoch)}, not a time in seconds since 1970")
    signer = None
    if SIGNER in fields:
        found = matched(fields, SIGNER, r"([0-9A-F]{64}) (.+)", 1)
        if not found:
            raise BadInput(f"{SIGNER} is empty")
        signer = signatures.Identity(*found[0].groups())
        if len(signer.subject) > signatures.MAX_SUBJECT:
            raise BadInput(f"{SIGNER}'s subject is {len(signer.subject)} characters long, more than "
                           f"the {signatures.MAX_SUBJECT} that a .buildinfo may hold")
    return Record(commit, epoch, checksums, depends, signer)
