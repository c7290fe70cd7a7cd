#!/usr/bin/env python3
"""Measures what a run of each program costs and prints a Markdown report,
also written to build/bench/RESULTS.md; bench/RESULTS.md is the run that
was recorded, copied from there by hand.  Run through bench/run, which builds the
release presets first.

Per program, side by side in one run of the spawn loop (the programs take
turns, round after round):
  - floor:   write(2) and exit_group(2) of the same 136 bytes, no runtime;
  - linux:   the release build, static against musl (build/linux/bin);
  - glibc:   the same sources, g++ -O2 -static -s against glibc;
  - default: the same sources, plain g++ -O2 (dynamic glibc and libstdc++).
The Windows release executables are timed the same way under Wine, in a
loop of their own, against a floor .exe that calls only KERNEL32, and so
are windows-msvc's, in another.
"""

import os
import platform
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
ROUNDS, BLOCK = 40, 50  # 2,000 timed runs of each program
WINE_ROUNDS, WINE_BLOCK = 20, 10  # 200 runs each: a run under Wine takes milliseconds
MINGW = "x86_64-w64-mingw32-g++-posix"
SPIN_SECONDS = 3

SOURCES = {
    "arith_table": "arith_table/arith_table.cpp",
    "equality_report": "equality_report/equality_report.cpp",
    "print_hundred": "print_hundred/print_hundred.cpp",
    "exit_sum": "exit_status/exit_sum.cpp",
    "exit_difference": "exit_status/exit_difference.cpp",
    "print_then_spin": "print_then_spin/print_then_spin.cpp",
}
FINISHING = [p for p in SOURCES if p != "print_then_spin"]
STARTUP = "startup/stdout_delivery.cpp"
CXX = ["g++", "-std=c++20", "-O2"]


def sh(*command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build():
    os.makedirs(OUT, exist_ok=True)
    src = lambda path: os.path.join(ROOT, path)
    sh(*CXX, "-Wall", "-Wextra", "-Wconversion", "-o", f"{OUT}/spawn_loop", src("bench/spawn_loop.cpp"))
    sh(*CXX, "-Wall", "-Wextra", "-Wconversion", "-o", f"{OUT}/peak_rss", src("bench/peak_rss.cpp"))
    sh(*CXX, "-static", "-nostdlib", "-fno-pie", "-no-pie", "-fno-stack-protector",
       "-fno-asynchronous-unwind-tables", "-o", f"{OUT}/floor", src("bench/floor.cpp"))
    sh(MINGW, "-O2", "-s", "-nostdlib", "-e", "start", "-o", f"{OUT}/floor.exe",
       src("bench/floor_windows.cpp"), "-lkernel32")
    builds = {"linux": os.path.join(ROOT, "build", "linux", "bin")}
    for name, flags in (("glibc", ["-static", "-s"]), ("default", [])):
        folder = os.path.join(OUT, name)
        os.makedirs(folder, exist_ok=True)
        for program, source in SOURCES.items():
            sh(*CXX, *flags, "-o", os.path.join(folder, program), src(source), src(STARTUP))
        builds[name] = folder
    return builds


def time_runs(programs, rounds=ROUNDS, block=BLOCK, emulator=(), env=None):
    """{path: (p25, median, p75)} in microseconds, all timed in one loop."""
    with tempfile.NamedTemporaryFile() as out:
        result = sh(f"{OUT}/spawn_loop", str(rounds), str(block), out.name, *emulator, *programs,
                    capture_output=True, text=True, env=env)
    figures = {}
    for line in result.stdout.splitlines():
        path, p25, p50, p75 = line.split("\t")
        figures[path] = (float(p25), float(p50), float(p75))
    return figures


def system_calls(path):
    with tempfile.NamedTemporaryFile() as out, tempfile.NamedTemporaryFile("r") as log:
        subprocess.run(["strace", "-f", "-c", "-o", log.name, path], stdout=out,
                       stdin=subprocess.DEVNULL)
        total = [line for line in log.read().splitlines() if line.rstrip().endswith("total")]
    # % time, seconds, usecs/call, calls, [errors,] total
    return int(total[-1].split()[3])


def peak_rss_kib(path):
    with tempfile.NamedTemporaryFile() as out:
        return int(sh(f"{OUT}/peak_rss", out.name, path, capture_output=True, text=True).stdout)


def proc_cpu_and_rss(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return cpu, rss


def spin(path):
    """CPU share and resident memory of print_then_spin over SPIN_SECONDS."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([path], stdout=out, stdin=subprocess.DEVNULL)
        try:
            time.sleep(0.2)
            wall0, (cpu0, rss0) = time.monotonic(), proc_cpu_and_rss(proc.pid)
            time.sleep(SPIN_SECONDS)
            wall1, (cpu1, rss1) = time.monotonic(), proc_cpu_and_rss(proc.pid)
        finally:
            proc.kill()
            proc.wait()
    return (cpu1 - cpu0) / (wall1 - wall0), rss0, rss1


def windows_rows(preset="windows"):
    """Per-run time under Wine of a preset's executables, against the
    KERNEL32-only floor, with sizes and imports.  The prefix and a persistent wineserver are the
    benchmark's own, started first so that no run pays for them."""
    folder = os.path.join(ROOT, "build", preset, "bin")
    floor = f"{OUT}/floor.exe"
    programs = [floor] + [os.path.join(folder, p + ".exe") for p in FINISHING]
    env = dict(os.environ, WINEPREFIX=f"{OUT}/wine", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")  # no menus in the home
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], **quiet)
    try:
        sh("wineserver", "-p", **quiet)
        sh("wine", "wineboot", "--init", **quiet)
        times = time_runs(programs, WINE_ROUNDS, WINE_BLOCK, ["--emulator", "wine"], env)
    finally:
        subprocess.run(["wineserver", "-k"], **quiet)
    rows = []
    for path in programs + [os.path.join(folder, "print_then_spin.exe")]:
        headers = sh("x86_64-w64-mingw32-objdump", "-p", path, capture_output=True, text=True).stdout
        imports = ", ".join(re.findall(r"DLL Name: (\S+)", headers))
        name = "floor (WriteFile + ExitProcess)" if path == floor else os.path.basename(path)
        if path in times:
            p25, median, p75 = times[path]
            timing = f"{median:.0f} | {p25:.0f}–{p75:.0f} | {median / times[floor][1]:.2f}"
        else:
            timing = "(never ends) | | "
        rows.append(f"| {name} | {timing} | {os.path.getsize(path) / 1024:.1f} KiB | {imports} |")
    return rows


def wine_version():
    return sh("wine", "--version", capture_output=True, text=True).stdout.strip()


def machine():
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def host_lines(builds):
    """The table of the host builds' runs, against the floor and the
    default build."""
    floor = f"{OUT}/floor"
    programs = [floor] + [os.path.join(builds[b], p) for p in FINISHING for b in builds]
    times = time_runs(programs)

    def row(label, build, path, base):
        p25, median, p75 = times[path]
        floor_ratio = median / times[floor][1]
        default_ratio = times[base][1] / median if base else None
        faster = f"{default_ratio:.2f}x" if default_ratio else ""
        return (f"| {label} | {build} | {median:.0f} | {p25:.0f}–{p75:.0f} | {floor_ratio:.2f} | "
                f"{faster} | {os.path.getsize(path) / 1024:.1f} KiB | {system_calls(path)} | "
                f"{peak_rss_kib(path)} KiB |")

    lines = [
        "# Benchmark results",
        "",
        f"One run of `bench/run` on {machine()}, {time.strftime('%Y-%m-%d')}.",
        "Per-run time: spawn, run and reap, standard output to a file; median and",
        f"interquartile range of {ROUNDS * BLOCK} runs, in {ROUNDS} rounds in which every build",
        f"runs {BLOCK} times in turn, after a warm-up round. *× floor*: median over the",
        "floor's median. *Default ÷*: how many times faster than the default `g++ -O2`",
        "build of the same source. System calls: `strace -f -c` (it counts execve, not the",
        "final exit_group). Peak RSS: VmHWM read as the process exits (`bench/peak_rss.cpp`;",
        "GNU time's figure would include the memory of the process it forks from).",
        "Timed with the project's spawn loop (`bench/spawn_loop.cpp`) rather than hyperfine:",
        "it interleaves the builds in blocks and adds less of its own cost to each run.",
        "",
        "| program | build | median µs | 25–75 % µs | × floor | default ÷ | size | system calls | peak RSS |",
        "|---|---|---|---|---|---|---|---|---|",
        row("floor (write + exit)", "no runtime", floor, None),
    ]
    for program in FINISHING:
        base = os.path.join(builds["default"], program)
        for build_name in builds:
            lines.append(row(program, build_name, os.path.join(builds[build_name], program), base))
    return lines


def spin_lines(builds):
    lines = ["", "## print_then_spin", "",
             f"Over {SPIN_SECONDS} s, standard output to a file.", "",
             "| build | CPU (one core = 100 %) | RSS at start | RSS at end |", "|---|---|---|---|"]
    for build_name in builds:
        share, rss0, rss1 = spin(os.path.join(builds[build_name], "print_then_spin"))
        lines.append(f"| {build_name} | {share * 100:.0f} % | {rss0} KiB | {rss1} KiB |")
    return lines


def wine_lines():
    """The Windows release's table under Wine, then windows-msvc's."""
    table = ["| executable | median µs | 25–75 % µs | × floor | size | imports |", "|---|---|---|---|---|---|"]
    return (["", "## Windows release under Wine (stripped; mingw-w64 with the start-up layer as its runtime)", "",
             f"Per-run time as above, under Wine {wine_version()}: {WINE_ROUNDS * WINE_BLOCK} runs "
             f"of each, in {WINE_ROUNDS} rounds of {WINE_BLOCK}, with a persistent wineserver.",
             "*× floor*: median over the median of a floor .exe that writes the same 150",
             "bytes (CR LF line ends) with WriteFile and ends with ExitProcess, with no C runtime.",
             ""] + table + windows_rows()
            + ["", "## windows-msvc under Wine (MSVC's ABI: clang-cl and lld-link, the same start-up layer)", "",
               "Timed as the release above, in a loop of its own, against the same floor.", ""]
            + table + windows_rows("windows-msvc"))


def main():
    builds = build()
    report = "\n".join(host_lines(builds) + spin_lines(builds) + wine_lines()) + "\n"
    with open(os.path.join(OUT, "RESULTS.md"), "w") as f:
        f.write(report)
    sys.stdout.write(report)
    print(f"\n(written to {os.path.relpath(OUT, ROOT)}/RESULTS.md; copy it to bench/RESULTS.md "
          "to record this run)")


if __name__ == "__main__":
    main()
