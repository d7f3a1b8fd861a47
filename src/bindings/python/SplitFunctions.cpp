// The module functions that split query results: `split_by` (each object with
// the split tag through which it was found) and `_split_by_snapshots` (each
// object as seen in several snapshots).
#include "bindings/python/SplitFunctions.hpp"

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

    std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<object_model::QueryObserver>>
    splitBy(object_model::TagIndex &index, PyObject *tags, std::unique_ptr<FT_Iterator> query, bool exclusive)
    {
        if (PyUnicode_Check(tags) || !Py_TYPE(tags)->tp_iter) {
            THROWF(InputException) << "Invalid argument type: " << Py_TYPE(tags)->tp_name << " (iterable expected)";
        }
        object_model::OR_QueryObserverBuilder builder(exclusive);
        PyRef iterator(PyObject_GetIter(tags));
        if (!iterator) {
            return {};
        }
        while (PyRef item{PyIter_Next(iterator.get())}) {
            switch (getTypeId(item.get())) {
            case TypeId::STRING:
            case TypeId::MEMO_OBJECT:
            case TypeId::VLN_ENUM_VALUE:
            case TypeId::VLN_FIELD_DEF:
            case TypeId::VLN_ENUM_VALUE_REPR: {
                std::unique_ptr<FT_Iterator> found;
                if (const auto key = getShortTag(index, item.get())) {
                    found = index.getShortIndex().makeIterator(*key, -1);
                }
                builder.add(std::move(found), Py_NewRef(item.get()));
                break;
            }
            default:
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

    PyObject *trySplitBy(PyObject *tags, PyObject *query, bool exclusive)
    {
        if (!query || Py_TYPE(query) != &ObjectIterableType) {
            THROWF(InputException) << "Invalid argument type";
        }
        const std::shared_ptr<ObjectIterable> &source = extractObjectIterable(query);
        // Reached before the query begins: a query of a closed prefix reads nothing.
        swine_ptr<Fixture> fixture = source->getFixture();
        object_model::QueryObservers observers;
        std::unique_ptr<FT_Iterator> begun = source->beginFTQuery(observers, -1);
        auto &index = fixture->getResources().select<object_model::TagIndex>();
        auto [split, observer] = splitBy(index, tags, std::move(begun), exclusive);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        observers.push_back(std::move(observer));
        return ObjectIterable_new(std::make_shared<ObjectIterable>(*source, std::move(split), std::move(observers)));
    }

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
        int exclusive = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char **>(keywords), &tags, &query,
                                         &exclusive)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * { return trySplitBy(tags, query, exclusive != 0); });
    }

    PyObject *PyAPI_splitBySnapshots(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs < 3) {
            PyErr_SetString(PyExc_TypeError, "splitBySnapshots requires at least 3 arguments");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            if (Py_TYPE(args[0]) != &ObjectIterableType) {
                THROWF(InputException) << "Invalid argument type";
            }
            std::vector<std::shared_ptr<Snapshot>> snapshots;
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
