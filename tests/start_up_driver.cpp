// Shows what the start-up layer hands main, and what printf does, for
// check_start_up.py.  It writes only through printf, and only with %d:
// a string goes out as the codes of its bytes, each followed by a blank,
// and a line feed.
//
//   start_up_driver arguments [ARG...]  each of its arguments, argv[0] first
//   start_up_driver split LINE          LINE split as Windows splits a command line
//   start_up_driver environment         each string of envp
//   start_up_driver counts              the programs' formats on edge values, then the counts
//   start_up_driver unsupported         formats with other conversions, then the counts
//   start_up_driver fill N              N characters, then an end without the normal exit
//   start_up_driver memory N            a block of 1 KiB set to zero, N put in it, and copied
//                                       twice: the sum of the last copy, which is N
//   start_up_driver failed-call         a call whose write fails, then one that only buffers:
//                                       their counts, on stderr
//   start_up_driver drive-directories   (Windows) itself run with per-drive directories
//                                       ("=C:=C:\\dir") in its environment block, showing envp
//   start_up_driver cookie              (MSVC's ABI) the stack's security cookie, as two halves
//   start_up_driver overrun N           (MSVC's ABI) N bytes copied into a frame's array of 16,
//                                       then "returned"
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#ifdef _WIN32
#include "kernel32_tests.h"
#define length_of(s) static_cast<size_t>(lstrlenA(s))
typedef DWORD write_size;
#else
#include <string.h>
#include <unistd.h>
#define length_of strlen
typedef size_t write_size;
#endif

#include "command_line.h"

static void
show(const char *text)
{
	for (const char *p = text; *p != '\0'; ++p)
		printf("%d ", static_cast<unsigned char>(*p));
	printf("\n");
}

static void
show_all(char **strings)
{
	for (; *strings != nullptr; ++strings)
		show(*strings);
}

static void
split(const char *line)
{
	static char *argv[1 << 16];
	static char text[1 << 17];
	size_t length = static_cast<size_t>(length_of(line));

	if (argument_slots(length) > sizeof argv / sizeof *argv || argument_bytes(length) > sizeof text)
		return;
	/* Slots that are not null, so that only the splitter's own null ends argv. */
	static char unwritten[] = "?";
	for (size_t i = 0; i < argument_slots(length); ++i)
		argv[i] = unwritten;
	split_command_line(line, argv, text);
	show_all(argv);
}

static void
show_counts(const char *const *formats, int count)
{
	static const int values[] = {INT_MIN, -1, 0, INT_MAX};
	static int counts[64];
	int n = 0;

	for (int f = 0; f < count; ++f)
		for (int v : values)
			counts[n++] = printf(formats[f], v, v, v, v);
	printf("counts:");
	for (int i = 0; i < n; ++i)
		printf(" %d", counts[i]);
	printf("\n");
}

// Every format of the programs, and a percent sign.
static const char *const program_formats[] = {
	"%d+%d = %d\n", "%d-%d = %d\n", "%d*%d = %d\n", "%d/%d = %d\n", "%d* (%d+%d) = %d\n",
	"%d*  %d+%d  = %d\n", "%d est different de %d\n", "%d est egal a %d\n", "%d", "Toto",
	"100%%\n",
};

// Conversions that printf does not know, which must write nothing.
static const char *const unsupported_formats[] = {
	"%s\n", "%5d\n", "%ld\n", "%x\n", "%i\n", "%-d\n", "text, then %",
};

/* An end without the normal exit, which would flush stdout. */
[[noreturn]] static void
end_at_once()
{
#ifdef _WIN32
	ExitProcess(0);
#else
	_exit(0);
#endif
}

[[noreturn]] static void
fill(const char *digits)
{
	long n = 0;

	for (; *digits >= '0' && *digits <= '9'; ++digits)
		n = n * 10 + (*digits - '0');
	for (long i = 0; i < n; ++i)
		i % 8 == 7 ? printf("\n") : printf("x");
	end_at_once();
}

/* The counts, as " -1 2\n", on stderr: stdout is the output that fails. */
static void
report(const int *counts, int n)
{
	char line[64];
	write_size size = 0;

	for (int i = 0; i < n; ++i) {
		char digits[10];
		int k = 0;
		unsigned magnitude = counts[i] < 0 ? 0u - static_cast<unsigned>(counts[i])
						   : static_cast<unsigned>(counts[i]);
		line[size++] = ' ';
		if (counts[i] < 0)
			line[size++] = '-';
		do
			digits[k++] = static_cast<char>('0' + magnitude % 10);
		while ((magnitude /= 10) != 0);
		while (k > 0)
			line[size++] = digits[--k];
	}
	line[size++] = '\n';
#ifdef _WIN32
	WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, size, &size, nullptr);
#else
	if (write(STDERR_FILENO, line, size) < 0)
		return;
#endif
}

/*
 * More text than any stdout buffer holds, to an output whose writes fail:
 * the call during which the write fails returns -1; the next one, whose
 * text only waits in the buffer, returns its own count.
 */
#define TEN_X "xxxxxxxxxx"
#define HUNDRED_X TEN_X TEN_X TEN_X TEN_X TEN_X TEN_X TEN_X TEN_X TEN_X TEN_X
#define THOUSAND_X HUNDRED_X HUNDRED_X HUNDRED_X HUNDRED_X HUNDRED_X HUNDRED_X HUNDRED_X \
	HUNDRED_X HUNDRED_X HUNDRED_X

[[noreturn]] static void
failed_call()
{
	int counts[2];

	counts[0] = printf(THOUSAND_X THOUSAND_X THOUSAND_X THOUSAND_X THOUSAND_X THOUSAND_X
			   THOUSAND_X THOUSAND_X THOUSAND_X THOUSAND_X);
	counts[1] = printf("ab");
	report(counts, 2);
	end_at_once();
}

#ifdef _WIN32
/*
 * The shell keeps each drive's current directory in the environment
 * block as "=C:=C:\dir"; Wine's own blocks hold none, so the driver
 * starts itself with a block that does: its own block after two such
 * strings.  The child shows its envp on the same stdout.
 */
static int
drive_directories()
{
	static char block[1 << 16];
	static const char drives[] = "=C:=C:\\dir\0=D:=D:\\\0";
	char path[MAX_PATH], line[] = "start_up_driver environment";
	size_t size = sizeof drives - 1;
	char *own = GetEnvironmentStringsA();

	/* KERNEL32's lstrcpyA: there is no memcpy without a C library. */
	lstrcpyA(block, drives);
	lstrcpyA(block + lstrlenA(drives) + 1, drives + lstrlenA(drives) + 1);
	for (char *s = own; *s != '\0' && size + length_of(s) + 2 < sizeof block; s += length_of(s) + 1) {
		lstrcpyA(block + size, s);
		size += length_of(s) + 1;
	}
	block[size] = '\0';

	static STARTUPINFOA startup;
	PROCESS_INFORMATION child;
	DWORD status = 1;
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
	if (GetModuleFileNameA(nullptr, path, sizeof path) == 0 ||
	    !CreateProcessA(path, line, nullptr, nullptr, TRUE, 0, block, nullptr, &startup, &child))
		return 1;
	WaitForSingleObject(child.hProcess, INFINITE);
	GetExitCodeProcess(child.hProcess, &status);
	return static_cast<int>(status);
}
#endif

/*
 * Large enough that compilers call memset and memcpy for it rather than
 * write the stores themselves: on Windows, the start-up layer's own.  A
 * frame stays under a page, since there is no stack probe.
 */
struct block {
	int values[256];
};
static block kept;

static void
memory(const char *digits)
{
	int n = 0;

	for (; *digits >= '0' && *digits <= '9'; ++digits)
		n = n * 10 + (*digits - '0');
	block zeroed = {};
	zeroed.values[n % 256] = n;
	kept = zeroed;
	block copied = kept;
	int sum = 0;
	for (int value : copied.values)
		sum += value;
	printf("%d\n", sum);
}

#ifdef _MSC_VER
extern "C" uintptr_t __security_cookie;

static void
cookie()
{
	printf("%d %d\n", static_cast<int>(__security_cookie >> 32),
	       static_cast<int>(__security_cookie & 0xffffffff));
}

/* Past 16 bytes, the copy overwrites what lies above the array. */
__declspec(noinline) static void
copy_into_frame(const char *digits)
{
	volatile char array[16];
	int n = 0;

	for (; *digits >= '0' && *digits <= '9'; ++digits)
		n = n * 10 + (*digits - '0');
	for (int i = 0; i < n; ++i)
		array[i] = 'x';
	printf("%d\n", array[0]);
}

static void
overrun(const char *digits)
{
	copy_into_frame(digits);
	printf("returned\n");
}
#endif

static bool
same(const char *a, const char *b)
{
	for (; *a == *b; ++a, ++b)
		if (*a == '\0')
			return true;
	return false;
}

int
main(int argc, char **argv, char **envp)
{
	const char *mode = argc > 1 ? argv[1] : "";

	if (same(mode, "arguments"))
		show_all(argv);
	else if (same(mode, "split") && argc == 3)
		split(argv[2]);
	else if (same(mode, "environment"))
		show_all(envp);
	else if (same(mode, "counts"))
		show_counts(program_formats, sizeof program_formats / sizeof *program_formats);
	else if (same(mode, "unsupported"))
		show_counts(unsupported_formats, sizeof unsupported_formats / sizeof *unsupported_formats);
	else if (same(mode, "fill") && argc == 3)
		fill(argv[2]);
	else if (same(mode, "memory") && argc == 3)
		memory(argv[2]);
	else if (same(mode, "failed-call"))
		failed_call();
#ifdef _WIN32
	else if (same(mode, "drive-directories"))
		return drive_directories();
#endif
#ifdef _MSC_VER
	else if (same(mode, "cookie"))
		cookie();
	else if (same(mode, "overrun") && argc == 3)
		overrun(argv[2]);
#endif
	else
		return 2;
	return 0;
}
