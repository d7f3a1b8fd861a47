/*
 * Builds query results from an Index. selectFromIndex wraps the index's range factory in a new
 * ObjectIterable, or makes an empty one when the range yields no factory. sortByIndex reorders
 * another ObjectIterable's objects by the index's keys. Both refresh the fixture before reading. A
 * sorted result also carries a resort closure, so it can be rebuilt over the data as it is later.
 * Results reach Python through ObjectIterable_new as new references.
 */
#include "bindings/python/IndexQueries.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/Fixture.hpp"

#include <memory>
#include <utility>

namespace vln::python
{

    using object_model::ObjectIterable;

    PyObject *selectFromIndex(object_model::Index &index, PyObject *low, PyObject *high, bool null_first)
    {
        // The fixture is held here and handed to the result, and it is refreshed before the range
        // is taken.
        swine_ptr<Fixture> fixture = index.getFixture();
        fixture->tryRefreshOnAccess();
        std::unique_ptr<IteratorFactory> factory = index.range(low, high, null_first);
        std::shared_ptr<ObjectIterable> result;
        if (factory) {
            // ObjectIterable takes the factory as a shared pointer. The two nulls leave the result
            // with no class and no Python type, as the join code's constructor calls show.
            result = std::make_shared<ObjectIterable>(fixture, std::shared_ptr<IteratorFactory>(std::move(factory)),
                                                      nullptr, nullptr);
        } else {
            // Nothing in range: the empty result.
            result = std::make_shared<ObjectIterable>(fixture, std::unique_ptr<FT_Iterator>(), nullptr, nullptr);
        }
        return ObjectIterable_new(std::move(result));
    }

    PyObject *sortByIndex(PyObject *owner, object_model::Index &index, PyObject *source, bool ascending,
                          bool null_first)
    {
        // The type is checked before the API lock is taken, so a wrong argument costs only a
        // TypeError.
        if (!PyObject_TypeCheck(source, &ObjectIterableType)) {
            PyErr_SetString(PyExc_TypeError, "sort() takes ObjectIterable as an argument");
            return nullptr;
        }
        const std::shared_ptr<ObjectIterable> &iterable = extractObjectIterable(source);
        index.getFixture()->tryRefreshOnAccess();
        // Python's null_first names where None keys go whatever the direction;
        // the sort iterator's flag puts them first when it equals the ascending
        // flag, so descending sorts take it negated.
        null_first = (ascending == null_first);
        std::shared_ptr<ObjectIterable> result;
        // How to sort again over the data as it is then (the source begun afresh).
        auto resort = [holder = PyRef::borrow(owner), index = &index, iterable, ascending,
                       null_first]() -> std::unique_ptr<SortedIterator> {
            if (iterable->hasSortedQuery()) {
                return index->sort(iterable->beginSorted(), ascending, null_first);
            }
            std::unique_ptr<FT_Iterator> query = iterable->beginFTQuery(-1);
            // A null query means the source is empty at that moment, so the resort gives null
            // rather than a sorted iterator.
            return query ? index->sort(std::move(query), ascending, null_first) : nullptr;
        };
        if (iterable->hasSortedQuery()) {
            // Sorted again: the earlier order breaks ties.
            std::unique_ptr<SortedIterator> sorted = index.sort(iterable->beginSorted(), ascending, null_first);
            result = std::make_shared<ObjectIterable>(*iterable, std::move(sorted), object_model::QueryObservers{});
            result->setSortedSource(std::move(resort));
        } else {
            object_model::QueryObservers observers;
            // The observers filled while the query is begun move into the result, unlike the
            // sorted-source branch, which starts with none.
            std::unique_ptr<FT_Iterator> query = iterable->beginFTQuery(observers);
            if (query) {
                std::unique_ptr<SortedIterator> sorted = index.sort(std::move(query), ascending, null_first);
                result = std::make_shared<ObjectIterable>(*iterable, std::move(sorted), std::move(observers));
                result->setSortedSource(std::move(resort));
            } else {
                // An empty source sorts to the empty result.
                result = std::make_shared<ObjectIterable>(*iterable, std::unique_ptr<FT_Iterator>(),
                                                          object_model::QueryObservers{});
            }
        }
        return ObjectIterable_new(std::move(result));
    }

}
