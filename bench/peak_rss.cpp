// Peak resident memory of one run of a program, in KiB.
//
//   peak_rss OUTPUT PROGRAM
//
// The peak is read from /proc as the program exits, stopped there under
// ptrace: the rusage of a child also counts the memory of the process it
// was forked from before its exec, which for a tiny program is most of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static long
peak_kib(pid_t pid)
{
	char path[64], line[256];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *status = fopen(path, "r");
	long kib = -1;
	while (status && fgets(line, sizeof line, status))
		if (strncmp(line, "VmHWM:", 6) == 0)
			kib = atol(line + 6);
	if (status)
		fclose(status);
	return kib;
}

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: peak_rss OUTPUT PROGRAM\n");
		return 2;
	}
	pid_t pid = fork();
	if (pid == 0) {
		int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int in = open("/dev/null", O_RDONLY);
		dup2(out, 1);
		dup2(in, 0);
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		execl(argv[2], argv[2], static_cast<char *>(nullptr));
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0); // stopped at its exec
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
	ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	long kib = -1;
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
			kib = peak_kib(pid);
		ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	}
	printf("%ld\n", kib);
	return kib < 0;
}
