#!/usr/bin/python3
"""Edits of release files for the tests, each made in this one place:

    release_edits.py flip FILE [OFFSET]   one bit of FILE flipped, in the byte
                                          at OFFSET, or else the middle one
    release_edits.py flip-code EXE        one bit of the executable's code flipped
    release_edits.py rezip ZIP FOLDER     the ZIP written again, each member whose
                                          base name is a file in FOLDER taken
                                          from there, the rest as they were

and, imported, flip, flip_code, zip_members, write_zip and rewrite_zip.
"""

import os
import sys
import zipfile


def flip(data, at=None):
    """`data` (a bytearray) with the lowest bit of its byte at `at`, or of
    its middle byte, flipped."""
    data[len(data) // 2 if at is None else at] ^= 1
    return data


def flip_code(data):
    """`data`, a PE's bytes, with one bit of its code flipped: 64 bytes into
    its .text section, so that the PE still loads and its headers hold."""
    import pefile
    pe = pefile.PE(data=bytes(data))
    text = next(s for s in pe.sections if s.Name.startswith(b".text"))
    return flip(data, text.PointerToRawData + 64)


def zip_members(path):
    """The members of the ZIP at `path`, in order: a list of (ZipInfo, bytes)."""
    with zipfile.ZipFile(path) as archive:
        return [(info, archive.read(info)) for info in archive.infolist()]


def write_zip(path, members):
    """A ZIP at `path` of `members`, each (ZipInfo, bytes) as its ZipInfo says."""
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in members:
            archive.writestr(info, data)


def rewrite_zip(path, change, into=None):
    """The ZIP at `path` written again, to `into` or in its place, from
    what `change` makes of its members."""
    write_zip(into or path, change(zip_members(path)))


def edit_file(path, change):
    with open(path, "rb") as f:
        data = change(bytearray(f.read()))
    with open(path, "wb") as f:
        f.write(data)


def replaced_from(folder):
    """A change for rewrite_zip: each member whose base name is a file in
    `folder` takes that file's bytes."""
    def change(members):
        changed = []
        for info, data in members:
            name = os.path.join(folder, os.path.basename(info.filename))
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    data = f.read()
            changed.append((info, data))
        return changed
    return change


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    if command == "flip":
        edit_file(arguments[0], lambda data: flip(data, *map(int, arguments[1:])))
    elif command == "flip-code":
        edit_file(arguments[0], flip_code)
    elif command == "rezip":
        rewrite_zip(arguments[0], replaced_from(arguments[1]))
    else:
        sys.exit(f"release_edits.py: no edit named {command}")
