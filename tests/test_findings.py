"""Whether a finding fails the copy is its own, wherever in --verify's
pipeline it surfaces: a file missing from the copy never fails it, a
changed file always does; of the files beside the listed ones, the first
ten are named, in order, and the rest counted.  Each case runs
verify.pipeline and its report on a small copy made here (its .buildinfo
names this checkout's HEAD), with the rebuild stood in for by a folder
of the files as a rebuild makes them, and must print its lines word for
word, end with its exit status, and rebuild or not.  Seconds, no build.
"""

import contextlib
import hashlib
import io
import os
import re
import subprocess
import tempfile

import pytest

from release import verify
from release.errors import BadInput

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUMS = "console_programs-1.0.0-linux-x86_64.tar.gz.sha256"
SBOM = "console_programs-1.0.0.spdx.json"
BUILT = {SUMS: b"sums\n", SBOM: b"sbom\n"}  # what the rebuild makes
CHANGED = (f"differs: {SUMS}: changed: it matches neither its record in the .buildinfo nor the "
           "rebuild")
NAME = "console_programs-1.0.0.buildinfo"
PIN = "0" * 64
NOT_AS_RECORDED = f"not as recorded: {SUMS}: its SHA-256 is not the one that the .buildinfo records"


@pytest.fixture(scope="module")
def buildinfo():
    """The copy's .buildinfo, naming this checkout's HEAD."""
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()
    return "".join([
        "Format: 1.0\n", "Source: console_programs\n", "Version: 1.0.0\n",
        f"Source-Commit: {head}\n", "Checksums-Sha256:\n",
        *(f" {hashlib.sha256(data).hexdigest()} {len(data)} {name}\n" for name, data in BUILT.items()),
        "Build-Origin: Debian GNU/Linux 12 (bookworm)\n", "Build-Architecture: amd64\n",
        "Installed-Build-Depends:\n", " cmake (= 3.25.1-1)\n",
        "Environment:\n", ' SOURCE_DATE_EPOCH="1700000000"\n',
    ]).encode()


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def made(root, buildinfo, files):
    """A copy in root/copy of the .buildinfo and `files`, and its Copy,
    Records and rebuild (a folder of BUILT)."""
    folder = os.path.join(root, "copy")
    write(folder, {NAME: buildinfo, **files})
    write(os.path.join(root, "rebuilt"), BUILT)
    tree = tempfile.mkdtemp(dir=root)
    copy = verify.load(folder, tree)
    return copy, verify.check_records(copy), os.path.join(root, "rebuilt")


@pytest.fixture(scope="module")
def real_findings(tmp_path_factory, buildinfo):
    """The "missing" finding that check_records makes of a copy without
    SBOM, and the changed finding that compare makes of a changed SUMS."""
    root = str(tmp_path_factory.mktemp("real"))
    copy, records, _ = made(os.path.join(root, "missing"), buildinfo, {SUMS: BUILT[SUMS]})
    (missing,) = [finding for finding in records.findings if finding.kind == "missing"]
    copy, records, rebuilt = made(os.path.join(root, "changed"), buildinfo,
                                  {SUMS: b"changed\n", SBOM: BUILT[SBOM]})
    changed = next(finding for finding in verify.compare(copy, records, rebuilt)
                   if verify.line(finding) == CHANGED)
    return {"missing": missing, "changed": changed}


def run(monkeypatch, root, buildinfo, files, before, after, given):
    """(its lines, its exit status, whether it rebuilt) of --verify on a
    copy of `files`, with the findings `before` added to the checks before
    the rebuild and `after` to the rebuild's, and the options in `given`;
    bad input as one line, exit 2."""
    folder = os.path.join(root, "copy")
    write(folder, {NAME: buildinfo, **files})
    write(os.path.join(root, "rebuilt"), BUILT)
    rebuilt = []

    def rebuild(copy, options, tree, attached, progress):
        rebuilt.append(True)
        return os.path.join(root, "rebuilt"), list(after)
    monkeypatch.setattr(verify, "rebuild", rebuild)
    monkeypatch.setattr(verify, "check_versions", lambda copy, options: [])
    monkeypatch.setattr(verify, "check_archives", lambda copy: list(before))
    out = io.StringIO()
    try:
        tree = tempfile.mkdtemp(dir=root)
        options = verify.Options(folder, None, None, [], [], False, [])._replace(**given)
        with contextlib.redirect_stdout(out):
            status = verify.report(verify.pipeline(options, tree))
    except BadInput as error:
        print(f"bad input: {error}", file=out)
        status = 2
    # Each copy's folder, this one's or the one that a finding came from, as DIR.
    printed = re.sub(r"/\S*/copy\b", "DIR", out.getvalue()).replace(root, "ROOT")
    return printed.splitlines(), status, bool(rebuilt)


def unlisted(count):
    """The case of a whole copy with `count` files beside it that its
    .buildinfo does not list (made last first): the first ten are named,
    in order, the rest counted."""
    names = [f"extra-{number:02}" for number in reversed(range(count))]
    named = [f"not checked: extra-{number:02} (the .buildinfo does not list it)"
             for number in range(min(count, 10))]
    counted = {11: ["not checked: 1 more file that the .buildinfo does not list"],
               12: ["not checked: 2 more files that the .buildinfo does not list"]}.get(count, [])
    return (f"{count} files that the .buildinfo does not list",
            {SUMS: BUILT[SUMS], SBOM: BUILT[SBOM], **{name: b"x" for name in names}}, [], [],
            named + counted + [f"identical: {SUMS}, {SBOM}"], 0, True, {})


WHOLE = {SUMS: BUILT[SUMS], SBOM: BUILT[SBOM]}
MISSING = f"missing: {SBOM} is listed but not in DIR"
LINKS = {"attestations": "ROOT/links", "rebuilders": {"k": None}}
UNSIGNED = (f"refused: {NAME}: the release is not signed (its .buildinfo names no signer), "
            f"but --signer asks for a release signed by {PIN}")
# (what, the copy's files, the real findings added before the rebuild and
# after it, the lines, the exit status, whether it rebuilds, and the
# options given, ROOT in them the case's folder)
CASES = [
    *(unlisted(count) for count in (10, 11, 12)),
    ("a missing file, found before the rebuild", {SUMS: BUILT[SUMS]}, [], [],
     [MISSING, f"identical, but incomplete: {SUMS}; 1 file of the release missing from "
               f"the copy: {SBOM}"], 0, True, {}),
    ("the missing finding, surfacing after the rebuild", WHOLE, [], ["missing"],
     [MISSING, f"identical: {SUMS}, {SBOM}"], 0, True, {}),
    ("a whole copy", WHOLE, [], [], [f"identical: {SUMS}, {SBOM}"], 0, True, {}),
    ("a changed file, found after the rebuild", {SUMS: b"changed\n", SBOM: BUILT[SBOM]}, [], [],
     [NOT_AS_RECORDED, CHANGED, f"differs from the rebuild: {SUMS}"], 1, True, {}),
    ("the changed finding, surfacing before the rebuild", WHOLE, ["changed"], [],
     [CHANGED, "not rebuilt: the packages above are not what a release holds"], 1, False, {}),
    ("--attestations of no folder, whatever the copy", WHOLE, ["changed"], [],
     ["bad input: --attestations ROOT/nowhere is not a folder"], 2, False,
     dict(LINKS, attestations="ROOT/nowhere")),
    ("--attestations, a changed package", WHOLE, ["changed"], [],
     [CHANGED, "not counted: the links in ROOT/links: the packages above are not what a "
               "release holds"], 1, False, LINKS),
    ("--attestations, a signature refused", WHOLE, [], [],
     [UNSIGNED, "not counted: the links in ROOT/links: the signatures above do not hold"], 1,
     False, dict(LINKS, pins=[PIN])),
]


@pytest.mark.parametrize("what, files, before, after, lines, status, rebuilds, given", CASES,
                         ids=[case[0] for case in CASES])
def test_finding(monkeypatch, tmp_path, buildinfo, real_findings,
                 what, files, before, after, lines, status, rebuilds, given):
    place = str(tmp_path)
    os.makedirs(os.path.join(place, "links"))
    given = {name: value.replace("ROOT", place) if isinstance(value, str) else value
             for name, value in given.items()}
    printed, ended, rebuilt = run(monkeypatch, place, buildinfo, files,
                                  [real_findings[name] for name in before],
                                  [real_findings[name] for name in after], given)
    assert printed == lines
    assert (ended, rebuilt) == (status, rebuilds)
