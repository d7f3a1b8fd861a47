// The method table of the module `vorlen`: the 76 functions of its interface
// plus the `memo` decorator, in their fixed order, with their calling
// conventions and doc strings.
#include "bindings/python/HashCollectionTypes.hpp"
#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/MemoReflection.hpp"
#include "bindings/python/CandidateFunctions.hpp"
#include "bindings/python/IndexType.hpp"
#include "bindings/python/JoinTypes.hpp"
#include "bindings/python/ObjectFunctions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/SectionFunctions.hpp"
#include "bindings/python/SerialFunctions.hpp"
#include "bindings/python/SnapshotType.hpp"
#include "bindings/python/SplitFunctions.hpp"
#include "bindings/python/StateFunctions.hpp"
#include "bindings/python/WeakProxy.hpp"

namespace vln::python
{

    namespace
    {
        // Under METH_VARARGS the interpreter packs the positional arguments into a tuple and
        // passes it as the second parameter. This matches the two-parameter functions such as
        // PyAPI_close, PyAPI_drop and PyAPI_commit. A call that passes keyword arguments to such
        // an entry is refused with TypeError before the function runs.
        constexpr int ARGS = METH_VARARGS;
        // Adding METH_KEYWORDS makes the interpreter pass a third parameter, the keyword dict,
        // which is null when the caller passed no keywords. Only functions declared with a kwargs
        // parameter (PyAPI_init, PyAPI_open, PyAPI_find, …) may use this flag: the pointer is
        // called with the parameter list the flag announces.
        constexpr int KEYWORDS = METH_VARARGS | METH_KEYWORDS;
        // Under METH_NOARGS the interpreter rejects any argument before the call and passes null
        // as the second parameter. That is why PyAPI_clearCache, PyAPI_buildFlags and
        // PyAPI_getConfig declare an unnamed second PyObject *.
        constexpr int NONE = METH_NOARGS;
        // METH_FASTCALL alone passes a C array of the positional arguments and their count, with
        // no tuple built and no keywords allowed. Each such function checks nargs itself; for
        // example, PyAPI_uuid refuses anything but exactly one.
        constexpr int FAST = METH_FASTCALL;

        // ml_meth is typed PyCFunction (self, args), but the keyword and fastcall entries have
        // other signatures. Going through void (*)(), the parameterless function pointer type,
        // keeps compilers from warning about an incompatible function cast. The cast hides every
        // signature check, so the flag written beside each entry is the only thing tying the
        // pointer to how it is later called.
        template <typename F> PyCFunction cast(F function) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)); }

        // Each entry gives the Python-visible name, the C function, the calling convention and the
        // doc string; a null doc leaves that function's __doc__ as None. The all-null last entry
        // is the sentinel the interpreter scans for; without it, reading runs past the array.
        // Since the array is in an unnamed namespace, moduleMethods is the only way to reach it
        // from other files. Adding a function means adding its entry here with the flag that
        // matches its declared parameters.
        PyMethodDef methods[] = {
            {"_init", cast(PyAPI_init), KEYWORDS, "Initialize vorlen workspace at a specific root path"},
            {"open", cast(PyAPI_open), KEYWORDS, "Open or create a prefix for read or read/write"},
            {"close", cast(PyAPI_close), ARGS, nullptr},
            {"drop", cast(PyAPI_drop), ARGS, "Drop prefix (if exists)"},
            {"commit", cast(PyAPI_commit), ARGS, "Commit data to disk / persistent storage"},
            {"fetch", cast(PyAPI_fetch), KEYWORDS, "Retrieve vorlen object instance by its UUID or type (in case of a singleton)"},
            {"exists", cast(PyAPI_exists), KEYWORDS, "Check if a specific UUID points to a valid vorlen object instance or if singleton of a given type exists"},
            {"delete", cast(PyAPI_delete), ARGS, "Delete vorlen object and the corresponding Python instance"},
            {"get_type_info", cast(PyAPI_getTypeInfo), ARGS, "Get vorlen type information"},
            {"uuid", cast(PyAPI_uuid), FAST, "Get unique object ID"},
            {"clear_cache", cast(PyAPI_clearCache), NONE, "Clear vorlen cache"},
            {"list", cast(PyAPI_list), FAST, "Create a new vorlen list instance"},
            {"index", cast(PyAPI_index), FAST, "Create a new vorlen index instance"},
            {"tuple", cast(PyAPI_tuple), FAST, "Create a new vorlen tuple instance"},
            {"set", cast(PyAPI_set), FAST, "Create a new vorlen set instance"},
            {"dict", cast(PyAPI_dict), KEYWORDS, "Create a new vorlen dict instance"},
            {"bytearray", cast(PyAPI_bytearray), FAST, "Create a new vorlen bytearray instance"},
            {"tags", cast(PyAPI_tags), FAST, nullptr},
            {"find", cast(PyAPI_find), KEYWORDS, "Find memo instances by tags with optional filtering"},
            {"join", cast(PyAPI_join), KEYWORDS, "Join memo collections by common tags with optional filtering"},
            {"refresh", cast(PyAPI_refresh), ARGS, nullptr},
            {"get_state_num", cast(PyAPI_getStateNum), KEYWORDS, nullptr},
            {"get_prefix_stats", cast(PyAPI_getPrefixStats), KEYWORDS, "Retrieve prefix specific statistics"},
            {"snapshot", cast(PyAPI_snapshot), KEYWORDS, "Get snapshot of vorlen state"},
            {"get_snapshot_of", cast(PyAPI_getSnapshotOf), FAST, "Get snapshot associated with a specific object"},
            {"begin_atomic", cast(PyAPI_beginAtomic), FAST, "Opens a new atomic operation's context"},
            {"begin_locked", cast(PyAPI_beginLocked), FAST, "Enter a new locked section"},
            {"describe", cast(PyAPI_describe), ARGS, "Get vorlen object's description"},
            {"rename_field", cast(PyAPI_renameField), KEYWORDS, "Rename a field of a memo class"},
            {"is_singleton", cast(PyAPI_isSingleton), ARGS, "Check if a specific instance is a vorlen singleton"},
            {"getrefcount", cast(PyAPI_getRefCount), ARGS, "Get vorlen ref counts"},
            {"no", cast(PyAPI_no), FAST, "Tag negation function"},
            {"build_flags", cast(PyAPI_buildFlags), NONE, "Retrieve vorlen library build flags"},
            {"serialize", cast(PyAPI_serialize), FAST, "Serialize vorlen serializable instance"},
            {"deserialize", cast(PyAPI_deserialize), FAST, "Deserialize vorlen serialized instance"},
            {"is_enum_value", cast(PyAPI_isEnumValue), FAST, "Check if parameter represents a vorlen enum value"},
            {"split_by", cast(PyAPI_splitBy), KEYWORDS, "Split query iterator by a given criteria"},
            {"filter", cast(PyAPI_filter), KEYWORDS, "Filter with a Python callable"},
            {"set_prefix", cast(PyAPI_setPrefix), KEYWORDS, "Allows dynamically specifying object's prefix during initialization"},
            {"get_slab_metrics", cast(PyAPI_getSlabMetrics), NONE, "Retrieve slab metrics of the current prefix"},
            {"set_cache_size", cast(PyAPI_setCacheSize), ARGS, "Update vorlen cache size with immediate effect"},
            {"get_cache_stats", cast(PyAPI_getCacheStats), NONE, "Retrieve vorlen cache statistics"},
            {"get_lang_cache_stats", cast(PyAPI_getLangCacheStats), NONE, "Retrieve vorlen language cache statistics"},
            {"get_storage_stats", cast(PyAPI_getStorageStats), KEYWORDS, "Retrieve vorlen storage utilization statistics for a specific prefix"},
            {"get_attributes", cast(PyAPI_getAttributes), ARGS, "Get attributes of a memo type"},
            {"getattr_as", cast(PyAPI_getattrAs), FAST, "Get memo member cast to a user defined type - e.g. MemoBase"},
            {"get_address", cast(PyAPI_getAddress), FAST, "Get vorlen object's address"},
            {"get_type", cast(PyAPI_getType), FAST, "For a given vorlen instance, get associated Python type"},
            {"load", cast(PyAPI_load), KEYWORDS, "Load the entire instance graph from vorlen to memory and return as the closest native Python type"},
            {"load_all", cast(PyAPI_loadAll), KEYWORDS, "Load the entire instance graph to memory without calling an overloaded __load__ method of the top level object"},
            {"hash", cast(PyAPI_hash), FAST, "Returns hash of python or vln object"},
            {"as_tag", cast(PyAPI_asTag), FAST, "Returns tag of a @vln.memo object"},
            {"materialized", cast(PyAPI_materialized), FAST, "Returns a materialized version of a @vln.memo object"},
            {"is_memo", cast(PyAPI_isMemo), FAST, "Checks if passed object is memo type"},
            {"is_enum", cast(PyAPI_isEnum), FAST, "Checks if passed object is a vln enum value"},
            {"wait", cast(PyAPI_wait), KEYWORDS, "Wait for desired prefix state number"},
            {"find_singleton", cast(PyAPI_findSingleton), KEYWORDS, "Try retrieving an existing singleton, possibly from a given prefix"},
            {"weak_proxy", cast(PyAPI_weakProxy), FAST, "Construct weak proxy from a vln object"},
            {"expired", cast(PyAPI_expired), FAST, "Check if the weak reference has expired"},
            {"get_config", cast(PyAPI_getConfig), NONE, "Get vorlen configuration, as passed to 'init' function"},
            {"assign", cast(PyAPI_assign), KEYWORDS, "Assign multiple attributes in a single operation (non-atomic)"},
            {"touch", cast(PyAPI_touch), FAST, "Mark object to appear as modified in the current transaction (without actually modifying it)"},
            {"get_schema", cast(PyAPI_getSchema), FAST, "Get deduced schema of a memo object"},
            {"copy_prefix", cast(PyAPI_copyPrefix), KEYWORDS, "Copy entire prefix contents to make a backup or clone"},
            {"_wrap_memo_type", cast(PyAPI_wrapMemoType), KEYWORDS, "Wraps a memo type for use with vorlen"},
            {"_get_prefixes", cast(PyAPI_getPrefixes), NONE, "Get the list of prefixes accessible from the current context"},
            {"_get_mutable_prefixes", cast(PyAPI_getMutablePrefixes), NONE, "Get the list of prefixes opened with write access"},
            {"_get_memo_class", cast(PyAPI_getMemoClass), FAST, "Get memo meta-class information for a given instance"},
            {"_get_memo_classes", cast(PyAPI_getMemoClasses), KEYWORDS, "Get the list of memo classes from a specific prefix"},
            {"_get_prefix_of", cast(PyAPI_getPrefixOf), ARGS, "Get prefix name of a specific vorlen object instance"},
            {"_get_current_prefix", cast(PyAPI_getCurrentPrefix), ARGS, "Get current prefix name & UUID as tuple"},
            {"_make_enum", cast(PyAPI_makeEnum), KEYWORDS, "Define new or retrieve existing Enum type"},
            {"_compare", cast(PyAPI_compare), KEYWORDS, "Binary-compare (shallow) 2 vorlen objects with optional tags' assignments check"},
            {"_async_wait", cast(PyAPI_asyncWait), KEYWORDS, "Get notified about state number being reached"},
            {"_select_mod_candidates", cast(PyAPI_selectModCandidates), KEYWORDS, "Filter to return only objects which could potentially be modified within a specific scope"},
            {"_split_by_snapshots", cast(PyAPI_splitBySnapshots), FAST, "Splits a given query to produce results from the 2 given snapshots (as a tuple)"},
            {"memo", cast(PyAPI_memo), KEYWORDS, "Decorate a class as a memo type: @memo or @memo(option=value, ...)"},
            {nullptr, nullptr, 0, nullptr},
        };

    }

    // The array has static storage, so the returned pointer stays valid for the whole program.
    // That matters because the interpreter keeps referring to these definitions from the function
    // objects it creates.
    PyMethodDef *moduleMethods() { return methods; }

}
