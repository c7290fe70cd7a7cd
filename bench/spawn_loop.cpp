// Times whole runs of programs: spawn, run, reap.
//
//   spawn_loop ROUNDS BLOCK OUTPUT [--emulator COMMAND] PROGRAM [PROGRAM ...]
//
// Runs each program BLOCK times in a row, then the next one, round after
// round, so that slow drifts of the machine fall on all of them alike;
// standard output goes to the end of the file OUTPUT, standard input is
// /dev/null.  With --emulator, each program is run by COMMAND (Wine), found
// in PATH.
// The first round warms up and is not counted.  For each program it
// prints one line: the program, then the 25th, 50th and 75th percentiles
// of its runs in microseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

static double
now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

static char *emulator;

static double
run_once(char *program, int output)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, output, 1);
	char *plain[] = {program, nullptr};
	char *emulated[] = {emulator, program, nullptr};
	char **argv = emulator ? emulated : plain;

	double start = now_us();
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
		perror(program);
		exit(1);
	}
	int status;
	waitpid(pid, &status, 0);
	double elapsed = now_us() - start;
	posix_spawn_file_actions_destroy(&actions);
	return elapsed;
}

int
main(int argc, char **argv)
{
	int first = 4;
	if (argc > 5 && strcmp(argv[4], "--emulator") == 0) {
		emulator = argv[5];
		first = 6;
	}
	if (argc <= first) {
		fprintf(stderr, "usage: spawn_loop ROUNDS BLOCK OUTPUT [--emulator COMMAND] PROGRAM [PROGRAM ...]\n");
		return 2;
	}
	int rounds = atoi(argv[1]), block = atoi(argv[2]);
	// One file for all runs, opened once: truncating a file on every run
	// would cost more than a small program's whole run.
	int output = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (output < 0) {
		perror(argv[3]);
		return 1;
	}
	int programs = argc - first;
	std::vector<std::vector<double>> times(static_cast<size_t>(programs));

	for (int round = 0; round <= rounds; round++)
		for (int p = 0; p < programs; p++)
			for (int run = 0; run < block; run++) {
				double t = run_once(argv[first + p], output);
				if (round > 0)
					times[static_cast<size_t>(p)].push_back(t);
			}
	for (int p = 0; p < programs; p++) {
		auto &t = times[static_cast<size_t>(p)];
		std::sort(t.begin(), t.end());
		auto at = [&](double q) { return t[static_cast<size_t>(q * static_cast<double>(t.size() - 1))]; };
		printf("%s\t%.1f\t%.1f\t%.1f\n", argv[first + p], at(0.25), at(0.5), at(0.75));
	}
}
