/*
 * Tests the packed variable-length integers (32-bit, nullable 32-bit and 64-bit), the
 * length-prefixed packed strings built on them, and the sizing of a versioned record through
 * Foundation::SafeSizeBase. A table of exact encodings drives parameterized tests. Ops and ops()
 * turn each Form into the same set of callable operations, so one test body checks writing,
 * reading, sizing, refusal on too little room, and truncation for every row. Further tests cover
 * the null marker, runs of continuation bytes that are too long, and where exceptions are
 * recorded. Fixed-seed random round trips and random byte fuzzing check that bounded measurement
 * stays inside its buffer.
 */
#include "core/memory/config.hpp"
#include "core/serialization/Foundation.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::byte>;

        using test::bytes;

        using test::messageOf;

        // The nullable form differs from u32 only where a value could be confused with null: the
        // byte written for null is the same byte that plain u32 uses for 127.
        enum class Form { u32, nullable, u64 };

        // One table row: the stored vector is the exact expected output, and its length is also
        // the expected result of every size function.
        struct Encoding
        {
            Form form;
            std::uint64_t value;
            Bytes stored;
        };

        // Lets gtest print a failing parameter with its bytes in hex; std::dec is restored after
        // each byte because std::hex stays set on the stream.
        std::ostream &operator<<(std::ostream &out, const Encoding &e)
        {
            out << "form " << int(e.form) << " value " << e.value << " bytes";
            for (auto b : e.stored) {
                out << ' ' << std::hex << std::to_integer<int>(b) << std::dec;
            }
            return out;
        }

        // Rows sit at the edges where the byte count changes, as counted by the model in
        // RoundTripsAtEveryGroupBoundary: 127 and 128, 16383 and 16384, the 32-bit maximum, and
        // the first value past it. The nullable rows show the one difference: 126 stays one byte,
        // but 127 takes two bytes so that its one-byte form stays free for null, and from 128
        // upward the bytes match u32.
        const Encoding encodings[] = {
            {Form::u32, 0, bytes({0x00})},
            {Form::u32, 1, bytes({0x01})},
            {Form::u32, 127, bytes({0x7F})},
            {Form::nullable, 127, bytes({0x80, 0x7F})},
            {Form::nullable, 126, bytes({0x7E})},
            {Form::nullable, 128, bytes({0x81, 0x00})},
            {Form::u32, 128, bytes({0x81, 0x00})},
            {Form::u32, 300, bytes({0x82, 0x2C})},
            {Form::u32, 16383, bytes({0xFF, 0x7F})},
            {Form::u32, 16384, bytes({0x81, 0x80, 0x00})},
            {Form::u32, 0xFFFFFFFF, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
            {Form::nullable, 0xFFFFFFFF, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
            {Form::u64, 300, bytes({0x82, 0x2C})},
            {Form::u64, 0x100000000ull, bytes({0x90, 0x80, 0x80, 0x80, 0x00})},
            {Form::u64, 0xFFFFFFFFFFFFFFFFull, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        };

        // Operations of one form, so that a table drives all three.
        struct Ops
        {
            // Predicted byte count for a value, which must equal the row's stored length.
            std::function<std::size_t(std::uint64_t)> sizeOf;
            // The pointer is passed by reference and is left one past the last byte written; the
            // third argument is the end of the writable room.
            std::function<void(std::byte *&, std::uint64_t, const std::byte *)> write;
            std::function<std::uint64_t(const std::byte *)> value;
            // Measures from a raw pointer with no buffer end, so only the format's own length
            // limit stops it.
            std::function<std::size_t(const std::byte *)> safeSizeOf;
            // Measures through a safe_buf_t, which knows its end and calls its handler when a read
            // would pass it.
            std::function<std::size_t(safe_buf_t)> boundedSizeOf;
        };

        // Values travel through Ops as uint64 and are narrowed with T(v), so rows for the 32-bit
        // forms must hold values that fit in 32 bits. The nullable form is read back through
        // decodeNullable, which throws on the null marker.
        template <typename P> Ops opsOf()
        {
            using T = typename P::value_type;
            Ops ops;
            ops.sizeOf = [](std::uint64_t v) { return P::sizeOf(T(v)); };
            ops.write = [](std::byte *&at, std::uint64_t v, const std::byte *end) { P::write(at, T(v), end); };
            if constexpr (std::is_same_v<P, packed_nullable_u32>) {
                ops.value = [](const std::byte *at) { return P::decodeNullable(at); };
            } else {
                ops.value = [](const std::byte *at) { return P::value(at); };
            }
            ops.safeSizeOf = [](const std::byte *at) { return P::safeSizeOf(at); };
            ops.boundedSizeOf = [](safe_buf_t buf) { return P::safeSizeOf(buf); };
            return ops;
        }

        const Ops &ops(Form form)
        {
            // Function-local statics are built once, on first use, and shared by every test, so
            // the returned references stay valid.
            static const Ops u32 = opsOf<packed_u32>(), nullable = opsOf<packed_nullable_u32>(), u64 = opsOf<packed_u64>();
            // Any Form other than u32 and nullable selects the u64 operations.
            return form == Form::u32 ? u32 : form == Form::nullable ? nullable : u64;
        }

        // Parameterized by one Encoding row; each TEST_P below runs once per row of the table.
        class PackedIntEncoding : public ::testing::TestWithParam<Encoding>
        {
        };
    }

    TEST_P(PackedIntEncoding, WritesReadsAndMeasuresTheStoredBytes)
    {
        const auto &e = GetParam();
        const auto &op = ops(e.form);
        const std::size_t n = e.stored.size();
        // The size is checked on its own first, so a wrong prediction is reported apart from a
        // wrong write.
        EXPECT_EQ(n, op.sizeOf(e.value));

        // Written into exactly n bytes: enough room is room enough.
        Bytes out(n, std::byte(0xAA));
        // The 0xAA fill makes any byte the write failed to set show up in the comparison, and the
        // end passed is exactly n bytes past the start.
        std::byte *at = out.data();
        op.write(at, e.value, out.data() + n);
        EXPECT_EQ(e.stored, out);
        EXPECT_EQ(out.data() + n, at);

        EXPECT_EQ(e.value, op.value(e.stored.data()));
        EXPECT_EQ(n, op.safeSizeOf(e.stored.data()));
        // The bounded measurement gets exactly the stored bytes and must succeed without looking
        // past them.
        safe_buf_t exact(safe_buf_t::badAddressHandler(), e.stored.data(), e.stored.data() + n);
        EXPECT_EQ(n, op.boundedSizeOf(exact));
    }

    // With one byte less than needed, the write must throw before changing anything: both the
    // buffer contents and the caller's pointer must be untouched.
    TEST_P(PackedIntEncoding, OneByteShortWritesNothing)
    {
        const auto &e = GetParam();
        const auto &op = ops(e.form);
        const std::size_t n = e.stored.size();
        Bytes out(n, std::byte(0xAA));
        std::byte *at = out.data();
        EXPECT_EQ("packed_int overflow\n",
                  messageOf<InternalException>([&] { op.write(at, e.value, out.data() + n - 1); }));
        EXPECT_EQ(Bytes(n, std::byte(0xAA)), out);
        EXPECT_EQ(out.data(), at);
    }

    TEST_P(PackedIntEncoding, EveryTruncationCallsTheHandler)
    {
        const auto &e = GetParam();
        const auto &op = ops(e.form);
        // Every prefix from empty up to one byte short of the full encoding is tried.
        for (std::size_t cut = 0; cut < e.stored.size(); ++cut) {
            // An allocation of exactly the cut size, so that a read past it is caught by the sanitizer.
            Bytes head(e.stored.begin(), e.stored.begin() + cut);
            // With the decode error handler, running off the end of the buffer comes out as an
            // IOException.
            safe_buf_t buf(Settings::decodeErrorHandler(), head.data(), head.data() + head.size());
            EXPECT_THROW(op.boundedSizeOf(buf), IOException) << "cut at " << cut;
        }
    }

    // Names such as u32_300 or nullable_127 combine form and value, so rows that share a value
    // under different forms still get distinct test names.
    INSTANTIATE_TEST_SUITE_P(Table, PackedIntEncoding, ::testing::ValuesIn(encodings), [](const auto &info) {
        const char *form = info.param.form == Form::u32 ? "u32_" : info.param.form == Form::nullable ? "nullable_" : "u64_";
        return form + std::to_string(info.param.value);
    });

    TEST(PackedIntTest, NullIsOneByteAndRefusesToDecode)
    {
        Bytes out(1);
        std::byte *at = out.data();
        // Null fits in one byte, so writing it into exactly one byte of room succeeds.
        packed_nullable_u32::writeNullable(at, std::nullopt, out.data() + 1);
        EXPECT_EQ(bytes({0x7F}), out);
        EXPECT_EQ(1u, packed_nullable_u32::sizeOfNullable(std::nullopt));
        EXPECT_TRUE(packed_nullable_u32::isNull(out.data()));
        // tryDecode reports null as nullopt, while decodeNullable on the same byte throws.
        EXPECT_EQ(std::nullopt, packed_nullable_u32::tryDecode(out.data()));
        EXPECT_EQ(1u, packed_nullable_u32::safeSizeOf(out.data()));
        EXPECT_EQ("packed_int unable to decode null\n",
                  messageOf<InternalException>([&] { packed_nullable_u32::decodeNullable(out.data()); }));

        // 127 must never read back as null.
        auto stored = bytes({0x80, 0x7F});
        // Here the first byte carries the continuation bit, so the 0x7F that follows is a value
        // group and not the null marker.
        EXPECT_FALSE(packed_nullable_u32::isNull(stored.data()));
        EXPECT_EQ(127u, packed_nullable_u32::tryDecode(stored.data()));

        at = out.data();
        // With no room at all, writing null throws and leaves the pointer where it was.
        EXPECT_THROW(packed_nullable_u32::writeNullable(at, std::nullopt, out.data()), InternalException);
        EXPECT_EQ(out.data(), at);
    }

    TEST(PackedIntTest, TooManyContinuationBytesIsBadData)
    {
        // Exactly sized allocations: the plain measurement must stop after the longest form.
        Bytes five(5, std::byte(0x80));
        // The longest u32 form is five bytes (0xFFFFFFFF in the table), so five continuation bytes
        // in a row can never end a valid u32, and measurement throws "bad data" without reading a
        // sixth byte.
        EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { packed_u32::safeSizeOf(five.data()); }));
        EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { packed_nullable_u32::safeSizeOf(five.data()); }));
        Bytes ten(10, std::byte(0x80));
        // The same limit for u64 is ten bytes, the length of the table's 64-bit maximum.
        EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { packed_u64::safeSizeOf(ten.data()); }));

        // Within a buffer that holds more, the bounded form also gives up at the longest form.
        auto six = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
        // The terminator sits at the sixth byte, one past the u32 limit, so the bounded u32
        // measurement must still fail even though it never runs out of buffer.
        safe_buf_t buf(safe_buf_t::badAddressHandler(), six.data(), six.data() + six.size());
        EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { packed_u32::safeSizeOf(buf); }));
        // The same bytes are a valid 6-byte u64.
        EXPECT_EQ(6u, packed_u64::safeSizeOf(six.data()));
        // Six bytes are within the ten-byte u64 limit. All groups are zero, so the value is 0: a
        // non-shortest form that is still accepted when read.
        EXPECT_EQ(6u, packed_u64::safeSizeOf(buf));
        EXPECT_EQ(0u, packed_u64::value(six.data()));

        // Ten continuation bytes and then a terminator make eleven, one past the u64 limit.
        Bytes eleven(10, std::byte(0x80));
        eleven.push_back(std::byte(0));
        safe_buf_t long_buf(safe_buf_t::badAddressHandler(), eleven.data(), eleven.data() + eleven.size());
        EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { packed_u64::safeSizeOf(long_buf); }));
    }

    TEST(PackedIntTest, ThrowSitesAreRecorded)
    {
        Bytes five(5, std::byte(0x80));
        try {
            packed_u32::safeSizeOf(five.data());
            FAIL();
        } catch (const InternalException &e) {
            // The exception records the function that threw and its source file, and the test
            // checks both parts.
            EXPECT_NE(std::string::npos, e.getFunction().find("o_packed_int")) << e.getFunction();
            EXPECT_TRUE(e.getFunction().ends_with("::safeSizeOf")) << e.getFunction();
            EXPECT_TRUE(e.getFile().ends_with("core/serialization/packed_int.cpp")) << e.getFile();
        }
    }

    TEST(PackedIntTest, RoundTripsAtEveryGroupBoundary)
    {
        // Values around each 7-bit boundary and random ones, against a model of the byte count.
        std::vector<std::uint64_t> values;
        // For each power p from 2 to 2^63 this adds p-1, p and p+1, so every 7-bit group edge (128
        // = 2^7, 16384 = 2^14, and so on) is crossed from both sides.
        for (unsigned bits = 1; bits < 64; ++bits) {
            std::uint64_t p = std::uint64_t(1) << bits;
            values.insert(values.end(), {p - 1, p, p + 1});
        }
        // Fixed seeds make any failure repeat on the next run.
        std::mt19937_64 rng(7);
        for (int i = 0; i < 2000; ++i) {
            // Shifting right by a random amount spreads the values over all magnitudes, so short
            // encodings are as common as long ones.
            values.push_back(rng() >> (rng() % 64));
        }
        values.push_back(~std::uint64_t(0));
        // Counts 7-bit groups. For example, 300 is at least 128, so it shifts to 2 with n = 2 and
        // then stops, giving two bytes as in the table. The 32-bit maximum gives 5 and the 64-bit
        // maximum gives 10.
        auto model = [](std::uint64_t v) {
            std::size_t n = 1;
            while (v >= 128) {
                v >>= 7;
                ++n;
            }
            return n;
        };
        for (auto v : values) {
            // Ten bytes is the model's count for the largest u64, so every write fits.
            Bytes out(10);
            std::byte *at = out.data();
            packed_u64::write(at, v, out.data() + out.size());
            ASSERT_EQ(model(v), std::size_t(at - out.data())) << v;
            ASSERT_EQ(v, packed_u64::value(out.data()));
            ASSERT_EQ(model(v), packed_u64::safeSizeOf(out.data()));
            // Shortest form: no leading zero group.
            if (v >= 128) {
                // A first byte of exactly 0x80 would be a continuation byte carrying a zero group.
                ASSERT_NE(std::byte(0x80), out[0]) << v;
            }
            if (v <= 0xFFFFFFFF) {
                auto v32 = std::uint32_t(v);
                Bytes out32(5);
                std::byte *at32 = out32.data();
                packed_u32::write(at32, v32, out32.data() + 5);
                // The u32 and u64 forms are the same bytes.
                ASSERT_TRUE(std::equal(out32.data(), at32, out.data(), at)) << v;
                // The u32 bytes match the first part of the u64 output, so the values read back
                // match too.
                ASSERT_EQ(v32, packed_u32::value(out32.data()));
                // The pointer is reset because the previous write moved it past the bytes it
                // wrote.
                at32 = out32.data();
                packed_nullable_u32::write(at32, v32, out32.data() + 5);
                ASSERT_EQ(v32, packed_nullable_u32::decodeNullable(out32.data()));
                ASSERT_FALSE(packed_nullable_u32::isNull(out32.data()));
            }
        }
    }

    TEST(PackedIntTest, RandomBytesNeverReadPastTheBuffer)
    {
        std::mt19937 rng(11);
        for (int round = 0; round < 20000; ++round) {
            // Lengths from 0 to 12 reach past the ten-byte u64 limit, so all three outcomes occur:
            // success, running off the end, and bad data.
            Bytes data(rng() % 13);
            for (auto &b : data) {
                // Mostly continuation bytes, so that long and cut-off integers are common.
                b = std::byte(rng() % 4 ? (0x80 | (rng() & 0x7F)) : (rng() & 0xFF));
            }
            // The same buffer is measured as u32 (form 0) and as u64 (form 1).
            safe_buf_t buf(Settings::decodeErrorHandler(), data.data(), data.data() + data.size());
            for (int form = 0; form < 2; ++form) {
                try {
                    std::size_t n = form ? packed_u64::safeSizeOf(buf) : packed_u32::safeSizeOf(buf);
                    ASSERT_LE(n, data.size());
                    // A successful measurement ends on the first byte without the continuation
                    // bit; success needs such a byte, so n is at least 1 here.
                    ASSERT_EQ(0, std::to_integer<int>(data[n - 1]) & 0x80);
                } catch (const IOException &) {
                    // Ran off the end: every byte present carries a continuation bit.
                    for (auto b : data) {
                        // Any byte without the continuation bit would have ended the integer
                        // inside the buffer.
                        ASSERT_NE(0, std::to_integer<int>(b) & 0x80);
                    }
                } catch (const InternalException &e) {
                    // "bad data" is only possible once the buffer holds at least the longest form
                    // of that width.
                    ASSERT_EQ("bad data\n", e.getMessage());
                    ASSERT_GE(data.size(), form ? 10u : 5u);
                }
            }
            // A fresh copy for each string measurement, because bounded measurement moves the
            // buffer position forward.
            safe_buf_t sbuf = buf;
            try {
                // The length prefix may claim more text than remains, and that must end in one of
                // the two caught exceptions rather than in a read past the data.
                std::size_t n = o_packed_string::safeSizeOf(sbuf);
                ASSERT_LE(n, data.size());
                // On success the position sits exactly after the length prefix and the text.
                ASSERT_EQ(data.data() + n, sbuf.position());
            } catch (const IOException &) {
            } catch (const InternalException &e) {
                ASSERT_EQ("bad data\n", e.getMessage());
            }
            sbuf = buf;
            try {
                // The nullable string form must stay inside the buffer in the same way, whether or
                // not it reads the null marker.
                std::size_t n = o_nullable_packed_string::safeSizeOf(sbuf);
                ASSERT_LE(n, data.size());
            } catch (const IOException &) {
            } catch (const InternalException &e) {
                ASSERT_EQ("bad data\n", e.getMessage());
            }
        }
    }

    namespace
    {
        // One string case; text is nullopt only for the nullable null case, and the plain cases
        // must always carry text because the helper dereferences it.
        struct StringCase
        {
            const char *name;
            bool nullable;
            std::optional<std::string> text;
            // Only the length prefix and the first text byte are compared, since the rest of each
            // text repeats one character.
            Bytes head;        // the first stored bytes
            std::size_t size;  // all stored bytes
        };

        // Sizes follow the integer table. For "long", 200 is at least 128, so the length takes two
        // bytes and the total is 2 + 200 = 202. For "nullable_127", the length 127 takes two bytes
        // in the nullable form, so the total is 2 + 127 = 129.
        const StringCase string_cases[] = {
            {"empty", false, std::string(), bytes({0x00}), 1},
            {"short", false, std::string("abc"), bytes({0x03, 'a', 'b', 'c'}), 4},
            {"long", false, std::string(200, 'x'), bytes({0x81, 0x48, 'x'}), 202},
            {"nullable_null", true, std::nullopt, bytes({0x7F}), 1},
            {"nullable_empty", true, std::string(), bytes({0x00}), 1},
            {"nullable_126", true, std::string(126, 'y'), bytes({0x7E, 'y'}), 127},
            {"nullable_127", true, std::string(127, 'y'), bytes({0x80, 0x7F, 'y'}), 129},
        };

        class PackedString : public ::testing::TestWithParam<StringCase>
        {
        protected:
            // The cursor starts with both its base and its position at the start of out, so
            // bytesWritten counts from the first byte. room sets the end of the writable space.
            Foundation::Cursor write(Bytes &out, std::size_t room) const
            {
                const auto &c = GetParam();
                Foundation::Cursor cursor(out.data(), out.data());
                if (c.nullable) {
                    return o_nullable_packed_string::write(cursor, c.text ? c.text->c_str() : nullptr, out.data() + room);
                }
                return o_packed_string::write(cursor, std::string_view(*c.text), out.data() + room);
            }

            // Uses the bounded measurement that matches the case's form; the passed buffer is
            // advanced.
            std::size_t bounded(safe_buf_t &buf) const
            {
                return GetParam().nullable ? o_nullable_packed_string::safeSizeOf(buf) : o_packed_string::safeSizeOf(buf);
            }
        };
    }

    TEST_P(PackedString, WritesTheLengthThenTheText)
    {
        const auto &c = GetParam();
        // Exactly size bytes, filled with 0xAA, so a write that needs even one more byte would
        // overflow.
        Bytes out(c.size, std::byte(0xAA));
        auto cursor = write(out, c.size);
        EXPECT_EQ(c.size, cursor.bytesWritten());
        EXPECT_EQ(out.data() + c.size, cursor.position);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin()));

        if (c.nullable) {
            // The nullable sizeOf takes an optional string_view, and nullopt sizes the null
            // marker.
            EXPECT_EQ(c.size, o_nullable_packed_string::sizeOf(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt));
            EXPECT_EQ(c.size, o_nullable_packed_string::safeSizeOf(out.data()));
            auto text = o_nullable_packed_string::get(out.data());
            EXPECT_EQ(c.text.has_value(), text.has_value());
            if (c.text) {
                EXPECT_EQ(*c.text, *text);
            }
        } else {
            EXPECT_EQ(c.size, o_packed_string::sizeOf(*c.text));
            EXPECT_EQ(c.size, o_packed_string::safeSizeOf(out.data()));
            EXPECT_EQ(*c.text, o_packed_string::get(out.data()));
        }
        safe_buf_t buf(safe_buf_t::badAddressHandler(), out.data(), out.data() + out.size());
        // After measuring, the buffer must sit exactly at its end: nothing is left unread and
        // nothing is read past it.
        EXPECT_EQ(c.size, bounded(buf));
        EXPECT_EQ(buf.end(), buf.position());
    }

    TEST_P(PackedString, ShortOfRoomWritesNothing)
    {
        const auto &c = GetParam();
        Bytes out(c.size, std::byte(0xAA));
        // With one byte short, the write throws before the length prefix is written, so the whole
        // buffer must still hold 0xAA.
        EXPECT_EQ("packed_int overflow\n", messageOf<InternalException>([&] { write(out, c.size - 1); }));
        EXPECT_EQ(Bytes(c.size, std::byte(0xAA)), out);
    }

    TEST_P(PackedString, EveryTruncationCallsTheHandler)
    {
        const auto &c = GetParam();
        // The full encoding is written once; each loop pass measures one of its prefixes.
        Bytes full(c.size);
        write(full, c.size);
        for (std::size_t cut = 0; cut < c.size; ++cut) {
            Bytes head(full.begin(), full.begin() + cut);
            safe_buf_t buf(safe_buf_t::badAddressHandler(), head.data(), head.data() + head.size());
            // The bad address handler reports a truncated string as BadAddressException, not the
            // IOException that the decode error handler gives.
            EXPECT_THROW(bounded(buf), BadAddressException) << "cut at " << cut;
        }
    }

    // Test names come from each case's name field, which must be unique.
    INSTANTIATE_TEST_SUITE_P(Table, PackedString, ::testing::ValuesIn(string_cases),
                             [](const auto &info) { return std::string(info.param.name); });

    TEST(PackedStringTest, NullCStringIsEmptyInThePlainForm)
    {
        Bytes out(1, std::byte(0xAA));
        // The plain form writes a null C string as an empty string, so it uses one length byte.
        auto cursor = o_packed_string::write(Foundation::Cursor(out.data(), out.data()), static_cast<const char *>(nullptr),
                                             out.data() + 1);
        EXPECT_EQ(bytes({0x00}), out);
        EXPECT_EQ(1u, cursor.bytesWritten());
    }

    TEST(PackedStringTest, CorruptLengthRunsIntoTheHandler)
    {
        // Length 300 with three bytes of text behind it.
        auto stored = bytes({0x82, 0x2C, 'a', 'b', 'c'});
        // The prefix bytes are the table's encoding of 300, but only three bytes of text follow,
        // so measuring must run into the handler.
        safe_buf_t buf(Settings::decodeErrorHandler(), stored.data(), stored.data() + stored.size());
        EXPECT_THROW(o_packed_string::safeSizeOf(buf), IOException);
        // These bytes are not the null marker, so the nullable form also reads them as a length of
        // 300 and fails the same way.
        EXPECT_THROW(o_nullable_packed_string::safeSizeOf(buf), IOException);
    }

    namespace
    {
        // A versioned record: u16 version, u32 hash, then a plain and a nullable packed string.
        constexpr std::size_t fixed_part = 6;

        // Reads the leading u16 version and builds a SafeSizeBase with fixed size 6. The second
        // argument is the version from which optional fields count, as
        // OptionalFieldsCountFromTheMode shows; at 0, every accepted version counts them. The
        // construction throws when the record's version is newer than impl_version. The skip jumps
        // over the four hash bytes to reach the strings.
        std::uint64_t sizeRecord(const Bytes &record, std::uint16_t impl_version = 0)
        {
            safe_buf_t buf(safe_buf_t::badAddressHandler(), record.data(), record.data() + record.size());
            auto version = buf.read<std::uint16_t>();
            Foundation::SafeSizeBase size(fixed_part, 0, version, impl_version);
            buf.skip(fixed_part - 2);
            if (size.countsOptional()) {
                size += o_packed_string::safeSizeOf(buf);
                size += o_nullable_packed_string::safeSizeOf(buf);
            }
            return size.getSize();
        }

        // The buffer is sized exactly from the two sizeOf results, and the version is copied in
        // native byte order, which buf.read reads back. The cursor's base is the record start but
        // its position is past the fixed part, so bytesWritten covers the whole record.
        Bytes makeRecord(std::uint16_t version, std::string_view name, const char *type_id)
        {
            Bytes record(fixed_part + o_packed_string::sizeOf(name) +
                         o_nullable_packed_string::sizeOf(type_id ? std::optional<std::string_view>(type_id) : std::nullopt));
            std::memcpy(record.data(), &version, 2);
            Foundation::Cursor cursor(record.data(), record.data() + fixed_part);
            const std::byte *end = record.data() + record.size();
            cursor = o_packed_string::write(cursor, name, end);
            cursor = o_nullable_packed_string::write(cursor, type_id, end);
            EXPECT_EQ(record.size(), cursor.bytesWritten());
            return record;
        }
    }

    TEST(SafeSizeBaseTest, SizesAVersionedRecord)
    {
        // 6 fixed bytes, plus 1 + 3 for "abc", plus 1 for the null marker.
        EXPECT_EQ(6u + 4 + 1, sizeRecord(makeRecord(0, "abc", nullptr)));
        // The plain 127-character name takes one length byte (127 needs two bytes only in the
        // nullable form), so it adds 128 bytes; "tid" adds 1 + 3 = 4. The total is 6 + 128 + 4.
        EXPECT_EQ(6u + 1 + 128 + 3, sizeRecord(makeRecord(0, std::string(127, 'n'), "tid")));
        // A newer implementation sizes older records.
        EXPECT_EQ(6u + 4 + 1, sizeRecord(makeRecord(0, "abc", nullptr), 3));
    }

    TEST(SafeSizeBaseTest, RefusesARecordNewerThanTheImplementation)
    {
        auto record = makeRecord(1, "abc", nullptr);
        try {
            // The implementation version defaults to 0, so a version 1 record is newer and must be
            // refused.
            sizeRecord(record);
            FAIL() << "a version 1 record was sized";
        } catch (const InternalException &e) {
            // The message names both the implementation version and the object version.
            EXPECT_EQ("critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                      "version: 1\n",
                      e.getMessage());
            EXPECT_TRUE(e.getFunction().ends_with("SafeSizeBase::assertPrecondition")) << e.getFunction();
        }
    }

    TEST(SafeSizeBaseTest, OptionalFieldsCountFromTheMode)
    {
        // Object version 1 is below the counting version 2, so optional fields are not counted.
        Foundation::SafeSizeBase before(10, 2, 1, 5);
        EXPECT_FALSE(before.countsOptional());
        Foundation::SafeSizeBase from(10, 2, 2, 5);
        EXPECT_TRUE(from.countsOptional());
        // Added sizes go on top of the fixed size: 10 + 7 = 17.
        from += 7;
        EXPECT_EQ(17u, from.getSize());
        // getObjectVersion gives back the third constructor argument.
        EXPECT_EQ(2u, from.getObjectVersion());
    }

}
