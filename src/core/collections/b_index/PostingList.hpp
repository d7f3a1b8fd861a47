// Posting list: the sorted set of object identities (UniqueAddress values) that
// carry one tag key, as a MorphingBIndex of 8-byte items. Its owner (the
// inverted index) keeps it as one reference word:
//
//   bits 60..63  morphology code (0 empty .. 6 b-index)
//   bits  0..59  address part: 0 for empty, the item itself for itty, else the
//                address of the record (array, sorted vector, b-index header)
//
// The word 0 is the empty list. Stored forms for 8-byte items: array_N a record
// of N items (16, 24, 32 bytes); sorted vector u32 capacity, u32 size, u32 0,
// then capacity slots (a new one has 8); b-index blocks of (page size - 12) / 8.
//
// Contract:
// - Items compare as unsigned 64-bit words; a list holds each once.
// - makeWord refuses (InternalException) an address part that needs bits 60..63:
//   such a word would open as another form.
// - A PostingList is what the object cache keeps: created empty, or opened from
//   a word; commit drops the mapped pages of its records (they are mapped again
//   at the next access). It is not thread-safe; its owner serialises use.
#pragma once

#include "core/collections/b_index/mb_index.hpp"
#include "core/memory/Address.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <functional>

namespace vln
{

    // One UniqueAddress as a packed 8-byte item.
    struct [[gnu::packed]] PostingItem
    {
        std::uint64_t m_value = 0;

        PostingItem() = default;
        PostingItem(UniqueAddress address) : m_value(address.getValue()) {}

        static PostingItem fromValue(std::uint64_t value)
        {
            PostingItem item;
            item.m_value = value;
            return item;
        }

        std::uint64_t getValue() const { return m_value; }
        UniqueAddress get() const { return UniqueAddress::fromValue(m_value); }

        friend bool operator<(const PostingItem &a, const PostingItem &b)
        {
            const std::uint64_t av = a.m_value;
            const std::uint64_t bv = b.m_value;
            return av < bv;
        }
        friend bool operator==(const PostingItem &a, const PostingItem &b)
        {
            const std::uint64_t av = a.m_value;
            const std::uint64_t bv = b.m_value;
            return av == bv;
        }
    };
    static_assert(sizeof(PostingItem) == 8 && alignof(PostingItem) == 1);

    // The handle type that index iterators copy.
    using PostingListIndex = MorphingBIndex<PostingItem, AddressType, std::less<PostingItem>>;

    namespace posting
    {
        constexpr unsigned TYPE_SHIFT = 60;
        constexpr std::uint64_t ADDRESS_MASK = 0x0FFFFFFFFFFFFFFFull;
        // Every user of a posting list asks for this limit: sorted vectors up to 48 items.
        constexpr std::uint32_t LIMIT_HINT = 48;

        inline std::uint64_t makeWord(bindex::type code, std::uint64_t address)
        {
            if ((address & ~ADDRESS_MASK) != 0) {
                THROWF(InternalException) << "Posting list address part does not fit in 60 bits: " << address;
            }
            return (static_cast<std::uint64_t>(code) << TYPE_SHIFT) | address;
        }
        inline bindex::type typeOf(std::uint64_t word) { return static_cast<bindex::type>(word >> TYPE_SHIFT); }
        inline std::uint64_t addressOf(std::uint64_t word) { return word & ADDRESS_MASK; }

        inline std::uint64_t wordOf(const PostingListIndex &list)
        {
            return makeWord(list.getType(), bindex::addressIn(list.getAddress()));
        }
    }

    class PostingList : public PostingListIndex
    {
    public:
        // A new list of the form `initial` (empty, sorted_vector or bindex).
        PostingList(Memspace &memspace, bindex::type initial = bindex::type::empty,
                    std::uint32_t hint = posting::LIMIT_HINT)
            : PostingListIndex(memspace, initial, hint)
        {
        }

        // Opens the list a reference word names.
        PostingList(Memspace &memspace, std::uint64_t word, std::uint32_t hint = posting::LIMIT_HINT)
            : PostingListIndex(memspace, AddressType(posting::addressOf(word)), posting::typeOf(word), hint)
        {
        }

        std::uint64_t getWord() const { return posting::wordOf(*this); }

        // Drops the mapped pages of the records: a later read maps the committed state.
        void commit() const
        {
            const Interface &table = getInterface();
            table.detach(table.m_raw);
        }
    };

}
