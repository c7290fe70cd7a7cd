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
from linked_code import LINKED
import release_edits

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import third_party  # noqa: E402

LICENSE = os.path.join(ROOT, "LICENSE")
NOTICES = "THIRD-PARTY-NOTICES.txt"
RULE = "=" * 72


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


def notice_problems(text, target, suffix):
    """What the notices lack of what every executable of the target links
    in (tests/linked_code.py)."""
    problems = []
    linked = LINKED[target]
    versions = third_party.installed(sorted(linked))
    for program in PROGRAMS:
        line = f"  {program}{suffix}: {', '.join(sorted(linked))}\n"
        if line not in text:
            problems.append(f"{NOTICES} lacks the line {line.strip()!r}")
    for package, version in versions.items():
        header = f"\n{package} {version} ("
        if header not in text:
            problems.append(f"{NOTICES} does not name {package} {version}, which is linked in")
            continue
        section = text.split(header, 1)[1].split("\n" + RULE, 1)[0]
        for path in linked[package]:
            form = f"\n  {path} (" if path.endswith(".a") else f"\n  {path}\n"
            if form not in section + "\n":
                problems.append(f"{NOTICES} does not list {path}{' with its members' if path.endswith('.a') else ''}"
                                f" under {package}")
        if third_party.copyright_text(package).rstrip("\n") not in text:
            problems.append(f"{NOTICES} lacks the copyright file of {package}")
    return problems


def package_problems(path, top):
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
        # Windows texts end their lines with CR LF, Linux ones with LF.
        bare = contents.replace(b"\r\n", b"").count(b"\n")
        if windows and (bare or b"\r\n" not in contents):
            problems.append(f"{name} has {bare} lines that end in a bare LF, not CR LF")
        if not windows and b"\r" in contents:
            problems.append(f"{name} has a CR")
        if name in texts:
            with open(texts[name], "rb") as f:
                if contents.replace(b"\r\n", b"\n") != f.read():
                    problems.append(f"{name} is not {os.path.relpath(texts[name], ROOT)}")
        if mode != 0o644:
            problems.append(f"{name} has mode {mode:o}, expected 644")
    if notices in found:
        text = found[notices][0].decode("utf-8").replace("\r\n", "\n")
        problems += notice_problems(text, "windows" if windows else "linux", suffix)
    return problems


def without_one_notice(path, top, folder):
    """A copy of the package whose notices lack the first linked package's
    section; returns the copy's path and that package."""
    package = sorted(LINKED["windows" if path.endswith(".zip") else "linux"])[0]
    notices = f"{top}/{NOTICES}"
    copy = os.path.join(folder, os.path.basename(path))

    def spoiled(data):
        newline = "\r\n" if path.endswith(".zip") else "\n"
        text = third_party.copyright_text(package).rstrip("\n").replace("\n", newline)
        return data.decode().replace(text, "").encode()
    if path.endswith(".zip"):
        release_edits.rewrite_zip(path, lambda members: [
            (info, spoiled(data) if info.filename == notices else data) for info, data in members],
            into=copy)
    else:
        with tarfile.open(path) as old, tarfile.open(copy, "w:gz") as new:
            for info in old.getmembers():
                data = old.extractfile(info).read() if info.isfile() else None
                if info.name == notices:
                    data = spoiled(data)
                    info.size = len(data)
                new.addfile(info, io.BytesIO(data) if data is not None else None)
    return copy, package


def notices_of_faulty_reader(build_dir, folder):
    """The notices that the build's link maps give when the map reader
    drops every archive member (a copy of it with that fault)."""
    reader = third_party.linked_files

    def dropping_members(map_path):
        return {path: members for path, members in reader(map_path).items() if not members}
    third_party.linked_files = dropping_members
    try:
        out = os.path.join(folder, NOTICES)
        windows = os.path.exists(os.path.join(build_dir, "bin", "arith_table.exe"))
        third_party.notices(os.path.join(build_dir, "maps"), out, ".exe" if windows else "")
        with open(out, encoding="utf-8") as f:
            return f.read(), "windows" if windows else "linux", ".exe" if windows else ""
    finally:
        third_party.linked_files = reader


def main():
    build_dir = sys.argv[1]
    path, top = package_of(build_dir)
    problems = []
    checksum = subprocess.run(["sha256sum", "-c", os.path.basename(path) + ".sha256"],
                              cwd=os.path.dirname(path) or ".", capture_output=True, text=True)
    if checksum.returncode != 0:
        problems.append(f"sha256sum -c failed: {(checksum.stdout + checksum.stderr).strip()}")
    problems += package_problems(path, top)
    for problem in problems:
        print(f"{path}: {problem}")
    if problems:
        return 1
    print(f"{path}: checksum verified; the license, the README, the notices of what the toolchain links "
          "into the six programs, and the six programs, nothing else")

    with tempfile.TemporaryDirectory() as folder:
        copy, package = without_one_notice(path, top, folder)
        caught = package_problems(copy, top)
        faulty = notice_problems(*notices_of_faulty_reader(build_dir, folder))
    if f"{NOTICES} lacks the copyright file of {package}" not in caught:
        print(f"FAIL: a copy whose notices lack {package}'s copyright file passes: {caught}")
        return 1
    print(f"ok: a copy whose notices lack the copyright file of {package} is caught")
    if not faulty:
        print("FAIL: the notices of a map reader that drops the archive members pass")
        return 1
    print(f"ok: the notices of a map reader that drops the archive members are caught: {faulty[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
