/*
 * Start-up layer of the host builds, run before main: how standard
 * output reaches the outside.  (Windows has a runtime of its own in this
 * folder, windows_*.cpp, which does the same.)
 *
 * Text sent to a file or a pipe waits in stdout's buffer until the
 * runtime's normal exit flushes it, after main has returned; a write
 * that fails there is seen by no one, and the process would still end
 * with main's count.  So an exit handler, which runs before the
 * runtime's own flush, flushes stdout itself and, when any of its text
 * could not be delivered, ends the process as a failing last printf
 * does: with -1, which is 255.  Nothing is written to stderr.
 *
 * The buffering is set as well.  The Windows runtime
 * delivers each printf call's text to a character device (a console)
 * before the call returns, and fully buffers files and pipes.  The
 * host's C library line-buffers a terminal instead, so text without a
 * line feed would sit in the buffer; and musl starts every stdout
 * line-buffered, flushing the first line to a file or pipe early.
 * Unbuffered, a printf call's text is still written out as a whole
 * before the call returns (glibc and musl format it in a buffer of their
 * own and flush that at the end of the call).
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void
fail_if_undelivered()
{
	if (fflush(stdout) == EOF || ferror(stdout))
		_Exit(-1);
}

[[gnu::constructor]] static void
set_up_stdout()
{
	struct stat st;

	if (fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode))
		setvbuf(stdout, nullptr, _IONBF, 0);
	else
		setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
	atexit(fail_if_undelivered);
}
