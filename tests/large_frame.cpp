// A frame of two pages, which needs the compiler's stack probe: for the
// test start_up.no_stack_probe, whose link of it must fail.
int
main(int argc, char **, char **)
{
	volatile char pages[8192];

	pages[argc] = 1;
	return pages[argc];
}
