// Calls one program's two-integer routine with the integers given on the
// command line; the routine writes to stdout, and the count it returns
// goes to stderr.  Built once per routine, with ROUTINE naming it.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

int ROUTINE(int a, int b);

static bool
parse_int(const char *text, int *value)
{
	char *end;
	errno = 0;
	long parsed = strtol(text, &end, 10);
	if (errno != 0 || *text == '\0' || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
		return false;
	*value = static_cast<int>(parsed);
	return true;
}

int
main(int argc, char **argv)
{
	int a, b;

	if (argc != 3 || !parse_int(argv[1], &a) || !parse_int(argv[2], &b)) {
		fprintf(stderr, "usage: %s A B (32-bit integers)\n", argv[0]);
		return 2;
	}
	int count = ROUTINE(a, b);
	fflush(stdout);
	fprintf(stderr, "%d\n", count);
	return 0;
}
