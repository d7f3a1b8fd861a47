/*
 * Converts an object id to and from its base32 text and orders ids. toBase32 puts the uuid's 8 raw
 * bytes before the address and storage class as packed u64 fields, then encodes only the bytes
 * written. tryParseBase32 decodes into a stack buffer and reads the same three fields back through
 * a bounded cursor. fromBase32 turns a zero or partly zero result into an InputException.
 */
#include "object_model/value/ObjectId.hpp"

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/base32.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstring>

namespace vln::object_model
{

    namespace
    {
        constexpr std::size_t uuid_size = 8;
        // uuid, the longest packed address and the longest packed class.
        constexpr std::size_t max_byte_size = uuid_size + packed_u64::max_size + 2;
        // The decoder may write one partial byte beyond the longest accepted text.
        constexpr std::size_t decode_room = base32DecodeRoom(ObjectId::max_text_length);

        // A function-local static, so every cursor built by tryParseBase32 shares one handler
        // object, which throws when a read runs past the decoded bytes.
        const safe_buf_t::Handler &invalidUUIDHandler()
        {
            static const safe_buf_t::Handler handler = [] { THROWF(InputException) << "Invalid UUID"; };
            return handler;
        }

        // Built with the other statics of the module, not on first parse.
        [[maybe_unused]] const safe_buf_t::Handler &g_handler = invalidUUIDHandler();

        // Sizing the field before taking it makes take consume exactly that field and leaves the
        // cursor on the next one.
        std::uint64_t readPacked(safe_buf_t &buf)
        {
            const std::size_t n = packed_u64::safeSizeOf(buf);
            return packed_u64::value(buf.take(n));
        }
    }

    std::size_t ObjectId::toBase32(char *out) const
    {
        std::byte bytes[max_byte_size];
        std::memcpy(bytes, &m_uuid, uuid_size);
        std::byte *at = bytes + uuid_size;
        const std::byte *end = bytes + max_byte_size;
        packed_u64::write(at, m_address, end);
        packed_u64::write(at, std::uint64_t(m_storage_class), end);
        // Only the at - bytes bytes are encoded. The 13 bytes of the header's example give 104
        // bits, so 21 characters.
        return base32Encode(bytes, std::uint64_t(at - bytes), out);
    }

    std::string ObjectId::toBase32() const
    {
        char text[text_buffer_size];
        const std::size_t n = toBase32(text);
        return std::string(text, n);
    }

    ObjectId ObjectId::tryParseBase32(const char *text)
    {
        // A null or over-long text is refused before decoding, which keeps the decoded bytes
        // within decode_room.
        if (!text || std::strlen(text) > max_text_length) {
            return {};
        }
        std::byte bytes[decode_room];
        const std::size_t size = base32Decode(text, bytes);
        // Each packed field takes at least one byte, so fewer than 10 bytes cannot hold an id.
        if (size < uuid_size + 2) {
            return {};
        }
        safe_buf_t buf(invalidUUIDHandler(), bytes, bytes + size);
        ObjectId result;
        result.m_uuid = buf.read<std::uint64_t>();
        result.m_address = readPacked(buf);
        // Only the low byte of the packed class is kept: 81 5F reads as 223, and a value of 0x10D
        // would become 13.
        result.m_storage_class = StorageClass(readPacked(buf) & 0xFF);
        // One spare byte: the partial byte of a text whose bits do not end on a byte.
        if (buf.remaining() > 1) {
            return {};
        }
        // An id with a zero uuid, a zero address or class 0 still comes back from here; only
        // fromBase32 rejects it, through isInvalid.
        return result;
    }

    ObjectId ObjectId::fromBase32(const char *text)
    {
        const ObjectId result = tryParseBase32(text);
        if (result.isInvalid()) {
            THROWF(InputException) << "Invalid UUID: " << (text ? text : "");
        }
        return result;
    }

    std::strong_ordering ObjectId::operator<=>(const ObjectId &other) const noexcept
    {
        if (auto c = m_uuid <=> other.m_uuid; c != 0) {
            return c;
        }
        if (auto c = m_address <=> other.m_address; c != 0) {
            return c;
        }
        return std::uint8_t(m_storage_class) <=> std::uint8_t(other.m_storage_class);
    }

}
