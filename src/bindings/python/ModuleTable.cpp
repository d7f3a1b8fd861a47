// The method table of the module `vorlen`: the 76 functions of its interface
// plus the `memo` decorator, in their fixed order, with their calling
// conventions and doc strings. Functions whose features are not part of the
// module yet raise NotImplementedError naming themselves.
#include "bindings/python/HashCollectionTypes.hpp"
#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/MemoReflection.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/WeakProxy.hpp"

namespace vln::python
{

    namespace
    {
        PyObject *notYet(const char *name)
        {
            PyErr_Format(PyExc_NotImplementedError, "vorlen.%s is not available in this build yet", name);
            return nullptr;
        }

        template <const char *Name> PyObject *laterArgs(PyObject *, PyObject *) { return notYet(Name); }
        template <const char *Name> PyObject *laterKeywords(PyObject *, PyObject *, PyObject *) { return notYet(Name); }
        template <const char *Name> PyObject *laterFast(PyObject *, PyObject *const *, Py_ssize_t)
        {
            return notYet(Name);
        }
        // The entry's own count check comes first, with its message.
        template <const char *Name, Py_ssize_t Count, const char *Message>
        PyObject *laterFastCounted(PyObject *, PyObject *const *, Py_ssize_t nargs)
        {
            if (nargs != Count) {
                PyErr_SetString(PyExc_TypeError, Message);
                return nullptr;
            }
            return notYet(Name);
        }

        constexpr char one_uuid[] = "Invalid number of arguments";
        constexpr char none_index[] = "Index object does not accept arguments";
        constexpr char one_is_enum_value[] = "isEnumValue requires exactly 1 argument";
        constexpr char three_getattr_as[] = "getattr_as requires exactly 3 arguments";
        constexpr char one_get_address[] = "getAddress requires exactly 1 argument";
        constexpr char one_get_type[] = "getType requires exactly 1 argument";
        constexpr char one_hash[] = "hash requires exactly 1 argument";
        constexpr char one_materialized[] = "materialized requires exactly 1 argument";
        constexpr char one_get_memo_class[] = "getMemoClass requires exactly 1 argument";

#define VLN_NAME(id) constexpr char name_##id[] = #id;
        VLN_NAME(fetch) VLN_NAME(exists) VLN_NAME(delete) VLN_NAME(get_type_info) VLN_NAME(uuid) VLN_NAME(list)
        VLN_NAME(index) VLN_NAME(tuple) VLN_NAME(set) VLN_NAME(dict) VLN_NAME(bytearray) VLN_NAME(tags)
        VLN_NAME(find) VLN_NAME(join) VLN_NAME(get_state_num) VLN_NAME(get_prefix_stats) VLN_NAME(snapshot)
        VLN_NAME(get_snapshot_of) VLN_NAME(begin_atomic) VLN_NAME(begin_locked) VLN_NAME(describe)
        VLN_NAME(rename_field) VLN_NAME(is_singleton) VLN_NAME(getrefcount) VLN_NAME(no) VLN_NAME(serialize)
        VLN_NAME(deserialize) VLN_NAME(is_enum_value) VLN_NAME(split_by) VLN_NAME(filter) VLN_NAME(set_prefix)
        VLN_NAME(get_slab_metrics) VLN_NAME(set_cache_size) VLN_NAME(get_cache_stats)
        VLN_NAME(get_lang_cache_stats) VLN_NAME(get_storage_stats) VLN_NAME(get_attributes) VLN_NAME(getattr_as)
        VLN_NAME(get_address) VLN_NAME(get_type) VLN_NAME(load) VLN_NAME(load_all) VLN_NAME(hash)
        VLN_NAME(as_tag) VLN_NAME(materialized) VLN_NAME(is_memo) VLN_NAME(is_enum) VLN_NAME(wait)
        VLN_NAME(find_singleton) VLN_NAME(assign) VLN_NAME(touch) VLN_NAME(get_schema) VLN_NAME(copy_prefix)
        VLN_NAME(_wrap_memo_type) VLN_NAME(_get_prefixes) VLN_NAME(_get_mutable_prefixes)
        VLN_NAME(_get_memo_class) VLN_NAME(_get_memo_classes) VLN_NAME(_get_prefix_of)
        VLN_NAME(_get_current_prefix) VLN_NAME(_make_enum) VLN_NAME(_compare) VLN_NAME(_async_wait)
        VLN_NAME(_select_mod_candidates) VLN_NAME(_split_by_snapshots) VLN_NAME(memo)
#undef VLN_NAME

        constexpr int ARGS = METH_VARARGS;
        constexpr int KEYWORDS = METH_VARARGS | METH_KEYWORDS;
        constexpr int NONE = METH_NOARGS;
        constexpr int FAST = METH_FASTCALL;

        template <typename F> PyCFunction cast(F function) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)); }

#define VLN_LATER_ARGS(id, doc) {name_##id, cast(laterArgs<name_##id>), ARGS, doc}
#define VLN_LATER_KW(id, doc) {name_##id, cast(laterKeywords<name_##id>), KEYWORDS, doc}
#define VLN_LATER_NONE(id, doc) {name_##id, cast(laterArgs<name_##id>), NONE, doc}
#define VLN_LATER_FAST(id, doc) {name_##id, cast(laterFast<name_##id>), FAST, doc}
#define VLN_LATER_COUNTED(id, count, message, doc) {name_##id, cast(laterFastCounted<name_##id, count, message>), FAST, doc}

        PyMethodDef methods[] = {
            {"_init", cast(PyAPI_init), KEYWORDS, "Initialize vorlen workspace at a specific root path"},
            {"open", cast(PyAPI_open), KEYWORDS, "Open or create a prefix for read or read/write"},
            {"close", cast(PyAPI_close), ARGS, nullptr},
            {"drop", cast(PyAPI_drop), ARGS, "Drop prefix (if exists)"},
            {"commit", cast(PyAPI_commit), ARGS, "Commit data to disk / persistent storage"},
            {"fetch", cast(PyAPI_fetch), KEYWORDS, "Retrieve vorlen object instance by its UUID or type (in case of a singleton)"},
            {"exists", cast(PyAPI_exists), KEYWORDS, "Check if a specific UUID points to a valid vorlen object instance or if singleton of a given type exists"},
            {"delete", cast(PyAPI_delete), ARGS, "Delete vorlen object and the corresponding Python instance"},
            VLN_LATER_ARGS(get_type_info, "Get vorlen type information"),
            VLN_LATER_COUNTED(uuid, 1, one_uuid, "Get unique object ID"),
            {"clear_cache", cast(PyAPI_clearCache), NONE, "Clear vorlen cache"},
            VLN_LATER_FAST(list, "Create a new vorlen list instance"),
            VLN_LATER_COUNTED(index, 0, none_index, "Create a new vorlen index instance"),
            VLN_LATER_FAST(tuple, "Create a new vorlen tuple instance"),
            {"set", cast(PyAPI_set), FAST, "Create a new vorlen set instance"},
            {"dict", cast(PyAPI_dict), KEYWORDS, "Create a new vorlen dict instance"},
            VLN_LATER_FAST(bytearray, "Create a new vorlen bytearray instance"),
            {"tags", cast(PyAPI_tags), FAST, nullptr},
            {"find", cast(PyAPI_find), KEYWORDS, "Find memo instances by tags with optional filtering"},
            VLN_LATER_KW(join, "Join memo collections by common tags with optional filtering"),
            {"refresh", cast(PyAPI_refresh), ARGS, nullptr},
            VLN_LATER_KW(get_state_num, nullptr),
            VLN_LATER_KW(get_prefix_stats, "Retrieve prefix specific statistics"),
            VLN_LATER_KW(snapshot, "Get snapshot of vorlen state"),
            VLN_LATER_FAST(get_snapshot_of, "Get snapshot associated with a specific object"),
            VLN_LATER_FAST(begin_atomic, "Opens a new atomic operation's context"),
            VLN_LATER_FAST(begin_locked, "Enter a new locked section"),
            {"describe", cast(PyAPI_describe), ARGS, "Get vorlen object's description"},
            VLN_LATER_KW(rename_field, "Rename a field of a memo class"),
            {"is_singleton", cast(PyAPI_isSingleton), ARGS, "Check if a specific instance is a vorlen singleton"},
            VLN_LATER_ARGS(getrefcount, "Get vorlen ref counts"),
            {"no", cast(PyAPI_no), FAST, "Tag negation function"},
            {"build_flags", cast(PyAPI_buildFlags), NONE, "Retrieve vorlen library build flags"},
            VLN_LATER_FAST(serialize, "Serialize vorlen serializable instance"),
            VLN_LATER_FAST(deserialize, "Deserialize vorlen serialized instance"),
            VLN_LATER_COUNTED(is_enum_value, 1, one_is_enum_value, "Check if parameter represents a vorlen enum value"),
            VLN_LATER_KW(split_by, "Split query iterator by a given criteria"),
            VLN_LATER_KW(filter, "Filter with a Python callable"),
            {"set_prefix", cast(PyAPI_setPrefix), KEYWORDS, "Allows dynamically specifying object's prefix during initialization"},
            VLN_LATER_NONE(get_slab_metrics, "Retrieve slab metrics of the current prefix"),
            VLN_LATER_ARGS(set_cache_size, "Update vorlen cache size with immediate effect"),
            VLN_LATER_NONE(get_cache_stats, "Retrieve vorlen cache statistics"),
            VLN_LATER_NONE(get_lang_cache_stats, "Retrieve vorlen language cache statistics"),
            VLN_LATER_KW(get_storage_stats, "Retrieve vorlen storage utilization statistics for a specific prefix"),
            {"get_attributes", cast(PyAPI_getAttributes), ARGS, "Get attributes of a memo type"},
            VLN_LATER_COUNTED(getattr_as, 3, three_getattr_as, "Get memo member cast to a user defined type - e.g. MemoBase"),
            {"get_address", cast(PyAPI_getAddress), FAST, "Get vorlen object's address"},
            VLN_LATER_COUNTED(get_type, 1, one_get_type, "For a given vorlen instance, get associated Python type"),
            {"load", cast(PyAPI_load), KEYWORDS, "Load the entire instance graph from vorlen to memory and return as the closest native Python type"},
            {"load_all", cast(PyAPI_loadAll), KEYWORDS, "Load the entire instance graph to memory without calling an overloaded __load__ method of the top level object"},
            {"hash", cast(PyAPI_hash), FAST, "Returns hash of python or vln object"},
            {"as_tag", cast(PyAPI_asTag), FAST, "Returns tag of a @vln.memo object"},
            VLN_LATER_COUNTED(materialized, 1, one_materialized, "Returns a materialized version of a @vln.memo object"),
            {"is_memo", cast(PyAPI_isMemo), FAST, "Checks if passed object is memo type"},
            VLN_LATER_FAST(is_enum, "Checks if passed object is a vln enum value"),
            VLN_LATER_KW(wait, "Wait for desired prefix state number"),
            {"find_singleton", cast(PyAPI_findSingleton), KEYWORDS, "Try retrieving an existing singleton, possibly from a given prefix"},
            {"weak_proxy", cast(PyAPI_weakProxy), FAST, "Construct weak proxy from a vln object"},
            {"expired", cast(PyAPI_expired), FAST, "Check if the weak reference has expired"},
            {"get_config", cast(PyAPI_getConfig), NONE, "Get vorlen configuration, as passed to 'init' function"},
            VLN_LATER_KW(assign, "Assign multiple attributes in a single operation (non-atomic)"),
            VLN_LATER_FAST(touch, "Mark object to appear as modified in the current transaction (without actually modifying it)"),
            {"get_schema", cast(PyAPI_getSchema), FAST, "Get deduced schema of a memo object"},
            VLN_LATER_KW(copy_prefix, "Copy entire prefix contents to make a backup or clone"),
            {"_wrap_memo_type", cast(PyAPI_wrapMemoType), KEYWORDS, "Wraps a memo type for use with vorlen"},
            VLN_LATER_NONE(_get_prefixes, "Get the list of prefixes accessible from the current context"),
            VLN_LATER_NONE(_get_mutable_prefixes, "Get the list of prefixes opened with write access"),
            {"_get_memo_class", cast(PyAPI_getMemoClass), FAST, "Get memo meta-class information for a given instance"},
            VLN_LATER_KW(_get_memo_classes, "Get the list of memo classes from a specific prefix"),
            VLN_LATER_ARGS(_get_prefix_of, "Get prefix name of a specific vorlen object instance"),
            VLN_LATER_ARGS(_get_current_prefix, "Get current prefix name & UUID as tuple"),
            VLN_LATER_KW(_make_enum, "Define new or retrieve existing Enum type"),
            {"_compare", cast(PyAPI_compare), KEYWORDS, "Binary-compare (shallow) 2 vorlen objects with optional tags' assignments check"},
            VLN_LATER_KW(_async_wait, "Get notified about state number being reached"),
            VLN_LATER_KW(_select_mod_candidates, "Filter to return only objects which could potentially be modified within a specific scope"),
            VLN_LATER_FAST(_split_by_snapshots, "Splits a given query to produce results from the 2 given snapshots (as a tuple)"),
            {"memo", cast(PyAPI_memo), KEYWORDS, "Decorate a class as a memo type: @memo or @memo(option=value, ...)"},
            {nullptr, nullptr, 0, nullptr},
        };

#undef VLN_LATER_ARGS
#undef VLN_LATER_KW
#undef VLN_LATER_NONE
#undef VLN_LATER_FAST
#undef VLN_LATER_COUNTED
    }

    PyMethodDef *moduleMethods() { return methods; }

}
