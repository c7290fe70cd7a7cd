/*
 * The entry point of every Windows executable, in place of a C runtime:
 * it sets up the interrupt handler and stdout, builds main's arguments
 * and environment, calls main and ends the process through the normal
 * exit, with KERNEL32 alone.
 *
 * The normal exit delivers what stdout holds and ends the process with
 * main's result, or with -1 (0xFFFFFFFF) when any of stdout's text could
 * not be delivered, as a failing last printf would.  ExitProcess runs no
 * code of ours after it.
 */
#include "command_line.h"
#include "kernel32.h"
#include "windows_runtime.h"

/*
 * main itself may not be named in a call in C++.  program_main is
 * another name for it, which the link gives (startup/CMakeLists.txt):
 * /ALTERNATENAME with Visual Studio's link and lld-link, --defsym with
 * GNU ld.  main's symbol is plain "main" in either ABI.
 */
extern "C" int program_main(int argc, char **argv, char **envp);

/* Space that cannot be had leaves no way to start: end as a failure. */
static void *
allocate(size_t size)
{
	void *memory = HeapAlloc(GetProcessHeap(), 0, size);
	if (memory == nullptr)
		ExitProcess(static_cast<UINT>(-1));
	return memory;
}

static size_t
length(const char *text)
{
	return static_cast<size_t>(lstrlenA(text));
}

static int
arguments(char ***argv)
{
	const char *line = GetCommandLineA();
	size_t size = length(line);

	*argv = static_cast<char **>(allocate(argument_slots(size) * sizeof **argv));
	return split_command_line(line, *argv, static_cast<char *>(allocate(argument_bytes(size))));
}

/*
 * The environment block is NAME=VALUE strings, each ended by a null
 * byte, and an empty one after the last.  Strings that begin with '='
 * are the shell's per-drive current directories, not variables; the C
 * runtime leaves them out, and so does this.
 */
static char **
environment()
{
	char *block = GetEnvironmentStringsA();
	size_t count = 0;

	for (char *s = block; s != nullptr && *s != '\0'; s += length(s) + 1)
		++count;
	char **envp = static_cast<char **>(allocate((count + 1) * sizeof *envp));
	char **next = envp;
	for (char *s = block; s != nullptr && *s != '\0'; s += length(s) + 1)
		if (*s != '=')
			*next++ = s;
	*next = nullptr;
	return envp;
}

#ifdef _MSC_VER
/*
 * MSVC's compilers put a pointer to each static constructor in a section
 * .CRT$XCU, and the linker orders the .CRT$XC* sections by the name
 * after the $: so the pointers lie between the one in .CRT$XCA and the
 * one in .CRT$XCZ, which the C runtime places.  The linker may pad
 * between sections with nulls, which are skipped.
 */
typedef void (*constructor)();
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
extern "C" __declspec(allocate(".CRT$XCA")) const constructor constructors_start = nullptr;
extern "C" __declspec(allocate(".CRT$XCZ")) const constructor constructors_end = nullptr;

static void
run_constructors()
{
	for (const constructor *c = &constructors_start + 1; c < &constructors_end; ++c)
		if (*c != nullptr)
			(*c)();
}
#else
/*
 * GCC and clang call __main at the start of main on Windows, for the C
 * runtime to run the static constructors there, which the linker lists
 * between __CTOR_LIST__ (whose first entry is -1) and a null entry.
 */
extern "C" void (*__CTOR_LIST__[])();

extern "C" void
__main()
{
	static bool done;
	size_t n = 0;

	if (done)
		return;
	done = true;
	while (__CTOR_LIST__[n + 1] != nullptr)
		++n;
	for (; n > 0; --n)
		__CTOR_LIST__[n]();
}

static void
run_constructors()
{
}
#endif

extern "C" [[noreturn]] void
mainCRTStartup()
{
	char **argv;

	set_up_interrupt();
	set_up_stdout();
	int argc = arguments(&argv);
	char **envp = environment();
	run_constructors();
	int status = program_main(argc, argv, envp);
	ExitProcess(static_cast<UINT>(flush_stdout() ? status : -1));
}
