// The module function `join`: tuples of objects of several query results (or
// memo classes) that carry the same tag object of the `on` query.
#include "bindings/python/JoinTypes.hpp"

#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vln::python
{

    using object_model::ObjectIterable;

    namespace
    {
        // The prefix an argument names, 0 when it names none.
        std::uint64_t uuidOf(PyObject *arg)
        {
            // Tags and null name no prefix, so they do not constrain the choice: join(a, tag,
            // on=q) takes its prefix from a alone.
            if (!arg || Tag_Check(arg)) {
                return 0;
            }
            if (PyObject_TypeCheck(arg, &ObjectIterableType)) {
                return extractObjectIterable(arg)->getFixture()->getUUID();
            }
            // For a memo class, the prefix is the one recorded in the class's type decoration.
            if (PyType_Check(arg) && isMemoType(reinterpret_cast<PyTypeObject *>(arg))) {
                return PyTypeManager::instance()
                    .getMemoTypeDecoration(reinterpret_cast<PyTypeObject *>(arg))
                    .info.fixture_uuid;
            }
            return 0;
        }

        // Holds the chosen fixture, each positional argument as a query result, and the on query.
        struct JoinScope
        {
            swine_ptr<Fixture> fixture;
            std::vector<std::shared_ptr<ObjectIterable>> args;
            std::shared_ptr<ObjectIterable> on;
        };

        // One argument as a query result: a query result as it is; a memo class
        // as all its objects here (looked up only: a class the prefix does not
        // have gives the empty result, and a read never creates one).
        std::shared_ptr<ObjectIterable> joinParams(const swine_ptr<Fixture> &fixture, PyObject *arg)
        {
            if (PyType_Check(arg)) {
                auto *type = reinterpret_cast<PyTypeObject *>(arg);
                if (!isMemoType(type)) {
                    THROWF(InputException) << "Invalid argument type in join() query";
                }
                auto &classes = fixture->getResources().select<object_model::ClassFactory>();
                // Only looks the class up, so a join never registers a new class in the prefix.
                std::shared_ptr<object_model::Class> cls = classes.tryGetExistingType(type);
                std::unique_ptr<FT_Iterator> query;
                auto source = std::make_shared<object_model::QuerySource>();
                // Without a class the query stays null and the source has no type tag, which gives
                // the empty result.
                if (cls) {
                    query = fixture->getResources().select<object_model::TagIndex>().findByType(cls->getAddress());
                    source->m_type_tag = cls->getAddress();
                }
                auto result = std::make_shared<ObjectIterable>(fixture, std::move(query), cls, type);
                // All objects of the class as they are whenever the join reads them.
                result->setQuerySource(std::move(source));
                return result;
            }
            // Any object with tp_iter is handed to extractObjectIterable; an object without it
            // throws.
            if (Py_TYPE(arg)->tp_iter) {
                return extractObjectIterable(arg);
            }
            THROWF(InputException) << "Invalid argument type in join() query";
            return nullptr;
        }

        JoinScope getJoinScope(Snapshot &snapshot, const std::vector<PyObject *> &args, PyObject *on,
                               const char *prefix_name)
        {
            JoinScope scope;
            if (prefix_name) {
                // Only a prefix that is open (read-only ones too): never opened or created here.
                const PrefixName name(prefix_name);
                scope.fixture = snapshot.tryFindFixture(name);
                if (!scope.fixture) {
                    THROWF(InputException) << "Prefix: " << name.raw() << " not found";
                }
            } else {
                // Example: two query results from prefixes with different uuids throw. A result
                // mixed with tags uses that result's prefix. When no argument names a prefix, uuid
                // stays 0 and getFixture is called with 0.
                std::uint64_t uuid = 0;
                for (PyObject *arg : args) {
                    const std::uint64_t found = uuidOf(arg);
                    if (found == 0) {
                        continue;
                    }
                    if (uuid != 0 && uuid != found) {
                        THROWF(InputException) << "Inconsistent prefixes in join() query";
                    }
                    uuid = found;
                }
                scope.fixture = snapshot.getFixture(uuid);
            }
            // The arguments are converted only after the fixture is chosen, so memo classes are
            // looked up in that prefix.
            for (PyObject *arg : args) {
                scope.args.push_back(joinParams(scope.fixture, arg));
            }
            scope.on = joinParams(scope.fixture, on);
            return scope;
        }

        std::unique_ptr<object_model::TagProduct> makeTagProduct(const swine_ptr<Fixture> &fixture,
                                                                 const JoinScope &scope)
        {
            // Each query is begun afresh whenever the product reads it, so that
            // it stands on the posting lists as they are then.
            const auto source_of = [](std::shared_ptr<ObjectIterable> arg) -> object_model::TagProduct::Source {
                // A null result gives a null source rather than a closure.
                if (arg->isNull()) {
                    return nullptr;
                }
                // A query that cannot be joined fails here, when the join is made.
                (void)arg->beginFTQuery(-1);
                // The closure holds a shared pointer, so the query result lives as long as the
                // product.
                return [arg]() { return arg->beginFTQuery(-1); };
            };
            std::vector<object_model::TagProduct::Source> queries;
            for (const auto &arg : scope.args) {
                queries.push_back(source_of(arg));
            }
            object_model::TagProduct::Source tags = source_of(scope.on);
            // The closures keep the fixture weakly, so the product does not keep a prefix open.
            // The guard throws once the fixture is gone or closed.
            weak_swine_ptr<Fixture> weak(fixture);
            auto *index = &fixture->getResources().select<object_model::TagIndex>();
            auto guard = [weak]() {
                swine_ptr<Fixture> locked = swine_ptr<Fixture>::try_lock_weak(weak);
                if (!locked || locked->isClosed()) {
                    THROWF(InternalException) << "Fixture closed while iteration";
                }
            };
            auto tag_function = [weak, index, guard](std::uint64_t tag, int) -> std::unique_ptr<FT_Iterator> {
                guard();
                // Changes buffered by the tag index are flushed before a tag's posting list is
                // read.
                index->flush();
                return index->getShortIndex().makeIterator(tag >> 14, -1);
            };
            auto stamp = [weak, index]() {
                swine_ptr<Fixture> locked = swine_ptr<Fixture>::try_lock_weak(weak);
                if (!locked || locked->isClosed()) {
                    THROWF(InternalException) << "Fixture closed while iteration";
                }
                // The generation stamp taken from the live fixture and tag index lets the product
                // tell when the data under it has changed.
                return object_model::QueryGeneration::of(*locked, *index);
            };
            return std::make_unique<object_model::TagProduct>(tag_function, guard, std::move(queries),
                                                              std::move(tags), stamp);
        }
    }

    PyObject *tryJoin(Snapshot &snapshot, const std::vector<PyObject *> &args, PyObject *on, PyObject *context,
                      const char *prefix_name)
    {
        JoinScope scope = getJoinScope(snapshot, args, on, prefix_name);
        std::vector<std::shared_ptr<object_model::Class>> types;
        std::vector<PyTypeObject *> lang_types;
        for (const auto &arg : scope.args) {
            types.push_back(arg->getType());
            lang_types.push_back(arg->getLangType());
        }
        // The fixture is refreshed before makeTagProduct begins each query.
        scope.fixture->tryRefreshOnAccess();
        auto product = makeTagProduct(scope.fixture, scope);
        auto join = std::make_shared<object_model::JoinIterable>(
            scope.fixture, &scope.fixture->getResources().select<object_model::ClassFactory>(), std::move(product),
            std::move(types), std::move(lang_types));
        // PyAPI_join passes no context, so only other callers attach one.
        if (context) {
            join->attachContext(context);
        }
        return JoinIterable_new(std::move(join));
    }

    PyObject *PyAPI_join(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // on is required, and kwargs may be null when no keyword was given.
        PyObject *on = kwargs ? PyDict_GetItemString(kwargs, "on") : nullptr;
        if (!on) {
            PyErr_SetString(PyExc_TypeError, "join() missing 1 required keyword argument: 'on'");
            return nullptr;
        }
        const char *prefix_name = nullptr;
        // kwargs is not null here, because on was found in it.
        if (PyObject *prefix = PyDict_GetItemString(kwargs, "prefix")) {
            if (PyUnicode_Check(prefix)) {
                // The UTF-8 buffer belongs to the string object, which kwargs keeps alive for the
                // whole call.
                prefix_name = PyUnicode_AsUTF8(prefix);
            } else if (PyBytes_Check(prefix)) {
                prefix_name = PyBytes_AsString(prefix);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", "join", "prefix",
                             Py_TYPE(prefix)->tp_name);
                return nullptr;
            }
            // A null name means the conversion failed with a Python error already pending.
            if (!prefix_name) {
                return nullptr;
            }
        }
        std::vector<PyObject *> components;
        // The items are borrowed; the vector holds no references, and the args tuple keeps them
        // alive during the call.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            components.push_back(PyTuple_GET_ITEM(args, i));
        }
        return entry([&]() -> PyObject * {
            return tryJoin(PyWorkspace::instance().getWorkspace(), components, on, nullptr, prefix_name);
        });
    }

}
