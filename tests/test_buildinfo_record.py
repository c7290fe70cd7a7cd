"""The .buildinfo's record of its signer holds any subject that a CA
issues, up to a bound far above a real one, and refuses a longer one as
bad input that says so.  Each case writes a small .buildinfo and reads it
back with buildinfo.parse.  Seconds, no build.
"""

import pytest

from release import buildinfo

FINGERPRINT = "AB" * 32
# A Japanese company's C, ST, L, O and CN, as RFC 2253 writes them.
JAPANESE = "C=JP," + ",".join(kind + "=" + "".join(f"\\{b:02X}" for b in name.encode()) for kind, name in (
    ("ST", "東京都"), ("L", "千代田区丸の内二丁目"), ("O", "株式会社サンプル電子工業研究所"),
    ("CN", "サンプル電子工業株式会社 署名用")))
TOO_LONG = ("Authenticode-Signer's subject is 8193 characters long, more than the 8192 that a "
            ".buildinfo may hold")

# (subject, the problem)
CASES = [
    ("CN=a", None),
    ("O=console_programs,CN=signer", None),
    (JAPANESE, None),
    ("CN=" + "x" * (8192 - 3), None),
    ("CN=" + "x" * (8193 - 3), TOO_LONG),
]


def record(subject):
    return "".join([
        "Format: 1.0\n", "Source: console_programs\n", "Version: 1.0.0\n",
        f"Source-Commit: {'0' * 40}\n",
        "Checksums-Sha256:\n", f" {'1' * 64} 10 console_programs-1.0.0-windows-x64.zip\n",
        f"Authenticode-Signer: {FINGERPRINT} {subject}\n",
        "Build-Origin: Debian GNU/Linux 12 (bookworm)\n", "Build-Architecture: amd64\n",
        "Installed-Build-Depends:\n", " cmake (= 3.25.1-1)\n",
        "Environment:\n", ' SOURCE_DATE_EPOCH="1700000000"\n',
    ])


@pytest.mark.parametrize("subject, problem", CASES,
                         ids=[f"a signer's subject of {len(subject)} characters" for subject, _ in CASES])
def test_a_signer_is_read_back_as_written(tmp_path, subject, problem):
    expected = problem or (FINGERPRINT, subject)
    path = tmp_path / "console_programs-1.0.0.buildinfo"
    path.write_text(record(subject))
    try:
        found = buildinfo.parse(str(path)).signer
    except buildinfo.BadInput as error:
        found = str(error)
    assert found == expected
