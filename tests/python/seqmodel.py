"""What the sequence tests share: value strategies with memo objects drawn as
markers (resolved against the memo objects of the current opening, so a
reopen can swap them), identity of needles, and a helper that checks an
error's type and text; the markers, the normal form and the store come from
storemodel."""

import pytest
from hypothesis import strategies as st

from storemodel import MEMOS, M, Store, Thing, normal, resolve  # noqa: F401  (re-exported to the tests)


ints = st.integers(-(2**63), 2**63 - 1)
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=6) | st.just("a\x00b")
scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    st.floats(allow_nan=False),
    texts,
    st.binary(max_size=6),
    st.integers(0, MEMOS - 1).map(M),
)
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=5)
# What count/index/remove look for: objects whose identity survives loading.
needles = st.one_of(st.none(), st.booleans(), st.integers(0, MEMOS - 1).map(M))


def same(item, needle):
    """Identity of a model item with a needle, as the store matches them."""
    if isinstance(needle, M):
        return isinstance(item, M) and item.i == needle.i
    return item is needle


def raises(call, error, text=None):
    """Runs call, which must raise `error` whose text ends with `text`."""
    with pytest.raises(error) as caught:
        call()
    if text is not None:
        # An IndexError raised by the core carries its full text, the message
        # ending in a line end.
        message = str(caught.value)
        assert message.endswith(text) or text + "\n" in message, (message, text)
    return caught.value
