/*
 * <stdio.h> of the Windows builds, whose C runtime is the start-up layer
 * (windows_stdout.cpp): printf, to standard output, is all that it has.
 * It takes the place of the toolchain's own, which would declare the
 * functions of a runtime that is not linked in (mingw-w64's msvcrt.dll,
 * Visual Studio's UCRT).
 */
#ifndef STDIO_H
#define STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

int printf(const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
