// The input of the bulk operations of a MorphingBIndex: a run of items read
// through any iterator (ConverterIteratorAdapter turns, say, a vector of
// (key, item) pairs into a run of items), and GenericInputRange, which does
// with that run what each morphology asks: insert, erase, count new or count
// existing items.
//
// Contract:
// - The run is read as often as needed (a forward range); it may be unsorted
//   and may repeat items, although the owners of posting lists hand over sorted
//   runs without repeats.
// - The small morphologies (empty, itty, arrays) are never changed in place:
//   inserting or erasing a non-empty run throws InternalException "Insert not
//   supported in immutable container" / "Erase not supported in immutable
//   container"; the morphing index rebuilds them instead.
// - The sorted vector and the b-index report through the callback (when it is
//   set) every item really inserted or erased, once, after the change is made.
// - countNew and countExisting stop at the bound they are given.
// - No locks; the owner of the index serialises use.
#pragma once

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vln::bindex
{

    // Yields Converter()(*it) for each position of the wrapped iterator.
    template <typename It, typename Converter> class ConverterIteratorAdapter
    {
    public:
        using value_type = std::remove_cvref_t<decltype(Converter()(*std::declval<It>()))>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        using reference = value_type;
        using pointer = void;

        ConverterIteratorAdapter() = default;
        explicit ConverterIteratorAdapter(It it) : m_it(it) {}

        value_type operator*() const { return Converter()(*m_it); }
        ConverterIteratorAdapter &operator++()
        {
            ++m_it;
            return *this;
        }
        ConverterIteratorAdapter operator++(int)
        {
            ConverterIteratorAdapter before = *this;
            ++m_it;
            return before;
        }
        bool operator==(const ConverterIteratorAdapter &other) const { return m_it == other.m_it; }
        difference_type operator-(const ConverterIteratorAdapter &other) const { return m_it - other.m_it; }
        const It &base() const { return m_it; }

    private:
        It m_it{};
    };

    // The second member of a pair (the item of a (key, item) pair).
    struct GetPairSecond
    {
        template <typename P> auto operator()(const P &pair) const { return pair.second; }
    };

    // The first member of a pair (the key of a (key, item) pair).
    struct GetIteratorPairFirst
    {
        template <typename P> auto operator()(const P &pair) const { return pair.first; }
    };

    template <typename It, typename Def> class GenericInputRange : public Def::IInputRange
    {
    public:
        using Item = typename Def::ItemT;
        using Compare = typename Def::CompareT;
        using CallbackT = typename Def::CallbackT;
        using CD = typename Def::ContainersDefinition;
        using Counts = std::pair<std::uint64_t, std::uint64_t>;

        GenericInputRange(It first, It last) : m_first(first), m_last(last) {}

        It begin() const { return m_first; }
        It end() const { return m_last; }
        std::uint64_t length() const { return static_cast<std::uint64_t>(std::distance(m_first, m_last)); }

        // --- empty ---
        Counts insert(typename CD::Empty &, const CallbackT &) override { return arrayInsert(); }
        std::uint64_t erase(typename CD::Empty &, const CallbackT &) override { return arrayErase(); }
        std::uint64_t countNew(const typename CD::Empty &, std::uint64_t bound) const override
        {
            return std::min(bound, length());
        }
        std::uint64_t countExisting(const typename CD::Empty &, std::uint64_t) const override { return 0; }

        // --- itty ---
        Counts insert(typename CD::Itty &, const CallbackT &) override { return arrayInsert(); }
        std::uint64_t erase(typename CD::Itty &, const CallbackT &) override { return arrayErase(); }
        std::uint64_t countNew(const typename CD::Itty &c, std::uint64_t bound) const override
        {
            const Item &held = c.getItem();
            return countInArray(&held, &held + 1, bound, false);
        }
        std::uint64_t countExisting(const typename CD::Itty &c, std::uint64_t bound) const override
        {
            const Item &held = c.getItem();
            return countInArray(&held, &held + 1, bound, true);
        }

        // --- arrays of 2, 3 and 4 ---
        Counts insert(typename CD::Array2 &, const CallbackT &) override { return arrayInsert(); }
        Counts insert(typename CD::Array3 &, const CallbackT &) override { return arrayInsert(); }
        Counts insert(typename CD::Array4 &, const CallbackT &) override { return arrayInsert(); }
        std::uint64_t erase(typename CD::Array2 &, const CallbackT &) override { return arrayErase(); }
        std::uint64_t erase(typename CD::Array3 &, const CallbackT &) override { return arrayErase(); }
        std::uint64_t erase(typename CD::Array4 &, const CallbackT &) override { return arrayErase(); }
        std::uint64_t countNew(const typename CD::Array2 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, false);
        }
        std::uint64_t countNew(const typename CD::Array3 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, false);
        }
        std::uint64_t countNew(const typename CD::Array4 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, false);
        }
        std::uint64_t countExisting(const typename CD::Array2 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, true);
        }
        std::uint64_t countExisting(const typename CD::Array3 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, true);
        }
        std::uint64_t countExisting(const typename CD::Array4 &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, true);
        }

        // --- sorted vector ---
        Counts insert(typename CD::SortedVector &c, const CallbackT &callback) override
        {
            const std::uint64_t taken = length();
            const std::vector<Item> run = sortedRun();
            // The items not stored yet, found in one forward sweep of both runs.
            std::vector<Item> fresh;
            {
                const Compare comp;
                const Item *items = c.begin();
                const std::uint32_t size = c.size();
                std::uint32_t at = 0;
                for (const Item &item : run) {
                    at = static_cast<std::uint32_t>(std::lower_bound(items + at, items + size, item, comp) - items);
                    if (at == size || comp(item, items[at])) {
                        fresh.push_back(item);
                    }
                }
            }
            if (fresh.empty()) {
                return {taken, 0};
            }
            const std::uint32_t size = c.size();
            const auto n = static_cast<std::uint32_t>(fresh.size());
            // One reservation per run: the record moves at most once.
            c.reserve(size + n);
            auto &record = c.modifyRecord();
            Item *items = record.items();
            mergeFromBack(items, size, fresh);
            record.m_size = size + n;
            if (callback) {
                for (const Item &item : fresh) {
                    callback(&item);
                }
            }
            return {taken, n};
        }

        std::uint64_t erase(typename CD::SortedVector &c, const CallbackT &callback) override
        {
            const std::vector<Item> run = sortedRun();
            const Compare comp;
            const Item *items = c.begin();
            const std::uint32_t size = c.size();
            std::vector<std::uint32_t> hits;
            std::uint32_t from = 0;
            for (const Item &item : run) {
                const Item *at = std::lower_bound(items + from, items + size, item, comp);
                if (at == items + size) {
                    break;
                }
                from = static_cast<std::uint32_t>(at - items);
                if (!comp(item, *at)) {
                    hits.push_back(from);
                    ++from;
                }
            }
            if (hits.empty()) {
                return 0;
            }
            std::vector<Item> removed;
            removed.reserve(hits.size());
            auto &record = c.modifyRecord();
            Item *slots = record.items();
            std::uint32_t write = hits.front();
            for (std::size_t h = 0; h < hits.size(); ++h) {
                removed.push_back(slots[hits[h]]);
                const std::uint32_t keep_end = h + 1 < hits.size() ? hits[h + 1] : size;
                const std::uint32_t keep = keep_end - hits[h] - 1;
                std::memmove(static_cast<void *>(slots + write), slots + hits[h] + 1, std::size_t(keep) * sizeof(Item));
                write += keep;
            }
            record.m_size = write;
            for (const Item &item : removed) {
                if (c.getCallback()) {
                    c.getCallback()(&item);
                }
                if (callback) {
                    callback(&item);
                }
            }
            return removed.size();
        }

        std::uint64_t countNew(const typename CD::SortedVector &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, false);
        }
        std::uint64_t countExisting(const typename CD::SortedVector &c, std::uint64_t bound) const override
        {
            return countInArray(c.begin(), c.end(), bound, true);
        }

        // --- b-index ---
        Counts insert(typename CD::BIndex &c, const CallbackT &callback) override
        {
            const auto forward = itemCallback(callback);
            const auto counts = c.bulkInsert(m_first, m_last, true, callback ? &forward : nullptr);
            return {counts.m_taken, counts.m_inserted};
        }
        std::uint64_t erase(typename CD::BIndex &c, const CallbackT &callback) override
        {
            const auto forward = itemCallback(callback);
            return c.bulkErase(m_first, m_last, callback ? &forward : nullptr);
        }
        std::uint64_t countNew(const typename CD::BIndex &c, std::uint64_t bound) const override
        {
            return countInIndex(c, bound, false);
        }
        std::uint64_t countExisting(const typename CD::BIndex &c, std::uint64_t bound) const override
        {
            return countInIndex(c, bound, true);
        }

    private:
        It m_first;
        It m_last;

        Counts arrayInsert() const
        {
            if (m_first != m_last) {
                THROWF(InternalException) << "Insert not supported in immutable container";
            }
            return {0, 0};
        }

        std::uint64_t arrayErase() const
        {
            if (m_first != m_last) {
                THROWF(InternalException) << "Erase not supported in immutable container";
            }
            return 0;
        }

        // The run's items found (existing) or not found (new) in a sorted array,
        // counted up to the bound.
        std::uint64_t countInArray(const Item *first, const Item *last, std::uint64_t bound, bool existing) const
        {
            const Compare comp;
            std::uint64_t count = 0;
            for (It it = m_first; it != m_last && count < bound; ++it) {
                const Item item = *it;
                const Item *at = std::lower_bound(first, last, item, comp);
                const bool found = at != last && !comp(item, *at);
                if (found == existing) {
                    ++count;
                }
            }
            return count;
        }

        std::uint64_t countInIndex(const typename CD::BIndex &c, std::uint64_t bound, bool existing) const
        {
            std::uint64_t count = 0;
            for (It it = m_first; it != m_last && count < bound; ++it) {
                Item item = *it;
                if (c.findOne(item) == existing) {
                    ++count;
                }
            }
            return count;
        }

        // The run sorted, equal items once.
        std::vector<Item> sortedRun() const
        {
            const Compare comp;
            std::vector<Item> run;
            run.reserve(length());
            for (It it = m_first; it != m_last; ++it) {
                run.push_back(*it);
            }
            if (!std::is_sorted(run.begin(), run.end(), comp)) {
                std::stable_sort(run.begin(), run.end(), comp);
            }
            run.erase(std::unique(run.begin(), run.end(),
                                  [&comp](const Item &a, const Item &b) { return !comp(a, b) && !comp(b, a); }),
                      run.end());
            return run;
        }

        // Merges an ascending run of new items into `size` sorted items from the
        // back; the array has room for both.
        static void mergeFromBack(Item *items, std::uint32_t size, const std::vector<Item> &run)
        {
            const Compare comp;
            std::uint32_t i = size;
            auto j = static_cast<std::uint32_t>(run.size());
            std::uint32_t k = size + j;
            while (j > 0) {
                if (i > 0 && comp(run[j - 1], items[i - 1])) {
                    items[--k] = items[--i];
                } else {
                    items[--k] = run[--j];
                }
            }
        }

        static std::function<void(const Item &)> itemCallback(const CallbackT &callback)
        {
            if (!callback) {
                return {};
            }
            return [&callback](const Item &item) { callback(&item); };
        }
    };

}
