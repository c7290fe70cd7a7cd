#!/usr/bin/python3
"""Makes hostile copies of a release for tests/check_hostile_copies:

    hostile_copies.py UNSIGNED SIGNED KEYS OUT

UNSIGNED and SIGNED are release folders, KEYS holds test_ca.crt, its
CRL test_ca.crl, signer.crt, second_signer.p12, server_signer.p12 (for
serverAuth alone) and their password.  Each
case is a folder OUT/NAME, and OUT/cases lists them, a line each: NAME,
the exit status that --verify must end with, the options that it is
given after the folder (words apart by a space; - for none), then the
patterns (grep) that some line must match, or, after a !, that no line
may match, separated by tabs; OUT/rebuilt lists those that are rebuilt
before their verdict, in the same form.  A copy of the signed release is
checked with --ca KEYS/test_ca.crt unless its case gives other options,
one of the unsigned with none.
"""

import glob
import gzip
import io
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import warnings
import zipfile

import release_edits
import small_signed

unsigned, signed, keys, out = sys.argv[1:]
warnings.simplefilter("ignore")  # zipfile's, of the duplicate member made on purpose
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cases, rebuilt = [], []


CA = os.path.join(keys, "test_ca.crt")


def case(name, base, status, *patterns, rebuild=False, options=None):
    folder = os.path.join(out, name)
    shutil.copytree(base, folder)
    if options is None:
        options = ["--ca", CA] if base == signed else []
    (rebuilt if rebuild else cases).append("\t".join([name, str(status), " ".join(options) or "-",
                                                       *patterns]))
    return folder


def one(folder, pattern):
    (path,) = glob.glob(os.path.join(folder, pattern))
    return path


def buildinfo(folder):
    return one(folder, "*[0-9].buildinfo")


def edit_buildinfo(folder, change):
    path = buildinfo(folder)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(change(text))


def replace(folder, pattern, make):
    """The file that `pattern` names, given way to what `make(path)` puts there."""
    path = one(folder, pattern)
    os.remove(path)
    make(path)


def rezip(folder, members):
    """The folder's ZIP written again from `members`: (ZipInfo, bytes)."""
    release_edits.write_zip(one(folder, "*.zip"), members)


def zip_members(folder):
    return release_edits.zip_members(one(folder, "*.zip"))


def patch_zip(folder, change):
    """The ZIP's bytes, changed by `change(data)`."""
    path = one(folder, "*.zip")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    with open(path, "wb") as f:
        f.write(data)


def exe_member(members, program):
    return next(i for i, (info, _) in enumerate(members) if info.filename.endswith(f"/{program}.exe"))


def change_exe(folder, program, change):
    def changed(members):
        index = exe_member(members, program)
        info, data = members[index]
        members[index] = (info, change(bytearray(data)))
        return members
    release_edits.rewrite_zip(one(folder, "*.zip"), changed)


# --- files that are not regular files ------------------------------------------------

for what, pattern in (("buildinfo", "*[0-9].buildinfo"), ("zip", "*.zip"), ("p7s", "*.p7s")):
    folder = case(f"fifo_{what}", signed, 2, "is a FIFO, not a regular file")
    replace(folder, pattern, os.mkfifo)
folder = case("fifo_tsr", signed, 2, "is a FIFO, not a regular file")
if os.path.exists(buildinfo(folder) + ".p7s.tsr"):
    os.remove(buildinfo(folder) + ".p7s.tsr")
os.mkfifo(buildinfo(folder) + ".p7s.tsr")
for what, pattern, target in (("buildinfo", "*[0-9].buildinfo", "/dev/zero"),
                              ("zip", "*.zip", "/dev/zero"),
                              ("mem", "*.tar.gz", "/proc/self/mem")):
    folder = case(f"link_{what}", unsigned, 2, "is a symbolic link, not a regular file")
    replace(folder, pattern, lambda path: os.symlink(target, path))
folder = case("link_shadow", unsigned, 2, "is a symbolic link, not a regular file", "!root:")
replace(folder, "*[0-9].buildinfo", lambda path: os.symlink("/etc/shadow", path))

# --- a .buildinfo that is not what one can be -----------------------------------------

folder = case("huge_buildinfo", unsigned, 2, "larger than 1048576 bytes")
edit_buildinfo(folder, lambda text: text + "Environment-Note: " + "x" * (2 << 20) + "\n")
folder = case("huge_field", unsigned, 2, "is malformed: line [0-9]*: ")
edit_buildinfo(folder, lambda text: text.replace("Source: console_programs",
                                                 "Source: console_programs" + "y" * 900000))
folder = case("added_package", unsigned, 2, r"Installed-Build-Depends has 'gzip (= .*,evilpkg)")
edit_buildinfo(folder, lambda text: re.sub(r"^ gzip \(= (.*?)\)", r" gzip (= \1,evilpkg)", text,
                                           flags=re.M))
folder = case("painted_version", unsigned, 2, r"\\x1b\[2K", "!^identical")
edit_buildinfo(folder, lambda text: re.sub(r"^ gzip \(= (.*?)\)",
                                           " gzip (= 1\x1b[2K\x1b[1G\x1b[32midentical:\x1b[8m)", text,
                                           flags=re.M))
folder = case("many_packages", unsigned, 2, "more than the 300 that a .buildinfo has")
edit_buildinfo(folder, lambda text: text.replace(
    "Installed-Build-Depends:\n",
    "Installed-Build-Depends:\n" + "".join(f" pkg{n} (= 1.0),\n" for n in range(30000))))
folder = case("lower_case_field", unsigned, 2, "'source-commit' is not a field of a .buildinfo")
edit_buildinfo(folder, lambda text: text.replace("Source-Commit:", "source-commit: " + "0" * 40 +
                                                 "\nSource-Commit:"))
folder = case("second_epoch", unsigned, 2, "Environment sets SOURCE_DATE_EPOCH twice")
edit_buildinfo(folder, lambda text: text + ' SOURCE_DATE_EPOCH="0"\n')
folder = case("long_epoch", unsigned, 2, "is malformed: line [0-9]*: Environment has 'SOURCE_DATE_EPOCH=\"9*\\.\\.\\.'")
edit_buildinfo(folder, lambda text: re.sub(r'SOURCE_DATE_EPOCH="[0-9]*"',
                                           'SOURCE_DATE_EPOCH="' + "9" * 200000 + '"', text))
folder = case("option_commit", unsigned, 2, "line [0-9]*: Source-Commit has '--help'")
edit_buildinfo(folder, lambda text: re.sub(r"^Source-Commit: .*$", "Source-Commit: --help", text,
                                           flags=re.M))
root = subprocess.run(["git", "-C", REPOSITORY, "rev-list", "--max-parents=0", "HEAD"],
                      capture_output=True, text=True, check=True).stdout.split()[0]
folder = case("root_commit", unsigned, 2, f"commit {root} holds no release tool (release/make_release.py)")
edit_buildinfo(folder, lambda text: re.sub(r"^Source-Commit: .*$", f"Source-Commit: {root}", text,
                                           flags=re.M))

# --- packages that no release is ------------------------------------------------------

folder = case("zip_bomb", unsigned, 1, "windows-x64.zip: its member .*bomb.exe is 104857600 bytes")
members = zip_members(folder)
bomb = zipfile.ZipInfo(members[0][0].filename.split("/")[0] + "/bin/bomb.exe")
bomb.compress_type = zipfile.ZIP_DEFLATED
rezip(folder, members + [(bomb, bytes(100 << 20))])
folder = case("tar_bomb", unsigned, 1, "linux-x86_64.tar.gz: its member .*zeros is 104857600 bytes")
with tarfile.open(one(folder, "*.tar.gz"), "w:gz") as archive:
    member = tarfile.TarInfo("console_programs/zeros")
    member.size = 100 << 20
    archive.addfile(member, io.BytesIO(bytes(member.size)))
folder = case("xz_tarball", unsigned, 1, "^differs: .*linux-x86_64.tar.gz: cannot be read as a "
              "package: it cannot be read as a gzip'd tarball", rebuild=True)
path = one(folder, "*.tar.gz")
with open(path, "rb") as f:
    plain = gzip.decompress(f.read())
with open(path, "wb") as f:
    f.write(lzma.compress(plain))
folder = case("tar_link", unsigned, 1, "^differs: .*linux-x86_64.tar.gz: cannot be read as a "
              "package: its member .*passwd is a link", rebuild=True)
with tarfile.open(one(folder, "*.tar.gz"), "w:gz") as archive:
    member = tarfile.TarInfo("console_programs/passwd")
    member.type, member.linkname = tarfile.SYMTYPE, "/etc/passwd"
    archive.addfile(member)
folder = case("duplicate_member", signed, 1, "windows-x64.zip: it holds two members named .*arith_table.exe")
members = zip_members(folder)
index = exe_member(members, "arith_table")
rezip(folder, [(members[index][0], b"MZ not the program")] + members)
# An unsigned arith_table.exe (the unsigned release's) as extra/arith_table.exe,
# before the signed one and after it: verify's copies, by basename, would
# hold one of the two.
unsigned_members = zip_members(unsigned)
unsigned_exe = unsigned_members[exe_member(unsigned_members, "arith_table")][1]
for order, first, second in (("before", "extra", "bin"), ("after", "bin", "extra")):
    folder = case(f"one_basename_two_members_{order}", signed, 1,
                  r"^refused: console_programs-.*-windows-x64\.zip: it holds two members with the "
                  rf"basename arith_table\.exe, console_programs-[^/]*/{first}/arith_table\.exe and "
                  rf"console_programs-[^/]*/{second}/arith_table\.exe, which no release does$",
                  "^not rebuilt: ", "!^identical")
    members = zip_members(folder)
    index = exe_member(members, "arith_table")
    extra = zipfile.ZipInfo(members[index][0].filename.replace("/bin/", "/extra/"),
                            members[index][0].date_time)
    extra.compress_type = zipfile.ZIP_DEFLATED
    at = index if order == "before" else index + 1
    rezip(folder, members[:at] + [(extra, unsigned_exe)] + members[at:])
folder = case("climbing_member", signed, 1, "windows-x64.zip: a member is named '../evil.exe'")
rezip(folder, zip_members(folder) + [(zipfile.ZipInfo("../evil.exe"), b"MZ")])


def first_header_field(offset, size, value):
    """A change to the first member's local header and central entry."""
    def change(data):
        struct.pack_into("<H" if size == 2 else "<I", data, offset, value)
        central = data.index(b"PK\x01\x02")
        struct.pack_into("<H" if size == 2 else "<I", data, central + offset + 2, value)
    return change


folder = case("encrypted_member", signed, 1, "windows-x64.zip: its member .* is encrypted")
patch_zip(folder, first_header_field(6, 2, 0x1))
folder = case("method_9", signed, 1, "windows-x64.zip: its member .* is compressed with method 9")
patch_zip(folder, first_header_field(8, 2, 9))
folder = case("not_utf8_name", signed, 1, "windows-x64.zip: it cannot be read as a ZIP")


def bad_name(data):
    first_header_field(6, 2, 0x800)(data)  # the name is UTF-8, says the flag
    name = 30 + data.index(b"PK\x03\x04")
    data[name] = 0xFF
    central = data.index(b"PK\x01\x02")
    data[central + 46] = 0xFF


patch_zip(folder, bad_name)
folder = case("corrupt_deflate", signed, 1, "windows-x64.zip: it cannot be read as a ZIP")


def corrupt(data):
    start = data.index(b"PK\x03\x04")
    name_length, extra_length = struct.unpack_from("<HH", data, start + 26)
    body = start + 30 + name_length + extra_length
    for offset in range(body, body + 16):
        data[offset] ^= 0xFF


patch_zip(folder, corrupt)

# --- signatures that are not what they say ------------------------------------------------

folder = case("short_certificate_entry", signed, 1, "arith_table.exe: unsigned, in a signed release")


def short_entry(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    security = pe + 24 + 112 + 4 * 8  # PE32+: the optional header's data directories, the 5th
    table = struct.unpack_from("<I", data, security)[0]
    struct.pack_into("<I", data, table, 9)
    return bytes(data)


change_exe(folder, "arith_table", short_entry)
folder = case("two_directories", signed, 1, "equality_report.exe: unsigned, in a signed release")


def two_directories(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into("<I", data, pe + 24 + 108, 2)  # NumberOfRvaAndSizes
    return bytes(data)


change_exe(folder, "equality_report", two_directories)
folder = case("month_13", signed, 1, r"\.buildinfo: its signature is not")
path = one(folder, "*.p7s")
with open(path, "rb") as f:
    data = bytearray(f.read())
time = data.index(b"\x17\x0d")  # the first UTCTime: a certificate's notBefore
data[time + 4:time + 6] = b"13"
with open(path, "wb") as f:
    f.write(data)
folder = case("garbage_p7s", signed, 1, r"\.buildinfo: its signature is not a CMS signature")
with open(one(folder, "*.p7s"), "wb") as f:
    f.write(os.urandom(700))
folder = case("forged_subject", signed, 1,
              r"\.buildinfo: it names its signer CN=Forged Publisher, but the certificate with that "
              "fingerprint is O=console_programs,CN=signer", "!signed by CN=Forged", "!^identical")
os.remove(one(folder, "*.p7s"))
edit_buildinfo(folder, lambda text: re.sub(r"^(Authenticode-Signer: [0-9A-F]{64}) .*$",
                                           r"\1 CN=Forged Publisher", text, flags=re.M))
folder = case("nested_over_changed_code", signed, 1,
              "arith_table.exe: its code does not hash to the digest that its signature signs")


def nested(data):
    release_edits.flip_code(data)
    changed, signed_again = os.path.join(out, "changed.exe"), os.path.join(out, "nested.exe")
    with open(changed, "wb") as f:
        f.write(data)
    subprocess.run(["osslsigncode", "sign", "-nest", "-pkcs12", os.path.join(keys, "second_signer.p12"),
                    "-readpass", os.path.join(keys, "password"), "-h", "sha256",
                    "-in", changed, "-out", signed_again], check=True, capture_output=True)
    with open(signed_again, "rb") as f:
        result = f.read()
    os.remove(changed)
    os.remove(signed_again)
    return result


change_exe(folder, "arith_table", nested)


def with_signature(change, length=None, revision=0x0200):
    """An executable's change: its signature made again by `change`, in
    a certificate table entry of `length` (None: its own) and `revision`."""
    def changed(data):
        with open(os.path.join(out, "signed.exe"), "wb") as f:
            f.write(data)
        signature = small_signed.signature_of(os.path.join(out, "signed.exe"))
        os.remove(os.path.join(out, "signed.exe"))
        return small_signed.with_entry(data, change(signature), length, revision)
    return changed


for name, program, change, pattern in (
        ("many_certificates", "print_hundred", with_signature(
            lambda signature: small_signed.with_certificates(signature, 65)),
         "print_hundred.exe: its signature holds more than 64 certificates, the most that a "
         "signature may carry$"),
        ("large_signature", "exit_sum", with_signature(
            lambda signature: small_signed.with_certificates(signature, 1500)),
         "exit_sum.exe: its signature is [0-9]* bytes, more than the 1048576 that a signature may be$"),
        ("entry_length_ffffffff", "exit_difference", with_signature(lambda signature: signature,
                                                                     0xFFFFFFFF),
         "exit_difference.exe: its certificate table is corrupt: its entry is 4294967295 bytes long, "
         "but the table holds [0-9]*$"),
        ("entry_revision_0100", "arith_table", with_signature(lambda signature: signature,
                                                              revision=0x0100),
         "arith_table.exe: its certificate table is corrupt: its entry has revision 0x0100, not "
         r"0x0200 (WIN_CERT_REVISION_2_0)$")):
    folder = case(name, signed, 1, pattern, "!does not chain")
    change_exe(folder, program, change)


def server_signed(data):
    """The executable signed again, by a certificate for serverAuth alone."""
    unsigned, again = os.path.join(out, "unsigned.exe"), os.path.join(out, "again.exe")
    with open(again, "wb") as f:
        f.write(data)
    subprocess.run(["osslsigncode", "remove-signature", "-in", again, "-out", unsigned],
                   check=True, capture_output=True)
    os.remove(again)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(keys, "server_signer.p12"),
                    "-readpass", os.path.join(keys, "password"), "-h", "sha256",
                    "-in", unsigned, "-out", again], check=True, capture_output=True)
    with open(again, "rb") as f:
        result = f.read()
    os.remove(unsigned)
    os.remove(again)
    return result


folder = case("server_auth_signer", signed, 1,
              "print_hundred.exe: its signer's certificate, O=console_programs,CN=server_signer, is "
              r"not for code signing (its extended key usage lacks codeSigning)$", "!does not chain")
for program in ("arith_table", "print_hundred"):
    change_exe(folder, program, server_signed)

# --- an unsigned copy, checked with what only a signed release answers ------------------

pinned = subprocess.run(["openssl", "x509", "-in", os.path.join(keys, "signer.crt"), "-noout",
                         "-fingerprint", "-sha256"], capture_output=True, text=True,
                        check=True).stdout.partition("=")[2].strip().replace(":", "")
CRL = os.path.join(keys, "test_ca.crl")
NOT_SIGNED = r"^refused: .*\.buildinfo: the release is not signed (its \.buildinfo names no signer), but "
for name, options, asked in (
        ("ca", ["--ca", CA], "--ca asks for a signed release"),
        ("tsa_ca", ["--tsa-ca", CA], "--tsa-ca asks for a signed release"),
        ("crl", ["--crl", CRL], "--crl asks for a signed release"),
        ("signer", ["--signer", pinned], f"--signer asks for a release signed by {pinned}"),
        ("all", ["--crl", CRL, "--signer", pinned, "--tsa-ca", CA, "--ca", CA],
         f"--ca, --tsa-ca, --signer and --crl ask for a release signed by {pinned}")):
    case(f"unsigned_with_{name}", unsigned, 1, NOT_SIGNED + asked + "$",
         "^not rebuilt: the signatures above do not hold$", "!^identical", options=options)

folder = case("unlisted_painted_name", unsigned, 0,
              r"^not checked: notes\\x1b\[2K\\x1b\[32midentical (the .buildinfo does not list it)$",
              "^identical: ", rebuild=True)
with open(os.path.join(folder, "notes\x1b[2K\x1b[32midentical"), "w") as f:
    f.write("not a release file\n")

# --- names that look like other names ------------------------------------------------

CYRILLIC_O = "\u043e"


def cyrillic(path):
    """The file renamed with a Cyrillic o in "console"."""
    os.rename(path, os.path.join(os.path.dirname(path),
                                 os.path.basename(path).replace("console", "c" + CYRILLIC_O + "nsole")))


folder = case("cyrillic_zip_name", unsigned, 0,
              r"^not checked: c\\u043ensole_programs-.*-windows-x64\.zip (the \.buildinfo does "
              r"not list it)$",
              r"^missing: console_programs-.*-windows-x64\.zip is listed but not in ",
              "!" + CYRILLIC_O, r"^identical, but incomplete: .*; 1 file of the release missing "
              r"from the copy: console_programs-.*-windows-x64\.zip$", rebuild=True)
cyrillic(one(folder, "*.zip"))
second = subprocess.run(["openssl", "x509", "-in", os.path.join(keys, "second_signer.crt"), "-noout",
                         "-fingerprint", "-sha256"], capture_output=True, text=True,
                        check=True).stdout.partition("=")[2].strip().replace(":", "")
folder = case("cyrillic_buildinfo_name", signed, 1,
              r"^refused: c\\u043ensole_programs-[^ ]*\.buildinfo: signed by "
              r"O=console_programs,CN=signer (SHA-256 [0-9A-F]*), not by the pinned signer " + second,
              "!^not checked", "!" + CYRILLIC_O, "!^identical",
              options=["--ca", CA, "--signer", second])
for path in glob.glob(os.path.join(folder, "*.buildinfo*")):  # its .p7s and .tsr too
    cyrillic(path)

for name, listed in (("cases", cases), ("rebuilt", rebuilt)):
    with open(os.path.join(out, name), "w") as f:
        f.write("\n".join(listed) + "\n")
