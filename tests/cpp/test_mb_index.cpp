/*
 * Tests MorphingBIndex, an index whose stored form follows its size. The forms are empty, itty
 * (one item held in the address itself), arrays of 2 to 4 items, a sorted vector up to a size
 * limit, and a b-index beyond that limit; each form is reached through a table of function slots.
 * LoggingAllocator adds logs of allocation and free sizes on top of the counting allocator, so
 * tests can pin the bytes each form uses, and it can also make an allocation fail. setOf and
 * dictOf grow indexes by single inserts, and most tests end by checking that nothing is left
 * allocated. Later tests cover Multimorph, address reuse while changing form, hash buckets checked
 * against a model, and range slots dispatched by code.
 */
#include "core/collections/b_index/mb_index.hpp"
#include "core/metaprog/Multimorph.hpp"
#include "support/BucketIndex.hpp"
#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace vln
{
    namespace
    {
        using object_model::o_pair_item;
        using object_model::o_typed_item;
        using object_model::ValueT_Address;
        using SetIndex = MorphingBIndex<o_typed_item, ValueT_Address<o_typed_item>>;
        using DictIndex = MorphingBIndex<o_pair_item, ValueT_Address<o_pair_item>>;
        using SetBuckets = test::BucketIndex<o_typed_item>;
        using DictBuckets = test::BucketIndex<o_pair_item>;
        using bindex::type;

        // Two storage classes, used to show that lookups match by value while a stored item keeps
        // its own class.
        constexpr StorageClass A = StorageClass::INT64;
        constexpr StorageClass B = StorageClass::FP_NUMERIC64;

        o_typed_item item(std::uint64_t value, StorageClass storage_class = A) { return {storage_class, value}; }
        // The value half of a pair is always class B; only the key's class varies.
        o_pair_item pair(std::uint64_t key, std::uint64_t value, StorageClass key_class = A)
        {
            return {item(key, key_class), item(value, B)};
        }

        // The text of the InternalException fn throws, without the builder's closing newline.
        std::string refusal(const std::function<void()> &fn)
        {
            std::string text = test::messageOf<InternalException>(fn);
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }

        // Records what is allocated and freed, by size, on top of the counting allocator.
        class LoggingAllocator : public test::CountingAllocator
        {
        public:
            using CountingAllocator::CountingAllocator;
            std::vector<std::size_t> m_allocs;
            std::vector<std::size_t> m_frees;
            // Allocations left before one fails (none fails while negative).
            int m_fail_after = -1;

            // With m_fail_after at 2, two allocations succeed and are logged, and the third
            // returns nullopt without being logged. The count then stays at 0, so every later
            // request also fails until the test sets it back to -1.
            std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot = 0, bool aligned = false,
                                                std::uint8_t realm = 0, std::uint8_t locality = 0) override
            {
                if (m_fail_after == 0) {
                    return std::nullopt;
                }
                if (m_fail_after > 0) {
                    --m_fail_after;
                }
                m_allocs.push_back(size);
                return CountingAllocator::tryAlloc(size, slot, aligned, realm, locality);
            }
            void free(AddressType address) override
            {
                // Logs the size the address was allocated with, read before the base class frees
                // it.
                m_frees.push_back(getAllocSize(address));
                CountingAllocator::free(address);
            }
        };

        // Holds the allocator and the memspace together, so the fixture can keep a typed pointer
        // to the allocator the memspace uses.
        struct Space
        {
            std::shared_ptr<LoggingAllocator> m_allocator = std::make_shared<LoggingAllocator>(4096);
            Memspace m_memspace{std::make_shared<DRAM_Prefix>(4096), m_allocator};
        };

        class MorphingTest : public ::testing::Test
        {
        protected:
            Space space;
            // ms and allocator are references into space, which is declared first and so is built
            // before them.
            Memspace &ms = space.m_memspace;
            LoggingAllocator &allocator = *space.m_allocator;

            // Allocations not yet freed; tests end with 0 to show that destroy released every
            // record.
            std::size_t live() const { return space.m_allocator->getLiveCount(); }

            // Walks from beginJoin(direction) until isEnd, copying each dereferenced item. A
            // positive direction increments; zero or a negative direction decrements, which is why
            // direction 0 also yields descending order. Every iterator slot takes the iterator's
            // m_raw as its object. The element type is deref's result with const and reference
            // removed.
            template <typename Index> static auto itemsOf(const Index &index, int direction = 1)
            {
                std::vector<std::remove_cvref_t<decltype(*index.beginJoin(1).deref(nullptr))>> result;
                auto it = index.beginJoin(direction);
                for (; !it.isEnd(it.m_raw);) {
                    result.push_back(*it.deref(it.m_raw));
                    if (direction > 0) {
                        it.increment(it.m_raw);
                    } else {
                        it.decrement(it.m_raw);
                    }
                }
                return result;
            }

            static std::vector<std::uint64_t> values(const std::vector<o_typed_item> &items)
            {
                std::vector<std::uint64_t> result;
                for (const o_typed_item &i : items) {
                    result.push_back(i.m_value);
                }
                return result;
            }
            static std::vector<std::uint64_t> keys(const std::vector<o_pair_item> &items)
            {
                std::vector<std::uint64_t> result;
                for (const o_pair_item &i : items) {
                    result.push_back(i.m_first.m_value);
                }
                return result;
            }

            // A set bucket grown by single inserts to n items (values 10, 20, ...).
            SetIndex setOf(std::size_t n)
            {
                // 48 is the size hint every index here is built with; it sets the sorted-vector
                // limit that codeFor uses.
                SetIndex index(ms, 48);
                if (n > 0) {
                    index.createNew(item(10));
                } else {
                    // For n of 0 the index is created in the empty form rather than by inserting.
                    index.createNew(type::empty);
                }
                for (std::size_t i = 1; i < n; ++i) {
                    index.morphToAndInsert(item(10 * (i + 1)));
                }
                return index;
            }
            // Like setOf, with keys 10, 20, ... and values 1, 2, ..., so key 10 always carries
            // value 1.
            DictIndex dictOf(std::size_t n)
            {
                DictIndex index(ms, 48);
                if (n > 0) {
                    index.createNew(pair(10, 1));
                } else {
                    index.createNew(type::empty);
                }
                for (std::size_t i = 1; i < n; ++i) {
                    index.morphToAndInsert(pair(10 * (i + 1), i + 1));
                }
                return index;
            }
        };

        TEST_F(MorphingTest, SizeLimitAndCodeByCount)
        {
            // The limit starts at 6 and doubles until it reaches the hint. So 7 gives 12, 13 gives
            // 24 and 49 gives 96, while 6, 12 and 48 are already reached and stay as they are.
            const std::pair<std::uint32_t, std::uint32_t> limits[] = {
                {0, 6}, {6, 6}, {7, 12}, {12, 12}, {13, 24}, {48, 48}, {49, 96}, {3u << 30, 3u << 30}};
            for (const auto &[hint, limit] : limits) {
                EXPECT_EQ(limit, SetIndex::sizeLimitOf(hint)) << hint;
            }
            // Above 3 * 2^30 the doubling would wrap around to a small limit.
            EXPECT_NE("", refusal([] { SetIndex::sizeLimitOf((3u << 30) + 1); }));

            const SetIndex index(ms, 48);
            // With hint 48, counts 0 to 4 each have their own code, counts 5 to 48 map to a sorted
            // vector, and counts from 49 up map to a b-index.
            const std::pair<std::uint64_t, type> codes[] = {
                {0, type::empty},          {1, type::itty},           {2, type::array_2},
                {3, type::array_3},        {4, type::array_4},        {5, type::sorted_vector},
                {48, type::sorted_vector}, {49, type::bindex},        {1000, type::bindex}};
            for (const auto &[n, code] : codes) {
                EXPECT_EQ(code, index.codeFor(n)) << n;
            }
        }

        TEST_F(MorphingTest, SetBucketClimbsOneFormAtATime)
        {
            SetIndex index(ms, 48);
            index.createNew(item(10));
            std::vector<type> seen = {index.getType()};
            allocator.m_allocs.clear();
            for (std::uint64_t v = 2; v <= 6; ++v) {
                index.morphToAndInsert(item(10 * v));
                seen.push_back(index.getType());
            }
            EXPECT_EQ((std::vector<type>{type::itty, type::array_2, type::array_3, type::array_4,
                                         type::sorted_vector, type::sorted_vector}),
                      seen);
            // Arrays of 18, 27 and 36 bytes; the fifth item: a vector of capacity 4
            // (48 bytes) from the four, at once grown to capacity 8 (84 bytes).
            EXPECT_EQ((std::vector<std::size_t>{18, 27, 36, 48, 84}), allocator.m_allocs);
            // The storage size counts only the current vector record, 8 * 9 + 12 = 84; the freed
            // 48-byte one no longer counts.
            EXPECT_EQ(84u, index.getStorageSize());

            for (std::uint64_t v = 7; v <= 49; ++v) {
                // Of these inserts only the 49th returns true, the one that turns the sorted
                // vector into a b-index.
                EXPECT_EQ(v == 49, index.morphToAndInsert(item(10 * v))) << v;
            }
            EXPECT_EQ(type::bindex, index.getType());
            EXPECT_EQ(49u, index.size());
            std::vector<std::uint64_t> expected;
            for (std::uint64_t v = 1; v <= 49; ++v) {
                expected.push_back(10 * v);
            }
            EXPECT_EQ(expected, values(itemsOf(index)));
            // One node (41 bytes) besides the head and the header, one block of 64.
            EXPECT_EQ(711u, index.getStorageSize());

            index.destroy();
            // destroy frees every record of the b-index, nodes and block included.
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, SetBucketSmallChanges)
        {
            // 7 then 3: an array of 2 whose 18-byte record holds 3 first.
            SetIndex two(ms, 48);
            two.createNew(item(7));
            two.morphToAndInsert(item(3));
            ASSERT_EQ(type::array_2, two.getType());
            // In an array form, getAddress holds the address of the record that holds the items.
            const std::uint64_t record = two.getAddress().getAddress();
            EXPECT_EQ(18u, allocator.getAllocSize(record));
            o_typed_item stored[2];
            // Copies the record's items out to check their order: sorted, so 3 comes before 7.
            std::memcpy(stored, v_object<o_sorted_sequence<o_typed_item, 2>>(ms, record)->m_items, sizeof(stored));
            EXPECT_EQ(3u, stored[0].m_value);
            EXPECT_EQ(7u, stored[1].m_value);
            EXPECT_EQ(18u, two.getStorageSize());

            // An array of 3 less one: an array of 2 of the other two.
            SetIndex three = setOf(3);
            three.morphToAndErase(item(20));
            EXPECT_EQ(type::array_2, three.getType());
            EXPECT_EQ((std::vector<std::uint64_t>{10, 30}), values(itemsOf(three)));

            // The only item of an itty: empty, address 0.
            SetIndex one = setOf(1);
            one.morphToAndErase(item(10));
            EXPECT_EQ(type::empty, one.getType());
            // The empty form's address compares equal to an address of 0.
            EXPECT_TRUE(one.getAddress() == ValueT_Address<o_typed_item>(std::uint64_t(0)));

            two.destroy();
            three.destroy();
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, ErasingAnAbsentItemChangesNothing)
        {
            // n runs 0 to 6 in steps of 1, then jumps by 43 to 49, covering each small form, a
            // sorted vector and a b-index. 15 lies between 10 and 20, so it is never present.
            for (std::size_t n = 0; n <= 49; n += (n < 6 ? 1 : 43)) {
                SetIndex index = setOf(n);
                const auto address = index.getAddress();
                const type code = index.getType();
                const std::size_t allocs = allocator.getAllocCount();
                const std::size_t frees = allocator.getFreeCount();
                index.morphToAndErase(item(15));
                EXPECT_EQ(code, index.getType()) << n;
                EXPECT_TRUE(address == index.getAddress()) << n;
                EXPECT_EQ(n, index.size()) << n;
                // No allocation or free: erasing an absent item neither changes the form nor
                // rewrites the record.
                EXPECT_EQ(allocs, allocator.getAllocCount()) << n;
                EXPECT_EQ(frees, allocator.getFreeCount()) << n;
                index.destroy();
            }
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, LargeFormsKeepTheirCode)
        {
            // Emptied by erases, a sorted vector or b-index keeps its code and grows in place.
            for (const std::size_t n : {5, 49}) {
                SetIndex index = setOf(n);
                const type code = index.getType();
                for (std::size_t i = 1; i <= n; ++i) {
                    index.morphToAndErase(item(10 * i));
                    EXPECT_EQ(code, index.getType());
                }
                EXPECT_TRUE(index.empty());
                index.morphToAndInsert(item(1));
                EXPECT_EQ(code, index.getType());
                EXPECT_EQ(1u, index.size());
                index.destroy();
            }
            // Created as one of them, it keeps the code under five items; created
            // empty, it is itty after its first insert.
            for (const type code : {type::sorted_vector, type::bindex, type::empty}) {
                // Built directly in the given form, with no items.
                SetIndex index(ms, code, 48);
                for (std::uint64_t v = 1; v <= 4; ++v) {
                    index.morphToAndInsert(item(v));
                    // For an index created empty, the code after v inserts is v itself: itty is 1,
                    // array_2 is 2, up to array_4 at 4.
                    EXPECT_EQ(code == type::empty ? static_cast<type>(v) : code, index.getType());
                }
                EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3, 4}), values(itemsOf(index)));
                index.destroy();
            }
            EXPECT_EQ(0u, live());
        }

        // Every code of both instances through its table.
        TEST_F(MorphingTest, EachCodeThroughItsTable)
        {
            struct Case
            {
                std::size_t n;
                type code;
                std::uint64_t set_bytes;
                std::uint64_t dict_bytes;
            };
            // Arrays have no header and use 9 bytes per set item and 18 per pair, so two items
            // take 18 or 36 bytes. A sorted vector of 5 items has capacity 8 plus a 12-byte
            // header. Empty and itty allocate nothing.
            const Case cases[] = {{0, type::empty, 0, 0},
                                  {1, type::itty, 0, 0},
                                  {2, type::array_2, 18, 36},
                                  {3, type::array_3, 27, 54},
                                  {4, type::array_4, 36, 72},
                                  {5, type::sorted_vector, 8 * 9 + 12, 8 * 18 + 12},
                                  // three nodes' worth (node, head, header) and a block of 64
                                  {49, type::bindex, 3 * 41 + 64 * 9 + 12, 3 * 50 + 64 * 18 + 12}};
            for (const Case &c : cases) {
                SCOPED_TRACE(bindex::getName(c.code));
                SetIndex set = setOf(c.n);
                DictIndex dict = dictOf(c.n);
                ASSERT_EQ(c.code, set.getType());
                ASSERT_EQ(c.code, dict.getType());
                EXPECT_EQ(c.n, set.size());
                EXPECT_EQ(c.n == 0, set.empty());
                EXPECT_EQ(c.set_bytes, set.getStorageSize());
                EXPECT_EQ(c.dict_bytes, dict.getStorageSize());

                // The address: 0, the item itself, or a live record's address with zeros after it.
                const ValueT_Address<o_typed_item> address = set.getAddress();
                if (c.code == type::itty) {
                    EXPECT_TRUE(address.getItem() == item(10));
                } else if (c.code == type::empty) {
                    EXPECT_TRUE(address == ValueT_Address<o_typed_item>(std::uint64_t(0)));
                } else {
                    EXPECT_TRUE(allocator.isAllocated(address.getAddress()));
                    EXPECT_TRUE(address == ValueT_Address<o_typed_item>(address.getAddress()));
                }

                // getItems and both walks.
                std::vector<std::uint64_t> expected;
                for (std::size_t i = 1; i <= c.n; ++i) {
                    expected.push_back(10 * i);
                }
                // getItems is checked only for up to 4 items, the size of out.
                if (c.n <= 4) {
                    o_typed_item out[4];
                    ASSERT_EQ(c.n, set.getItems(out));
                    EXPECT_EQ(expected, values(std::vector<o_typed_item>(out, out + c.n)));
                }
                EXPECT_EQ(expected, values(itemsOf(set)));
                EXPECT_EQ(expected, keys(itemsOf(dict)));
                std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(expected, values(itemsOf(set, -1)));
                EXPECT_EQ(expected, values(itemsOf(set, 0)));

                // Lookups of an absent item.
                o_typed_item absent = item(15);
                EXPECT_FALSE(set.contains(absent));
                EXPECT_FALSE(set.findOne(absent));
                EXPECT_FALSE(set.update(absent));
                // A failed update leaves its argument untouched.
                EXPECT_TRUE(absent == item(15));
                o_pair_item absent_pair = pair(15, 0);
                EXPECT_FALSE(dict.findOne(absent_pair));
                EXPECT_FALSE(dict.update(absent_pair));

                // A present item through findOne and update, storage class and value included.
                if (c.n > 0) {
                    // The key is given as class B although it is stored as A. findOne matches by
                    // value and overwrites probe with the stored pair, class A and value 1.
                    o_pair_item probe = pair(10, 0, B);
                    ASSERT_TRUE(dict.findOne(probe));
                    EXPECT_TRUE(probe == pair(10, 1));
                    o_pair_item old;
                    // update stores the new pair, class B included, and returns the replaced pair
                    // through old.
                    ASSERT_TRUE(dict.update(pair(10, 99, B), &old));
                    EXPECT_TRUE(old == pair(10, 1));
                    o_pair_item again = pair(10, 0);
                    ASSERT_TRUE(dict.findOne(again));
                    EXPECT_TRUE(again == pair(10, 99, B));
                    // Reopened from its stored pair, the change is there (itty: once the
                    // owner stores the address again, which is what getAddress gives).
                    const DictIndex reopened(ms, dict.getAddress(), dict.getType(), 48);
                    o_pair_item stored = pair(10, 0);
                    ASSERT_TRUE(reopened.findOne(stored));
                    EXPECT_TRUE(stored == pair(10, 99, B));
                }

                const std::size_t before = live();
                set.destroy();
                dict.destroy();
                // Each array form frees just its one record, so destroying set and dict drops the
                // live count by 2, and the set's address reads 0 afterwards.
                if (c.code >= type::array_2 && c.code <= type::array_4) {
                    EXPECT_EQ(before - 2, live());
                    EXPECT_EQ(0u, set.getAddress().getAddress());
                }
                EXPECT_EQ(0u, live());
            }
        }

        TEST_F(MorphingTest, IttyComparesByValueAndReopensByteForByte)
        {
            SetIndex itty(ms, 48);
            itty.createNew(item(5, A));
            // The itty matches by value alone: an item of class B with the same value is found,
            // and findOne returns the stored class A.
            EXPECT_TRUE(itty.contains(item(5, B)));
            o_typed_item probe = item(5, B);
            ASSERT_TRUE(itty.findOne(probe));
            EXPECT_EQ(A, probe.m_storage_class);
            // update writes the new item, class included, into the address itself.
            ASSERT_TRUE(itty.update(item(5, B)));
            EXPECT_TRUE(itty.getAddress().getItem() == item(5, B));

            const SetIndex reopened(ms, itty.getAddress(), type::itty, 48);
            EXPECT_TRUE(reopened.getAddress() == itty.getAddress());
            EXPECT_TRUE(itemsOf(reopened).at(0) == item(5, B));

            // A dict itty holds the whole 18-byte pair in its address, and getAddress gives those
            // bytes back unchanged.
            const o_pair_item stored = pair(0x0102030405060708ull, 0x1112131415161718ull, B);
            const DictIndex dict(ms, ValueT_Address<o_pair_item>(stored), type::itty, 48);
            const ValueT_Address<o_pair_item> back = dict.getAddress();
            EXPECT_EQ(0, std::memcmp(&back, &stored, 18));
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, ImmutableFormsRefuseSingleChanges)
        {
            const char *erase_texts[] = {"Erase operation not permitted on empty_index",
                                         "Erase operation not permitted on itty_index",
                                         "Operation not permitted, v_sorted_sequence is immutable collection",
                                         "Operation not permitted, v_sorted_sequence is immutable collection",
                                         "Operation not permitted, v_sorted_sequence is immutable collection"};
            // Each small form's table refuses a direct insert or erase with the text listed, and
            // the index keeps its size.
            for (std::size_t n = 0; n <= 4; ++n) {
                SetIndex index = setOf(n);
                const auto &table = index.getInterface();
                EXPECT_EQ("Cannot insert to immutable collection",
                          refusal([&] { table.insert(table.m_raw, item(15)); }));
                EXPECT_EQ(erase_texts[n],
                          refusal([&] { table.erase(table.m_raw, item(10)); }));
                EXPECT_EQ(n, index.size());
                index.destroy();
            }

            // An empty form's iterator starts at its end. Moving or dereferencing it throws, peek
            // returns its default argument with false, join and limitBy fail, and clone still
            // returns an object.
            const SetIndex empty = setOf(0);
            auto it = empty.beginJoin(1);
            EXPECT_TRUE(it.isEnd(it.m_raw));
            EXPECT_EQ("increment out of bounds with empty const iterator",
                      refusal([&] { it.increment(it.m_raw); }));
            EXPECT_EQ("increment out of bounds with empty const iterator",
                      refusal([&] { it.decrement(it.m_raw); }));
            EXPECT_EQ("attempt to dereference end iterator",
                      refusal([&] { it.deref(it.m_raw); }));
            const auto peeked = it.peek(it.m_raw, item(42));
            EXPECT_FALSE(peeked.second);
            EXPECT_EQ(42u, peeked.first.m_value);
            EXPECT_FALSE(it.join(it.m_raw, item(1), 1));
            EXPECT_FALSE(it.limitBy(it.m_raw, item(1)));
            EXPECT_EQ(nullptr, it.getLimit(it.m_raw));
            EXPECT_FALSE(it.nextKeyEquals(it.m_raw));
            EXPECT_NE(nullptr, it.clone(it.m_raw));
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, Errors)
        {
            using Msg = std::string;
            // Code 7 lies one past bindex, which is code 6 in RangeSlotsDispatchByCode.
            EXPECT_EQ(Msg("unknown morphing bindex type"), refusal([&] {
                          SetIndex(ms, ValueT_Address<o_typed_item>(), static_cast<type>(7), 48);
                      }));
            // Only empty, sorted_vector and bindex may be initial forms; itty and the array forms
            // are refused.
            EXPECT_EQ(Msg("not allowed as initial morphology:itty"),
                      refusal([&] { SetIndex(ms, type::itty, 48); }));
            for (const type code : {type::array_2, type::array_4}) {
                EXPECT_EQ(Msg("not allowed as initial morphology:") + bindex::getName(code),
                          refusal([&] { SetIndex(ms, code, 48); }));
            }

            SetIndex index = setOf(1);
            const Msg create = refusal([&] { index.createNew(item(2)); });
            EXPECT_EQ(0u, create.find("createNew can only be called on null instance of ")) << create;
            EXPECT_NE(Msg::npos, create.find("vln::MorphingBIndex<vln::object_model::o_typed_item")) << create;
            const Msg open = refusal(
                [&] { index.openExisting(ValueT_Address<o_typed_item>(), type::empty); });
            EXPECT_EQ(0u, open.find("openExisting can only be called on null instance of ")) << open;
            // The refused openExisting left the itty form in place.
            EXPECT_EQ(type::itty, index.getType());
            EXPECT_EQ(Msg("Detach not supported by MorphingBIndex"),
                      refusal([&] { index.detach(); }));

            SetIndex large = setOf(49);
            // A b-index is never morphed down to a sorted vector.
            EXPECT_EQ(Msg("Unable to morph from v_bindex (downgrade not supported)"),
                      refusal([&] { large.morphTo(type::sorted_vector); }));
            large.destroy();

            // A null index: no morphology to reach.
            SetIndex null(ms, 48);
            // An index built from a memspace and hint alone has no form, so getTypeIndex is -1,
            // and the calls that fail below leave it at -1.
            EXPECT_EQ(-1, null.getTypeIndex());
            EXPECT_EQ(Msg("invalid index type"), refusal([&] { null.beginJoin(1); }));
            EXPECT_NE(Msg(), refusal([&] { null.size(); }));
            EXPECT_NE(Msg(), refusal([&] { null.morphToAndInsert(item(1)); }));
            EXPECT_EQ(-1, null.getTypeIndex());
            EXPECT_EQ(0u, live());
        }

        // The table type Multimorph returns: it owns a share of the object and a function giving
        // the object's kind, so the object lives as long as any table holding it.
        struct Table
        {
            std::shared_ptr<void> m_ptr;
            int (*m_kind)() = nullptr;
            template <typename T> static Table make(std::shared_ptr<void> object)
            {
                return Table{std::move(object), [] { return T::kind; }};
            }
        };
        // Keeps a shared counter of live instances, up on construction and down on destruction.
        struct Counted
        {
            int *m_alive;
            explicit Counted(int *alive) : m_alive(alive) { ++*m_alive; }
            ~Counted() { --*m_alive; }
        };
        struct First : Counted
        {
            static constexpr int kind = 1;
            using Counted::Counted;
        };
        struct Second : Counted
        {
            static constexpr int kind = 2;
            using Counted::Counted;
        };

        TEST(MultimorphTest, ReplacesAndKeepsTheOldObjectWhileATableHoldsIt)
        {
            int alive = 0;
            Multimorph<Table, First, Second> morph;
            EXPECT_EQ(-1, morph.getTypeIndex());
            EXPECT_EQ("Multimorph instance has not been initialized, internal error",
                      refusal([&] { morph.morphTo<Second>(&alive); }));
            EXPECT_EQ(-1, morph.getTypeIndex());
            EXPECT_EQ(0, alive);

            // Index 0 is First's place in Multimorph's type list.
            Table first = morph.setObject(make_shared_void<First>(&alive), 0);
            EXPECT_EQ(1, first.m_kind());
            Table second = morph.morphTo<Second>(&alive);
            EXPECT_EQ(1, morph.getTypeIndex());
            EXPECT_EQ(2, second.m_kind());
            EXPECT_EQ(2, alive); // the first lives on in its table
            first = second;
            // Overwriting first drops the last reference to the First object, so alive falls to 1.
            EXPECT_EQ(1, alive);
        }

        // An allocator that hands freed bytes straight back: the last freed block
        // that is large enough serves the next allocation.
        class ReusingAllocator : public Allocator
        {
        public:
            std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t = 0, bool = false, std::uint8_t = 0,
                                                std::uint8_t = 0) override
            {
                // Searches freed blocks from the most recently freed one back and reuses the first
                // whose capacity covers the request; a reused block keeps its old capacity entry.
                for (auto it = m_freed.rbegin(); it != m_freed.rend(); ++it) {
                    if (it->second >= size) {
                        const AddressType address = it->first;
                        m_live[address] = size;
                        // std::next(it).base() is the forward iterator to the element it points
                        // at, so that element is the one erased.
                        m_freed.erase(std::next(it).base());
                        return address;
                    }
                }
                // Sizes round up to 8 bytes: a request of 18 takes 24.
                const std::uint64_t rounded = (size + 7) & ~std::uint64_t(7);
                // A block never crosses a 4096 boundary. With m_next at 8176 (4096 + 4080), a
                // 24-byte block does not fit and moves to 8192.
                if (m_next % 4096 + rounded > 4096) {
                    m_next = (m_next / 4096 + 1) * 4096;
                }
                const AddressType address = m_next;
                m_next += rounded;
                m_live[address] = size;
                m_capacity[address] = rounded;
                return address;
            }
            void free(AddressType address) override
            {
                m_live.erase(address);
                // The rounded capacity is kept so that a later request up to that size can reuse
                // the block.
                m_freed.emplace_back(address, m_capacity.at(address));
            }
            std::size_t getAllocSize(AddressType address) override { return m_live.at(address); }
            bool isAllocated(AddressType address, std::size_t *size = nullptr) override
            {
                auto it = m_live.find(address);
                if (it != m_live.end() && size) {
                    *size = it->second;
                }
                return it != m_live.end();
            }
            using Allocator::getAllocSize;
            using Allocator::isAllocated;
            std::size_t liveCount() const { return m_live.size(); }

        private:
            // Starts at 4096, so no block ever gets address 0, the address the empty form uses.
            std::uint64_t m_next = 4096;
            std::map<AddressType, std::size_t> m_live;
            std::map<AddressType, std::uint64_t> m_capacity;
            std::vector<std::pair<AddressType, std::uint64_t>> m_freed;
        };

        // Every change between two forms with records gives the new form a new
        // address, even where the allocator would hand the old bytes back: the
        // old record is freed only once the new one stands.
        TEST(MorphingSoundness, NewFormNeverTakesTheOldAddress)
        {
            auto allocator = std::make_shared<ReusingAllocator>();
            Memspace ms(std::make_shared<DRAM_Prefix>(4096), allocator);
            SetIndex index(ms, 48);
            index.createNew(item(1));
            auto check = [&](const SetIndex &index, type before, std::uint64_t before_address) {
                // Only changes between two record-holding forms, array_2 and up, are checked;
                // empty and itty have no record.
                const bool records = before >= type::array_2 && index.getType() >= type::array_2;
                if (records && before != index.getType()) {
                    EXPECT_NE(before_address, index.getAddress().getAddress()) << bindex::getName(before);
                }
                // Reopened from what an owner stores, it holds what it should.
                const SetIndex reopened(ms, index.getAddress(), index.getType(), 48);
                EXPECT_EQ(index.size(), reopened.size());
            };
            for (std::uint64_t v = 2; v <= 6; ++v) {
                const type before = index.getType();
                const std::uint64_t address = index.getAddress().getAddress();
                index.morphToAndInsert(item(v));
                check(index, before, address);
            }
            index.destroy();
            SetIndex shrinking(ms, 48);
            shrinking.createNew(item(1));
            for (std::uint64_t v = 2; v <= 4; ++v) {
                shrinking.morphToAndInsert(item(v));
            }
            // Erasing 4, 3, 2 and 1 walks array_4 down through array_3, array_2 and itty to empty.
            // The loop ends once v drops to 0.
            for (std::uint64_t v = 4; v >= 1; --v) {
                const type before = shrinking.getType();
                const std::uint64_t address = shrinking.getAddress().getAddress();
                shrinking.morphToAndErase(item(v));
                check(shrinking, before, address);
            }
            EXPECT_EQ(0u, allocator->liveCount());
        }

        // A failed allocation while changing form leaves the old form and its
        // records as they were: the owner's stored pair stays good.
        TEST_F(MorphingTest, FailedMorphKeepsTheOldForm)
        {
            struct Case
            {
                std::size_t n;
                bool insert;
            };
            // array_2 -> array_3, array_3 -> array_2, array_4 -> sorted_vector, sorted_vector -> bindex
            for (const Case c : {Case{2, true}, Case{3, false}, Case{4, true}, Case{48, true}}) {
                SetIndex index = setOf(c.n);
                const auto address = index.getAddress();
                const type code = index.getType();
                const std::size_t before = live();
                // At 0, the first allocation the morph asks for fails.
                allocator.m_fail_after = 0;
                const std::string text = refusal([&] {
                    if (c.insert) {
                        index.morphToAndInsert(item(1000));
                    } else {
                        index.morphToAndErase(item(20));
                    }
                });
                // Reset at once, so reopening and destroying run with a working allocator.
                allocator.m_fail_after = -1;
                EXPECT_NE("", text);
                EXPECT_EQ(code, index.getType()) << c.n;
                EXPECT_TRUE(address == index.getAddress()) << c.n;
                EXPECT_EQ(before, live()) << c.n;
                const SetIndex reopened(ms, address, code, 48);
                EXPECT_EQ(c.n, values(itemsOf(reopened)).size()) << c.n;
                index.destroy();
            }
            EXPECT_EQ(0u, live());
        }

        // An erase from a small form removes exactly one item: the one equal in
        // all bytes, else the one findOne gives.
        TEST_F(MorphingTest, SmallFormEraseTakesExactlyOne)
        {
            DictIndex dict(ms, 48);
            dict.createNew(pair(1, 100));
            dict.morphToAndInsert(pair(5, 200));
            // Two pairs with key 5 now stand side by side in the array.
            dict.morphToAndInsert(pair(5, 300));
            ASSERT_EQ(type::array_3, dict.getType());
            // pair(5, 300) equals the second key-5 pair in all bytes, so that pair goes and (5,
            // 200) stays.
            dict.morphToAndErase(pair(5, 300));
            std::vector<o_pair_item> left = itemsOf(dict);
            ASSERT_EQ(2u, left.size());
            EXPECT_TRUE(left[0] == pair(1, 100));
            EXPECT_TRUE(left[1] == pair(5, 200));

            // No pair equal in all bytes: the one findOne finds goes, and only it.
            dict.morphToAndInsert(pair(9, 400));
            o_pair_item found = pair(5, 777);
            ASSERT_TRUE(dict.findOne(found));
            dict.morphToAndErase(pair(5, 777));
            left = itemsOf(dict);
            ASSERT_EQ(2u, left.size());
            EXPECT_TRUE(left[0] == pair(1, 100));
            EXPECT_TRUE(left[1] == pair(9, 400));
            dict.destroy();

            SetIndex set(ms, 48);
            set.createNew(item(5, A));
            set.morphToAndInsert(item(9, A));
            // item(5, B) equals no stored item in all bytes, so the value match (5, A) goes,
            // leaving an itty holding 9.
            set.morphToAndErase(item(5, B));
            EXPECT_EQ(type::itty, set.getType());
            EXPECT_TRUE(set.getAddress().getItem() == item(9, A));
            EXPECT_EQ(0u, live());
        }

        TEST_F(MorphingTest, JoinsThroughTheIteratorTable)
        {
            // [10, 20, 30, 40] as an array and as a sorted vector; 49 items as a b-index.
            for (const std::size_t n : {4, 5, 49}) {
                SCOPED_TRACE(n);
                SetIndex index = setOf(n);
                auto it = index.beginJoin(1);
                // A forward join to 25 lands on 30, the first item not below it.
                EXPECT_TRUE(it.join(it.m_raw, item(25), 1));
                EXPECT_EQ(30u, it.deref(it.m_raw)->m_value);
                EXPECT_FALSE(it.nextKeyEquals(it.m_raw));
                // peek gives 20 and true while the iterator stays on 30, as the next increment
                // reaching 40 shows.
                const auto peeked = it.peek(it.m_raw, item(25));
                EXPECT_TRUE(peeked.second);
                EXPECT_EQ(20u, peeked.first.m_value);
                // A clone stands where the iterator stands and moves on its own.
                std::shared_ptr<void> clone = it.clone(it.m_raw);
                it.increment(it.m_raw);
                EXPECT_EQ(40u, it.deref(it.m_raw)->m_value);
                // The limit of 45 is accepted and reported back; the increment past 40 then ends
                // the walk.
                EXPECT_TRUE(it.limitBy(it.m_raw, item(45)));
                EXPECT_TRUE(it.isLimited(it.m_raw));
                EXPECT_EQ(45u, it.getLimit(it.m_raw)->m_value);
                it.increment(it.m_raw);
                EXPECT_TRUE(it.isEnd(it.m_raw));
                EXPECT_FALSE(it.join(it.m_raw, item(1000), 1));

                auto back = index.beginJoin(-1);
                // Walking backward, join to 25 lands on 20, the last item not above it.
                EXPECT_TRUE(back.join(back.m_raw, item(25), -1));
                EXPECT_EQ(20u, back.deref(back.m_raw)->m_value);
                back.stop(back.m_raw);
                EXPECT_TRUE(back.isEnd(back.m_raw));
                index.destroy();
            }
            // An itty iterator has no neighbour.
            SetIndex itty = setOf(1);
            auto it = itty.beginJoin(1);
            EXPECT_EQ(10u, it.deref(it.m_raw)->m_value);
            EXPECT_FALSE(it.nextKeyEquals(it.m_raw));
            EXPECT_EQ(0u, live());
        }

        // An iterator holds its morphology: the items stay readable after the
        // index object that made it is gone.
        TEST_F(MorphingTest, IteratorOutlivesItsIndexObject)
        {
            // n of 1, 3 and 6 gives an itty, an array_3 and a sorted vector.
            for (const std::size_t n : {1, 3, 6}) {
                SetIndex::IteratorImpl it;
                std::shared_ptr<void> clone;
                ValueT_Address<o_typed_item> address;
                type code;
                {
                    SetIndex index = setOf(n);
                    address = index.getAddress();
                    code = index.getType();
                    it = index.beginJoin(1);
                    clone = it.clone(it.m_raw);
                }
                std::vector<std::uint64_t> seen;
                for (; !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                    seen.push_back(it.deref(it.m_raw)->m_value);
                }
                EXPECT_EQ(n, seen.size());
                // The clone is of the same class: the table's slots walk it too.
                EXPECT_EQ(10u, it.deref(clone.get())->m_value);
                // The iterator and clone are dropped before the records are freed through an index
                // reopened from the saved address and code.
                it = {};
                clone.reset();
                SetIndex(ms, address, code, 48).destroy();
            }
            EXPECT_EQ(0u, live());
        }

        // The dict's buckets through its hash index of 27-byte records.
        TEST_F(MorphingTest, DictBuckets)
        {
            DictBuckets dict(ms);
            EXPECT_EQ(151u, dict.index().getNodeCapacity());
            const std::uint64_t h = 0xABCDEF;

            // The first key: no record, the pair inside the bucket record.
            allocator.m_allocs.clear();
            dict.set(h, pair(7, 70));
            auto record = dict.find(h);
            ASSERT_TRUE(record);
            // The bucket record, as read here: bytes 0 to 7 hold the hash, 8 to 25 the itty pair,
            // and byte 26 the code, 1 for itty.
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&*record);
            const o_pair_item first = pair(7, 70);
            EXPECT_EQ(0, std::memcmp(bytes + 8, &first, 18));
            EXPECT_EQ(1, bytes[26]);
            EXPECT_EQ(0, std::memcmp(bytes, &h, 8));

            // A colliding key: an array of 2, lower key first, the record rewritten
            // where it stands (only the array is allocated).
            const std::uint64_t block = dict.index().leftmostNode()->m_block;
            allocator.m_allocs.clear();
            dict.set(h, pair(3, 30));
            // Only the 36-byte array of two pairs is allocated, and the leftmost node stays in the
            // same block.
            EXPECT_EQ((std::vector<std::size_t>{36}), allocator.m_allocs);
            EXPECT_EQ(block, dict.index().leftmostNode()->m_block);
            record = dict.find(h);
            EXPECT_EQ(type::array_2, record->m_code);
            EXPECT_EQ(36u, allocator.getAllocSize(record->m_address.getAddress()));
            EXPECT_EQ((std::vector<std::uint64_t>{3, 7}), keys(dict.items(h)));

            // The fifth key: the 72-byte array goes; a vector of 84, then 156 bytes.
            dict.set(h, pair(9, 90));
            dict.set(h, pair(1, 10));
            allocator.m_allocs.clear();
            allocator.m_frees.clear();
            dict.set(h, pair(5, 50));
            // From four pairs in a 72-byte array, the insert builds a capacity-4 vector (4 * 18 +
            // 12 = 84) and then grows it to capacity 8 (8 * 18 + 12 = 156). The array is freed
            // first, then the 84-byte vector.
            EXPECT_EQ((std::vector<std::size_t>{84, 156}), allocator.m_allocs);
            EXPECT_EQ((std::vector<std::size_t>{72, 84}), allocator.m_frees);
            EXPECT_EQ(type::sorted_vector, dict.find(h)->m_code);

            // A key value with the top bit set sorts last; setting a present key
            // replaces its pair.
            dict.set(h, pair(~std::uint64_t(0) - 1, 1));
            dict.set(h, pair(9, 99));
            const std::vector<o_pair_item> items = dict.items(h);
            EXPECT_EQ((std::vector<std::uint64_t>{1, 3, 5, 7, 9, ~std::uint64_t(0) - 1}), keys(items));
            // items[4] is key 9, whose pair now carries 99 rather than 90.
            EXPECT_TRUE(items[4] == pair(9, 99));

            // Setting the key of an itty bucket: empty, then itty with the new pair.
            const std::uint64_t g = 17;
            dict.set(g, pair(4, 40));
            dict.set(g, pair(4, 41));
            EXPECT_EQ(type::itty, dict.find(g)->m_code);
            EXPECT_TRUE(dict.find(g)->m_address.getItem() == pair(4, 41));

            // Two keys of one value (other storage classes): the erase takes the one
            // equal in all fields.
            const std::uint64_t k = 18;
            dict.set(k, pair(6, 60, A));
            dict.set(k, pair(6, 61, B));
            EXPECT_EQ(2u, dict.items(k).size());
            EXPECT_TRUE(dict.removeKey(k, pair(6, 0, B)));
            EXPECT_TRUE(dict.items(k).at(0) == pair(6, 60, A));
            EXPECT_EQ(type::itty, dict.find(k)->m_code);

            // 49 keys make a b-index, which stays one until its last pair drops the record.
            const std::uint64_t m = 19;
            for (std::uint64_t key = 1; key <= 49; ++key) {
                dict.set(m, pair(key * 3, key));
            }
            EXPECT_EQ(type::bindex, dict.find(m)->m_code);
            for (std::uint64_t key = 1; key <= 48; ++key) {
                EXPECT_TRUE(dict.removeKey(m, pair(key * 3, 0)));
                EXPECT_EQ(type::bindex, dict.find(m)->m_code);
            }
            EXPECT_TRUE(dict.removeKey(m, pair(49 * 3, 0)));
            EXPECT_FALSE(dict.find(m));
            // The only pair of an itty bucket: the record goes.
            EXPECT_TRUE(dict.removeKey(g, pair(4, 0)));
            EXPECT_FALSE(dict.find(g));
            // A bucket with no record gives false on removal.
            EXPECT_FALSE(dict.removeKey(g, pair(4, 0)));

            dict.destroy();
            EXPECT_EQ(0u, live());
        }

        // Many set and dict buckets driven by random changes; after every change
        // each bucket, rebuilt from its stored (address, code), matches a model.
        TEST_F(MorphingTest, ModelOfManyBuckets)
        {
            SetBuckets set(ms);
            DictBuckets dict(ms);
            // The set model keys on value alone, so emplace keeps the first class seen, matching a
            // set that holds one item per value. The dict model keys on value and class together.
            std::map<std::uint64_t, std::map<std::uint64_t, StorageClass>> set_model;
            std::map<std::uint64_t, std::map<std::pair<std::uint64_t, StorageClass>, std::uint64_t>> dict_model;
            // A fixed seed makes every run replay the same 4000 steps.
            std::mt19937_64 rng(5);
            const std::uint64_t hashes = 10;
            // Uniform pick in [0, n - 1].
            auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
            auto compare = [&](std::uint64_t hash) {
                std::vector<std::pair<std::uint64_t, StorageClass>> expected_set;
                for (const auto &[value, storage_class] : set_model[hash]) {
                    expected_set.emplace_back(value, storage_class);
                }
                std::vector<std::pair<std::uint64_t, StorageClass>> actual_set;
                for (const o_typed_item &i : set.items(hash)) {
                    actual_set.emplace_back(i.m_value, i.m_storage_class);
                }
                ASSERT_EQ(expected_set, actual_set) << hash;
                std::vector<std::tuple<std::uint64_t, StorageClass, std::uint64_t>> expected_dict, actual_dict;
                for (const auto &[key, value] : dict_model[hash]) {
                    expected_dict.emplace_back(key.first, key.second, value);
                }
                const std::vector<o_pair_item> walked = dict.items(hash);
                for (std::size_t i = 0; i < walked.size(); ++i) {
                    // Pairs come sorted by key value, but equal values may come in either class
                    // order, so the actual list is sorted before it is compared.
                    ASSERT_TRUE(i == 0 || walked[i - 1].m_first.m_value <= walked[i].m_first.m_value);
                    actual_dict.emplace_back(walked[i].m_first.m_value, walked[i].m_first.m_storage_class,
                                             walked[i].m_second.m_value);
                }
                std::sort(actual_dict.begin(), actual_dict.end());
                ASSERT_EQ(expected_dict, actual_dict) << hash;
            };
            for (int step = 0; step < 4000; ++step) {
                // The hash is 0 only when the pick is 0, so one of the ten buckets is the large
                // one.
                const std::uint64_t hash = pick(hashes) * 0x9E3779B97F4A7C15ull;
                // Buckets of hash 0 grow past the sorted-vector limit; the others stay small.
                const std::uint64_t range = hash == 0 ? 120 : 8;
                // One pick in four sets the top bit, mixing values that sort last into every
                // bucket.
                const std::uint64_t value = pick(range) | (pick(4) == 0 ? std::uint64_t(1) << 63 : 0);
                const StorageClass storage_class = pick(5) == 0 ? B : A;
                // Bucket 0 grows four steps in five; the others grow or shrink equally often.
                const bool grow = pick(hash == 0 ? 5 : 2) != 0;
                if (grow) {
                    set.add(hash, item(value, storage_class));
                    set_model[hash].emplace(value, storage_class);
                    const std::uint64_t stored = step;
                    dict.set(hash, pair(value, stored, storage_class));
                    dict_model[hash][{value, storage_class}] = stored;
                } else {
                    set.remove(hash, item(value, storage_class));
                    // The set model erases by value alone, like the set's erase, which removes a
                    // value match of any class.
                    set_model[hash].erase(value);
                    dict.removeKey(hash, pair(value, 0, storage_class));
                    dict_model[hash].erase({value, storage_class});
                }
                for (std::uint64_t h = 0; h < hashes; ++h) {
                    compare(h * 0x9E3779B97F4A7C15ull);
                    // An ASSERT inside compare returns only from the lambda, so the fatal failure
                    // is checked here, and FAIL ends the test with the step that caused it.
                    if (HasFatalFailure()) {
                        FAIL() << "step " << step << (grow ? " set " : " remove ") << hash << " " << value << " "
                               << static_cast<int>(storage_class);
                    }
                }
            }
            // After 4000 steps the large bucket has grown past 48 items into a b-index.
            EXPECT_EQ(type::bindex, set.find(0)->m_code);
            set.destroy();
            dict.destroy();
            EXPECT_EQ(0u, live());
        }

        // The bulk slots reach the input range's part for the current morphology.
        class TaggingRange : public SetIndex::Definition::IInputRange
        {
        public:
            using CB = SetIndex::Definition::CallbackT;
            using CD = SetIndex::CD;
// Each slot returns a number tagged with its form's code: insert gives code and 100 + code, erase
// 200 + code, and the counts 300 or 400 + code + bound. The result shows which overload the table
// called.
#define VLN_TAG_SLOTS(C, code)                                                                                         \
    std::pair<std::uint64_t, std::uint64_t> insert(C &, const CB &) override { return {code, 100 + code}; }           \
    std::uint64_t erase(C &, const CB &) override { return 200 + code; }                                              \
    std::uint64_t countNew(const C &, std::uint64_t bound) const override { return 300 + code + bound; }             \
    std::uint64_t countExisting(const C &, std::uint64_t bound) const override { return 400 + code + bound; }
            VLN_TAG_SLOTS(typename CD::Empty, 0)
            VLN_TAG_SLOTS(typename CD::Itty, 1)
            VLN_TAG_SLOTS(typename CD::Array2, 2)
            VLN_TAG_SLOTS(typename CD::Array3, 3)
            VLN_TAG_SLOTS(typename CD::Array4, 4)
            VLN_TAG_SLOTS(typename CD::SortedVector, 5)
            VLN_TAG_SLOTS(typename CD::BIndex, 6)
#undef VLN_TAG_SLOTS
        };

        TEST_F(MorphingTest, RangeSlotsDispatchByCode)
        {
            TaggingRange range;
            for (const std::size_t n : {0, 1, 2, 3, 4, 5, 49}) {
                SetIndex index = setOf(n);
                const auto code = static_cast<std::uint64_t>(index.getType());
                const auto &table = index.getInterface();
                // For example, a sorted vector is code 5, so countNew with bound 49 must return
                // 354.
                EXPECT_EQ(code, table.insertRange(table.m_raw, range, {}).first);
                EXPECT_EQ(200 + code, table.eraseRange(table.m_raw, range, {}));
                EXPECT_EQ(300 + code + 49, table.countNew(table.m_raw, range, 49));
                EXPECT_EQ(400 + code + 49, table.countExisting(table.m_raw, range, 49));
                index.destroy();
            }
            EXPECT_EQ(0u, live());
        }

    }
}
