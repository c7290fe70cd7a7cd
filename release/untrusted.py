"""Reading files that came from anywhere: a copy of a release, every byte
of which may be an attacker's.

Only regular files are opened (never a link, a FIFO or a device), and
each is first copied, bounded, into a folder of verify's own, so that
nothing can change or block under the checks that read it.  Archives are
read as streams, against limits on their members, with one line for
what is wrong.  What reaches the terminal is escaped and cut short: a
name from the copy to printable ASCII (escaped_name), any other text to
what prints as itself (safe); a word of a command to paste, never cut,
quoted so that a shell reads it back as it was (shell_word).
"""

import hashlib
import os
import shlex
import stat
import tarfile
import unicodedata
import zipfile
import zlib

# A release file is at most a few hundred KiB; these bounds are far above it.
LIMITS = {".buildinfo": 1 << 20, ".p7s": 1 << 20, ".tsr": 1 << 20, ".link": 1 << 20}
FILE_LIMIT = 256 << 20
MEMBERS = 64
MEMBER_LIMIT = 64 << 20
ARCHIVE_LIMIT = 256 << 20
BLOCK = 1 << 16


class Refused(Exception):
    """A file of the copy that is not what a release file can be."""


class TooLarge(Refused):
    """An archive past the limits, which is not read further."""


# Letters and symbols that print as blank space (Hangul fillers, the
# braille blank) though Unicode files them as letters and symbols.
BLANK = {"\u115f", "\u1160", "\u3164", "\uffa0", "\u2800"}


def escape(c):
    """A character as Python escapes it (\\x1b, \\n, \\u043e, \\U0001f600,
    a backslash doubled); a space as \\x20."""
    return "\\x20" if c == " " else c.encode("unicode_escape").decode("ascii")


def cut(pieces, limit):
    """The pieces joined, at most `limit` characters of them (None: all)
    and then "...", never cutting one in two."""
    text, size = [], 0
    for piece in pieces:
        size += len(piece)
        if limit is not None and size > limit:
            return "".join(text) + "..."
        text.append(piece)
    return "".join(text)


def escaped_name(name, limit=300):
    """A name that comes from the copy (a file, an archive member, a
    value of the .buildinfo), as `ls -b` prints one: printable ASCII as
    it is, a backslash doubled, a space that begins or ends the name and
    every other character escaped (\\u043e for a Cyrillic o), so that two
    names that differ print differently; cut to `limit` characters."""
    name = str(name)
    last = len(name) - 1
    return cut((c if " " <= c <= "~" and c != "\\" and not (c == " " and i in (0, last))
                else escape(c) for i, c in enumerate(name)), limit)


def shown_as_is(c):
    """Whether a character of a text (a certificate's subject, a tool's
    message) prints as itself: any letter, digit, mark of punctuation or
    symbol, and the space; not a control, format (bidi, zero-width),
    unassigned or private character, another space or separator, a
    combining mark, or a letter that prints blank."""
    return c == " " or (unicodedata.category(c)[0] not in "CZM" and c not in BLANK)


def safe(text, limit=300):
    """The text with each character that does not print as itself
    escaped (ESC as \\x1b, U+202E as \\u202e), letters of any script
    kept, cut to `limit` characters.  A name from the copy goes through
    escaped_name first."""
    return cut((c if shown_as_is(c) else escape(c) for c in str(text)), limit)


def shell_word(text):
    """`text` as one word of a command line that a shell reads back as
    `text` and that prints as itself, never cut: in single quotes where
    needed (shlex.quote) when each character prints as itself; otherwise
    in $'...' (bash, zsh, ksh and POSIX.1-2024 sh, but not Debian 12's
    sh, dash 0.5.12), with \\ and \' escaped and each byte of
    every other character (a control, a byte that is not UTF-8) in three
    octal digits, which no digit after it can lengthen."""
    if all(shown_as_is(c) for c in text):
        return shlex.quote(text)
    return "$'" + "".join("\\" + c if c in "\\'" else c if shown_as_is(c) else
                          "".join(f"\\{byte:03o}" for byte in os.fsencode(c))
                          for c in text) + "'"


def kind(mode):
    for test, name in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def copy_in(folder, name, into, as_name=None):
    """Copies the regular file `name` of `folder` into `into` (as
    `as_name`, or its own name), within its bound; its path there.
    Refused for anything else."""
    path = os.path.join(folder, name)
    limit = next((size for suffix, size in LIMITS.items() if name.endswith(suffix)), FILE_LIMIT)
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            raise Refused(f"{escaped_name(name)} is {kind(os.lstat(path).st_mode)}, not a regular "
                          "file")
        source = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f"{escaped_name(name)} cannot be read: {error.strerror}")
    with os.fdopen(source, "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise Refused(f"{escaped_name(name)} is {kind(mode)}, not a regular file")
        copy = os.path.join(into, as_name or name)
        with open(copy, "wb") as out:
            size = 0
            try:
                for block in iter(lambda: f.read(BLOCK), b""):
                    size += len(block)
                    if size > limit:
                        raise Refused(f"{escaped_name(name)} is larger than {limit} bytes, which no "
                                      "release file is")
                    out.write(block)
            except OSError as error:
                raise Refused(f"{escaped_name(name)} cannot be read: {error.strerror}")
    return copy


# --- archives ------------------------------------------------------------------------

def checked_name(name, seen):
    if (not name or len(name) > 255 or name.startswith("/") or ".." in name.split("/")
            or any(unicodedata.category(c)[0] == "C" for c in name)):
        raise Refused(f"a member is named '{escaped_name(name, 80)}', which no release member is")
    if name in seen:
        raise Refused(f"it holds two members named {escaped_name(name)}")
    seen.add(name)


def streamed(member, read, size, total):
    """(SHA-256, size) of a member read in blocks from the file object
    `read`, held to the bounds; the running total."""
    digest, got = hashlib.sha256(), 0
    for block in iter(lambda: read.read(BLOCK), b""):
        got += len(block)
        if got > size or got > MEMBER_LIMIT:
            raise TooLarge(f"its member {escaped_name(member)} holds more than its recorded size")
        digest.update(block)
    if total + got > ARCHIVE_LIMIT:
        raise TooLarge(f"its members hold more than {ARCHIVE_LIMIT} bytes, which no release does")
    return digest.hexdigest(), total + got


def zip_members(path, into=None, suffix=".exe"):
    """{member: (SHA-256, its mode and time)} of a ZIP, read against the
    limits (TooLarge past them); with `into`, the members whose names end
    with `suffix` are also written there, by their basenames.  Refused,
    naming the member, for what no release ZIP holds: two of those
    members of one basename among it, which would be one file there."""
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            if len(infos) > MEMBERS:
                raise TooLarge(f"it holds {len(infos)} members, more than the {MEMBERS} that a release may")
            found, seen, total, executables = {}, set(), 0, {}
            for info in infos:
                checked_name(info.filename, seen)
                if info.filename.endswith(suffix):
                    base = os.path.basename(info.filename)
                    if base in executables:
                        raise Refused(f"it holds two members with the basename "
                                      f"{escaped_name(base)}, {escaped_name(executables[base])} "
                                      f"and {escaped_name(info.filename)}, which no release does")
                    executables[base] = info.filename
                if info.flag_bits & 0x1:
                    raise Refused(f"its member {escaped_name(info.filename)} is encrypted")
                if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                    raise Refused(f"its member {escaped_name(info.filename)} is compressed with method "
                                  f"{info.compress_type}, which a release does not use")
                if info.file_size > MEMBER_LIMIT:
                    raise TooLarge(f"its member {escaped_name(info.filename)} is {info.file_size} bytes, "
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
        raise Refused(f"it cannot be read as a ZIP: {escaped_name(error, 120)}")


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
                    raise Refused(f"its member {escaped_name(member.name)} is a link or a device, which "
                                  "a release does not hold")
                if member.size > MEMBER_LIMIT:
                    raise TooLarge(f"its member {escaped_name(member.name)} is {member.size} bytes, "
                                  "larger than any release member")
                digest, total = streamed(member.name, archive.extractfile(member), member.size, total)
                found[member.name] = (digest, metadata)
            return found
    except Refused:
        raise
    except (tarfile.TarError, zlib.error, EOFError, OSError, ValueError, UnicodeDecodeError) as error:
        raise Refused(f"it cannot be read as a gzip'd tarball: {escaped_name(error, 120)}")


def members(path):
    """The members of a release package, by its name's ending."""
    return zip_members(path) if path.endswith(".zip") else tar_members(path)
