#include <stdio.h>

int
main(int argc, char **, char **)
{
	argc = 100;
	return printf("%d", argc);
}
