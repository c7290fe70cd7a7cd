"""The Windows runtime's splitting of a command line (startup/
command_line.cpp), through tests/start_up_driver.cpp built for the host,
against a model of the Microsoft C runtime's rules written here: argv[0]
a path, in which quotes only group; after it, 2n backslashes and a quote
give n and a quote that opens or closes, 2n+1 give n and a literal
quote, other backslashes are literal, two quotes inside quotes give one
and stay inside, and a line may end inside quotes."""

import os
import re
import shutil
import subprocess

import pytest
from hypothesis import example, given, strategies as st

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLANKS = " \t"
TOKEN = re.compile(r'(\\*)"|\\+|[ \t]+|[^\\" \t]+')


def program_name(line):
    """argv[0] and where the rest of the line begins."""
    name, quoted, at = [], False, 0
    while at < len(line) and (quoted or line[at] not in BLANKS):
        if line[at] == '"':
            quoted = not quoted
        else:
            name.append(line[at])
        at += 1
    return "".join(name), at


def split(line):
    """The arguments of a command line, as the Microsoft C runtime splits it."""
    name, at = program_name(line)
    arguments, current, quoted = [name], None, False
    while at < len(line):
        token = TOKEN.match(line, at)
        text, at = token.group(), token.end()
        if text[0] in BLANKS and not quoted:
            if current is not None:
                arguments.append(current)
            current = None
            continue
        current = current or ""
        if token.group(1) is None:
            current += text  # a run of backslashes before no quote, a blank inside quotes, text
            continue
        backslashes = len(token.group(1))
        current += "\\" * (backslashes // 2)
        if backslashes % 2:
            current += '"'
        elif quoted and line.startswith('"', at):
            current += '"'
            at += 1
        else:
            quoted = not quoted
    if current is not None:
        arguments.append(current)
    return arguments


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    """start_up_driver built with the host's g++, in a folder of the run's own."""
    compiler = shutil.which("g++")
    if not compiler:
        pytest.skip("no g++ on this machine to build tests/start_up_driver.cpp for the host")
    out = str(tmp_path_factory.mktemp("driver") / "start_up_driver")
    subprocess.run([compiler, "-std=c++20", "-O1", "-I", os.path.join(REPOSITORY, "startup"),
                    os.path.join(REPOSITORY, "tests", "start_up_driver.cpp"),
                    os.path.join(REPOSITORY, "startup", "command_line.cpp"), "-o", out],
                   check=True)
    return out


def driver_split(driver, line):
    """The arguments that the C++ splitter finds in the line, as the driver shows them."""
    done = subprocess.run([driver, "split", line.encode("latin-1")], capture_output=True,
                          check=True)
    return [bytes(int(code) for code in shown.split()).decode("latin-1")
            for shown in done.stdout.decode("ascii").splitlines()]


# Lines of the characters that the rules turn on, and now and then any byte
# but NUL, which no command line holds.
lines = st.lists(st.one_of(st.sampled_from([" ", "\t", '"', "\\", "a", "b", '""', "\\\\"]),
                           st.characters(min_codepoint=1, max_codepoint=255)),
                 max_size=30).map("".join)


@given(lines)
@example('a"b"" c d')
@example('x a\\\\\\"b "c\\\\" "unterminated')
@example('"C:\\Program Files\\a.exe" x')
@example("  ")
def test_the_runtime_splits_a_command_line_as_microsoft_does(driver, line):
    assert driver_split(driver, line) == split(line)


@pytest.mark.parametrize("line, arguments", [
    ('p "a b c" d e', ["p", "a b c", "d", "e"]),
    ('p a\\\\\\"b c d', ["p", 'a\\"b', "c", "d"]),
    ('p a\\\\\\\\"b c" d e', ["p", "a\\\\b c", "d", "e"]),
    ('p a"b"" c d', ["p", 'ab" c d']),
    ('C:\\dir\\"quoted part"\\a.exe', ["C:\\dir\\quoted part\\a.exe"]),
    ('  x', ["", "x"]),
])
def test_the_model_follows_microsofts_examples(line, arguments):
    assert split(line) == arguments
