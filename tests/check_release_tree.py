#!/usr/bin/python3
"""What a release does to its tree: one release at a time (a second is
refused at once while the first holds build/release.lock, and the lock
goes with the first, however it ends), build/release.new made fresh
whatever a run before left there, never followed, the last release put
aside and back, and the lines of a failed build.

scripts/release's own main runs in this process, on a small git tree made
here, with each preset's build a shell step that prints the test's lines
and ends with the test's status (make_release.BUILD); a first release
that holds the lock runs in a child process.  Seconds, no build.
"""

import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time

from release import make_release  # noqa: E402
from in_process import release  # noqa: E402

LAST = "; the last release is as it was"
FAILED = f"release: the windows build failed (log: build/windows/release.log){LAST}\n"
GUARD = 300  # seconds: against a hung run, never a verdict on speed

# Each preset's step prints STEPS/PRESET.out and ends with STEPS/PRESET.status;
# in the first release (the child, HOLD=1), once STEPS/PRESET.hold, if made, is gone.
STEP = '''steps={steps}
cat "$steps/$0.out"
tries=0
while [ -n "${{HOLD:-}}" ] && [ -e "$steps/$0.hold" ] && [ "$tries" -lt 6000 ]; do sleep 0.05; tries=$((tries + 1)); done
exit "$(cat "$steps/$0.status")"'''

CHILD = """import os, sys
os.environ["HOLD"] = "1"
from release import make_release
make_release.REPOSITORY, make_release.BUILD = sys.argv[1], sys.argv[2]
sys.exit(make_release.main([]))
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def listing(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else None


def read(path):
    with open(path) as f:
        return f.read()


def steps_are(steps, windows, linux="linux built\n", hold=False):
    """The lines and the status of each preset's step: windows's fails."""
    for preset, text, status in (("windows", windows, 1), ("linux", linux, 0)):
        write(os.path.join(steps, f"{preset}.out"), text)
        write(os.path.join(steps, f"{preset}.status"), str(status))
    if hold:
        write(os.path.join(steps, "windows.hold"), "")


def guarded(arguments=()):
    """release(arguments), stopped by SIGALRM if it hangs (on a lock)."""
    signal.alarm(GUARD)
    try:
        return release(list(arguments))
    finally:
        signal.alarm(0)


def tree_made(folder):
    """A git tree of one commit, with a last release in build/release/."""
    tree = os.path.join(folder, "tree")
    os.makedirs(os.path.join(tree, "build", "release"))
    write(os.path.join(tree, "README"), "a tree\n")
    write(os.path.join(tree, "build", "release", "last.zip"), "the last release\n")
    git = ["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    for command in (["init", "-q"], ["add", "README"], ["commit", "-q", "-m", "a commit"]):
        subprocess.run(git + command, check=True)
    return tree


def last_release_kept(tree):
    release = os.path.join(tree, "build", "release")
    return os.listdir(release) == ["last.zip"] and read(os.path.join(release, "last.zip")) == \
        "the last release\n"


def verdict(what, problems):
    print(f"{'FAIL' if problems else 'ok'}: {what}{': ' + '; '.join(problems) if problems else ''}")
    return 1 if problems else 0


def wait_for_build(tree, first):
    """Waits until the first release's windows step has printed its line."""
    log = os.path.join(tree, "build", "windows", "release.log")
    deadline = time.monotonic() + GUARD
    while not (os.path.exists(log) and read(log)):
        if first.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"FAIL: the first release did not start building: {first.communicate()}")
        time.sleep(0.05)


def lock_cases(tree, steps):
    """A second release while a first (a child) holds the lock, then after
    the first failed, and after it was killed."""
    failed = 0
    child = [sys.executable, "-c", CHILD, tree, make_release.BUILD]
    steps_are(steps, "compiling\n", hold=True)
    first = subprocess.Popen(child, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_for_build(tree, first)
    got = guarded()
    expected = (75, f"release: another release is being made in this tree, by process {first.pid} "
                    "(scripts/release), which holds build/release.lock: run this again once it ends\n")
    problems = [f"{got}, expected {expected}"] if got != expected else []
    if not os.path.isdir(os.path.join(tree, "build", "release.new")):
        problems.append("the first release's build/release.new is gone")
    failed |= verdict("a second release while the first builds is refused at once, naming the first, "
                      "exit 75, and leaves the first's folders alone", problems)

    os.remove(os.path.join(steps, "windows.hold"))
    err = first.communicate(timeout=GUARD)[1]
    problems = [] if (first.returncode, err.splitlines()[-1:]) == (1, [FAILED.strip()]) else \
        [f"the first ended with {first.returncode}, {err!r}"]
    got = guarded()
    if got[0] != 1 or not got[1].endswith(FAILED):
        problems.append(f"the next release got {got}")
    failed |= verdict("the first release's lock goes when its build fails: the next one builds", problems)

    steps_are(steps, "compiling\n", hold=True)
    first = subprocess.Popen(child, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_build(tree, first)
    first.kill()
    first.wait()
    os.remove(os.path.join(steps, "windows.hold"))  # ends the step that it left running
    got = guarded()
    problems = [] if got[0] == 1 and got[1].endswith(FAILED) else [f"the next release got {got}"]
    with open(os.path.join(tree, make_release.LOCK)) as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            problems.append("build/release.lock is still held after the releases ended")
    if not last_release_kept(tree):
        problems.append("the last release is not as it was")
    failed |= verdict("a release killed with SIGKILL holds nothing: its lock file left behind blocks "
                      "no one, and every release ended left the lock free and the last release as "
                      "it was", problems)
    return failed


def stale_cases(folder, tree, steps):
    """build/release.new left as each kind of thing: the release stages in
    a fresh empty folder of its own, and follows no link."""
    failed = 0
    outside = os.path.join(folder, "outside")
    os.makedirs(outside)
    write(os.path.join(outside, "keep"), "outside the tree\n")
    new = os.path.join(tree, "build", "release.new")

    def folder_left(path):
        os.makedirs(os.path.join(path, "sub", "deeper"))
        write(os.path.join(path, "sub", "deeper", "half.zip"), "half a release\n")
        os.symlink(outside, os.path.join(path, "sub", "link"))
    cases = [
        ("a plain file", lambda path: write(path, "not a folder\n")),
        ("a folder of a release half made, with a link out inside", folder_left),
        ("a symbolic link to a folder outside the tree", lambda path: os.symlink(outside, path)),
        ("a symbolic link to nothing", lambda path: os.symlink(os.path.join(folder, "none"), path)),
    ]
    real_make_in = make_release.make_in
    seen = []

    def make_in(tree_, new_, *rest):
        seen.append((os.path.isdir(new_) and not os.path.islink(new_), os.listdir(new_)))
        return real_make_in(tree_, new_, *rest)
    steps_are(steps, "compiling\n")
    make_release.make_in = make_in
    try:
        for what, leave in cases:
            subprocess.run(["rm", "-rf", new], check=True)  # what a case before left
            leave(new)
            seen.clear()
            got = guarded()
            problems = [] if got[0] == 1 and got[1].endswith(FAILED) else [f"got {got}"]
            if seen != [(True, [])]:
                problems.append(f"the release staged in {seen}, not a fresh empty folder")
            if os.path.lexists(new):
                problems.append("build/release.new is left behind")
            if os.listdir(outside) != ["keep"] or read(os.path.join(outside, "keep")) != "outside the tree\n":
                problems.append(f"the folder outside changed: {os.listdir(outside)}")
            if not last_release_kept(tree):
                problems.append("the last release is not as it was")
            failed |= verdict(f"build/release.new left as {what}: the release stages in a fresh "
                              "folder, the link not followed, and removes it when it fails", problems)
    finally:
        make_release.make_in = real_make_in
    return failed


def replace_cases(folder):
    """The new release takes the place of the last (none, a folder, a link
    out), or, when it cannot, the last is put back."""
    failed = 0
    outside = os.path.join(folder, "outside-release")
    os.makedirs(outside)
    write(os.path.join(outside, "keep"), "outside\n")
    cases = [
        ("no last release", None, True),
        ("a last release", "folder", True),
        ("a last release that is a link to a folder outside", "link", True),
        ("a new release that is not there", "folder", False),
    ]
    for n, (what, last, made) in enumerate(cases):
        base = os.path.join(folder, f"replace{n}")
        new, release = os.path.join(base, "release.new"), os.path.join(base, "release")
        os.makedirs(base)
        if made:
            os.mkdir(new)
            write(os.path.join(new, "new.zip"), "new\n")
        if last == "folder":
            os.mkdir(release)
            write(os.path.join(release, "last.zip"), "last\n")
        elif last == "link":
            os.symlink(outside, release)
        try:
            make_release.replace(new, release)
            error = None
        except OSError as raised:
            error = raised
        expected = ["new.zip"] if made else ["last.zip"]
        problems = [f"raised {error}"] if made == (error is not None) else []
        if listing(release) != expected or os.path.islink(release):
            problems.append(f"build/release holds {listing(release)}, expected {expected}")
        if sorted(os.listdir(base)) != ["release"]:
            problems.append(f"left {sorted(os.listdir(base))}")
        if os.listdir(outside) != ["keep"]:
            problems.append("the folder outside changed")
        failed |= verdict(f"replacing, {what}: " + ("the new release in its place, nothing left beside"
                                                    if made else "an OSError, the last put back"),
                          problems)
    return failed


def excerpt_cases():
    """(what, windows's lines, linux's lines and status, the first line of
    windows's excerpt): the lines from the first error on, 30 at most, or
    else the last 30, each on a line of its own, escaped, after the log's
    path."""
    command = "/usr/bin/x86_64-w64-mingw32-g++ " + "-DSOME_DEFINE=1 " * 140 + "-c arith_table.cpp"
    error = "arith_table.cpp:12:5: error: 'prinf' was not declared in this scope; did you mean 'printf'?"
    compiled = [f"[{n}/50] Building CXX object arith_table/CMakeFiles/x.dir/y{n}.cpp.obj" for n in range(50)]
    context = [f"arith_table.cpp:{n}: note: in this context" for n in range(40)]
    return [
        ("an error after 50 lines, and 40 after it", compiled + ["FAILED: arith_table.obj", command, error,
                                                                 "a line that paints \x1b[31mred\x1b[0m"]
         + context + ["ninja: build stopped: subcommand failed."], None, 51),
        ("no error line: the last 30", compiled * 2, None, 71),
        ("an error among the last 30", compiled * 2 + [error] + context[:5], None, 77),
        ("a log of 3 lines", ["-- Configuring", "CMake Error at CMakeLists.txt:1 (project):", "-- done"],
         None, 1),
        ("an empty log", [], None, 1),
        ("both builds failed", [error], ["ld: cannot find -lc", "collect2: error: ld returned 1"], 1),
    ]


def shown(line):
    """A log line as the excerpt shows it: indented, escaped, cut at 500."""
    line = ("    " + line).replace("\x1b", "\\x1b")
    return line[:500] + "..." if len(line) > 500 else line


def excerpt_of(log, lines, first):
    if not lines:
        return [f"{log}: empty"]
    shown_lines = lines[first - 1:first - 1 + 30]
    return ([f"{log}, lines {first} to {first - 1 + len(shown_lines)} of {len(lines)}:"]
            + [shown(line) for line in shown_lines])


def excerpt_checks(tree, steps):
    failed = 0
    for what, windows, linux, first in excerpt_cases():
        steps_are(steps, "".join(line + "\n" for line in windows),
                  "".join(line + "\n" for line in linux or ["linux built"]))
        if linux:
            write(os.path.join(steps, "linux.status"), "1")
        expected = excerpt_of("build/windows/release.log", windows, first)
        if linux:
            expected += excerpt_of("build/linux/release.log", linux, 1)
            expected.append("release: the windows and linux build failed (log: build/windows/release.log, "
                            f"build/linux/release.log){LAST}")
        else:
            expected.append(FAILED.strip())
        got = guarded()
        problems = [] if got == (1, "".join(line + "\n" for line in expected)) else \
            [f"exit {got[0]}, lines:\n" + "".join(f"    | {line}\n" for line in got[1].splitlines())
             + "expected:\n" + "".join(f"    | {line}\n" for line in expected)]
        failed |= verdict(f"a failed build's lines, {what}: {len(expected)} lines, exit 1", problems)
    return failed


def main():
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    with tempfile.TemporaryDirectory() as folder:
        tree = tree_made(folder)
        steps = os.path.join(folder, "steps")
        os.mkdir(steps)
        make_release.REPOSITORY = tree
        make_release.BUILD = STEP.format(steps=steps)
        failed = lock_cases(tree, steps)
        failed |= stale_cases(folder, tree, steps)
        failed |= replace_cases(folder)
        failed |= excerpt_checks(tree, steps)
    return failed


if __name__ == "__main__":
    sys.exit(main())
