"""What the properties ask of every refusal that reaches the terminal."""

import unicodedata

# The controls of bidirectional text (Unicode's Bidi_Control), which turn
# what follows them around on a terminal.
BIDI_CONTROLS = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
# Categories of characters that do not print as themselves: controls,
# formats (zero-width, bidi), line and paragraph separators.
HIDDEN_CATEGORIES = {"Cc", "Cf", "Zl", "Zp"}


def hidden(c):
    return unicodedata.category(c) in HIDDEN_CATEGORIES or c in BIDI_CONTROLS


def assert_one_line(text):
    """A refusal's text: one line, not empty, no character that hides or
    moves what follows it."""
    assert text.strip(), "an empty refusal"
    assert not [c for c in text if hidden(c)], f"not one plain line: {text!r}"
