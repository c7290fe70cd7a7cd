"""untrusted's readers and limits, in two tables on small inputs made
here: copy_in takes regular files alone, up to their bound (a FIFO, a
symbolic link and a folder refused; a .buildinfo of 1 MiB copied, one of
a byte more refused); zip_members and tar_members refuse what no release
package holds, each with its one line.  Seconds, no build.
"""

import gzip
import io
import os
import tarfile
import zipfile

import pytest

from release import untrusted

MIB = 1 << 20
NAME = "console_programs-1.0.0.buildinfo"


def sized(size):
    """A function that makes a regular file of `size` bytes."""
    def make(path):
        with open(path, "wb") as f:
            f.write(b"x" * size)
    return make


# (what, a function making NAME at a path, the line expected)
FILE_CASES = [
    ("a regular file of 1 MiB", sized(MIB), None),
    ("a regular file of 1 MiB and a byte", sized(MIB + 1),
     f"{NAME} is larger than 1048576 bytes, which no release file is"),
    ("a FIFO", os.mkfifo, f"{NAME} is a FIFO, not a regular file"),
    ("a symbolic link to a regular file", lambda path: (sized(1)(path + ".target"),
                                                       os.symlink(path + ".target", path)),
     f"{NAME} is a symbolic link, not a regular file"),
    ("a folder", os.mkdir, f"{NAME} is a folder, not a regular file"),
]


def what(case):
    return case[0]


@pytest.mark.parametrize("make, expected", [case[1:] for case in FILE_CASES], ids=map(what, FILE_CASES))
def test_copy_in(tmp_path, make, expected):
    source, into = tmp_path / "source", tmp_path / "into"
    source.mkdir()
    into.mkdir()
    make(str(source / NAME))
    try:
        copy = untrusted.copy_in(str(source), NAME, str(into))
        with open(copy, "rb") as f:
            problem = None if f.read() == (source / NAME).read_bytes() else "copied, not as it is"
    except untrusted.Refused as error:
        problem = str(error)
    assert problem == expected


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


def bzip2_zip():
    """A ZIP of one member compressed with bzip2."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_BZIP2) as archive:
        archive.writestr("a", b"a")
    return out.getvalue()


zip_, tar = untrusted.zip_members, untrusted.tar_members
RELEASE = [("p/bin/a.exe", b"MZ"), ("p/LICENSE", b"MIT")]
# (what, reader, a function making the archive's bytes, the line expected);
# each archive is made by its own case, none when the cases are listed.
MEMBER_CASES = [
    ("a ZIP as a release's", zip_, lambda: zipped(*RELEASE), None),
    ("a ZIP member of 64 MiB of zeros", zip_, lambda: zipped(("z", bytes(LIMIT)), level=1), None),
    ("a ZIP bomb: 64 MiB and a byte of zeros", zip_, lambda: zipped(("z", bytes(LIMIT + 1)), level=1),
     "its member z is 67108865 bytes, larger than any release member"),
    ("a ZIP member recording 1000 of its 1 MiB", zip_, lambda: lying(zipped(("z", bytes(MIB))), 1000),
     "it cannot be read as a ZIP: Bad CRC-32 for file 'z'"),
    ("a ZIP member named ../x", zip_, lambda: zipped(("../x", b"")), OUTSIDE.format("../x")),
    ("a ZIP member named p/../../x", zip_, lambda: zipped(("p/../../x", b"")), OUTSIDE.format("p/../../x")),
    ("a ZIP member named /x", zip_, lambda: zipped(("/x", b"")), OUTSIDE.format("/x")),
    ("a ZIP member named with ESC", zip_, lambda: zipped(("a\x1b[2J", b"")), OUTSIDE.format("a\\x1b[2J")),
    ("a ZIP with a member twice", zip_, lambda: zipped(("a", b"1"), ("a", b"2")),
     "it holds two members named a"),
    ("a ZIP with an encrypted member", zip_, lambda: encrypted(zipped(("a", b"1"))),
     "its member a is encrypted"),
    ("a ZIP member in bzip2", zip_, bzip2_zip,
     "its member a is compressed with method 12, which a release does not use"),
    ("a ZIP of 64 members", zip_, lambda: zipped(*((str(n), b"") for n in range(64))), None),
    ("a ZIP of 65 members", zip_, lambda: zipped(*((str(n), b"") for n in range(65))),
     "it holds 65 members, more than the 64 that a release may"),
    ("a ZIP that is none", zip_, lambda: b"PK not a zip",
     "it cannot be read as a ZIP: File is not a zip file"),
    ("a tarball as a release's", tar, lambda: tarred(("p", (tarfile.DIRTYPE, "")), *RELEASE), None),
    ("a tarball's symbolic link", tar, lambda: tarred(("l", (tarfile.SYMTYPE, "/etc/passwd"))),
     LINK.format("l")),
    ("a tarball's hard link", tar, lambda: tarred(("a", b"1"), ("l", (tarfile.LNKTYPE, "a"))),
     LINK.format("l")),
    ("a tarball's device", tar, lambda: tarred(("d", (tarfile.CHRTYPE, ""))), LINK.format("d")),
    ("a tarball's FIFO", tar, lambda: tarred(("f", (tarfile.FIFOTYPE, ""))), LINK.format("f")),
    ("a tarball member named ../x", tar, lambda: tarred(("../x", b"")), OUTSIDE.format("../x")),
    ("a tarball member named /x", tar, lambda: tarred(("/x", b"")), OUTSIDE.format("/x")),
    ("a tarball with a member twice", tar, lambda: tarred(("a", b"1"), ("a", b"2")),
     "it holds two members named a"),
    ("a tarball of 64 members", tar, lambda: tarred(*((str(n), b"") for n in range(64))), None),
    ("a tarball of 65 members", tar, lambda: tarred(*((str(n), b"") for n in range(65))),
     "it holds more than the 64 members that a release may"),
    ("a tarball bomb: 64 MiB and a byte of zeros", tar, lambda: zeros_tarball(1, LIMIT + 1, 0),
     "its member zeros0 is 67108865 bytes, larger than any release member"),
    ("a tarball of 256 MiB and a byte", tar, lambda: zeros_tarball(4, LIMIT, 1),
     "its members hold more than 268435456 bytes, which no release does"),
    ("a tarball that is none", tar, lambda: b"not gzip",
     "it cannot be read as a gzip'd tarball: not a gzip file"),
]


@pytest.mark.filterwarnings("ignore:Duplicate name")  # zipfile's, of a member written twice
@pytest.mark.parametrize("read, make, expected", [case[1:] for case in MEMBER_CASES],
                         ids=map(what, MEMBER_CASES))
def test_members(tmp_path, read, make, expected):
    path = tmp_path / "package"
    path.write_bytes(make())
    try:
        read(str(path))
        problem = None
    except untrusted.Refused as error:
        problem = str(error)
    assert problem == expected
