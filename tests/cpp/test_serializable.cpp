/*
 * Tests the serialization foundation: the process-wide registry of numeric type ids and qualified
 * type names, bounds-checked reads of fixed-size values from a byte cursor, serial::pop of
 * variable-length records measured through safeSizeOf, and the packing of UniqueAddress. A local
 * record type, o_test_def, with its writer push, gives pop intact, truncated, damaged and
 * newer-version bytes to work on. Throughout, a failed read or pop must leave the caller's cursor
 * where it was.
 */
#include "core/memory/Address.hpp"
#include "core/serialization/Foundation.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::byte>;

        using test::messageOf;

        // Types that only these tests ever register.
        struct NeverRegistered
        {
        };
        struct RegisteredTwice
        {
        };
        struct RegisteredFromThreads
        {
        };
        // Wrapping a tag gives each test its own template instance to register.
        template <typename T> struct Container
        {
        };
    }

    TEST(TypeIdTest, BuiltInIdsAreFixed)
    {
        // The ids are compared as constants, and later tests here also rely on double being 12.
        EXPECT_EQ(1u, serial::typeId<std::int8_t>());
        EXPECT_EQ(2u, serial::typeId<std::int16_t>());
        EXPECT_EQ(3u, serial::typeId<std::int32_t>());
        EXPECT_EQ(4u, serial::typeId<std::int64_t>());
        EXPECT_EQ(5u, serial::typeId<std::uint8_t>());
        EXPECT_EQ(6u, serial::typeId<std::uint16_t>());
        EXPECT_EQ(7u, serial::typeId<std::uint32_t>());
        EXPECT_EQ(8u, serial::typeId<std::uint64_t>());
        EXPECT_EQ(9u, serial::typeId<AddressType>());
        EXPECT_EQ(10u, serial::typeId<UniqueAddress>());
        EXPECT_EQ(11u, serial::typeId<float>());
        EXPECT_EQ(12u, serial::typeId<double>());
        EXPECT_EQ(13u, serial::typeId<std::string>());
    }

    TEST(TypeIdTest, UnknownTypeNamesItself)
    {
        const std::string &name = serial::getTypeName<NeverRegistered>();
        // The name is fully qualified, anonymous namespace included.
        EXPECT_EQ("vln::(anonymous namespace)::NeverRegistered", name);
        try {
            serial::typeId<NeverRegistered>();
            FAIL() << "an unregistered type has an id";
        } catch (const InternalException &e) {
            EXPECT_EQ("Type ID not found for " + name + "\n", e.getMessage());
            // The exception records the function that threw it.
            EXPECT_EQ("vln::serial::typeId", e.getFunction());
        }
    }

    TEST(TypeIdTest, RegisteredIdIsKeptAndNeverReplaced)
    {
        using T = Container<RegisteredTwice>;
        // A composed container id, as the serializers build them.
        const std::uint64_t id = (serial::typeId<UniqueAddress>() << 32) | (serial::typeId<AddressType>() << 16) | 1;
        // With the built-in ids 10 and 9 the composed id is 0xA00090001; registering it returns
        // it, and registering it again is accepted.
        EXPECT_EQ(id, serial::typeId<T>(id));
        EXPECT_EQ(id, serial::typeId<T>(id));
        // A different id for the same type is refused, and the message names the type.
        EXPECT_EQ("Different type ID already set for " + serial::getTypeName<T>() + "\n",
                  messageOf<InternalException>([&] { serial::typeId<T>(id + 1); }));
        // The first registration stays in force after the refused one.
        EXPECT_EQ(id, serial::typeId<T>());
    }

    TEST(TypeIdTest, ConcurrentFirstUseAgrees)
    {
        using T = Container<RegisteredFromThreads>;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // Eight threads race on the first registration of the same type with the same id
            // 0x20003 while also reading a built-in id.
            threads.emplace_back([&, i] {
                for (int k = 0; k < 200; ++k) {
                    if (serial::typeId<double>() != 12 || serial::typeId<T>(0x20003) != 0x20003) {
                        ++wrong;
                    }
                    // Half of the iterations also look the id up without supplying it, which must
                    // find the value this thread has already registered.
                    if ((i + k) % 2 && serial::typeId<T>() != 0x20003) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(0, wrong.load());
    }

    TEST(TypeNameTest, NamesAreStableAndQualified)
    {
        // Repeated calls return the same string object.
        EXPECT_EQ(&serial::getTypeName<UniqueAddress>(), &serial::getTypeName<UniqueAddress>());
        EXPECT_EQ("vln::UniqueAddress", serial::getTypeName<UniqueAddress>());
        EXPECT_EQ("vln::AddressType", serial::getTypeName<AddressType>());
        // AddressType gets its own name, distinct from std::uint64_t, matching its separate
        // built-in id 9 against 8.
        EXPECT_NE(serial::getTypeName<AddressType>(), serial::getTypeName<std::uint64_t>());
    }

    namespace
    {
        // Checks serial::read<T> on sizeof(T) bytes 0x11, 0x22, ... and on every shorter prefix.
        template <typename T> void expectReadOfEverySize(T expected)
        {
            Bytes stored(sizeof(T));
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                // Byte i holds 0x11 * (i + 1), so a little-endian u16 reads 0x2211.
                stored[i] = std::byte(0x11 * (i + 1));
            }
            // Exact: the value is taken and the cursor reaches the end.
            const std::byte *at = stored.data();
            EXPECT_EQ(expected, serial::read<T>(at, stored.data() + stored.size()));
            EXPECT_EQ(stored.data() + stored.size(), at);
            // Short by any amount: nothing is consumed.
            for (std::size_t cut = 0; cut < sizeof(T); ++cut) {
                // A prefix of cut bytes; cut 0 is the empty range.
                Bytes head(stored.begin(), stored.begin() + cut);
                const std::byte *from = head.data();
                EXPECT_EQ("Not enough bytes to read\n",
                          messageOf<InternalException>([&] { serial::read<T>(from, head.data() + head.size()); }))
                    << sizeof(T) << " bytes cut at " << cut;
                EXPECT_EQ(head.data(), from);
            }
        }
    }

    TEST(SerialReadTest, ReadsLittleEndianAndRefusesShortInput)
    {
        expectReadOfEverySize<std::uint8_t>(0x11);
        expectReadOfEverySize<std::uint16_t>(0x2211);
        expectReadOfEverySize<std::int32_t>(0x44332211);
        expectReadOfEverySize<std::uint64_t>(0x8877665544332211ull);
        expectReadOfEverySize<std::int64_t>(std::int64_t(0x8877665544332211ull));
        // AddressType reads the same eight bytes as a u64.
        expectReadOfEverySize<AddressType>(AddressType(0x8877665544332211ull));
    }

    TEST(SerialReadTest, ReadsASequenceOfValues)
    {
        // A type id, a flag and an address, as a serialized part is laid out.
        Bytes stored(17);
        // Laid out as 8 bytes of id, 1 flag byte and 8 bytes of address, 17 in all.
        std::uint64_t id = 8, address = 0x5000;
        std::memcpy(stored.data(), &id, 8);
        stored[8] = std::byte(1);
        std::memcpy(stored.data() + 9, &address, 8);
        const std::byte *at = stored.data(), *end = stored.data() + stored.size();
        // The stored id 8 is the built-in id of std::uint64_t.
        EXPECT_EQ(serial::typeId<std::uint64_t>(), serial::read<std::uint64_t>(at, end));
        EXPECT_EQ(1, serial::read<std::uint8_t>(at, end));
        EXPECT_EQ(0x5000u, serial::read<AddressType>(at, end));
        // All 17 bytes are used, so one more byte cannot be read and the cursor stays at the end.
        EXPECT_THROW(serial::read<std::uint8_t>(at, end), InternalException);
        EXPECT_EQ(end, at);
    }

    namespace
    {
        // An enum-definition-like record: u16 version, u32 hash, name, module, nullable type id.
        struct o_test_def
        {
            // The bytes before the first variable field: a u16 version and a u32 hash.
            static constexpr std::size_t fixed_part = 6;

            // Measures one record through the bounded buffer: it reads the version, skips the rest
            // of the fixed part and, when countsOptional() is true, adds the measured sizes of the
            // two strings and the nullable string.
            static std::size_t safeSizeOf(safe_buf_t &buf)
            {
                auto version = buf.read<std::uint16_t>();
                Foundation::SafeSizeBase size(fixed_part, 0, version, 0);
                buf.skip(fixed_part - 2);
                if (size.countsOptional()) {
                    size += o_packed_string::safeSizeOf(buf);
                    size += o_packed_string::safeSizeOf(buf);
                    size += o_nullable_packed_string::safeSizeOf(buf);
                }
                return size.getSize();
            }

            std::uint32_t hash() const
            {
                std::uint32_t h;
                // memcpy reads the hash from offset 2 without assuming alignment.
                std::memcpy(&h, reinterpret_cast<const std::byte *>(this) + 2, 4);
                return h;
            }
            // The name starts right after the six fixed bytes.
            std::string_view name() const { return o_packed_string::get(reinterpret_cast<const std::byte *>(this) + 6); }
        };

        void push(Bytes &out, std::uint16_t version, std::uint32_t hash, std::string_view name, std::string_view module,
                  const char *type_id)
        {
            // The byte count is computed up front so the writes below can be checked against it.
            std::size_t size = o_test_def::fixed_part + o_packed_string::sizeOf(name) + o_packed_string::sizeOf(module) +
                               o_nullable_packed_string::sizeOf(type_id ? std::optional<std::string_view>(type_id)
                                                                        : std::nullopt);
            std::size_t start = out.size();
            out.resize(start + size);
            std::byte *base = out.data() + start, *end = out.data() + out.size();
            std::memcpy(base, &version, 2);
            std::memcpy(base + 2, &hash, 4);
            // The three variable fields are written after the fixed part, each call returning the
            // advanced cursor.
            Foundation::Cursor cursor(base, base + o_test_def::fixed_part);
            cursor = o_packed_string::write(cursor, name, end);
            cursor = o_packed_string::write(cursor, module, end);
            cursor = o_nullable_packed_string::write(cursor, type_id, end);
            // ASSERT in a void helper returns from the helper only; the calling test still records
            // the failure.
            ASSERT_EQ(size, cursor.bytesWritten());
        }
    }

    TEST(SerialPopTest, TakesRecordsInOrder)
    {
        Bytes stored;
        push(stored, 0, 0xDEADBEEF, "Color", "paint", nullptr);
        // Second record: a 130-character name, an empty module and a present type id.
        push(stored, 0, 7, std::string(130, 'n'), "", "tid");
        auto at = stored.cbegin();
        const auto &first = serial::pop<o_test_def>(at, stored.cend());
        EXPECT_EQ(0xDEADBEEF, first.hash());
        EXPECT_EQ("Color", first.name());
        // The first record spans 19 bytes: 6 fixed, 6 for each of the two five-letter strings and
        // 1 for the absent type id.
        EXPECT_EQ(std::size_t(6 + 6 + 6 + 1), std::size_t(at - stored.cbegin()));
        const auto &second = serial::pop<o_test_def>(at, stored.cend());
        EXPECT_EQ(7u, second.hash());
        EXPECT_EQ(std::string(130, 'n'), second.name());
        EXPECT_EQ(stored.cend(), at);
        // Nothing is left, so a third pop throws.
        EXPECT_THROW(serial::pop<o_test_def>(at, stored.cend()), InternalException);
    }

    TEST(SerialPopTest, EveryTruncationIsBufferUnderflow)
    {
        Bytes full;
        push(full, 0, 1, "name", "module", "type");
        // Every proper prefix of a full record, down to the empty one, must fail.
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            Bytes head(full.begin(), full.begin() + cut);
            auto at = head.begin();
            try {
                serial::pop<o_test_def>(at, head.end());
                ADD_FAILURE() << "a record cut at " << cut << " was taken";
            } catch (const InternalException &e) {
                EXPECT_EQ("Buffer underflow\n", e.getMessage()) << "cut at " << cut;
                EXPECT_EQ("vln::serial::pop", e.getFunction());
            }
            // pop leaves the iterator untouched on failure.
            EXPECT_EQ(head.begin(), at);
        }
    }

    TEST(SerialPopTest, CorruptLengthsNeverReachPastTheEnd)
    {
        Bytes full;
        push(full, 0, 1, "name", "module", "type");
        // Damage each byte after the version in turn; a record is either taken within
        // the bytes or refused.
        for (std::size_t i = 2; i < full.size(); ++i) {
            for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
                Bytes damaged = full;
                damaged[i] = std::byte(value);
                auto at = damaged.cbegin();
                try {
                    serial::pop<o_test_def>(at, damaged.cend());
                    // A record taken from damaged bytes must still end within them.
                    EXPECT_LE(at - damaged.cbegin(), std::ptrdiff_t(damaged.size()));
                } catch (const InternalException &e) {
                    // Refusal may come as an underflow or as bad data, with the cursor unchanged
                    // either way.
                    EXPECT_TRUE(e.getMessage() == "Buffer underflow\n" || e.getMessage() == "bad data\n")
                        << e.getMessage();
                    EXPECT_EQ(damaged.cbegin(), at);
                }
            }
        }
    }

    TEST(SerialPopTest, NewerRecordVersionIsRefused)
    {
        Bytes stored;
        // Version 1 is newer than the implemented version 0 reported in the message.
        push(stored, 1, 0, "n", "m", nullptr);
        auto at = stored.cbegin();
        EXPECT_EQ("critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1\n",
                  messageOf<InternalException>([&] { serial::pop<o_test_def>(at, stored.cend()); }));
        EXPECT_EQ(stored.cbegin(), at);
    }

    TEST(UniqueAddressTest, CombinesAddressAndInstanceId)
    {
        UniqueAddress u(AddressType(0x5000), 1);
        // The address occupies the bits above a 14-bit instance id: 0x5000 << 14 | 1 is
        // 0x14000001.
        EXPECT_EQ((std::uint64_t(0x5000) << 14) | 1, u.getValue());
        EXPECT_EQ(0x5000u, u.getAddress());
        EXPECT_EQ(1u, u.getInstanceId());
        // The widest address and id survive the round trip.
        UniqueAddress top(AddressType(UniqueAddress::max_address), 0x3FFF);
        EXPECT_EQ(UniqueAddress::max_address, top.getAddress());
        EXPECT_EQ(0x3FFFu, top.getInstanceId());
        // fromValue rebuilds the same address from its packed value.
        EXPECT_EQ(top, UniqueAddress::fromValue(top.getValue()));
        // Same address, a later allocation: different identity, ordered by address first.
        EXPECT_NE(u, UniqueAddress(AddressType(0x5000), 2));
        // With the address in the high bits, ordering compares addresses first and instance ids
        // second.
        EXPECT_LT(u, UniqueAddress(AddressType(0x5000), 2));
        EXPECT_LT(UniqueAddress(AddressType(0x4FFF), 0x3FFF), u);
        EXPECT_TRUE(UniqueAddress().isNull());
    }

}
