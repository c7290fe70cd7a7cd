// Calls one program's two-integer routine with the integers given on the
// command line; the routine writes to stdout, and the count it returns
// goes to stderr.  Built once per routine, with ROUTINE naming it.  Of
// the C library it uses only printf, through the routine, so that on
// Windows it runs on the start-up layer alone, as the programs do.
#include <limits.h>
#ifdef _WIN32
#include "kernel32.h"
#else
#include <unistd.h>
#endif

int ROUTINE(int a, int b);

static bool
parse_int(const char *text, int *value)
{
	bool negative = *text == '-';
	long long parsed = 0;

	text += negative;
	if (*text == '\0')
		return false;
	for (; *text != '\0'; ++text) {
		if (*text < '0' || *text > '9' || parsed > INT_MAX)
			return false;
		parsed = parsed * 10 + (*text - '0');
	}
	parsed = negative ? -parsed : parsed;
	if (parsed < INT_MIN || parsed > INT_MAX)
		return false;
	*value = static_cast<int>(parsed);
	return true;
}

static void
to_stderr(const char *text, unsigned size)
{
#ifdef _WIN32
	DWORD written;
	WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, size, &written, nullptr);
#else
	if (write(STDERR_FILENO, text, size) < 0)
		return;
#endif
}

// The count in decimal and a line feed; a count is never negative here.
static void
report_count(int count)
{
	char text[12];
	unsigned n = sizeof text;

	text[--n] = '\n';
	do {
		text[--n] = static_cast<char>('0' + count % 10);
		count /= 10;
	} while (count > 0 && n > 0);
	to_stderr(text + n, static_cast<unsigned>(sizeof text) - n);
}

int
main(int argc, char **argv)
{
	static const char usage[] = "usage: DRIVER A B (32-bit integers)\n";
	int a, b;

	if (argc != 3 || !parse_int(argv[1], &a) || !parse_int(argv[2], &b)) {
		to_stderr(usage, sizeof usage - 1);
		return 2;
	}
	report_count(ROUTINE(a, b));
	return 0;
}
