// The Windows floor: arith_table's 150 bytes as they reach a file (each
// line feed as CR LF), written with WriteFile, and the process ended with
// ExitProcess: KERNEL32 alone, no C runtime at all.  Built with mingw-w64
// and -nostdlib, with start as the entry point.
#include <windows.h>

static const char text[] =
	"1+3 = 4\r\n1-3 = -2\r\n1*3 = 3\r\n1/3 = 0\r\n1+1 = 2\r\n1* (1+3) = 4\r\n1*  1+3  = 4\r\n"
	"5+2 = 7\r\n5-2 = 3\r\n5*2 = 10\r\n5/2 = 2\r\n5+1 = 6\r\n5* (5+2) = 35\r\n5*  5+2  = 27\r\n";

extern "C" [[noreturn]] void
start()
{
	DWORD written;
	WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
	ExitProcess(14);
}
