#!/usr/bin/env python3
"""Checks the release package that CPack made in a build tree: its SHA-256
file beside it passes `sha256sum -c`, and it holds the license, the
README of its platform, the third-party notices and the six programs, in
bin/ under the package's top folder, as executables of the package's
platform, and nothing else.  The notices must name, for each Debian
package whose code the build's link maps show inside an executable, the
executables that carry it, and give its copyright file word for word.
Then a copy of the package whose notices lack one such package must fail
the same checks.

    check_package.py BUILD_DIR
"""

import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from harness import PROGRAMS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import third_party  # noqa: E402

LICENSE = os.path.join(ROOT, "LICENSE")
NOTICES = "THIRD-PARTY-NOTICES.txt"


def members(path):
    """(name, contents, Unix mode) for each file in the package."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                if not info.is_dir():
                    yield info.filename, archive.read(info), info.external_attr >> 16 & 0o7777
    else:
        with tarfile.open(path) as archive:
            for info in archive.getmembers():
                if info.isfile():
                    yield info.name, archive.extractfile(info).read(), info.mode


def package_of(build_dir):
    """The package's path and top folder, as the build's CPack configuration names them."""
    with open(os.path.join(build_dir, "CPackConfig.cmake")) as f:
        config = dict(re.findall(r'^set\((CPACK_\w+) "([^"]*)"\)', f.read(), re.M))
    top = config["CPACK_PACKAGE_FILE_NAME"]
    extension = {"ZIP": ".zip", "TGZ": ".tar.gz"}[config["CPACK_GENERATOR"]]
    return os.path.join(build_dir, top + extension), top


def notice_problems(text, linked, suffix):
    """What the notices lack: {program: {package: files}} from the maps."""
    problems = []
    versions = third_party.installed_versions(sorted({p for by in linked.values() for p in by}))
    for program, packages in linked.items():
        line = f"  {program}{suffix}: {', '.join(sorted(packages))}\n"
        if line not in text:
            problems.append(f"{NOTICES} lacks the line {line.strip()!r}")
    for package, version in versions.items():
        if f"\n{package} {version} (" not in text:
            problems.append(f"{NOTICES} does not name {package} {version}, which is linked in")
        elif third_party.copyright_text(package).rstrip("\n") not in text:
            problems.append(f"{NOTICES} lacks the copyright file of {package}")
    return problems


def package_problems(path, top, build_dir):
    windows = path.endswith(".zip")
    suffix, magic = (".exe", b"MZ") if windows else ("", b"\x7fELF")
    programs = {f"{top}/bin/{program}{suffix}" for program in PROGRAMS}
    texts = {f"{top}/LICENSE": LICENSE,
             f"{top}/README.txt": os.path.join(ROOT, "packaging",
                                               f"README-{'windows' if windows else 'linux'}.txt")}
    notices = f"{top}/{NOTICES}"

    found = {name: (contents, mode) for name, contents, mode in members(path)}
    expected = programs | texts.keys() | {notices}
    problems = [f"missing {name}" for name in sorted(expected - found.keys())]
    problems += [f"unexpected {name}" for name in sorted(found.keys() - expected)]
    for name in sorted(programs & found.keys()):
        contents, mode = found[name]
        if not contents.startswith(magic):
            problems.append(f"{name} is not a {'Windows' if windows else 'Linux'} executable")
        if mode != 0o755:
            problems.append(f"{name} has mode {mode:o}, expected 755")
    for name in sorted((texts.keys() | {notices}) & found.keys()):
        contents, mode = found[name]
        if name in texts:
            with open(texts[name], "rb") as f:
                if contents != f.read():
                    problems.append(f"{name} is not {os.path.relpath(texts[name], ROOT)}")
        if mode != 0o644:
            problems.append(f"{name} has mode {mode:o}, expected 644")
    if notices in found:
        linked = third_party.components(os.path.join(build_dir, "maps"))
        problems += notice_problems(found[notices][0].decode("utf-8"), linked, suffix)
    return problems


def without_one_notice(path, top, build_dir, folder):
    """A copy of the package whose notices lack the first linked package's
    section; returns the copy's path and that package."""
    linked = third_party.components(os.path.join(build_dir, "maps"))
    package = sorted({p for by in linked.values() for p in by})[0]
    notices = f"{top}/{NOTICES}"
    copy = os.path.join(folder, os.path.basename(path))
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as old, zipfile.ZipFile(copy, "w") as new:
            for info in old.infolist():
                data = old.read(info)
                if info.filename == notices:
                    data = data.decode().replace(third_party.copyright_text(package).rstrip("\n"), "")
                new.writestr(info, data)
    else:
        with tarfile.open(path) as old, tarfile.open(copy, "w:gz") as new:
            for info in old.getmembers():
                data = old.extractfile(info).read() if info.isfile() else None
                if info.name == notices:
                    data = data.decode().replace(
                        third_party.copyright_text(package).rstrip("\n"), "").encode()
                    info.size = len(data)
                new.addfile(info, io.BytesIO(data) if data is not None else None)
    return copy, package


def main():
    build_dir = sys.argv[1]
    path, top = package_of(build_dir)
    problems = []
    checksum = subprocess.run(["sha256sum", "-c", os.path.basename(path) + ".sha256"],
                              cwd=os.path.dirname(path) or ".", capture_output=True, text=True)
    if checksum.returncode != 0:
        problems.append(f"sha256sum -c failed: {(checksum.stdout + checksum.stderr).strip()}")
    problems += package_problems(path, top, build_dir)
    for problem in problems:
        print(f"{path}: {problem}")
    if problems:
        return 1
    print(f"{path}: checksum verified; the license, the README, the notices of what the link maps "
          "show inside the six programs, and the six programs, nothing else")

    with tempfile.TemporaryDirectory() as folder:
        copy, package = without_one_notice(path, top, build_dir, folder)
        caught = package_problems(copy, top, build_dir)
    if f"{NOTICES} lacks the copyright file of {package}" not in caught:
        print(f"FAIL: a copy whose notices lack {package}'s copyright file passes: {caught}")
        return 1
    print(f"ok: a copy whose notices lack the copyright file of {package} is caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
