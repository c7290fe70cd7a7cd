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

import collections
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

import signatures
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
    """The input is not what it should be: one line, exit status 2."""


class Failed(Exception):
    """What the record needs cannot be found on this machine."""


Record = collections.namedtuple("Record", "commit epoch checksums depends signer")
Record.__doc__ = ("A .buildinfo: the commit, SOURCE_DATE_EPOCH, {file: SHA-256}, "
                  "{package: version} and the signer's Identity, or None")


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
        found = shutil.which(name)
        if not found:
            raise Failed(f"{name} not found")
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
    is the Identity of a signed release's signer."""
    version = third_party.release_version()
    epoch = os.environ["SOURCE_DATE_EPOCH"]
    packages = set()
    for path in build_files(bool(signer)):
        package = third_party.owning_package(path)
        if package is None:
            raise Failed(f"no Debian package owns {path}")
        packages.add(package)
    packages = sorted(packages)
    signer = [f"{SIGNER}: {signer.fingerprint} {signer.subject}\n"] if signer else []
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

def fields_of(path):
    """{field: its lines} of a deb822 file, every field there once, and
    each of FIELDS there; BadInput otherwise."""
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
    return fields


def parse(path):
    """The Record of a .buildinfo, each field checked; BadInput when the
    file is malformed or cut short."""
    fields = fields_of(path)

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
        signer = signatures.Identity(*match.groups())
    return Record(fields["Source-Commit"][0], epoch, checksums, depends, signer)
