// The query module functions: find (tag queries over one prefix) and the
// resolution of its prefix and type filter.
#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "bindings/python/TagKeys.hpp"

#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vln::python
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::ObjectIterable;
    using object_model::QuerySource;
    using object_model::TagIndex;
    using object_model::TagQuery;

    namespace
    {
        // Raised when the arguments name two different prefixes, or when a class object belongs to
        // a prefix other than the one chosen.
        [[noreturn]] void inconsistentPrefixes()
        {
            THROWF(InputException) << "Inconsistent prefixes in find query";
            throw;
        }

        void mergeUUID(std::uint64_t &found, std::uint64_t uuid)
        {
            // Zero means the argument names no prefix, so it never conflicts with anything.
            if (uuid == 0) {
                return;
            }
            // For example, found 0 and uuid 7 gives 7, and a second 7 is accepted, but a later 9
            // throws.
            if (found != 0 && found != uuid) {
                inconsistentPrefixes();
            }
            found = uuid;
        }

        // The prefix a query argument names, 0 for none. Only lists, tuples and
        // tag sets are looked into: iterating any other iterable here would use
        // it up before the query sees it.
        std::uint64_t getFindFixtureUUID(PyObject *value)
        {
            if (!value || Tag_Check(value)) {
                return 0;
            }
            if (PyMemo_Check(value)) {
                return getMemoFixture(value)->getUUID();
            }
            if (ObjectIterable_Check(value)) {
                return extractObjectIterable(value)->getFixture()->getUUID();
            }
            if (Py_TYPE(value) == &ClassObjectType) {
                // An empty class holder counts as naming no prefix here, whereas getFindParams
                // refuses it when it is the type filter.
                const auto *holder = reinterpret_cast<ClassObject *>(value)->m_class;
                return (holder && *holder) ? (*holder)->getFixture()->getUUID() : 0;
            }
            std::uint64_t found = 0;
            // Only exact lists and tuples are read with the fast-sequence macros, which are valid
            // only for those. Each item is looked into recursively, so nested lists must agree
            // too.
            if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
                const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
                for (Py_ssize_t i = 0; i < size; ++i) {
                    mergeUUID(found, getFindFixtureUUID(PySequence_Fast_GET_ITEM(value, i)));
                }
            } else if (TagSet_Check(value)) {
                // A tag set with no item storage names no prefix.
                if (const auto *items = reinterpret_cast<TagSetObject *>(value)->m_items) {
                    for (PyObject *item : *items) {
                        mergeUUID(found, getFindFixtureUUID(item));
                    }
                }
            }
            return found;
        }

        // Holds the resolved inputs of one find call: the prefix to query, the components left
        // after any type filter, and that filter's class and Python type.
        struct FindParams
        {
            swine_ptr<Fixture> fixture;
            std::vector<PyObject *> args;
            std::shared_ptr<Class> type;
            // Borrowed; held by lang_type_ref when the lookup gave a new reference.
            PyTypeObject *lang_type = nullptr;
            PyRef lang_type_ref;
            // Set when the type filter proves the result empty; the query is still built, but told
            // to yield nothing.
            bool no_result = false;
        };

        // A named prefix must be open or exist: a lookup never creates a file.
        swine_ptr<Fixture> namedFixture(Snapshot &snapshot, const char *prefix_name)
        {
            const PrefixName name(prefix_name);
            // An already open prefix is reused as is.
            if (swine_ptr<Fixture> open = snapshot.tryFindFixture(name)) {
                return open;
            }
            if (!snapshot.exists(name)) {
                THROWF(InputException) << "Prefix: " << name.raw() << " not found";
            }
            // Opened with the access type of the snapshot that performs the lookup.
            return snapshot.getFixture(name, snapshot.getAccessType());
        }

        FindParams getFindParams(Snapshot &snapshot, const std::vector<PyObject *> &args, const char *prefix_name)
        {
            FindParams params;
            if (prefix_name) {
                params.fixture = namedFixture(snapshot, prefix_name);
            } else {
                std::uint64_t uuid = 0;
                for (PyObject *arg : args) {
                    mergeUUID(uuid, getFindFixtureUUID(arg));
                }
                // Every argument's prefix must agree. When none names one, uuid stays 0 and is
                // passed on unchanged.
                params.fixture = snapshot.getFixture(uuid, snapshot.getAccessType());
            }
            ClassFactory &factory = params.fixture->getResources().select<ClassFactory>();
            bool first_is_type = false;
            if (!args.empty()) {
                PyObject *first = args.front();
                // A Python type in first place is a type filter, not a query component. Only memo
                // types other than the memo base get a class; for any other type, params.type
                // stays empty while lang_type stays set.
                if (PyType_Check(first)) {
                    first_is_type = true;
                    auto *type = reinterpret_cast<PyTypeObject *>(first);
                    params.lang_type = type;
                    PyTypeManager &manager = PyTypeManager::instance();
                    if (manager.isMemoType(type) && !manager.isMemoBaseType(type)) {
                        params.type = factory.tryGetExistingType(type);
                        if (!params.type) {
                            // No object of the class can exist in this prefix.
                            params.lang_type = nullptr;
                            params.no_result = true;
                        }
                    }
                } else if (Py_TYPE(first) == &ClassObjectType) {
                    first_is_type = true;
                    const auto *holder = reinterpret_cast<ClassObject *>(first)->m_class;
                    if (!holder || !*holder) {
                        THROWF(InternalException) << "Object instance inaccessible";
                    }
                    // Checked even when the prefix was named explicitly.
                    if ((*holder)->getFixture()->getUUID() != params.fixture->getUUID()) {
                        inconsistentPrefixes();
                    }
                    // A class with no Python type bound leaves lang_type null, but still filters
                    // by its class.
                    if (factory.hasLangType(**holder)) {
                        params.lang_type_ref = PyRef(reinterpret_cast<PyObject *>(factory.getLangType(**holder)));
                        params.lang_type = reinterpret_cast<PyTypeObject *>(params.lang_type_ref.get());
                    }
                    params.type = *holder;
                }
            }
            // The first argument is dropped only when it was taken as the type filter.
            params.args.assign(args.begin() + (first_is_type ? 1 : 0), args.end());
            return params;
        }
    }

    PyObject *tryFind(Snapshot &snapshot, const std::vector<PyObject *> &args, PyObject *context,
                      const char *prefix_name)
    {
        FindParams params = getFindParams(snapshot, args, prefix_name);
        // Refreshed before the tag index is read, so the query sees the prefix's current state.
        params.fixture->tryRefreshOnAccess();
        TagIndex &index = params.fixture->getResources().select<TagIndex>();
        auto source = std::make_shared<QuerySource>();
        for (PyObject *arg : params.args) {
            source->m_components.push_back(deferredComponent(index, arg));
        }
        if (params.type) {
            // The type filter reaches the index as the class's address used as a type tag.
            source->m_type_tag = params.type->getAddress();
        }
        source->m_no_result = params.no_result;
        object_model::QueryObservers observers;
        std::unique_ptr<FT_Iterator> query =
            index.find(source->m_components, source->m_type_tag, source->m_no_result, &observers);
        // The result takes over the query iterator and the observers the index registered while
        // building it.
        auto result = std::make_shared<ObjectIterable>(params.fixture, std::move(query), params.type,
                                                       params.lang_type, std::move(observers));
        // The source is kept with the result, together with the components that the query was
        // built from.
        result->setQuerySource(std::move(source));
        if (context) {
            // Optional; PyAPI_find always passes null here.
            result->attachContext(context);
        }
        return ObjectIterable_new(std::move(result));
    }

    PyObject *PyAPI_find(PyObject *, PyObject *args, PyObject *kwargs)
    {
        const char *prefix_name = nullptr;
        if (kwargs) {
            // Only the "prefix" keyword is read; other keywords are ignored.
            if (PyObject *prefix = PyDict_GetItemString(kwargs, "prefix")) {
                prefix_name = getStringOrBytesArg(prefix, "find", "prefix");
                // A null from getStringOrBytesArg ends the call with nullptr.
                if (!prefix_name) {
                    return nullptr;
                }
            }
        }
        std::vector<PyObject *> components;
        // The items are borrowed from the argument tuple, which stays alive for the whole call.
        const Py_ssize_t count = PyTuple_GET_SIZE(args);
        components.reserve(std::size_t(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            components.push_back(PyTuple_GET_ITEM(args, i));
        }
        return entry([&]() -> PyObject * {
            // The workspace itself is passed as the snapshot to query.
            return tryFind(PyWorkspace::instance().getWorkspace(), components, nullptr, prefix_name);
        });
    }

}
