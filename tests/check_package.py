#!/usr/bin/env python3
"""Checks the release package that CPack made in a build tree: its SHA-256
file beside it passes `sha256sum -c`, and it holds the license and the six
programs, in bin/ under the package's top folder, as executables of the
package's platform, and nothing else.

    check_package.py BUILD_DIR
"""

import os
import re
import subprocess
import sys
import tarfile
import zipfile

from harness import PROGRAMS


LICENSE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "LICENSE")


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


def main():
    path, top = package_of(sys.argv[1])
    windows = path.endswith(".zip")
    suffix, magic = (".exe", b"MZ") if windows else ("", b"\x7fELF")
    programs = {f"{top}/bin/{program}{suffix}" for program in PROGRAMS}
    license_name = f"{top}/LICENSE"
    with open(LICENSE, "rb") as f:
        license_text = f.read()

    problems = []
    checksum = subprocess.run(["sha256sum", "-c", os.path.basename(path) + ".sha256"],
                              cwd=os.path.dirname(path) or ".", capture_output=True, text=True)
    if checksum.returncode != 0:
        problems.append(f"sha256sum -c failed: {(checksum.stdout + checksum.stderr).strip()}")

    found = {name: (contents, mode) for name, contents, mode in members(path)}
    expected = programs | {license_name}
    problems += [f"missing {name}" for name in sorted(expected - found.keys())]
    problems += [f"unexpected {name}" for name in sorted(found.keys() - expected)]
    for name in sorted(programs & found.keys()):
        contents, mode = found[name]
        if not contents.startswith(magic):
            problems.append(f"{name} is not a {'Windows' if windows else 'Linux'} executable")
        if mode != 0o755:
            problems.append(f"{name} has mode {mode:o}, expected 755")
    if license_name in found:
        contents, mode = found[license_name]
        if contents != license_text:
            problems.append(f"{license_name} is not the project's LICENSE")
        if mode != 0o644:
            problems.append(f"{license_name} has mode {mode:o}, expected 644")
    for problem in problems:
        print(f"{path}: {problem}")
    if problems:
        return 1
    print(f"{path}: checksum verified; the license and the six programs, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
