int
main(int, char **, char **)
{
	return 8 + 7;
}
