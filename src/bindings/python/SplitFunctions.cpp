// The module functions that split query results: `split_by` (each object with
// the split tag through which it was found) and `_split_by_snapshots` (each
// object as seen in several snapshots).
#include "bindings/python/SplitFunctions.hpp"

#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "bindings/python/SnapshotType.hpp"
#include "bindings/python/TagKeys.hpp"
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/query/SplitQuery.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace vln::python
{

    using object_model::ObjectIterable;

    // Builds an OR over one posting iterator per tag, each tagged with a Python decoration that
    // the observer reports for objects found through that tag, then ANDs that OR with the query.
    // Bad element types throw InputException. A Python error (a failed GetIter, a failed iteration
    // step or a failed enum wrapper) instead returns an empty pair with the error left set, so
    // callers must check PyErr.
    std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<object_model::QueryObserver>>
    splitBy(object_model::TagIndex &index, PyObject *tags, std::unique_ptr<FT_Iterator> query, bool exclusive)
    {
        // A str is iterable but would split by its single characters, so it is refused together
        // with every non-iterable.
        if (PyUnicode_Check(tags) || !Py_TYPE(tags)->tp_iter) {
            THROWF(InputException) << "Invalid argument type: " << Py_TYPE(tags)->tp_name << " (iterable expected)";
        }
        // The same exclusive flag goes to this OR builder and to the AND factory below, so one
        // flag governs both halves of the split.
        object_model::OR_QueryObserverBuilder builder(exclusive);
        PyRef iterator(PyObject_GetIter(tags));
        if (!iterator) {
            return {};
        }
        // PyIter_Next returns null both at the end of the iteration and on error; the
        // PyErr_Occurred check after the loop tells the two apart.
        while (PyRef item{PyIter_Next(iterator.get())}) {
            switch (getTypeId(item.get())) {
            case TypeId::STRING:
            case TypeId::MEMO_OBJECT:
            case TypeId::VLN_ENUM_VALUE:
            case TypeId::VLN_FIELD_DEF:
            case TypeId::VLN_ENUM_VALUE_REPR: {
                // found stays null when getShortTag yields no key for the item, and the tag is
                // still added to the builder with its decoration.
                std::unique_ptr<FT_Iterator> found;
                if (const auto key = getShortTag(index, item.get())) {
                    found = index.getShortIndex().makeIterator(*key, -1);
                }
                // An enum value of another prefix, or a representation, stands
                // for this prefix's equal value: that is the decoration.
                PyRef decoration = PyRef::borrow(item.get());
                const TypeId type_id = getTypeId(item.get());
                // The decoration is swapped only when the tag was found, so an enum value unknown
                // to this index keeps the very object the caller passed.
                if (found && (type_id == TypeId::VLN_ENUM_VALUE || type_id == TypeId::VLN_ENUM_VALUE_REPR)) {
                    if (const auto own = ownEnumValue(index, item.get(), false)) {
                        decoration = PyRef(EnumValueObject_new(*own));
                        if (!decoration) {
                            return {};
                        }
                    }
                }
                // release() hands the builder the single reference held by decoration, matching
                // the Py_NewRef on the field-pair path below.
                builder.add(std::move(found), decoration.release());
                break;
            }
            default:
                // Any item that is not a string-like tag must be a field pair, resolved through
                // the long-tag index; anything else stops the whole split with InputException.
                if (isFieldPair(item.get())) {
                    const LongTagKey key = getLongTag(index, item.get());
                    builder.add(index.getLongIndex().makeIterator(key, -1), Py_NewRef(item.get()));
                    break;
                }
                THROWF(InputException) << "Unable to convert to tag: " << Py_TYPE(item.get())->tp_name;
            }
        }
        if (PyErr_Occurred()) {
            return {};
        }
        auto [split, observer] = builder.release(-1);
        std::unique_ptr<FT_Iterator> result;
        // The two factory types differ only in their template flag, so the run-time exclusive
        // value has to pick one by branching.
        if (exclusive) {
            FT_ANDIteratorFactory<true> factory;
            factory.add(std::move(split));
            factory.add(std::move(query));
            result = factory.release(-1);
        } else {
            FT_ANDIteratorFactory<false> factory;
            factory.add(std::move(split));
            factory.add(std::move(query));
            result = factory.release(-1);
        }
        return {std::move(result), std::move(observer)};
    }

    // Validates the query and tags, freezes the tags into a tuple, builds the split once for the
    // returned iterable and stores the same closure as that iterable's rebuild function.
    PyObject *trySplitBy(PyObject *tags, PyObject *query, bool exclusive)
    {
        // The type check is an identity test, so only exact ObjectIterable instances pass and
        // subclasses are refused.
        if (!query || Py_TYPE(query) != &ObjectIterableType) {
            THROWF(InputException) << "Invalid argument type";
        }
        const std::shared_ptr<ObjectIterable> source = extractObjectIterable(query);
        // The check runs before PySequence_Tuple so a bad argument fails before any iterable is
        // consumed.
        if (PyUnicode_Check(tags) || !Py_TYPE(tags)->tp_iter) {
            THROWF(InputException) << "Invalid argument type: " << Py_TYPE(tags)->tp_name << " (iterable expected)";
        }
        // The split is built again whenever the posting lists under it change:
        // the tags are read once, into a tuple, so that a one-shot iterable
        // gives the same split every time.
        PyRef split_tags(PySequence_Tuple(tags));
        if (!split_tags) {
            return nullptr;
        }
        // source and split_tags are captured by value, so the source iterable and the tag tuple
        // live as long as the rebuild function does.
        auto build = [source, split_tags, exclusive](object_model::TagIndex &index,
                                                     object_model::QueryObservers *observers) {
            index.flush();
            // The source query's observers are collected locally and handed on only when observers
            // is non-null; a rebuild passed null discards them together with the split observer.
            object_model::QueryObservers inner;
            std::unique_ptr<FT_Iterator> begun = source->beginFTQuery(inner, -1);
            auto [split, observer] = splitBy(index, split_tags.get(), std::move(begun), exclusive);
            // A refusal of the Python side (a tag that cannot be read).
            throwIfPythonError("Unable to split the query");
            if (observers) {
                for (auto &item : inner) {
                    observers->push_back(std::move(item));
                }
                observers->push_back(std::move(observer));
            }
            return std::move(split);
        };
        swine_ptr<Fixture> fixture = source->getFixture();
        // The TagIndex comes from the source query's own fixture, so the tags are looked up in the
        // prefix the query runs on.
        auto &index = fixture->getResources().select<object_model::TagIndex>();
        object_model::QueryObservers observers;
        std::unique_ptr<FT_Iterator> split = build(index, &observers);
        // The new iterable is copied from the source and takes over the split iterator and every
        // observer collected by build.
        auto result = std::make_shared<ObjectIterable>(*source, std::move(split), std::move(observers));
        auto description = std::make_shared<object_model::QuerySource>();
        description->m_rebuild = std::move(build);
        result->setQuerySource(std::move(description));
        return ObjectIterable_new(std::move(result));
    }

    // Begins the source query once in its own fixture, then opens, for each snapshot in order,
    // that snapshot's read-only fixture with the same UUID. SplitIterable receives the query, the
    // fixtures and the source's type, language type, observers and filters.
    PyObject *trySplitBySnapshots(PyObject *query, const std::vector<std::shared_ptr<Snapshot>> &snapshots)
    {
        const std::shared_ptr<ObjectIterable> &source = extractObjectIterable(query);
        swine_ptr<Fixture> fixture = source->getFixture();
        object_model::QueryObservers observers;
        std::unique_ptr<FT_Iterator> begun = source->beginFTQuery(observers, -1);
        std::vector<swine_ptr<Fixture>> fixtures;
        for (const auto &snapshot : snapshots) {
            fixtures.push_back(snapshot->getFixture(fixture->getUUID(), AccessType::read_only));
        }
        return ObjectIterable_new(std::make_shared<object_model::SplitIterable>(
            fixture, fixtures, std::move(begun), source->getType(), source->getLangType(), std::move(observers),
            source->getFilters()));
    }

    PyObject *PyAPI_splitBy(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"tags", "query", "exclusive", nullptr};
        PyObject *tags = nullptr, *query = nullptr;
        // exclusive defaults to true; the "p" format accepts any object and stores its truth
        // value.
        int exclusive = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char **>(keywords), &tags, &query,
                                         &exclusive)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * { return trySplitBy(tags, query, exclusive != 0); });
    }

    PyObject *PyAPI_splitBySnapshots(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // args[0] is the query, and at least two snapshots must follow it.
        if (nargs < 3) {
            PyErr_SetString(PyExc_TypeError, "splitBySnapshots requires at least 3 arguments");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            if (Py_TYPE(args[0]) != &ObjectIterableType) {
                THROWF(InputException) << "Invalid argument type";
            }
            std::vector<std::shared_ptr<Snapshot>> snapshots;
            // Every argument after the query must be a Snapshot; the first one that is not ends
            // the call with a TypeError raised directly.
            for (Py_ssize_t i = 1; i < nargs; ++i) {
                if (!SnapshotObject_Check(args[i])) {
                    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                    return nullptr;
                }
                snapshots.push_back(reinterpret_cast<SnapshotObject *>(args[i])->ext());
            }
            return trySplitBySnapshots(args[0], snapshots);
        });
    }

}
