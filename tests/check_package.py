#!/usr/bin/env python3
"""Checks the release package that CPack made in a build tree: exactly the
six programs, in bin/ under the package's top folder, as executables of the
package's platform.

    check_package.py BUILD_DIR
"""

import os
import re
import sys
import tarfile
import zipfile

PROGRAMS = ["arith_table", "equality_report", "print_hundred", "print_then_spin",
            "exit_sum", "exit_difference"]


def members(path):
    """(name, first bytes, executable) for each file in the package."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                if not info.is_dir():
                    yield info.filename, archive.read(info)[:4], True
    else:
        with tarfile.open(path) as archive:
            for info in archive.getmembers():
                if info.isfile():
                    yield info.name, archive.extractfile(info).read(4), bool(info.mode & 0o111)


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
    expected = {f"{top}/bin/{program}{suffix}" for program in PROGRAMS}

    found = {}
    for name, head, executable in members(path):
        found[name] = (head, executable)
    problems = [f"missing {name}" for name in sorted(expected - found.keys())]
    problems += [f"unexpected {name}" for name in sorted(found.keys() - expected)]
    for name in sorted(expected & found.keys()):
        head, executable = found[name]
        if not head.startswith(magic):
            problems.append(f"{name} is not a {'Windows' if windows else 'Linux'} executable")
        if not executable:
            problems.append(f"{name} has no execute permission")
    for problem in problems:
        print(f"{path}: {problem}")
    if problems:
        return 1
    print(f"{path}: the six programs, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
