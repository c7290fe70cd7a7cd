"""The clean Debian 12 in which `release --verify --chroot` rebuilds a
release: a chroot that mmdebstrap makes with every package that the
.buildinfo records at its recorded version, from the mirror that this
machine's apt uses (or --mirror), bookworm-updates, -backports and
-security included.

As root, mmdebstrap runs in a mount namespace of its own, and the rebuild
in another.  As any other user, mmdebstrap makes it in its unshare mode,
and the rebuild runs in a user namespace that maps the user's sub-ids
(/etc/subuid, newuidmap from Debian's uidmap), as Debian's rebuilders
and sbuild's unshare backend do; removing such a chroot takes that
namespace too.

One chroot is kept per set of versions, per user, for every clone:
in ${XDG_CACHE_HOME:-~/.cache}/console_programs/chroots/KEY, KEY a hash
of the packages and the suites (not of the mirror's spelling).  It is
made apart (KEY.new), under a lock on KEY (a second verify that needs it
waits, and a lock of a killed run is gone with it), and takes its name
only when whole; a stop or a failure removes it (a stop kills
mmdebstrap's whole session at once, apt and dpkg with it, and says what it
removed).  While mmdebstrap
works, a line every 10 seconds says what it is doing.

osslsigncode is left out: the rebuild signs nothing, and the signatures
are taken out of the copy and attached to the rebuild on this machine,
by one osslsigncode, as without --chroot.  So a signed and an unsigned
release of one toolchain share a chroot.
"""

import contextlib
import fcntl
import glob
import hashlib
import os
import pwd
import re
import shutil
import subprocess
import time

from . import errors
from . import processes
from .untrusted import escaped_name, safe, shell_word

# What the rebuild runs besides the recorded packages, at the versions
# that those pull in or the mirror's.
TOOLS = ["g++", "gcc", "binutils", "musl-tools", "ninja-build", "python3", "python3-pefile",
         "python3-asn1crypto", "git"]
NOT_NEEDED = {"osslsigncode"}
SUITES = ["bookworm", "bookworm-updates", "bookworm-backports"]
SNAPSHOTS = "http://snapshot.debian.org/archive/debian/"
# Where the rebuild's tree appears inside the chroot.
TREE = "/rebuild"


class Unavailable(errors.Failure):
    """The rebuild cannot be made in a chroot here; one line says why."""
    where = "--verify --chroot"


# Where Debian puts programs run as root: a login's PATH (su -l, ssh) has
# none of these folders, and chroot lives in /usr/sbin.
SBIN = ["/usr/local/sbin", "/usr/sbin", "/sbin"]


def program(name, package=None):
    """The absolute path of the program `name`, from PATH or else Debian's
    sbin folders; Unavailable, naming its package, where it is in none."""
    folders = [folder for folder in os.environ.get("PATH", "").split(os.pathsep) if folder] + SBIN
    found = shutil.which(name, path=os.pathsep.join(folders))
    if not found:
        install = f": apt-get install {package} (as root)" if package else ""
        raise Unavailable(f"--chroot needs {name}, which is not in PATH or {', '.join(SBIN)}"
                          + install)
    return found


def host_sources():
    """(the Debian mirror, the security mirror or None) of this machine's
    apt, for bookworm."""
    found = {}
    for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.M))
                if "deb" in fields.get("Types", "").split():
                    for suite in fields.get("Suites", "").split():
                        found.setdefault(suite, fields.get("URIs", "").split()[:1])
    for path in ["/etc/apt/sources.list", *glob.glob("/etc/apt/sources.list.d/*.list")]:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    match = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
                    if match:
                        found.setdefault(match.group(2), [match.group(1)])
    mirror = (found.get("bookworm") or [None])[0]
    security = (found.get("bookworm-security") or [None])[0]
    return mirror, security


def security_of(mirror):
    """The -security archive beside a Debian mirror, where its path shows
    one: .../debian gives .../debian-security, and a snapshot's
    .../archive/debian/TIME gives .../archive/debian-security/TIME."""
    head, sep, tail = mirror.rstrip("/").rpartition("/debian")
    if sep and (tail == "" or re.fullmatch(r"/[0-9]{8}T[0-9]{6}Z", tail)):
        return f"{head}/debian-security{tail}"
    return None


def chosen_mirrors(mirrors):
    """(the Debian mirror, the security mirror or None): this machine's
    apt's, or the one given with the -security beside it, or the two given."""
    if not mirrors:
        mirror, security = host_sources()
        if not mirror:
            raise Unavailable("this machine's apt has no mirror for bookworm: give one with --mirror URL")
        return mirror, security
    return mirrors[0], mirrors[1] if len(mirrors) > 1 else security_of(mirrors[0])


def sources(mirror, security):
    lines = [f"deb {mirror.rstrip('/')} {suite} main" for suite in SUITES]
    if security:
        lines.append(f"deb {security.rstrip('/')} bookworm-security main")
    return lines


def packages(depends):
    return sorted(f"{name}={version}" for name, version in depends.items()
                  if name not in NOT_NEEDED) + TOOLS


def why_failed(log, mirror):
    """One line for what stopped mmdebstrap, from its log."""
    with open(log, errors="replace") as f:
        text = f.read()
    missing = re.search(r"Version '([^']+)' for '([^']+)' was not found", text)
    if missing:
        return (f"{missing.group(2)} {missing.group(1)}, which the .buildinfo records, is not on the "
                f"mirror {mirror}: Debian's snapshot archive has every version that it ever had; "
                f"give a snapshot from the release's time with --mirror {SNAPSHOTS}YYYYMMDDTHHMMSSZ "
                "(see docs/release.md)")
    if re.search(r"Failed to fetch|Could not connect|Could not resolve|Unable to connect", text):
        return f"the mirror {mirror} cannot be reached (mmdebstrap's log: {log})"
    return f"mmdebstrap could not make the chroot (its log: {log})"


def cache():
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "console_programs", "chroots")


def as_root():
    return os.geteuid() == 0


def in_user_namespace():
    """The command line that runs a command, appended to it, as the user in
    a user namespace where the user is root and its sub-ids are the
    others, as the files of an unshare chroot are."""
    return [program("unshare"), "--map-auto", "--map-root-user"]


def free_subids():
    """The 65536 sub-ids that follow the highest range in /etc/subuid and
    /etc/subgid (from 100000, useradd's first), as "FIRST-LAST"."""
    first = 100000
    for path in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(path) as f:
                for line in f:
                    fields = line.strip().split(":")
                    if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                        first = max(first, int(fields[1]) + int(fields[2]))
        except OSError:
            pass
    return f"{first}-{first + 65535}"


def check_user_namespaces():
    """Unavailable, with the fix, where this user cannot make or enter a
    chroot in a user namespace."""
    user = pwd.getpwuid(os.getuid()).pw_name
    program("newuidmap", "uidmap")
    ranges = {}
    for path in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(path) as f:
                ranges[path] = [line for line in f if line.split(":")[0] in (user, str(os.getuid()))]
        except OSError:
            ranges[path] = []
    if not all(ranges.values()):
        free = free_subids()
        raise Unavailable(f"--chroot as {user} needs a range of sub-ids for {user}: usermod "
                          f"--add-subuids {free} --add-subgids {free} {shell_word(user)} (as root)")
    for path, wanted in (("/proc/sys/kernel/unprivileged_userns_clone", "1"),
                         ("/proc/sys/user/max_user_namespaces", None)):
        try:
            with open(path) as f:
                value = f.read().strip()
        except OSError:
            continue
        if (wanted and value != wanted) or value == "0":
            setting = path[len("/proc/sys/"):].replace("/", ".")
            raise Unavailable(f"this kernel allows no user namespaces to {user}: "
                              f"sysctl -w {setting}={wanted or 15000} (as root)")


def remove(path):
    """Removes a chroot, or what is left of one, whoever owns its files."""
    if not os.path.lexists(path):
        return
    if as_root():
        shutil.rmtree(path, ignore_errors=True)
    else:
        subprocess.run([*in_user_namespace(), program("rm"), "-rf", "--", path],
                       capture_output=True)


def size(path):
    """The bytes that the folder `path` takes, as du counts them (in the
    user namespace, where every file of the chroot can be read); its
    output is read as bytes, since it names any path that it cannot read."""
    command = [program("du"), "-s", "-B1", "--", path]
    done = subprocess.run(command if as_root() else [*in_user_namespace(), *command],
                          capture_output=True)
    words = done.stdout.split()
    return int(words[0]) if done.returncode == 0 and words and words[0].isdigit() else 0


def shown(path):
    """A path of the cache as it prints: its folder safe, its own name,
    which anyone who can write there may have chosen, escaped."""
    folder, name = os.path.split(path)
    return os.path.join(safe(folder, None), escaped_name(name, None))


def remove_all(progress):
    """Removes every chroot that this user keeps, whatever its name; the
    bytes freed."""
    folder, freed = cache(), 0
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            taken = size(path)
            remove(path)
            freed += taken
            progress(f"removed {shown(path)} ({taken // (1 << 20)} MiB)")
        else:
            os.remove(path)
    return freed


@contextlib.contextmanager
def locked(path, progress):
    """Holds the lock at `path`; one line if another run holds it first."""
    with open(path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            progress(f"chroot: waiting for another verify, which holds {path}...")
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def doing(log, started):
    """A line that says what mmdebstrap is doing, from its log."""
    try:
        with open(log, errors="replace") as f:
            lines = [line.strip() for line in f if line.startswith("I: ")]
    except OSError:
        lines = []
    now = f"{int(time.monotonic() - started)} s"
    return f"chroot: {lines[-1][3:] if lines else 'starting'} ({now} so far)"


def mmdebstrap(wanted, lines, new, log, progress):
    """Runs mmdebstrap to make the chroot at `new`; its exit status.  Its
    temporary files (a keyring's home) are in NEW.tmp, removed after it,
    since a stop kills it before it can remove them itself."""
    # A snapshot's Release files are past their Valid-Until, and still
    # what they were.
    options = ["--variant=apt", '--aptopt=Acquire::Check-Valid-Until "false"',
               "--include=" + ",".join(wanted), "bookworm", new, *lines]
    command = ([program("unshare"), "-m", "--propagation", "private", program("mmdebstrap")]
               if as_root() else [program("mmdebstrap"), "--mode=unshare"])
    started, tmp = time.monotonic(), new + ".tmp"
    remove(tmp)
    os.makedirs(tmp)
    try:
        return processes.run_logged([*command, *options], log,
                                    tick=lambda: progress(doing(log, started)),
                                    env=dict(os.environ, TMPDIR=tmp))
    finally:
        remove(tmp)


def check_ready():
    """Unavailable, with the fix, where no chroot can be made here."""
    if not as_root():
        check_user_namespaces()
    program("mmdebstrap", "mmdebstrap")


def made(depends, mirrors, progress):
    """The chroot for the recorded versions `depends`, made now unless it
    is kept already; its path.  `progress` takes a line that says which."""
    check_ready()
    mirror, security = chosen_mirrors(mirrors)
    lines, wanted = sources(mirror, security), packages(depends)
    mode = "root" if as_root() else "unshare"
    key = hashlib.sha256("\n".join(wanted + SUITES + [mode]).encode()).hexdigest()[:16]
    folder = cache()
    os.makedirs(folder, exist_ok=True)
    root = os.path.join(folder, key)
    with locked(root + ".lock", progress):
        if os.path.isdir(root):
            progress(f"chroot: {root}, made before for these versions")
            return root
        new, log = root + ".new", root + ".log"
        remove(new)
        progress(f"chroot: making {root} with {len(wanted)} packages from {mirror} (once; about "
                 f"a minute; mmdebstrap's log: {log})...")
        status = None
        try:
            status = mmdebstrap(wanted, lines, new, log, progress)
        finally:
            if status != 0:
                remove(new)
            if status is None:  # stopped
                if os.path.exists(log):
                    os.remove(log)
                progress(f"chroot: stopped while making it; removed the half-made {new} "
                         "and its log")
        if status != 0:
            raise Unavailable(why_failed(log, mirror))
        os.remove(log)
        os.rename(new, root)
    return root


# Run by sh inside a mount namespace of the command's own, with the paths
# of mkdir, mount and chroot on this machine: the rebuild's tree at TREE,
# the repository that its clone borrows objects from (read only) at its
# own path, /proc and /dev; then the command, in the chroot, in FOLDER,
# with an environment of its own.
ENTER = """
root=$1 tree=$2 repository=$3 folder=$4 mkdir=$5 mount=$6 chroot=$7
shift 7
"$mkdir" -p "$root/rebuild" "$root$repository"
"$mount" --bind "$tree" "$root/rebuild"
"$mount" --bind -o ro "$repository" "$root$repository"
"$mount" -t proc proc "$root/proc"
"$mount" --rbind /dev "$root/dev"
exec "$chroot" "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$folder" "$@"
"""


def command(root, tree, repository, folder, environment):
    """The command line that runs a command, appended to it, in the
    chroot, with the host's `tree` at TREE and the working folder `folder`
    (a path under TREE): as root in a mount namespace, as another user in
    a user namespace too, with a process namespace for its /proc."""
    namespaces = ([program("unshare"), "-m"] if as_root() else
                  [*in_user_namespace(), "--mount", "--pid", "--fork"])
    tools = [program(name) for name in ("mkdir", "mount", "chroot")]
    return ([*namespaces, "--propagation", "private", program("sh"), "-c", ENTER, "sh", root,
             tree, repository, folder, *tools,
             "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"]
            + [f"{name}={value}" for name, value in environment.items()])
