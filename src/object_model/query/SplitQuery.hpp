// The machinery of split query results.
//
// OR_QueryObserver: watches the OR node of a split query and names, for the key
// the node stands on, the split tag (a Python object) of the child that leads
// it: the decoration that comes with each object of a split_by result.
// OR_QueryObserverBuilder collects the split tags' iterators while the query is
// built.
//
// SplitIterable / SplitIterator: one query, run in its own prefix, that yields
// for every object a tuple of the object as seen in each of several snapshots.
// They hold the snapshots' fixtures weakly: once one is closed, beginning or
// continuing a walk fails with "ObjectIterator is no longer accessible (prefix
// or snapshot closed)".
//
// Contract:
// - Decoration maps hold strong Python references; copies are independent.
// - A leading child without a decoration is a broken invariant
//   (InternalException "Split query decoration not found").
// - Interpreter lock and API lock held throughout.
#pragma once

#include <Python.h>

#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "object_model/tags/ObjectIterable.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln::object_model
{

    class ClassFactory;

    // Iterator id -> owned reference to the Python object naming the split tag.
    class DecorationMap
    {
    public:
        DecorationMap() = default;
        DecorationMap(const DecorationMap &other);
        DecorationMap &operator=(const DecorationMap &) = delete;
        DecorationMap(DecorationMap &&other) noexcept : m_items(std::move(other.m_items)) {}
        ~DecorationMap();

        // Takes over the reference; an earlier entry of the id is released.
        void set(std::uint64_t id, PyObject *object);
        // Borrowed; null when missing.
        PyObject *get(std::uint64_t id) const;

    private:
        std::unordered_map<std::uint64_t, PyObject *> m_items;
    };

    class OR_QueryObserver : public QueryObserver
    {
    public:
        OR_QueryObserver(FT_JoinORXIterator *observed, DecorationMap decorations)
            : m_observed(observed), m_decorations(std::move(decorations))
        {
        }

        PyObject *getDecoration() override;
        std::unique_ptr<QueryObserver> rebind(FT_IteratorBase &tree) const override;
        // A plain OR gives an object once per split tag it carries.
        bool repeatsKeys() const override { return m_observed && !m_observed->isORX(); }

    private:
        FT_JoinORXIterator *m_observed;
        DecorationMap m_decorations;
    };

    class OR_QueryObserverBuilder
    {
    public:
        explicit OR_QueryObserverBuilder(bool exclusive) : m_factory(exclusive) {}

        // Null iterators add nothing; the reference to `decoration` is consumed.
        void add(std::unique_ptr<FT_Iterator> iterator, PyObject *decoration);
        // The OR (ORX when exclusive) node over every child, null without any,
        // and its observer.
        std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<QueryObserver>> release(int direction);

    private:
        FT_OR_ORXIteratorFactory m_factory;
        DecorationMap m_decorations;
    };

    class SplitIterable : public ObjectIterable
    {
    public:
        SplitIterable(const swine_ptr<Fixture> &fixture, const std::vector<swine_ptr<Fixture>> &snapshots,
                      std::unique_ptr<FT_Iterator> ft_query, std::shared_ptr<Class> type, PyTypeObject *lang_type,
                      QueryObservers observers, Filters filters);

        std::shared_ptr<ObjectIterator> iter() const override;
        const std::vector<weak_swine_ptr<Fixture>> &getSnapshotFixtures() const { return m_snapshots; }

    private:
        std::vector<weak_swine_ptr<Fixture>> m_snapshots;
    };

    class SplitIterator : public ObjectIterator
    {
    public:
        explicit SplitIterator(const SplitIterable &source);
        ~SplitIterator() override;

        // A tuple of the object as stored in each snapshot (new reference).
        PyObject *unload(std::uint64_t unique_address) override;

    private:
        std::vector<weak_swine_ptr<Fixture>> m_snapshots;
        std::vector<PyObject *> m_objects;

        swine_ptr<Fixture> lockSnapshot(std::size_t i) const;
    };

}
