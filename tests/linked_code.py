"""What the linker puts into every executable of the two release targets,
written down here as facts about Debian 12's toolchains, so that the
checks of the notices, the SBOM and the licenses do not learn it from the
code that writes them (release/third_party.py reads it from the link
maps).  A change of toolchain that links other files makes those checks
fail until this is brought up to date.

LINKED[target][package] = {file: (what it brings, where its upstream
source is)}: every executable of the target links each file, an archive
with at least one member pulled in.  The upstream paths are those that
the package's copyright file names in its Files: patterns (for a package
whose copyright file is not machine-readable they are not needed).
"""

MINGW = "/usr/x86_64-w64-mingw32/lib"
MUSL = "/usr/lib/x86_64-linux-musl"
GCC = "/usr/lib/gcc/x86_64-linux-gnu/12"

LINKED = {
    # x86_64-w64-mingw32-g++-posix with the project's own start-up and
    # printf (startup/), -nostartfiles -nodefaultlibs: KERNEL32 alone.
    "windows": {
        "mingw-w64-x86-64-dev": {
            f"{MINGW}/libkernel32.a": ("the import stubs of KERNEL32.dll (the start-up's calls, "
                                       "WriteFile, SetConsoleCtrlHandler), made from its .def",
                                       ["mingw-w64-crt/lib-common/kernel32.def"]),
        },
    },
    # g++ with musl-gcc.specs, static PIE.
    "linux": {
        "musl-dev": {
            f"{MUSL}/Scrt1.o": ("the start-up of a position-independent program", ["crt/Scrt1.c"]),
            f"{MUSL}/crti.o": ("the prologue of _init and _fini", ["crt/x86_64/crti.s"]),
            f"{MUSL}/crtn.o": ("their epilogue", ["crt/x86_64/crtn.s"]),
            f"{MUSL}/libc.a": ("the C library: start-up, exit, stdio, the thread pointer",
                               ["src/env/__libc_start_main.c", "src/exit/exit.c",
                                "src/stdio/printf.c", "src/thread/x86_64/__set_thread_area.s"]),
        },
        "libgcc-12-dev": {
            f"{GCC}/crtbeginS.o": ("the start of the constructor and frame tables", []),
            f"{GCC}/crtendS.o": ("their end", []),
        },
    },
}
