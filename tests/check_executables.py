#!/usr/bin/env python3
"""Checks what the six executables are as files: their format and imports,
their hardening and, on Windows, their version information and manifest.

    check_executables.py CASE --bin DIR [--suffix .exe] [--objdump OBJDUMP]
                         [--windows] [--version X.Y.Z] [--faulty DIR]
                         [--emulator CMD ...]

CASE is one of the names in main()'s table.  --objdump reads the host's ELF
files (PE files are read with pefile).  --faulty names the folder of
the executables whose resources are wrong on purpose.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import pefile

from harness import (EMULATOR, PROGRAMS, RUN_GUARD, Failure, check,
                     once_more_if_wine_fails_to_start, verdict)

WINDOWS_IMPORTS = {"kernel32.dll"}
LICENSE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "LICENSE")


# --- format and imports ------------------------------------------------------

def objdump_headers(objdump, path):
    return subprocess.run([objdump, "-p", path], capture_output=True, text=True,
                          check=True).stdout


def pe_file(path):
    try:
        return pefile.PE(path)
    except pefile.PEFormatError as error:
        raise Failure(f"{path}: not a PE file: {error}")


def self_contained_problems(args, path):
    """Windows: a 64-bit console program importing KERNEL32.dll alone.  Host: a static executable, with no interpreter and no shared
    libraries."""
    if args.windows:
        pe = pe_file(path)
        problems = []
        if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
            problems.append("not a PE32+ executable")
        if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
            problems.append("not a console program")
        imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
        if imports != WINDOWS_IMPORTS:
            problems.append(f"imports {sorted(imports)}")
        return problems
    headers = objdump_headers(args.objdump, path)
    needed = re.findall(r"^\s+NEEDED\s+(\S+)", headers, re.M)
    problems = [f"needs the shared libraries {needed}"] if needed else []
    if re.search(r"^\s+INTERP\s", headers, re.M):
        problems.append("is dynamically linked")
    return problems


# --- hardening -------------------------------------------------------------

# PE DllCharacteristics that must be set: ASLR with 64-bit entropy, DEP,
# and Terminal Services awareness.
PE_DLL_FLAGS = ["HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"]


def pe_hardening_problems(path):
    pe = pe_file(path)
    problems = [f"no {name}" for name in PE_DLL_FLAGS
                if not getattr(pe.OPTIONAL_HEADER, f"IMAGE_DLLCHARACTERISTICS_{name}")]
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED or relocations.Size == 0:
        problems.append("its relocations are stripped")
    for section in pe.sections:
        if section.IMAGE_SCN_MEM_EXECUTE and section.IMAGE_SCN_MEM_WRITE:
            name = section.Name.rstrip(b"\0").decode("ascii", "replace")
            problems.append(f"section {name} is writable and executable")
    return problems


def elf_hardening_problems(objdump, path):
    headers = objdump_headers(objdump, path)
    segments = re.findall(r"^\s*(\w+) off .*\n\s+filesz .* flags (\S+)", headers, re.M)
    problems = [f"segment {kind} is writable and executable"
                for kind, flags in segments if "w" in flags and "x" in flags]
    stacks = [flags for kind, flags in segments if kind == "STACK"]
    if not segments:
        problems.append("no program headers found")
    elif not stacks or "x" in stacks[0]:
        problems.append("its stack is executable")
    return problems


def hardening_problems(args, path):
    """Windows: ASLR, DEP and Terminal Services flags, relocations kept, no
    section both writable and executable.  Host: a non-executable stack
    and no segment both writable and executable."""
    return pe_hardening_problems(path) if args.windows else elf_hardening_problems(args.objdump, path)


# --- resources ---------------------------------------------------------------

RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
VERSION_SIGNATURE = 0xFEEF04BD
STRING_TABLE, TRANSLATION = "040904B0", (0x0409, 1200)  # U.S. English, UTF-16


def resources(pe):
    """{(type, id, language): data} from the resource directory."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def version_numbers(most, least):
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def version_info(path):
    """The version resource as (fixed file version, fixed product version,
    {string name: text}, translations); raises Failure without one."""
    pe = pe_file(path)
    found = [key for key in resources(pe) if key[0] == RT_VERSION]
    check(len(found) == 1, f"{len(found)} version resources")
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    check(fixed and fixed[0].Signature == VERSION_SIGNATURE,
          "no VS_FIXEDFILEINFO in the version resource")
    fixed = fixed[0]
    strings, translations = {}, ()
    for info in (entry for group in getattr(pe, "FileInfo", []) for entry in group):
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                if table.LangID.decode().upper() == STRING_TABLE:
                    strings = {key.decode(): text.decode() for key, text in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                if b"Translation" in var.entry:
                    translations = tuple(int(word, 16) for word in var.entry[b"Translation"].split())
    check(strings, f"no string table {STRING_TABLE}")
    return (version_numbers(fixed.FileVersionMS, fixed.FileVersionLS),
            version_numbers(fixed.ProductVersionMS, fixed.ProductVersionLS), strings, translations)


def copyright_line():
    with open(LICENSE) as f:
        return next(line.strip() for line in f if line.startswith("Copyright "))


def version_problems(path, name, version):
    """The version resource against what it must say of the program `name`
    at the project's `version`."""
    try:
        file_version, product_version, strings, translations = version_info(path)
    except Failure as failure:
        return [str(failure)]
    fixed = f"{version}.0"
    copyright = copyright_line()
    expected = {
        "FileVersion": version, "ProductVersion": version,
        "InternalName": name, "OriginalFilename": name + ".exe",
        "ProductName": "console_programs",
        "LegalCopyright": copyright,
        "CompanyName": re.sub(r"^Copyright \(c\) [0-9, -]+ ", "", copyright),
    }
    problems = []
    if file_version != fixed:
        problems.append(f"FILEVERSION is {file_version}, expected {fixed}")
    if product_version != fixed:
        problems.append(f"PRODUCTVERSION is {product_version}, expected {fixed}")
    problems += [f"{key} is {strings.get(key)!r}, expected {text!r}"
                 for key, text in expected.items() if strings.get(key) != text]
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    if translations != TRANSLATION:
        problems.append(f"Translation is {translations}, expected {TRANSLATION}")
    return problems


ASM_V1, ASM_V3 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SUPPORTED_OS = {  # Id: Windows version
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}
# Every element the manifest holds, and nothing else may stand in it.
MANIFEST_ELEMENTS = {
    f"{{{ASM_V1}}}assembly",
    f"{{{ASM_V3}}}trustInfo", f"{{{ASM_V3}}}security", f"{{{ASM_V3}}}requestedPrivileges",
    f"{{{ASM_V3}}}requestedExecutionLevel",
    f"{{{COMPATIBILITY}}}compatibility", f"{{{COMPATIBILITY}}}application",
    f"{{{COMPATIBILITY}}}supportedOS",
}


def manifest_problems(path):
    found = {key: data for key, data in resources(pe_file(path)).items() if key[0] == RT_MANIFEST}
    if [key[:2] for key in found] != [(RT_MANIFEST, 1)]:
        return [f"manifest resources {sorted(found)}, expected one of id 1"]
    try:
        root = ElementTree.fromstring(next(iter(found.values())))
    except ElementTree.ParseError as error:
        return [f"the manifest is not well-formed XML: {error}"]
    problems = []
    if root.tag != f"{{{ASM_V1}}}assembly" or root.get("manifestVersion") != "1.0":
        problems.append(f"the manifest's root is {root.tag} {root.attrib}")
    tags = {element.tag for element in root.iter()}
    problems += [f"the manifest holds {tag}" for tag in sorted(tags - MANIFEST_ELEMENTS)]
    levels = [element.attrib for element in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
    if levels != [{"level": "asInvoker", "uiAccess": "false"}]:
        problems.append(f"requestedExecutionLevel is {levels}, expected asInvoker alone")
    ids = [element.get("Id") for element in root.iter(f"{{{COMPATIBILITY}}}supportedOS")]
    if sorted(ids) != sorted(SUPPORTED_OS):
        problems.append(f"supportedOS Ids are {ids}, expected those of Windows "
                        f"{', '.join(SUPPORTED_OS.values())}")
    return problems


@once_more_if_wine_fails_to_start
def run_with_actctx(command, path):
    """(exit status, stdout, the lines of Wine's activation-context log
    that concern the program at `path`).  Standard error is Wine's log
    here, so those lines stand for what the program itself wrote there."""
    env = dict(os.environ, WINEDEBUG="-all,+actctx")
    # Files, not pipes: helper processes may hold a pipe open.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                              timeout=RUN_GUARD).returncode
        out.seek(0)
        err.seek(0)
        written, log = out.read(), err.read().decode("utf-8", "replace").splitlines()
    # Wine names the executable by its Unix path on drive Z:, with each
    # backslash doubled in its log.
    windows_path = ("Z:" + os.path.abspath(path)).replace("/", "\\\\").lower()
    threads = {line.split(":", 1)[0] for line in log
               if "get_manifest_in_module" in line and windows_path in line.lower()}
    return code, written, [line for line in log if line.split(":", 1)[0] in threads]


def wine_manifest_problems(args, path):
    """Runs a program under Wine with its activation-context channel on:
    Wine, unlike Windows, runs a program whose manifest it cannot parse, and
    says so only there."""
    lines = run_with_actctx(args.emulator + [path], path)[2]
    if not lines:
        return ["Wine did not look for the program's manifest"]
    problems = [line for line in lines if "failed to parse manifest" in line
                or re.match(r"\w+:(err|fixme):actctx", line)]
    if not any("parse_manifest parsing manifest" in line for line in lines):
        problems.append("Wine did not parse the program's manifest")
    return problems


# --- cases -------------------------------------------------------------------

def each_program(args, problems_of):
    for program in PROGRAMS:
        path = os.path.join(args.bin, program + args.suffix)
        problems = problems_of(args, path)
        check(not problems, f"{program}: {'; '.join(problems)}")


def case_version_info(args):
    descriptions = {}
    for program in PROGRAMS:
        path = os.path.join(args.bin, program + ".exe")
        problems = version_problems(path, program, args.version)
        check(not problems, f"{program}: {'; '.join(problems)}")
        descriptions[program] = version_info(path)[2]["FileDescription"]
    check(len(set(descriptions.values())) == len(PROGRAMS),
          f"two programs share a FileDescription: {descriptions}")


def case_manifest_under_wine(args):
    path = os.path.join(args.bin, "arith_table.exe")
    problems = wine_manifest_problems(args, path)
    check(not problems, f"arith_table: {'; '.join(problems)}")


def case_faults_caught(args):
    """The resource checks on executables made wrong on purpose: one whose
    manifest lacks its closing tag, one built at another version."""
    unclosed = os.path.join(args.faulty, "unclosed_manifest.exe")
    problems = manifest_problems(unclosed)
    check(any("not well-formed" in problem for problem in problems),
          f"an unclosed manifest passes the manifest check: {problems}")
    if args.emulator:
        problems = wine_manifest_problems(args, unclosed)
        check(any("failed to parse manifest" in problem for problem in problems),
              f"an unclosed manifest passes under Wine: {problems}")

    other = os.path.join(args.faulty, "other_version.exe")
    problems = version_problems(other, "other_version", args.version)
    for field in ("FILEVERSION", "PRODUCTVERSION", "FileVersion", "ProductVersion"):
        check(any(problem.startswith(field + " ") for problem in problems),
              f"another version passes the {field} check: {problems}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--suffix", default="")
    parser.add_argument("--objdump")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--version")
    parser.add_argument("--faulty")
    parser.add_argument("--emulator", nargs="+")
    parser.add_argument("case")
    args = parser.parse_args()

    cases = {
        "executables.self_contained": lambda args: each_program(args, self_contained_problems),
        "executables.hardened": lambda args: each_program(args, hardening_problems),
        "executables.version_info": case_version_info,
        "executables.manifest": lambda args: each_program(args, lambda _, path: manifest_problems(path)),
        "executables.manifest_under_wine": case_manifest_under_wine,
        "executables.faults_caught": case_faults_caught,
    }
    if args.case not in cases:
        parser.error(f"unknown case {args.case}")
    EMULATOR[:] = args.emulator or []
    return verdict(args.case, lambda: cases[args.case](args))


if __name__ == "__main__":
    sys.exit(main())
