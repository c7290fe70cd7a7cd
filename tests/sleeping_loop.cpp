/*
 * print_then_spin as it must not be: its loop waits a millisecond on
 * every pass, so that it shows on no processor meter.  The busy check
 * must refuse it.
 */
#include <stdio.h>
#ifdef _WIN32
#include "kernel32_tests.h"
#else
#include <time.h>
#endif

int
main(int, char **, char **)
{
	printf("Toto");
	while (1 != 0) {
		volatile int pass = 1;
		(void)pass;
#ifdef _WIN32
		Sleep(1);
#else
		struct timespec millisecond = {0, 1000000};
		nanosleep(&millisecond, nullptr);
#endif
	}
}
