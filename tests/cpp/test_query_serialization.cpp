// Stored queries: the byte forms of query iterators, sort iterators, range
// iterator factories and range-to-query iterators, read back against the
// prefixes of a snapshot; digest texts; every failure of damaged or hostile
// bytes, and a deterministic mutation loop over the round-trip corpus that
// admits only a rebuilt query or a listed exception, with bounded walks and
// bounded allocations.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/RangeQueryModel.hpp"
#include "support/RangeTreeHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

// The largest single allocation made while tracking is on (this binary only):
// the readers must never size a buffer from a count they did not check.
namespace
{
    // Turned on only around each deserialization call in the mutation loop, so allocations made by
    // setup, by walks and by gtest itself are not measured.
    std::atomic<bool> g_track{false};
    // The largest request seen while tracking is on. The mutation loop resets it to 0 before each
    // read, and nothing else ever lowers it.
    std::atomic<std::size_t> g_largest{0};

    // Every replaced operator new below routes here, so tracking covers the scalar, array and
    // nothrow forms alike.
    void *allocate(std::size_t size)
    {
        if (g_track.load(std::memory_order_relaxed)) {
            std::size_t seen = g_largest.load(std::memory_order_relaxed);
            // When compare_exchange_weak fails it reloads `seen`, so the loop ends once the stored
            // value is at least `size`. For example, with 100 stored, a request of 40 leaves it at
            // 100, 300 raises it to 300, and a later 200 leaves 300.
            while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
            }
        }
        // A zero-byte request asks malloc for one byte, so a successful new still returns a usable
        // non-null pointer. A failed malloc becomes the std::bad_alloc that operator new must
        // throw.
        if (void *p = std::malloc(size ? size : 1)) {
            return p;
        }
        throw std::bad_alloc();
    }
}

// Replacing the global operators in this binary lets the test see every allocation the readers
// make. Blocks come from malloc, so every delete below releases them with std::free.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms turn the bad_alloc thrown by allocate into a null return, as the nothrow
// contract requires.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
// The sized forms ignore the size and free the block like the unsized ones, matching the malloc in
// allocate.
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace vln
{
    namespace
    {
        using object_model::TagIndex;
        using object_model::TagSubject;
        using test::messageOf;
        using Bytes = std::vector<std::byte>;
        using Keys = std::vector<std::uint64_t>;

        UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

        // A tagged object of the test: a fixed address, always held.
        struct Tagged : TagSubject
        {
            UniqueAddress address;
            explicit Tagged(std::uint64_t at) : address(ua(at)) {}
            std::optional<UniqueAddress> tryGetUniqueAddress() const override { return address; }
            const void *identity() const override { return this; }
            bool isDropped() const override { return false; }
            bool isDefunct() const override { return false; }
            void incTagRef() override {}
            bool decTagRef() override { return false; }
            bool hasRefs() const override { return true; }
            bool isHeldElsewhere() const override { return true; }
            std::vector<std::uint64_t> getTypeTags() const override { return {}; }
        };

        // A snapshot over the test's fixtures, found by UUID only.
        struct FixtureSnapshot : test::CacheOnlySnapshot
        {
            std::map<std::uint64_t, swine_ptr<Fixture>> fixtures;
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
            {
                auto it = fixtures.find(uuid);
                return it == fixtures.end() ? swine_ptr<Fixture>() : it->second;
            }
        };

        // Pulls keys with next until isEnd. A null iterator gives an empty list, which matters
        // because vanished data can read back as null. The limit check comes after the push, so an
        // iterator that never ends yields limit + 1 keys and one recorded failure instead of a
        // hang.
        Keys walk(FT_IteratorBase *it, std::size_t limit = 1 << 20)
        {
            Keys keys;
            while (it && !it->isEnd()) {
                UniqueAddress key;
                it->next(&key);
                keys.push_back(key.getValue());
                if (keys.size() > limit) {
                    ADD_FAILURE() << "walk does not end";
                    break;
                }
            }
            return keys;
        }
        Keys walk(const std::unique_ptr<FT_Iterator> &it) { return walk(it.get()); }
        // Takes its argument by value and returns it ordered, for checks that compare only the set
        // of keys and not the walk order.
        Keys sorted(Keys keys)
        {
            std::sort(keys.begin(), keys.end());
            return keys;
        }

        Bytes bytesOf(const serial::Serializable &object)
        {
            Bytes out;
            object.serialize(out);
            return out;
        }

        // Signatures are a byte form separate from serialize. The round-trip tests compare the
        // original's signature with the rebuilt iterator's.
        Bytes signatureOf(const FT_IteratorBase &it)
        {
            Bytes out;
            it.getSignature(out);
            return out;
        }

        // Appends the raw bytes of `value` through the library's own appender, so hand-built forms
        // use the writers' encoding. The offsets used below count 2 bytes for a uint16_t, 4 for a
        // uint32_t, 8 for a uint64_t and 1 for a uint8_t.
        template <typename T> void put(Bytes &out, T value) { ft::appendValue(out, value); }

        // The reader advances `at` past what it consumed. Expecting it to land exactly on the end
        // catches a reader that stops early and leaves trailing bytes unread, which a mere
        // non-null result would not reveal.
        std::unique_ptr<FT_Iterator> readFT(Snapshot &snapshot, const Bytes &bytes)
        {
            const std::byte *at = bytes.data();
            auto result = deserializeFT_Iterator(snapshot, at, bytes.data() + bytes.size());
            EXPECT_EQ(at, bytes.data() + bytes.size()) << "not every byte read";
            return result;
        }
        std::unique_ptr<SortedIterator> readSorted(Snapshot &snapshot, const Bytes &bytes)
        {
            const std::byte *at = bytes.data();
            auto result = deserializeSortedIterator(snapshot, at, bytes.data() + bytes.size());
            EXPECT_EQ(at, bytes.data() + bytes.size()) << "not every byte read";
            return result;
        }
        std::unique_ptr<IteratorFactory> readFactory(Snapshot &snapshot, const Bytes &bytes)
        {
            const std::byte *at = bytes.data();
            auto result = deserializeIteratorFactory(snapshot, at, bytes.data() + bytes.size());
            EXPECT_EQ(at, bytes.data() + bytes.size()) << "not every byte read";
            return result;
        }

        // Tag keys with posting lists: key -> objects.
        const std::map<std::uint64_t, Keys> TAGS = {
            {7, {0x4000, 0x8000, 0xC000, 0x10000}},
            {9, {0x8000, 0x14000, 0x18000}},
            {11, {0x4000, 0xC000, 0x18000, 0x1C000}},
            {13, {0x8000}},
        };
        // A key no object carries.
        constexpr std::uint64_t GONE = 99;

        // Each test gets a fresh fixture with a tag index built from TAGS, a signed-key and an
        // unsigned-key range tree wrapped in index records, and one index record without a tree.
        // m_view is the snapshot through which every read resolves the UUID stored in the bytes.
        class QuerySerializationTest : public test::FixtureTest
        {
        protected:
            swine_ptr<Fixture> m_fixture;
            std::shared_ptr<FixtureSnapshot> m_view;
            object_model::ClassFactory *m_classes = nullptr;
            object_model::EnumFactory *m_enums = nullptr;
            TagIndex *m_tags = nullptr;
            // Held for the whole test and released in TearDown before the fixture it locks.
            std::unique_ptr<FixtureLock> m_lock;
            // Keeps one shared object per posting entry, so an address listed under two keys gets
            // two Tagged objects, each kept alive here.
            std::vector<std::shared_ptr<Tagged>> m_objects;
            std::unique_ptr<test::RangeTreeHarness<std::int64_t>> m_signed;
            std::unique_ptr<test::RangeTreeHarness<std::uint64_t>> m_unsigned;
            IndexHandle m_signed_index;
            IndexHandle m_unsigned_index;
            IndexHandle m_empty_index;
            // Every serialized form carries this UUID, and reads find the fixture through m_view
            // under it. The damaged-prefix cases change it to show the lookup failing.
            std::uint64_t m_uuid = 0;

            void SetUp() override
            {
                FixtureTest::SetUp();
                m_fixture = newFixture("p");
                m_lock = std::make_unique<FixtureLock>(m_fixture);
                m_classes = m_fixture->makeDependency<object_model::ClassFactory>(m_fixture);
                m_enums = m_fixture->makeDependency<object_model::EnumFactory>(m_fixture);
                m_tags = m_fixture->makeDependency<TagIndex>(*m_fixture, *m_classes, *m_enums,
                                                             m_fixture->getLimitedStringPool(),
                                                             m_fixture->getVObjectCache(),
                                                             m_fixture->createMutationLog());
                // Adds one tag per call, one Tagged object per pair of key and address.
                for (const auto &[key, objects] : TAGS) {
                    for (std::uint64_t object : objects) {
                        m_objects.push_back(std::make_shared<Tagged>(object));
                        m_tags->addTags(m_objects.back(), {key});
                    }
                }
                // Flushed before any iterator is made, so the reads in the tests work from written
                // lists.
                m_tags->flush();
                m_uuid = static_cast<Memspace &>(*m_fixture).getUUID();
                m_view = std::make_shared<FixtureSnapshot>();
                // The snapshot knows only this fixture, so any other UUID in the bytes fails with
                // "Prefix: ... not found".
                m_view->fixtures[m_uuid] = m_fixture;

                // Two ordered indexes in blocks of at most 4 items, with null keys.
                m_signed = std::make_unique<test::RangeTreeHarness<std::int64_t>>(*m_fixture, 4);
                // Ten keys with -5 and 8 repeated, so blocks of four items meet both duplicates
                // and block boundaries. Objects step by 0x4000: -30 goes to 0x4000, the two -5s to
                // 0x8000 and 0xC000, and 41 to 0x28000.
                const std::int64_t signed_keys[] = {-30, -5, -5, 0, 2, 8, 8, 15, 40, 41};
                std::uint64_t object = 0x4000;
                for (std::int64_t key : signed_keys) {
                    m_signed->add(key, object);
                    object += 0x4000;
                }
                // 0x8000 already has key -5, so one object appears both under a key and among the
                // nulls. 0x30000 has only a null entry.
                m_signed->addNull(0x8000);
                m_signed->addNull(0x30000);
                m_signed->flush();
                m_signed_index = test::makeIndexRecord(*m_fixture, 2, m_signed->tree().getAddress());
                m_unsigned = std::make_unique<test::RangeTreeHarness<std::uint64_t>>(*m_fixture, 4);
                object = 0x4000;
                // Objects step by 0x8000: 5 to 0x4000, 1<<63 to 0xC000, the two 3s to 0x14000 and
                // 0x1C000, 77 to 0x24000 and 6 to 0x2C000. The 1<<63 key has only the top bit set,
                // beyond any int64_t value.
                for (std::uint64_t key : {5ull, 1ull << 63, 3ull, 3ull, 77ull, 6ull}) {
                    m_unsigned->add(key, object);
                    object += 0x8000;
                }
                // 0x1C000 also holds key 3, so again one object is both keyed and null.
                m_unsigned->addNull(0x1C000);
                m_unsigned->flush();
                m_unsigned_index = test::makeIndexRecord(*m_fixture, 3, m_unsigned->tree().getAddress());
                // An index record whose tree address is 0. The factory corpus pairs it with a null
                // tree.
                m_empty_index = test::makeIndexRecord(*m_fixture, 1, AddressType(0));
            }

            // Harnesses and index handles go first, then the snapshot holding a fixture reference,
            // then the lock, and the fixture last, so nothing is released before what refers to
            // it.
            void TearDown() override
            {
                m_signed.reset();
                m_unsigned.reset();
                m_signed_index = {};
                m_unsigned_index = {};
                m_empty_index = {};
                m_view.reset();
                m_lock.reset();
                m_fixture.reset();
                FixtureTest::TearDown();
            }

            // Defaults to direction -1. Leaves written with that direction have direction byte
            // 0xFF and walk their keys from high to low, as the hand-made leaf test expects.
            std::unique_ptr<FT_Iterator> tag(std::uint64_t key, int direction = -1)
            {
                return m_tags->getShortIndex().makeIterator(key, direction);
            }
            std::unique_ptr<FT_Iterator> fixed(Keys keys, int direction = -1)
            {
                return std::make_unique<FT_FixedKeyIterator>(std::move(keys), direction);
            }
            // A fold expression moves each argument into the vector in order. A braced initializer
            // list cannot be used here, because its elements are const and unique_ptr cannot be
            // copied out of it.
            template <typename... It> static std::vector<std::unique_ptr<FT_Iterator>> list(It... its)
            {
                std::vector<std::unique_ptr<FT_Iterator>> children;
                (children.push_back(std::move(its)), ...);
                return children;
            }
            // The join form stores a flag byte at offset 10 that the reader requires to be 1. The
            // failure table rejects 0 and 2 with "Unique keys mismatch".
            std::unique_ptr<FT_Iterator> andOf(std::vector<std::unique_ptr<FT_Iterator>> children)
            {
                return std::make_unique<FT_JoinANDIterator<true>>(std::move(children), -1);
            }
            // `orx` selects the ORX variant. ByteExactForms shows it written as the byte at offset
            // 11, set to 1.
            std::unique_ptr<FT_Iterator> orOf(std::vector<std::unique_ptr<FT_Iterator>> children, bool orx = false)
            {
                return std::make_unique<FT_JoinORXIterator>(children, -1, orx);
            }
            std::unique_ptr<FT_Iterator> andNot(std::vector<std::unique_ptr<FT_Iterator>> children)
            {
                return std::make_unique<FT_ANDNOTIterator>(std::move(children), -1);
            }
            RangeTreePtr<std::int64_t> signedTree() { return test::borrow(m_signed->tree()); }
            RangeTreePtr<std::uint64_t> unsignedTree() { return test::borrow(m_unsigned->tree()); }
            // Both ends are inclusive. std::nullopt leaves that side without a bound. The range
            // iterator reads the signed tree through m_signed_index.
            std::unique_ptr<FT_Iterator> range(std::optional<std::int64_t> low, std::optional<std::int64_t> high,
                                               bool null_first = false)
            {
                return std::make_unique<RT_FTIterator<std::int64_t>>(m_signed_index, signedTree(),
                                                                      KeyRange<std::int64_t>(low, true, high, true),
                                                                      null_first);
            }

            // Every readable form, built fresh.
            struct Named
            {
                std::string name;
                std::function<std::unique_ptr<FT_Iterator>()> make;
            };
            // The corpus holds makers rather than iterators because walking consumes an iterator.
            // The round-trip test builds a second copy to walk against the rebuilt one.
            std::vector<Named> ftCorpus()
            {
                return {
                    {"leaf", [this] { return tag(7); }},
                    {"ascending leaf", [this] { return tag(11, 1); }},
                    {"AND", [this] { return andOf(list(tag(7), tag(11))); }},
                    {"OR", [this] { return orOf(list(tag(7), tag(9), tag(13))); }},
                    {"ORX", [this] { return orOf(list(tag(7), tag(9)), true); }},
                    {"AND-NOT", [this] { return andNot(list(tag(7), tag(13), fixed({0x4000}))); }},
                    {"fixed", [this] { return fixed({0x18000, 0x4000, 0x8000, 0x8000}); }},
                    {"empty fixed", [this] { return fixed({}); }},
                    {"nested",
                     [this] {
                         // Four levels deep: AND-NOT over OR over AND over ORX, with fixed keys
                         // mixed in, so each join kind is read back inside another.
                         return andNot(list(orOf(list(andOf(list(tag(7), orOf(list(tag(9), tag(11)), true))),
                                                      fixed({0x1C000, 0x20000}))),
                                            andOf(list(tag(13), tag(9)))));
                     }},
                    {"range", [this] { return range(-5, 15); }},
                    {"range nulls first", [this] { return range(std::nullopt, 8, true); }},
                    {"AND of tag and range", [this] { return andOf(list(tag(11), range(0, std::nullopt))); }},
                };
            }

            // The sort takes ownership of `query` and orders its results by the signed index, in
            // the chosen direction and with nulls first or last.
            std::unique_ptr<SortedIterator> sortOf(std::unique_ptr<FT_Iterator> query, bool ascending,
                                                   bool null_first)
            {
                return std::make_unique<RT_SortIterator<std::int64_t>>(m_signed_index, signedTree(),
                                                                       std::move(query), ascending, null_first);
            }
            struct NamedSort
            {
                std::string name;
                std::function<std::unique_ptr<SortedIterator>()> make;
            };
            // Covers a sort with neither query nor inner sort, sorts over queries in both
            // directions, an inner sort of the other key type, a sort over a range query, and a
            // 16-level chain of inner sorts.
            std::vector<NamedSort> sortCorpus()
            {
                return {
                    {"whole index",
                     [this] {
                         return std::make_unique<RT_SortIterator<std::int64_t>>(m_signed_index, signedTree(), false,
                                                                                true);
                     }},
                    {"query", [this] { return sortOf(orOf(list(tag(7), tag(9), tag(11))), true, false); }},
                    {"query desc nulls first", [this] { return sortOf(tag(9), false, true); }},
                    {"inner sort",
                     [this] {
                         auto inner = std::make_unique<RT_SortIterator<std::uint64_t>>(
                             m_unsigned_index, unsignedTree(), orOf(list(tag(7), tag(11), tag(9))), false, false);
                         return std::make_unique<RT_SortIterator<std::int64_t>>(m_signed_index, signedTree(), true,
                                                                                false, std::move(inner));
                     }},
                    {"sort of range", [this] { return sortOf(range(0, 41), false, false); }},
                    {"chain of 16 inner sorts",
                     [this] {
                         std::unique_ptr<SortedIterator> chain = sortOf(orOf(list(tag(7), tag(9), tag(11))), true,
                                                                        true);
                         // Odd levels wrap the chain in an unsigned-key sort, ascending at
                         // multiples of 3 (levels 3, 9, 15). Even levels use a signed-key sort,
                         // ascending at multiples of 4 (levels 4, 8, 12). The key type therefore
                         // alternates at every level.
                         for (int level = 1; level < 16; ++level) {
                             if (level % 2) {
                                 chain = std::make_unique<RT_SortIterator<std::uint64_t>>(
                                     m_unsigned_index, unsignedTree(), level % 3 == 0, false, std::move(chain));
                             } else {
                                 chain = std::make_unique<RT_SortIterator<std::int64_t>>(
                                     m_signed_index, signedTree(), level % 4 == 0, false, std::move(chain));
                             }
                         }
                         return chain;
                     }},
                };
            }

            // Returns built factories rather than makers, since the tests call createFTIterator
            // and createBaseIterator on the same factory repeatedly.
            std::vector<std::pair<std::string, std::unique_ptr<IteratorFactory>>> factoryCorpus()
            {
                std::vector<std::pair<std::string, std::unique_ptr<IteratorFactory>>> result;
                using SF = RangeIteratorFactory<std::int64_t>;
                using UF = RangeIteratorFactory<std::uint64_t>;
                result.emplace_back("no bounds", std::make_unique<SF>(m_signed_index, signedTree(),
                                                                      KeyRange<std::int64_t>(), false));
                // KeyRange takes low, low inclusive, high, high inclusive. Here -5 is included and
                // 40 excluded, and nulls come first.
                result.emplace_back("both bounds", std::make_unique<SF>(m_signed_index, signedTree(),
                                                                        KeyRange<std::int64_t>(-5, true, 40, false),
                                                                        true));
                // An exclusive low of -100 with no high bound but its inclusive flag set.
                // BoundsKeepTheirValues shows that such a flag reads back false.
                result.emplace_back("low only", std::make_unique<SF>(m_signed_index, signedTree(),
                                                                     KeyRange<std::int64_t>(-100, false, {}, true),
                                                                     true));
                result.emplace_back("unsigned top bit",
                                    std::make_unique<UF>(m_unsigned_index, unsignedTree(),
                                                         KeyRange<std::uint64_t>(4, true, 1ull << 63, true), false));
                // The tree-less record with a null tree makes the factory form carry the case of
                // an index with no tree at all.
                result.emplace_back("index without tree",
                                    std::make_unique<SF>(m_empty_index, nullptr, KeyRange<std::int64_t>(), true));
                return result;
            }

            // A tagged AND chain `depth` levels deep over a fixed-key leaf.
            Bytes deepChain(int depth)
            {
                // Each wrapping level is a 16-byte AND header (2+8+1+1+4) and the leaf is 23 bytes
                // (2+8+1+4+8). So deepChain(d) is 16*(d-1)+23 bytes with d levels counting the
                // leaf; deepChain(3) is 55 bytes. The mutation loop relies on the leaf being the
                // last 23 bytes.
                Bytes out;
                for (int level = 1; level < depth; ++level) {
                    // The same AND header the tests build elsewhere: kind 3, the key-type field at
                    // 2, flag 1 at 10, direction byte 0xFF at 11, and a child count of 1.
                    put<std::uint16_t>(out, 3);
                    put<std::uint64_t>(out, 10);
                    put<std::uint8_t>(out, 1);
                    put<std::uint8_t>(out, 0xFF);
                    put<std::uint32_t>(out, 1);
                }
                // Kind 6 is the fixed-key form. Its uint32_t count sits at offset 11 and its keys
                // start at 15, which the damaged fixed-key cases rely on.
                put<std::uint16_t>(out, 6);
                put<std::uint64_t>(out, 10);
                put<std::uint8_t>(out, 0xFF);
                put<std::uint32_t>(out, 1);
                put<std::uint64_t>(out, 0x4000);
                return out;
            }
        };

        // Hand-made bytes, read before this process wrote anything: the type ids
        // the readers check come out as stored.
        TEST_F(QuerySerializationTest, ReadsBytesItDidNotWrite)
        {
            // Reproduces the 43-byte short-tag leaf that ByteExactForms expects from tag(9). After
            // the kind come three type fields at 2, 10 and 18, the UUID at 26, the direction at 34
            // and the tag key at 35.
            Bytes leaf;
            put<std::uint16_t>(leaf, 1);
            put<std::uint64_t>(leaf, 0xA00090001ull);
            put<std::uint64_t>(leaf, 10);
            put<std::uint64_t>(leaf, 8);
            put<std::uint64_t>(leaf, m_uuid);
            put<std::uint8_t>(leaf, 0xFF);
            put<std::uint64_t>(leaf, 9);
            // Direction byte 0xFF walks key 9's list from high to low.
            EXPECT_EQ(Keys({0x18000, 0x14000, 0x8000}), walk(readFT(*m_view, leaf)));
        }

        TEST_F(QuerySerializationTest, ByteExactForms)
        {
            // ORX over two short-tag leaves: 16 + 2 x 43 bytes.
            Bytes expected;
            // The 16-byte join header: kind 4, the key-type field, the direction byte, the ORX
            // flag 1 at offset 11 and a uint32_t child count. Two 43-byte leaves follow, so 16 +
            // 86 = 102 bytes.
            put<std::uint16_t>(expected, 4);
            put<std::uint64_t>(expected, 10);
            put<std::uint8_t>(expected, 0xFF);
            put<std::uint8_t>(expected, 1);
            put<std::uint32_t>(expected, 2);
            for (std::uint64_t key : {7, 9}) {
                put<std::uint16_t>(expected, 1);
                put<std::uint64_t>(expected, 0xA00090001ull);
                put<std::uint64_t>(expected, 10);
                put<std::uint64_t>(expected, 8);
                put<std::uint64_t>(expected, m_uuid);
                put<std::uint8_t>(expected, 0xFF);
                put<std::uint64_t>(expected, key);
            }
            EXPECT_EQ(102u, expected.size());
            EXPECT_EQ(expected, bytesOf(*orOf(list(tag(7), tag(9)), true)));

            // Factories: 37 bytes without bounds (ending 0 0 0), 55 with both.
            const auto address = static_cast<std::uint64_t>(m_signed_index.getAddress());
            Bytes plain;
            // The factory form: kind 1, two type fields, the UUID at 18 and the index address at
            // 26, then three zero bytes at 34–36, for 2 + 4*8 + 3 = 37 bytes.
            put<std::uint16_t>(plain, 1);
            put<std::uint64_t>(plain, 4);
            put<std::uint64_t>(plain, 10);
            put<std::uint64_t>(plain, m_uuid);
            put<std::uint64_t>(plain, address);
            put<std::uint8_t>(plain, 0);
            put<std::uint8_t>(plain, 0);
            put<std::uint8_t>(plain, 0);
            EXPECT_EQ(37u, plain.size());
            EXPECT_EQ(plain, bytesOf(RangeIteratorFactory<std::int64_t>(m_signed_index, signedTree(),
                                                                        KeyRange<std::int64_t>(), false)));
            // With both bounds present the form grows from 37 to 55 bytes. The checks below read
            // the low bound from offset 35 and single flag bytes at 43, 53 and 54.
            const Bytes bounded = bytesOf(RangeIteratorFactory<std::int64_t>(
                m_signed_index, signedTree(), KeyRange<std::int64_t>(-7, true, 9, false), true));
            ASSERT_EQ(55u, bounded.size());
            std::int64_t low = 0;
            std::memcpy(&low, bounded.data() + 35, 8);
            EXPECT_EQ(-7, low);
            // The first byte of -7 is 0xF9 only if the value is stored low byte first, so this
            // check pins the stored byte order, not just the round trip through memcpy.
            EXPECT_EQ(std::byte{0xF9}, bounded[35]);
            EXPECT_EQ(std::byte{1}, bounded[43]);
            EXPECT_EQ(std::byte{0}, bounded[53]);
            EXPECT_EQ(std::byte{1}, bounded[54]);

            // The range-to-query form: its own tag 2, the factory's fields after the tag.
            Bytes ranged = bytesOf(*range(-7, 9));
            ASSERT_EQ(55u, ranged.size());
            EXPECT_EQ(std::byte{2}, ranged[0]);
            Bytes as_factory = bytesOf(RangeIteratorFactory<std::int64_t>(
                m_signed_index, signedTree(), KeyRange<std::int64_t>(-7, true, 9, true), false));
            // Overwriting only the tag makes the forms equal, so the range-to-query form differs
            // from a matching factory form in its first byte alone.
            as_factory[0] = std::byte{2};
            EXPECT_EQ(as_factory, ranged);

            // Sorts: 38 bytes without inner and query, the last 0; over a sorted
            // query the outer index first and the inner form after 37 bytes.
            RT_SortIterator<std::int64_t> whole(m_signed_index, signedTree(), true, false);
            // A sort with no inner sort and no query is 38 bytes.
            const Bytes whole_bytes = bytesOf(whole);
            ASSERT_EQ(38u, whole_bytes.size());
            // The first 34 bytes are the tag, the two type fields, the UUID and the index address.
            // They equal the factory's because both forms start with tag 1 over the same index.
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 34), Bytes(whole_bytes.begin(), whole_bytes.begin() + 34));
            EXPECT_EQ(std::byte{0}, whole_bytes.back());
            auto inner = std::make_unique<RT_SortIterator<std::uint64_t>>(m_unsigned_index, unsignedTree(), tag(7),
                                                                          false, false);
            const Bytes inner_bytes = bytesOf(*inner);
            RT_SortIterator<std::int64_t> outer(m_signed_index, signedTree(), true, true, std::move(inner));
            const Bytes outer_bytes = bytesOf(outer);
            // Byte 36 is 1 when an inner sort follows, and the inner sort's full form fills
            // everything from offset 37 to the end.
            EXPECT_EQ(std::byte{1}, outer_bytes[36]);
            EXPECT_EQ(inner_bytes, Bytes(outer_bytes.begin() + 37, outer_bytes.end()));
        }

        TEST_F(QuerySerializationTest, QueriesReadBackWalkingAsTheOriginal)
        {
            for (const Named &form : ftCorpus()) {
                SCOPED_TRACE(form.name);
                const auto original = form.make();
                ASSERT_TRUE(original);
                const Bytes bytes = bytesOf(*original);
                const auto rebuilt = readFT(*m_view, bytes);
                ASSERT_TRUE(rebuilt);
                // Each rebuilt iterator gets a new id, so equality is checked through signatures,
                // compareTo and walks instead.
                EXPECT_NE(original->getUID(), rebuilt->getUID());
                EXPECT_EQ(signatureOf(*original), signatureOf(*rebuilt));
                EXPECT_EQ(0.0, original->compareTo(*rebuilt));
                // Walks a fresh build, not the original, so the original stays unwalked for the
                // digest checks below.
                EXPECT_EQ(walk(form.make()), walk(rebuilt));
                // Every corpus form, however large, gives a 52-character digest text.
                EXPECT_EQ(52u, getDigestText(*original).size());
                // Two separate builds give the same digest, so it follows the query itself and not
                // the instance's id.
                EXPECT_EQ(getDigestText(*original), getDigestText(*form.make()));
                // Read twice, the same bytes give the same keys and fresh ids.
                const auto again = readFT(*m_view, bytes);
                EXPECT_NE(again->getUID(), rebuilt->getUID());
            }
            // Different queries have different digest texts.
            EXPECT_NE(getDigestText(*tag(7)), getDigestText(*tag(9)));
        }

        TEST_F(QuerySerializationTest, SortsAndFactoriesReadBack)
        {
            for (const NamedSort &form : sortCorpus()) {
                SCOPED_TRACE(form.name);
                const auto original = form.make();
                const Bytes bytes = bytesOf(*original);
                const auto rebuilt = readSorted(*m_view, bytes);
                ASSERT_TRUE(rebuilt);
                EXPECT_NE(original->getUID(), rebuilt->getUID());
                EXPECT_EQ(original->hasQuery(), rebuilt->hasQuery());
                EXPECT_EQ(walk(form.make().get()), walk(rebuilt.get()));
                // Sorts must write exactly the bytes they were read from, so a second round trip
                // gives the same form.
                EXPECT_EQ(bytes, bytesOf(*rebuilt));
                EXPECT_EQ(52u, getDigestText(*original).size());
            }
            for (auto &[name, factory] : factoryCorpus()) {
                SCOPED_TRACE(name);
                const Bytes bytes = bytesOf(*factory);
                const auto rebuilt = readFactory(*m_view, bytes);
                ASSERT_TRUE(rebuilt);
                EXPECT_EQ(bytes, bytesOf(*rebuilt));
                EXPECT_EQ(walk(factory->createFTIterator()), walk(rebuilt->createFTIterator()));
                EXPECT_EQ(walk(factory->createBaseIterator().get()), walk(rebuilt->createBaseIterator().get()));
                // compareTo is called on freshly made base iterators from each factory, so neither
                // has been walked when they are compared.
                EXPECT_EQ(0.0, factory->createBaseIterator()->compareTo(*rebuilt->createBaseIterator()));
            }
        }

        TEST_F(QuerySerializationTest, BoundsKeepTheirValuesAndAbsentOnesReadNotInclusive)
        {
            using F = RangeIteratorFactory<std::int64_t>;
            // The exclusive low of -30 leaves out the smallest key, -30 at 0x4000. The high bound
            // is absent but passed with its inclusive flag set.
            const F factory(m_signed_index, signedTree(), KeyRange<std::int64_t>(-30, false, {}, true), false);
            const auto rebuilt = readFactory(*m_view, bytesOf(factory));
            const auto &bounds = dynamic_cast<const F &>(*rebuilt).getRange();
            EXPECT_EQ(std::optional<std::int64_t>(-30), bounds.m_low);
            EXPECT_FALSE(bounds.m_low_inclusive);
            EXPECT_FALSE(bounds.m_high);
            // The true flag given for the absent high bound comes back false, which is the rule
            // the test name states.
            EXPECT_FALSE(bounds.m_high_inclusive);
            // Only the set of keys is compared, so both walks are sorted first.
            EXPECT_EQ(sorted(walk(factory.createFTIterator())), sorted(walk(rebuilt->createFTIterator())));
            // Signatures of range-to-query iterators do not change through a round trip.
            const auto ranged = range(std::nullopt, 8);
            // A range with no low bound and a high bound of 8 keeps its signature through a write
            // and a read.
            EXPECT_EQ(signatureOf(*ranged), signatureOf(*readFT(*m_view, bytesOf(*ranged))));
        }

        TEST_F(QuerySerializationTest, VanishedDataReadsBackEmpty)
        {
            // A leaf whose list is gone: written with a real leaf, then its key
            // is changed to one no object carries.
            const auto leafBytes = [this](std::uint64_t key) {
                // The 43-byte tag(7) leaf keeps its key in the last eight bytes, from offset 35.
                // Overwriting them retargets the leaf and leaves every other field alone.
                Bytes bytes = bytesOf(*tag(7));
                std::memcpy(bytes.data() + 35, &key, 8);
                return bytes;
            };
            // A leaf whose key has no list reads back as a null iterator, not an empty one.
            EXPECT_FALSE(readFT(*m_view, leafBytes(GONE)));
            // Joins of vanished leaves, assembled from leaf bytes.
            const auto join = [&](std::uint16_t kind, std::vector<Bytes> children, bool u64_count = false) {
                Bytes out;
                // Follows the join forms: kind, key-type field, the flag byte 1 for AND (3), the
                // direction byte, an ORX flag of 0 for OR (4), then the child count. The count is
                // a uint32_t except for AND-NOT (5), whose callers pass u64_count.
                put<std::uint16_t>(out, kind);
                put<std::uint64_t>(out, 10);
                if (kind == 3) {
                    put<std::uint8_t>(out, 1);
                }
                put<std::uint8_t>(out, 0xFF);
                if (kind == 4) {
                    put<std::uint8_t>(out, 0);
                }
                if (u64_count) {
                    put<std::uint64_t>(out, children.size());
                } else {
                    put<std::uint32_t>(out, static_cast<std::uint32_t>(children.size()));
                }
                for (const Bytes &child : children) {
                    out.insert(out.end(), child.begin(), child.end());
                }
                return out;
            };
            const Bytes live = leafBytes(9);
            const Bytes dead = leafBytes(GONE);
            // An OR of vanished children only is still a non-null iterator, but one already at its
            // end.
            const auto orGone = readFT(*m_view, join(4, {dead, dead}));
            ASSERT_TRUE(orGone);
            EXPECT_TRUE(orGone->isEnd());
            // The vanished children drop out, and the live one gives all three of key 9's objects.
            EXPECT_EQ(TAGS.at(9).size(), walk(readFT(*m_view, join(4, {dead, live, dead}))).size());
            // An AND with a vanished child reads as null, and so does an AND-NOT whose first child
            // is gone. A vanished child after the first in an AND-NOT excludes nothing.
            EXPECT_FALSE(readFT(*m_view, join(3, {live, dead})));
            EXPECT_FALSE(readFT(*m_view, join(5, {dead, live}, true)));
            EXPECT_EQ(Keys({0x18000, 0x14000, 0x8000}), walk(readFT(*m_view, join(5, {live, dead}, true))));
            EXPECT_EQ(Keys({0x18000, 0x14000, 0x8000}), walk(readFT(*m_view, join(5, {live}, true))));
            // leafBytes(13) removes 0x8000, key 13's only object, leaving 0x18000 and 0x14000 in
            // descending order.
            EXPECT_EQ(Keys({0x18000, 0x14000}), walk(readFT(*m_view, join(5, {live, leafBytes(13), dead}, true))));

            // A sort whose query is gone yields nothing, never the whole index;
            // written again, it keeps doing so.
            Bytes sort = bytesOf(*sortOf(tag(9), true, false));
            // A sort over a leaf query ends with that 43-byte leaf, so the last 43 bytes are
            // replaced with the vanished leaf.
            const std::size_t leaf_at = sort.size() - 43;
            sort.resize(leaf_at);
            sort.insert(sort.end(), dead.begin(), dead.end());
            const auto rebuilt = readSorted(*m_view, sort);
            ASSERT_TRUE(rebuilt);
            // The rebuilt sort keeps its query even though the query is empty, so it reports a
            // query and is at its end instead of running over the whole index.
            EXPECT_TRUE(rebuilt->hasQuery());
            EXPECT_TRUE(rebuilt->isEnd());
            // Writing the rebuilt sort and reading it again keeps the empty query, so the form the
            // reader produced is itself readable.
            const auto again = readSorted(*m_view, bytesOf(*rebuilt));
            EXPECT_TRUE(again->hasQuery());
            EXPECT_TRUE(again->isEnd());
        }

        // One malformed input and what it must raise.
        struct Failure
        {
            std::string name;
            Bytes bytes;
            std::string message;
            bool input = false; // InputException, else InternalException
        };

        // `reader` selects 0 for queries, 1 for sorts and 2 for factories. Only the expected
        // prefix of the thrown message is compared, since messages carry more, such as the
        // trailing newline other tests show or the full value of a bad field.
        void expectFailure(Snapshot &snapshot, const Failure &failure, int reader)
        {
            SCOPED_TRACE(failure.name);
            const std::byte *at = failure.bytes.data();
            const std::byte *end = at + failure.bytes.size();
            const auto run = [&] {
                if (reader == 0) {
                    deserializeFT_Iterator(snapshot, at, end);
                } else if (reader == 1) {
                    deserializeSortedIterator(snapshot, at, end);
                } else {
                    deserializeIteratorFactory(snapshot, at, end);
                }
            };
            const std::string message =
                failure.input ? messageOf<InputException>(run) : messageOf<InternalException>(run);
            EXPECT_EQ(failure.message, message.substr(0, failure.message.size()));
        }

        TEST_F(QuerySerializationTest, DamagedQueryFormsFailWithTheirMessages)
        {
            const Bytes leaf = bytesOf(*tag(7));
            // Writes each value as one byte at consecutive offsets. Bytes::at throws
            // std::out_of_range past the end, so a wrong offset fails loudly instead of corrupting
            // memory.
            const auto with = [](Bytes bytes, std::size_t at, std::initializer_list<int> values) {
                for (int v : values) {
                    bytes.at(at++) = std::byte(v);
                }
                return bytes;
            };
            const Bytes and_bytes = bytesOf(*andOf(list(tag(7), tag(11))));
            const Bytes andnot_bytes = bytesOf(*andNot(list(tag(7), tag(13))));
            const Bytes fixed_bytes = bytesOf(*fixed({1, 5, 9}));
            Bytes unsorted = fixed_bytes;
            // The fixed-key header is 15 bytes (2+8+1+4), with keys at 15, 23 and 31. Swapping the
            // first two turns 1, 5, 9 into 5, 1, 9.
            std::swap_ranges(unsorted.begin() + 15, unsorted.begin() + 23, unsorted.begin() + 23);
            Bytes and_none = and_bytes;
            // Cut back to the 16-byte AND header with its uint32_t count at 12 zeroed, leaving a
            // join with no children.
            and_none.resize(16);
            std::memset(and_none.data() + 12, 0, 4);
            Bytes andnot_none = andnot_bytes;
            // The AND-NOT header is 19 bytes, with an 8-byte count at 11. Zeroing it gives an
            // AND-NOT with no children.
            andnot_none.resize(19);
            std::memset(andnot_none.data() + 11, 0, 8);
            Bytes foreign = leaf;
            std::uint64_t other = m_uuid + 1;
            // The leaf's UUID field at 26 is set to one more than the fixture's, a prefix the
            // snapshot does not hold.
            std::memcpy(foreign.data() + 26, &other, 8);
            Bytes zero_uuid = leaf;
            std::memset(zero_uuid.data() + 26, 0, 8);
            Bytes huge_or = bytesOf(*orOf(list(tag(7))));
            // The OR has one child, but its count at 12 becomes 2^32-1. The expected outcome is a
            // failure on missing bytes, not an attempt to allocate room for that many children.
            std::memset(huge_or.data() + 12, 0xFF, 4);
            Bytes huge_andnot = andnot_bytes;
            const std::uint64_t half = 1ull << 63;
            // An 8-byte AND-NOT count of 2^63 must also fail on the bytes actually present.
            std::memcpy(huge_andnot.data() + 11, &half, 8);
            Bytes huge_fixed = fixed_bytes;
            std::memset(huge_fixed.data() + 11, 0xFF, 4);
            // "tag 2 over a bad key type" makes the reader treat the leaf's next eight bytes as
            // the range form's key type. The messages for that case and for "index type" print the
            // whole 8-byte field, which is why their numbers are large.
            const std::vector<Failure> cases = {
                {"AND flag 0", with(and_bytes, 10, {0}), "Unique keys mismatch: 0 != 1"},
                {"AND flag 2", with(and_bytes, 10, {2}), "Unique keys mismatch: 2 != 1"},
                {"AND without children", and_none, "AND join without children"},
                {"tag 7", with(leaf, 0, {7, 0}), "Unsupported FT_Iterator type: 7"},
                {"tag 2 over a bad key type", with(leaf, 0, {2, 0}), "Unsupported key type ID: 42950262785"},
                {"tag 0", with(leaf, 0, {0, 0}), "Unsupported FT_Iterator type: 0"},
                {"index type", with(leaf, 2, {2}), "Unsupported index type ID: 42950262786"},
                {"index key type", with(leaf, 10, {9}), "Unsupported key type ID: 9"},
                {"long-tag index key", with(leaf, 18, {0x10}), "Unsupported index key type ID: 16"},
                {"join key type", with(and_bytes, 2, {4}), "Unsupported key type ID: 4"},
                {"direction 0", with(and_bytes, 11, {0}), "Invalid direction: 0"},
                {"direction 5", with(leaf, 34, {5}), "Invalid direction: 5"},
                {"OR count 2^32 - 1", huge_or, "Not enough bytes to read"},
                {"AND-NOT count 2^63", huge_andnot, "Not enough bytes to read"},
                {"AND-NOT count 0", andnot_none, "Needed at least 1 inner-iterator", true},
                {"fixed count 2^32 - 1", huge_fixed, "Not enough bytes to read"},
                {"unsorted fixed keys", unsorted, "Fixed keys out of order"},
                {"unknown prefix", foreign, "Prefix: " + std::to_string(other) + " not found", true},
                {"prefix 0", zero_uuid, "Prefix: 0 not found", true},
                {"nesting 257", deepChain(257), "Query nesting too deep"},
                {"empty", {}, "Not enough bytes to read"},
                {"tag without body", with(Bytes(9), 0, {3, 0}), "Not enough bytes to read"},
            };
            for (const Failure &failure : cases) {
                // Every case here is a query form, so all go through the query reader.
                expectFailure(*m_view, failure, 0);
            }
            // Nesting up to the limit reads back.
            EXPECT_EQ(Keys({0x4000}), walk(readFT(*m_view, deepChain(256))));
        }

        TEST_F(QuerySerializationTest, DamagedSortAndFactoryFormsFailWithTheirMessages)
        {
            const Bytes sort = bytesOf(*sortOf(tag(7), true, false));
            const Bytes factory = bytesOf(RangeIteratorFactory<std::int64_t>(m_signed_index, signedTree(),
                                                                             KeyRange<std::int64_t>(), false));
            // Unlike the single-byte writer in the previous test, this one writes a whole 8-byte
            // value at a byte offset.
            const auto with = [](Bytes bytes, std::size_t at, std::uint64_t value) {
                std::memcpy(bytes.data() + at, &value, 8);
                return bytes;
            };
            Bytes sort_tag = sort;
            // Tag 2 is a valid kind for query reads but not for sorts or factories, so it is
            // rejected here.
            sort_tag[0] = std::byte{2};
            Bytes factory_tag = factory;
            factory_tag[0] = std::byte{2};
            // Sort bodies called directly with the other key type.
            const auto body = [&](Bytes bytes, int which) {
                return [this, bytes, which] {
                    const std::byte *at = bytes.data() + 2;
                    if (which == 0) {
                        deserializeRT_SortIterator<std::uint64_t>(*m_view, at, bytes.data() + bytes.size());
                    } else {
                        deserializeRT_SortIterator<std::int64_t>(*m_view, at, bytes.data() + bytes.size());
                    }
                };
            };
            EXPECT_EQ("Deserialize: invalid key type" "\n", messageOf<InputException>(body(sort, 0)));
            EXPECT_EQ("Deserialize: invalid value type" "\n", messageOf<InputException>(body(with(sort, 10, 9), 1)));

            // An allocation that is not an index record, a record of the other
            // key type, a tree address that is no tree record.
            const auto other_alloc = static_cast<std::uint64_t>(m_signed->tree().getAddress());
            const auto wrong_type = static_cast<std::uint64_t>(m_unsigned_index.getAddress());
            const IndexHandle bad_tree = test::makeIndexRecord(*m_fixture, 2, m_signed_index.getAddress());
            const auto bad_tree_at = static_cast<std::uint64_t>(bad_tree.getAddress());
            // The sort form keeps its key type at 2, value type at 10, prefix at 18 and index
            // address at 26. Every bad index address raises the same InputException.
            const std::vector<Failure> sort_cases = {
                {"sort tag 2", sort_tag, "Unsupported SortedIterator type: 2"},
                {"sort value type", with(sort, 10, 9), "Key type mismatch: 9"},
                {"sort key type", with(sort, 2, 7), "RT_SortIterator unsupported key type ID: 7"},
                {"sort prefix", with(sort, 18, 5), "Prefix: 5 not found", true},
                {"sort index 0", with(sort, 26, 0), "Invalid index reference", true},
                {"sort index inside a record", with(sort, 26, other_alloc + 8), "Invalid index reference", true},
                {"sort index far away", with(sort, 26, 1ull << 62), "Invalid index reference", true},
                {"sort index not an index", with(sort, 26, other_alloc), "Invalid index reference", true},
                {"sort index of the other key type", with(sort, 26, wrong_type), "Invalid index reference", true},
                {"sort index with a bad tree", with(sort, 26, bad_tree_at), "Invalid index reference", true},
                {"sort inner tag 2", [&] {
                     // Takes the first 36 bytes of a sort and adds byte 1 to announce an inner
                     // sort, then an inner form with tag 2, so the inner read applies the same tag
                     // check.
                     Bytes b(sort.begin(), sort.begin() + 36);
                     b.push_back(std::byte{1});
                     b.insert(b.end(), sort_tag.begin(), sort_tag.end());
                     return b;
                 }(),
                 "Unsupported SortedIterator type: 2"},
            };
            for (const Failure &failure : sort_cases) {
                expectFailure(*m_view, failure, 1);
            }
            const std::vector<Failure> factory_cases = {
                {"factory tag 2", factory_tag, "Unsupported IteratorFactory type: 2"},
                {"factory key type", with(factory, 2, 3), "Unsupported key type ID: 3"},
                {"factory value type", with(factory, 10, 9), "Value type mismatch: 9 != 10"},
                {"factory prefix", with(factory, 18, 77), "Prefix: 77 not found", true},
                {"factory index", with(factory, 26, 12345), "Invalid index reference", true},
                {"factory index of the other key type", with(factory, 26, wrong_type), "Invalid index reference",
                 true},
            };
            for (const Failure &failure : factory_cases) {
                expectFailure(*m_view, failure, 2);
            }
            // The same index checks guard the range-to-query form inside a query.
            Bytes ranged = bytesOf(*orOf(list(tag(7), range(0, 9))));
            // Locates the range form's index address inside the OR: the 16-byte header, the
            // 43-byte leaf, then the range form's 2-byte tag and 24 bytes of key type, value type
            // and UUID.
            const std::size_t index_at = 16 + 43 + 2 + 24;
            expectFailure(*m_view, {"range index", with(ranged, index_at, wrong_type), "Invalid index reference", true},
                          0);
            Bytes ranged_key = ranged;
            // The range form's key-type field comes right after its tag.
            ranged_key[16 + 43 + 2] = std::byte{9};
            expectFailure(*m_view, {"range key type", ranged_key, "Unsupported key type ID: 9"}, 0);
        }

        TEST_F(QuerySerializationTest, EveryCutFailsAsNotEnoughBytes)
        {
            std::vector<std::pair<Bytes, int>> forms;
            for (const Named &form : ftCorpus()) {
                forms.emplace_back(bytesOf(*form.make()), 0);
            }
            for (const NamedSort &form : sortCorpus()) {
                forms.emplace_back(bytesOf(*form.make()), 1);
            }
            for (auto &[name, factory] : factoryCorpus()) {
                forms.emplace_back(bytesOf(*factory), 2);
            }
            for (const auto &[bytes, reader] : forms) {
                // Every strict prefix, the empty one included, must fail with the same message and
                // never read back as a shorter valid form.
                for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                    expectFailure(*m_view,
                                  {"cut at " + std::to_string(cut), Bytes(bytes.begin(), bytes.begin() + cut),
                                   "Not enough bytes to read"},
                                  reader);
                }
            }
        }

        TEST_F(QuerySerializationTest, WritersRefuseWhatReadersWouldRefuse)
        {
            auto deep = fixed({0x4000});
            // Wrapping 256 times over the fixed leaf gives 257 levels, one more than the readers
            // accept, so the writer must refuse it with the same message.
            for (int level = 1; level < 257; ++level) {
                deep = andOf(list(std::move(deep)));
            }
            Bytes out;
            EXPECT_EQ("Query nesting too deep" "\n", messageOf<InternalException>([&] { deep->serialize(out); }));
            // Chains of inner sorts over an index with repeated keys: building,
            // writing and reading one costs in proportion to its length (no
            // level sorts anything before it is walked).
            const auto chain = [this](int levels) {
                std::unique_ptr<SortedIterator> sorts =
                    std::make_unique<RT_SortIterator<std::int64_t>>(m_signed_index, signedTree(), true, false);
                // Wraps levels-1 times around one whole-index sort, giving `levels` sort levels.
                for (int level = 1; level < levels; ++level) {
                    sorts = std::make_unique<RT_SortIterator<std::int64_t>>(m_signed_index, signedTree(), true, false,
                                                                            std::move(sorts));
                }
                return sorts;
            };
            EXPECT_EQ("Query nesting too deep" "\n",
                      messageOf<InternalException>([&] { chain(257)->serialize(out); }));
            // 256 levels of whole-index sorts are written and read back. No level has a query, so
            // the result reports none.
            const auto longest = readSorted(*m_view, bytesOf(*chain(256)));
            ASSERT_TRUE(longest);
            EXPECT_FALSE(longest->hasQuery());
            // A level less is written and read back.
            auto fits = fixed({0x4000});
            // 255 wraps give 256 levels, exactly the limit.
            for (int level = 1; level < 256; ++level) {
                fits = andOf(list(std::move(fits)));
            }
            EXPECT_EQ(Keys({0x4000}), walk(readFT(*m_view, bytesOf(*fits))));
        }

        TEST_F(QuerySerializationTest, IndexDataTypesOfKeyTypes)
        {
            using vln::TypeId;
            // Integer maps to 2, and the date, time and decimal types all map to 3.
            const std::vector<std::pair<TypeId, std::uint16_t>> cases = {
                {TypeId::INTEGER, 2}, {TypeId::DATETIME, 3}, {TypeId::DATETIME_TZ, 3}, {TypeId::DATE, 3},
                {TypeId::TIME, 3},    {TypeId::TIME_TZ, 3},  {TypeId::DECIMAL, 3},
            };
            for (const auto &[type, expected] : cases) {
                EXPECT_EQ(expected, object_model::getIndexDataType(type)) << int(type);
            }
            // The other types are refused with an InputException that carries the type's integer
            // value.
            for (TypeId type : {TypeId::STRING, TypeId::FLOAT, TypeId::NONE, TypeId::BOOLEAN}) {
                EXPECT_EQ("Unsupported index key type: " + std::to_string(int(type)) + "\n",
                          messageOf<InputException>([type] { object_model::getIndexDataType(type); }));
            }
        }

        // A fixed-seed mutation loop over the round-trip corpus: every input ends
        // in a rebuilt query, whose walks end, or in a listed exception; no
        // allocation grows beyond a small multiple of the input.
        TEST_F(QuerySerializationTest, MutatedBytesNeverCrashHangOrOverallocate)
        {
            std::vector<std::pair<Bytes, int>> corpus;
            for (const Named &form : ftCorpus()) {
                corpus.emplace_back(bytesOf(*form.make()), 0);
            }
            for (const NamedSort &form : sortCorpus()) {
                corpus.emplace_back(bytesOf(*form.make()), 1);
            }
            for (auto &[name, factory] : factoryCorpus()) {
                corpus.emplace_back(bytesOf(*factory), 2);
            }
            // deepChain(250) sits near the nesting limit, so the wrapping mutation can push it
            // past 256 levels.
            corpus.emplace_back(deepChain(250), 0);
            // Values for 8-byte fields: zero, a tree allocation that is not an index, the other
            // key type's index, the real index, the tree-less index, the tag index, an address
            // inside an index record, the UUID, the top bit, and all ones.
            const std::vector<std::uint64_t> foreign = {
                0,
                static_cast<std::uint64_t>(m_signed->tree().getAddress()),
                static_cast<std::uint64_t>(m_unsigned_index.getAddress()),
                static_cast<std::uint64_t>(m_signed_index.getAddress()),
                static_cast<std::uint64_t>(m_empty_index.getAddress()),
                static_cast<std::uint64_t>(m_tags->getAddress()),
                static_cast<std::uint64_t>(m_signed_index.getAddress()) + 24,
                m_uuid,
                1ull << 63,
                ~0ull,
            };
            std::mt19937_64 random(20261215);
            // Returns 0 for n == 0 so no modulo by zero occurs. The fixed seed makes every run
            // produce the same mutations.
            const auto pick = [&](std::uint64_t n) { return n ? random() % n : 0; };
            const auto mutate = [&](Bytes bytes) {
                // Applies one to three edits and stops early once an edit empties the bytes, since
                // every edit needs an offset inside them.
                const int edits = 1 + static_cast<int>(pick(3));
                for (int e = 0; e < edits && !bytes.empty(); ++e) {
                    const std::size_t at = pick(bytes.size());
                    const auto put_at = [&](const void *value, std::size_t size) {
                        // Clips the write at the end. At `at` = size-3, an 8-byte value writes
                        // only its first 3 bytes.
                        std::memcpy(bytes.data() + at, value, std::min(size, bytes.size() - at));
                    };
                    switch (pick(9)) {
                    case 0:
                        bytes[at] ^= std::byte(1u << pick(8));
                        break;
                    case 1:
                        // Truncates at `at`, which may leave nothing.
                        bytes.resize(at);
                        break;
                    case 2: {
                        // Keeps the first `at` bytes and appends the tail of any corpus entry from
                        // a random offset, so forms of different readers are spliced together.
                        const Bytes &other = corpus[pick(corpus.size())].first;
                        const std::size_t from = pick(other.size());
                        bytes.resize(at);
                        bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                        break;
                    }
                    case 3: {
                        // Values written over 4-byte count fields.
                        const std::uint32_t counts[] = {0, 0xFFFFFFFFu, 1, 2};
                        put_at(&counts[pick(4)], 4);
                        break;
                    }
                    case 4: {
                        // Values written over 8-byte count fields.
                        const std::uint64_t counts[] = {0, 1ull << 63, 1ull << 32};
                        put_at(&counts[pick(3)], 8);
                        break;
                    }
                    case 5: {
                        // 0xFF and 0x01 are directions the corpus writes. 0x00 and 0x05 are the
                        // ones the failure table rejects.
                        const std::uint8_t directions[] = {0x00, 0x05, 0xFF, 0x01};
                        bytes[at] = std::byte(directions[pick(4)]);
                        break;
                    }
                    case 6:
                        put_at(&foreign[pick(foreign.size())], 8);
                        break;
                    case 7:
                        bytes[at] = std::byte(static_cast<std::uint8_t>(random()));
                        break;
                    default: {
                        // Nest the input under a few more joins.
                        const Bytes chain = deepChain(1 + static_cast<int>(pick(300)));
                        // Dropping the trailing 23-byte leaf leaves depth-1 AND headers, each
                        // counting one child, and the input becomes that child. Depth 1 leaves the
                        // input unchanged, and larger picks can exceed the 256-level limit.
                        Bytes wrapped(chain.begin(), chain.end() - 23);
                        wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
                        bytes = std::move(wrapped);
                        break;
                    }
                    }
                }
                return bytes;
            };
            std::size_t rebuilt = 0;
            std::size_t refused = 0;
            const int rounds = 6000;
            for (int round = 0; round < rounds; ++round) {
                // `seed` refers to the corpus entry, but mutate takes a copy, so the corpus itself
                // never changes between rounds.
                const auto &[seed, reader] = corpus[pick(corpus.size())];
                const Bytes input = mutate(seed);
                const std::byte *at = input.data();
                const std::byte *end = at + input.size();
                try {
                    // Resetting before enabling tracking means the bound below applies to this
                    // round's read alone.
                    g_largest = 0;
                    g_track = true;
                    // `result` holds either a query or a sorted iterator through the shared base.
                    // Factories have their own pointer, since they are walked through the
                    // iterators they create.
                    std::unique_ptr<FT_IteratorBase> result;
                    std::unique_ptr<IteratorFactory> factory;
                    if (reader == 0) {
                        result = deserializeFT_Iterator(*m_view, at, end);
                    } else if (reader == 1) {
                        result = deserializeSortedIterator(*m_view, at, end);
                    } else {
                        factory = deserializeIteratorFactory(*m_view, at, end);
                    }
                    g_track = false;
                    // The bound allows 64 bytes per input byte plus 64 KiB. A buffer sized from a
                    // count such as 2^63 or 2^32-1 read from the input would exceed it. The ASSERT
                    // ends the test at the first breaking round and reports that round.
                    ASSERT_LE(g_largest.load(), 64 * input.size() + 65536) << "round " << round;
                    // The cursor must never move past the end of the input.
                    ASSERT_LE(at, end);
                    ++rebuilt;
                    // Walks run with tracking off and stop at 100000 keys. `result` is null for
                    // factory rounds and for reads of vanished data, and walk accepts null.
                    walk(result.get(), 100000);
                    if (factory) {
                        walk(factory->createFTIterator().get(), 100000);
                        walk(factory->createBaseIterator().get(), 100000);
                    }
                } catch (const InternalException &) {
                    // Internal exceptions are also held to the allocation bound, so a reader that
                    // over-allocates before failing is still caught.
                    g_track = false;
                    ASSERT_LE(g_largest.load(), 64 * input.size() + 65536) << "round " << round;
                    ++refused;
                } catch (const InputException &) {
                    // An InputException counts as refused without the allocation check.
                    g_track = false;
                    ++refused;
                }
            }
            // Any other exception type would escape the loop and fail the test. The equality
            // confirms every round ended in one of the two outcomes.
            EXPECT_EQ(std::size_t(rounds), rebuilt + refused);
            // The loop reaches both outcomes.
            EXPECT_GT(rebuilt, std::size_t(rounds / 20));
            EXPECT_GT(refused, std::size_t(rounds / 20));
        }

    }
}
