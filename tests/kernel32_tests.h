/*
 * The KERNEL32 functions that the test drivers call beyond those of the
 * start-up layer (kernel32.h), as the Windows SDK declares them;
 * kernel32_tests.def lists the same functions.
 */
#ifndef KERNEL32_TESTS_H
#define KERNEL32_TESTS_H

#include "kernel32.h"

typedef unsigned short WORD;

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF
#define STARTF_USESTDHANDLES 0x00000100
#define HANDLE_FLAG_INHERIT 0x00000001

typedef struct {
	DWORD cb;
	char *lpReserved;
	char *lpDesktop;
	char *lpTitle;
	DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars;
	DWORD dwFillAttribute;
	DWORD dwFlags;
	WORD wShowWindow;
	WORD cbReserved2;
	unsigned char *lpReserved2;
	HANDLE hStdInput;
	HANDLE hStdOutput;
	HANDLE hStdError;
} STARTUPINFOA;

typedef struct {
	HANDLE hProcess;
	HANDLE hThread;
	DWORD dwProcessId;
	DWORD dwThreadId;
} PROCESS_INFORMATION;

extern "C" {
KERNEL32_FUNCTION char *WINAPI lstrcpyA(char *to, const char *from);
KERNEL32_FUNCTION DWORD WINAPI GetModuleFileNameA(HANDLE module, char *path, DWORD size);
KERNEL32_FUNCTION BOOL WINAPI SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
KERNEL32_FUNCTION BOOL WINAPI CreateProcessA(const char *application, char *command_line,
	void *process_attributes, void *thread_attributes, BOOL inherit_handles,
	DWORD creation_flags, void *environment, const char *directory,
	STARTUPINFOA *startup_info, PROCESS_INFORMATION *process_information);
KERNEL32_FUNCTION DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
KERNEL32_FUNCTION BOOL WINAPI GetExitCodeProcess(HANDLE process, DWORD *status);
KERNEL32_FUNCTION void WINAPI Sleep(DWORD milliseconds);
}

#endif
