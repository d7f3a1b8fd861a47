/*
 * Implements the persistent set on top of HashCollection. Elements are grouped into buckets by a
 * 64-bit persistent hash that the caller computes, and within a bucket Python equality decides
 * sameness. findEqual is the search that insert, has and remove all go through: it compares copies
 * of a bucket's items and starts over when m_version moves during a comparison. A change opens a
 * bucket as a Morphing, stores it back, then adjusts the count and calls changed(); an element's
 * reference is released only after it has left the set. The registration lambda runs once and adds
 * the converter from a Python set to a stored Set, plus the VLN_SET member rows.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/set/Set.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/python/TypeId.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/set/HashCollection_impl.hpp"
#include "workspace/GC0.hpp"

#include <string>

namespace vln::object_model
{

    namespace
    {
        // A Python set as a member: a new set in the owner's prefix holding its
        // elements, with the member's reference.
        std::uint64_t convertPySet(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                   AccessFlags access)
        {
            const NestingGuard level("set");
            // The stored set is created under the owner's fixture with the member's access flags;
            // the caller sees it only through the address returned below.
            Set set(owner, access);
            // A null iterator means Python has already set an error, which throwPythonError turns
            // into an InputException.
            PyObject *iterator = PyObject_GetIter(value);
            if (!iterator) {
                throwPythonError();
            }
            try {
                // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check
                // after the loop tells the two apart.
                while (PyObject *item = PyIter_Next(iterator)) {
                    try {
                        // insert returns false for a value equal to one already stored, and that
                        // result is ignored here.
                        set.insert(persistentHash(owner, item), item);
                    } catch (...) {
                        // The item is a new reference from PyIter_Next, so it is dropped before
                        // rethrowing, just as it is on success below.
                        Py_DECREF(item);
                        throw;
                    }
                    Py_DECREF(item);
                }
                if (PyErr_Occurred()) {
                    throwPythonError();
                }
            } catch (...) {
                // The iterator is released on every exit, including a failure in hashing,
                // inserting or iteration.
                Py_DECREF(iterator);
                throw;
            }
            Py_DECREF(iterator);
            // The member owns one counted reference to the new set, taken here before its address
            // is handed out; the Set wrapper itself ends at scope exit.
            set.incRef(false);
            return set.getAddress();
        }

        void registerSetOps()
        {
            // A function-local static runs the lambda only once, even with concurrent callers, so
            // every Set constructor can call registerSetOps cheaply.
            static const bool registered = [] {
                // The row itself is the initializer's table's, in its place.
                registerTypeOps();
                // Python set values become stored sets through convertPySet, while VLN_SET members
                // use the generic collection member rows.
                registerMemberConverter(TypeId::SET, convertPySet);
                registerCollectionMember<Set, StorageClass::VLN_SET>(TypeId::VLN_SET);
                return true;
            }();
            (void)registered;
        }
    }

    void throwPythonError()
    {
        // The pending exception is taken out of the interpreter. Its str() becomes the message;
        // when no exception is pending, or str() or the UTF-8 conversion fails, the text stays the
        // default.
        PyObject *error = PyErr_GetRaisedException();
        std::string text = "Unknown Python error";
        if (error) {
            if (PyObject *str = PyObject_Str(error)) {
                if (const char *utf8 = PyUnicode_AsUTF8(str)) {
                    text = utf8;
                }
                Py_DECREF(str);
            }
            // Clears any error raised by a failed str() or UTF-8 conversion, so no Python error is
            // left set while the C++ exception propagates.
            PyErr_Clear();
            Py_DECREF(error);
        }
        THROWF(InputException) << text;
        __builtin_unreachable();
    }

    std::uint64_t persistentHash(const swine_ptr<Fixture> &owner, PyObject *value)
    {
        // The hash function comes from the module services; until they provide it, no hashed
        // collection can be stored.
        auto hash = python::moduleServices().getPyHash;
        if (!hash) {
            THROWF(InternalException) << "Sets and dicts cannot be stored without the module";
        }
        const std::int64_t result = hash(owner, value);
        // Following the CPython hash convention, -1 is an ordinary hash unless an error is
        // pending.
        if (result == -1 && PyErr_Occurred()) {
            throwPythonError();
        }
        // The cast keeps all 64 bits. For example, -2 becomes 0xFFFFFFFFFFFFFFFE, so negative
        // hashes come after positive ones in ascending bucket order.
        return std::uint64_t(result);
    }

    void registerSetType() { registerSetOps(); }

    GC0_TypeOps setTypeOps() { return collectionGC0Ops<Set, StorageClass::VLN_SET>(); }

    // The template bodies from HashCollection_impl.hpp are instantiated here for Set.
    template class CollectionBase<Set>;
    template class HashCollection<Set, o_typed_item, SetIterator>;
    template class HashIterator<Set, o_typed_item>;

    // --- SetIterator ---

    PyObject *SetIterator::next()
    {
        // The iterator is brought up to date before current() is read, so it names an element
        // still in the set after changes made since the previous step.
        restoreIfStale();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        PyObject *result = m_collection->load(fixture, current());
        try {
            // If advancing throws, the loaded element is released, so the caller gets no reference
            // and nothing leaks.
            step();
        } catch (...) {
            Py_DECREF(result);
            throw;
        }
        return result;
    }

    // --- Set ---

    Set::Set(const swine_ptr<Fixture> &fixture, AccessFlags access) : HashCollection(fixture, access)
    {
        // Every constructor registers the set ops, but only the first call does work.
        registerSetOps();
        registerGC0(*fixture);
    }

    Set::Set(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access)
        : HashCollection(fixture, address, access)
    {
        registerSetOps();
        registerGC0(*fixture, false);
    }

    // Leaves the fixture's GC0 list when the wrapper goes away.
    Set::~Set() { leaveGC0Quietly(); }

    PyObject *Set::load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        AccessFlags locality;
        // Only the no_cache option is carried from the set's access flags into loading.
        locality.set(AccessOptions::no_cache, m_access[AccessOptions::no_cache]);
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, locality);
    }

    void Set::releaseItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item)
    {
        unrefMember(fixture, item.m_storage_class, item.m_value);
    }

    std::optional<Set::Match> Set::findEqual(const swine_ptr<Fixture> &fixture, std::uint64_t hash,
                                             PyObject *value) const
    {
        for (;;) {
            const auto bucket = findBucket(hash);
            if (!bucket) {
                return std::nullopt;
            }
            // A snapshot of the version. If a comparison's Python code changes the set, for
            // example an __eq__ that removes an element, the versions differ and the search runs
            // again against the bucket as it is now.
            const std::uint64_t version = m_version;
            // A copy: comparing runs Python code, which may change this set.
            const std::vector<o_typed_item> items = itemsOf(*bucket);
            std::optional<o_typed_item> found;
            for (const o_typed_item &item : items) {
                PyObject *loaded = load(fixture, item);
                bool equal = false;
                try {
                    equal = python::PyToolkit::compare(loaded, value);
                } catch (...) {
                    Py_DECREF(loaded);
                    throw;
                }
                Py_DECREF(loaded);
                if (equal) {
                    found = item;
                    break;
                }
            }
            if (m_version != version) {
                // Changed while comparing: what was found may be gone.
                continue;
            }
            if (!found) {
                return std::nullopt;
            }
            // The Match holds copies of the bucket and item, so it stays usable after the bucket
            // is rewritten.
            return Match{*bucket, *found};
        }
    }

    bool Set::insert(std::uint64_t hash, PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        // When an equal element is present, nothing is created and the count and version stay as
        // they are, so live iterators are not disturbed.
        if (findEqual(fixture, hash, value)) {
            return false;
        }
        // The member takes its own reference to what it stores, which is released below if storing
        // the bucket fails.
        const o_typed_item member = createMember(fixture, value, m_access);
        try {
            // Creating the member runs no comparison, so the search still holds.
            if (const auto bucket = findBucket(hash)) {
                // An existing bucket is opened, widened by one item and written back; a hash seen
                // for the first time gets a new bucket.
                Morphing morphing = openBucket(*bucket);
                morphing.morphToAndInsert(member);
                storeBucket(*bucket, morphing, false);
            } else {
                insertBucket(hash, member);
            }
        } catch (...) {
            releaseItem(fixture, member);
            throw;
        }
        // The count and changed() are updated only after the element is fully stored.
        addToCount(1);
        changed();
        return true;
    }

    bool Set::append(std::uint64_t hash, PyObject *value)
    {
        // The fixture is marked updated even when insert then finds an equal element and adds
        // nothing.
        getFixture()->onUpdated();
        return insert(hash, value);
    }

    void Set::insertAll(const Set &other)
    {
        swine_ptr<Fixture> fixture = getFixture();
        swine_ptr<Fixture> source = other.getFixture();
        // A copy of the other set's entries: inserting into this set may be
        // inserting into the other one (s |= s).
        std::vector<Bucket> buckets;
        // All buckets are collected before any insert, so s |= s walks a fixed list instead of a
        // set that grows under the loop.
        for (auto it = other.begin(); !it.isEnd(); ++it) {
            buckets.push_back(*it);
        }
        AccessFlags locality;
        locality.set(AccessOptions::no_cache, m_access[AccessOptions::no_cache]);
        for (const Bucket &bucket : buckets) {
            for (const o_typed_item &item : other.itemsOf(bucket)) {
                // Elements are loaded from the source set's fixture and re-created in this one by
                // insert.
                PyObject *loaded = unloadMember(source, item.m_storage_class, item.m_value, 0, locality);
                try {
                    // The stored hash is reused, so no Python hashing runs; insert still checks
                    // equality, so duplicates are skipped.
                    insert(bucket.m_hash, loaded);
                } catch (...) {
                    Py_DECREF(loaded);
                    throw;
                }
                Py_DECREF(loaded);
            }
        }
        // Iterators are realigned once after the bulk insert, not after each element.
        restoreIterators();
    }

    bool Set::has(std::uint64_t hash, PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        return findEqual(fixture, hash, value).has_value();
    }

    void Set::eraseMatch(const Match &match)
    {
        Morphing morphing = openBucket(match.bucket);
        // A bucket with a single item is removed from the index; its separate storage is destroyed
        // unless its code is itty.
        if (morphing.size() == 1) {
            eraseBucket(match.bucket.m_hash);
            if (match.bucket.m_code != bindex::type::itty) {
                morphing.destroy();
            }
        } else {
            morphing.morphToAndErase(match.item);
            storeBucket(match.bucket, morphing, false);
        }
        addToCount(-1);
    }

    bool Set::remove(std::uint64_t hash, PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        const auto match = findEqual(fixture, hash, value);
        if (!match) {
            return false;
        }
        // The element leaves the set and changed() runs before its reference is released.
        eraseMatch(*match);
        changed();
        releaseItem(fixture, match->item);
        return true;
    }

    PyObject *Set::pop()
    {
        swine_ptr<Fixture> fixture = getFixture();
        // The first bucket in iteration order has the smallest hash, and its first item is the one
        // popped.
        auto first = begin();
        if (first.isEnd()) {
            return nullptr;
        }
        const Bucket bucket = *first;
        const std::vector<o_typed_item> items = itemsOf(bucket);
        const Match match{bucket, items.front()};
        // The element is loaded before it is erased and released, so the result still holds its
        // own reference.
        PyObject *result = load(fixture, match.item);
        try {
            eraseMatch(match);
        } catch (...) {
            Py_DECREF(result);
            throw;
        }
        changed();
        releaseItem(fixture, match.item);
        return result;
    }

    void Set::clear()
    {
        swine_ptr<Fixture> fixture = getFixture();
        // takeAll empties the set first; the elements are released only after changed(), from the
        // returned copy.
        const std::vector<o_typed_item> items = takeAll();
        changed();
        releaseAll(fixture, items);
    }

    std::shared_ptr<SetIterator> Set::getIterator(PyObject *wrapper)
    {
        // The iterator reads the index where it starts: the prefix must be there.
        swine_ptr<Fixture> fixture = getFixture();
        AccessFlags locality;
        locality.set(AccessOptions::no_cache, m_access[AccessOptions::no_cache]);
        auto iterator = std::make_shared<SetIterator>(*this, wrapper, locality);
        // Registering the iterator lets changes such as insertAll's restoreIterators reach it.
        registerIterator(iterator);
        return iterator;
    }

}
