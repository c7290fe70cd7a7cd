#!/usr/bin/python3
"""Checks the SPDX SBOM of a release against the release and its build:

    check_sbom.py RELEASE_DIR TREE

RELEASE_DIR holds a release made in the checkout TREE.  The SBOM, read
back as JSON, must be SPDX 2.3 with the .buildinfo's SOURCE_DATE_EPOCH as
its time and no host name or path in it; name each package in RELEASE_DIR
and each executable in it with their SHA-256; join each executable by
STATIC_LINK to exactly the Debian packages that its target links in
(tests/linked_code.py), each with its installed version and a package URL
with its own architecture (dpkg's); give every package a supplier (ours
the holder that LICENSE names); give each executable a licenseConcluded
that holds MIT and every license that the copyright files give for what
it links in (check_licenses.py); and give license expressions that an
SPDX parser (license_expression, as reuse uses) takes.  Then faulty copies
must fail: one without a linked package, one with another version of it,
one whose executables are concluded plain MIT, one without our supplier,
and the SBOM that a map reader which drops the objects loaded whole
writes.
"""

import copy
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from license_expression import get_spdx_licensing  # Debian's python3-license-expression

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the release tool's package, run from anywhere
from release import third_party  # noqa: E402
from check_licenses import expected_terms  # noqa: E402
from linked_code import LINKED  # noqa: E402

TARGETS = {".zip": "windows", ".tar.gz": "linux"}
with open(os.path.join(ROOT, "LICENSE")) as f:
    HOLDER = re.sub(r"^Copyright \(c\) [0-9, -]+ ", "",
                    next(line.strip() for line in f if line.startswith("Copyright ")))


def expected(release_dir):
    """What the SBOM must say: {package: (SHA-256, {executable: (SHA-256,
    {Debian package})})}, the Debian packages' versions and
    architectures, the license terms of each, and the time."""
    packages, debian = {}, set()
    for name in sorted(os.listdir(release_dir)):
        target = next((t for end, t in TARGETS.items() if name.endswith(end)), None)
        if target is None:
            continue
        path = os.path.join(release_dir, name)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        uses = set(LINKED[target])
        executables = {executable: (hashlib.sha256(data).hexdigest(), uses)
                       for executable, data in third_party.executables(path).items()}
        debian |= uses
        packages[name] = (digest, executables)
    terms = {}
    for target in LINKED.values():
        for package, files in target.items():
            terms[package], problem = expected_terms(package, [s for _, up in files.values() for s in up])
            if problem:
                sys.exit(f"FAIL: {problem}")
    info = next(n for n in os.listdir(release_dir) if n.endswith(".buildinfo"))
    with open(os.path.join(release_dir, info)) as f:
        epoch = int(re.search(r'^ SOURCE_DATE_EPOCH="(\d+)"$', f.read(), re.M).group(1))
    architectures = {p: subprocess.run(["dpkg-query", "-W", "-f=${Architecture}", p],
                                       capture_output=True, text=True).stdout for p in sorted(debian)}
    return packages, third_party.installed(sorted(debian)), architectures, terms, epoch


def sha256(element):
    return {c["algorithm"]: c["checksumValue"] for c in element.get("checksums", [])}.get("SHA256")


def document_problems(document, text, epoch, tree):
    """Its version, its time, and no host name or path in it."""
    problems = []
    if document.get("spdxVersion") != "SPDX-2.3":
        problems.append(f"spdxVersion is {document.get('spdxVersion')}")
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    if document.get("creationInfo", {}).get("created") != created:
        problems.append(f"created is not {created}, the time of SOURCE_DATE_EPOCH")
    return problems + [f"it holds {word!r}" for word in (socket.gethostname(), tree, os.path.realpath(tree))
                       if word in text]


def executable_problems(name, element, executables, terms, by_id, links):
    """Each executable that the package `name` (its `element`) contains:
    its SHA-256, what it links in, and its licenses."""
    problems = []
    contained = [by_id[i] for i in links.get((element["SPDXID"], "CONTAINS"), ()) if i in by_id]
    for executable, (digest, uses) in executables.items():
        found = [e for e in contained if e.get("fileName", "").endswith("/" + executable)]
        if len(found) != 1:
            problems.append(f"{name}: {len(found)} files named {executable}, expected one")
            continue
        if sha256(found[0]) != digest:
            problems.append(f"{name}: {executable}: SHA-256 {sha256(found[0])}, expected {digest}")
        linked = {by_id[i]["name"] for i in links.get((found[0]["SPDXID"], "STATIC_LINK"), ())
                  if i in by_id}
        if linked != uses:
            problems.append(f"{name}: {executable} links {sorted(linked)}, but its target "
                            f"links in {sorted(uses)}")
        concluded = set(re.split(r" AND ", found[0].get("licenseConcluded", "")))
        wanted = {"MIT"}.union(*(terms[p] for p in uses))
        if not wanted <= concluded:
            problems.append(f"{name}: {executable}: licenseConcluded "
                            f"{found[0].get('licenseConcluded')!r} lacks "
                            f"{' AND '.join(sorted(wanted - concluded))}")
    return problems


def package_problems(document, packages, terms):
    """Each of the release's packages, with its SHA-256 and executables."""
    by_id = {e["SPDXID"]: e for e in document.get("packages", []) + document.get("files", [])}
    links = {}
    for r in document.get("relationships", []):
        links.setdefault((r["spdxElementId"], r["relationshipType"]), set()).add(r["relatedSpdxElement"])
    problems = []
    for name, (digest, executables) in packages.items():
        element = next((e for e in document.get("packages", []) if e.get("packageFileName") == name), None)
        if element is None:
            problems.append(f"no package {name}")
            continue
        if sha256(element) != digest:
            problems.append(f"{name}: SHA-256 {sha256(element)}, expected {digest}")
        problems += executable_problems(name, element, executables, terms, by_id, links)
    return problems


def supplier_problems(document):
    """Every package has a supplier, and ours is the holder."""
    problems = [f"{element.get('name')} has no supplier" for element in document.get("packages", [])
                if element.get("supplier", "NOASSERTION") == "NOASSERTION"]
    return problems + [f"{element['name']}: supplier {element.get('supplier')!r}, expected {HOLDER}, "
                       "whom LICENSE names"
                       for element in document.get("packages", [])
                       if element.get("packageFileName") and element.get("supplier") != f"Organization: {HOLDER}"]


def linked_package_problems(document, versions, architectures):
    """Each Debian package linked in, at its installed version, from
    Debian, with its package URL."""
    problems = []
    for package, version in versions.items():
        element = next((e for e in document.get("packages", []) if e.get("name") == package), None)
        if element is None:
            problems.append(f"no package {package}, which is linked in")
            continue
        if element.get("versionInfo") != version:
            problems.append(f"{package} is at {element.get('versionInfo')}, but {version} is installed")
        if element.get("supplier") != "Organization: Debian":
            problems.append(f"{package}: supplier {element.get('supplier')!r}, expected "
                            "Organization: Debian")
        purl = f"pkg:deb/debian/{package}@{version}?arch={architectures[package]}&distro=debian-12"
        refs = [r.get("referenceLocator") for r in element.get("externalRefs", [])
                if r.get("referenceType") == "purl"]
        if refs != [purl]:
            problems.append(f"{package}: package URLs {refs}, expected [{purl!r}]")
    return problems


def expression_problems(document):
    """Every license expression parses, naming only SPDX's licenses and
    those that the document declares."""
    licensing = get_spdx_licensing()
    declared = {i["licenseId"] for i in document.get("hasExtractedLicensingInfos", [])}
    problems = []
    for element in document.get("packages", []) + document.get("files", []):
        for field in ("licenseDeclared", "licenseConcluded"):
            expression = element.get(field, "NOASSERTION")
            if expression in ("NOASSERTION", "NONE"):
                continue
            info = licensing.validate(expression)
            unknown = [s for s in info.invalid_symbols if s not in declared]
            if unknown or not all(e.startswith("Unknown license key") for e in info.errors):
                problems.append(f"{element['SPDXID']}: {field} {expression!r}: {info.errors}")
    return problems


def problems_of(document, text, want, tree):
    packages, versions, architectures, terms, epoch = want
    return (document_problems(document, text, epoch, tree) + package_problems(document, packages, terms)
            + supplier_problems(document) + linked_package_problems(document, versions, architectures)
            + expression_problems(document))


def sbom_of_faulty_reader(release_dir, tree, epoch, folder):
    """The SBOM that the tree's build writes for the release's packages
    when the map reader drops every object loaded whole (a copy of it with
    that fault)."""
    for name in os.listdir(release_dir):
        if name.endswith(tuple(TARGETS)):
            shutil.copy(os.path.join(release_dir, name), folder)
    reader, repository = third_party.linked_files, third_party.REPOSITORY

    def dropping_objects(map_path):
        return {path: members for path, members in reader(map_path).items() if members}
    third_party.linked_files, third_party.REPOSITORY = dropping_objects, tree
    try:
        third_party.sbom(folder, epoch)
    finally:
        third_party.linked_files, third_party.REPOSITORY = reader, repository
    with open(next(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".spdx.json"))) as f:
        return json.load(f)


def main():
    if sys.argv[1:] in (["-h"], ["--help"]) or len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} RELEASE_DIR TREE\n\n{__doc__}", end="")
        return 0 if len(sys.argv) == 2 else 2
    release_dir, tree = sys.argv[1:]
    sbom = next((n for n in sorted(os.listdir(release_dir)) if n.endswith(".spdx.json")), None)
    if sbom is None:
        print(f"FAIL: no .spdx.json in {release_dir}")
        return 1
    with open(os.path.join(release_dir, sbom)) as f:
        text = f.read()
    document = json.loads(text)
    want = expected(release_dir)
    problems = problems_of(document, text, want, tree)
    for problem in problems:
        print(f"FAIL: {sbom}: {problem}")
    if problems:
        return 1
    print(f"ok: {sbom} names both packages and each executable with their SHA-256, and joins each "
          f"executable to the Debian packages that its target links in ({', '.join(want[1])}), at "
          "their installed versions and architectures, each with a supplier and licenses that hold "
          "those of the copyright files, under expressions that parse")

    # Faulty copies: the checks above must catch them.
    package = sorted(want[1])[0]
    lacking = copy.deepcopy(document)
    gone = {e["SPDXID"] for e in lacking["packages"] if e["name"] == package}
    lacking["packages"] = [e for e in lacking["packages"] if e["SPDXID"] not in gone]
    lacking["relationships"] = [r for r in lacking["relationships"]
                                if r["relatedSpdxElement"] not in gone]
    older = copy.deepcopy(document)
    for element in older["packages"]:
        if element["name"] == package:
            element["versionInfo"] = "0.1-1"
    plain = copy.deepcopy(document)
    for element in plain["files"]:
        element["licenseConcluded"] = "MIT"
    unsupplied = copy.deepcopy(document)
    for element in unsupplied["packages"]:
        if element.get("packageFileName"):
            del element["supplier"]
    with tempfile.TemporaryDirectory() as folder:
        misread = sbom_of_faulty_reader(release_dir, tree, want[-1], folder)
    for what, faulty in ((f"without {package}", lacking), (f"with {package} at 0.1-1", older),
                         ("whose executables are concluded plain MIT", plain),
                         ("without the supplier of our packages", unsupplied),
                         ("of a map reader that drops the objects loaded whole", misread)):
        if not problems_of(faulty, json.dumps(faulty), want, tree):
            print(f"FAIL: an SBOM {what} passes")
            return 1
        print(f"ok: an SBOM {what} is caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
