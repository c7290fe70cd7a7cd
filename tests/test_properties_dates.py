"""The dates that the tools print (signatures.date_text), over every time
that a certificate, a CRL or a timestamp can hold: 1950 (the first year of
UTCTime) to the end of 9999 (the last of GeneralizedTime)."""

import calendar
import re
import time

import pytest
from hypothesis import example, given, strategies as st

from release import buildinfo
from release import signatures

FIRST_EPOCH = calendar.timegm((1950, 1, 1, 0, 0, 0))
epochs = st.integers(FIRST_EPOCH, buildinfo.LATEST_EPOCH)


@given(epochs)
@example(FIRST_EPOCH)
@example(buildinfo.LATEST_EPOCH)
@example(-1)
@example(0)
@example(951782400)  # 2000-02-29
def test_a_date_is_iso_8601_in_utc_and_reads_back(epoch):
    text = signatures.date_text(epoch)
    assert re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC", text), text
    assert calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S UTC")) == epoch


@given(epochs, epochs)
def test_dates_sort_as_their_epochs(a, b):
    if a < b:
        assert signatures.date_text(a) < signatures.date_text(b)


@pytest.mark.parametrize("moment, text", [
    ((1, 12, 31, 23, 59, 59), "0001-12-31 23:59:59 UTC"),
    ((999, 1, 1, 0, 0, 0), "0999-01-01 00:00:00 UTC"),
    ((1000, 1, 1, 0, 0, 0), "1000-01-01 00:00:00 UTC"),
], ids=["year 1", "year 999", "year 1000"])
def test_a_year_before_1000_is_four_digits(moment, text):
    """GeneralizedTime holds any year from 1: glibc's %Y would print 1."""
    assert signatures.date_text(calendar.timegm(moment)) == text
