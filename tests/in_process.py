"""What the rule checks share: scripts/release's main run in the
checker's own process, as a user would run it."""

import contextlib
import io
import signal

from release import make_release  # noqa: E402


def release(arguments):
    """(exit status, stderr) of scripts/release's main in this process,
    its signal handlers put back to their defaults after it."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = make_release.main(arguments)
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    return status, err.getvalue()
