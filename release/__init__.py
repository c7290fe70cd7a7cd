"""The release tool: makes the release (build, package, sign, .buildinfo,
SBOM) and checks a copy of one (`--verify`).  `scripts/release` installs
what is missing, then runs `python3 -m release`; make_release.py is its
command line, verify.py the pipeline of `--verify`."""
