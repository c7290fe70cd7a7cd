/*
 * argv[0] is the program's path: double quotes group blanks into it and
 * are dropped, and a backslash is only a backslash (a path holds no
 * quote).  After it, arguments are separated by blanks (spaces, tabs)
 * outside double quotes, and:
 *   - 2n backslashes and a quote give n backslashes, the quote opening
 *     or closing a quoted part; 2n+1 and a quote give n and a literal
 *     quote; backslashes before anything else are literal;
 *   - inside a quoted part, two quotes give one literal quote, and the
 *     part stays open;
 *   - a line that ends inside a quoted part ends its last argument.
 * Each argument takes at least one byte of the line and its end one
 * more (a blank, or the line's end), so the text fits in length + 1
 * bytes; each after argv[0] takes at least two bytes.
 */
#include "command_line.h"

static bool
blank(char c)
{
	return c == ' ' || c == '\t';
}

static const char *
program_name(const char *p, char **text)
{
	bool quoted = false;

	for (; *p != '\0' && (quoted || !blank(*p)); ++p) {
		if (*p == '"')
			quoted = !quoted;
		else
			*(*text)++ = *p;
	}
	*(*text)++ = '\0';
	return p;
}

static const char *
argument(const char *p, char **text)
{
	bool quoted = false;

	while (*p != '\0' && (quoted || !blank(*p))) {
		if (*p == '\\') {
			size_t backslashes = 0;
			for (; *p == '\\'; ++p)
				++backslashes;
			for (size_t i = 0; i < (*p == '"' ? backslashes / 2 : backslashes); ++i)
				*(*text)++ = '\\';
			if (*p == '"' && backslashes % 2 == 1)
				*(*text)++ = *p++;
		} else if (*p == '"') {
			if (quoted && p[1] == '"') {
				*(*text)++ = '"';
				p += 2;
			} else {
				quoted = !quoted;
				++p;
			}
		} else {
			*(*text)++ = *p++;
		}
	}
	*(*text)++ = '\0';
	return p;
}

int
split_command_line(const char *line, char **argv, char *text)
{
	int argc = 0;

	argv[argc++] = text;
	const char *p = program_name(line, &text);
	for (;;) {
		while (blank(*p))
			++p;
		if (*p == '\0')
			break;
		argv[argc++] = text;
		p = argument(p, &text);
	}
	argv[argc] = nullptr;
	return argc;
}
