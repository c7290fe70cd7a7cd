"""What the linker puts into every executable of the two release targets,
written down here as facts about Debian 12's toolchains, so that the
checks of the notices, the SBOM and the licenses do not learn it from the
code that writes them (scripts/third_party.py reads it from the link
maps).  A change of toolchain that links other files makes those checks
fail until this is brought up to date.

LINKED[target][package] = {file: (what it brings, where its upstream
source is)}: every executable of the target links each file, an archive
with at least one member pulled in.  The upstream paths are those that
the package's copyright file names in its Files: patterns (for a package
whose copyright file is not machine-readable they are not needed).
"""

MINGW = "/usr/x86_64-w64-mingw32/lib"
MINGW_GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix"
MUSL = "/usr/lib/x86_64-linux-musl"
GCC = "/usr/lib/gcc/x86_64-linux-gnu/12"

LINKED = {
    # x86_64-w64-mingw32-g++-posix -static, a console program.
    "windows": {
        "mingw-w64-x86-64-dev": {
            f"{MINGW}/crt2.o": ("the console start-up, mainCRTStartup, which calls main",
                                ["mingw-w64-crt/crt/crtexe.c"]),
            f"{MINGW}/libmingw32.a": ("the rest of the start-up: arguments, TLS, pseudo-relocations",
                                      ["mingw-w64-crt/crt/gccmain.c", "mingw-w64-crt/crt/natstart.c",
                                       "mingw-w64-crt/crt/pseudo-reloc.c"]),
            f"{MINGW}/libmingwex.a": ("the start-up's matherr hook",
                                      ["mingw-w64-crt/misc/mingw_matherr.c"]),
            f"{MINGW}/libmsvcrt.a": ("the import stubs of msvcrt.dll (printf, exit, the start-up's "
                                     "calls), made from its .def, and a few helpers",
                                     ["mingw-w64-crt/lib-common/msvcrt.def.in",
                                      "mingw-w64-crt/misc/__p__acmdln.c",
                                      "mingw-w64-crt/stdio/acrt_iob_func.c"]),
            f"{MINGW}/libkernel32.a": ("the import stubs of KERNEL32.dll (the start-up's calls, "
                                       "SetConsoleCtrlHandler), made from its .def",
                                       ["mingw-w64-crt/lib-common/kernel32.def"]),
        },
        "gcc-mingw-w64-x86-64-posix": {
            f"{MINGW_GCC}/crtbegin.o": ("the start of the constructor and frame tables", []),
            f"{MINGW_GCC}/crtend.o": ("their end", []),
            f"{MINGW_GCC}/libgcc.a": ("___chkstk_ms, the stack probe, and the constructor walk", []),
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
