"""The module as Python sees it: import, the type registry, the function table,
the workspace set-up and the functions on whole prefixes."""

import os
import threading

import pytest

import vorlen
from conftest import run_child, start_child

REGISTERED = [
    "vorlen.ObjectId", "List", "vorlen.ListIterator", "Index", "Set", "vorlen.SetObjectIterator", "Tuple",
    "vorlen.TupleIterator", "Dict", "vorlen.DictIterator", "vorlen.Tags", "Snapshot", "ObjectIterable",
    "ObjectIterator", "JoinIterable", "JoinIterator", "ByteArray", "vorlen.Enum", "vorlen.EnumValue",
    "vorlen.EnumValueRepr", "vorlen.ClassFields", "vorlen.FieldDef", "vorlen.Class", "TagSet",
    "vorlen.AtomicContext", "vorlen.Tag", "vorlen.LockedContext", "WeakProxy",
]

# name: (calling convention, doc string); None where the function has no doc.
FUNCTIONS = {
    "_init": ("kw", "Initialize vorlen workspace at a specific root path"),
    "open": ("kw", "Open or create a prefix for read or read/write"),
    "close": ("args", None),
    "drop": ("args", "Drop prefix (if exists)"),
    "commit": ("args", "Commit data to disk / persistent storage"),
    "fetch": ("kw", "Retrieve vorlen object instance by its UUID or type (in case of a singleton)"),
    "exists": ("kw", "Check if a specific UUID points to a valid vorlen object instance or if singleton of a given type exists"),
    "delete": ("args", "Delete vorlen object and the corresponding Python instance"),
    "get_type_info": ("args", "Get vorlen type information"),
    "uuid": ("fast", "Get unique object ID"),
    "clear_cache": ("none", "Clear vorlen cache"),
    "list": ("fast", "Create a new vorlen list instance"),
    "index": ("fast", "Create a new vorlen index instance"),
    "tuple": ("fast", "Create a new vorlen tuple instance"),
    "set": ("fast", "Create a new vorlen set instance"),
    "dict": ("kw", "Create a new vorlen dict instance"),
    "bytearray": ("fast", "Create a new vorlen bytearray instance"),
    "tags": ("fast", None),
    "find": ("kw", "Find memo instances by tags with optional filtering"),
    "join": ("kw", "Join memo collections by common tags with optional filtering"),
    "refresh": ("args", None),
    "get_state_num": ("kw", None),
    "get_prefix_stats": ("kw", "Retrieve prefix specific statistics"),
    "snapshot": ("kw", "Get snapshot of vorlen state"),
    "get_snapshot_of": ("fast", "Get snapshot associated with a specific object"),
    "begin_atomic": ("fast", "Opens a new atomic operation's context"),
    "begin_locked": ("fast", "Enter a new locked section"),
    "describe": ("args", "Get vorlen object's description"),
    "rename_field": ("kw", "Rename a field of a memo class"),
    "is_singleton": ("args", "Check if a specific instance is a vorlen singleton"),
    "getrefcount": ("args", "Get vorlen ref counts"),
    "no": ("fast", "Tag negation function"),
    "build_flags": ("none", "Retrieve vorlen library build flags"),
    "serialize": ("fast", "Serialize vorlen serializable instance"),
    "deserialize": ("fast", "Deserialize vorlen serialized instance"),
    "is_enum_value": ("fast", "Check if parameter represents a vorlen enum value"),
    "split_by": ("kw", "Split query iterator by a given criteria"),
    "filter": ("kw", "Filter with a Python callable"),
    "set_prefix": ("kw", "Allows dynamically specifying object's prefix during initialization"),
    "get_slab_metrics": ("none", "Retrieve slab metrics of the current prefix"),
    "set_cache_size": ("args", "Update vorlen cache size with immediate effect"),
    "get_cache_stats": ("none", "Retrieve vorlen cache statistics"),
    "get_lang_cache_stats": ("none", "Retrieve vorlen language cache statistics"),
    "get_storage_stats": ("kw", "Retrieve vorlen storage utilization statistics for a specific prefix"),
    "get_attributes": ("args", "Get attributes of a memo type"),
    "getattr_as": ("fast", "Get memo member cast to a user defined type - e.g. MemoBase"),
    "get_address": ("fast", "Get vorlen object's address"),
    "get_type": ("fast", "For a given vorlen instance, get associated Python type"),
    "load": ("kw", "Load the entire instance graph from vorlen to memory and return as the closest native Python type"),
    "load_all": ("kw", "Load the entire instance graph to memory without calling an overloaded __load__ method of the top level object"),
    "hash": ("fast", "Returns hash of python or vln object"),
    "as_tag": ("fast", "Returns tag of a @vln.memo object"),
    "materialized": ("fast", "Returns a materialized version of a @vln.memo object"),
    "is_memo": ("fast", "Checks if passed object is memo type"),
    "is_enum": ("fast", "Checks if passed object is a vln enum value"),
    "wait": ("kw", "Wait for desired prefix state number"),
    "find_singleton": ("kw", "Try retrieving an existing singleton, possibly from a given prefix"),
    "weak_proxy": ("fast", "Construct weak proxy from a vln object"),
    "expired": ("fast", "Check if the weak reference has expired"),
    "get_config": ("none", "Get vorlen configuration, as passed to 'init' function"),
    "assign": ("kw", "Assign multiple attributes in a single operation (non-atomic)"),
    "touch": ("fast", "Mark object to appear as modified in the current transaction (without actually modifying it)"),
    "get_schema": ("fast", "Get deduced schema of a memo object"),
    "copy_prefix": ("kw", "Copy entire prefix contents to make a backup or clone"),
    "_wrap_memo_type": ("kw", "Wraps a memo type for use with vorlen"),
    "_get_prefixes": ("none", "Get the list of prefixes accessible from the current context"),
    "_get_mutable_prefixes": ("none", "Get the list of prefixes opened with write access"),
    "_get_memo_class": ("fast", "Get memo meta-class information for a given instance"),
    "_get_memo_classes": ("kw", "Get the list of memo classes from a specific prefix"),
    "_get_prefix_of": ("args", "Get prefix name of a specific vorlen object instance"),
    "_get_current_prefix": ("args", "Get current prefix name & UUID as tuple"),
    "_make_enum": ("kw", "Define new or retrieve existing Enum type"),
    "_compare": ("kw", "Binary-compare (shallow) 2 vorlen objects with optional tags' assignments check"),
    "_async_wait": ("kw", "Get notified about state number being reached"),
    "_select_mod_candidates": ("kw", "Filter to return only objects which could potentially be modified within a specific scope"),
    "_split_by_snapshots": ("fast", "Splits a given query to produce results from the 2 given snapshots (as a tuple)"),
    "memo": ("kw", "Decorate a class as a memo type: @memo or @memo(option=value, ...)"),
}

# Fast functions whose entries check their argument count before anything else:
# name: (count, message).
COUNTED = {
    "uuid": (1, "Invalid number of arguments"),
    "index": (0, "Index object does not accept arguments"),
    "is_enum_value": (1, "isEnumValue requires exactly 1 argument"),
    "getattr_as": (3, "getattr_as requires exactly 3 arguments"),
    "get_address": (1, "getAddress requires exactly 1 argument"),
    "get_type": (1, "getType requires exactly 1 argument"),
    "hash": (1, "hash requires exactly 1 argument"),
    "materialized": (1, "materialized requires exactly 1 argument"),
    "_get_memo_class": (1, "getMemoClass requires exactly 1 argument"),
    "weak_proxy": (1, "weakProxy requires exactly 1 argument"),
}

# Functions whose features are in the module.
WORKING = {"_init", "open", "close", "drop", "commit", "refresh", "clear_cache", "build_flags", "get_config",
           "weak_proxy", "expired", "fetch", "exists", "delete", "is_singleton", "set_prefix", "get_address",
           "is_memo", "find_singleton", "_wrap_memo_type", "_compare", "memo", "hash",
           "_get_memo_class", "get_attributes", "get_schema", "describe", "load", "load_all"}
WORKING |= {"find", "no", "tags", "as_tag"}  # tags and queries
WORKING |= {"list", "tuple", "bytearray"}  # lists, tuples and byte arrays
WORKING |= {"begin_atomic", "begin_locked", "get_state_num", "wait", "_async_wait", "_get_current_prefix",
            "_get_mutable_prefixes", "_get_prefixes", "_get_prefix_of", "get_cache_stats", "get_lang_cache_stats",
            "get_prefix_stats", "get_storage_stats", "get_slab_metrics", "set_cache_size", "copy_prefix"}
WORKING |= {"_make_enum", "is_enum", "is_enum_value"}  # enums
WORKING |= {"uuid", "get_type", "get_type_info", "getrefcount", "materialized", "touch", "assign", "getattr_as",
            "rename_field", "_get_memo_classes", "filter"}  # object functions
WORKING |= {"snapshot", "get_snapshot_of", "index", "split_by", "_split_by_snapshots", "serialize",
            "deserialize", "_select_mod_candidates", "join"}  # snapshots, indexes, splits, serialized queries
WORKING |= {"set", "dict"}  # sets and dicts


class TestImport:
    def test_types_holds_exactly_the_registered_types(self):
        names = [name for name, value in vars(vorlen.types).items() if isinstance(value, type)]
        assert names == REGISTERED
        assert getattr(vorlen.types, "vorlen.ObjectId").__name__ == "ObjectId"
        assert vorlen.types.List.__name__ == "List"
        assert not hasattr(vorlen.types, "MemoExpiredRef")
        for name in REGISTERED:
            assert getattr(vorlen.types, name).__name__ == name.split(".")[-1]

    @pytest.mark.parametrize("name", ["BadPrefixError", "ClassNotFoundError", "ReferenceError"])
    def test_exception_classes(self, name):
        error = getattr(vorlen, name)
        assert issubclass(error, Exception)
        assert error is not ReferenceError and not issubclass(error, ReferenceError)
        assert error.__name__ == name
        assert error.__module__ == "vorlen"

    @pytest.mark.parametrize("name", REGISTERED)
    def test_registered_types_cannot_be_subclassed(self, name):
        with pytest.raises(TypeError):
            type("Sub", (getattr(vorlen.types, name),), {})

    def test_construction_from_python(self):
        with pytest.raises(TypeError):
            getattr(vorlen.types, "vorlen.Class")()
        for name in ["List", "Set", "Tuple", "Dict", "Index", "ByteArray", "vorlen.Enum", "vorlen.Tag"]:
            cls = getattr(vorlen.types, name)
            blank = cls()
            assert type(blank) is cls
            if name in ("List", "Tuple"):
                # Their text form reads the items, which a blank one has not.
                with pytest.raises(RuntimeError, match="Object instance inaccessible"):
                    repr(blank)
            else:
                assert repr(blank).startswith("<")
        for name in ["TagSet", "WeakProxy"]:
            cls = getattr(vorlen.types, name)
            assert type(cls()) is cls
        object_id = getattr(vorlen.types, "vorlen.ObjectId")
        assert type(object_id(0, 0, 0)) is object_id

    def test_function_table(self):
        functions = {name for name, value in vars(vorlen).items() if callable(value) and not isinstance(value, type)}
        assert functions == set(FUNCTIONS)
        assert len(FUNCTIONS) == 77
        for name, (convention, doc) in FUNCTIONS.items():
            assert getattr(vorlen, name).__doc__ == doc, name

    @pytest.mark.parametrize("name", sorted(n for n, (c, _) in FUNCTIONS.items() if c in ("fast", "none", "args")))
    def test_positional_functions_refuse_keywords(self, name):
        with pytest.raises(TypeError):
            getattr(vorlen, name)(x=1)

    def test_every_function_is_built(self):
        # No entry of the table is a placeholder any more: each one is in a
        # feature's working set above, and its tests live with the feature.
        assert WORKING == set(FUNCTIONS)

    @pytest.mark.parametrize("name", sorted(COUNTED))
    def test_argument_counts_checked_first(self, name, root):
        count, message = COUNTED[name]
        for wrong in {0, 1, 2, 4} - {count}:
            with pytest.raises(TypeError) as raised:
                getattr(vorlen, name)(*(1,) * wrong)
            assert str(raised.value) == message


class TestWithoutWorkspace:
    @pytest.mark.parametrize(
        "call",
        [
            lambda: vorlen.commit(),
            lambda: vorlen.commit("p"),
            lambda: vorlen.get_config(),
            lambda: vorlen.refresh(),
            lambda: vorlen.clear_cache(),
            lambda: vorlen.close("p"),
            lambda: vorlen.drop("p"),
        ],
        ids=["commit", "commit-name", "get_config", "refresh", "clear_cache", "close-name", "drop"],
    )
    def test_refused(self, bare, call):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "vorlen not initialized"

    def test_close_without_name_does_nothing(self, bare):
        assert vorlen.close() is None
        assert vorlen.close() is None

    def test_build_flags(self, bare):
        assert vorlen.build_flags() == ""


DEFAULTS = {"cache_size": 2147483648, "lang_cache_size": 1024, "autocommit": True, "autocommit_interval": 367}


class TestInit:
    def test_defaults_in_order(self, bare):
        vorlen._init()
        config = vorlen.get_config()
        assert list(config.items()) == list(DEFAULTS.items())
        config["cache_size"] = 1
        assert vorlen.get_config()["cache_size"] == 2147483648, "get_config returns a copy"

    def test_given_values_win_and_unknown_keys_are_dropped(self, bare):
        vorlen._init(str(bare), {"cache_size": 1073741824, "other": 1})
        assert vorlen.get_config() == dict(DEFAULTS, cache_size=1073741824)
        assert "other" not in vorlen.get_config()

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"path": 5}, "Invalid argument type: path"),
            ({"config": []}, "Invalid argument type: config"),
            ({"lock_flags": []}, "Invalid argument type: flags"),
        ],
    )
    def test_argument_types(self, bare, kwargs, message):
        with pytest.raises(TypeError) as raised:
            vorlen._init(**kwargs)
        assert str(raised.value) == message
        with pytest.raises(RuntimeError, match="vorlen not initialized"):
            vorlen.get_config()

    @pytest.mark.parametrize(
        "config, message",
        [
            ({"cache_size": "big"}, "Invalid type of: cache_size. Integer expected but got: str"),
            ({"lang_cache_size": 1.5}, "Invalid type of: lang_cache_size. Integer expected but got: float"),
            ({"autocommit_interval": -1}, "Invalid type of: autocommit_interval. Integer expected but got: int"),
        ],
    )
    def test_bad_settings_leave_no_workspace(self, bare, config, message):
        with pytest.raises(RuntimeError) as raised:
            vorlen._init(str(bare), config)
        assert str(raised.value) == message
        with pytest.raises(RuntimeError, match="vorlen not initialized"):
            vorlen.get_config()
        vorlen._init(str(bare))

    def test_once_until_closed(self, bare):
        vorlen._init(str(bare))
        with pytest.raises(RuntimeError) as raised:
            vorlen._init(str(bare))
        assert str(raised.value) == "vorlen already initialized"
        vorlen.close()
        vorlen._init(str(bare), {"lang_cache_size": 7})
        assert vorlen.get_config()["lang_cache_size"] == 7


class TestOpen:
    def test_implicit_init_in_the_working_directory(self, bare):
        vorlen.open("p")
        assert (bare / "p.vln").is_file()
        assert vorlen.get_config() == DEFAULTS
        with pytest.raises(RuntimeError, match="vorlen already initialized"):
            vorlen._init()

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"open_mode": "x"}, RuntimeError, "Invalid access type: x"),
            ({"slab_size": "x"}, TypeError, "Invalid argument type: slab_size"),
            ({"meta_io_step_size": 1.0}, TypeError, "Invalid argument type: meta_io_step_size"),
            ({"page_io_step_size": "4"}, TypeError, "Invalid argument type: page_io_step_size"),
            ({"lock_flags": 1}, TypeError, "Invalid argument type: lock_flags"),
            ({"lock_flags": {"blocking": 1}}, RuntimeError, "Invalid type of: blocking. Boolean expected"),
            ({"lock_flags": {"timeout": "1"}}, RuntimeError, "Invalid type of: timeout. Integer expected but got: str"),
        ],
    )
    def test_refusals_open_nothing(self, root, kwargs, error, message):
        with pytest.raises(error) as raised:
            vorlen.open("p", **kwargs)
        assert str(raised.value) == message
        assert not (root / "p.vln").exists()

    def test_autocommit_setting_of_the_wrong_type(self, bare):
        vorlen._init(str(bare), {"autocommit": 1})
        with pytest.raises(RuntimeError) as raised:
            vorlen.open("p")
        assert str(raised.value) == "Invalid type of: autocommit. Boolean expected"
        assert not (bare / "p.vln").exists()
        # Given explicitly, the setting is not read.
        vorlen.open("p", autocommit=0)
        assert (bare / "p.vln").is_file()

    def test_missing_prefix_read_only(self, root):
        with pytest.raises(RuntimeError) as raised:
            vorlen.open("missing", "r")
        assert str(raised.value) == "Prefix: missing not found"
        assert not (root / "missing.vln").exists()

    def test_names_stay_under_the_root(self, root):
        with pytest.raises(RuntimeError, match="Invalid prefix name"):
            vorlen.open("../x")
        assert not (root.parent / "x.vln").exists()
        # A separator leads into a sub-directory of the root, which must exist.
        with pytest.raises(RuntimeError, match="Unable to create file"):
            vorlen.open("a/b")
        (root / "a").mkdir()
        vorlen.open("a/b")
        assert (root / "a" / "b.vln").is_file()
        vorlen.commit("a/b")

    def test_open_modes_and_arguments(self, root):
        vorlen.open("p", "rw", None, 1 << 26, {"blocking": False, "timeout": 0}, 4, 4)
        vorlen.close("p")
        vorlen.open(prefix_name="p", open_mode="r")
        with pytest.raises(RuntimeError) as raised:
            vorlen.commit("p")
        assert str(raised.value) == "Prefix: p is not opened as read/write"


class TestPrefixFunctions:
    def test_commit(self, root):
        with pytest.raises(RuntimeError) as raised:
            vorlen.commit("zz")
        assert str(raised.value) == "Prefix: zz not found"
        vorlen.open("p")
        assert vorlen.commit() is None
        assert vorlen.commit("p") is None

    def test_commit_with_only_read_only_prefixes_writes_nothing(self, root):
        vorlen.open("r")
        vorlen.close("r")
        before = (root / "r.vln").stat()
        vorlen.open("r", "r")
        assert vorlen.commit() is None
        after = (root / "r.vln").stat()
        assert (before.st_size, before.st_mtime_ns) == (after.st_size, after.st_mtime_ns)

    def test_drop(self, root):
        assert vorlen.drop("missing") is None
        with pytest.raises(RuntimeError) as raised:
            vorlen.drop("missing", False)
        assert str(raised.value) == "Prefix does not exist: missing"
        with pytest.raises(TypeError) as raised:
            vorlen.drop(5)
        assert str(raised.value) == "Invalid argument type"
        vorlen.open("p")
        assert vorlen.drop("p", False) is None
        assert not (root / "p.vln").exists()
        with pytest.raises(RuntimeError, match="Prefix: p not found"):
            vorlen.commit("p")

    def test_close(self, root):
        assert vorlen.close("nope") is None
        vorlen.open("a")
        vorlen.open("b")
        vorlen.close("b")
        with pytest.raises(RuntimeError, match="Prefix: b not found"):
            vorlen.commit("b")
        vorlen.commit("a")
        vorlen.close()
        with pytest.raises(RuntimeError, match="vorlen not initialized"):
            vorlen.commit()

    def test_clear_cache_and_refresh(self, root):
        vorlen.open("p")
        assert vorlen.clear_cache() is None
        assert vorlen.refresh() is False
        assert vorlen.refresh(1, "any") is False, "positional arguments are ignored"

    def test_refresh_of_a_reader_in_another_process(self, root):
        # The reader moves to the writer's newer state exactly once, and reads the
        # value committed there; a refresh with nothing new reports False.
        vorlen.open("p")
        counter = Counter()
        counter.n = 1
        vorlen.commit()
        child = start_child(
            root,
            """
            @vorlen.memo(singleton=True, id="test-module/Counter")
            class Counter:
                pass

            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            counter = Counter()
            print("open", vorlen.refresh(), counter.n, flush=True)
            sys.stdin.readline()
            print(vorlen.refresh(), vorlen.refresh(), counter.n, flush=True)
            vorlen.close()
            """,
        )
        try:
            assert child.stdout.readline().split() == ["open", "False", "1"]
            counter.n = 2
            vorlen.commit()
            child.stdin.write("go\n")
            child.stdin.flush()
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
        finally:
            if child.poll() is None:
                child.kill()
        assert out.split() == ["True", "False", "2"]


@vorlen.memo(singleton=True, id="test-module/Counter")
class Counter:
    def __init__(self):
        self.n = 0


class TestThreads:
    def test_two_threads_commit_beside_autocommit(self, bare):
        vorlen._init(str(bare), {"autocommit_interval": 1})
        vorlen.open("a")
        vorlen.open("b")
        errors = []

        def work(name):
            try:
                for _ in range(1000):
                    vorlen.commit(name)
                    vorlen.commit()
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=work, args=(name,)) for name in ("a", "b")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        assert not any(thread.is_alive() for thread in threads)
        assert errors == []


class TestExit:
    def test_exit_with_a_workspace_open_closes_it(self, root):
        # Autocommit on a short period keeps the worker threads busy at exit.
        run_child(
            root,
            """
            vorlen._init(root, {"autocommit_interval": 1})
            vorlen.open("p")
            vorlen.open("q")
            vorlen.open("r")
            vorlen.close("r")
            vorlen.open("r", "r")
            print("exiting")
            """,
        )
        # Every file was closed and its lock given back: this process writes them all.
        for name in ["p", "q", "r"]:
            vorlen.open(name, lock_flags={"blocking": False})
        vorlen.commit()

    def test_exit_closes_while_python_still_runs(self, root):
        # atexit runs its functions last in, first out: one registered before the
        # import runs after the module's own close.
        done = run_child(
            root,
            """
            import atexit

            def after():
                try:
                    vorlen.commit()
                    print("still open")
                except RuntimeError as error:
                    print(error)

            atexit.register(after)
            import vorlen
            vorlen._init(root, {"autocommit_interval": 1})
            vorlen.open("p")
            """,
            import_vorlen=False,
        )
        assert done.stdout.strip() == "vorlen not initialized"

    def test_exit_after_close_and_without_init(self, root):
        run_child(root, "vorlen._init(root)\nvorlen.open('p')\nvorlen.close()\n")
        run_child(root, "print(vorlen.build_flags())\n")


class TestWeakProxy:
    def test_argument_count(self):
        for args in [(), (1, 2)]:
            with pytest.raises(TypeError) as raised:
                vorlen.weak_proxy(*args)
            assert str(raised.value) == "weakProxy requires exactly 1 argument"
            with pytest.raises(TypeError):
                vorlen.expired(*args)

    def test_expired_of_live_values(self):
        class Plain:
            pass

        for value in [5, None, "x", Plain(), vorlen.weak_proxy(5), vorlen.types.WeakProxy()]:
            assert vorlen.expired(value) is False

    def test_proxy_holds_one_reference(self):
        import sys

        target = object()
        before = sys.getrefcount(target)
        proxy = vorlen.weak_proxy(target)
        assert type(proxy) is vorlen.types.WeakProxy
        assert sys.getrefcount(target) == before + 1
        del proxy
        assert sys.getrefcount(target) == before
