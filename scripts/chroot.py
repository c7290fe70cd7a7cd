"""The clean Debian 12 in which `release --verify --chroot` rebuilds a
release: a chroot that mmdebstrap makes with every package that the
.buildinfo records at its recorded version, from the mirror that this
machine's apt uses (or --mirror), bookworm-backports included.

It is kept under build/chroot/, named by a hash of the versions and the
sources, so a second verify of a release with the same versions makes
none.  It is made apart (NAME.new) and takes its name only when whole; a
stop or a failure removes it.  mmdebstrap runs in a mount namespace of
its own, so no mount that it makes outlives it.

osslsigncode is left out: the rebuild signs nothing, and the signatures
are taken out of the copy and attached to the rebuild on this machine,
by one osslsigncode, as without --chroot.  So a signed and an unsigned
release of one toolchain share a chroot.
"""

import glob
import hashlib
import os
import re
import shutil

import processes

# What the rebuild runs besides the recorded packages, at the versions
# that those pull in or the mirror's.
TOOLS = ["g++", "gcc", "binutils", "musl-tools", "ninja-build", "python3", "python3-pefile",
         "python3-asn1crypto", "git"]
NOT_NEEDED = {"osslsigncode"}
SUITES = ["bookworm", "bookworm-updates", "bookworm-backports"]
SNAPSHOTS = "http://snapshot.debian.org/archive/debian/"
# Where the rebuild's tree appears inside the chroot.
TREE = "/rebuild"


class Unavailable(Exception):
    """The rebuild cannot be made in a chroot here; one line says why."""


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


def made(depends, mirror, build, progress):
    """The chroot for the recorded versions `depends`, made now unless it
    is there already; its path.  `progress` takes a line that says which."""
    if os.geteuid() != 0:
        raise Unavailable("--chroot makes a chroot with mmdebstrap and rebuilds in it, which takes "
                          "root here: run it as root (sudo scripts/release --verify DIR --chroot)")
    if not shutil.which("mmdebstrap"):
        raise Unavailable("--chroot needs mmdebstrap, which is not installed: "
                          "apt-get install mmdebstrap")
    security = None
    if not mirror:
        mirror, security = host_sources()
        if not mirror:
            raise Unavailable("this machine's apt has no mirror for bookworm: give one with --mirror URL")
    lines = sources(mirror, security)
    wanted = packages(depends)
    key = hashlib.sha256("\n".join(wanted + lines).encode()).hexdigest()[:16]
    folder = os.path.join(build, "chroot")
    root = os.path.join(folder, key)
    if os.path.isdir(root):
        progress(f"chroot: {root}, made before for these versions")
        return root
    os.makedirs(folder, exist_ok=True)
    new, log = root + ".new", root + ".log"
    shutil.rmtree(new, ignore_errors=True)
    progress(f"chroot: making {root} with {len(wanted)} packages from {mirror} (once; about a minute)...")
    # A snapshot's Release files are past their Valid-Until, and still
    # what they were.
    command = ["unshare", "-m", "--propagation", "private", "mmdebstrap", "--variant=apt",
               '--aptopt=Acquire::Check-Valid-Until "false"', "--include=" + ",".join(wanted),
               "bookworm", new, *lines]
    status = None
    try:
        status = processes.run_logged(command, log)
    finally:
        if status != 0:
            shutil.rmtree(new, ignore_errors=True)
        if status is None:  # stopped
            os.remove(log)
    if status != 0:
        why = why_failed(log, mirror)
        if log not in why:
            os.remove(log)
        raise Unavailable(why)
    os.remove(log)
    os.rename(new, root)
    return root


# Run by sh inside a mount namespace of the command's own: the rebuild's
# tree at TREE, the repository that its clone borrows objects from (read
# only) at its own path, /proc and /dev; then the command, in the chroot,
# in FOLDER, with an environment of its own.
ENTER = """
root=$1 tree=$2 repository=$3 folder=$4
shift 4
mkdir -p "$root/rebuild" "$root$repository"
mount --bind "$tree" "$root/rebuild"
mount --bind -o ro "$repository" "$root$repository"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
exec chroot "$root" sh -c 'cd "$0" && exec "$@"' "$folder" "$@"
"""


def command(root, tree, repository, folder, environment):
    """The command line that runs a command, appended to it, in the
    chroot, with the host's `tree` at TREE and the working folder `folder`
    (a path under TREE)."""
    return (["unshare", "-m", "--propagation", "private", "sh", "-c", ENTER, "sh", root, tree,
             repository, folder, "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"]
            + [f"{name}={value}" for name, value in environment.items()])
