// Shows what the start-up layer hands main, and what printf does, for
// check_start_up.py.  It writes only through printf, and only with %d:
// a string goes out as the codes of its bytes, each followed by a blank,
// and a line feed.
//
//   start_up_driver arguments [ARG...]  each of its arguments, argv[0] first
//   start_up_driver split LINE          LINE split as Windows splits a command line
//   start_up_driver environment         each string of envp
//   start_up_driver counts              the programs' formats on edge values, then the counts
//   start_up_driver unsupported         formats with other conversions, then the counts
//   start_up_driver fill N              N characters, then an end without the normal exit
#include <limits.h>
#include <stdio.h>
#ifdef _WIN32
#include <windows.h>
#define length_of lstrlenA
#else
#include <string.h>
#include <unistd.h>
#define length_of strlen
#endif

#include "command_line.h"

static void
show(const char *text)
{
	for (const char *p = text; *p != '\0'; ++p)
		printf("%d ", static_cast<unsigned char>(*p));
	printf("\n");
}

static void
show_all(char **strings)
{
	for (; *strings != nullptr; ++strings)
		show(*strings);
}

static void
split(const char *line)
{
	static char *argv[1 << 16];
	static char text[1 << 17];
	size_t length = static_cast<size_t>(length_of(line));

	if (argument_slots(length) > sizeof argv / sizeof *argv || argument_bytes(length) > sizeof text)
		return;
	split_command_line(line, argv, text);
	show_all(argv);
}

static void
show_counts(const char *const *formats, int count)
{
	static const int values[] = {INT_MIN, -1, 0, INT_MAX};
	static int counts[64];
	int n = 0;

	for (int f = 0; f < count; ++f)
		for (int v : values)
			counts[n++] = printf(formats[f], v, v, v, v);
	printf("counts:");
	for (int i = 0; i < n; ++i)
		printf(" %d", counts[i]);
	printf("\n");
}

// Every format of the programs, and a percent sign.
static const char *const program_formats[] = {
	"%d+%d = %d\n", "%d-%d = %d\n", "%d*%d = %d\n", "%d/%d = %d\n", "%d* (%d+%d) = %d\n",
	"%d*  %d+%d  = %d\n", "%d est different de %d\n", "%d est egal a %d\n", "%d", "Toto",
	"100%%\n",
};

// Conversions that printf does not know, which must write nothing.
static const char *const unsupported_formats[] = {
	"%s\n", "%5d\n", "%ld\n", "%x\n", "%i\n", "%-d\n", "text, then %",
};

[[noreturn]] static void
fill(const char *digits)
{
	long n = 0;

	for (; *digits >= '0' && *digits <= '9'; ++digits)
		n = n * 10 + (*digits - '0');
	for (long i = 0; i < n; ++i)
		i % 8 == 7 ? printf("\n") : printf("x");
#ifdef _WIN32
	ExitProcess(0);
#else
	_exit(0);
#endif
}

static bool
same(const char *a, const char *b)
{
	for (; *a == *b; ++a, ++b)
		if (*a == '\0')
			return true;
	return false;
}

int
main(int argc, char **argv, char **envp)
{
	const char *mode = argc > 1 ? argv[1] : "";

	if (same(mode, "arguments"))
		show_all(argv);
	else if (same(mode, "split") && argc == 3)
		split(argv[2]);
	else if (same(mode, "environment"))
		show_all(envp);
	else if (same(mode, "counts"))
		show_counts(program_formats, sizeof program_formats / sizeof *program_formats);
	else if (same(mode, "unsupported"))
		show_counts(unsupported_formats, sizeof unsupported_formats / sizeof *unsupported_formats);
	else if (same(mode, "fill") && argc == 3)
		fill(argv[2]);
	else
		return 2;
	return 0;
}
