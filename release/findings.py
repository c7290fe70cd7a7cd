"""What `release --verify` found, and the one report of it: each finding
says itself whether it fails the copy, so the exit status comes from the
findings alone, not from where in the run they surfaced.
"""

import typing

from .untrusted import safe


class Finding(typing.NamedTuple):
    kind: typing.Optional[str]  # the first words of its line ("missing", ...); None for a line of a pass
    text: str
    fails: bool = False  # whether it fails the copy: exit status 1


def failing(kind, text):
    return Finding(kind, text, True)


def fails(findings):
    return any(finding.fails for finding in findings)


def line(finding):
    return f"{finding.kind}: {finding.text}" if finding.kind else finding.text


def report(steps):
    """Prints the findings of each step as the step gives them, each as
    its lines, safe for a terminal (the copy's names in them are escaped
    where they were put in: escaped_name); the exit status that they
    give: 1 when one fails the copy, else 0."""
    found = []
    for findings in steps:
        for finding in findings:
            for part in line(finding).split("\n"):
                print(safe(part, 4000), flush=True)
        found += findings
    return 1 if fails(found) else 0
