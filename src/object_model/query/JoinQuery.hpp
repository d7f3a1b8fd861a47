// Joins of query results through shared tag objects.
//
// TagProduct: for every tag object of the `on` query, in its order, every
// combination of the objects of each joined query that carry that tag; the
// first joined query varies fastest. Only the lists of the current tag are
// held: moving to a tag joins each object query once with that tag's objects.
//
// JoinIterable / JoinIterator: the result of `join` and one pass over it, each
// step a tuple of one object per joined query.
//
// Contract:
// - The fixture is held weakly: a closed prefix or snapshot fails with
//   InputException "JoinIterator is no longer accessible (prefix or snapshot
//   closed)"; the tag function fails with InternalException "Fixture closed
//   while iteration" (raised when the product moves to a tag).
// - Each iter() begins a fresh copy of the product.
// - Holds Python references (types, context): create and destroy them with the
//   interpreter lock held.
#pragma once

#include <Python.h>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/Fixture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vln::object_model
{

    class Class;
    class ClassFactory;
    class JoinIterator;

    class TagProduct
    {
    public:
        // The objects that carry a tag object (its UniqueAddress), or null.
        using TagFunction = std::function<std::unique_ptr<FT_Iterator>(std::uint64_t tag, int direction)>;

        // Fails when the queried prefix is gone ("Fixture closed while iteration").
        using Guard = std::function<void()>;
        // A fresh descending walk of a joined query or of the `on` query over the
        // data as it is now (an empty function: no query).
        using Source = std::function<std::unique_ptr<FT_Iterator>()>;
        // What the data was when the queries were begun; when it moved, the
        // posting lists under them may have been rewritten.
        using Stamp = std::function<QueryGeneration()>;

        TagProduct(TagFunction tag_function, Guard guard, std::vector<Source> object_sources, Source tag_source,
                   Stamp stamp);

        std::unique_ptr<TagProduct> begin() const;
        bool isEnd() const { return !m_cursor; }
        // The current combination (when keys is given), then the next one; false
        // (nothing written) at the end. When the data changed since the walk was
        // begun, the walk begins again and goes on past the last combination it
        // gave: the current tag's lists are read again and the combinations up
        // to that one (in odometer order) are passed over.
        bool next(std::vector<std::uint64_t> *keys);
        std::size_t width() const { return m_object_sources.size(); }

    private:
        struct Cursor
        {
            std::vector<std::uint64_t> m_keys;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> m_ranges;
            std::vector<std::uint64_t> m_positions;
            bool m_end = true;
        };

        TagFunction m_tag_function;
        Guard m_guard;
        std::vector<Source> m_object_sources;
        Source m_tag_source;
        Stamp m_stamp;
        QueryGeneration m_begun;
        std::unique_ptr<FT_Iterator> m_tag_query;
        std::uint64_t m_current_tag = 0;
        bool m_started = false;
        std::unique_ptr<Cursor> m_cursor;
        // The combination given last under the current tag, if any.
        std::vector<std::uint64_t> m_last;
        bool m_has_last = false;

        // Moves to the first tag, from the tag query's position, with a full product.
        void advance();
        // The lists of the tag (null when one of them is empty).
        std::unique_ptr<Cursor> buildCursor(std::uint64_t tag);
        // Begins the tag query again and stands on the current tag or the first below it.
        void resync();
        // After a change of the data: the same walk over the data as it is now.
        void restart();
        // Positions the cursor on the first combination after m_last; false when none.
        bool seekPastLast(Cursor &cursor) const;
    };

    class JoinIterable
    {
    public:
        JoinIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                     std::unique_ptr<TagProduct> product, std::vector<std::shared_ptr<Class>> types,
                     std::vector<PyTypeObject *> lang_types);
        virtual ~JoinIterable();
        JoinIterable(const JoinIterable &) = delete;
        JoinIterable &operator=(const JoinIterable &) = delete;

        virtual std::shared_ptr<JoinIterator> iter() const;

        swine_ptr<Fixture> getFixture() const;
        std::uint64_t getSize() const;
        bool isEmpty() const;
        void attachContext(PyObject *context);

    protected:
        weak_swine_ptr<Fixture> m_fixture;
        ClassFactory *m_class_factory = nullptr;
        std::unique_ptr<TagProduct> m_product;
        std::vector<std::shared_ptr<Class>> m_types;
        std::vector<PyTypeObject *> m_lang_types;
        PyObject *m_context = nullptr;
    };

    class JoinIterator : public JoinIterable
    {
    public:
        JoinIterator(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                     std::unique_ptr<TagProduct> running, std::vector<std::shared_ptr<Class>> types,
                     std::vector<PyTypeObject *> lang_types);

        // The next tuple (new reference), null at the end.
        virtual PyObject *next();
        virtual PyObject *unload(const std::vector<std::uint64_t> &keys);
    };

}
