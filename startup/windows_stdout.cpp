/*
 * Standard output and printf on Windows, over KERNEL32 alone.
 *
 * As the Microsoft C runtime does it: stdout is in text mode, each line
 * feed reaching the handle as CR LF while printf counts it as one
 * character.  To a character device (a console), each call's text is
 * handed to the handle before the call returns; to a file or a pipe it
 * waits in a buffer of 4096 characters, which is written out when a
 * character finds it full and at the normal exit.
 *
 * printf knows the conversions that the programs use: %d of an int, and
 * %% for a percent sign.  A format with any other conversion (a flag, a
 * width, a length, another letter) writes nothing and returns -1, as a
 * call that fails does.
 *
 * A call during which a write fails returns -1.  What the failed write
 * held is lost, later calls still write, and the normal exit then ends
 * the process with -1.
 */
#include <stdarg.h>
#include <stdio.h>

#include "kernel32.h"
#include "windows_runtime.h"

static HANDLE out;
static bool console;
static bool undelivered;
static bool call_failed;
static char buffer[4096];
static DWORD buffered;

void
set_up_stdout()
{
	out = GetStdHandle(STD_OUTPUT_HANDLE);
	console = GetFileType(out) == FILE_TYPE_CHAR;
}

static bool
write_all(const char *bytes, DWORD size)
{
	while (size > 0) {
		DWORD written = 0;
		if (!WriteFile(out, bytes, size, &written, nullptr) || written == 0)
			return false;
		bytes += written;
		size -= written;
	}
	return true;
}

static void
write_buffer()
{
	static char translated[2 * sizeof buffer];
	DWORD size = 0;

	for (DWORD i = 0; i < buffered; ++i) {
		if (buffer[i] == '\n')
			translated[size++] = '\r';
		translated[size++] = buffer[i];
	}
	buffered = 0;
	if (!write_all(translated, size)) {
		undelivered = true;
		call_failed = true;
	}
}

static void
put(char c)
{
	if (buffered == sizeof buffer)
		write_buffer();
	buffer[buffered++] = c;
}

static int
put_decimal(int value)
{
	char digits[10];
	int count = 0, n = 0;
	unsigned magnitude = static_cast<unsigned>(value);

	if (value < 0) {
		put('-');
		++count;
		magnitude = 0u - magnitude;
	}
	do {
		digits[n++] = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude != 0);
	count += n;
	while (n > 0)
		put(digits[--n]);
	return count;
}

static bool
known_conversions(const char *format)
{
	for (const char *p = format; *p != '\0'; ++p)
		if (*p == '%' && (*++p != 'd' && *p != '%'))
			return false;
	return true;
}

extern "C" int
printf(const char *format, ...)
{
	if (!known_conversions(format))
		return -1;

	va_list values;
	int count = 0;

	call_failed = false;
	va_start(values, format);
	for (const char *p = format; *p != '\0'; ++p) {
		if (*p == '%' && *++p == 'd') {
			count += put_decimal(va_arg(values, int));
		} else {
			put(*p);
			++count;
		}
	}
	va_end(values);
	if (console && buffered > 0)
		write_buffer();
	return call_failed ? -1 : count;
}

bool
flush_stdout()
{
	if (buffered > 0)
		write_buffer();
	return !undelivered;
}
