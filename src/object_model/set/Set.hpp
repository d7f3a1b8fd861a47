// Set: the persistent set. Elements are stored members (9-byte o_typed_item)
// grouped by a 64-bit persistent hash that the caller computes from the Python
// value; inside a bucket two elements are the same element when Python `==`
// says so. Layout and shared behaviour: HashCollection.hpp.
//
// Contract:
// - Every element owns what it references (one counted reference for the
//   counted classes); removing it or dropping the set releases it.
// - Adding an element equal to one present changes nothing (not even the
//   iterators). pop takes the first element of the smallest hash; null when
//   the set is empty.
// - Python `==` may run any code, which may change this very set: the search
//   compares a copy of the bucket's items and starts over when the set changed
//   meanwhile. A failing comparison ("Comparison failed") leaves the set as it was.
// - Iteration follows ascending hash, and the bucket order inside a bucket; a
//   live iterator goes on after changes from the first hash not below its
//   own and, in that bucket, the first element not below the one it was about
//   to return.
#pragma once

#include "object_model/set/HashCollection.hpp"

namespace vln::object_model
{

    class Set;

    class SetIterator final : public HashIterator<Set, o_typed_item>
    {
    public:
        using HashIterator::HashIterator;

        // The next element as a new reference; the caller checks isEnd first.
        PyObject *next() override;
    };

    class Set : public HashCollection<Set, o_typed_item, SetIterator>
    {
    public:
        static constexpr const char *KIND = "Set";

        // A new empty set in the fixture.
        Set(const swine_ptr<Fixture> &fixture, AccessFlags access = {});
        // The set stored at the address.
        Set(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access = {});
        Set(const Set &) = delete;
        Set &operator=(const Set &) = delete;
        ~Set();

        // Adds the value unless an equal element is present; true when added.
        bool insert(std::uint64_t hash, PyObject *value);
        // insert after marking the fixture updated.
        bool append(std::uint64_t hash, PyObject *value);
        // Adds every element of `other` (which may live in another prefix).
        void insertAll(const Set &other);
        bool has(std::uint64_t hash, PyObject *value) const;
        bool remove(std::uint64_t hash, PyObject *value);
        // The removed element (new reference), or null on an empty set.
        PyObject *pop();
        void clear();

        std::shared_ptr<SetIterator> getIterator(PyObject *wrapper);

        // Loads an element as a Python object (new reference).
        PyObject *load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const;
        static void releaseItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item);

    private:
        struct Match
        {
            Bucket bucket;
            o_typed_item item;
        };
        // The element equal to the value, with its bucket; none when absent.
        std::optional<Match> findEqual(const swine_ptr<Fixture> &fixture, std::uint64_t hash, PyObject *value) const;
        // Removes a found element from its bucket and the count (no release).
        void eraseMatch(const Match &match);
    };

    // Adds the set rows to the member tables and the set operations to the
    // garbage list's table (once).
    void registerSetType();

}
