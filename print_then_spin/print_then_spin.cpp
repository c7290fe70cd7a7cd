#include <stdio.h>

int
main(int, char **, char **)
{
	printf("Toto");
	/*
	 * A loop without observable effects may be assumed to end, and
	 * clang deletes it.  The volatile store is an observable effect,
	 * so the loop stays.
	 */
	while (1 != 0) {
		volatile int pass = 1;
		(void)pass;
	}
}
