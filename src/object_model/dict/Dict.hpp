// Dict: the persistent dict. Key/value pairs (18-byte o_pair_item: the key's
// stored member, then the value's) grouped by the caller's 64-bit persistent
// hash of the key; inside a bucket two keys are the same key when Python `==`
// says so. Layout and shared behaviour: set/HashCollection.hpp.
//
// Contract:
// - The key and the value of every pair each own what they reference; a pair
//   replaced, popped or cleared releases both, and the dict's drop releases all.
// - Setting a present key replaces the pair: the stored key too becomes the
//   member made from the key given now. A null value removes the key.
// - A copy builds its own buckets from the loaded keys and values, so it
//   shares no storage and no reference with its source.
// - Python `==` may run any code, which may change this very dict: the search
//   compares a copy of the bucket's pairs and starts over when the dict
//   changed meanwhile. A failing comparison leaves the dict as it was.
// - Iterators as the set's, those of the views (makeIterator) too: the dict
//   restores them after its changes and marks them when it is detached.
#pragma once

#include "object_model/dict/DictIterator.hpp"
#include "object_model/set/HashCollection.hpp"

namespace vln::object_model
{

    class Dict : public HashCollection<Dict, o_pair_item, DictIterator>
    {
    public:
        static constexpr const char *KIND = "Dict";

        // A new empty dict in the fixture.
        Dict(const swine_ptr<Fixture> &fixture, AccessFlags access = {});
        // The dict stored at the address.
        Dict(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access = {});
        // A new dict in the fixture holding copies of `other`'s pairs.
        Dict(const swine_ptr<Fixture> &fixture, const Dict &other, AccessFlags access = {});
        Dict(const Dict &) = delete;
        Dict &operator=(const Dict &) = delete;
        ~Dict();

        // The value of the key (new reference), or null when absent.
        PyObject *getItem(std::uint64_t hash, PyObject *key) const;
        // Sets the key's value; a null value removes the key.
        void setItem(std::uint64_t hash, PyObject *key, PyObject *value);
        bool has(std::uint64_t hash, PyObject *key) const;
        // Removes the key and returns its value (new reference); null when absent.
        PyObject *pop(std::uint64_t hash, PyObject *key);
        void clear();

        // A keys iterator, restored by the dict after its changes.
        std::shared_ptr<DictIterator> getIterator(PyObject *wrapper);
        // An iterator of a view (kind 0 items, 1 values, 2 keys), restored as the keys iterator.
        std::shared_ptr<DictIterator> makeIterator(PyObject *owner, std::int32_t kind);

        PyObject *load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const;
        static void releaseItem(const swine_ptr<Fixture> &fixture, const o_pair_item &pair);

    private:
        struct Match
        {
            Bucket bucket;
            o_pair_item pair;
        };
        std::optional<Match> findKey(const swine_ptr<Fixture> &fixture, std::uint64_t hash, PyObject *key) const;
        void eraseMatch(const Match &match);
        AccessFlags locality() const;
    };

    // Adds the dict rows to the member tables and the dict operations to the
    // garbage list's table (once).
    void registerDictType();

}
