/*
 * Implements the persistent dict on HashCollection: pairs of stored members sit in buckets chosen
 * by the caller's hash, and keys inside a bucket are matched by Python comparison. findKey is the
 * one search behind getItem, has, setItem and pop. Writes first build the new members, then change
 * the bucket, then call changed(), and release the replaced or removed pair's references only
 * after that, so a failure before that point leaves the old pair and the count as they were. The
 * dict's member converter, collection row and GC0 operations are also registered here, once.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/dict/Dict.hpp"

#include "core/python/PyToolkit.hpp"
#include "core/python/TypeId.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/set/HashCollection_impl.hpp"
#include "workspace/GC0.hpp"

namespace vln::object_model
{

    namespace
    {
        // A Python dict as a member: a new dict in the owner's prefix holding
        // its pairs, with the member's reference.
        std::uint64_t convertPyDict(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                    AccessFlags access)
        {
            const NestingGuard level("dict");
            Dict dict(owner, access);
            // A list of the pairs: hashing and comparing keys may run code that
            // changes the Python dict.
            PyObject *items = PyDict_Items(value);
            if (!items) {
                throwPythonError();
            }
            try {
                // Each key's bucket hash comes from persistentHash in the owner's fixture.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
                    PyObject *pair = PyList_GET_ITEM(items, i);
                    PyObject *key = PyTuple_GET_ITEM(pair, 0);
                    dict.setItem(persistentHash(owner, key), key, PyTuple_GET_ITEM(pair, 1));
                }
            } catch (...) {
                // The items list is released on both the failing path and the normal path.
                Py_DECREF(items);
                throw;
            }
            Py_DECREF(items);
            // Taken before returning: the caller keeps only the address as the member's value.
            dict.incRef(false);
            return dict.getAddress();
        }

        void registerDictOps()
        {
            // The function-local static runs the registration on the first call only, however many
            // constructors call registerDictOps.
            static const bool registered = [] {
                // The row itself is the initializer's table's, in its place.
                registerTypeOps();
                registerMemberConverter(TypeId::DICT, convertPyDict);
                registerCollectionMember<Dict, StorageClass::VLN_DICT>(TypeId::VLN_DICT);
                return true;
            }();
            (void)registered;
        }
    }

    void registerDictType() { registerDictOps(); }

    GC0_TypeOps dictTypeOps() { return collectionGC0Ops<Dict, StorageClass::VLN_DICT>(); }

    template class CollectionBase<Dict>;
    template class HashCollection<Dict, o_pair_item, DictIterator>;

    Dict::Dict(const swine_ptr<Fixture> &fixture, AccessFlags access) : HashCollection(fixture, access)
    {
        // Called from each constructor; after the first time the static flag makes it do nothing.
        registerDictOps();
        registerGC0(*fixture);
    }

    Dict::Dict(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access)
        : HashCollection(fixture, address, access)
    {
        registerDictOps();
        registerGC0(*fixture, false);
    }

    Dict::Dict(const swine_ptr<Fixture> &fixture, const Dict &other, AccessFlags access) : Dict(fixture, access)
    {
        // Every pair loaded and inserted again: the copy's buckets and member
        // references are its own.
        swine_ptr<Fixture> source = other.getFixture();
        // All buckets are listed before any insertion, so the walk over other's index has ended
        // before setItem runs any comparison code.
        std::vector<Bucket> buckets;
        for (auto it = other.begin(); !it.isEnd(); ++it) {
            buckets.push_back(*it);
        }
        for (const Bucket &bucket : buckets) {
            for (const o_pair_item &pair : other.itemsOf(bucket)) {
                // The stored bucket hash is reused, so the key is not hashed again.
                PyObject *key = other.load(source, pair.m_first);
                PyObject *value = nullptr;
                try {
                    value = other.load(source, pair.m_second);
                    setItem(bucket.m_hash, key, value);
                } catch (...) {
                    // value is still null when its own load threw, hence the X form; the key is
                    // always loaded at this point.
                    Py_XDECREF(value);
                    Py_DECREF(key);
                    throw;
                }
                Py_DECREF(value);
                Py_DECREF(key);
            }
        }
    }

    Dict::~Dict() { leaveGC0Quietly(); }

    AccessFlags Dict::locality() const
    {
        AccessFlags result;
        // Only no_cache carries over to loaded and created members; the dict's other access flags
        // are not passed on.
        result.set(AccessOptions::no_cache, m_access[AccessOptions::no_cache]);
        return result;
    }

    PyObject *Dict::load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, locality());
    }

    void Dict::releaseItem(const swine_ptr<Fixture> &fixture, const o_pair_item &pair)
    {
        unrefMember(fixture, pair.m_first.m_storage_class, pair.m_first.m_value);
        unrefMember(fixture, pair.m_second.m_storage_class, pair.m_second.m_value);
    }

    std::optional<Dict::Match> Dict::findKey(const swine_ptr<Fixture> &fixture, std::uint64_t hash,
                                             PyObject *key) const
    {
        // Restarts from the bucket lookup whenever comparing changed the dict. For example, a key
        // whose __eq__ inserts into this dict moves m_version, so the result from the stale copy
        // is dropped even when a match was found.
        for (;;) {
            const auto bucket = findBucket(hash);
            if (!bucket) {
                return std::nullopt;
            }
            const std::uint64_t version = m_version;
            // A copy: comparing runs Python code, which may change this dict.
            const std::vector<o_pair_item> pairs = itemsOf(*bucket);
            std::optional<o_pair_item> found;
            for (const o_pair_item &pair : pairs) {
                PyObject *loaded = load(fixture, pair.m_first);
                bool equal = false;
                try {
                    equal = python::PyToolkit::compare(loaded, key);
                } catch (...) {
                    Py_DECREF(loaded);
                    throw;
                }
                Py_DECREF(loaded);
                if (equal) {
                    found = pair;
                    break;
                }
            }
            if (m_version != version) {
                continue;
            }
            if (!found) {
                return std::nullopt;
            }
            return Match{*bucket, *found};
        }
    }

    PyObject *Dict::getItem(std::uint64_t hash, PyObject *key) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        const auto match = findKey(fixture, hash, key);
        return match ? load(fixture, match->pair.m_second) : nullptr;
    }

    bool Dict::has(std::uint64_t hash, PyObject *key) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        return findKey(fixture, hash, key).has_value();
    }

    void Dict::eraseMatch(const Match &match)
    {
        Morphing morphing = openBucket(match.bucket);
        // A bucket holding one pair is removed whole. Its index entry is erased, and its storage
        // is destroyed unless its code is itty.
        if (morphing.size() == 1) {
            eraseBucket(match.bucket.m_hash);
            if (match.bucket.m_code != bindex::type::itty) {
                morphing.destroy();
            }
        } else {
            morphing.morphToAndErase(match.pair);
            storeBucket(match.bucket, morphing, true);
        }
        addToCount(-1);
    }

    void Dict::setItem(std::uint64_t hash, PyObject *key, PyObject *value)
    {
        // A null value means deletion through pop; the popped value is dropped at once, and an
        // absent key is not an error.
        if (!value) {
            if (PyObject *old = pop(hash, key)) {
                Py_DECREF(old);
            }
            return;
        }
        swine_ptr<Fixture> fixture = getFixture();
        fixture->onUpdated();
        auto match = findKey(fixture, hash, key);
        // Version taken after the search: creating the key and value members may run Python code,
        // and the check below repeats the search if the dict changed.
        const std::uint64_t version = m_version;
        const o_typed_item key_member = createMember(fixture, key, locality());
        o_pair_item pair;
        try {
            pair = o_pair_item(key_member, createMember(fixture, value, locality()));
        } catch (...) {
            // The value member failed, so the key member already created is unreferenced and
            // nothing stays owned.
            unrefMember(fixture, key_member.m_storage_class, key_member.m_value);
            throw;
        }
        try {
            if (m_version != version) {
                // Building the members changed this dict: search again.
                match = findKey(fixture, hash, key);
            }
            if (match) {
                // One step: a failure keeps the old pair, with its references
                // and the count, as they were.
                Morphing morphing = openBucket(match->bucket);
                morphing.morphToAndReplace(match->pair, pair);
                storeBucket(match->bucket, morphing, true);
            } else if (const auto bucket = findBucket(hash)) {
                Morphing morphing = openBucket(*bucket);
                morphing.morphToAndInsert(pair);
                storeBucket(*bucket, morphing, true);
                addToCount(1);
            } else {
                // No bucket for this hash yet: a new bucket holds just this pair.
                insertBucket(hash, pair);
                addToCount(1);
            }
        } catch (...) {
            // Only the new pair is released; the old pair is still referenced by the bucket.
            releaseItem(fixture, pair);
            throw;
        }
        changed();
        // The replaced pair's references go only once the new pair is stored and changed() has
        // run.
        if (match) {
            releaseItem(fixture, match->pair);
        }
    }

    PyObject *Dict::pop(std::uint64_t hash, PyObject *key)
    {
        swine_ptr<Fixture> fixture = getFixture();
        const auto match = findKey(fixture, hash, key);
        if (!match) {
            return nullptr;
        }
        // The value is loaded before the erase, because the pair's references are released
        // afterwards.
        PyObject *result = load(fixture, match->pair.m_second);
        try {
            eraseMatch(*match);
        } catch (...) {
            Py_DECREF(result);
            throw;
        }
        changed();
        releaseItem(fixture, match->pair);
        return result;
    }

    void Dict::clear()
    {
        swine_ptr<Fixture> fixture = getFixture();
        // The pairs are taken out first, then changed() runs, and only then are their references
        // released.
        const std::vector<o_pair_item> pairs = takeAll();
        changed();
        releaseAll(fixture, pairs);
    }

    std::shared_ptr<DictIterator> Dict::getIterator(PyObject *wrapper)
    {
        // The iterator reads the index where it starts: the prefix must be there.
        swine_ptr<Fixture> fixture = getFixture();
        auto iterator = std::make_shared<DictIterator>(*this, wrapper, locality(), DictIterator::KEYS);
        registerIterator(iterator);
        return iterator;
    }

    std::shared_ptr<DictIterator> Dict::makeIterator(PyObject *owner, std::int32_t kind)
    {
        // Listed like the dict's own: a detach at the end of an atomic section
        // must reach it too.
        swine_ptr<Fixture> fixture = getFixture();
        auto iterator = std::make_shared<DictIterator>(*this, owner, locality(), kind);
        registerIterator(iterator);
        return iterator;
    }

}
