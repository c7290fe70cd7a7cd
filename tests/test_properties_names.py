"""What reaches the terminal from a copy: names escaped (escaped_name) so
that two names never print alike, and any text made safe (safe), with no
control, format, separator or bidi character left raw."""

import re
import string

from hypothesis import given, strategies as st

from release import untrusted
from property_helpers import BIDI_CONTROLS, hidden

# Characters that a hostile name would use, beside any text at all.
DANGEROUS = sorted(BIDI_CONTROLS | untrusted.BLANK | set("\x00\x1b\x7f\x85\u2028\u2029\u200b\ufeff"
                                                         "\u00a0\u3000\u0301\\ \n\r\t"))
characters = st.one_of(st.characters(), st.sampled_from(DANGEROUS))
texts = st.text(characters, max_size=40)
# One character of an escaped name: itself, or its escape.
ESCAPES = re.compile(r"\\(?:x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|[\\ntr])|[ -~]")
PRINTABLE_ASCII = set(string.printable) - set(string.whitespace) | {" "}


@given(texts, texts)
def test_distinct_names_print_differently(a, b):
    if a != b:
        assert untrusted.escaped_name(a, None) != untrusted.escaped_name(b, None)


@given(texts)
def test_an_escaped_name_is_printable_ascii(name):
    shown = untrusted.escaped_name(name, None)
    assert set(shown) <= PRINTABLE_ASCII
    assert not shown.startswith(" ") and not shown.endswith(" ")


@given(texts, st.integers(0, 50))
def test_a_name_cut_short_keeps_whole_escapes(name, limit):
    whole = untrusted.escaped_name(name, None)
    shown = untrusted.escaped_name(name, limit)
    if shown == whole:
        assert len(whole) <= limit
    else:
        kept = shown.removesuffix("...")
        assert shown.endswith("...") and len(kept) <= limit and whole.startswith(kept)
        # The cut falls between the escapes of two characters.
        ends = {token.end() for token in ESCAPES.finditer(whole)}
        assert len(kept) in ends | {0}


@given(texts)
def test_safe_text_hides_nothing(text):
    shown = untrusted.safe(text, None)
    assert not [c for c in shown if hidden(c) or c in untrusted.BLANK]


@given(texts)
def test_safe_text_keeps_what_prints(text):
    shown = untrusted.safe(text, None)
    if all(untrusted.shown_as_is(c) for c in text):
        assert shown == text
