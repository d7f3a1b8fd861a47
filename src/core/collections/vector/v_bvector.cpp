/*
 * Counts the occurrences of a byte pattern in a persistent byte vector, overlapping ones included,
 * and instantiates the byte vector template. A one-byte pattern is counted by a plain scan. A
 * longer pattern first gets a border table, then the vector streams through one Knuth-Morris-Pratt
 * pass that reads each byte once.
 */
#include "core/collections/vector/v_bvector.hpp"

#include <vector>

namespace vln
{

    template class v_bvector<std::byte>;

    std::uint64_t countOccurrences(const v_bvector<std::byte> &vector, const std::byte *pattern, std::size_t length)
    {
        if (length == 0) {
            // Each of the size + 1 positions matches the empty pattern, so a two-byte vector gives
            // 3.
            return vector.size() + 1;
        }
        std::uint64_t count = 0;
        if (length == 1) {
            for (auto it = vector.begin(), end = vector.end(); it != end; ++it) {
                if (*it == pattern[0]) {
                    ++count;
                }
            }
            return count;
        }
        // border[i]: length of the longest proper border of the first i + 1 bytes.
        std::vector<std::size_t> border(length, 0);
        for (std::size_t i = 1, k = 0; i < length; ++i) {
            while (k > 0 && pattern[i] != pattern[k]) {
                k = border[k - 1];
            }
            if (pattern[i] == pattern[k]) {
                ++k;
            }
            border[i] = k;
        }
        std::size_t matched = 0;
        for (auto it = vector.begin(), end = vector.end(); it != end; ++it) {
            const std::byte b = *it;
            // On a mismatch, fall back through shorter borders instead of rereading earlier vector
            // bytes.
            while (matched > 0 && b != pattern[matched]) {
                matched = border[matched - 1];
            }
            if (b == pattern[matched]) {
                ++matched;
            }
            // For the pattern aa in aaa, border is [0, 1], so after the first match, matched drops
            // to 1 and the third byte completes a second match: count 2.
            if (matched == length) {
                ++count;
                // Fall back to the border of the whole pattern: overlapping matches count.
                matched = border[length - 1];
            }
        }
        return count;
    }

    std::uint64_t countOccurrences(const v_bvector<std::byte> &vector, const v_bvector<std::byte> &pattern)
    {
        // Copied into contiguous memory so the matcher can index any pattern byte by position.
        std::vector<std::byte> bytes;
        bytes.reserve(pattern.size());
        for (auto it = pattern.begin(), end = pattern.end(); it != end; ++it) {
            bytes.push_back(*it);
        }
        return countOccurrences(vector, bytes.data(), bytes.size());
    }

}
