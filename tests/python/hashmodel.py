"""What the set and dict tests share: element strategies with memo objects
drawn as markers (resolved against the memo objects of the current opening, so
a reopen can swap them), the sorted normal form of loaded values for comparing
them with model values as sets, and a checker of an error's type and text; the
markers, the normal form and the store come from storemodel."""

import pytest
from hypothesis import strategies as st

from storemodel import MEMOS, M, Store, Thing, normal, resolve  # noqa: F401  (re-exported to the tests)


# Ints span int64 but stay clear of 0 and 1 (equal to the bools); floats are
# never integral, so no int equals a float (above 2^61 an int and its equal
# float hash apart). Small ints and floats of equal hash keys (hash(0.5) ==
# 2**60) do occur: the buckets must tell them apart.
ints = st.integers(-(2**63), 2**63 - 1).filter(lambda i: i not in (0, 1)) | st.sampled_from([2**60, 2**62, -1])
floats = st.floats(allow_nan=False, allow_infinity=False).filter(lambda f: f != int(f)) | st.just(0.5)
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=5) | st.sampled_from(["a\x00b", "a"])
scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    st.binary(max_size=5) | st.just(b"\x00y"),
    st.integers(0, MEMOS - 1).map(M),
)
# Tuples hash as the XOR of their items: (x, x) and () share the key 0, and
# (a, b) the key of (b, a).
tuples = st.recursive(
    st.tuples() | st.tuples(scalars) | st.tuples(scalars, scalars),
    lambda inner: st.tuples(scalars, inner) | st.tuples(inner, scalars),
    max_leaves=4,
)
elements = scalars | tuples


def normals(values):
    return sorted(map(normal, values), key=repr)


def raises(call, error, text=None):
    """Runs call, which must raise `error` whose text is `text` (KeyError: its
    argument)."""
    with pytest.raises(error) as caught:
        call()
    if text is not None:
        message = caught.value.args[0] if caught.value.args else ""
        assert message == text or str(caught.value).startswith(text), (str(caught.value), text)
    return caught.value
