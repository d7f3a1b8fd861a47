"""Copying a prefix's data file: the copy holds what was committed, refuses to
overwrite, and leaves nothing behind when it fails."""

import struct

import pytest

import vorlen


@vorlen.memo(id="test-copy/Doc")
class Doc:
    pass


def uuid_of(obj):
    return str(obj).split("uuid=")[1].rstrip(">")


def page_io_step_bytes(path):
    """The page-store step of a data file in bytes, from its configuration page."""
    with open(path, "rb") as f:
        config = f.read(64)
    block_size = struct.unpack_from("<I", config, 14)[0]
    step_blocks = struct.unpack_from("<I", config, 58)[0]
    return block_size * step_blocks


@pytest.fixture
def written(root):
    """Prefix p with one committed document and one uncommitted change."""
    vorlen.open("p")
    doc = Doc()
    doc.text = "committed"
    vorlen.commit()
    doc.text = "uncommitted"
    extra = Doc()
    extra.text = "never committed"
    # The live objects come along: an object nothing stored refers to is dropped
    # by the first commit after its last Python reference goes.
    return uuid_of(doc), uuid_of(extra), (doc, extra)


def reopen(root, name):
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open(name, "r")


class TestCopy:
    @pytest.mark.parametrize("how", ["current", "named", "not-open"])
    def test_the_copy_holds_what_was_committed(self, root, written, how):
        doc, extra, _ = written
        output = str(root / "copy.vln")
        if how == "current":
            assert vorlen.copy_prefix(output) is None
        elif how == "named":
            vorlen.open("other")
            vorlen.copy_prefix(output=output, prefix="p")
        else:
            vorlen.commit()
            vorlen.close("p")
            vorlen.open("other")
            vorlen.copy_prefix(output, "p", None, None)
        reopen(root, "copy")
        expected = "uncommitted" if how == "not-open" else "committed"
        assert vorlen.fetch(doc).text == expected
        if how != "not-open":
            with pytest.raises(RuntimeError):
                vorlen.fetch(extra)
        # The source is unharmed.
        vorlen.open("p", "r")
        assert vorlen.fetch(doc, prefix="p").text == expected

    def test_an_existing_output_is_kept(self, root, written):
        output = str(root / "copy.vln")
        vorlen.copy_prefix(output)
        with open(output, "rb") as f:
            first = f.read()
        vorlen.commit()
        with pytest.raises(OSError) as raised:
            vorlen.copy_prefix(output)
        assert str(raised.value) == f"Output file already exists:  '{output}'"
        with open(output, "rb") as f:
            assert f.read() == first

    def test_page_io_step(self, root, written):
        source = str(root / "p.vln")
        assert page_io_step_bytes(source) < 0x400000
        vorlen.copy_prefix(str(root / "default.vln"))
        assert page_io_step_bytes(str(root / "default.vln")) == 0x400000
        vorlen.copy_prefix(str(root / "given.vln"), page_io_step_size=0x100000)
        assert page_io_step_bytes(str(root / "given.vln")) == 0x100000
        # A source with a multi-block step passes its own on.
        vorlen.open("stepped", page_io_step_size=0x200000)
        vorlen.copy_prefix(str(root / "stepped-copy.vln"))
        assert page_io_step_bytes(str(root / "stepped-copy.vln")) == 0x200000
        reopen(root, "given")
        assert vorlen.fetch(written[0]).text == "committed"

    def test_argument_errors_leave_no_file(self, root, written):
        output = root / "copy.vln"
        cases = [
            ((5,), {}, TypeError, "Invalid output argument type"),
            ((str(output),), {"prefix": 5}, RuntimeError, "Invalid argument type: expected prefix name string"),
            ((str(output),), {"page_io_step_size": "big"}, TypeError, "Invalid page_io_step_size argument type"),
            ((str(output),), {"meta_io_step_size": 1.5}, TypeError, "Invalid meta_io_step_size argument type"),
            ((str(output),), {"prefix": "x"}, RuntimeError, "Prefix does not exist: x"),
            ((str(root) + "\\",), {}, OSError, f"Output file points to a directory:  '{root}\\'"),
        ]
        for args, kwargs, error, message in cases:
            with pytest.raises(error) as raised:
                vorlen.copy_prefix(*args, **kwargs)
            assert str(raised.value) == message
            assert not output.exists()

    def test_a_failed_copy_removes_its_output(self, root, written):
        output = root / "copy.vln"
        # A page size the storage refuses fails after the checks, while creating.
        with pytest.raises(RuntimeError):
            vorlen.copy_prefix(str(output), page_io_step_size=2**62)
        assert not output.exists()

    def test_without_workspace(self, bare):
        with pytest.raises(RuntimeError) as raised:
            vorlen.copy_prefix(str(bare / "copy.vln"))
        assert str(raised.value) == "vorlen not initialized"
        assert not (bare / "copy.vln").exists()
