/*
 * The Windows rules for splitting a command line into arguments, as the
 * Microsoft C runtime applies them.  Kept apart from the rest of the
 * Windows start-up so that the host can test it on raw command lines.
 */
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include <stddef.h>

/* The room that split_command_line needs for a line of length bytes. */
constexpr size_t
argument_slots(size_t length)
{
	return length / 2 + 2; /* argv[0], one per two bytes after it, and the null */
}

constexpr size_t
argument_bytes(size_t length)
{
	return length + 1;
}

/*
 * Splits line into argv, which ends with a null pointer, copying the
 * arguments into text; returns argc, at least 1.
 */
int split_command_line(const char *line, char **argv, char *text);

#endif
