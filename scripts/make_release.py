#!/usr/bin/python3
"""scripts/release's work (see there for what it does and says).

    make_release.py [--sign KEY.p12]
    make_release.py --verify DIR [--ca CA_FILE] [--tsa-ca TSA_CA_FILE] [--signer FINGERPRINT]...
                    [--chroot [--mirror URL]]

The release is made in build/release.new/ and takes the place of
build/release/ only when it is whole: a release that fails or is stopped
(SIGINT, SIGTERM, SIGHUP) removes build/release.new/ and leaves the last
one as it was.  Both presets are configured and built at once, each in a
session of its own with its lines in build/PRESET/release.log, so that a
stop ends the whole build.
"""

import glob
import os
import shutil
import signal
import subprocess
import sys

import buildinfo
import signing

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = ["windows", "linux"]
STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
USAGE = ("usage: scripts/release [--sign KEY.p12] | --verify DIR [--ca CA_FILE] "
         "[--tsa-ca TSA_CA_FILE] [--signer FINGERPRINT]... [--chroot [--mirror URL]]")
VERIFY_OPTIONS = ("--ca", "--tsa-ca", "--signer", "--mirror")


class Stopped(Exception):
    pass


def stopped(number, frame):
    raise Stopped(number)


def refuse(message):
    print(f"release: {message}", file=sys.stderr)
    return 2


def build(presets):
    """Configures and builds the presets from scratch, side by side; the
    presets whose build failed."""
    running = {}
    try:
        for preset in presets:
            os.makedirs(f"build/{preset}", exist_ok=True)
            with open(f"build/{preset}/release.log", "w") as log:
                running[preset] = subprocess.Popen(
                    ["sh", "-c", 'cmake --preset "$0" --fresh && cmake --build --preset "$0" --clean-first',
                     preset], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    start_new_session=True)
        for process in running.values():
            process.wait()
    finally:
        for process in running.values():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    return [preset for preset, process in running.items() if process.returncode != 0]


def package(preset, new, signed_bin=None):
    """Packages the preset's build into `new`; with `signed_bin`, the
    folder of the signed copies of its executables, the package holds
    those instead of the build's."""
    for old in glob.glob(f"build/{preset}/*.sha256"):
        os.remove(old)
    env = dict(os.environ, **({"RELEASE_SIGNED_BIN": os.path.abspath(signed_bin)} if signed_bin else {}))
    subprocess.run(["cpack", "--preset", preset], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, env=env)
    for checksum in glob.glob(f"build/{preset}/*.sha256"):
        with open(checksum) as f:
            made = f.read().split()[1]
        shutil.copy(f"build/{preset}/{made}", new)
        shutil.copy(checksum, new)


def make(key):
    if subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                      text=True, check=True).stdout:
        return refuse("the tree has uncommitted changes to tracked files, and a release is made "
                      "from a commit: commit them or stash them (git stash), then release")
    signer = None
    if key:
        try:
            signer = signing.Signer(key)
        except signing.BadKey as error:
            print(f"release --sign: {error}", file=sys.stderr)
            return 2
        except signing.TimestampFailed as error:
            print(f"release --sign: {error}; nothing was built, and the last release is as it was",
                  file=sys.stderr)
            return 1
    if not os.environ.get("SOURCE_DATE_EPOCH"):
        os.environ["SOURCE_DATE_EPOCH"] = subprocess.run(
            ["git", "log", "-1", "--format=%ct"], capture_output=True, text=True,
            check=True).stdout.strip()

    new = "build/release.new"
    shutil.rmtree(new, ignore_errors=True)
    os.makedirs(new)
    try:
        failed = build(PRESETS)
        if failed:
            for preset in failed:
                with open(f"build/{preset}/release.log") as f:
                    sys.stderr.write("".join(f.readlines()[-30:]))
            print(f"release: the {' and '.join(failed)} build failed "
                  f"(log: {', '.join(f'build/{p}/release.log' for p in failed)})", file=sys.stderr)
            return 1
        identity, signed_bin = None, None
        if signer:
            # Copies are signed, so that build/windows/bin keeps what the
            # build made.
            signed_bin = os.path.join(new, "signed-bin")
            os.mkdir(signed_bin)
            for path in glob.glob("build/windows/bin/*.exe"):
                shutil.copy(path, signed_bin)
            identity = signer.sign_executables(signed_bin)
        for preset in PRESETS:
            package(preset, new, signed_bin if preset == "windows" else None)
        if signed_bin:
            shutil.rmtree(signed_bin)
        info = buildinfo.write(new, identity)
        if signer:
            signer.sign_buildinfo(info)
        # The last release gives way to the new one with no stop between,
        # and a stop after that comes too late: the release is made.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        shutil.rmtree("build/release", ignore_errors=True)
        os.rename(new, "build/release")
    finally:
        shutil.rmtree(new, ignore_errors=True)

    epoch = os.environ["SOURCE_DATE_EPOCH"]
    print(f"Made in build/release/ (SOURCE_DATE_EPOCH={epoch}):")
    for checksum in sorted(glob.glob("build/release/*.sha256")):
        with open(checksum) as f:
            sys.stdout.write(f.read())
    print(f"and the SBOM {os.path.basename(glob.glob('build/release/*.spdx.json')[0])} and "
          f"{os.path.basename(info)},")
    print("which records what built them" +
          (f" (signed in {os.path.basename(info)}.p7s)." if signer else "."))
    return 0


def main(arguments):
    for number in STOPS:
        # A signal ignored from the start (nohup, a background job) stays so.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stopped)
    key, folder, given, pins = None, None, {}, []
    if arguments[:1] == ["--verify"] and len(arguments) >= 2:
        folder, options = os.path.abspath(arguments[1]), arguments[2:]
        while options and options[0] not in given:
            if options[0] == "--chroot":
                given["--chroot"] = True
                options = options[1:]
                continue
            if len(options) < 2 or options[0] not in VERIFY_OPTIONS:
                break
            if options[0] == "--signer":
                pins.append(options[1])
            elif options[0] == "--mirror":
                given["--mirror"] = options[1]
            else:
                given[options[0]] = os.path.abspath(options[1])
            options = options[2:]
        if options or ("--mirror" in given and "--chroot" not in given):
            print(USAGE, file=sys.stderr)
            return 2
    elif arguments[:1] == ["--sign"] and len(arguments) == 2:
        key = os.path.abspath(arguments[1])
    elif arguments:
        print(USAGE, file=sys.stderr)
        return 2
    os.chdir(REPOSITORY)
    try:
        if folder:
            chroot = given.get("--mirror", "") if "--chroot" in given else None
            return buildinfo.verify_command(folder, given.get("--ca"), pins, given.get("--tsa-ca"),
                                            chroot)
        return make(key)
    except Stopped as stop:
        name = signal.Signals(stop.args[0]).name
        print(f"release{' --verify' if folder else ''}: stopped by {name}"
              f"{'' if folder else '; the last release is as it was'}", file=sys.stderr)
        return 128 + stop.args[0]
    except signing.TimestampFailed as error:
        print(f"release --sign: {error}; the last release is as it was", file=sys.stderr)
        return 1
    except (signing.BadKey, subprocess.CalledProcessError, buildinfo.third_party.Unexplained) as error:
        print(f"release: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
