// ObjectIterable: a query result. It holds no list of objects, only how to run
// the query again: a tag query tree, a sorted iterator or a range-iterator
// factory, plus the prefix (weakly), the type of what it yields, Python filters,
// a slice and the observers of split decorations. ObjectIterator: one pass over
// a query result, unloading every key as a Python object.
//
// Contract:
// - A result never changes after construction; slicing and filtering make new
//   results. Each iter() begins the query afresh.
// - A result made by a tag query keeps the query's description (QuerySource).
//   Posting lists are rewritten in place by flushes, and a reader moves to
//   lists another process wrote when it refreshes; whenever either happened
//   since the tree was built (QueryGeneration), the tree is built again before
//   it is begun, and a running ObjectIterator that sees it begins its query
//   again and goes on with the first key below the last one it passed (keys
//   descend), keeping its slice position and rebinding its observers.
// - The fixture is held weakly: every operation that needs it fails with
//   InputException "ObjectIterator is no longer accessible (prefix or snapshot
//   closed)" once it is gone.
// - Holds Python references (filters, context, the lang type, the query source):
//   create, copy and destroy it with the interpreter lock held.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/tags/Slice.hpp"
#include "object_model/tags/TagIndex.hpp"

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vln
{
    class Fixture;
    class SortedIterator;
    class IteratorFactory;
}

namespace vln::object_model
{
    class Class;
    class ClassFactory;
    class ObjectIterator;

    // Names, for the key a query iterator stands on, the decoration that comes
    // with it (the split tag through which an object was found).
    class QueryObserver
    {
    public:
        virtual ~QueryObserver() = default;
        // Borrowed; null when there is none for the current key.
        virtual PyObject *getDecoration() = 0;
        // A copy bound to the node with the same iterator id in another tree.
        virtual std::unique_ptr<QueryObserver> rebind(FT_IteratorBase &tree) const = 0;
        // Whether the observed node can give one key several times, once per
        // decoration.
        virtual bool repeatsKeys() const { return false; }
    };

    using ObjectFilter = std::function<bool(PyObject *)>;

    // How a tag query was asked, so that it can be built again over the index as
    // it is now.
    struct QuerySource
    {
        std::vector<TagQuery> m_components;
        std::optional<std::uint64_t> m_type_tag;
        bool m_no_result = false;
        // When set, builds the tree in place of a find over the components (a
        // query that is not a plain find, such as a split); flushes first and
        // appends the observers of the new tree.
        std::function<std::unique_ptr<FT_Iterator>(TagIndex &, QueryObservers *)> m_rebuild;

        std::unique_ptr<FT_Iterator> build(TagIndex &index, QueryObservers *observers) const;
    };

    // What a tag query tree was built against: the posting lists change with
    // the index's flushes here and, in a reader, with every refresh to a newer
    // state written by another process.
    struct QueryGeneration
    {
        std::uint64_t m_changes = 0;
        std::uint32_t m_state = 0;
        // Changes to the range trees of ordered indexes (range and sort walks).
        std::uint64_t m_index_changes = 0;
        bool operator==(const QueryGeneration &) const = default;
        static QueryGeneration of(Fixture &fixture, const TagIndex &index);
    };

    class ObjectIterable : public serial::Serializable
    {
    public:
        using Filters = std::vector<ObjectFilter>;

        // 1: exactly what is given.
        ObjectIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                       std::unique_ptr<FT_Iterator> ft_query, std::unique_ptr<SortedIterator> sorted_query,
                       std::shared_ptr<IteratorFactory> factory, QueryObservers observers, Filters filters,
                       std::shared_ptr<Class> type, PyTypeObject *lang_type, const SliceDef &slice,
                       std::uint16_t unload_flags);
        // 2: over a query tree (null: the empty result).
        ObjectIterable(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_Iterator> ft_query,
                       std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers = {},
                       Filters filters = {});
        // 3: over a range-iterator factory.
        ObjectIterable(const swine_ptr<Fixture> &fixture, std::shared_ptr<IteratorFactory> factory,
                       std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers = {},
                       Filters filters = {});
        // 4: the source's settings over a new query tree.
        ObjectIterable(const ObjectIterable &source, std::unique_ptr<FT_Iterator> ft_query, QueryObservers observers,
                       const Filters &extra_filters = {});
        // 5: the source's settings over a new sorted query.
        ObjectIterable(const ObjectIterable &source, std::unique_ptr<SortedIterator> sorted_query,
                       QueryObservers observers, const Filters &extra_filters = {});
        // 6: the source sliced (InputException "Cannot slice an already sliced
        // iterable (Operation not supported)" when both slices are set).
        ObjectIterable(const ObjectIterable &source, const SliceDef &slice);
        // 7: the source with more filters.
        ObjectIterable(const ObjectIterable &source, const Filters &extra_filters);
        ~ObjectIterable() override;

        ObjectIterable(const ObjectIterable &) = delete;
        ObjectIterable &operator=(const ObjectIterable &) = delete;

        // A tag query result remembers how to build its tree again (see above).
        void setQuerySource(std::shared_ptr<const QuerySource> source);
        const std::shared_ptr<const QuerySource> &getQuerySource() const { return m_source; }
        // A sorted result remembers how to sort again over the data as it is now:
        // rebuilt when tags or ordered indexes changed since it was built.
        using SortedSource = std::function<std::unique_ptr<SortedIterator>()>;
        void setSortedSource(SortedSource source);

        void serialize(std::vector<std::byte> &out) const override;
        virtual std::shared_ptr<ObjectIterator> iter() const;

        // A fresh walk of the query, descending; null for an empty result. The
        // observers are rebound to the new tree and appended to `observers`.
        std::unique_ptr<FT_Iterator> beginFTQuery(QueryObservers &observers, int direction = -1) const;
        std::unique_ptr<FT_Iterator> beginFTQuery(int direction = -1) const;
        std::unique_ptr<SortedIterator> beginSorted() const;
        // The iterator that defines the order of the results (not owned; a
        // factory's base iterator goes into `holder`).
        const FT_IteratorBase *getBaseIterator(std::unique_ptr<FT_IteratorBase> &holder) const;

        swine_ptr<Fixture> getFixture() const;
        const std::shared_ptr<Class> &getType() const { return m_type; }
        PyTypeObject *getLangType() const { return m_lang_type; }
        ClassFactory *getClassFactory() const { return m_class_factory; }
        const Filters &getFilters() const { return m_filters; }
        const SliceDef &getSlice() const { return m_slice; }
        std::uint16_t getUnloadFlags() const { return m_unload_flags; }
        const QueryObservers &getObservers() const { return m_observers; }
        bool hasFTQuery() const { return m_ft_query != nullptr; }
        bool hasSortedQuery() const { return m_sorted_query != nullptr; }
        bool hasFactory() const { return m_factory != nullptr; }
        const FT_Iterator *getFTQuery() const { return m_ft_query.get(); }
        const SortedIterator *getSortedQuery() const { return m_sorted_query.get(); }
        const std::shared_ptr<IteratorFactory> &getFactory() const { return m_factory; }

        // Holds none of the three query kinds.
        bool isNull() const { return !m_ft_query && !m_sorted_query && !m_factory && !m_source; }
        // Keys of a fresh run through the slice (filters not applied).
        std::uint64_t getSize() const;
        bool isEmpty() const;
        bool isSliced() const { return !m_slice.isDefault(); }
        double compareTo(const ObjectIterable &other) const;
        std::vector<std::byte> getSignature() const;
        // Keeps a Python object alive as long as this result (new reference taken).
        void attachContext(PyObject *context);

    protected:
        swine_ptr<Fixture> lockFixture() const;
        // A fresh key iterator for counting and probing (not rebound).
        std::unique_ptr<FT_IteratorBase> beginKeys() const;

        weak_swine_ptr<Fixture> m_fixture;
        ClassFactory *m_class_factory = nullptr;
        // Rebuilt when stale (see the contract), hence mutable.
        mutable std::unique_ptr<FT_Iterator> m_ft_query;
        mutable std::unique_ptr<SortedIterator> m_sorted_query;
        std::shared_ptr<IteratorFactory> m_factory;
        // Point into m_ft_query: replaced with it.
        mutable QueryObservers m_observers;
        Filters m_filters;
        std::shared_ptr<Class> m_type;
        PyTypeObject *m_lang_type = nullptr;
        bool m_lang_type_owned = false;
        SliceDef m_slice;
        PyObject *m_context = nullptr;
        std::uint16_t m_unload_flags = 0;
        std::shared_ptr<const QuerySource> m_source;
        SortedSource m_sorted_source;
        mutable QueryGeneration m_built_generation;

        void setLangType(PyTypeObject *type);
        void takeFixture(const swine_ptr<Fixture> &fixture);
        // Builds the tree again when the index changed since it was built.
        void refreshQuery(Fixture &fixture) const;
        void refreshSorted() const;
        // Copies the settings shared by constructors 4 to 7.
        void copySettings(const ObjectIterable &source);
        void beginFrom(const ObjectIterable &source);
    };

    class ObjectIterator : public ObjectIterable
    {
    public:
        explicit ObjectIterator(const ObjectIterable &source, const Filters &extra_filters = {});
        // Over a query tree with the given slice (null tree: nothing to yield).
        ObjectIterator(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_Iterator> ft_query,
                       std::shared_ptr<Class> type, PyTypeObject *lang_type, QueryObservers observers,
                       Filters filters, const SliceDef &slice);
        ~ObjectIterator() override;

        // The next object passing the filters (new reference), null at the end.
        virtual PyObject *next();
        // The Python object stored at the prefix address (new reference).
        virtual PyObject *unload(std::uint64_t unique_address);
        // Passes over up to n keys without unloading; how many were passed.
        std::uint64_t skip(std::uint64_t n);
        // Borrowed decorations of the key returned last, one per observer.
        const std::vector<PyObject *> &getDecorations() const { return m_decorations; }
        bool hasObservers() const { return !m_iter_observers.empty(); }

    protected:
        FT_IteratorBase *m_base = nullptr;
        QueryObservers m_iter_observers;
        std::vector<PyObject *> m_decorations;
        Slice m_walk;
        QueryGeneration m_begun_generation;
        // Addresses a sorted walk took under its last key.
        std::vector<UniqueAddress> m_taken_under_key;
        SortedIterator::Position m_taken_key;
        bool m_has_taken_key = false;
        // Every address a sorted walk took.
        std::unordered_set<std::uint64_t> m_sorted_taken;
        // The decorations given with the last key taken, when there are observers.
        std::vector<std::vector<PyObject *>> m_taken_decorations;
        std::uint64_t m_taken_key_value = 0;
        bool m_has_taken_key_value = false;
        // Set once the walk ended: it stays ended.
        bool m_finished = false;

        void initWalk();
        void restartSorted();
        void noteSortedStep();
        // Begins the query again past the last key passed when the index was
        // rewritten under the walk.
        void restartIfStale();
        bool takeKey(UniqueAddress &key);
    };

    // Calls back, for every position i of `indices`, with i and the object at
    // that index of the result (indices after the slice; filters apply to the
    // object taken, not to the keys passed over). IndexException "Index <n> out
    // of range" past the end.
    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, PyObject *)> &callback);

}
