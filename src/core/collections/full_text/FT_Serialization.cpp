/*
 * Rebuilds query iterator trees and iterator factories from their stored bytes, and names a stored
 * query by the digest of its bytes. deserializeFT_Iterator reads a u16 tag and peeks the next u64
 * type id to check it. It then hands the cursor to the reader of that form. The join readers call
 * back into it through readChildren, so a tree is read depth first and each reader leaves the
 * cursor just past the bytes it consumed. Counts are checked against the bytes left with
 * ft::requireRoom before any reservation, and each join reader folds nulls from vanished posting
 * lists once all its children are read.
 */
#include "core/collections/full_text/FT_Serialization.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/base32.hpp"
#include "core/utils/hash.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

#include <array>

namespace vln
{

    namespace
    {
        using serial::read;

        // The smallest tagged child: a fixed-key iterator without keys (2 + 13).
        constexpr std::uint64_t MIN_CHILD_SIZE = 15;

        // These are the type ids the readers compare against: the key type of the query iterators
        // and the one supported index type.
        std::uint64_t keyTypeId() { return serial::typeId<UniqueAddress>(); }
        std::uint64_t postingListTypeId() { return FT_IndexTraits<PostingListIndex>::indexTypeId(); }

        // This check is shared by the AND, AND-NOT and fixed readers, whose bodies start with the
        // key type id; the OR reader checks its id itself.
        void checkKeyType(std::uint64_t id)
        {
            if (id != keyTypeId()) {
                THROWF(InternalException) << "Key type mismatch: " << id << " != " << keyTypeId();
            }
        }

        // Reads `count` tagged children; a null child stays null in the list.
        std::vector<std::unique_ptr<FT_Iterator>> readChildren(Snapshot &snapshot, std::uint64_t count,
                                                               const std::byte *&at, const std::byte *end)
        {
            // The count is checked before reserve, so a forged count cannot reserve far more than
            // the input holds. With 40 bytes left, at most 40 / 15 = 2 children pass, and a count
            // of 3 fails.
            ft::requireRoom(count, MIN_CHILD_SIZE, at, end);
            std::vector<std::unique_ptr<FT_Iterator>> children;
            children.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                // Each child is a full tagged iterator read by the general reader, so joins nest,
                // and the cursor advances past each child in turn.
                children.push_back(deserializeFT_Iterator(snapshot, at, end));
            }
            return children;
        }
    }

    namespace ft
    {
        int readDirection(const std::byte *&at, const std::byte *end)
        {
            const auto byte = read<std::uint8_t>(at, end);
            if (byte == 0xFF) {
                return -1;
            }
            if (byte == 0x01) {
                return 1;
            }
            THROWF(InternalException) << "Invalid direction: " << unsigned(byte);
            __builtin_unreachable();
        }

        void requireRoom(std::uint64_t count, std::uint64_t min_size, const std::byte *at, const std::byte *end)
        {
            // An exhausted or overrun cursor counts as no bytes left. Dividing rather than
            // multiplying count by min_size keeps a huge count from wrapping: for 10 items of 8
            // bytes, 79 bytes left fail (79 / 8 = 9) and 80 pass.
            const std::uint64_t left = at < end ? static_cast<std::uint64_t>(end - at) : 0;
            if (count > left / min_size) {
                THROWF(InternalException) << "Not enough bytes to read";
            }
        }

        swine_ptr<Fixture> findPrefix(Snapshot &snapshot, std::uint64_t uuid)
        {
            // UUID 0 would name the snapshot's current fixture: no stored query
            // refers to a prefix that way.
            swine_ptr<Fixture> fixture = uuid != 0 ? snapshot.tryGetFixture(uuid, std::nullopt) : swine_ptr<Fixture>();
            if (!fixture) {
                THROWF(InputException) << "Prefix: " << uuid << " not found";
            }
            return fixture;
        }
    }

    std::unique_ptr<FT_Iterator> deserializeFT_Iterator(Snapshot &snapshot, const std::byte *&at,
                                                        const std::byte *end)
    {
        // The guard lives until this reader returns, so each child read through readChildren
        // counts one level deeper against the nesting bound.
        const ft::NestingGuard level;
        const auto tag = read<std::uint16_t>(at, end);
        // The id is peeked, not consumed, because each form's reader reads it again itself. The
        // peek needs 8 bytes after the tag even for a tag that is then rejected, so a short buffer
        // fails as not enough bytes first.
        const auto first = ft::peek<std::uint64_t>(at, end);
        switch (tag) {
        case 1: {
            if (first != postingListTypeId()) {
                THROWF(InternalException) << "Unsupported index type ID: " << first;
            }
            // The rest of the header is validated on a private cursor, so `at` still points at the
            // index type id that deserializeFT_IndexIterator re-reads.
            const std::byte *look = at + sizeof(std::uint64_t);
            const auto key_type = read<std::uint64_t>(look, end);
            const auto index_key_type = read<std::uint64_t>(look, end);
            if (key_type != keyTypeId()) {
                THROWF(InternalException) << "Unsupported key type ID: " << key_type;
            }
            if (index_key_type != serial::typeId<std::uint64_t>()) {
                THROWF(InternalException) << "Unsupported index key type ID: " << index_key_type;
            }
            return deserializeFT_IndexIterator(snapshot, at, end);
        }
        // The range form comes in a signed and an unsigned key variant, and the peeked id picks
        // the template instance.
        case RT_FTIterator<std::int64_t>::SERIAL_TYPE_ID:
            if (first == serial::typeId<std::int64_t>()) {
                return deserializeRT_FTIterator<std::int64_t>(snapshot, at, end);
            }
            if (first == serial::typeId<std::uint64_t>()) {
                return deserializeRT_FTIterator<std::uint64_t>(snapshot, at, end);
            }
            THROWF(InternalException) << "Unsupported key type ID: " << first;
            __builtin_unreachable();
        // The join and fixed forms only share the key type check here; the second switch below
        // dispatches them.
        case FT_JoinANDIterator<true>::SERIAL_TYPE_ID:
        case FT_JoinORXIterator::SERIAL_TYPE_ID:
        case FT_ANDNOTIterator::SERIAL_TYPE_ID:
        case FT_FixedKeyIterator::SERIAL_TYPE_ID:
            if (first != keyTypeId()) {
                THROWF(InternalException) << "Unsupported key type ID: " << first;
            }
            break;
        default:
            THROWF(InternalException) << "Unsupported FT_Iterator type: " << tag;
        }
        switch (tag) {
        case FT_JoinANDIterator<true>::SERIAL_TYPE_ID:
            return FT_JoinANDIterator<true>::deserialize(snapshot, at, end);
        case FT_JoinORXIterator::SERIAL_TYPE_ID:
            return FT_JoinORXIterator::deserialize(snapshot, at, end);
        case FT_ANDNOTIterator::SERIAL_TYPE_ID:
            return FT_ANDNOTIterator::deserialize(snapshot, at, end);
        // Only the fixed-key tag reaches this case, because every other tag already returned or
        // threw in the first switch.
        default:
            return FT_FixedKeyIterator::deserialize(snapshot, at, end);
        }
    }

    std::unique_ptr<FT_Iterator> deserializeFT_IndexIterator(Snapshot &snapshot, const std::byte *&at,
                                                             const std::byte *end)
    {
        // These checks repeat the tagged reader's look-ahead, so this reader rejects a wrong
        // header however it is reached.
        const auto index_type = read<std::uint64_t>(at, end);
        if (index_type != postingListTypeId()) {
            THROWF(InternalException) << "Index type mismatch: " << index_type << " != " << postingListTypeId();
        }
        const auto key_type = read<std::uint64_t>(at, end);
        if (key_type != keyTypeId()) {
            THROWF(InternalException) << "Key type mismatch: " << key_type << " != " << keyTypeId();
        }
        const auto index_key_type = read<std::uint64_t>(at, end);
        if (index_key_type != serial::typeId<std::uint64_t>()) {
            THROWF(InternalException) << "Index key type mismatch: " << index_key_type
                                      << " != " << serial::typeId<std::uint64_t>();
        }
        // Every field is read before the tag index is checked, so even a null result leaves the
        // cursor past the whole body, and a parent join can go on to its next child. A missing
        // prefix throws before the direction byte is validated.
        const auto uuid = read<std::uint64_t>(at, end);
        const swine_ptr<Fixture> fixture = ft::findPrefix(snapshot, uuid);
        const int direction = ft::readDirection(at, end);
        const auto key = read<std::uint64_t>(at, end);
        auto *tags = fixture->getResources().trySelect<object_model::TagIndex>();
        if (!tags) {
            // A prefix without a tag index has no posting list to walk.
            return nullptr;
        }
        // This walks the short-tag index's posting list for `key` in the stored direction.
        return tags->getShortIndex().makeIterator(key, direction);
    }

    template <bool UniqueKeys>
    std::unique_ptr<FT_Iterator> FT_JoinANDIterator<UniqueKeys>::deserialize(Snapshot &snapshot, const std::byte *&at,
                                                                            const std::byte *end)
    {
        checkKeyType(read<std::uint64_t>(at, end));
        // Only unique-keys joins read back; the byte must be exactly 1.
        const auto unique = read<std::uint8_t>(at, end);
        if (unique != 1) {
            THROWF(InternalException) << "Unique keys mismatch: " << unsigned(unique) << " != " << 1;
        }
        const int direction = ft::readDirection(at, end);
        const auto count = read<std::uint32_t>(at, end);
        if (count == 0) {
            THROWF(InternalException) << "AND join without children";
        }
        // All children are read before any null is looked at, so the cursor ends past the whole
        // join even when the result is null. A single null child makes the intersection null: with
        // three children and the second null, the result is null.
        auto children = readChildren(snapshot, count, at, end);
        for (const auto &child : children) {
            if (!child) {
                return nullptr;
            }
        }
        return std::make_unique<FT_JoinANDIterator<true>>(std::move(children), direction, false);
    }

    // The template member is defined only in this file, so this explicit instantiation emits the
    // unique-keys case for callers elsewhere.
    template std::unique_ptr<FT_Iterator> FT_JoinANDIterator<true>::deserialize(Snapshot &, const std::byte *&,
                                                                               const std::byte *);

    std::unique_ptr<FT_Iterator> FT_JoinORXIterator::deserialize(Snapshot &snapshot, const std::byte *&at,
                                                                 const std::byte *end)
    {
        const auto key_type = read<std::uint64_t>(at, end);
        if (key_type != keyTypeId()) {
            THROWF(InternalException) << "Unsupported key type ID: " << key_type;
        }
        const int direction = ft::readDirection(at, end);
        // Any nonzero byte sets the ORX flag; unlike the direction byte, it is not limited to two
        // values.
        const bool is_orx = read<std::uint8_t>(at, end) != 0;
        // A count of zero is accepted here and yields a join with no children.
        const auto count = read<std::uint32_t>(at, end);
        auto read_children = readChildren(snapshot, count, at, end);
        std::vector<std::unique_ptr<FT_Iterator>> children;
        // Null children are dropped instead of nulling the whole join: of children A, null, B the
        // join keeps A and B in that order.
        for (auto &child : read_children) {
            if (child) {
                children.push_back(std::move(child));
            }
        }
        return std::make_unique<FT_JoinORXIterator>(children, direction, is_orx, false);
    }

    std::unique_ptr<FT_Iterator> FT_ANDNOTIterator::deserialize(Snapshot &snapshot, const std::byte *&at,
                                                                const std::byte *end)
    {
        checkKeyType(read<std::uint64_t>(at, end));
        const int direction = ft::readDirection(at, end);
        // The AND-NOT count is a u64, while the other joins use a u32.
        const auto count = read<std::uint64_t>(at, end);
        if (count == 0) {
            THROWF(InputException) << "Needed at least 1 inner-iterator";
        }
        auto read_children = readChildren(snapshot, count, at, end);
        // The first child is the positive set, so without it nothing can be left and the result is
        // null. Null negated children subtract nothing and are dropped, which keeps the positive
        // child at the front: P, null, N becomes P, N.
        if (!read_children.front()) {
            return nullptr;
        }
        std::vector<std::unique_ptr<FT_Iterator>> children;
        for (auto &child : read_children) {
            if (child) {
                children.push_back(std::move(child));
            }
        }
        return std::make_unique<FT_ANDNOTIterator>(std::move(children), direction, false);
    }

    std::unique_ptr<FT_Iterator> FT_FixedKeyIterator::deserialize(Snapshot &, const std::byte *&at,
                                                                  const std::byte *end)
    {
        checkKeyType(read<std::uint64_t>(at, end));
        const int direction = ft::readDirection(at, end);
        const auto count = read<std::uint32_t>(at, end);
        // Keys are a fixed 8 bytes each, so the count is bounded by the bytes left before
        // reserving.
        ft::requireRoom(count, sizeof(std::uint64_t), at, end);
        std::vector<std::uint64_t> keys;
        keys.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            keys.push_back(read<std::uint64_t>(at, end));
            // The keys are taken as sorted: an unsorted list would make the
            // searches of join and peek miss keys.
            if (i > 0 && keys[i] < keys[i - 1]) {
                // Equal neighbours pass: keys 5, 5, 7 are accepted, while 5, 3 fails with index 1.
                THROWF(InternalException) << "Fixed keys out of order at " << i;
            }
        }
        return std::make_unique<FT_FixedKeyIterator>(std::move(keys), direction, true);
    }

    std::unique_ptr<IteratorFactory> deserializeIteratorFactory(Snapshot &snapshot, const std::byte *&at,
                                                                const std::byte *end)
    {
        const auto tag = read<std::uint16_t>(at, end);
        // Only one factory tag is known; its id comes from the signed instance, but the tag serves
        // both key types.
        if (tag != RangeIteratorFactory<std::int64_t>::SERIAL_TYPE_ID) {
            THROWF(InternalException) << "Unsupported IteratorFactory type: " << tag;
        }
        // At least 16 bytes must follow the tag before the key type id is peeked.
        ft::requireRoom(1, 2 * sizeof(std::uint64_t), at, end);
        // The cursor stays on the key type id, which the chosen factory reader consumes itself.
        const auto key_type = ft::peek<std::uint64_t>(at, end);
        if (key_type == serial::typeId<std::uint64_t>()) {
            return deserializeRangeIteratorFactory<std::uint64_t>(snapshot, at, end);
        }
        if (key_type == serial::typeId<std::int64_t>()) {
            return deserializeRangeIteratorFactory<std::int64_t>(snapshot, at, end);
        }
        THROWF(InternalException) << "Unsupported key type ID: " << key_type;
        __builtin_unreachable();
    }

    std::string getDigestText(const serial::Serializable &object)
    {
        std::vector<std::byte> bytes;
        // The digest covers the object's full serialized bytes, so two objects with the same bytes
        // get the same text.
        object.serialize(bytes);
        std::array<std::byte, SHA256_DIGEST_SIZE> digest;
        sha256(bytes.data(), bytes.size(), digest.data());
        // The array leaves one char of room beyond the encoded size, and only `length` chars are
        // copied into the string.
        std::array<char, base32EncodedSize(SHA256_DIGEST_SIZE) + 1> text;
        const std::uint64_t length = base32Encode(digest.data(), digest.size(), text.data());
        return std::string(text.data(), length);
    }

}
