#include <stdio.h>

int
show_operations(int a, int b)
{
	/*
	 * Sums, differences and products wrap modulo 2^32.  Signed overflow
	 * is undefined in C++, so they are done in unsigned arithmetic; the
	 * conversion back to int is modular (C++20).
	 */
	unsigned ua = static_cast<unsigned>(a);
	unsigned ub = static_cast<unsigned>(b);

	printf("%d+%d = %d\n", a, b, static_cast<int>(ua + ub));
	printf("%d-%d = %d\n", a, b, static_cast<int>(ua - ub));
	printf("%d*%d = %d\n", a, b, static_cast<int>(ua * ub));
	printf("%d/%d = %d\n", a, b, a / b); /* b != 0, and not INT_MIN / -1 */
	printf("%d+%d = %d\n", a, 1, static_cast<int>(ua + 1u));
	printf("%d* (%d+%d) = %d\n", a, a, b, static_cast<int>(ua * (ua + ub)));
	return printf("%d*  %d+%d  = %d\n", a, a, b, static_cast<int>(ua * ua + ub));
}

int
main(int, char **, char **)
{
	show_operations(1, 3);
	return show_operations(5, 2);
}
