/*
 * Narrows a query to the objects on data pages written within a range of states. The change logs
 * of the states from first_state to last_state are read, and their page numbers are collected
 * without duplicates. Each page becomes the key of its last byte, and the keys feed a fixed-key
 * iterator wrapped in a span iterator. The result is that span ANDed with the query, in descending
 * order. A null query or no written page gives null.
 */
#include "object_model/query/ModCandidates.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/ChangeLog.hpp"
#include "core/utils/Exceptions.hpp"

#include <unordered_set>
#include <vector>

namespace vln::object_model
{

    int getStrictPageShift(std::uint64_t page_size)
    {
        if (page_size <= 1) {
            return 0;
        }
        // Clearing the lowest set bit leaves zero only for a power of two: 4096 passes, while 3000
        // throws.
        if ((page_size & (page_size - 1)) != 0) {
            THROWF(InternalException) << "Page size is not a power of 2: " << page_size;
        }
        // The number of trailing zero bits is log2; 4096 gives 12.
        return __builtin_ctzll(page_size);
    }

    std::uint64_t pageKey(std::uint64_t page, int shift)
    {
        // Page 2 with shift 12 gives ((3 << 12) - 1) = 12287, the last byte of bytes 8192 to
        // 12287. It is moved up 14 bits, and the low 14 bits are all set.
        return ((((page + 1) << shift) - 1) << 14) | 0x3FFF;
    }

    std::unique_ptr<FT_Iterator> selectModCandidates(std::unique_ptr<FT_Iterator> query, const BaseStorage &storage,
                                                     std::uint64_t page_size, std::uint32_t first_state,
                                                     std::uint32_t last_state)
    {
        const int shift = getStrictPageShift(page_size);
        std::unordered_set<std::uint64_t> pages;
        // The end is exclusive: the last state's own log is read too.
        storage.fetchDP_ChangeLogs(first_state, std::uint64_t(last_state) + 1 > 0xFFFFFFFFull
                                                    ? std::optional<std::uint32_t>()
                                                    : std::optional<std::uint32_t>(last_state + 1),
                                   [&pages](const o_dp_change_log &log) {
                                       for (auto it = log.begin(); it != log.end(); ++it) {
                                           // The set keeps one entry for a page written in several
                                           // states.
                                           pages.insert(*it);
                                       }
                                   });
        if (!query || pages.empty()) {
            return nullptr;
        }
        std::vector<std::uint64_t> keys;
        keys.reserve(pages.size());
        for (std::uint64_t page : pages) {
            keys.push_back(pageKey(page, shift));
        }
        auto fixed = std::make_unique<FT_FixedKeyIterator>(std::move(keys), -1);
        auto span = std::make_unique<FT_SpanIterator>(std::move(fixed), shift, -1);
        FT_ANDIteratorFactory<true> factory;
        factory.add(std::move(span));
        factory.add(std::move(query));
        // The AND keeps only the query's objects that the span over the written pages also yields.
        return factory.release(-1);
    }

}
