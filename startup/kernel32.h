/*
 * The KERNEL32 functions that the Windows start-up layer calls, with the
 * types and constants that they take, as the Windows SDK declares them:
 * all that the runtime needs of the platform, so that it builds the same
 * with Visual Studio, with clang-cl and with mingw-w64, with no SDK.
 * kernel32.def lists the same functions, for the import library.
 *
 * On x86-64 every function has the one calling convention of the
 * platform, so WINAPI is empty; long is 32 bits wide, as DWORD is.
 */
#ifndef KERNEL32_H
#define KERNEL32_H

#include <stddef.h>

#define WINAPI
#define KERNEL32_FUNCTION __declspec(dllimport)

typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned long DWORD;
typedef void *HANDLE;

#define TRUE 1
#define FALSE 0
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))
#define FILE_TYPE_CHAR 0x0002
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define STATUS_CONTROL_C_EXIT 0xC000013A
#define STATUS_STACK_BUFFER_OVERRUN 0xC0000409

typedef BOOL (WINAPI *PHANDLER_ROUTINE)(DWORD event);

extern "C" {
KERNEL32_FUNCTION HANDLE WINAPI GetStdHandle(DWORD which);
KERNEL32_FUNCTION DWORD WINAPI GetFileType(HANDLE file);
KERNEL32_FUNCTION BOOL WINAPI WriteFile(HANDLE file, const void *bytes, DWORD size,
	DWORD *written, void *overlapped);
KERNEL32_FUNCTION char *WINAPI GetCommandLineA();
KERNEL32_FUNCTION char *WINAPI GetEnvironmentStringsA();
KERNEL32_FUNCTION int WINAPI lstrlenA(const char *text);
KERNEL32_FUNCTION HANDLE WINAPI GetProcessHeap();
KERNEL32_FUNCTION void *WINAPI HeapAlloc(HANDLE heap, DWORD flags, size_t size);
KERNEL32_FUNCTION BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
KERNEL32_FUNCTION HANDLE WINAPI GetCurrentProcess();
KERNEL32_FUNCTION BOOL WINAPI TerminateProcess(HANDLE process, UINT status);
[[noreturn]] KERNEL32_FUNCTION void WINAPI ExitProcess(UINT status);
}

#endif
