/*
 * Start-up for the host C runtime, run before main.
 *
 * The Windows runtime delivers each printf call's text to a character
 * device (a console) before the call returns, and fully buffers files
 * and pipes until the normal exit.  The host's C library line-buffers a
 * terminal instead, so text without a line feed would sit in the buffer;
 * and musl starts every stdout line-buffered, flushing the first line
 * to a file or pipe early.  So the mode is set here, before any output.
 * Unbuffered, a printf call's text is still written out as a whole
 * before the call returns (glibc and musl format it in a buffer of their
 * own and flush that at the end of the call).
 */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

[[gnu::constructor]] static void
deliver_to_character_devices()
{
	struct stat st;

	if (fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode))
		setvbuf(stdout, nullptr, _IONBF, 0);
	else
		setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}
