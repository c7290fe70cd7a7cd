/*
 * Start-up layer, Windows only: an interrupt ends a program at once, as
 * a stop from outside, with nothing flushed.
 *
 * This handler ends the process at once, without the normal exit, so
 * that text still in stdout's buffer never reaches a file or a pipe, and
 * with the status that Windows gives an interrupted console program.
 * The host needs no such thing: SIGINT at its default ends a process in
 * the same way.
 *
 * Windows calls the handler on a thread that it starts for the console
 * event, as it does the default one; the program itself stays on its one
 * thread, which ends with the process.
 */
#include "kernel32.h"
#include "windows_runtime.h"

static BOOL WINAPI
end_on_interrupt(DWORD event)
{
	switch (event) {
	case CTRL_C_EVENT:
	case CTRL_BREAK_EVENT:
	case CTRL_CLOSE_EVENT:
		TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
		return TRUE;
	default:
		return FALSE;
	}
}

void
set_up_interrupt()
{
	SetConsoleCtrlHandler(end_on_interrupt, TRUE);
}
