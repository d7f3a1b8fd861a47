/*
 * Checks the raw byte layouts of stored object records and the rules their accessors enforce. It
 * covers the two-count packed reference counter, the object header built on it and version words.
 * It also covers mutable and immutable object records with their positional and indexed value
 * sections, XValue ordering and pack_2 slot bits. Most records are built with placement new into a
 * buffer pre-filled with 0xEE, so a byte past the computed size shows whether a write or size
 * calculation overran. Expected bytes are compared against memory copied by bytesOf. The last test
 * allocates and reopens a record through a Memspace over a recording prefix and allocator.
 */
#include "core/memory/Memspace.hpp"
#include "core/serialization/Ext.hpp"
#include "core/serialization/ref_counter.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/pack_2.hpp"

#include "support/Expect.hpp"
#include "support/RecordingPrefix.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        using Counter = o_ref_counter<std::uint32_t, 6>;

        // Copies n raw bytes from any address, so a record's memory can be compared to an expected
        // byte list in one EXPECT_EQ.
        std::vector<std::byte> bytesOf(const void *at, std::size_t n)
        {
            std::vector<std::byte> out(n);
            std::memcpy(out.data(), at, n);
            return out;
        }

        // --- reference counts ---

        TEST(RefCounterTest, SetFirstMovesTheSecondCountByTheChangeOfWidth)
        {
            // A case is the counts before, the new first count, and the leading bytes expected
            // after setFirst.
            struct Case
            {
                std::uint32_t first_before, second, first_after;
                std::vector<std::byte> stored_after;
            };
            const Case cases[] = {
                {127, 5, 128, test::bytes({0x81, 0x00, 0x05})},
                {128, 5, 127, test::bytes({0x7F, 0x05})},
                {0, 300, 16384, test::bytes({0x81, 0x80, 0x00, 0x82, 0x2C})},
                {16384, 300, 1, test::bytes({0x01, 0x82, 0x2C})},
                {(1u << 28) - 1, 127, 5, test::bytes({0x05, 0x7F})},
            };
            // The cases cross width boundaries both ways, such as 127 to 128 and back, plus a very
            // wide first count shrunk to one byte.
            for (const auto &c : cases) {
                SCOPED_TRACE(c.first_before);
                Counter counter(c.first_before, c.second);
                EXPECT_EQ(c.first_before, counter.getFirst());
                // When the first count's encoding changes width, the second count's bytes are
                // moved, so getSecond still returns the same value.
                counter.setFirst(c.first_after);
                EXPECT_EQ(c.first_after, counter.getFirst());
                EXPECT_EQ(c.second, counter.getSecond());
                // Only the bytes given in the case are compared; any bytes after the second count
                // are not checked.
                EXPECT_EQ(c.stored_after, bytesOf(&counter, c.stored_after.size()));
            }
        }

        TEST(RefCounterTest, CountsThatDoNotFitLeaveTheBytesAsTheyWere)
        {
            // Object count of 3 bytes: the tag count cannot take a fourth.
            Counter counter((1u << 21) - 1, 16384);
            // Taken before the failing call to show that the refusal writes nothing.
            const auto before = bytesOf(&counter, 6);
            // The new first count would need one more byte than the six-byte counter has left
            // after the second count, so setFirst throws instead of truncating either count.
            EXPECT_EQ("ref_counter overflow\n", messageOf<InternalException>([&] { counter.setFirst(1u << 21); }));
            EXPECT_EQ(before, bytesOf(&counter, 6));
            // Tag count of 4 bytes: the object count cannot take a third.
            Counter wide((1u << 21), 16383);
            const auto wide_before = bytesOf(&wide, 6);
            // This message comes from the packed integer encoder when the widened second count
            // will not fit, rather than from the counter's own overflow check.
            EXPECT_EQ("packed_int overflow\n", messageOf<InternalException>([&] { wide.setSecond(16384); }));
            EXPECT_EQ(wide_before, bytesOf(&wide, 6));
            // The constructor refuses a first count above what the packed encoding takes, whatever
            // the second count.
            EXPECT_EQ("packed_int overflow\n",
                      messageOf<InternalException>([] { Counter(0xFFFFFFFF, 128); }));
        }

        TEST(RefCounterTest, CorruptCountsAreRefusedWithinTheirBytes)
        {
            // Aligned and all 0xFF, so no encoded count ends inside the counter's six bytes.
            alignas(8) std::byte raw[8];
            std::memset(raw, 0xFF, sizeof(raw));
            const auto *counter = reinterpret_cast<const Counter *>(raw);
            // The first count has no terminating byte within its bytes, so the read reports bad
            // data instead of running on.
            EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { counter->getFirst(); }));
            // A first count that ends, then a second that runs past the 6 bytes.
            raw[0] = std::byte(0x05);
            // With the first count ending at byte 0, the second starts at byte 1 and still never
            // ends within six bytes.
            EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { counter->getSecond(); }));
            // A second count that would end only past the 6 bytes is not read there.
            raw[0] = std::byte(0x81);
            raw[1] = std::byte(0x05);
            raw[6] = std::byte(0x01);
            // The byte at offset 6 is outside the counter; a reader that went past its six bytes
            // would see it, but the read still reports bad data.
            EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { counter->getSecond(); }));
        }

        TEST(ObjectHeaderTest, LayoutAndCounts)
        {
            // Arguments are the tag count and then the object count, as getRefs returns them.
            o_object_header header(127, 3);
            EXPECT_EQ(test::bytes({0, 0, 0x7F, 0x03, 0, 0, 0, 0}), bytesOf(&header, 8));
            // Raising the tag count from 127 to 128 adds a byte to its encoding, which pushes the
            // object count one byte along.
            header.incRef(true);
            EXPECT_EQ(test::bytes({0, 0, 0x81, 0x00, 0x03}), bytesOf(&header, 5));
            // Lowering it back to 127 returns the earlier, shorter bytes.
            header.decRef(true);
            EXPECT_EQ(test::bytes({0, 0, 0x7F, 0x03}), bytesOf(&header, 4));
            EXPECT_EQ(std::make_pair(127u, 3u), header.getRefs());
        }

        TEST(ObjectHeaderTest, DecRefReportsTheLastReferenceOfBothKinds)
        {
            struct Case
            {
                std::uint32_t tags, objects;
                bool tag;
                bool last;
            };
            // decRef returns true only when the decrement leaves both counts at zero; a remaining
            // reference of either kind gives false.
            const Case cases[] = {
                {1, 0, true, true},  {0, 1, false, true}, {1, 1, true, false},
                {1, 1, false, false}, {2, 0, true, false}, {0, 2, false, false},
            };
            for (const auto &c : cases) {
                o_object_header header(c.tags, c.objects);
                EXPECT_EQ(c.last, header.decRef(c.tag)) << c.tags << "/" << c.objects << " tag " << c.tag;
                // hasAnyRefs must be the opposite of what decRef reported in each case.
                EXPECT_EQ(!c.last, header.hasAnyRefs());
            }
            // A default header has both counts at zero, so a decrement of either kind underflows
            // and leaves them at zero.
            o_object_header empty;
            EXPECT_EQ("ref_counter underflow\n", messageOf<InternalException>([&] { empty.decRef(true); }));
            EXPECT_EQ("ref_counter underflow\n", messageOf<InternalException>([&] { empty.decRef(false); }));
            EXPECT_EQ(std::make_pair(0u, 0u), empty.getRefs());
        }

        TEST(ObjectHeaderTest, OverflowsLeaveTheHeaderAsItWas)
        {
            // A count at the 32-bit maximum is refused with its own message, before any encoding
            // is tried.
            o_object_header tags(0xFFFFFFFF, 0);
            EXPECT_EQ("Too many tag references\n", messageOf<InternalException>([&] { tags.incRef(true); }));
            o_object_header objects(0, 0xFFFFFFFF);
            EXPECT_EQ("Too many object references\n", messageOf<InternalException>([&] { objects.incRef(false); }));
            // Both counts are representable, but a tag count one higher would not fit beside the
            // object count in the counter's bytes.
            o_object_header full((1u << 21) - 1, 16384);
            const auto before = bytesOf(&full, 8);
            EXPECT_EQ("ref_counter overflow\n", messageOf<InternalException>([&] { full.incRef(true); }));
            // The refused increment leaves the header's bytes and counts unchanged.
            EXPECT_EQ(before, bytesOf(&full, 8));
            EXPECT_EQ(std::make_pair((1u << 21) - 1, 16384u), full.getRefs());
        }

        TEST(ObjectHeaderTest, DefaultTypeTagsAloneDoNotKeepAnObject)
        {
            // hasRefs(n) treats n tag references as not keeping the object. Traced: (2,0) gives
            // false, (3,0) true and (2,1) true, while hasAnyRefs sees any count at all.
            o_object_header header(2, 0);
            EXPECT_FALSE(header.hasRefs(2));
            EXPECT_TRUE(header.hasAnyRefs());
            header.incRef(true);
            EXPECT_TRUE(header.hasRefs(2));
            header.decRef(true);
            header.incRef(false);
            EXPECT_TRUE(header.hasRefs(2));
        }

        // --- versioned records ---

        TEST(ExtTest, VersionChecks)
        {
            // Zeroed and aligned room for the version word and a dynamic area behind it.
            alignas(8) std::byte record[16] = {};
            o_ext &ext = *new (record) o_ext(1);
            EXPECT_EQ(1, ext.getVersion());
            // An implementation at version 0 refuses an object written at version 1.
            EXPECT_EQ("critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                      "version: 1\n",
                      messageOf<InternalException>([&] { ext.assertReadable(0); }));
            ext.assertReadable(1);
            // With the object at version 1 and 1 required, getDynFirst returns the record's start
            // plus the offset, here 10 bytes in.
            EXPECT_EQ(record + 10, ext.getDynFirst(10, 1));
            // Asking for a higher minimum version than the object has is an input error, not an
            // internal one.
            EXPECT_EQ("Version too low to support operation. Current is: 1, for minimum support you need 2\n",
                      messageOf<InputException>([&] { ext.getDynFirst(10, 2); }));
        }

        // --- records ---

        // Room for a record, built with placement new as the allocator's bytes would be.
        struct RecordBuffer
        {
            // 16 bytes of 0xEE beyond the requested size act as a guard, so any write or size past
            // the record shows up as changed filler.
            std::vector<std::byte> bytes;
            explicit RecordBuffer(std::size_t n) : bytes(n + 16, std::byte(0xEE)) {}
            std::byte *data() { return bytes.data(); }
        };

        // Builds the parallel type and value vectors of positional data in the order given.
        PosVT::Data posData(std::initializer_list<std::pair<StorageClass, std::uint64_t>> slots)
        {
            PosVT::Data data;
            for (const auto &[type, value] : slots) {
                data.m_types.push_back(type);
                data.m_values.push_back(value);
            }
            return data;
        }

        TEST(ObjectRecordTest, EmptyObjectIs34Bytes)
        {
            const PosVT::Data none;
            // Class ref 5, first index 0, no positional values and no index items give 34 bytes.
            EXPECT_EQ(34u, o_object::sizeOf(5, 0, none, {}));
            RecordBuffer buffer(34);
            // Arguments are class ref, tag count, object count, default tags, positional data,
            // first index and index items.
            auto *record = new (buffer.data()) o_object(5, 1, 0, 1, none, 0, {});
            EXPECT_EQ(34u, record->sizeOf());
            EXPECT_EQ(test::bytes({0, 0, /* header */ 0, 0, 1, 0, 0, 0, 0, 0, /* instance */ 0, 0,
                                   /* kv address */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* kv type */ 0,
                                   /* default tags */ 1, /* pos_vt */ 0, 0, 0, 0, /* class ref */ 5,
                                   /* index_vt */ 0, 0, 0}),
                      bytesOf(record, 34));
            // The record ends where its size says.
            EXPECT_EQ(std::byte(0xEE), buffer.bytes[34]);
            EXPECT_EQ(5u, record->getClassRef());
            EXPECT_EQ(0u, record->posVT().size());
            EXPECT_EQ(0u, record->indexVT().size());
            // Its single tag reference matches its one default tag, so by the hasRefs rule above
            // nothing keeps the record.
            EXPECT_FALSE(record->hasRefs());
        }

        TEST(ObjectRecordTest, SectionsAndFieldsAtTheirOffsets)
        {
            const auto pos = posData({{StorageClass::INT64, 7}, {StorageClass::UNDEFINED, 0}, {StorageClass::PACK_2, 6}});
            const std::vector<XValue> index = {XValue(200, StorageClass::STRING_REF, 0x1234),
                                               XValue(70000, StorageClass::DELETED, 0)};
            const std::uint32_t class_ref = 300;
            // The positional section starts at field index 130, whose packed form takes two bytes.
            const std::size_t size = o_object::sizeOf(class_ref, 130, pos, index);
            // 26 + pos_vt (2 + 1 + 2 + 27) + class ref (2) + index_vt (2 + 1 + 24)
            EXPECT_EQ(26u + 32 + 2 + 27, size);
            // measure takes its arguments in another order. Given counts of 0 and 0, it still
            // agrees with the record below, which has counts 1 and 2.
            EXPECT_EQ(size, o_object::measure(class_ref, 0, 0, 1, pos, 130, index));
            RecordBuffer buffer(size);
            auto *record = new (buffer.data()) o_object(class_ref, 1, 2, 1, pos, 130, index);
            EXPECT_EQ(size, record->sizeOf());
            EXPECT_EQ(std::byte(0xEE), buffer.bytes[size]);
            EXPECT_EQ(class_ref, record->getClassRef());
            EXPECT_EQ(std::make_pair(1u, 2u), record->header().getRefs());

            // The instance id is stored little-endian at offset 10.
            record->setInstanceId(0x3FFF);
            EXPECT_EQ(test::bytes({0xFF, 0x3F}), bytesOf(buffer.data() + 10, 2));
            // The 8-byte and 4-byte parts of the KV address follow from offset 12, little-endian,
            // with the KV type in the byte after them.
            record->setKVAddress(KV_Address(0x1122334455667788ull, 0x99AABBCC));
            record->setKVType(5);
            EXPECT_EQ(test::bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xCC, 0xBB, 0xAA, 0x99, 5}),
                      bytesOf(buffer.data() + 12, 13));
            EXPECT_TRUE(record->getKVAddress());

            const PosVT &pos_vt = record->posVT();
            // The positional section begins right after the 26-byte fixed head.
            EXPECT_EQ(reinterpret_cast<const std::byte *>(&pos_vt), buffer.data() + 26);
            EXPECT_EQ(3u, pos_vt.size());
            EXPECT_EQ(130u, pos_vt.getFirst());
            EXPECT_EQ(32u, pos_vt.sizeOf());
            // pos_vt: version, n = 3, f = 130 (81 02), the class bytes, then the values
            EXPECT_EQ(test::bytes({0, 0, 3, 0x81, 0x02, 4, 0, 29, 7, 0, 0, 0, 0, 0, 0, 0}),
                      bytesOf(buffer.data() + 26, 16));

            struct Lookup
            {
                std::uint32_t index;
                std::optional<TypedValue> found;
            };
            // Positional lookups cover only first to first plus size minus one, here 130 to 132.
            // Indices 129, 133 and 0 fall outside and return nothing.
            const Lookup pos_lookups[] = {
                {129, std::nullopt},
                {130, TypedValue(StorageClass::INT64, 7)},
                {131, TypedValue(StorageClass::UNDEFINED, 0)},
                {132, TypedValue(StorageClass::PACK_2, 6)},
                {133, std::nullopt},
                {0, std::nullopt},
            };
            for (const auto &l : pos_lookups) {
                EXPECT_EQ(l.found, pos_vt.get(l.index)) << l.index;
            }
            const IndexVT &index_vt = record->indexVT();
            EXPECT_EQ(index_vt.sizeOf(), 27u);
            // Indexed lookups hit only the exact field indices stored; neighbours such as 199, 201
            // and 70001 miss.
            const Lookup index_lookups[] = {
                {199, std::nullopt},
                {200, TypedValue(StorageClass::STRING_REF, 0x1234)},
                {201, std::nullopt},
                {70000, TypedValue(StorageClass::DELETED, 0)},
                {70001, std::nullopt},
                {0, std::nullopt},
            };
            for (const auto &l : index_lookups) {
                EXPECT_EQ(l.found, index_vt.get(l.index)) << l.index;
            }

            // setItem takes the item's position rather than its field index. Position 1 is field
            // 131 in the positional section and field 70000 in the indexed one.
            record->posVT().setItem(1, StorageClass::FP_NUMERIC64, 0xABCD);
            record->indexVT().setItem(1, StorageClass::INT64, 99);
            EXPECT_EQ(TypedValue(StorageClass::FP_NUMERIC64, 0xABCD), record->posVT().get(131));
            EXPECT_EQ(TypedValue(StorageClass::INT64, 99), record->indexVT().get(70000));
            EXPECT_EQ(70000u, record->indexVT().getItem(1).getIndex());
            // A position equal to the section's size is refused rather than written past the end.
            EXPECT_THROW(record->posVT().setItem(3, StorageClass::INT64, 1), InternalException);
            EXPECT_THROW(record->indexVT().setItem(2, StorageClass::INT64, 1), InternalException);
            // Writes stay inside the record.
            EXPECT_EQ(size, record->sizeOf());
            EXPECT_EQ(std::byte(0xEE), buffer.bytes[size]);
        }

        TEST(ObjectRecordTest, IndexLookupOverManyItems)
        {
            std::vector<XValue> items;
            for (std::uint32_t i = 0; i < 100; ++i) {
                // 100 items at field indices 1, 4, 7 up to 298, with value i at index 3i+1.
                items.emplace_back(3 * i + 1, StorageClass::INT64, i);
            }
            RecordBuffer buffer(IndexVT::measure(items.size()));
            auto *index_vt = new (buffer.data()) IndexVT(items);
            // Probes every key up to 309. Only keys one above a multiple of 3 and below 300 hit:
            // key 4 gives value 1, and key 301 misses.
            for (std::uint32_t key = 0; key < 310; ++key) {
                const auto found = index_vt->get(key);
                if (key % 3 == 1 && key < 300) {
                    ASSERT_EQ(TypedValue(StorageClass::INT64, key / 3), found) << key;
                } else {
                    ASSERT_FALSE(found) << key;
                }
            }
        }

        TEST(ObjectRecordTest, ImmutableRecordHasAnElevenByteHead)
        {
            const auto pos = posData({{StorageClass::INT64, 1}});
            const std::size_t size = o_immutable_object::sizeOf(1, 0, pos, {});
            // Eleven-byte head, thirteen-byte positional section for one value, one byte of class
            // ref and a three-byte empty index section, 28 bytes in all.
            EXPECT_EQ(11u + 13 + 1 + 3, size);
            RecordBuffer buffer(size);
            // Class ref 1, no tag references and three object references, so hasRefs holds below.
            auto *record = new (buffer.data()) o_immutable_object(1, 0, 3, 2, pos, 0, {});
            record->setInstanceId(7);
            // The header's first word carries the record's kind ("IM").
            EXPECT_EQ(test::bytes({0x49, 0x4D, 0, 3, 0, 0, 0, 0, 7, 0, 2, /* pos_vt */ 0, 0, 1, 0, 4}),
                      bytesOf(record, 16));
            EXPECT_EQ(size, record->sizeOf());
            EXPECT_EQ(TypedValue(StorageClass::INT64, 1), record->posVT().get(0));
            EXPECT_EQ(1u, record->getClassRef());
            EXPECT_TRUE(record->hasRefs());
        }

        // A stored reference keeps only an address, so the two layouts must be
        // told apart by their first bytes, also for immutable records written
        // before they carried their kind (a zero word, then their counts).
        TEST(ObjectRecordTest, TheFirstBytesTellTheRecordsKind)
        {
            const PosVT::Data none;
            struct Case
            {
                const char *name;
                bool immutable;
                std::uint32_t tags, objects;
                bool unmarked;
            };
            const Case cases[] = {
                {"mutable, no references", false, 0, 0, false},
                {"mutable, both counts", false, 3, 200, false},
                {"immutable, no references", true, 0, 0, false},
                {"immutable, tags", true, 1, 0, false},
                {"unmarked immutable, tags only", true, 1, 0, true},
                {"unmarked immutable, objects only", true, 0, 1, true},
                {"unmarked immutable, large counts", true, 300, 5, true},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                RecordBuffer buffer(64);
                if (c.immutable) {
                    // Built with the kind mark; zeroing its first two bytes gives the unmarked
                    // form that memoRecordKind must still classify as immutable from what follows.
                    new (buffer.data()) o_immutable_object(5, c.tags, c.objects, 1, none, 0, {});
                    if (c.unmarked) {
                        buffer.bytes[0] = buffer.bytes[1] = std::byte(0);
                    }
                } else {
                    new (buffer.data()) o_object(5, c.tags, c.objects, 1, none, 0, {});
                }
                EXPECT_EQ(c.immutable ? MemoRecordKind::IMMUTABLE : MemoRecordKind::MUTABLE,
                          memoRecordKind(buffer.data()));
            }
            // Read with the mutable layout, a marked immutable record fails the
            // version check instead of giving misplaced fields.
            RecordBuffer buffer(64);
            // Marked immutable record, read below as the mutable layout.
            new (buffer.data()) o_immutable_object(5, 1, 1, 1, none, 0, {});
            const auto *misread = reinterpret_cast<const o_object *>(buffer.data());
            EXPECT_THROW(misread->getClassRef(), InternalException);
        }

        TEST(ObjectRecordTest, NewerVersionsAreRefused)
        {
            const PosVT::Data none;
            RecordBuffer buffer(34);
            auto *record = new (buffer.data()) o_object(5, 0, 0, 1, none, 0, {});
            // Byte 0 starts the mutable record's version word; every accessor checks it.
            buffer.bytes[0] = std::byte(1);
            const std::string expected =
                "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1\n";
            EXPECT_EQ(expected, messageOf<InternalException>([&] { record->posVT(); }));
            EXPECT_EQ(expected, messageOf<InternalException>([&] { record->getClassRef(); }));
            EXPECT_EQ(expected, messageOf<InternalException>([&] { record->sizeOf(); }));
            buffer.bytes[0] = std::byte(0);
            // The sections' own version words.
            buffer.bytes[26] = std::byte(1);
            EXPECT_EQ(expected, messageOf<InternalException>([&] { record->sizeOf(); }));
            buffer.bytes[26] = std::byte(0);
            // Offset 31 is the index section's version word: the empty positional section fills 26
            // to 29 and the class ref is the byte at 30, as the 34-byte layout above shows.
            buffer.bytes[31] = std::byte(1);
            EXPECT_EQ(expected, messageOf<InternalException>([&] { record->indexVT().size(); }));
        }

        TEST(ObjectRecordTest, SectionsCompareAsBytes)
        {
            const auto a = posData({{StorageClass::INT64, 1}, {StorageClass::NONE, 0}});
            const auto b = posData({{StorageClass::INT64, 1}, {StorageClass::NONE, 1}});
            // measure takes the first index and the item count; pd starts at 5 and holds one item.
            RecordBuffer ba(PosVT::measure(4, 2)), bb(PosVT::measure(4, 2)), bc(PosVT::measure(4, 2)),
                bd(PosVT::measure(5, 1));
            const auto *pa = new (ba.data()) PosVT(4, a);
            const auto *pb = new (bb.data()) PosVT(4, b);
            const auto *pc = new (bc.data()) PosVT(4, a);
            const auto *pd = new (bd.data()) PosVT(5, posData({{StorageClass::INT64, 1}}));
            // Equal only when the bytes match: pb differs in one value, and pd in its first index
            // and count.
            EXPECT_TRUE(*pa == *pc);
            EXPECT_FALSE(*pa == *pb);
            EXPECT_FALSE(*pa == *pd);
            const std::vector<XValue> items = {XValue(1, StorageClass::INT64, 1)};
            RecordBuffer ia(IndexVT::measure(1)), ib(IndexVT::measure(1)), ic(IndexVT::measure(0));
            // Index sections compare the same way; a one-item section differs from an empty one.
            EXPECT_TRUE(*new (ia.data()) IndexVT(items) == *new (ib.data()) IndexVT(items));
            EXPECT_FALSE(*reinterpret_cast<IndexVT *>(ia.data()) == *new (ic.data()) IndexVT({}));
        }

        TEST(XValueTest, OrdersByIndexAloneAndEqualsAsAWhole)
        {
            const XValue a(5, StorageClass::INT64, 1);
            const XValue b(5, StorageClass::INT64, 2);
            const XValue c(6, StorageClass::NONE, 0);
            // An item is 12 bytes: the field index, then the storage-class byte, then the value.
            EXPECT_EQ(test::bytes({5, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0}), bytesOf(&a, 12));
            // Items with the same field index are unordered against each other, even with
            // different values.
            EXPECT_FALSE(a < b);
            EXPECT_FALSE(b < a);
            // Ordered by field index alone, but equal only as a whole item.
            EXPECT_TRUE(a != b);
            EXPECT_FALSE(a == b);
            EXPECT_TRUE(a < c);
            EXPECT_TRUE(a != c);
            EXPECT_TRUE(a == XValue(5, StorageClass::INT64, 1));
            // Built with the widest possible index, the item reads back max_index.
            EXPECT_EQ(XValue::max_index, XValue(0xFFFFFFFF, StorageClass::NONE, 0).getIndex());
        }

        TEST(Pack2Test, SlotBits)
        {
            // A slot's 3-bit code sits at three times the slot number. Slot 0 with code_true gives
            // 6, and slot 1 with code_none gives 4 shifted by 3.
            EXPECT_EQ(6u, pack_2::slotValue(0, pack_2::code_true));
            EXPECT_EQ(7u, pack_2::slotValue(0, pack_2::code_deleted));
            EXPECT_EQ(4u << 3, pack_2::slotValue(1, pack_2::code_none));
            // Slot 20 covers bits 60 to 62, so bit 63 is left clear, as the last check shows.
            EXPECT_EQ(7ull << 60, pack_2::slotMask(20));
            const std::uint64_t word = pack_2::slotValue(0, pack_2::code_true) | pack_2::slotValue(20, pack_2::code_false);
            EXPECT_TRUE(pack_2::isPresent(word, 20));
            EXPECT_FALSE(pack_2::isPresent(word, 1));
            EXPECT_EQ(pack_2::code_false, pack_2::codeOf(word, 20));
            EXPECT_EQ(0u, word >> 63);
        }

        // --- through a memory space ---

        class StoredRecordTest : public ::testing::Test
        {
        protected:
            // Shared by the prefix and the allocator, and declared first so both members are
            // constructed after it.
            test::EventLog log;
            std::shared_ptr<test::RecordingPrefix> prefix = std::make_shared<test::RecordingPrefix>(log);
            std::shared_ptr<test::RecordingAllocator> allocator = std::make_shared<test::RecordingAllocator>(log);
            // Built last from the two recording members above it.
            Memspace space{prefix, allocator};
        };

        TEST_F(StoredRecordTest, RecordIsAllocatedAtItsSizeAndReadBack)
        {
            const auto pos = posData({{StorageClass::INT64, 42}, {StorageClass::BOOLEAN, 2}});
            const std::vector<XValue> index = {XValue(40, StorageClass::FP_NUMERIC64, 3)};
            AddressType address;
            {
                // new_instance allocates and constructs the record in the space. The arguments
                // follow the o_object constructor: class 9, no references of either kind, one
                // default tag.
                v_object<o_object> created(new_instance, space, {}, 9u, 0u, 0u, std::uint8_t(1), pos, 0u,
                                           std::span<const XValue>(index));
                address = created.getAddress();
                // modify() gives writable access, and the object count rises to 1.
                created.modify().header().incRef(false);
            }
            // The allocation is exactly the record's computed size.
            EXPECT_EQ(o_object::sizeOf(9, 0, pos, index), space.getAllocSize(address));
            v_object<o_object> opened(space, address);
            // Reopened from its address, the record still carries the object reference added
            // through modify.
            EXPECT_EQ(std::make_pair(0u, 1u), opened->header().getRefs());
            EXPECT_EQ(TypedValue(StorageClass::BOOLEAN, 2), opened->posVT().get(1));
            EXPECT_EQ(TypedValue(StorageClass::FP_NUMERIC64, 3), opened->indexVT().get(40));
            EXPECT_EQ(9u, opened->getClassRef());
            EXPECT_EQ(space.getAllocSize(address), opened->sizeOf());

            // Built with a prefix UUID and a unique address; it takes a 16-byte allocation, and
            // both values read back unchanged.
            v_object<o_long_weak_ref> weak(new_instance, space, {}, 0xAAull, (0x1000ull << 14) | 3);
            EXPECT_EQ(16u, space.getAllocSize(weak.getAddress()));
            v_object<o_long_weak_ref> weak_opened(space, weak.getAddress());
            EXPECT_EQ(0xAAu, weak_opened->getPrefixUUID());
            EXPECT_EQ((0x1000ull << 14) | 3, weak_opened->getUniqueAddress());
        }

    }
}
