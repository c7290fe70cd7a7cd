#!/usr/bin/python3
"""Holds the license recorded for each linked Debian package (LICENSES in
release/third_party.py) against the package's own copyright file,
/usr/share/doc/PACKAGE/copyright:

- machine-readable (DEP-5): the terms of the recorded expression must be
  exactly the License: of the stanzas that govern what is linked in (the
  last stanza whose Files: match each upstream source that
  tests/linked_code.py names);
- free text (GCC's): a fixed expectation, with the words of the file that
  back it.

Then copies of LICENSES with one package's license wrong must fail.

    check_licenses.py
"""

import fnmatch
import os
import sys

from linked_code import LINKED

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the release tool's package, run from anywhere
from release import third_party  # noqa: E402

# The short names of the copyright files, as SPDX gives them.
SPDX_NAMES = {"public-domain": "LicenseRef-public-domain"}
# GCC's copyright files are free text: libgcc and the crt objects are
# GPL-3+ with the GCC Runtime Library Exception 3.1, in these words.
FREE_TEXT = {
    "GPL-3.0-or-later WITH GCC-exception-3.1": [
        "GNU General Public License (v3 or later) with version 3.1 of the GCC",
        "Runtime Library Exception",
    ],
}


def stanzas(text):
    """[(Files: patterns, License: name)] of a DEP-5 file, in its order."""
    found = []
    for paragraph in text.split("\n\n"):
        files, license_name, field = [], None, None
        for line in paragraph.split("\n"):
            if line.startswith("Files:"):
                field, files = "Files", line[len("Files:"):].split()
            elif line.startswith("License:"):
                field, license_name = "License", line[len("License:"):].strip()
            elif line.startswith((" ", "\t")) and field == "Files":
                files += line.split()
            elif line and not line.startswith((" ", "\t")):
                field = None
        if files and license_name:
            found.append((files, license_name))
    return found


def expected_terms(package, sources):
    """The SPDX license terms of what the package links in, from its
    copyright file, or a problem."""
    path = f"/usr/share/doc/{package}/copyright"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"):
        for expression, words in FREE_TEXT.items():
            if all(" ".join(w.split()) in " ".join(text.split()) for w in words):
                return set(expression.split(" AND ")), None
        return None, f"{path} is free text that no fixed expectation here describes"
    terms = set()
    for source in sources:
        # In DEP-5 the last stanza that matches a file governs it; `*`
        # matches `/` too, as fnmatch's does.
        governing = [name for patterns, name in stanzas(text)
                     if any(fnmatch.fnmatchcase(source, p) for p in patterns)]
        if not governing:
            return None, f"no stanza of {path} covers {source}"
        terms.add(SPDX_NAMES.get(governing[-1], governing[-1]))
    return terms, None


def problems_of(licenses):
    problems = []
    for target, packages in LINKED.items():
        for package, files in packages.items():
            sources = [source for _, upstream in files.values() for source in upstream]
            terms, problem = expected_terms(package, sources)
            recorded = licenses.get(package)
            if problem:
                problems.append(problem)
            elif recorded is None:
                problems.append(f"{package} ({target}) has no recorded license")
            elif set(recorded.split(" AND ")) != terms:
                problems.append(f"{package} is recorded as {recorded!r}, but its copyright file "
                                f"gives {' AND '.join(sorted(terms))} for what is linked in")
    return problems


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(f"usage: {sys.argv[0]}\n\n{__doc__}", end="")
        return 0
    problems = problems_of(third_party.LICENSES)
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print("ok: the recorded license of each linked package is what its copyright file gives for "
          f"what is linked in: {', '.join(f'{p}: {e}' for p, e in sorted(third_party.LICENSES.items()))}")
    for package, wrong in (("musl-dev", "MIT"), ("mingw-w64-x86-64-dev", "ZPL-2.1 AND LicenseRef-public-domain"),
                           ("libgcc-12-dev", "GPL-3.0-or-later")):
        faulty = dict(third_party.LICENSES, **{package: wrong})
        if not problems_of(faulty):
            print(f"FAIL: {package} recorded as {wrong} passes")
            return 1
        print(f"ok: {package} recorded as {wrong} is caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
