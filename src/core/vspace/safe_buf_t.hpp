// A read cursor that knows where its bytes end.
//
// Contract:
// - Parsers of stored or foreign bytes read through safe_buf_t; every read first
//   checks that it stays within [position, end). A read that would pass the end
//   calls the buffer's error handler, which throws; the read never happens.
//   Reaching the end exactly is fine.
// - The handler decides what the caller sees: badAddressHandler() for records
//   reached through addresses, Settings::decodeErrorHandler() (core/memory/config)
//   for stored storage structures, or a parser's own.
// - A safe_buf_t is three words and is copied freely. It only points to its handler,
//   which must outlive it: handlers are process-wide constants, so a temporary
//   function object is refused at compile time.
// - Nothing is shared between copies; a buffer belongs to the thread using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace vln
{

    class safe_buf_t
    {
    public:
        using Handler = std::function<void()>;

        // Throws BadAddressException "Invalid address access".
        static const Handler &badAddressHandler();

        // An empty buffer over the address handler.
        safe_buf_t() noexcept;
        safe_buf_t(const Handler &handler, const std::byte *begin, const std::byte *end) noexcept
            : m_handler(&handler), m_position(begin), m_end(end)
        {
        }
        // The buffer would keep a pointer to a destroyed handler.
        safe_buf_t(Handler &&, const std::byte *, const std::byte *) = delete;

        const std::byte *position() const noexcept { return m_position; }
        const std::byte *end() const noexcept { return m_end; }
        std::size_t remaining() const noexcept
        {
            return m_end > m_position ? static_cast<std::size_t>(m_end - m_position) : 0;
        }
        const Handler &handler() const noexcept { return *m_handler; }

        // Calls the handler unless n more bytes can be read.
        void require(std::size_t n) const
        {
            if (n > remaining()) {
                fail();
            }
        }

        // The next n bytes, checked; the position moves past them.
        const std::byte *take(std::size_t n)
        {
            require(n);
            const std::byte *at = m_position;
            m_position += n;
            return at;
        }

        void skip(std::size_t n) { take(n); }

        // The next byte, checked, without moving.
        std::uint8_t peek() const
        {
            require(1);
            return std::to_integer<std::uint8_t>(*m_position);
        }

        std::uint8_t readByte() { return std::to_integer<std::uint8_t>(*take(1)); }

        // A fixed-size value as stored (unaligned, the host's little-endian order).
        template <typename T> T read()
        {
            static_assert(std::is_trivially_copyable_v<T>);
            T value;
            std::memcpy(&value, take(sizeof(T)), sizeof(T));
            return value;
        }

        void read(void *out, std::size_t n)
        {
            const std::byte *at = take(n);
            if (n != 0) {
                std::memcpy(out, at, n);
            }
        }

    private:
        const Handler *m_handler;
        const std::byte *m_position;
        const std::byte *m_end;

        // Calls the handler; a handler that returns is a programming error, and the
        // read must still not happen.
        [[noreturn]] void fail() const;
    };

}
