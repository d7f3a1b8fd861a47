/*
 * Exercises safe_buf_t, a cursor over a fixed byte range that calls its handler whenever a read,
 * skip, peek or size measurement would pass the end. A parameterized suite runs the same overrun
 * scenarios against two stock handlers and checks each one's message, error code and source file.
 * Plain tests cover reads that stop exactly at the end, empty buffers, lengths that would wrap
 * around, copies that keep their handler, a parser's own handler and a handler that returns
 * without throwing. Several failure cases also check that the position did not move.
 */
#include "core/memory/config.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using test::bytes;

        using test::messageOf;

        // One row per stock handler: the accessor that yields it, a runner that returns the
        // message of the exception type that handler throws, and the message, error code and
        // source-file suffix that exception must carry.
        struct HandlerCase
        {
            const char *name;
            const safe_buf_t::Handler &(*handler)();
            std::function<std::string(const std::function<void()> &)> expectFailure;
            const char *message;
            int code;
            const char *file;
        };

        const HandlerCase handler_cases[] = {
            {"address", &safe_buf_t::badAddressHandler, messageOf<BadAddressException>, "Invalid address access\n", 13,
             "core/vspace/safe_buf_t.cpp"},
            {"decoding", &Settings::decodeErrorHandler, messageOf<IOException>,
             "Data decoding error: corrupt data detected\n", 2, "core/memory/config.cpp"},
        };

        class SafeBufHandlers : public ::testing::TestWithParam<HandlerCase>
        {
        };
    }

    TEST_P(SafeBufHandlers, HandlerReportsItsOwnFailure)
    {
        const auto &c = GetParam();
        auto data = bytes({1, 2, 3});
        safe_buf_t buf(c.handler(), data.data(), data.data() + data.size());
        try {
            buf.skip(4);
            FAIL() << "reading past the end succeeded";
        } catch (const AbstractException &e) {
            EXPECT_EQ(c.message, e.getMessage());
            EXPECT_EQ(c.code, e.getErrorCode());
            // Compared by suffix, so any directory prefix in the recorded path is ignored.
            EXPECT_TRUE(e.getFile().ends_with(c.file)) << e.getFile();
        }
        // A second overrun on the same buffer fails the same way, so the first failure left the
        // buffer usable.
        EXPECT_EQ(c.message, c.expectFailure([&] { buf.skip(4); }));
        // The failed read consumed nothing.
        EXPECT_EQ(data.data(), buf.position());
    }

    TEST_P(SafeBufHandlers, ContinuationOnTheLastByteCallsTheHandler)
    {
        const auto &c = GetParam();
        // 300 is 82 2C; cut before its last byte, the continuation bit points past the end.
        auto data = bytes({0x82});
        safe_buf_t buf(c.handler(), data.data(), data.data() + data.size());
        // Both widths measure the same truncated packed integer and must report through the
        // buffer's own handler.
        EXPECT_EQ(c.message, c.expectFailure([&] { packed_u32::safeSizeOf(buf); }));
        EXPECT_EQ(c.message, c.expectFailure([&] { packed_u64::safeSizeOf(buf); }));
        // The caller's buffer is untouched by a measurement.
        EXPECT_EQ(data.data(), buf.position());
    }

    // Each instance is named after its row, giving the suffixes address and decoding.
    INSTANTIATE_TEST_SUITE_P(Handlers, SafeBufHandlers, ::testing::ValuesIn(handler_cases),
                             [](const auto &info) { return std::string(info.param.name); });

    TEST(SafeBufTest, ReadsUpToTheEndExactlyButNotBeyond)
    {
        auto data = bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99});
        safe_buf_t buf(safe_buf_t::badAddressHandler(), data.data(), data.data() + data.size());
        // Taking one byte leaves exactly eight, so the following u64 read ends precisely at the
        // end.
        EXPECT_EQ(0x11, buf.readByte());
        // Unaligned, in stored (little-endian) order.
        EXPECT_EQ(0x9988776655443322ull, buf.read<std::uint64_t>());
        EXPECT_EQ(buf.end(), buf.position());
        EXPECT_EQ(0u, buf.remaining());
        // Zero bytes are still available at the end, so skip(0) must not call the handler.
        EXPECT_NO_THROW(buf.skip(0));
        EXPECT_THROW(buf.readByte(), BadAddressException);
        EXPECT_THROW(buf.peek(), BadAddressException);
        EXPECT_EQ(buf.end(), buf.position());
    }

    TEST(SafeBufTest, EmptyBufferAcceptsNoRead)
    {
        std::vector<std::byte> none;
        // A default-constructed buffer and one over an empty range must behave alike; each is
        // copied into the loop variable.
        for (safe_buf_t buf : {safe_buf_t(), safe_buf_t(safe_buf_t::badAddressHandler(), none.data(), none.data())}) {
            EXPECT_EQ(0u, buf.remaining());
            EXPECT_THROW(buf.peek(), BadAddressException);
            EXPECT_THROW(buf.read<std::uint8_t>(), BadAddressException);
            std::uint8_t out = 0;
            EXPECT_THROW(buf.read(&out, 1), BadAddressException);
            // A zero-byte read succeeds even with nothing left.
            EXPECT_NO_THROW(buf.read(&out, 0));
        }
    }

    TEST(SafeBufTest, HugeLengthsDoNotWrapAround)
    {
        auto data = bytes({1, 2, 3, 4});
        // Starting one byte in leaves three bytes, so any length near the maximum is far out of
        // range.
        safe_buf_t buf(safe_buf_t::badAddressHandler(), data.data() + 1, data.data() + data.size());
        // A corrupt length near 2^64 must not wrap position + n back into the buffer.
        EXPECT_THROW(buf.require(std::numeric_limits<std::size_t>::max()), BadAddressException);
        EXPECT_THROW(buf.take(std::numeric_limits<std::size_t>::max() - 1), BadAddressException);
        EXPECT_EQ(data.data() + 1, buf.position());
    }

    TEST(SafeBufTest, CopiesReadIndependently)
    {
        auto data = bytes({1, 2, 3, 4});
        safe_buf_t a(Settings::decodeErrorHandler(), data.data(), data.data() + data.size());
        a.skip(1);
        // b starts where a is but advances on its own, while a stays at offset 1.
        safe_buf_t b = a;
        EXPECT_EQ(2, b.readByte());
        EXPECT_EQ(3, b.readByte());
        EXPECT_EQ(data.data() + 1, a.position());
        EXPECT_EQ(2, a.peek());
        // A copy keeps its handler.
        b.skip(1);
        // b is at the end after reading 2 and 3 and skipping one; the next skip goes through
        // decodeErrorHandler, hence IOException.
        EXPECT_THROW(b.skip(1), IOException);
        a = b;
        EXPECT_THROW(a.skip(1), IOException);
    }

    TEST(SafeBufTest, ParsersMayInstallTheirOwnHandler)
    {
        // Declared static, so the handler lives for the whole program and outlasts the buffer
        // built from it.
        static const safe_buf_t::Handler invalid_uuid = [] { THROWF(InputException) << "Invalid UUID"; };
        auto data = bytes({1, 2, 3});
        safe_buf_t buf(invalid_uuid, data.data(), data.data() + data.size());
        // Three bytes cannot supply a u32, so the custom handler's message comes through.
        EXPECT_EQ("Invalid UUID\n", messageOf<InputException>([&] { buf.read<std::uint32_t>(); }));
    }

    TEST(SafeBufTest, HandlerThatReturnsStillStopsTheRead)
    {
        static int calls = 0;
        // This handler only counts its calls and returns, yet the buffer must still refuse the
        // read.
        static const safe_buf_t::Handler forgetful = [] { ++calls; };
        auto data = bytes({1});
        safe_buf_t buf(forgetful, data.data(), data.data() + data.size());
        // safe_buf_t itself throws InternalException once the handler returns, and the handler ran
        // exactly once.
        EXPECT_THROW(buf.read<std::uint32_t>(), InternalException);
        EXPECT_EQ(1, calls);
        EXPECT_EQ(data.data(), buf.position());
    }

}
