#!/usr/bin/python3
"""The .buildinfo's record of its signer holds any subject that a CA
issues, up to a bound far above a real one, and refuses a longer one as
bad input that says so.  Each case writes a small .buildinfo and reads it
back with buildinfo.parse.  Seconds, no build.
"""

import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import buildinfo  # noqa: E402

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


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "console_programs-1.0.0.buildinfo")
        for subject, expected in CASES:
            with open(path, "w") as f:
                f.write(record(subject))
            try:
                found = buildinfo.parse(path).signer
                problem = None if found == (FINGERPRINT, subject) else f"read back as {found}"
            except buildinfo.BadInput as error:
                problem = str(error)
            what = f"a signer's subject of {len(subject)} characters"
            if problem != expected:
                print(f"FAIL: {what}: {problem or 'read back'}; expected {expected or 'read back'}")
                failed = 1
            else:
                print(f"ok: {what}: {problem or 'read back as written'}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
