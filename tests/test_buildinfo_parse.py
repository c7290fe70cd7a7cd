"""Each field's rule of buildinfo.parse, in one table: a small valid
.buildinfo with one thing changed, and the BadInput line that it must
give, word for word (None: it is read).  Seconds, no build.
"""

import pytest

from release import buildinfo

ZIP = "console_programs-1.0.0-windows-x64.zip"
SUM = "1" * 64
LINES = [
    "Format: 1.0", "Source: console_programs", "Version: 1.0.0", f"Source-Commit: {'0' * 40}",
    "Checksums-Sha256:", f" {SUM} 10 {ZIP}", f" {'2' * 64} 20 console_programs-1.0.0.spdx.json",
    "Build-Origin: Debian GNU/Linux 12 (bookworm)", "Build-Architecture: amd64",
    "Installed-Build-Depends:", " cmake (= 3.25.1-1),", " g++ (= 4:12.2.0-3)",
    "Environment:", ' SOURCE_DATE_EPOCH="1700000000"',
]
TEXT = "\n".join(LINES) + "\n"


def changed(old, new):
    assert old in TEXT, old
    return TEXT.replace(old, new, 1)


def listed(field, count, line):
    """The record with `field`'s lines replaced by `count` made by `line(i)`."""
    start = LINES.index(field + ":") + 1
    end = next(i for i in range(start, len(LINES)) if not LINES[i].startswith(" "))
    lines = [f" {line(i)}" for i in range(count)]
    if field == "Installed-Build-Depends":
        lines = [text + "," for text in lines[:-1]] + lines[-1:]
    return "\n".join(LINES[:start] + lines + LINES[end:]) + "\n"


def checksum(i):
    return f"{SUM} 10 file{i}.zip"


def package(i):
    return f"package{i} (= 1.0)"


OVER = "it is larger than 1048576 bytes, which no .buildinfo is"


def sized(size):
    """The record padded to `size` bytes by blanks in its Build-Origin."""
    padding = size - len(TEXT.encode())
    return changed("Build-Origin: ", "Build-Origin: " + " " * padding)


# (what, the text (str, or bytes as written), the line expected)
CASES = [
    ("a release's record", TEXT, None),
    ("Format 2.0", changed("Format: 1.0", "Format: 2.0"), "line 1: Format has '2.0'"),
    ("an empty Format", changed("Format: 1.0", "Format:"), "Format is empty"),
    ("Source another", changed("Source: console_programs", "Source: other"),
     "line 2: Source has 'other'"),
    ("Version with a blank", changed("Version: 1.0.0", "Version: 1.0 0"),
     "line 3: Version has '1.0 0'"),
    ("Version of 65 characters", changed("Version: 1.0.0", "Version: 1" + "0" * 64),
     "line 3: Version has '1" + "0" * 59 + "...'"),
    ("Version of 64 characters", changed("Version: 1.0.0", "Version: 1" + "0" * 63), None),
    ("Source-Commit in upper case", changed("0" * 40, "A" * 40),
     f"line 4: Source-Commit has '{'A' * 40}'"),
    ("Source-Commit of 39 digits", changed("0" * 40, "0" * 39),
     f"line 4: Source-Commit has '{'0' * 39}'"),
    ("Source-Commit on two lines", changed("0" * 40, "0" * 40 + "\n " + "0" * 40),
     "Source-Commit has 2 lines, more than the 1 that a .buildinfo has"),
    ("a checksum of 4 digits", changed(f" {SUM} 10 {ZIP}", " 1234 10 a.zip"),
     "line 6: Checksums-Sha256 has '1234 10 a.zip'"),
    ("a size of 13 digits", changed(f" {SUM} 10 {ZIP}", f" {'f' * 64} {'9' * 13} a"),
     f"line 6: Checksums-Sha256 has '{'f' * 60}...'"),
    ("a file named ../x", changed(f"10 {ZIP}", "10 ../x"), "Checksums-Sha256 names the file '../x'"),
    ("a file named .x", changed(f"10 {ZIP}", "10 .x"), "Checksums-Sha256 names the file '.x'"),
    ("a file's name of 201 characters", changed(f"10 {ZIP}", "10 " + "a" * 201),
     f"Checksums-Sha256 names the file '{'a' * 60}...'"),
    ("a file's name of 200 characters", changed(f"10 {ZIP}", "10 " + "a" * 200), None),
    ("a file listed twice", changed("console_programs-1.0.0.spdx.json", ZIP),
     f"Checksums-Sha256 lists {ZIP} twice"),
    ("no file listed", changed(f" {SUM} 10 {ZIP}\n {'2' * 64} 20 console_programs-1.0.0.spdx.json\n",
                               ""), "Checksums-Sha256 lists no file"),
    ("64 files", listed("Checksums-Sha256", 64, checksum), None),
    ("65 files", listed("Checksums-Sha256", 65, checksum),
     "Checksums-Sha256 has 65 lines, more than the 64 that a .buildinfo has"),
    ("a package in upper case", changed("cmake (=", "CMake (="),
     "line 11: Installed-Build-Depends has 'CMake (= 3.25.1-1),'"),
    ("a version with a blank", changed("3.25.1-1", "3.25 1"),
     "line 11: Installed-Build-Depends has 'cmake (= 3.25 1),'"),
    ("a version after >=", changed("cmake (=", "cmake (>="),
     "line 11: Installed-Build-Depends has 'cmake (>= 3.25.1-1),'"),
    ("a package without its comma", changed("3.25.1-1),", "3.25.1-1)"),
     "line 11: Installed-Build-Depends has 'cmake (= 3.25.1-1)'"),
    ("a package twice", changed("g++ (= 4:12.2.0-3)", "cmake (= 4:12.2.0-3)"),
     "Installed-Build-Depends lists 'cmake' twice, or too long"),
    ("300 packages", listed("Installed-Build-Depends", 300, package), None),
    ("301 packages", listed("Installed-Build-Depends", 301, package),
     "Installed-Build-Depends has 301 lines, more than the 300 that a .buildinfo has"),
    ("Environment unquoted", changed('"1700000000"', "1700000000"),
     "line 14: Environment has 'SOURCE_DATE_EPOCH=1700000000'"),
    ("a variable twice", changed(' SOURCE_DATE_EPOCH="1700000000"',
                                 ' SOURCE_DATE_EPOCH="1700000000"\n SOURCE_DATE_EPOCH="1"'),
     "Environment sets SOURCE_DATE_EPOCH twice"),
    ("no SOURCE_DATE_EPOCH", changed('SOURCE_DATE_EPOCH="1700000000"', 'LANG="C"'),
     "SOURCE_DATE_EPOCH is '', not a time in seconds since 1970"),
    ("SOURCE_DATE_EPOCH negative", changed('"1700000000"', '"-1"'),
     "SOURCE_DATE_EPOCH is '-1', not a time in seconds since 1970"),
    ("SOURCE_DATE_EPOCH 0", changed('"1700000000"', '"0"'), None),
    ("SOURCE_DATE_EPOCH at 9999-12-31T23:59:59Z", changed('"1700000000"', '"253402300799"'), None),
    ("SOURCE_DATE_EPOCH a second later", changed('"1700000000"', '"253402300800"'),
     "SOURCE_DATE_EPOCH is '253402300800', not a time in seconds since 1970"),
    ("Format twice", changed("Source:", "Format: 1.0\nSource:"),
     "line 2: the field Format appears twice"),
    ("an unknown field", changed("Build-Origin:", "Build-Date: today\nBuild-Origin:"),
     "line 8: 'Build-Date' is not a field of a .buildinfo"),
    ("a line of neither kind", changed("Build-Origin:", "garbage\nBuild-Origin:"),
     "line 8 is neither a field nor a continuation: 'garbage'"),
    ("cut before Environment", TEXT[:TEXT.index("Environment:")], "no Environment field: cut short?"),
    ("cut before Installed-Build-Depends", TEXT[:TEXT.index("Installed-Build-Depends:")],
     "no Installed-Build-Depends, Environment fields: cut short?"),
    ("cut in its last line", TEXT[:-1], "it does not end with a line feed: cut short?"),
    ("not UTF-8", changed("amd64", "amd64\udcff").encode("utf-8", "surrogateescape"),
     "it is not UTF-8 text"),
    ("1 MiB", sized(1 << 20), None),
    ("1 MiB and a byte", sized((1 << 20) + 1), OVER),
]


@pytest.mark.parametrize("text, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_buildinfo_reads_or_gives_its_line(tmp_path, text, expected):
    path = tmp_path / "console_programs-1.0.0.buildinfo"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    try:
        buildinfo.parse(str(path))
        problem = None
    except buildinfo.BadInput as error:
        problem = str(error)
    assert problem == expected
