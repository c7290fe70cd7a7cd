"""What `release --verify` prints of the copy's names and of the texts
beside them, in tables, in a second, with no build:

- a name from the copy (a file, an archive member, a value quoted from
  the .buildinfo) keeps printable ASCII, and every other character is
  escaped (untrusted.escaped_name), so that a name that only looks like
  another prints differently from it;
- a certificate's subject, or any other text, keeps its letters, of any
  script, but a character that does not print as itself (a control, a
  bidi control, an invisible or combining character) is escaped
  (untrusted.safe);
- a ZIP with two executables of one basename, which would be one file
  in verify's copies of them, is refused, naming both.
"""

import os
import zipfile

import pytest

from release import buildinfo
from release import untrusted
from release.untrusted import escaped_name, safe

ZIP = "console_programs-1.0.0-windows-x64.zip"
CYRILLIC_ZIP = "c\u043ensole_programs-1.0.0-windows-x64.zip"
JAPANESE = "C=JP,ST=東京都,L=千代田区丸の内二丁目,O=株式会社サンプル電子工業研究所,CN=サンプル電子工業株式会社 署名用"

# (what, the name, how it is printed)
NAMES = [
    ("a release's ZIP", ZIP, ZIP),
    ("a release's .buildinfo", "console_programs-1.0.0.buildinfo", "console_programs-1.0.0.buildinfo"),
    ("a member's path", "console_programs-1.0.0-windows-x64/bin/arith_table.exe",
     "console_programs-1.0.0-windows-x64/bin/arith_table.exe"),
    ("every printable ASCII character but the backslash", "".join(map(chr, range(0x21, 0x7F))).replace("\\", ""),
     "".join(map(chr, range(0x21, 0x7F))).replace("\\", "")),
    ("spaces within a name", "release (copy 1).zip", "release (copy 1).zip"),
    ("the ZIP with a Cyrillic o", CYRILLIC_ZIP, "c\\u043ensole_programs-1.0.0-windows-x64.zip"),
    ("a Cyrillic a, e and p", "\u0430rith_t\u0430ble.\u0435x\u0435 \u0440", "\\u0430rith_t\\u0430ble.\\u0435x\\u0435 \\u0440"),
    ("a Greek omicron", "c\u03bfnsole", "c\\u03bfnsole"),
    ("a Latin letter with an accent", "caf\u00e9.zip", "caf\\xe9.zip"),
    ("the Hangul filler U+3164", "a\u3164.zip", "a\\u3164.zip"),
    ("the Hangul choseong filler U+115F", "a\u115f.zip", "a\\u115f.zip"),
    ("the halfwidth Hangul filler U+FFA0", "a\uffa0.zip", "a\\uffa0.zip"),
    ("the braille blank U+2800", "a\u2800.zip", "a\\u2800.zip"),
    ("the combining long stroke U+0336", "zi\u0336p", "zi\\u0336p"),
    ("a bidi override U+202E", "evil\u202epiz.exe", "evil\\u202epiz.exe"),
    ("a bidi isolate U+2066", "a\u2066b", "a\\u2066b"),
    ("the zero-width space U+200B", "con\u200bsole.zip", "con\\u200bsole.zip"),
    ("the zero-width joiner U+200D and the BOM", "a\u200d\ufeffb", "a\\u200d\\ufeffb"),
    ("the no-break space U+00A0", "a\u00a0b", "a\\xa0b"),
    ("the ideographic space U+3000", "a\u3000b", "a\\u3000b"),
    ("C0 controls: ESC, NUL, tab, line feed", "a\x1b[2K\x00\t\nb", "a\\x1b[2K\\x00\\t\\nb"),
    ("DEL", "a\x7fb", "a\\x7fb"),
    ("C1 controls: NEL and CSI", "a\x85\x9b2Jb", "a\\x85\\x9b2Jb"),
    ("a character past the BMP", "a\U0001f600b", "a\\U0001f600b"),
    ("a tag character", "a\U000e0041b", "a\\U000e0041b"),
    ("a byte that is not UTF-8 (os.listdir's surrogate escape)", "a\udcffb", "a\\udcffb"),
    ("a backslash, doubled", "c\\u043ensole", "c\\\\u043ensole"),
    ("a space that begins or ends a name", " " + ZIP + " ", "\\x20" + ZIP + "\\x20"),
    ("a name cut short", "a" * 400, "a" * 300 + "..."),
    ("a name cut short before an escape, not in it", "a" * 297 + "\u043e", "a" * 297 + "..."),
]

# (what, the text, how it is printed)
TEXTS = [
    ("an ASCII subject", "O=console_programs,CN=signer", "O=console_programs,CN=signer"),
    ("RFC 2253's escapes in a subject", "CN=a\\,b\\E6", "CN=a\\,b\\E6"),
    ("a Japanese company's subject", JAPANESE, JAPANESE),
    ("a Cyrillic subject", "O=\u041e\u041e\u041e \u0420\u043e\u043c\u0430\u0448\u043a\u0430",
     "O=\u041e\u041e\u041e \u0420\u043e\u043c\u0430\u0448\u043a\u0430"),
    ("a Latin subject with accents", "O=Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "O=Soci\u00e9t\u00e9 G\u00e9n\u00e9rale"),
    ("a Japanese subject with a bidi override", "O=株式会社\u202eサンプル", "O=株式会社\\u202eサンプル"),
    ("a Japanese subject with a combining mark", "CN=サンフ\u309a ル", "CN=サンフ\\u309a ル"),
    ("a subject with the combining long stroke", "CN=sig\u0336ner", "CN=sig\\u0336ner"),
    ("a subject with a zero-width space and a word joiner", "CN=sig\u200bn\u2060er", "CN=sig\\u200bn\\u2060er"),
    ("a subject with Hangul fillers and the braille blank", "CN=a\u3164\u115f\uffa0\u2800",
     "CN=a\\u3164\\u115f\\uffa0\\u2800"),
    ("a subject with the ideographic space", "CN=署名\u3000用", "CN=署名\\u3000用"),
    ("a subject that paints the terminal", "CN=a\x1b[2K\x9b1m", "CN=a\\x1b[2K\\x9b1m"),
    ("a private-use and an unassigned character", "CN=\ue000\U000effff", "CN=\\ue000\\U000effff"),
    ("a text cut short", "x" * 400, "x" * 300 + "..."),
]



def what(case):
    return case[0]


@pytest.mark.parametrize("name, expected", [case[1:] for case in NAMES], ids=map(what, NAMES))
def test_a_name_is_printed_as(name, expected):
    assert escaped_name(name) == expected


@pytest.mark.parametrize("name", [case[1] for case in NAMES], ids=map(what, NAMES))
def test_a_name_is_printable_ascii_that_a_line_keeps(name):
    shown = escaped_name(name, None)
    assert [c for c in shown if not " " <= c <= "~"] == []
    assert safe(shown, None) == shown


def test_every_name_of_the_table_is_printed_apart_from_every_other():
    shown = [escaped_name(name, None) for _, name, _ in NAMES]
    assert len(set(shown)) == len({name for _, name, _ in NAMES})


def test_the_zip_with_a_cyrillic_o_is_printed_apart_from_the_genuine_one():
    assert escaped_name(CYRILLIC_ZIP) != escaped_name(ZIP)


@pytest.mark.parametrize("text, expected", [case[1:] for case in TEXTS], ids=map(what, TEXTS))
def test_a_text_is_printed_as(text, expected):
    assert safe(text) == expected


def record(version):
    return "".join([
        "Format: 1.0\n", "Source: console_programs\n", f"Version: {version}\n",
        f"Source-Commit: {'0' * 40}\n",
        "Checksums-Sha256:\n", f" {'1' * 64} 10 {ZIP}\n",
        "Build-Origin: Debian GNU/Linux 12 (bookworm)\n", "Build-Architecture: amd64\n",
        "Installed-Build-Depends:\n", " cmake (= 3.25.1-1)\n",
        "Environment:\n", ' SOURCE_DATE_EPOCH="1700000000"\n',
    ])


# (what, the Version field, the problem)
VERSIONS = [
    ("a version", "1.0.0", None),
    ("a version with a Cyrillic o", "1.0.\u043e", "line 3: Version has '1.0.\\u043e'"),
    ("a version that paints the terminal", "1\x1b[2K", "line 3: Version has '1\\x1b[2K'"),
    ("a version with a bidi override", "1.0\u202e", "line 3: Version has '1.0\\u202e'"),
]


@pytest.mark.parametrize("version, expected", [case[1:] for case in VERSIONS], ids=map(what, VERSIONS))
def test_a_buildinfo_quotes_its_version(tmp_path, version, expected):
    path = tmp_path / "console_programs-1.0.0.buildinfo"
    path.write_text(record(version))
    try:
        buildinfo.parse(str(path))
        problem = None
    except buildinfo.BadInput as error:
        problem = str(error)
    assert problem == expected


PREFIX = "console_programs-1.0.0-windows-x64/"
BIN = PREFIX + "bin/arith_table.exe"
EXTRA = PREFIX + "extra/arith_table.exe"
# (what, the members, the problem, the files that verify's copies hold)
ZIPS = [
    ("a release's executables", [BIN, PREFIX + "bin/exit_sum.exe", PREFIX + "LICENSE"], None,
     ["arith_table.exe", "exit_sum.exe"]),
    ("an unsigned executable of one basename before the signed one", [EXTRA, BIN],
     f"it holds two members with the basename arith_table.exe, {EXTRA} and {BIN}, which no "
     "release does", []),
    ("an unsigned executable of one basename after the signed one", [BIN, EXTRA],
     f"it holds two members with the basename arith_table.exe, {BIN} and {EXTRA}, which no "
     "release does", []),
    ("two of one basename, a Cyrillic one among them",
     [PREFIX + "bin/\u0430rith_table.exe", PREFIX + "x/\u0430rith_table.exe"],
     f"it holds two members with the basename \\u0430rith_table.exe, {PREFIX}bin/\\u0430rith_table.exe "
     f"and {PREFIX}x/\\u0430rith_table.exe, which no release does", []),
    ("two names that differ in case", [BIN, PREFIX + "extra/Arith_table.exe"], None,
     ["Arith_table.exe", "arith_table.exe"]),
]


@pytest.mark.parametrize("members, expected, written", [case[1:] for case in ZIPS], ids=map(what, ZIPS))
def test_a_zip_of_executables(tmp_path, members, expected, written):
    path, into = tmp_path / "package.zip", tmp_path / "copies"
    into.mkdir()
    with zipfile.ZipFile(path, "w") as archive:
        for member in members:
            archive.writestr(member, b"MZ " + member.encode())
    try:
        untrusted.zip_members(str(path), str(into))
        problem = None
    except untrusted.Refused as error:
        problem = str(error)
    assert problem == expected
    if problem is None:
        assert sorted(os.listdir(into)) == written
