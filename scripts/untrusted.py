"""Reading files that came from anywhere: a copy of a release, every byte
of which may be an attacker's.

Only regular files are opened (never a link, a FIFO or a device), and
each is first copied, bounded, into a folder of verify's own, so that
nothing can change or block under the checks that read it.  Archives are
read as streams, against limits on their members, with one line for
what is wrong.  What reaches the terminal has its control characters
escaped and is cut short.
"""

import hashlib
import os
import stat
import tarfile
import unicodedata
import zipfile
import zlib

# A release file is at most a few hundred KiB; these bounds are far above it.
LIMITS = {".buildinfo": 1 << 20, ".p7s": 1 << 20, ".tsr": 1 << 20}
FILE_LIMIT = 256 << 20
MEMBERS = 64
MEMBER_LIMIT = 64 << 20
ARCHIVE_LIMIT = 256 << 20
BLOCK = 1 << 16


class Refused(Exception):
    """A file of the copy that is not what a release file can be."""


class TooLarge(Refused):
    """An archive past the limits, which is not read further."""


def escaped(c):
    if c == " " or unicodedata.category(c)[0] not in "CZ":
        return c
    return c.encode("unicode_escape").decode("ascii")


def safe(text, limit=300):
    """The text with each control, format or unprintable character
    escaped (ESC as \\x1b), cut to `limit` characters."""
    text = "".join(escaped(c) for c in str(text))
    return text if len(text) <= limit else text[:limit] + "..."


def kind(mode):
    for test, name in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def copy_in(folder, name, into):
    """Copies the regular file `name` of `folder` into `into`, within its
    bound; its path there.  Refused for anything else."""
    path = os.path.join(folder, name)
    limit = next((size for suffix, size in LIMITS.items() if name.endswith(suffix)), FILE_LIMIT)
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            raise Refused(f"{safe(name)} is {kind(os.lstat(path).st_mode)}, not a regular file")
        source = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f"{safe(name)} cannot be read: {error.strerror}")
    with os.fdopen(source, "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise Refused(f"{safe(name)} is {kind(mode)}, not a regular file")
        copy = os.path.join(into, name)
        with open(copy, "wb") as out:
            size = 0
            try:
                for block in iter(lambda: f.read(BLOCK), b""):
                    size += len(block)
                    if size > limit:
                        raise Refused(f"{safe(name)} is larger than {limit} bytes, which no "
                                      "release file is")
                    out.write(block)
            except OSError as error:
                raise Refused(f"{safe(name)} cannot be read: {error.strerror}")
    return copy


# --- archives ------------------------------------------------------------------------

def checked_name(name, seen):
    if (not name or len(name) > 255 or name.startswith("/") or ".." in name.split("/")
            or any(unicodedata.category(c)[0] == "C" for c in name)):
        raise Refused(f"a member is named {safe(name, 80)!r}, which no release member is")
    if name in seen:
        raise Refused(f"it holds two members named {safe(name)}")
    seen.add(name)


def streamed(member, read, size, total):
    """(SHA-256, size) of a member read in blocks from the file object
    `read`, held to the bounds; the running total."""
    digest, got = hashlib.sha256(), 0
    for block in iter(lambda: read.read(BLOCK), b""):
        got += len(block)
        if got > size or got > MEMBER_LIMIT:
            raise TooLarge(f"its member {safe(member)} holds more than its recorded size")
        digest.update(block)
    if total + got > ARCHIVE_LIMIT:
        raise TooLarge(f"its members hold more than {ARCHIVE_LIMIT} bytes, which no release does")
    return digest.hexdigest(), total + got


def zip_members(path, into=None, suffix=".exe"):
    """{member: (SHA-256, its mode and time)} of a ZIP, read against the
    limits (TooLarge past them); with `into`, the members whose names end
    with `suffix` are also written there.  Refused, naming the member, for
    what no release ZIP holds."""
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            if len(infos) > MEMBERS:
                raise TooLarge(f"it holds {len(infos)} members, more than the {MEMBERS} that a release may")
            found, seen, total = {}, set(), 0
            for info in infos:
                checked_name(info.filename, seen)
                if info.flag_bits & 0x1:
                    raise Refused(f"its member {safe(info.filename)} is encrypted")
                if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                    raise Refused(f"its member {safe(info.filename)} is compressed with method "
                                  f"{info.compress_type}, which a release does not use")
                if info.file_size > MEMBER_LIMIT:
                    raise TooLarge(f"its member {safe(info.filename)} is {info.file_size} bytes, "
                                  "larger than any release member")
                with archive.open(info) as read:
                    digest, total = streamed(info.filename, read, info.file_size, total)
                found[info.filename] = (digest, (info.external_attr, info.date_time))
                if into and info.filename.endswith(suffix):
                    with archive.open(info) as read, \
                            open(os.path.join(into, os.path.basename(info.filename)), "wb") as out:
                        for block in iter(lambda: read.read(BLOCK), b""):
                            out.write(block)
            return found
    except Refused:
        raise
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, NotImplementedError,
            ValueError, UnicodeDecodeError) as error:
        raise Refused(f"it cannot be read as a ZIP: {safe(error, 120)}")


def tar_members(path):
    """{member: (SHA-256 or its type, its mode, time and owner)} of a
    gzip'd tarball, read against the limits; Refused, naming the member,
    for what no release tarball holds."""
    try:
        with tarfile.open(path, "r:gz") as archive:
            found, seen, total = {}, set(), 0
            for count, member in enumerate(archive, 1):
                if count > MEMBERS:
                    raise TooLarge(f"it holds more than the {MEMBERS} members that a release may")
                checked_name(member.name.rstrip("/"), seen)
                metadata = (member.mode, member.mtime, member.uid, member.gid)
                if member.isdir():
                    found[member.name] = (member.type, metadata)
                    continue
                if not member.isfile():
                    raise Refused(f"its member {safe(member.name)} is a link or a device, which "
                                  "a release does not hold")
                if member.size > MEMBER_LIMIT:
                    raise TooLarge(f"its member {safe(member.name)} is {member.size} bytes, "
                                  "larger than any release member")
                digest, total = streamed(member.name, archive.extractfile(member), member.size, total)
                found[member.name] = (digest, metadata)
            return found
    except Refused:
        raise
    except (tarfile.TarError, zlib.error, EOFError, OSError, ValueError, UnicodeDecodeError) as error:
        raise Refused(f"it cannot be read as a gzip'd tarball: {safe(error, 120)}")


def members(path):
    """The members of a release package, by its name's ending."""
    return zip_members(path) if path.endswith(".zip") else tar_members(path)
