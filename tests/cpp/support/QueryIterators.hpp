// Helpers of the query-iterator tests: fixed-key leaves and walks as plain numbers.
#pragma once

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"

#include "support/Expect.hpp"

#include <algorithm>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vln::test
{

    using Keys = std::vector<std::uint64_t>;
    using Children = std::vector<std::unique_ptr<FT_Iterator>>;

    // Wraps an explicit key list in a fixed-key leaf; the direction is passed through unchanged
    // and defaults to -1.
    inline std::unique_ptr<FT_Iterator> fixed(Keys keys, int direction = -1)
    {
        return std::make_unique<FT_FixedKeyIterator>(std::move(keys), direction);
    }

    inline UniqueAddress key(std::uint64_t value) { return UniqueAddress::fromValue(value); }

    // The fold expression pushes each argument in call order, moving the unique_ptrs into the
    // vector.
    template <typename... Its> Children children(Its &&...its)
    {
        Children result;
        (result.push_back(std::forward<Its>(its)), ...);
        return result;
    }

    // Every key that next yields, until the end.
    inline Keys walk(FT_Iterator &it)
    {
        Keys keys;
        while (!it.isEnd()) {
            UniqueAddress k;
            // next writes the current key into k and moves the iterator on.
            it.next(&k);
            keys.push_back(k.getValue());
        }
        return keys;
    }

    inline Keys fetchAll(const FT_Iterator &it, std::uint64_t batch = 3)
    {
        Keys keys;
        // fetchKeys hands over keys in batches, passing batch as the batch size, and the callback
        // appends each batch in order, so the result is one flat list.
        it.fetchKeys(
            [&](const UniqueAddress *batch_keys, std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    keys.push_back(batch_keys[i].getValue());
                }
            },
            batch);
        return keys;
    }

    inline std::vector<std::byte> signatureOf(const FT_Iterator &it)
    {
        std::vector<std::byte> out;
        // The bytes getSignature writes into out are returned as a fresh vector, so two iterators'
        // signatures can be compared directly.
        it.getSignature(out);
        return out;
    }

}
