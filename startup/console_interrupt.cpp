/*
 * Start-up layer, Windows only: an interrupt ends a program at once, as
 * a stop from outside, with nothing flushed.
 *
 * The default console handler calls ExitProcess, which runs every DLL's
 * detach: msvcrt.dll then flushes and closes its streams (Wine's does,
 * and the process reports success), so text still in stdout's buffer
 * would reach a file or a pipe after all.  This handler ends the process
 * without the runtime's exit and without any detach, with the status
 * that Windows gives an interrupted console program.  The host needs no
 * such thing: SIGINT at its default ends a process in the same way.
 *
 * Windows calls the handler on a thread that it starts for the console
 * event, as it does the default one; the program itself stays on its one
 * thread, which ends with the process.
 */
#include <windows.h>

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

[[gnu::constructor]] static void
set_up_interrupt()
{
	SetConsoleCtrlHandler(end_on_interrupt, TRUE);
}
