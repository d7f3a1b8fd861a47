/*
 * Tests a key-value index of XValue items keyed by field index. The index changes form as it grows
 * and shrinks: empty, itty, array_2 to array_4, sorted_vector, then bindex. Most tests run on a
 * CountingSpace whose allocator counts allocations, frees, live records and record sizes, so each
 * step can check the form, the address, the storage and leaks. Owner plays the object that keeps
 * the index's address and form code and reopens the index from them. A random test checks the
 * index against std::map, and the last test commits to a data file and reopens it.
 */
#include "core/collections/b_index/KV_Index.hpp"
#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"
#include "support/MetaStackOnFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using object_model::KV_Address;
        using object_model::XValue;
        using bindex::type;

        constexpr StorageClass INT = StorageClass::INT64;
        constexpr StorageClass FLT = StorageClass::FP_NUMERIC64;

        // Most items get storage class INT; tests pass FLT or another class to show that find and
        // update carry the whole item.
        XValue xv(std::uint32_t index, std::uint64_t value, StorageClass storage_class = INT)
        {
            return XValue(index, storage_class, value);
        }

        // A key item: only the field index counts in a search.
        XValue key(std::uint32_t index) { return XValue(index, StorageClass::UNDEFINED, 0); }

        // Lists items through the join iterator, whose methods take the raw iterator state m_raw
        // explicitly. Tests compare this order to std::map order, so it must be ascending field
        // index in every form.
        std::vector<XValue> itemsOf(const KV_Index &index)
        {
            std::vector<XValue> result;
            auto it = index.beginJoin(1);
            for (; !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                result.push_back(*it.deref(it.m_raw));
            }
            return result;
        }

        // std::map sorts by key, so this gives the items in ascending field index: the order the
        // index must list.
        std::vector<XValue> itemsOf(const std::map<std::uint32_t, XValue> &model)
        {
            std::vector<XValue> result;
            for (const auto &entry : model) {
                result.push_back(entry.second);
            }
            return result;
        }

        // An itty index stores its single item inside the address, so the first sizeof(XValue)
        // bytes of the address must match the item byte for byte.
        bool holdsItem(const KV_Address &address, const XValue &item)
        {
            return std::memcmp(&address, &item, sizeof(XValue)) == 0;
        }

        // The trailing newline of the InternalException message is dropped so that cases can hold
        // the bare text; an empty message comes back unchanged.
        std::string refusal(const std::function<void()> &fn)
        {
            std::string text = test::messageOf<InternalException>(fn);
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }

        // What an object keeps of its index in its record, and the owner's steps:
        // open from the pair, create from the first item while there is none, and
        // rewrite the pair after a change whenever the address or the form differs.
        struct Owner
        {
            // The pair an owner would write to its record; a null address means there is no index.
            KV_Address m_address;
            type m_code = type::empty;
            // Counts how often keep found a different pair, that is, how often the record would be
            // rewritten.
            int m_rewrites = 0;

            bool present() const { return !m_address.isNull(); }
            // Rebuilds a handle from the kept pair alone, as an object does when it loads its
            // record.
            KV_Index open(Memspace &ms) const { return KV_Index(ms, m_address, m_code); }
            void keep(const KV_Index &index)
            {
                // An index changed in place keeps its pair, so it counts no rewrite; a move or a
                // change of form does.
                if (!(index.getAddress() == m_address) || index.getType() != m_code) {
                    m_address = index.getAddress();
                    m_code = index.getType();
                    ++m_rewrites;
                }
            }
        };

        class KVIndexTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{1024};
            // ms and allocator refer into space, so they must be declared after it, because
            // members are initialized in declaration order.
            Memspace &ms = space.m_memspace;
            test::CountingAllocator &allocator = *space.m_allocator;

            // An index grown one item at a time to the field indexes given.
            KV_Index indexOf(const std::vector<std::uint32_t> &indexes)
            {
                // The first item makes an itty index; each later one goes through
                // morphToAndInsert, so the forms climb as the items grow. Value 1000 + field index
                // lets tests rebuild the expected items; an empty vector throws std::out_of_range
                // from at.
                KV_Index index(ms, xv(indexes.at(0), 1000 + indexes[0]));
                for (std::size_t i = 1; i < indexes.size(); ++i) {
                    index.morphToAndInsert(xv(indexes[i], 1000 + indexes[i]));
                }
                return index;
            }
            // Field indexes 10, 20, ... 10 n.
            static std::vector<std::uint32_t> tens(std::size_t n)
            {
                // For example, n = 3 gives 10, 20, 30.
                std::vector<std::uint32_t> result;
                for (std::size_t i = 1; i <= n; ++i) {
                    result.push_back(static_cast<std::uint32_t>(10 * i));
                }
                return result;
            }
        };

        // Items order by field index alone, but equal only when all 12 bytes
        // are: == and != always disagree.
        TEST(XValueTest, EqualityComparesTheWholeItem)
        {
            struct Case
            {
                const char *name;
                XValue a, b;
                bool equal;
            };
            const std::vector<Case> cases = {
                {"same", xv(5, 1), xv(5, 1), true},
                {"other value", xv(5, 1), xv(5, 2), false},
                {"other storage class", xv(5, 1), xv(5, 1, StorageClass::OBJECT_REF), false},
                {"other field", xv(5, 1), xv(6, 1), false},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(c.equal, c.a == c.b) << c.name;
                EXPECT_EQ(!c.equal, c.a != c.b) << c.name;
                // Order looks only at the field index: pairs with equal field indexes are
                // unordered both ways, and for other pairs at most one direction holds.
                EXPECT_FALSE(c.a < c.b && c.b < c.a) << c.name;
            }
        }

        TEST_F(KVIndexTest, OneItemLivesInTheAddressWithoutARecord)
        {
            // Every byte of the value differs, so holdsItem would catch a byte out of place.
            const XValue first = xv(7, 0x1122334455667788ull);
            KV_Index index(ms, first);
            EXPECT_EQ(type::itty, index.getType());
            EXPECT_EQ(1u, index.size());
            // One item needs no record: no storage and no allocation.
            EXPECT_EQ(0u, index.storageSize());
            EXPECT_EQ(0u, allocator.getAllocCount());
            const KV_Address address = index.getAddress();
            EXPECT_TRUE(holdsItem(address, first));

            // The address and the itty code alone are enough to read the item back.
            const KV_Index reopened(ms, address, type::itty);
            EXPECT_EQ(std::vector<XValue>{first}, itemsOf(reopened));
            // The key carries only field 7; a successful find overwrites it with the whole stored
            // item.
            XValue found = key(7);
            ASSERT_TRUE(reopened.find(found));
            EXPECT_EQ(first, found);

            // The same field index again replaces the item: still itty, and the
            // address is the new item.
            const XValue second = xv(7, 42, FLT);
            XValue old;
            ASSERT_TRUE(index.update(second, &old));
            EXPECT_EQ(first, old);
            EXPECT_EQ(type::itty, index.getType());
            EXPECT_TRUE(holdsItem(index.getAddress(), second));
            EXPECT_EQ(0u, allocator.getAllocCount());
        }

        TEST_F(KVIndexTest, InsertsClimbTheFormsAndIterateByFieldIndex)
        {
            // Field indexes around the byte boundaries (0x00FFFF before 0x010000,
            // the third byte the most significant) and many others, in a shuffled
            // order; values and storage classes run against the order.
            std::vector<std::uint32_t> indexes = {0x00FFFF, 0x010000, 0xFFFFFF, 0x0100, 0xFF, 1};
            // The 6 fixed indexes plus 64 more, spaced 977 apart from 0x20000, make 70 distinct
            // indexes; the largest, 0x20000 + 63 * 977, stays below 0xFFFFFF.
            for (std::uint32_t i = 0; indexes.size() < 70; ++i) {
                indexes.push_back(0x20000 + i * 977);
            }
            // A fixed seed keeps the shuffled order, and so the step table, reproducible.
            std::shuffle(indexes.begin(), indexes.end(), std::mt19937(5));
            // The value is the complement of the field index, so a larger field index gets a
            // smaller value; the class alternates by parity.
            auto itemFor = [](std::uint32_t index) { return xv(index, ~std::uint64_t(index), index % 2 ? INT : FLT); };

            struct Step
            {
                // Items in the index after this step; steps are checked only at these counts, in
                // order.
                std::size_t n;
                type code;
                bool changed_form;
                bool moved;
                // Expected record size in bytes; 0 skips the size and record checks, as for
                // bindex.
                std::uint64_t storage;
            };
            // storage: arrays 12 n; a sorted vector 12 + 12 capacity (8 from the 5th
            // item, 16 from the 9th at a new address, ...).
            const Step steps[] = {
                {2, type::array_2, true, true, 24},         {3, type::array_3, true, true, 36},
                {4, type::array_4, true, true, 48},         {5, type::sorted_vector, true, true, 108},
                {6, type::sorted_vector, false, false, 108}, {8, type::sorted_vector, false, false, 108},
                {9, type::sorted_vector, false, true, 204},  {16, type::sorted_vector, false, false, 204},
                {17, type::sorted_vector, false, true, 396}, {33, type::sorted_vector, false, true, 780},
                {48, type::sorted_vector, false, false, 780}, {49, type::bindex, true, true, 0},
                {50, type::bindex, false, false, 0},         {70, type::bindex, false, false, 0},
            };
            std::map<std::uint32_t, XValue> model;
            Owner owner;
            KV_Index index(ms, itemFor(indexes[0]));
            model[indexes[0]] = itemFor(indexes[0]);
            owner.keep(index);
            const Step *step = steps;
            // In each round n counts the items after indexes[n - 1] has been inserted.
            for (std::size_t n = 2; n <= indexes.size(); ++n) {
                const XValue item = itemFor(indexes[n - 1]);
                const KV_Address before = index.getAddress();
                const bool changed_form = index.morphToAndInsert(item);
                model[item.getIndex()] = item;
                owner.keep(index);
                ASSERT_EQ(itemsOf(model), itemsOf(index)) << n;
                ASSERT_EQ(n, index.size());
                if (step != std::end(steps) && step->n == n) {
                    EXPECT_EQ(step->code, index.getType()) << n;
                    EXPECT_EQ(step->changed_form, changed_form) << n;
                    // moved is true when the form or its growth put the index at a new address.
                    EXPECT_EQ(step->moved, !(before == index.getAddress())) << n;
                    if (step->storage) {
                        EXPECT_EQ(step->storage, index.storageSize()) << n;
                        // One record, of that size, at the stored address.
                        EXPECT_EQ(1u, allocator.getLiveCount()) << n;
                        // The allocator is asked for the size of the record at the first part of
                        // the owner's address, which proves the owner's pair points at the live
                        // record.
                        EXPECT_EQ(step->storage, allocator.getAllocSize(owner.m_address.getFirst())) << n;
                    }
                    ++step;
                }
                // Every stored form's address is a record address followed by zeros.
                EXPECT_EQ(0u, owner.m_address.getSecond()) << n;
            }
            EXPECT_EQ(std::end(steps), step);
            // Reopened from what the owner kept: the same items, in order.
            EXPECT_EQ(itemsOf(model), itemsOf(owner.open(ms)));
            // destroy must free every record; after it no record may be live.
            index.destroy();
            EXPECT_EQ(0u, allocator.getLiveCount());
        }

        TEST_F(KVIndexTest, ErasesMoveSmallFormsDownAndKeepLargeOnes)
        {
            // array_4 -> array_3 -> array_2 -> itty -> empty; absent field indexes
            // (below, between, above, and the last one removed) change nothing.
            KV_Index index = indexOf({40, 10, 30, 20});
            const std::pair<std::uint32_t, type> downs[] = {
                {30, type::array_3}, {10, type::array_2}, {40, type::itty}, {20, type::empty}};
            // Probes fall below, between and above the stored indexes; each removed index joins
            // them for later rounds.
            std::vector<std::uint32_t> absent = {5, 15, 25, 35, 45};
            std::vector<std::uint32_t> left = {10, 20, 30, 40};
            for (const auto &[gone, code] : downs) {
                for (const std::uint32_t probe : absent) {
                    const KV_Address address = index.getAddress();
                    const std::size_t allocs = allocator.getAllocCount();
                    const std::size_t frees = allocator.getFreeCount();
                    const type form = index.getType();
                    // Removing an absent field index must allocate nothing, free nothing and keep
                    // the address and the form.
                    index.remove(key(probe));
                    EXPECT_TRUE(address == index.getAddress()) << probe;
                    EXPECT_EQ(form, index.getType());
                    EXPECT_EQ(allocs, allocator.getAllocCount());
                    EXPECT_EQ(frees, allocator.getFreeCount());
                }
                index.remove(key(gone));
                left.erase(std::find(left.begin(), left.end(), gone));
                absent.push_back(gone);
                EXPECT_EQ(code, index.getType()) << gone;
                std::vector<XValue> expected;
                for (std::uint32_t i : left) {
                    expected.push_back(xv(i, 1000 + i));
                }
                EXPECT_EQ(expected, itemsOf(index));
                // Array forms need a record while two or more items remain; one item goes back
                // into the address as itty, and none leaves the index empty.
                EXPECT_EQ(left.size() >= 2 ? 1u : 0u, allocator.getLiveCount()) << gone;
            }
            // An emptied index holds the null address, which an owner reads as no index.
            EXPECT_TRUE(KV_Address() == index.getAddress());
            EXPECT_EQ(0u, index.size());
            // The next item makes it itty again.
            EXPECT_TRUE(index.morphToAndInsert(xv(3, 33)));
            EXPECT_EQ(type::itty, index.getType());
            EXPECT_TRUE(holdsItem(index.getAddress(), xv(3, 33)));

            // A sorted vector or bindex keeps its form (and a sorted vector its
            // record) down to one item and to none, and grows again in place.
            for (const std::size_t n : {5, 20, 49, 200}) {
                KV_Index large = indexOf(tens(n));
                const type form = large.getType();
                const KV_Address address = large.getAddress();
                for (std::size_t i = 1; i <= n; ++i) {
                    large.remove(key(static_cast<std::uint32_t>(10 * i)));
                    ASSERT_EQ(form, large.getType()) << n << " " << i;
                    ASSERT_EQ(n - i, large.size());
                    // Only the sorted vector's address is checked to stay put; a bindex address is
                    // not checked.
                    if (form == type::sorted_vector) {
                        ASSERT_TRUE(address == large.getAddress());
                    }
                }
                // Even after being emptied, a large form takes the next item in its own form
                // instead of going back to itty.
                large.morphToAndInsert(xv(5, 55));
                EXPECT_EQ(form, large.getType());
                EXPECT_EQ(std::vector<XValue>{xv(5, 55)}, itemsOf(large));
                large.destroy();
            }
            EXPECT_EQ(0u, allocator.getLiveCount());
        }

        TEST_F(KVIndexTest, FindAndUpdateMatchByFieldIndexInEveryForm)
        {
            // The sizes cover each form and the boundaries of the step table: 1 is itty, 2 to 4
            // are arrays, 5 to 48 are a sorted vector, 49 and more are a bindex.
            for (const std::size_t n : {1, 2, 3, 4, 5, 8, 9, 48, 49, 200, 400}) {
                KV_Index index = indexOf(tens(n));
                const type form = index.getType();
                const std::vector<XValue> items = itemsOf(index);
                const std::uint32_t top = static_cast<std::uint32_t>(10 * n);
                // Absent: below, between, above the stored field indexes.
                for (const std::uint32_t probe : {0u, 5u, 15u, 10 * (top / 20) + 5, top - 5, top + 1, 0xFFFFFFu}) {
                    const KV_Address address = index.getAddress();
                    const std::size_t allocs = allocator.getAllocCount();
                    XValue found = xv(probe, 77);
                    EXPECT_FALSE(index.find(found)) << n << " " << probe;
                    // A failed find leaves its argument untouched.
                    EXPECT_EQ(xv(probe, 77), found);
                    EXPECT_FALSE(index.contains(key(probe)));
                    XValue old = xv(1, 1);
                    // A failed update inserts nothing and leaves old as it was.
                    EXPECT_FALSE(index.update(xv(probe, 99, FLT), &old)) << n << " " << probe;
                    EXPECT_EQ(xv(1, 1), old);
                    EXPECT_TRUE(address == index.getAddress());
                    EXPECT_EQ(allocs, allocator.getAllocCount());
                }
                EXPECT_EQ(items, itemsOf(index)) << n;
                EXPECT_EQ(form, index.getType());

                // Present: the whole stored item comes back whatever the key's
                // class and value; update replaces all but the field index in place.
                for (const std::uint32_t at : {10u, (top / 20) * 10 + 10, top}) {
                    if (at > top) {
                        continue;
                    }
                    const KV_Address address = index.getAddress();
                    XValue found = xv(at, 0, StorageClass::DELETED);
                    ASSERT_TRUE(index.find(found));
                    EXPECT_EQ(xv(at, 1000 + at), found);
                    XValue old;
                    ASSERT_TRUE(index.update(xv(at, 7, StorageClass::PACK_2), &old)) << n << " " << at;
                    EXPECT_EQ(xv(at, 1000 + at), old);
                    found = key(at);
                    ASSERT_TRUE(index.find(found));
                    EXPECT_EQ(xv(at, 7, StorageClass::PACK_2), found);
                    EXPECT_EQ(form, index.getType());
                    // Only the itty form's address changes on update, because its address is the
                    // item itself.
                    EXPECT_EQ(form == type::itty, !(address == index.getAddress())) << n << " " << at;
                    ASSERT_TRUE(index.update(xv(at, 1000 + at)));
                }
                EXPECT_EQ(items, itemsOf(index));
                index.destroy();
            }
            EXPECT_EQ(0u, allocator.getLiveCount());
        }

        TEST_F(KVIndexTest, RefusalsLeaveTheIndexAsItWas)
        {
            // An item with zero bytes 0..7 would read as "no index" once alone.
            const XValue zero(0, StorageClass::UNDEFINED, 0xABCD000000000000ull);
            struct Case
            {
                std::size_t n; // 0: an emptied itty index
                std::function<void(KV_Index &)> call;
                std::string text;
            };
            const std::string immutable = "Cannot insert to immutable collection";
            const std::string sequence = "Operation not permitted, v_sorted_sequence is immutable collection";
            const std::string zero_item = "key-value index: an item with zero bytes 0..7 cannot be stored";
            // insert is refused on every form tested below sorted_vector, erase on empty, itty and
            // the arrays, morphToAndErase on sorted_vector and bindex, and an item with zero bytes
            // 0..7 on every write path tried.
            const Case cases[] = {
                {0, [](KV_Index &i) { i.insert(xv(99, 1)); }, immutable},
                {1, [](KV_Index &i) { i.insert(xv(99, 1)); }, immutable},
                {2, [](KV_Index &i) { i.insert(xv(99, 1)); }, immutable},
                {4, [](KV_Index &i) { i.insert(xv(99, 1)); }, immutable},
                {0, [](KV_Index &i) { i.erase(key(10)); }, "Erase operation not permitted on empty_index"},
                {1, [](KV_Index &i) { i.erase(key(10)); }, "Erase operation not permitted on itty_index"},
                {2, [](KV_Index &i) { i.erase(key(10)); }, sequence},
                {3, [](KV_Index &i) { i.erase(key(10)); }, sequence},
                {4, [](KV_Index &i) { i.erase(key(10)); }, sequence},
                {5, [](KV_Index &i) { i.morphToAndErase(key(10)); }, "Operation not allowed"},
                {49, [](KV_Index &i) { i.morphToAndErase(key(10)); }, "Operation not allowed"},
                {1, [&](KV_Index &i) { i.morphToAndInsert(zero); }, zero_item},
                {5, [&](KV_Index &i) { i.morphToAndInsert(zero); }, zero_item},
                {49, [&](KV_Index &i) { i.insert(zero); }, zero_item},
                {2, [&](KV_Index &i) { i.update(zero); }, zero_item},
            };
            for (const Case &c : cases) {
                // indexOf needs at least one item, so case 0 builds one item and then removes it.
                KV_Index index = indexOf(tens(std::max<std::size_t>(c.n, 1)));
                if (c.n == 0) {
                    index.remove(key(10));
                }
                const std::vector<XValue> items = itemsOf(index);
                const KV_Address address = index.getAddress();
                const type form = index.getType();
                const std::size_t allocs = allocator.getAllocCount();
                // After each refusal the items, the address, the form and the allocation count
                // must be unchanged.
                EXPECT_EQ(c.text, refusal([&] { c.call(index); })) << c.n;
                EXPECT_EQ(items, itemsOf(index)) << c.n;
                EXPECT_TRUE(address == index.getAddress()) << c.n;
                EXPECT_EQ(form, index.getType());
                EXPECT_EQ(allocs, allocator.getAllocCount());
                index.destroy();
            }
            EXPECT_EQ(zero_item, refusal([&] { (void)KV_Index(ms, zero); }));
            // A form code the index does not know is refused as soon as the handle is built.
            EXPECT_EQ("unknown morphing bindex type",
                      refusal([&] { (void)KV_Index(ms, KV_Address(4096, 0), static_cast<type>(7)); }));
            EXPECT_EQ(0u, allocator.getLiveCount());
        }

        TEST_F(KVIndexTest, DestroyFreesEveryRecordOfEachForm)
        {
            for (const std::size_t n : {1, 2, 3, 4, 5, 9, 48, 49, 60, 200, 1000}) {
                KV_Index index = indexOf(tens(n));
                EXPECT_EQ(n, index.size());
                // Expect no record for one item and one record up to 48 items; a bindex must hold
                // at least three records, which the cap at 3 turns into an exact check.
                EXPECT_EQ(n <= 1 ? 0u : n <= 48 ? 1u : 3u, std::min<std::size_t>(allocator.getLiveCount(), 3)) << n;
                index.destroy();
                EXPECT_EQ(0u, allocator.getLiveCount()) << n;
            }
        }

        // A model test as the object drives the index: random sets (update, else
        // insert), removes (of present and absent field indexes) and finds against
        // std::map, the handle dropped and reopened from the owner's pair after
        // every change. Each life of an index grows to a target size and shrinks to
        // nothing, so every change of form, up and down, happens many times; an
        // emptied sorted vector or bindex is destroyed, as an owner drops it.
        TEST_F(KVIndexTest, AgreesWithAMapAcrossEveryChangeOfForm)
        {
            // A fixed seed makes every run take the same operations.
            std::mt19937 random(29);
            // The boundary field indexes come first; the rest are random 24-bit values, and
            // repeats only make hits more likely.
            std::vector<std::uint32_t> pool = {0, 1, 0x00FFFF, 0x010000, 0xFFFFFF, 0xFFFFFE};
            while (pool.size() < 700) {
                pool.push_back(random() & 0xFFFFFF);
            }
            const StorageClass classes[] = {INT, FLT, StorageClass::PACK_2, StorageClass::DELETED,
                                            StorageClass::OBJECT_REF, StorageClass::NONE};
            // The targets sit on and around each form boundary.
            const std::size_t targets[] = {1, 2, 3, 4, 5, 8, 9, 30, 48, 49, 60, 130, 300, 500};
            std::set<std::pair<type, type>> moves;
            std::map<std::uint32_t, XValue> model;
            Owner owner;
            std::size_t lives = 0;
            for (std::size_t life = 0; life < 3 * std::size(targets); ++life) {
                const std::size_t target = targets[life % std::size(targets)];
                bool growing = true;
                while (growing || !model.empty()) {
                    const std::uint32_t index = pool[random() % pool.size()];
                    const unsigned op = random() % 10;
                    // Growing, seven in ten operations are sets; shrinking, only three in ten, so
                    // removes drain the index.
                    const bool set = growing ? op < 7 : op < 3;
                    const type before = owner.m_code;
                    if (set) {
                        const XValue item = xv(index, random(), classes[random() % std::size(classes)]);
                        // With no index, the first item builds an itty index, and the model must
                        // be empty too.
                        if (!owner.present()) {
                            ASSERT_TRUE(model.empty());
                            KV_Index fresh(ms, item);
                            owner.keep(fresh);
                            ++lives;
                        } else {
                            KV_Index held = owner.open(ms);
                            XValue old;
                            // update succeeds only for a present field index and returns the item
                            // it replaced; otherwise the item is new and is inserted, with a
                            // change of form if needed.
                            if (held.update(item, &old)) {
                                ASSERT_EQ(model.at(index), old);
                            } else {
                                ASSERT_EQ(0u, model.count(index));
                                held.morphToAndInsert(item);
                            }
                            owner.keep(held);
                        }
                        model[index] = item;
                    } else if (owner.present()) {
                        KV_Index held = owner.open(ms);
                        // Half the removes aim at a stored field index.
                        std::uint32_t gone = index;
                        if (!model.empty() && random() % 2) {
                            auto at = model.begin();
                            std::advance(at, random() % model.size());
                            gone = at->first;
                        }
                        held.remove(key(gone));
                        model.erase(gone);
                        // Emptied sorted vectors and bindexes keep their form and records, so the
                        // owner destroys them and clears its pair. The >= test relies on the form
                        // codes being ordered from empty up to bindex, as the comparisons below
                        // also assume.
                        if (held.size() == 0 && held.getType() >= type::sorted_vector) {
                            held.destroy();
                            owner = Owner{};
                        } else {
                            owner.keep(held);
                        }
                    }
                    // Every step records the pair of forms, including steps where the form did not
                    // change.
                    moves.insert({before, owner.m_code});
                    // Once the model reaches the target, the life only shrinks; if the model
                    // empties before that, the next set starts a new index.
                    if (model.size() >= target) {
                        growing = false;
                    }

                    // The record's pair tells everything: reopened, the index agrees.
                    ASSERT_EQ(!model.empty(), owner.present());
                    if (owner.present()) {
                        const KV_Index reopened = owner.open(ms);
                        ASSERT_EQ(model.size(), reopened.size());
                        XValue probe = key(pool[random() % pool.size()]);
                        const auto expected = model.find(probe.getIndex());
                        ASSERT_EQ(expected != model.end(), reopened.find(probe));
                        if (expected != model.end()) {
                            ASSERT_EQ(expected->second, probe);
                        }
                        // The full listing is compared below 60 items, and otherwise on about one
                        // step in sixteen.
                        if (model.size() < 60 || random() % 16 == 0) {
                            ASSERT_EQ(itemsOf(model), itemsOf(reopened));
                        }
                        const type form = reopened.getType();
                        if (form == type::itty) {
                            // For itty, the kept address must be the only model item.
                            ASSERT_TRUE(holdsItem(owner.m_address, model.begin()->second));
                        }
                        // Nothing leaks as the forms change.
                        if (form <= type::itty) {
                            ASSERT_EQ(0u, allocator.getLiveCount());
                        } else if (form <= type::sorted_vector) {
                            ASSERT_EQ(1u, allocator.getLiveCount());
                        }
                    } else {
                        ASSERT_EQ(0u, allocator.getLiveCount());
                    }
                }
            }
            // A life may empty its index while still growing and start a new one.
            EXPECT_LE(3 * std::size(targets), lives);
            // moves is a set, so a count of 1 means each of these changes of form happened at
            // least once.
            const std::pair<type, type> expected_moves[] = {
                {type::empty, type::itty},         {type::itty, type::array_2},
                {type::array_2, type::array_3},    {type::array_3, type::array_4},
                {type::array_4, type::sorted_vector}, {type::sorted_vector, type::bindex},
                {type::array_4, type::array_3},    {type::array_3, type::array_2},
                {type::array_2, type::itty},       {type::itty, type::empty},
                {type::sorted_vector, type::empty}, {type::bindex, type::empty},
            };
            for (const auto &move : expected_moves) {
                EXPECT_EQ(1u, moves.count(move)) << bindex::getName(move.first) << " -> "
                                                 << bindex::getName(move.second);
            }
        }

        // On a data file through the whole allocator stack: what was committed
        // reopens from the owner's pair; what was not is gone with the process.
        class KVIndexOnFileTest : public test::MetaStackOnFileTest
        {
        };

        TEST_F(KVIndexOnFileTest, CommittedFormsReopenAfterTheFileIsClosed)
        {
            std::map<std::uint32_t, XValue> model;
            Owner owner;
            // Mirrors the owner's steps: create from the first item, otherwise update, and insert
            // when update finds no item.
            auto set = [&](const XValue &item) {
                if (!owner.present()) {
                    owner.keep(KV_Index(*memspace, item));
                } else {
                    KV_Index held = owner.open(*memspace);
                    if (!held.update(item)) {
                        held.morphToAndInsert(item);
                    }
                    owner.keep(held);
                }
                model[item.getIndex()] = item;
            };

            std::unique_ptr<KV_Index> held;
            // The sizes reach itty, array_3, sorted_vector and bindex, and the model carries over
            // from one size to the next.
            for (const std::size_t n : {1, 3, 9, 60, 400}) {
                while (model.size() < n) {
                    set(xv(static_cast<std::uint32_t>(7 * model.size() + 1), model.size()));
                }
                // Values changed in place after a commit land on a new copy of the page.
                memspace->commit();
                held = std::make_unique<KV_Index>(owner.open(*memspace));
                held->detachHandles();
                for (auto &[index, item] : model) {
                    // Every third field index gets its value raised by 1000 through update on the
                    // handle.
                    if (index % 3 == 0) {
                        item.setValue(item.getValue() + 1000);
                        ASSERT_TRUE(held->update(item));
                    }
                }
                // The pair is kept after the updates in case they moved the index or changed its
                // form.
                owner.keep(*held);
                ASSERT_EQ(itemsOf(model), itemsOf(*held)) << n;
                // The handle is released before the commit.
                held.reset();
                memspace->commit();
                // A copy of what was committed, to restore after the uncommitted sets are lost.
                const std::map<std::uint32_t, XValue> committed = model;
                const Owner committed_owner = owner;

                // Uncommitted growth, then the file closed and opened again.
                set(xv(0xFFFFFF, 1));
                set(xv(0x00FFFF, 2));
                // The file is closed and opened again, so the model and owner go back to their
                // committed copies, and the reopened index must match them in form and items.
                reopen();
                model = committed;
                owner = committed_owner;
                const KV_Index reopened = owner.open(*memspace);
                EXPECT_EQ(owner.m_code, reopened.getType());
                ASSERT_EQ(itemsOf(model), itemsOf(reopened)) << n;
            }
            // After 400 items the last committed form is bindex.
            EXPECT_EQ(type::bindex, owner.m_code);
        }

    }
}
