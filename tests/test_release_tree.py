"""What a release does to its tree: one release at a time (a second is
refused at once while the first holds build/release.lock, and the lock
goes with the first, however it ends; the holder file named only while
its process lives, and removed as its release ends), build/ a folder or
a link to one, build/release.new made fresh whatever a run before left
there, never followed, the last release put aside and back, and the
lines of a failed build.

scripts/release's own main runs in this process, on a small git tree made
here, with each preset's build a shell step that prints the test's lines
and ends with the test's status (make_release.BUILD); a first release
that holds the lock runs in a child process.  Each test has a tree of its
own.  Seconds, no build.
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from release import make_release
from release import untrusted
from release import verify
from release.errors import BadInput
from in_process import release

# Where the child finds the package release/.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(make_release.__file__)))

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


def wait_for_build(tree, first):
    """Waits until the first release's windows step has printed its line."""
    log = os.path.join(tree, "build", "windows", "release.log")
    deadline = time.monotonic() + GUARD
    while not (os.path.exists(log) and read(log)):
        if first.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"the first release did not start building: {first.communicate()}")
        time.sleep(0.05)


@pytest.fixture
def tree_steps(tmp_path, monkeypatch):
    """(a tree of one commit with a last release, the folder of its
    steps): make_release works on the tree, each preset's build its step;
    the signal handlers of the stops as they were after."""
    handlers = {number: signal.getsignal(number) for number in make_release.STOPS}
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    tree = tree_made(str(tmp_path))
    steps = tmp_path / "steps"
    steps.mkdir()
    monkeypatch.setattr(make_release, "REPOSITORY", tree)
    monkeypatch.setattr(make_release, "BUILD", STEP.format(steps=steps))
    yield tree, str(steps)
    for number, handler in handlers.items():
        signal.signal(number, handler)


def first_release(tree, steps, stderr):
    """The first release, in a child, its windows step holding the lock
    until steps/windows.hold is gone, once it has begun to build."""
    steps_are(steps, "compiling\n", hold=True)
    child = [sys.executable, "-c", CHILD, tree, make_release.BUILD]
    first = subprocess.Popen(child, stdout=subprocess.DEVNULL, stderr=stderr, text=True,
                             env={**os.environ, "PYTHONPATH": ROOT})
    wait_for_build(tree, first)
    return first


def test_second_release_refused(tree_steps):
    """A second release while the first builds is refused at once, naming
    the first, exit 75, and leaves the first's folders alone."""
    tree, steps = tree_steps
    first = first_release(tree, steps, subprocess.DEVNULL)
    try:
        got = guarded()
        staging = os.path.isdir(os.path.join(tree, "build", "release.new"))
    finally:
        os.remove(os.path.join(steps, "windows.hold"))
        first.wait(timeout=GUARD)
    assert got == (75, f"release: another release is being made in this tree, by process {first.pid} "
                       "(scripts/release), which holds build/release.lock: run this again once it ends\n")
    assert staging, "the first release's build/release.new is gone"


def test_lock_goes_when_build_fails(tree_steps):
    """The first release's lock goes when its build fails: the next one builds."""
    tree, steps = tree_steps
    first = first_release(tree, steps, subprocess.PIPE)
    os.remove(os.path.join(steps, "windows.hold"))
    err = first.communicate(timeout=GUARD)[1]
    assert (first.returncode, err.splitlines()[-1:]) == (1, [FAILED.strip()])
    got = guarded()
    assert got[0] == 1
    assert got[1][len(got[1]) - len(FAILED):] == FAILED


def lock_freed(tree):
    """Waits until nothing holds the tree's lock: a build step that a
    killed release was starting may hold it until its exec (a forked
    child has its parent's descriptors until then, the lock's too)."""
    signal.alarm(GUARD)
    try:
        with open(os.path.join(tree, make_release.LOCK)) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
    finally:
        signal.alarm(0)


def test_killed_release_holds_nothing(tree_steps):
    """A release killed with SIGKILL holds nothing: its lock file left
    behind blocks no one once what it left running lets go of it, and
    every release ended left the lock free and the last release as it
    was."""
    tree, steps = tree_steps
    first = first_release(tree, steps, subprocess.DEVNULL)
    first.kill()
    first.wait()
    os.remove(os.path.join(steps, "windows.hold"))  # ends the step that it left running
    lock_freed(tree)
    got = guarded()
    assert got[0] == 1
    assert got[1][len(got[1]) - len(FAILED):] == FAILED
    with open(os.path.join(tree, make_release.LOCK)) as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            still_held = False
        except BlockingIOError:
            still_held = True
    assert not still_held, "build/release.lock is still held after the releases ended"
    assert last_release_kept(tree)


@pytest.fixture
def holders(tree_steps, monkeypatch):
    """What build/release.lock.holder was as each release began its work,
    holding the lock: (whether a symbolic link, its text)."""
    seen, real_make_locked = [], make_release.make_locked
    at = os.path.join(tree_steps[0], make_release.HOLDER)

    def make_locked(*arguments):
        seen.append((os.path.islink(at), read(at)))
        return real_make_locked(*arguments)
    monkeypatch.setattr(make_release, "make_locked", make_locked)
    return seen


# What a user's file outside the tree holds, which a link planted in the tree must not change.
USERS = b"a file of the user's\n\x00\xff\n"
# The rm names the lock by its absolute path, which runs in any folder.
LOCK_REFUSED = ("release: build/release.lock is {}, not a file of this tree's own: remove it "
                "({} {}), then release\n")
DIRTY = ("release: the tree has uncommitted changes to tracked files, and a release is made from a "
         "commit: commit them or stash them (git stash), then release\n")
PLANTS = {
    "a hard link": lambda target, at: os.link(target, at),
    "a symbolic link": lambda target, at: os.symlink(target, at),
    "a symbolic link to nothing": lambda target, at: os.symlink(target + ".none", at),
    "a FIFO": lambda target, at: os.mkfifo(at),
    "a folder": lambda target, at: os.mkdir(at),
    "an older release's lock file": lambda target, at: write(at, "4242 scripts/release\n"),
}


@pytest.mark.parametrize("dirty", [False, True], ids=["a clean tree", "uncommitted changes"])
@pytest.mark.parametrize("plant, name, refusal", [
    pytest.param(plant, name, refusal, id=f"{plant} at build/{name}") for plant, name, refusal in [
        ("a hard link", "release.lock", "a file of 2 names (a hard link)"),
        ("a symbolic link", "release.lock", "a symbolic link"),
        ("a symbolic link to nothing", "release.lock", "a symbolic link"),
        ("a FIFO", "release.lock", "not a regular file"),
        ("a folder", "release.lock", "not a regular file"),
        ("an older release's lock file", "release.lock", None),
        ("a hard link", "release.lock.holder", None),
        ("a symbolic link", "release.lock.holder", None),
    ]])
def test_lock_writes_nothing_outside(plant, name, refusal, dirty, tree_steps, tmp_path, holders):
    """`plant` (of a file of the user's outside the tree) at build/NAME: a
    lock file that is not the tree's own regular file of one name is
    refused, whether the tree is clean or not; the holder's name is
    written through a file of its own; the lock file is never written.
    The user's file is as it was, byte for byte, and nothing is made
    outside."""
    tree, steps = tree_steps
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "users").write_bytes(USERS)
    at = os.path.join(tree, "build", name)
    PLANTS[plant](str(outside / "users"), at)
    if dirty:
        write(os.path.join(tree, "README"), "a change\n")
    steps_are(steps, "compiling\n")
    status, err = guarded()
    assert os.listdir(outside) == ["users"]
    assert (outside / "users").read_bytes() == USERS
    if refusal:
        remove = "rm -r" if plant == "a folder" else "rm"
        assert (status, err) == (2, LOCK_REFUSED.format(refusal, remove, os.path.join(tree, make_release.LOCK)))
    elif dirty:
        assert (status, err) == (2, DIRTY)
    else:
        assert (status, err[len(err) - len(FAILED):]) == (1, FAILED)
    if plant == "an older release's lock file":
        assert read(at) == "4242 scripts/release\n"
    if name == "release.lock.holder":
        assert holders == [(False, f"{os.getpid()} scripts/release\n")]
        assert not os.path.lexists(at)
    assert last_release_kept(tree)


def test_holder_of_an_argument_not_utf8(tree_steps, holders):
    """A command line that is not UTF-8 (a key's path of the byte 0xff)
    is named in build/release.lock.holder, the byte replaced, and the
    release goes on to read the key: bad input, not an error of release's
    own."""
    tree, _ = tree_steps
    status, err = guarded(["--sign", os.path.join(tree, os.fsdecode(b"\xff.p12"))])
    assert status == 2, err
    assert len(holders) == 1 and not holders[0][0]
    named = holders[0][1]
    assert named.startswith(f"{os.getpid()} scripts/release --sign ") and named.endswith("?.p12'\n")


def folder_left(outside):
    """A folder of a release half made, with a link out inside."""
    def leave(path):
        os.makedirs(os.path.join(path, "sub", "deeper"))
        write(os.path.join(path, "sub", "deeper", "half.zip"), "half a release\n")
        os.symlink(outside, os.path.join(path, "sub", "link"))
    return leave


@pytest.mark.parametrize("leave", [
    lambda outside: lambda path: write(path, "not a folder\n"),
    folder_left,
    lambda outside: lambda path: os.symlink(outside, path),
    lambda outside: lambda path: os.symlink(os.path.join(os.path.dirname(outside), "none"), path),
], ids=["a plain file", "a folder of a release half made, with a link out inside",
        "a symbolic link to a folder outside the tree", "a symbolic link to nothing"])
def test_stale_release_new(leave, tree_steps, tmp_path, monkeypatch):
    """build/release.new left as `leave(outside)` makes it: the release
    stages in a fresh empty folder of its own, follows no link, and
    removes it when it fails."""
    tree, steps = tree_steps
    outside = tmp_path / "outside"
    outside.mkdir()
    write(outside / "keep", "outside the tree\n")
    new = os.path.join(tree, "build", "release.new")
    leave(str(outside))(new)
    real_make_in = make_release.make_in
    seen = []

    def make_in(tree_, new_, *rest):
        seen.append((os.path.isdir(new_) and not os.path.islink(new_), os.listdir(new_)))
        return real_make_in(tree_, new_, *rest)
    monkeypatch.setattr(make_release, "make_in", make_in)
    steps_are(steps, "compiling\n")
    got = guarded()
    assert got[0] == 1
    assert got[1][len(got[1]) - len(FAILED):] == FAILED
    assert seen == [(True, [])]  # staged in a fresh empty folder
    assert not os.path.lexists(new)
    assert os.listdir(outside) == ["keep"]
    assert read(outside / "keep") == "outside the tree\n"
    assert last_release_kept(tree)


@pytest.mark.parametrize("last, made", [
    (None, True),
    ("folder", True),
    ("link", True),
    ("folder", False),
], ids=["no last release", "a last release", "a last release that is a link to a folder outside",
        "a new release that is not there"])
def test_replace(last, made, tmp_path):
    """The new release takes the place of the last (none, a folder, a link
    out), nothing left beside, or, when it cannot (OSError), the last is
    put back."""
    outside = tmp_path / "outside-release"
    outside.mkdir()
    write(outside / "keep", "outside\n")
    base = tmp_path / "replace"
    new, release = str(base / "release.new"), str(base / "release")
    base.mkdir()
    if made:
        os.mkdir(new)
        write(os.path.join(new, "new.zip"), "new\n")
    if last == "folder":
        os.mkdir(release)
        write(os.path.join(release, "last.zip"), "last\n")
    elif last == "link":
        os.symlink(outside, release)
    if made:
        make_release.replace(new, release)
    else:
        with pytest.raises(OSError):
            make_release.replace(new, release)
    assert listing(release) == (["new.zip"] if made else ["last.zip"])
    assert not os.path.islink(release)
    assert sorted(os.listdir(base)) == ["release"]
    assert os.listdir(outside) == ["keep"]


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


COMMAND = "/usr/bin/x86_64-w64-mingw32-g++ " + "-DSOME_DEFINE=1 " * 140 + "-c arith_table.cpp"
ERROR = "arith_table.cpp:12:5: error: 'prinf' was not declared in this scope; did you mean 'printf'?"
COMPILED = [f"[{n}/50] Building CXX object arith_table/CMakeFiles/x.dir/y{n}.cpp.obj" for n in range(50)]
CONTEXT = [f"arith_table.cpp:{n}: note: in this context" for n in range(40)]


@pytest.mark.parametrize("windows, linux, first", [
    (COMPILED + ["FAILED: arith_table.obj", COMMAND, ERROR, "a line that paints \x1b[31mred\x1b[0m"]
     + CONTEXT + ["ninja: build stopped: subcommand failed."], None, 51),
    (COMPILED * 2, None, 71),
    (COMPILED * 2 + [ERROR] + CONTEXT[:5], None, 77),
    (["-- Configuring", "CMake Error at CMakeLists.txt:1 (project):", "-- done"], None, 1),
    ([], None, 1),
    ([ERROR], ["ld: cannot find -lc", "collect2: error: ld returned 1"], 1),
], ids=["an error after 50 lines, and 40 after it", "no error line: the last 30",
        "an error among the last 30", "a log of 3 lines", "an empty log", "both builds failed"])
def test_failed_build_lines(windows, linux, first, tree_steps):
    """windows's lines, linux's (None: it builds) and the first line of
    windows's excerpt: the lines from the first error on, 30 at most, or
    else the last 30, each on a line of its own, escaped, after the log's
    path; exit 1."""
    tree, steps = tree_steps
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
    status, err = guarded()
    assert err.splitlines(keepends=True) == [line + "\n" for line in expected]
    assert status == 1


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a tree to another user")
@pytest.mark.parametrize("name, shown, word", [
    ("tree", "{}/tree", "{}/tree"),
    (os.fsdecode(b"tree \xff$(id)"), "{}/tree \\udcff$(id)", "$'{}/tree \\377$(id)'"),
], ids=["a plain name", "a name not UTF-8"])
def test_a_tree_that_another_user_owns(name, shown, word, tmp_path, monkeypatch):
    """git refuses a checkout that another user owns: --version, --verify
    and a release say so, and how to let git read it, never that the tree
    is no checkout or lacks the commit, nor an error of release's own."""
    tree = tmp_path / name
    tree.mkdir()
    subprocess.run(["git", "init", "-q", str(tree)], check=True)
    write(tree / "CMakeLists.txt", "project(console_programs VERSION 1.0.0 LANGUAGES CXX)\n")
    subprocess.run(["chown", "-R", "65534:65534", str(tree)], check=True)
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", os.devnull)
    monkeypatch.setattr(make_release, "REPOSITORY", str(tree))
    monkeypatch.setattr(verify, "REPOSITORY", str(tree))
    refusal = (f"git refuses the repository {shown.format(tmp_path)}, which another user owns; to "
               f"read it as this user: git config --global --add safe.directory {word.format(tmp_path)}")
    assert make_release.version_line() == f"console_programs 1.0.0, commit unknown: {refusal}"
    with pytest.raises(BadInput) as refused:
        verify.check_commit("0" * 40)
    assert str(refused.value) == refusal
    with pytest.raises(BadInput) as refused:
        make_release.make_locked(None, str(tree))
    assert str(refused.value) == refusal


def gone_pid():
    """The process id of a process that has ended and been waited for."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


BUSY = ("release: another release is being made in this tree, by {}, which holds "
        "build/release.lock: run this again once it ends\n")


@pytest.mark.parametrize("holder_file, lock_file, who", [
    ("{live} scripts/release --sign old.p12\n", "", "process {live} (scripts/release --sign old.p12)"),
    ("{gone} scripts/release --sign old.p12\n", "", "another process"),
    (None, "4242 scripts/release\n", "another process"),
    ("0 scripts/release\n", "", "another process"),
    ("1" * 20 + " scripts/release\n", "", "another process"),
    ("\u0664\u0662 scripts/release\n", "", "another process"),
    ("", "", "another process"),
], ids=["a live holder", "a holder whose process is gone",
        "an older release's, its pid in the lock file and no holder file", "process 0",
        "a pid of 20 digits", "a pid in Arabic-Indic digits", "an empty holder file"])
def test_busy_names_only_a_live_holder(holder_file, lock_file, who, tree_steps):
    """The lock held by something that may not have written the holder
    file (here this process, on a descriptor of its own): exit 75 names
    the holder's process only while it lives, else `another process`;
    the holder file and the lock file are left as they were."""
    tree, steps = tree_steps
    pids = {"live": os.getpid(), "gone": gone_pid()}
    lock_at, holder_at = os.path.join(tree, make_release.LOCK), os.path.join(tree, make_release.HOLDER)
    write(lock_at, lock_file)
    if holder_file is not None:
        write(holder_at, holder_file.format(**pids))
    steps_are(steps, "compiling\n")
    with open(lock_at) as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        got = guarded()
    assert got == (75, BUSY.format(who.format(**pids)))
    assert read(lock_at) == lock_file
    if holder_file is None:
        assert not os.path.lexists(holder_at)
    else:
        assert read(holder_at) == holder_file.format(**pids)
    assert last_release_kept(tree)


def done(*arguments):
    return 0


def fails(*arguments):
    raise RuntimeError("a fault of release's own")


@pytest.mark.parametrize("dirty, make_locked, ended", [
    (False, done, (0, "")),
    (False, None, (1, FAILED)),
    (True, None, (2, DIRTY)),
    (False, fails, (70, "an error in release itself")),
], ids=["done", "a failed build", "bad input (uncommitted changes)", "an error of release's own"])
def test_holder_removed_as_release_ends(dirty, make_locked, ended, tree_steps, holders, monkeypatch):
    """The holder file that a release wrote is gone once it ends,
    however it ends, and the lock file stays, empty."""
    tree, steps = tree_steps
    if make_locked:
        at = os.path.join(tree, make_release.HOLDER)

        def instead(*arguments):
            holders.append((os.path.islink(at), read(at)))
            return make_locked(*arguments)
        monkeypatch.setattr(make_release, "make_locked", instead)
    if dirty:
        write(os.path.join(tree, "README"), "a change\n")
    steps_are(steps, "compiling\n")
    status, err = guarded()
    assert status == ended[0] and ended[1] in err, err
    assert holders == [(False, f"{os.getpid()} scripts/release\n")]
    assert sorted(os.listdir(os.path.join(tree, "build"))) == (
        ["linux", "release", "release.lock", "windows"] if status == 1 else ["release", "release.lock"])
    assert read(os.path.join(tree, make_release.LOCK)) == ""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_holder_removed_when_stopped(number, tree_steps):
    """A release stopped by a signal while it builds removes the holder
    file that named it, and says so in its last line."""
    tree, steps = tree_steps
    first = first_release(tree, steps, subprocess.PIPE)
    try:
        named = read(os.path.join(tree, make_release.HOLDER))
        first.send_signal(number)
        err = first.communicate(timeout=GUARD)[1]
    finally:
        os.remove(os.path.join(steps, "windows.hold"))
    assert named == f"{first.pid} scripts/release\n"
    assert (first.returncode, err.splitlines()[-1:]) == (
        128 + number, [f"release: stopped by {signal.Signals(number).name}{LAST}"])
    assert not os.path.lexists(os.path.join(tree, make_release.HOLDER))
    assert last_release_kept(tree)


def plant_build(plant):
    """A function that puts `plant` (of the user's file outside) at build."""
    return {
        "a file": lambda outside, at: write(at, "not a folder\n"),
        "a symbolic link to nothing": lambda outside, at: os.symlink(os.path.join(outside, "none"), at),
        "a symbolic link to a file": lambda outside, at: os.symlink(os.path.join(outside, "users"), at),
        "a FIFO": lambda outside, at: os.mkfifo(at),
    }[plant]


@pytest.mark.parametrize("dirty", [False, True], ids=["a clean tree", "uncommitted changes"])
@pytest.mark.parametrize("name, plant, refusal", [
    pytest.param("build", plant, f"build is {plant}, not a folder or a link to one: remove it "
                 "(rm {build}), then release", id=f"{plant} at build")
    for plant in ["a file", "a symbolic link to nothing", "a symbolic link to a file"]] + [
    pytest.param("build", "a FIFO", "build is a special file, not a folder or a link to one: "
                 "remove it (rm {build}), then release", id="a FIFO at build"),
    pytest.param("release.lock.holder", "a folder", "build/release.lock.holder is a folder, not a "
                 "file of this tree's own: remove it (rm -r {holder}), then release",
                 id="a folder at build/release.lock.holder"),
])
def test_build_not_its_own(name, plant, refusal, dirty, tree_steps, tmp_path):
    """build that is not a folder or a link to one, or a folder at
    build/release.lock.holder, which no rename can replace: bad input
    naming it and saying to remove it, before the tree is looked at; what
    was there, and the user's file, as they were."""
    tree, steps = tree_steps
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "users").write_bytes(USERS)
    if name == "build":
        shutil.rmtree(os.path.join(tree, "build"))
        plant_build(plant)(str(outside), os.path.join(tree, "build"))
    else:
        os.makedirs(os.path.join(tree, "build", name, "inside"))
    if dirty:
        write(os.path.join(tree, "README"), "a change\n")
    steps_are(steps, "compiling\n")
    # The rm names its file by its absolute path, which runs in any folder.
    refusal = refusal.format(build=untrusted.shell_word(os.path.join(tree, "build")),
                             holder=untrusted.shell_word(os.path.join(tree, make_release.HOLDER)))
    assert guarded() == (2, f"release: {refusal}\n")
    assert os.listdir(outside) == ["users"] and (outside / "users").read_bytes() == USERS
    if plant == "a file":
        assert read(os.path.join(tree, "build")) == "not a folder\n"
    if name != "build":
        assert os.listdir(os.path.join(tree, "build", name)) == ["inside"]
        assert last_release_kept(tree)


@pytest.mark.parametrize("link, lock", [
    ("absolute", None),
    ("relative", None),
    ("absolute", "a symbolic link"),
], ids=["build a link to a folder outside", "build a relative link to a folder outside",
        "build a link, and a symbolic link at its release.lock"])
def test_build_a_link(link, lock, tree_steps, tmp_path, holders):
    """build a symbolic link to a folder outside the tree (builds on
    another disk) is followed: the lock, the holder and the builds are
    made where it points, the holder gone at the end, the other files of
    that folder as they were; a link at the lock inside it is still
    refused, never written through."""
    tree, steps = tree_steps
    builds = tmp_path / "builds"
    shutil.move(os.path.join(tree, "build"), builds)
    write(builds / "keep", "the user's\n")
    (tmp_path / "users").write_bytes(USERS)
    os.symlink(str(builds) if link == "absolute" else os.path.join("..", "builds"),
               os.path.join(tree, "build"))
    if lock:
        os.symlink(tmp_path / "users", builds / "release.lock")
    steps_are(steps, "compiling\n")
    status, err = guarded()
    assert (tmp_path / "users").read_bytes() == USERS
    assert read(builds / "keep") == "the user's\n"
    assert os.path.islink(os.path.join(tree, "build"))
    assert last_release_kept(tree)
    if lock:
        assert (status, err) == (2, LOCK_REFUSED.format("a symbolic link", "rm", os.path.join(tree, make_release.LOCK)))
        assert sorted(os.listdir(builds)) == ["keep", "release", "release.lock"]
        return
    assert (status, err[len(err) - len(FAILED):]) == (1, FAILED)
    assert holders == [(False, f"{os.getpid()} scripts/release\n")]
    assert sorted(os.listdir(builds)) == ["keep", "linux", "release", "release.lock", "windows"]
    assert read(builds / "release.lock") == "" and not os.path.islink(builds / "release.lock")
    assert read(builds / "windows" / "release.log") == "compiling\n"
