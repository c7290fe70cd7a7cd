#!/usr/bin/python3
"""Checks the SPDX SBOM of a release against the release and its build:

    check_sbom.py RELEASE_DIR TREE

RELEASE_DIR holds a release made in the checkout TREE, whose build trees
keep their link maps.  The SBOM, read back as JSON, must be SPDX 2.3 with
the .buildinfo's SOURCE_DATE_EPOCH as its time and no host name or path
in it; name each package in RELEASE_DIR and each executable in it with
their SHA-256; join each executable by STATIC_LINK to exactly the Debian
packages that its link map shows, each with its installed version and
package URL; and give license expressions that an SPDX parser
(license_expression, as reuse uses) takes.  Then two faulty copies, one
without a linked package and one with another version of it, must fail.
"""

import copy
import hashlib
import json
import os
import re
import socket
import sys
import time

from license_expression import get_spdx_licensing  # Debian's python3-license-expression

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import third_party  # noqa: E402

TARGETS = {".zip": "windows", ".tar.gz": "linux"}


def expected(release_dir, tree):
    """What the SBOM must say: {package: (SHA-256, {executable: (SHA-256,
    {Debian package})})}, the Debian packages' versions, and the time."""
    packages, debian = {}, set()
    for name in sorted(os.listdir(release_dir)):
        target = next((t for end, t in TARGETS.items() if name.endswith(end)), None)
        if target is None:
            continue
        linked = third_party.components(os.path.join(tree, "build", target, "maps"))
        path = os.path.join(release_dir, name)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        executables = {}
        for executable, data in third_party.executables(path).items():
            uses = set(linked[re.sub(r"\.exe$", "", executable)])
            executables[executable] = (hashlib.sha256(data).hexdigest(), uses)
            debian |= uses
        packages[name] = (digest, executables)
    info = next(n for n in os.listdir(release_dir) if n.endswith(".buildinfo"))
    with open(os.path.join(release_dir, info)) as f:
        epoch = int(re.search(r'^ SOURCE_DATE_EPOCH="(\d+)"$', f.read(), re.M).group(1))
    return packages, third_party.installed_versions(sorted(debian)), epoch


def problems_of(document, text, want, tree):
    packages, versions, epoch = want
    problems = []

    def check(condition, message):
        if not condition:
            problems.append(message)

    check(document.get("spdxVersion") == "SPDX-2.3", f"spdxVersion is {document.get('spdxVersion')}")
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    check(document.get("creationInfo", {}).get("created") == created,
          f"created is not {created}, the time of SOURCE_DATE_EPOCH")
    for word in (socket.gethostname(), tree, os.path.realpath(tree)):
        check(word not in text, f"it holds {word!r}")

    by_id = {e["SPDXID"]: e for e in document.get("packages", []) + document.get("files", [])}
    links = {}
    for r in document.get("relationships", []):
        links.setdefault((r["spdxElementId"], r["relationshipType"]), set()).add(r["relatedSpdxElement"])

    def sha256(element):
        return {c["algorithm"]: c["checksumValue"] for c in element.get("checksums", [])}.get("SHA256")

    for name, (digest, executables) in packages.items():
        element = next((e for e in document.get("packages", []) if e.get("packageFileName") == name), None)
        if element is None:
            problems.append(f"no package {name}")
            continue
        check(sha256(element) == digest, f"{name}: SHA-256 {sha256(element)}, expected {digest}")
        contained = [by_id[i] for i in links.get((element["SPDXID"], "CONTAINS"), ()) if i in by_id]
        for executable, (digest, uses) in executables.items():
            found = [e for e in contained if e.get("fileName", "").endswith("/" + executable)]
            if len(found) != 1:
                problems.append(f"{name}: {len(found)} files named {executable}, expected one")
                continue
            check(sha256(found[0]) == digest, f"{name}: {executable}: SHA-256 {sha256(found[0])}, "
                  f"expected {digest}")
            linked = {by_id[i]["name"] for i in links.get((found[0]["SPDXID"], "STATIC_LINK"), ())
                      if i in by_id}
            check(linked == uses, f"{name}: {executable} links {sorted(linked)}, but its link map "
                  f"shows {sorted(uses)}")

    architecture = os.popen("dpkg --print-architecture").read().strip()
    for package, version in versions.items():
        element = next((e for e in document.get("packages", []) if e.get("name") == package), None)
        if element is None:
            problems.append(f"no package {package}, which is linked in")
            continue
        check(element.get("versionInfo") == version,
              f"{package} is at {element.get('versionInfo')}, but {version} is installed")
        purl = f"pkg:deb/debian/{package}@{version}?arch={architecture}&distro=debian-12"
        refs = [r.get("referenceLocator") for r in element.get("externalRefs", [])
                if r.get("referenceType") == "purl"]
        check(refs == [purl], f"{package}: package URLs {refs}, expected [{purl!r}]")

    licensing = get_spdx_licensing()
    declared = {i["licenseId"] for i in document.get("hasExtractedLicensingInfos", [])}
    for element in document.get("packages", []) + document.get("files", []):
        for field in ("licenseDeclared", "licenseConcluded"):
            expression = element.get(field, "NOASSERTION")
            if expression in ("NOASSERTION", "NONE"):
                continue
            info = licensing.validate(expression)
            unknown = [s for s in info.invalid_symbols if s not in declared]
            check(not unknown and all(e.startswith("Unknown license key") for e in info.errors),
                  f"{element['SPDXID']}: {field} {expression!r}: {info.errors}")
    return problems


def main():
    release_dir, tree = sys.argv[1:]
    sbom = next((n for n in sorted(os.listdir(release_dir)) if n.endswith(".spdx.json")), None)
    if sbom is None:
        print(f"FAIL: no .spdx.json in {release_dir}")
        return 1
    with open(os.path.join(release_dir, sbom)) as f:
        text = f.read()
    document = json.loads(text)
    want = expected(release_dir, tree)
    problems = problems_of(document, text, want, tree)
    for problem in problems:
        print(f"FAIL: {sbom}: {problem}")
    if problems:
        return 1
    print(f"ok: {sbom} names both packages and each executable with their SHA-256, and joins each "
          f"executable to the Debian packages its link map shows ({', '.join(want[1])}), at their "
          "installed versions, under license expressions that parse")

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
    for what, faulty in ((f"without {package}", lacking), (f"with {package} at 0.1-1", older)):
        if not problems_of(faulty, json.dumps(faulty), want, tree):
            print(f"FAIL: an SBOM {what} passes")
            return 1
        print(f"ok: an SBOM {what} is caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
