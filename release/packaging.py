"""The packaging step of a release, shared by `release` and `release
--verify`: CPack for a preset, with, for a signed release, the signed
copies of the executables staged in place of the build's (the CPack
script cmake/signed_executables.cmake), so that the build tree keeps
what the build made."""

import glob
import os
import shutil


def command(preset, signed_bin=None):
    """The command line, run in the source tree, that packages the
    preset's build; `signed_bin` is the folder of the signed copies, as
    the command sees it."""
    return ["env", *([f"RELEASE_SIGNED_BIN={signed_bin}"] if signed_bin else []),
            "cpack", "--preset", preset]


def clear(build):
    """Removes the checksum files of the last packaging in the build tree."""
    for old in glob.glob(os.path.join(build, "*.sha256")):
        os.remove(old)


def collect(build, into):
    """Copies each package that the packaging made, and its checksum
    file, from the build tree into the folder."""
    for checksum in glob.glob(os.path.join(build, "*.sha256")):
        with open(checksum) as f:
            made = f.read().split()[1]
        shutil.copy(os.path.join(build, made), into)
        shutil.copy(checksum, into)
