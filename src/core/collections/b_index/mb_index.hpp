// MorphingBIndex<Item, AddrT, Compare>: a sorted persistent index that changes
// its representation (morphology) with its size, so that the very many tiny
// indexes of a store cost no record or one small one:
//   items  0      1      2..4           5..limit        above the limit
//   code   empty  itty   array_2..4     sorted_vector   bindex
// It never stores itself: its owner keeps the code (one byte) and the address
// (an AddrT: the one item itself for itty, else the record's 64-bit address in
// the first 8 bytes and zeros after it) and rebuilds a transient index from
// them for every use.
//
// Contract:
// - After any change the owner reads getAddress and getType and stores both
//   when either differs from what it keeps (a sorted vector moves to a new
//   record on growth without a change of code).
// - A change of morphology builds the new form first and only then frees the
//   old one's records: a failure while building leaves the index and its
//   records as they were, and the new record never reuses the old address.
// - Codes rise only on insert, and fall only among 0..4 on erase: a sorted
//   vector or b-index keeps its code down to no items; a sorted vector is left
//   only for a b-index, and a b-index never.
// - morphToAndInsert does not look for an equal item: owners insert only items
//   that are absent. morphToAndReplace swaps one stored item for another
//   without a moment in which a failure could leave neither. morphToAndErase of an absent item changes nothing; on a
//   small form it removes exactly one item, the one equal in all bytes if there
//   is one, else the one findOne returns.
// - Failures are InternalException with the texts below; allocation and mapping
//   failures propagate. Dropping the object touches nothing stored; destroy
//   (through the table) frees the records. Iterators and tables keep their
//   morphology object alive in memory; iterators over itty, arrays and the
//   sorted vector are invalid once the index changes.
// - No locks: one thread at a time, under the owner's serialisation.
#pragma once

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_types.hpp"
#include "core/collections/b_index/mb_index_generic_input_range.hpp"
#include "core/memory/Memspace.hpp"
#include "core/metaprog/Multimorph.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <functional>
#include <typeinfo>
#include <utility>

namespace vln
{

    template <typename Item, typename AddrT, typename Compare = std::less<Item>> class MorphingBIndex
    {
    public:
        using Definition = bindex::MorphingBIndexDefinition<Item, AddrT, Compare>;
        using CD = typename Definition::ContainersDefinition;
        using Interface = bindex::interface::Impl<Definition>;
        using IteratorImpl = bindex::iterator::Impl<Definition>;
        using CallbackT = typename Definition::CallbackT;
        using MultimorphT = Multimorph<Interface, typename CD::Empty, typename CD::Itty, typename CD::Array2,
                                       typename CD::Array3, typename CD::Array4, typename CD::SortedVector,
                                       typename CD::BIndex>;

        // Above this hint the doubling of the size limit would overflow.
        static constexpr std::uint32_t MAX_HINT = 3u << 30;

        // A null index: createNew or openExisting come next.
        MorphingBIndex(Memspace &memspace, std::uint32_t hint)
            : m_memspace(&memspace), m_size_limit(sizeLimitOf(hint))
        {
        }

        // A new, empty index of code empty, sorted_vector or bindex.
        MorphingBIndex(Memspace &memspace, bindex::type initial, std::uint32_t hint)
            : MorphingBIndex(memspace, hint)
        {
            createNew(initial);
        }

        // Opens the index an owner keeps as (address, code).
        MorphingBIndex(Memspace &memspace, const AddrT &address, bindex::type code, std::uint32_t hint)
            : MorphingBIndex(memspace, hint)
        {
            openExisting(address, code);
        }

        // Hints up to 6 give 6; each doubling covers the next range (7..12 give 12, 49 gives 96).
        static std::uint32_t sizeLimitOf(std::uint32_t hint)
        {
            if (hint > MAX_HINT) {
                THROWF(InternalException) << "MorphingBIndex: size hint " << hint << " is above " << MAX_HINT;
            }
            std::uint32_t limit = 6;
            while (limit < hint) {
                limit *= 2;
            }
            return limit;
        }

        // The code for n items under this index's size limit.
        bindex::type codeFor(std::uint64_t n) const
        {
            if (n <= 4) {
                return static_cast<bindex::type>(n);
            }
            return n <= m_size_limit ? bindex::type::sorted_vector : bindex::type::bindex;
        }

        std::uint32_t getSizeLimit() const { return m_size_limit; }
        Memspace &getMemspace() const { return *m_memspace; }
        bool isNull() const { return m_morph.getTypeIndex() < 0; }
        // -1 for a null index, else the code.
        std::int32_t getTypeIndex() const { return m_morph.getTypeIndex(); }
        bindex::type getType() const { return static_cast<bindex::type>(requireMorphology()); }
        const Interface &getInterface() const { return m_interface; }

        // An itty index holding item.
        void createNew(const Item &item)
        {
            requireNull("createNew");
            install(make_shared_void<typename CD::Itty>(*m_memspace, item), bindex::type::itty);
        }

        // An empty index of code empty, sorted_vector or bindex.
        void createNew(bindex::type code)
        {
            requireNull("createNew");
            switch (code) {
            case bindex::type::empty:
                install(make_shared_void<typename CD::Empty>(*m_memspace), code);
                return;
            case bindex::type::sorted_vector:
                install(make_shared_void<typename CD::SortedVector>(*m_memspace, NEW_VECTOR_CAPACITY), code);
                return;
            case bindex::type::bindex:
                install(make_shared_void<typename CD::BIndex>(*m_memspace), code);
                return;
            default:
                THROWF(InternalException) << "not allowed as initial morphology:" << bindex::getName(code);
            }
        }

        void openExisting(const AddrT &address, bindex::type code)
        {
            requireNull("openExisting");
            const std::pair<Memspace *, AddrT> opened(m_memspace, address);
            const mptr at(*m_memspace, bindex::addressIn(address));
            switch (code) {
            case bindex::type::empty:
                install(make_shared_void<typename CD::Empty>(opened), code);
                return;
            case bindex::type::itty:
                install(make_shared_void<typename CD::Itty>(opened), code);
                return;
            case bindex::type::array_2:
                install(make_shared_void<typename CD::Array2>(opened), code);
                return;
            case bindex::type::array_3:
                install(make_shared_void<typename CD::Array3>(opened), code);
                return;
            case bindex::type::array_4:
                install(make_shared_void<typename CD::Array4>(opened), code);
                return;
            case bindex::type::sorted_vector:
                install(make_shared_void<typename CD::SortedVector>(at), code);
                return;
            case bindex::type::bindex:
                install(make_shared_void<typename CD::BIndex>(at), code);
                return;
            default:
                THROWF(InternalException) << "unknown morphing bindex type";
            }
        }

        // Inserts an item the index does not hold, morphing when the new count
        // asks for another form; true when the morphology changed.
        bool morphToAndInsert(const Item &item)
        {
            const std::int32_t code = requireMorphology();
            if (code == BINDEX) {
                m_interface.insert(m_interface.m_raw, item);
                return false;
            }
            const auto target = static_cast<std::int32_t>(codeFor(size() + 1));
            if (target <= code) {
                m_interface.insert(m_interface.m_raw, item);
                return false;
            }
            if (target >= SORTED_VECTOR) {
                morphTo(static_cast<bindex::type>(target));
                m_interface.insert(m_interface.m_raw, item);
                return true;
            }
            if (code >= SORTED_VECTOR) {
                THROWF(InternalException) << "Operation not allowed";
            }
            // A small form of n items becomes one of n + 1: at most 4 in all.
            Item buffer[4];
            const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
            buffer[n] = item;
            replaceSmall(target, buffer, n + 1);
            return true;
        }

        // Erases one item equal to item (an absent one changes nothing), morphing
        // a small form down to the form of the new count.
        void morphToAndErase(const Item &item)
        {
            const std::int32_t code = requireMorphology();
            if (code >= SORTED_VECTOR) {
                m_interface.erase(m_interface.m_raw, item);
                return;
            }
            Item held = item;
            if (!m_interface.findOne(m_interface.m_raw, held)) {
                return;
            }
            Item buffer[4];
            const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
            // The item equal in all bytes goes; without one, the one findOne gave.
            std::size_t gone = n;
            for (std::size_t i = 0; i < n && gone == n; ++i) {
                if (bindex::sameItem(buffer[i], item)) {
                    gone = i;
                }
            }
            for (std::size_t i = 0; i < n && gone == n; ++i) {
                if (bindex::sameItem(buffer[i], held)) {
                    gone = i;
                }
            }
            Item rest[4];
            std::size_t kept = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (i != gone) {
                    rest[kept++] = buffer[i];
                }
            }
            replaceSmall(static_cast<std::int32_t>(codeFor(kept)), rest, kept);
        }

        // Replaces the stored item equal to old_item (the one equal in all bytes
        // if there is one, else the one findOne gives) by new_item, keeping the
        // count and the form. A failure leaves the index as it was: a small form
        // is rebuilt whole in one step, and a sorted vector or b-index that
        // cannot take the new item gets the old one back in the room it left.
        // An absent old_item changes nothing.
        void morphToAndReplace(const Item &old_item, const Item &new_item)
        {
            const std::int32_t code = requireMorphology();
            Item held = old_item;
            if (!m_interface.findOne(m_interface.m_raw, held)) {
                return;
            }
            if (code >= SORTED_VECTOR) {
                m_interface.erase(m_interface.m_raw, old_item);
                try {
                    m_interface.insert(m_interface.m_raw, new_item);
                } catch (...) {
                    m_interface.insert(m_interface.m_raw, old_item);
                    throw;
                }
                return;
            }
            Item buffer[4];
            const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
            std::size_t gone = n;
            for (std::size_t i = 0; i < n && gone == n; ++i) {
                if (bindex::sameItem(buffer[i], old_item)) {
                    gone = i;
                }
            }
            for (std::size_t i = 0; i < n && gone == n; ++i) {
                if (bindex::sameItem(buffer[i], held)) {
                    gone = i;
                }
            }
            buffer[gone] = new_item;
            replaceSmall(code, buffer, n);
        }

        // Moves every item into a new sorted_vector or bindex.
        void morphTo(bindex::type target)
        {
            const std::int32_t code = requireMorphology();
            if (code == BINDEX) {
                THROWF(InternalException) << "Unable to morph from v_bindex (downgrade not supported)";
            }
            if (target != bindex::type::sorted_vector && target != bindex::type::bindex) {
                THROWF(InternalException) << "MorphingBIndex: cannot morph to " << bindex::getName(target);
            }
            if (static_cast<std::int32_t>(target) == code) {
                return;
            }
            const Interface old = m_interface;
            if (code == SORTED_VECTOR) {
                m_interface = m_morph.template morphToWithCopy<typename CD::BIndex, typename CD::SortedVector>();
            } else {
                Item buffer[4];
                const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
                if (n == 0 && target == bindex::type::sorted_vector) {
                    m_interface = m_morph.template morphTo<typename CD::SortedVector>(*m_memspace, NEW_VECTOR_CAPACITY);
                } else if (n == 0) {
                    m_interface = m_morph.template morphTo<typename CD::BIndex>(*m_memspace);
                } else if (target == bindex::type::sorted_vector) {
                    m_interface = m_morph.template morphTo<typename CD::SortedVector>(*m_memspace, buffer, buffer + n);
                } else {
                    m_interface = m_morph.template morphTo<typename CD::BIndex>(*m_memspace, buffer, buffer + n);
                }
            }
            old.destroy(old.m_raw);
        }

        // An iterator table over a new joinable iterator: direction > 0 starts at
        // the first item ascending, otherwise at the last item descending.
        IteratorImpl beginJoin(int direction) const
        {
            const std::int32_t code = m_morph.getTypeIndex();
            if (code < 0 || code > BINDEX) {
                THROWF(InternalException) << "invalid index type";
            }
            std::shared_ptr<void> it = m_interface.beginJoin(m_interface.m_raw, direction);
            using namespace bindex::iterator;
            switch (code) {
            case 0:
                return IteratorImpl::makeEmpty(std::move(it));
            case 1:
                return adopt<itty_joinable_const<Item, Compare>, false>(std::move(it));
            case 2:
                return adopt<array_joinable_const<Item, 2, Compare>>(std::move(it));
            case 3:
                return adopt<array_joinable_const<Item, 3, Compare>>(std::move(it));
            case 4:
                return adopt<array_joinable_const<Item, 4, Compare>>(std::move(it));
            case 5:
                return adopt<sorted_vector_joinable_const<Item, Compare>>(std::move(it));
            default:
                return IteratorImpl::template make<typename CD::BIndex::joinable_const_iterator>(std::move(it));
            }
        }

        void detach() const { THROWF(InternalException) << "Detach not supported by MorphingBIndex"; }

        // --- bulk changes from a run of items ---
        //
        // The run [first, last) yields items (through a ConverterIteratorAdapter,
        // for instance). The form is chosen for the size the index will have: the
        // small forms are rebuilt whole, a sorted vector merges the run, a b-index
        // takes it node by node; forms rise as morphToAndInsert's do. The callback,
        // when not null, sees each item really inserted or erased once, after the
        // change; a callback that holds nothing fails with std::bad_function_call
        // before anything changes. Owners compare getType and getAddress before
        // and after.

        using ItemCallbackT = std::function<void(const Item &)>;

        struct BulkInsertCounts
        {
            // Items in the run, items inserted.
            std::uint32_t m_taken = 0;
            std::uint32_t m_inserted = 0;
        };

        template <typename It> BulkInsertCounts bulkInsert(It first, It last, const ItemCallbackT *callback = nullptr)
        {
            const std::int32_t code = requireMorphology();
            requireCallable(callback);
            bindex::GenericInputRange<It, Definition> range(first, last);
            const std::uint64_t length = range.length();
            if (length == 0) {
                return {};
            }
            const CallbackT forward = toCallback(callback);
            if (code != BINDEX) {
                // Counting up to limit + 1 tells every form apart without walking a long run.
                const std::uint64_t count = m_interface.countNew(m_interface.m_raw, range, std::uint64_t(m_size_limit) + 1);
                if (count == 0) {
                    return {static_cast<std::uint32_t>(length), 0};
                }
                const auto needed = static_cast<std::int32_t>(codeFor(size() + count));
                if (needed > code && needed <= 4) {
                    return insertIntoSmall(range, callback);
                }
                if (needed > code) {
                    morphTo(static_cast<bindex::type>(needed));
                }
            }
            const auto counts = m_interface.insertRange(m_interface.m_raw, range, forward);
            return {static_cast<std::uint32_t>(counts.first), static_cast<std::uint32_t>(counts.second)};
        }

        // Returns the number of run items found stored (for the small forms,
        // counted before the rebuild, so a run repeating a stored item counts it
        // twice; the callback still sees each erased item once). A sorted vector
        // or b-index keeps its form down to no items; a small form becomes the
        // form of what is left.
        template <typename It> std::uint64_t bulkErase(It first, It last, const ItemCallbackT *callback = nullptr)
        {
            const std::int32_t code = requireMorphology();
            requireCallable(callback);
            bindex::GenericInputRange<It, Definition> range(first, last);
            if (first == last) {
                return 0;
            }
            if (code >= SORTED_VECTOR) {
                return m_interface.eraseRange(m_interface.m_raw, range, toCallback(callback));
            }
            const std::uint64_t count =
                m_interface.countExisting(m_interface.m_raw, range, std::uint64_t(m_size_limit) + 1);
            if (count == 0) {
                return 0;
            }
            const Compare comp;
            Item buffer[4];
            const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
            Item kept[4];
            Item erased[4];
            std::size_t k = 0;
            std::size_t e = 0;
            for (std::size_t i = 0; i < n; ++i) {
                bool in_run = false;
                for (It it = first; it != last && !in_run; ++it) {
                    const Item item = *it;
                    in_run = !comp(item, buffer[i]) && !comp(buffer[i], item);
                }
                if (in_run) {
                    erased[e++] = buffer[i];
                } else {
                    kept[k++] = buffer[i];
                }
            }
            replaceSmall(static_cast<std::int32_t>(codeFor(k)), kept, k);
            // Only items that were stored are reported: an owner that counts
            // references per report must not lose one for an item it never added.
            if (callback) {
                for (std::size_t i = 0; i < e; ++i) {
                    (*callback)(erased[i]);
                }
            }
            return count;
        }

        // --- the table's slots, for an index that holds a morphology ---

        std::uint64_t size() const { return call().size(m_interface.m_raw); }
        bool empty() const { return call().empty(m_interface.m_raw); }
        bool contains(const Item &item) const { return call().contains(m_interface.m_raw, item); }
        bool findOne(Item &item) const { return call().findOne(m_interface.m_raw, item); }
        bool update(const Item &item, Item *old = nullptr) { return call().update(m_interface.m_raw, item, old); }
        std::size_t getItems(Item *out) const { return call().getItems(m_interface.m_raw, out); }
        AddrT getAddress() const { return call().getAddress(m_interface.m_raw); }
        std::uint64_t getStorageSize() const { return call().getStorageSize(m_interface.m_raw); }
        // Frees the records of the current form; the owner drops its stored pair.
        void destroy() { call().destroy(m_interface.m_raw); }

    private:
        static constexpr std::int32_t SORTED_VECTOR = 5;
        static constexpr std::int32_t BINDEX = 6;
        static constexpr std::uint32_t NEW_VECTOR_CAPACITY = 8;

        Memspace *m_memspace;
        std::uint32_t m_size_limit;
        MultimorphT m_morph;
        Interface m_interface;

        std::int32_t requireMorphology() const
        {
            const std::int32_t code = m_morph.getTypeIndex();
            if (code < 0) {
                THROWF(InternalException) << "MorphingBIndex: operation on a null instance of "
                                          << serial::detail::typeName(typeid(*this));
            }
            return code;
        }

        const Interface &call() const
        {
            requireMorphology();
            return m_interface;
        }

        void requireNull(const char *operation) const
        {
            if (m_morph.getTypeIndex() >= 0) {
                THROWF(InternalException) << operation << " can only be called on null instance of "
                                          << serial::detail::typeName(typeid(*this));
            }
        }

        void install(std::shared_ptr<void> object, bindex::type code)
        {
            m_interface = m_morph.setObject(std::move(object), static_cast<std::int32_t>(code));
        }

        // Replaces a small form by the small form `target` of the n given items:
        // the new form is built first, then the old one's records are freed
        // through a copy of its table.
        void replaceSmall(std::int32_t target, const Item *items, std::size_t n)
        {
            const Interface old = m_interface;
            switch (target) {
            case 0:
                m_interface = m_morph.template morphTo<typename CD::Empty>(*m_memspace);
                break;
            case 1:
                m_interface = m_morph.template morphTo<typename CD::Itty>(*m_memspace, items, items + n);
                break;
            case 2:
                m_interface = m_morph.template morphTo<typename CD::Array2>(*m_memspace, items, items + n);
                break;
            case 3:
                m_interface = m_morph.template morphTo<typename CD::Array3>(*m_memspace, items, items + n);
                break;
            default:
                m_interface = m_morph.template morphTo<typename CD::Array4>(*m_memspace, items, items + n);
                break;
            }
            old.destroy(old.m_raw);
        }

        // A callback given but holding nothing to call is the caller's fault in
        // every form: refused (std::bad_function_call) before anything changes.
        static void requireCallable(const ItemCallbackT *callback)
        {
            if (callback && !*callback) {
                throw std::bad_function_call();
            }
        }

        static CallbackT toCallback(const ItemCallbackT *callback)
        {
            if (!callback || !*callback) {
                return {};
            }
            return [callback](const Item *item) { (*callback)(*item); };
        }

        // A small form (at most 3 items) that grows to at most 4: the new items
        // are those unlike every item kept so far, appended to a buffer of 4
        // slots that never overflows, and the form is rebuilt once from it.
        template <typename Range> BulkInsertCounts insertIntoSmall(const Range &range, const ItemCallbackT *callback)
        {
            const Compare comp;
            Item buffer[4];
            const std::size_t n = m_interface.getItems(m_interface.m_raw, buffer);
            std::size_t k = n;
            for (auto it = range.begin(); it != range.end() && k < 4; ++it) {
                const Item item = *it;
                bool known = false;
                for (std::size_t i = 0; i < k && !known; ++i) {
                    known = !comp(item, buffer[i]) && !comp(buffer[i], item);
                }
                if (!known) {
                    buffer[k++] = item;
                }
            }
            replaceSmall(static_cast<std::int32_t>(codeFor(k)), buffer, k);
            if (callback) {
                for (std::size_t i = n; i < k; ++i) {
                    (*callback)(buffer[i]);
                }
            }
            return {static_cast<std::uint32_t>(range.length()), static_cast<std::uint32_t>(k - n)};
        }

        // The table of an in-memory iterator that holds the current morphology,
        // whose items it points at.
        template <typename It, bool pairwise = true> IteratorImpl adopt(std::shared_ptr<void> it) const
        {
            static_cast<It *>(it.get())->m_owner = m_interface.m_ptr;
            return IteratorImpl::template make<It, pairwise>(std::move(it));
        }
    };

}
