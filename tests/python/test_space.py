"""Space comes back: overwritten, removed and never-stored values free their records.

Each case repeats one kind of change thousands of times, committing as it goes,
and checks that the prefix's data file stays near its size after the first
commits. A record that is never freed makes the file grow with every change
(about 1 KiB each here, so tens of times over).
"""

import os

import pytest

import vorlen

TEXT = "x" * 1024
BLOB = b"y" * 1024


@vorlen.memo(singleton=True, id="test-space/Holder")
class Holder:
    pass


@vorlen.memo(id="test-space/Twice")
class Twice:
    def __init__(self, i):
        self.s = TEXT + "first"
        self.s = TEXT + str(i)
        self.n = i


@vorlen.memo(id="test-space/Failing")
class Failing:
    def __init__(self, i):
        self.s = TEXT + str(i)
        raise ValueError("refused")


def overwrite_str(holder, i):
    holder.s = TEXT + str(i)


def overwrite_bytes(holder, i):
    holder.b = BLOB + str(i).encode()


def remove_and_set(holder, i):
    holder.s = TEXT + str(i)
    del holder.s


def str_twice_in_init(holder, i):
    holder.obj = Twice(i)


def failing_init(holder, i):
    with pytest.raises(ValueError):
        Failing(i)


def two_strings(holder, i):
    holder.s = TEXT + str(i)
    holder.t = TEXT[:512] + str(i)


CHANGES = [overwrite_str, overwrite_bytes, remove_and_set, str_twice_in_init, failing_init]


def data_file(root):
    return os.path.getsize(os.path.join(root, "p.vln"))


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_repeated_changes_keep_the_file_small(root, change):
    vorlen.open("p")
    holder = Holder()
    baseline = None
    for i in range(8000):
        change(holder, i)
        if i % 500 == 499:
            vorlen.commit()
            if baseline is None:
                baseline = data_file(root)
    # 8000 records of 1 KiB each kept would add about 8 MiB.
    assert data_file(root) < 2 * baseline + (256 << 10), (baseline, data_file(root))


def test_values_read_back_after_their_old_records_are_reused(root):
    vorlen.open("p")
    holder = Holder()
    for i in range(3000):
        holder.s = TEXT + str(i)
        holder.b = BLOB + str(i).encode()
        if i % 250 == 249:
            vorlen.commit()
            assert holder.s == TEXT + str(i) and holder.b == BLOB + str(i).encode()
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    holder = Holder()
    assert holder.s == TEXT + "2999" and holder.b == BLOB + b"2999"
