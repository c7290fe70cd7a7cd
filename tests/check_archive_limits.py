#!/usr/bin/python3
"""untrusted's readers and limits, in two tables on small inputs made
here: copy_in takes regular files alone, up to their bound (a FIFO, a
symbolic link and a folder refused; a .buildinfo of 1 MiB copied, one of
a byte more refused); zip_members and tar_members refuse what no release
package holds, each with its one line.  Seconds, no build.
"""

import gzip
import io
import os
import sys
import tarfile
import tempfile
import warnings
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import untrusted  # noqa: E402

MIB = 1 << 20
NAME = "console_programs-1.0.0.buildinfo"


def file_cases(folder):
    """(what, a function making NAME in `folder`, the line expected)."""
    def sized(size):
        def make(path):
            with open(path, "wb") as f:
                f.write(b"x" * size)
        return make
    return [
        ("a regular file of 1 MiB", sized(MIB), None),
        ("a regular file of 1 MiB and a byte", sized(MIB + 1),
         f"{NAME} is larger than 1048576 bytes, which no release file is"),
        ("a FIFO", os.mkfifo, f"{NAME} is a FIFO, not a regular file"),
        ("a symbolic link to a regular file", lambda path: (sized(1)(path + ".target"),
                                                           os.symlink(path + ".target", path)),
         f"{NAME} is a symbolic link, not a regular file"),
        ("a folder", os.mkdir, f"{NAME} is a folder, not a regular file"),
    ]


def file_problems(folder):
    problems = []
    for number, (what, make, expected) in enumerate(file_cases(folder)):
        source, into = os.path.join(folder, f"source{number}"), os.path.join(folder, f"into{number}")
        os.mkdir(source)
        os.mkdir(into)
        make(os.path.join(source, NAME))
        try:
            copy = untrusted.copy_in(source, NAME, into)
            with open(copy, "rb") as f, open(os.path.join(source, NAME), "rb") as g:
                problem = None if f.read() == g.read() else "copied, not as it is"
        except untrusted.Refused as error:
            problem = str(error)
        if problem != expected:
            problems.append(f"{what}: {problem or 'copied'}; expected {expected or 'it copied'}")
        else:
            print(f"ok: {what}: {problem or 'copied'}")
    return problems


def zipped(*members, level=6):
    """A ZIP of (name, bytes) members, deflated."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()


def encrypted(data):
    """The ZIP with its members' flag of encryption set, in both headers."""
    return (data.replace(b"PK\3\4\x14\0\0\0", b"PK\3\4\x14\0\1\0")
            .replace(b"PK\1\2\x14\3\x14\0\0\0", b"PK\1\2\x14\3\x14\0\1\0"))


def lying(data, size):
    """The ZIP of one member that records `size` as its size, in both headers."""
    info = zipfile.ZipFile(io.BytesIO(data)).infolist()[0]
    true = info.file_size.to_bytes(4, "little")
    return data.replace(info.CRC.to_bytes(4, "little") + info.compress_size.to_bytes(4, "little") + true,
                        info.CRC.to_bytes(4, "little") + info.compress_size.to_bytes(4, "little")
                        + size.to_bytes(4, "little"))


def tarred(*members):
    """A gzip'd tarball of (name, bytes, or a TarInfo type and its link) members."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, bytes):
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                info.type, info.linkname = data
                archive.addfile(info)
    return out.getvalue()


def zeros_tarball(count, size, last):
    """A gzip'd tarball of `count` members of `size` zeros and one of
    `last` bytes, made of gzip members so that the zeros deflate once."""
    zeros = gzip.compress(bytes(size + -size % 512), compresslevel=1)
    parts = []
    for number in range(count):
        info = tarfile.TarInfo(f"zeros{number}")
        info.size = size
        parts += [gzip.compress(info.tobuf(format=tarfile.GNU_FORMAT)), zeros]
    tail = io.BytesIO()
    with tarfile.open(fileobj=tail, mode="w", format=tarfile.GNU_FORMAT) as archive:
        info = tarfile.TarInfo("last")
        info.size = last
        archive.addfile(info, io.BytesIO(b"x" * last))
    return b"".join(parts) + gzip.compress(tail.getvalue())


LIMIT = 64 * MIB
OUTSIDE = "a member is named '{}', which no release member is"
LINK = "its member {} is a link or a device, which a release does not hold"


def member_cases():
    """(what, reader, the archive's bytes, the line expected)."""
    zip_, tar = untrusted.zip_members, untrusted.tar_members
    release = [("p/bin/a.exe", b"MZ"), ("p/LICENSE", b"MIT")]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_BZIP2) as archive:
        archive.writestr("a", b"a")
    return [
        ("a ZIP as a release's", zip_, zipped(*release), None),
        ("a ZIP member of 64 MiB of zeros", zip_, zipped(("z", bytes(LIMIT)), level=1), None),
        ("a ZIP bomb: 64 MiB and a byte of zeros", zip_, zipped(("z", bytes(LIMIT + 1)), level=1),
         "its member z is 67108865 bytes, larger than any release member"),
        ("a ZIP member recording 1000 of its 1 MiB", zip_, lying(zipped(("z", bytes(MIB))), 1000),
         "it cannot be read as a ZIP: Bad CRC-32 for file 'z'"),
        ("a ZIP member named ../x", zip_, zipped(("../x", b"")), OUTSIDE.format("../x")),
        ("a ZIP member named p/../../x", zip_, zipped(("p/../../x", b"")), OUTSIDE.format("p/../../x")),
        ("a ZIP member named /x", zip_, zipped(("/x", b"")), OUTSIDE.format("/x")),
        ("a ZIP member named with ESC", zip_, zipped(("a\x1b[2J", b"")), OUTSIDE.format("a\\x1b[2J")),
        ("a ZIP with a member twice", zip_, zipped(("a", b"1"), ("a", b"2")),
         "it holds two members named a"),
        ("a ZIP with an encrypted member", zip_, encrypted(zipped(("a", b"1"))),
         "its member a is encrypted"),
        ("a ZIP member in bzip2", zip_, out.getvalue(),
         "its member a is compressed with method 12, which a release does not use"),
        ("a ZIP of 64 members", zip_, zipped(*((str(n), b"") for n in range(64))), None),
        ("a ZIP of 65 members", zip_, zipped(*((str(n), b"") for n in range(65))),
         "it holds 65 members, more than the 64 that a release may"),
        ("a ZIP that is none", zip_, b"PK not a zip",
         "it cannot be read as a ZIP: File is not a zip file"),
        ("a tarball as a release's", tar, tarred(("p", (tarfile.DIRTYPE, "")), *release), None),
        ("a tarball's symbolic link", tar, tarred(("l", (tarfile.SYMTYPE, "/etc/passwd"))),
         LINK.format("l")),
        ("a tarball's hard link", tar, tarred(("a", b"1"), ("l", (tarfile.LNKTYPE, "a"))),
         LINK.format("l")),
        ("a tarball's device", tar, tarred(("d", (tarfile.CHRTYPE, ""))), LINK.format("d")),
        ("a tarball's FIFO", tar, tarred(("f", (tarfile.FIFOTYPE, ""))), LINK.format("f")),
        ("a tarball member named ../x", tar, tarred(("../x", b"")), OUTSIDE.format("../x")),
        ("a tarball member named /x", tar, tarred(("/x", b"")), OUTSIDE.format("/x")),
        ("a tarball with a member twice", tar, tarred(("a", b"1"), ("a", b"2")),
         "it holds two members named a"),
        ("a tarball of 64 members", tar, tarred(*((str(n), b"") for n in range(64))), None),
        ("a tarball of 65 members", tar, tarred(*((str(n), b"") for n in range(65))),
         "it holds more than the 64 members that a release may"),
        ("a tarball bomb: 64 MiB and a byte of zeros", tar, zeros_tarball(1, LIMIT + 1, 0),
         "its member zeros0 is 67108865 bytes, larger than any release member"),
        ("a tarball of 256 MiB and a byte", tar, zeros_tarball(4, LIMIT, 1),
         "its members hold more than 268435456 bytes, which no release does"),
        ("a tarball that is none", tar, b"not gzip",
         "it cannot be read as a gzip'd tarball: not a gzip file"),
    ]


def member_problems(folder):
    problems = []
    path = os.path.join(folder, "package")
    for what, read, data, expected in member_cases():
        with open(path, "wb") as f:
            f.write(data)
        try:
            read(path)
            problem = None
        except untrusted.Refused as error:
            problem = str(error)
        if problem != expected:
            problems.append(f"{what}: {problem or 'read'}; expected {expected or 'it read'}")
        else:
            print(f"ok: {what}: {problem or 'read'}")
    return problems


def main():
    warnings.simplefilter("ignore")  # zipfile's warning of a name written twice
    with tempfile.TemporaryDirectory() as folder:
        problems = file_problems(folder) + member_problems(folder)
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
