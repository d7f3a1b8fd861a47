"""Statistics of the caches, a prefix, its storage and its slabs, and the
page-cache budget."""

import pytest

import vorlen


@vorlen.memo(id="test-stats/Box")
class Box:
    pass


class TestCacheStats:
    def test_keys(self, root):
        vorlen.open("p")
        stats = vorlen.get_cache_stats()
        assert list(stats) == ["size", "P_size", "capacity", "deferred_free_count", "lang_cache_size"]
        assert list(stats["P_size"]) == ["P0", "P1"]
        assert stats["size"] == stats["P_size"]["P0"] + stats["P_size"]["P1"]
        assert stats["capacity"] == vorlen.get_config()["cache_size"]
        assert list(vorlen.get_lang_cache_stats()) == ["size", "capacity"]
        assert vorlen.get_lang_cache_stats()["capacity"] >= 1

    def test_language_cache_counts_live_objects(self, root):
        vorlen.open("p")
        before = vorlen.get_lang_cache_stats()["size"]
        boxes = [Box() for _ in range(5)]
        assert vorlen.get_lang_cache_stats()["size"] == before + 5
        assert vorlen.get_cache_stats()["lang_cache_size"] == before + 5
        del boxes

    def test_set_cache_size(self, root):
        vorlen.open("p")
        boxes = []
        for i in range(300):
            b = Box()
            b.payload = "x" * 2000 + str(i)
            boxes.append(b)
        vorlen.commit()
        before = vorlen.get_cache_stats()["size"]
        assert before > 4 * 64 * 1024
        vorlen.set_cache_size(64 * 1024)
        stats = vorlen.get_cache_stats()
        assert stats["capacity"] == 64 * 1024
        # Released at once (pages that live objects still hold stay).
        assert stats["size"] < before / 2
        # Everything still reads back.
        assert [b.payload[-3:] for b in boxes[-2:]] == ["298", "299"]
        vorlen.set_cache_size(2**31)
        assert vorlen.get_cache_stats()["capacity"] == 2**31

    def test_objects_dropped_under_a_small_budget(self, tmp_path):
        # Releasing objects makes the cache evict while it maps their pages;
        # the evictions must not wait for the page being mapped.
        vorlen.close()
        vorlen._init(str(tmp_path), {"autocommit": False, "cache_size": 64 * 1024})
        try:
            vorlen.open("p")
            keep = Box()
            boxes = []
            for i in range(300):
                b = Box()
                b.payload = "x" * 2000 + str(i)
                boxes.append(b)
            keep.last = boxes[-1]
            vorlen.commit()
            del boxes, b
            vorlen.commit()
            assert keep.last.payload.endswith("299")
            vorlen.close()
            vorlen._init(str(tmp_path), {"autocommit": False, "cache_size": 64 * 1024})
            vorlen.open("p", "r")
            assert vorlen.get_prefix_stats()["name"] == "p"
        finally:
            vorlen.close()

    @pytest.mark.parametrize("value", ["x", 1.5, None])
    def test_set_cache_size_refuses(self, root, value):
        with pytest.raises(TypeError) as raised:
            vorlen.set_cache_size(value)
        assert str(raised.value) == "Invalid argument type"


class TestPrefixStats:
    def test_dirty_bytes_follow_changes_and_commits(self, root):
        vorlen.open("p")
        stats = vorlen.get_prefix_stats()
        assert list(stats) == ["name", "uuid", "dp_size", "gc0", "string_pool", "cache"]
        assert stats["name"] == "p"
        assert stats["uuid"] == vorlen._get_current_prefix()[1]
        assert stats["dp_size"] == 4096
        assert stats["gc0"] == {"size": 0}
        assert list(stats["cache"]) == ["dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow"]
        assert stats["cache"]["dirty_cache_bytes"] == 0
        assert vorlen.get_storage_stats()["dp_size_uncommited"] == 0

        box = Box()
        box.value = 1
        assert vorlen.get_prefix_stats()["cache"]["dirty_cache_bytes"] > 0
        storage = vorlen.get_storage_stats()
        assert storage["dp_size_uncommited"] > 0
        assert storage["dp_size_uncommited"] == vorlen.get_prefix_stats()["cache"]["dirty_cache_bytes"]
        vorlen.commit()
        assert vorlen.get_prefix_stats()["cache"]["dirty_cache_bytes"] == 0
        assert vorlen.get_storage_stats()["dp_size_uncommited"] == 0

    def test_storage_keys(self, root):
        vorlen.open("p")
        Box().value = 1
        dirty = vorlen.get_storage_stats()["dp_size_uncommited"]
        storage = vorlen.get_storage_stats()
        assert list(storage) == ["dp_size_uncommited", "dram_io_rand_ops", "dram_io_size", "file_rand_read_ops",
                                 "file_rand_write_ops", "file_bytes_read", "file_bytes_written", "dp_size_total",
                                 "prefix_size", "page_io_total_bytes", "page_io_diff_bytes"]
        assert "ext_dram_io_size" not in storage
        assert storage["dp_size_total"] >= dirty
        assert storage["prefix_size"] > 0

    def test_named_prefix(self, root):
        vorlen.open("a")
        vorlen.open("b")
        assert vorlen.get_prefix_stats("a")["name"] == "a"
        assert vorlen.get_prefix_stats(prefix="b")["name"] == "b"
        assert vorlen.get_storage_stats(prefix="a")["dp_size_uncommited"] == 0
        for call in (vorlen.get_prefix_stats, vorlen.get_storage_stats):
            with pytest.raises(RuntimeError) as raised:
                call(prefix="x")
            assert str(raised.value) == "Prefix with name x not found"
            with pytest.raises(TypeError) as raised:
                call(5)
            assert str(raised.value) == "Invalid argument type"

    def test_no_prefix(self, root):
        for call in (vorlen.get_prefix_stats, vorlen.get_storage_stats, vorlen.get_slab_metrics):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == "vorlen: no default prefix exists"

    def test_without_workspace(self, bare):
        for call in (vorlen.get_prefix_stats, vorlen.get_storage_stats, vorlen.get_slab_metrics,
                     vorlen.get_cache_stats, vorlen.get_lang_cache_stats, lambda: vorlen.set_cache_size(1)):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == "vorlen not initialized"

    def test_slab_metrics(self, root):
        vorlen.open("p")
        for i in range(50):
            Box().value = "v" * 100
        metrics = vorlen.get_slab_metrics()
        assert metrics
        for slab, values in metrics.items():
            assert isinstance(slab, int)
            assert list(values) == ["size", "admin_space_size", "remaining_capacity", "max_alloc_size"]
            assert 0 < values["max_alloc_size"] < values["size"]
            assert values["admin_space_size"] < values["size"]
            assert 0 <= values["remaining_capacity"] <= values["size"]
