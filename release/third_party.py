"""The third-party code inside the executables, as their link maps record
it: which Debian package each linked file comes from, the notices that
the packages' copyright files give, and the SPDX SBOM of a release.

    python3 -m release.third_party notices MAPS_DIR OUT [SUFFIX] (run by the build)
    python3 -m release.third_party sbom RELEASE_DIR              (run by scripts/release)

`notices` reads MAPS_DIR/PROGRAM.map, the GNU ld map of each program
(SUFFIX is the executables' file name suffix), and writes OUT: which
executable carries which package, and for each package its version, its
license as an SPDX expression, the files linked in and its copyright file
from /usr/share/doc, word for word.  A linked file that no Debian package
owns, or that comes from a package whose license is not in LICENSES
below, stops it with a line that names the file.

`sbom` writes RELEASE_DIR/console_programs-<version>.spdx.json from the
packages in RELEASE_DIR and the link maps of the build trees: the
packages, the executables in them with their SHA-256, and each Debian
package linked into an executable, joined to it by STATIC_LINK.  Its
times come from SOURCE_DATE_EPOCH, and it names no host and no path.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import uuid
import zipfile

from . import errors

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = "console_programs"

# The license of what each package contributes to a static executable, as
# its copyright file records it: of mingw-w64, only KERNEL32's import
# stubs (the Windows executables bring their own start-up and printf),
# ZPL-2.1; musl is MIT with crt/ in the public domain; GCC's crtbegin.o
# and crtend.o are GPL-3+ with the GCC Runtime Library Exception.  A
# package that a link brings in anew stops the build until its license
# is added here.
LICENSES = {
    "mingw-w64-x86-64-dev": "ZPL-2.1",
    "musl-dev": "MIT AND LicenseRef-public-domain",
    "libgcc-12-dev": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
PUBLIC_DOMAIN = ("LicenseRef-public-domain", "Public domain",
                 "Dedicated to the public domain, as the package's Debian copyright file "
                 "records for these files.")


class Unexplained(errors.Failure):
    """A linked file that no Debian package, or no known source, explains."""


# --- Debian's packages -------------------------------------------------------

def owning_packages(paths):
    """{path: the Debian package that installed the file, or None}, each
    file by its real path and, with /usr merged, its path outside /usr
    too.  One dpkg-query for them all: each run reads the list of every
    installed file."""
    tried = {path: [real, re.sub(r"^/usr/", "/", real)]
             for path, real in ((path, os.path.realpath(path)) for path in paths)}
    wanted = sorted({candidate for candidates in tried.values() for candidate in candidates})
    # It ends with 1 when a path has no owner, and names the others all the same.
    found = subprocess.run(["dpkg-query", "--search", *wanted], capture_output=True,
                           text=True).stdout if wanted else ""
    owner = {}
    for line in found.splitlines():
        # "PACKAGE[:ARCH][, PACKAGE...]: PATH", or a "diversion by ..." line.
        packages, colon, rest = line.partition(": /")
        if colon and not line.startswith("diversion "):
            owner.setdefault("/" + rest, packages.split(",")[0].split(":")[0].strip())
    return {path: next((owner[c] for c in candidates if c in owner), None)
            for path, candidates in tried.items()}


def installed(packages, field="Version"):
    """{package: the field of its installed version (dpkg-query's
    ${Version}, ${Architecture}...), or None when it is not installed}."""
    values = {}
    for package in packages:
        found = subprocess.run(["dpkg-query", "--show", f"--showformat=${{db:Status-Status}} ${{{field}}}",
                                package], capture_output=True, text=True)
        status, _, value = found.stdout.partition(" ")
        values[package] = value if found.returncode == 0 and status == "installed" else None
    return values


# --- link maps ---------------------------------------------------------------

def linked_files(map_path):
    """{file: [archive members]} of the files outside the build tree that a
    GNU ld map records as linked in: objects loaded whole (no members) and
    the archive members that were pulled in."""
    with open(map_path) as f:
        text = f.read()
    files = {}
    section = re.search(r"^Archive member included.*?\n\n(.*?)\n\n", text, re.S | re.M)
    members = section.group(1) if section else ""
    for archive, member in re.findall(r"^(/\S+\.a)\(([^)]+)\)(?=\s|$)", members, re.M):
        files.setdefault(os.path.realpath(archive), []).append(member)
    for path in re.findall(r"^LOAD (/\S+\.o)$", text, re.M):
        files.setdefault(os.path.realpath(path), [])
    return files


def components(maps_dir):
    """{program: {package: {file: [members]}}} from the maps in maps_dir."""
    found = {}
    for name in sorted(os.listdir(maps_dir)):
        if not name.endswith(".map"):
            continue
        program = name[:-len(".map")]
        packages = found[program] = {}
        linked = linked_files(os.path.join(maps_dir, name))
        owners = owning_packages(linked)
        for path, members in sorted(linked.items()):
            package = owners[path]
            if package is None:
                raise Unexplained(f"{program} links in {path}, which no Debian package owns, so "
                                  "its license is unknown")
            if package not in LICENSES:
                raise Unexplained(f"{program} links in {path}, from the Debian package {package}, "
                                  f"whose license is not recorded in {os.path.relpath(__file__, REPOSITORY)}")
            packages.setdefault(package, {})[path] = sorted(set(members))
    if not found:
        raise Unexplained(f"no link map in {maps_dir}")
    return found


# --- the notices ---------------------------------------------------------------

def source_package(package):
    return subprocess.run(["dpkg-query", "--show", "--showformat=${source:Package}", package],
                          capture_output=True, text=True).stdout.strip() or package


def copyright_text(package):
    path = f"/usr/share/doc/{package}/copyright"
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        raise Unexplained(f"{package} has no copyright file at {path}")


def notices(maps_dir, out, suffix=""):
    found = components(maps_dir)
    packages = sorted({package for linked in found.values() for package in linked})
    versions = installed(packages)
    rule = "=" * 72
    lines = [
        f"Third-party notices for {SOURCE}",
        "",
        "The executables in bin/ are static: besides this project's own code, under",
        "the MIT license in LICENSE, each carries code from the Debian packages",
        "below, as its link records.  The copyright notice and license of each",
        "follow, as the package's Debian copyright file gives them.",
        "",
        "Which executable carries which package:",
        "",
        *(f"  {program}{suffix}: {', '.join(sorted(linked))}" for program, linked in found.items()),
    ]
    for package in packages:
        files = {}
        for linked in found.values():
            for path, members in linked.get(package, {}).items():
                files.setdefault(path, set()).update(members)
        lines += [
            "", rule,
            f"{package} {versions[package]} (Debian source package {source_package(package)})",
            f"License: {LICENSES[package]}",
            "Linked in:",
            *(f"  {path}" + (f" ({', '.join(sorted(members))})" if members else "")
              for path, members in sorted(files.items())),
            rule, "",
            copyright_text(package).rstrip("\n"),
        ]
    # CR LF in the Windows package, as its other texts.
    with open(out, "w", encoding="utf-8", newline="\r\n" if suffix == ".exe" else "\n") as f:
        f.write("\n".join(lines) + "\n")
    return 0


# --- the SBOM --------------------------------------------------------------------

def digests(data):
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}]


def executables(package):
    """{name: bytes} of the executables in a package's bin/."""
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return {os.path.basename(info.filename): archive.read(info)
                    for info in archive.infolist() if "/bin/" in info.filename}
    with tarfile.open(package) as archive:
        return {os.path.basename(member.name): archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile() and "/bin/" in member.name}


def all_of(packages):
    """The project's MIT and the licenses of the packages, each term once."""
    terms = [term for package in sorted(packages) for term in LICENSES[package].split(" AND ")]
    return " AND ".join(dict.fromkeys(["MIT"] + sorted(terms)))


def spdx_id(*words):
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.]+", "-", word) for word in words)


def release_version():
    """The version that the release build's CPack configuration gives."""
    with open(os.path.join(REPOSITORY, "build/linux/CPackConfig.cmake")) as f:
        return re.search(r'^set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', f.read(), re.M).group(1)


def release_package(name, data, found, version, holder, copyright):
    """The SPDX package of a release package, `found` the Debian packages
    that each of its programs links in."""
    return {
        "SPDXID": spdx_id("Package", name), "name": name, "versionInfo": version,
        "packageFileName": name, "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False, "checksums": digests(data)[1:],
        "supplier": f"Organization: {holder}",
        "licenseDeclared": "MIT",
        "licenseConcluded": all_of({package for linked in found.values() for package in linked}),
        "copyrightText": copyright,
    }


def executable_file(target, executable, contents, linked):
    return {
        "SPDXID": spdx_id("File", target, executable), "fileName": f"./bin/{executable}",
        "fileTypes": ["BINARY"], "checksums": digests(contents),
        "licenseConcluded": all_of(linked), "copyrightText": "NOASSERTION",
    }


def debian_packages(debian):
    """The SPDX packages of the Debian packages {name: SPDX id}, at their
    installed versions."""
    versions = installed(sorted(debian))
    architectures = installed(sorted(debian), "Architecture")
    return [{
        "SPDXID": package_id, "name": dependency, "versionInfo": versions[dependency],
        "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False, "licenseDeclared": LICENSES[dependency],
        "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{dependency}@{versions[dependency]}"
                                f"?arch={architectures[dependency]}&distro=debian-12",
        }],
    } for dependency, package_id in sorted(debian.items())]


def described(release_dir, version, holder, copyright):
    """(packages, files, relationships) of the release packages in
    release_dir and the executables in them, and {Debian package: SPDX
    id} of what those link in."""
    targets = {"windows-x64.zip": "windows", "linux-x86_64.tar.gz": "linux"}
    packages, files, relationships, debian = [], [], [], {}
    for name in sorted(os.listdir(release_dir)):
        target = next((build for end, build in targets.items() if name.endswith(end)), None)
        if target is None:
            continue
        found = components(os.path.join(REPOSITORY, "build", target, "maps"))
        path = os.path.join(release_dir, name)
        with open(path, "rb") as f:
            packages.append(release_package(name, f.read(), found, version, holder, copyright))
        package_id = packages[-1]["SPDXID"]
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": package_id})
        for executable, contents in sorted(executables(path).items()):
            linked = found.get(re.sub(r"\.exe$", "", executable))
            if linked is None:
                raise Unexplained(f"{name} holds {executable}, for which the build has no link map")
            files.append(executable_file(target, executable, contents, linked))
            file_id = files[-1]["SPDXID"]
            relationships.append({"spdxElementId": package_id, "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": file_id})
            for dependency in sorted(linked):
                debian[dependency] = spdx_id("Package", "deb", dependency)
                relationships.append({"spdxElementId": file_id, "relationshipType": "STATIC_LINK",
                                      "relatedSpdxElement": debian[dependency]})
    return packages, files, relationships, debian


def sbom(release_dir, epoch):
    version = release_version()
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=REPOSITORY, capture_output=True,
                            text=True, check=True).stdout.strip()
    with open(os.path.join(REPOSITORY, "LICENSE")) as f:
        copyright = next(line.strip() for line in f if line.startswith("Copyright "))
    holder = re.sub(r"^Copyright \(c\) [0-9, -]+ ", "", copyright)
    packages, files, relationships, debian = described(release_dir, version, holder, copyright)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{SOURCE}-{version}",
        "documentNamespace": f"https://spdx.org/spdxdocs/{SOURCE}-{version}-"
                             f"{uuid.uuid5(uuid.NAMESPACE_URL, f'{SOURCE}@{commit}')}",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "creators": [f"Tool: {SOURCE} scripts/release ({commit})"],
        },
        "hasExtractedLicensingInfos": [{"licenseId": PUBLIC_DOMAIN[0], "name": PUBLIC_DOMAIN[1],
                                        "extractedText": PUBLIC_DOMAIN[2]}],
        "packages": packages + debian_packages(debian),
        "files": files,
        "relationships": relationships,
    }
    with open(os.path.join(release_dir, f"{SOURCE}-{version}.spdx.json"), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    return 0


USAGE = "usage: python3 -m release.third_party notices MAPS_DIR OUT [SUFFIX] | sbom RELEASE_DIR"


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(USAGE)
        print("Writes the third-party notices of the executables that the link maps in MAPS_DIR\n"
              "describe, or the SBOM of the release in RELEASE_DIR.")
        return 0
    try:
        if len(sys.argv) in (4, 5) and sys.argv[1] == "notices":
            return notices(*sys.argv[2:])
        if len(sys.argv) == 3 and sys.argv[1] == "sbom":
            return sbom(sys.argv[2], int(os.environ["SOURCE_DATE_EPOCH"]))
    except Exception as error:
        status = errors.status(error)
        print(errors.unexpected(error, "third-party notices", "third_party.py")
              if status == errors.UNEXPECTED else f"third-party notices: {errors.text(error)}",
              file=sys.stderr)
        return status
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
