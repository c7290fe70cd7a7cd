#include <stdio.h>

int
show_comparison(int a, int b)
{
	/* The difference wraps (unsigned), so it is zero exactly when a == b. */
	unsigned difference = static_cast<unsigned>(a) - static_cast<unsigned>(b);

	if (difference == 0)
		return printf("%d est egal a %d\n", a, b);
	return printf("%d est different de %d\n", a, b);
}

int
main(int, char **, char **)
{
	show_comparison(2, 1);
	show_comparison(1, 2);
	return show_comparison(1, 1);
}
