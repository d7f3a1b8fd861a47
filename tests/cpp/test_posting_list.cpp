// Posting lists: the reference word, construction, bulk insert and erase across
// every form, and the joinable iterators of a sorted-vector list against a
// b-index list, on an in-memory space with 1024-byte pages.
#include "core/collections/b_index/PostingList.hpp"

#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <gmock/gmock.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using bindex::type;
        using ::testing::HasSubstr;

        // Page size of the in-memory space the lists allocate from.
        constexpr std::uint64_t PAGE = 1024;

        // The text of the InternalException fn throws, without the builder's closing newline.
        std::string refusal(const std::function<void()> &fn)
        {
            std::string text = test::messageOf<InternalException>(fn);
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }

        class PostingListTest : public ::testing::Test
        {
        protected:
            // The space's allocator counts allocations and live blocks, so each test can end by
            // checking that destroy freed everything.
            test::CountingSpace space{PAGE};
            Memspace &ms = space.m_memspace;

            // Blocks allocated and not yet freed.
            std::size_t live() const { return space.m_allocator->getLiveCount(); }

            // Keeps the values in the order given, without sorting or removing repeats, so tests
            // can feed runs with duplicates.
            static std::vector<PostingItem> run(std::initializer_list<std::uint64_t> values)
            {
                std::vector<PostingItem> result;
                for (std::uint64_t v : values) {
                    result.push_back(PostingItem::fromValue(v));
                }
                return result;
            }
            // range(1, 45) gives 1 to 45 and range(10, 200, 10) gives 10 to 2000; a count of 0
            // gives an empty run.
            static std::vector<PostingItem> range(std::uint64_t first, std::uint64_t count, std::uint64_t step = 1)
            {
                std::vector<PostingItem> result;
                for (std::uint64_t i = 0; i < count; ++i) {
                    result.push_back(PostingItem::fromValue(first + i * step));
                }
                return result;
            }

            // Walks a forward join iterator from its start to its end, so the result is the list's
            // iteration order. Every test compares it with an ascending std::set.
            static std::vector<std::uint64_t> items(const PostingListIndex &list)
            {
                std::vector<std::uint64_t> result;
                auto it = list.beginJoin(1);
                while (!it.isEnd(it.m_raw)) {
                    result.push_back(it.deref(it.m_raw)->m_value);
                    it.increment(it.m_raw);
                }
                return result;
            }

            // A list holding the given values, built through bulk inserts.
            PostingList listOf(const std::vector<PostingItem> &values)
            {
                // The form follows from the item count: one item gives itty, three give array_3,
                // twenty a sorted vector and sixty a b-index.
                PostingList list(ms);
                list.bulkInsert(values.begin(), values.end());
                return list;
            }
        };

        TEST_F(PostingListTest, LimitsWordsAndConstruction)
        {
            // Each limit is at least its hint, with 6 as the smallest: 7 becomes 12, 48 stays 48
            // and 49 becomes 96.
            for (auto [hint, limit] : {std::pair{0u, 6u}, {6u, 6u}, {7u, 12u}, {48u, 48u}, {49u, 96u}}) {
                EXPECT_EQ(limit, PostingList(ms, type::empty, hint).getSizeLimit()) << hint;
            }
            // itty cannot be asked for up front, and a type code of 7 in the top bits is not a
            // known form.
            EXPECT_EQ("not allowed as initial morphology:itty", refusal([&] { PostingList(ms, type::itty); }));
            EXPECT_EQ("unknown morphing bindex type",
                      refusal([&] { PostingList(ms, std::uint64_t(7) << 60, posting::LIMIT_HINT); }));
            EXPECT_EQ("Detach not supported by MorphingBIndex", refusal([&] { PostingList(ms).detach(); }));

            // A new list has word 0 and uses no storage.
            PostingList empty(ms);
            EXPECT_EQ(0u, empty.getWord());
            EXPECT_EQ(0u, empty.size());
            EXPECT_EQ(0u, empty.getStorageSize());

            // makeWord places the type above bit 60 and the address below it; typeOf and addressOf
            // split the word back into those parts.
            EXPECT_EQ(0x5000000000001000ull, posting::makeWord(type::sorted_vector, 0x1000));
            EXPECT_EQ(type::sorted_vector, posting::typeOf(0x5000000000001000ull));
            EXPECT_EQ(0x1000u, posting::addressOf(0x5000000000001000ull));
            // An address part that reaches into the type bits would open as another form.
            EXPECT_THAT(refusal([] { posting::makeWord(type::itty, std::uint64_t(1) << 60); }),
                        HasSubstr("does not fit in 60 bits"));

            // An itty list keeps its item in the word and opens from it alone.
            const std::uint64_t a = 0xABCDE;
            PostingList itty = listOf(run({a}));
            // The itty word is the itty type bit combined with the value itself, so it has no
            // address.
            EXPECT_EQ((std::uint64_t(1) << 60) | a, itty.getWord());
            const std::size_t allocs = space.m_allocator->getAllocCount();
            PostingList reopened(ms, itty.getWord());
            EXPECT_EQ(type::itty, reopened.getType());
            EXPECT_EQ(std::vector<std::uint64_t>{a}, items(reopened));
            // Opening from an itty word allocates nothing, and the list never allocated, so no
            // block is live.
            EXPECT_EQ(allocs, space.m_allocator->getAllocCount());
            EXPECT_EQ(0u, live());
        }

        // taken counts the run items consumed and inserted counts those that were new. For "AB
        // into itty A", A is already present, so 2 are taken, 1 is inserted and the list becomes
        // array_2. 45 + 3 items stay a sorted vector at 48, while 45 + 4 become a b-index at 49.
        TEST_F(PostingListTest, BulkInsertTable)
        {
            const std::uint64_t A = 100, B = 200, C = 300;
            struct Case
            {
                const char *name;
                std::vector<PostingItem> initial;
                std::vector<PostingItem> run;
                type result;
                std::uint32_t taken;
                std::uint32_t inserted;
                std::size_t size;
            };
            const std::vector<Case> cases = {
                {"ABC into empty", {}, run({A, B, C}), type::array_3, 3, 3, 3},
                {"AB into itty A", run({A}), run({A, B}), type::array_2, 2, 1, 2},
                {"all present", run({A, B, C}), run({A, B, C}), type::array_3, 3, 0, 3},
                {"array_4 plus one", run({1, 2, 3, 4}), run({5}), type::sorted_vector, 1, 1, 5},
                {"45 plus 4", range(1, 45), range(1000, 4), type::bindex, 4, 4, 49},
                {"45 plus 3", range(1, 45), range(1000, 3), type::sorted_vector, 3, 3, 48},
                {"45 plus 3 new among old", range(1, 45), [] {
                     auto r = range(1, 45);
                     auto more = range(1000, 3);
                     r.insert(r.end(), more.begin(), more.end());
                     return r;
                 }(),
                 type::sorted_vector, 48, 3, 48},
                {"empty run", run({A}), {}, type::itty, 0, 0, 1},
                {"into an emptied sorted vector", {}, run({A, B}), type::sorted_vector, 2, 2, 2},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                PostingList list = listOf(c.initial);
                // No table entry can describe a sorted vector emptied by erasure, so that case is
                // rebuilt here: five items are erased and the form must stay sorted_vector.
                if (std::string(c.name) == "into an emptied sorted vector") {
                    const auto five = range(1, 5);
                    list = listOf(five);
                    list.bulkErase(five.begin(), five.end());
                    ASSERT_EQ(type::sorted_vector, list.getType());
                }
                // The expected contents are the union of what the list held and the run.
                std::set<std::uint64_t> expected;
                for (const auto &v : items(list)) {
                    expected.insert(v);
                }
                for (const PostingItem &i : c.run) {
                    expected.insert(i.getValue());
                }
                const std::uint64_t word = list.getWord();
                std::vector<std::uint64_t> reported;
                const PostingList::ItemCallbackT callback = [&](const PostingItem &i) { reported.push_back(i.getValue()); };
                // The callback fires once per new item, so its count must equal inserted.
                const auto counts = list.bulkInsert(c.run.begin(), c.run.end(), &callback);
                EXPECT_EQ(c.result, list.getType());
                EXPECT_EQ(c.taken, counts.m_taken);
                EXPECT_EQ(c.inserted, counts.m_inserted);
                EXPECT_EQ(c.inserted, reported.size());
                EXPECT_EQ(c.size, list.size());
                EXPECT_EQ(std::vector<std::uint64_t>(expected.begin(), expected.end()), items(list));
                // When nothing was new, neither the form nor the storage address in the word
                // changes.
                if (c.inserted == 0) {
                    EXPECT_EQ(word, list.getWord());
                }
                // Each list is destroyed so the final live count can reach zero.
                list.destroy();
            }
            EXPECT_EQ(0u, live());
        }

        // A callback given but empty fails the same way in every form, for
        // inserts and erases, before the list changes.
        TEST_F(PostingListTest, EmptyCallbackIsRefusedInEveryForm)
        {
            // The sizes put each list in a different form: one item in itty, three in array_3,
            // twenty in a sorted vector, sixty in a b-index.
            const std::vector<std::pair<const char *, std::vector<PostingItem>>> forms = {
                {"empty", {}},
                {"itty", run({100})},
                {"array_3", run({100, 200, 300})},
                {"sorted_vector", range(1, 20)},
                {"bindex", range(1, 60)},
            };
            // A default-constructed std::function throws std::bad_function_call when called.
            // Passing its address, rather than null, tells the list a callback was given.
            const PostingList::ItemCallbackT empty;
            const auto new_items = run({150, 250});
            // The empty form does not hold 100, so its throw on erase cannot come from reporting a
            // removed item.
            const auto old_items = run({100});
            for (const auto &[name, initial] : forms) {
                for (const bool insert : {true, false}) {
                    SCOPED_TRACE(std::string(name) + (insert ? " insert" : " erase"));
                    PostingList list = listOf(initial);
                    const std::uint64_t word = list.getWord();
                    const auto before = items(list);
                    if (insert) {
                        EXPECT_THROW(list.bulkInsert(new_items.begin(), new_items.end(), &empty), std::bad_function_call);
                    } else {
                        EXPECT_THROW(list.bulkErase(old_items.begin(), old_items.end(), &empty), std::bad_function_call);
                    }
                    EXPECT_EQ(word, list.getWord());
                    EXPECT_EQ(before, items(list));
                    list.destroy();
                }
            }
            EXPECT_EQ(0u, live());
        }

        // count is the number of stored items actually removed, and the callback reports exactly
        // those. For "ABX from AB", X was never present, so 2 are removed and the list becomes
        // empty.
        TEST_F(PostingListTest, BulkEraseTable)
        {
            const std::uint64_t A = 100, B = 200, C = 300, X = 999;
            struct Case
            {
                const char *name;
                std::vector<PostingItem> initial;
                std::vector<PostingItem> run;
                type result;
                std::uint64_t count;
                std::vector<std::uint64_t> reported;
            };
            const std::vector<Case> cases = {
                {"B from ABC", run({A, B, C}), run({B}), type::array_2, 1, {B}},
                // Only stored items are reported: X never was in the list.
                {"ABX from AB", run({A, B}), run({A, B, X}), type::empty, 2, {A, B}},
                {"itty without its item", run({A}), run({B, C}), type::itty, 0, {}},
                {"itty with its item", run({A}), run({A, X}), type::empty, 1, {A}},
                {"sorted vector to zero", range(1, 5), range(1, 5), type::sorted_vector, 5, {1, 2, 3, 4, 5}},
                {"sorted vector, some", range(1, 10), run({2, 4, 77}), type::sorted_vector, 2, {2, 4}},
                {"bindex, some", range(1, 60), run({0, 1, 30, 60, 61}), type::bindex, 3, {1, 30, 60}},
                {"bindex to zero", range(1, 60), range(1, 60), type::bindex, 60, {}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                PostingList list = listOf(c.initial);
                std::set<std::uint64_t> expected;
                for (const auto &v : items(list)) {
                    expected.insert(v);
                }
                std::vector<std::uint64_t> reported;
                const PostingList::ItemCallbackT callback = [&](const PostingItem &i) { reported.push_back(i.getValue()); };
                const std::uint64_t word = list.getWord();
                EXPECT_EQ(c.count, list.bulkErase(c.run.begin(), c.run.end(), &callback));
                EXPECT_EQ(c.result, list.getType());
                for (const PostingItem &i : c.run) {
                    expected.erase(i.getValue());
                }
                EXPECT_EQ(std::vector<std::uint64_t>(expected.begin(), expected.end()), items(list));
                // The b-index case checks just the size of reported, which must be 60, one for
                // each removed item.
                if (c.name != std::string("bindex to zero")) {
                    EXPECT_EQ(c.reported, reported);
                } else {
                    EXPECT_EQ(60u, reported.size());
                }
                if (c.count == 0) {
                    EXPECT_EQ(word, list.getWord());
                }
                // The form recorded in the word must agree with getType after erasing, including
                // when a sorted vector has been erased to nothing.
                if (c.result == type::sorted_vector) {
                    EXPECT_EQ(type::sorted_vector, posting::typeOf(list.getWord()));
                }
                list.destroy();
            }
            // An empty run changes nothing on any form.
            for (std::uint64_t n : {0, 1, 2, 3, 4, 5, 49}) {
                PostingList list = listOf(range(1, n));
                const std::uint64_t word = list.getWord();
                const std::vector<PostingItem> none;
                EXPECT_EQ(0u, list.bulkErase(none.begin(), none.end()));
                EXPECT_EQ(0u, list.bulkInsert(none.begin(), none.end()).m_taken);
                EXPECT_EQ(word, list.getWord());
                list.destroy();
            }
            EXPECT_EQ(0u, live());
        }

        // A run that repeats an item (callers normally deduplicate) still leaves a
        // set, never overflows the small forms' buffer, and reports each item once.
        TEST_F(PostingListTest, RepeatsInARunAreHarmless)
        {
            // Only 20 is new, so it is inserted and reported once despite five copies; 10 is
            // already present and is never reported.
            PostingList list = listOf(run({10}));
            std::vector<std::uint64_t> reported;
            const PostingList::ItemCallbackT callback = [&](const PostingItem &i) { reported.push_back(i.getValue()); };
            const auto r = run({20, 20, 20, 20, 20, 10, 10});
            list.bulkInsert(r.begin(), r.end(), &callback);
            EXPECT_EQ((std::vector<std::uint64_t>{10, 20}), items(list));
            EXPECT_EQ(std::vector<std::uint64_t>{20}, reported);
            const auto e = run({20, 20});
            reported.clear();
            list.bulkErase(e.begin(), e.end(), &callback);
            EXPECT_EQ(std::vector<std::uint64_t>{10}, items(list));
            EXPECT_EQ(std::vector<std::uint64_t>{20}, reported);
            list.destroy();
            EXPECT_EQ(0u, live());
        }

        // Random batches against std::set, crossing every form both ways, with the
        // callbacks keeping a reference count that must end at one per item.
        TEST_F(PostingListTest, RandomBatchesMatchASet)
        {
            // A fixed seed keeps the run reproducible.
            std::mt19937_64 rng(7);
            PostingList list(ms);
            std::set<std::uint64_t> model;
            // on_add raises the count and on_remove lowers it; at the end every item in the model
            // must stand at 1 and every removed one at 0.
            std::map<std::uint64_t, int> refs;
            const PostingList::ItemCallbackT on_add = [&](const PostingItem &i) { ++refs[i.getValue()]; };
            const PostingList::ItemCallbackT on_remove = [&](const PostingItem &i) { --refs[i.getValue()]; };
            std::set<type> seen;
            for (int step = 0; step < 3000; ++step) {
                // Often rebuilt from scratch so that the small forms come back.
                if (step % 300 == 0) {
                    list.destroy();
                    list = PostingList(ms);
                    for (std::uint64_t v : model) {
                        // destroy takes no callback, so each discarded item's count is lowered
                        // here by hand.
                        --refs[v];
                    }
                    model.clear();
                }
                // Within each block of 600 steps, the first 300 draw from 1 to 8, which keeps the
                // list small. The rest draw from 1 to 200, which lets it grow into the large
                // forms.
                const std::uint64_t span = step % 600 < 300 ? 8 : 200;
                std::set<std::uint64_t> batch;
                // A batch usually holds up to 5 values, but every seventh step allows up to 60, so
                // a single call can jump across several forms. Because the batch is a std::set,
                // the run is sorted and free of repeats.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(0, step % 7 == 0 ? 60 : 5)(rng);
                for (std::size_t i = 0; i < n; ++i) {
                    batch.insert(std::uniform_int_distribution<std::uint64_t>(1, span)(rng));
                }
                std::vector<PostingItem> items_run;
                for (std::uint64_t v : batch) {
                    items_run.push_back(PostingItem::fromValue(v));
                }
                if (rng() % 2) {
                    list.bulkInsert(items_run.begin(), items_run.end(), &on_add);
                    model.insert(batch.begin(), batch.end());
                } else {
                    list.bulkErase(items_run.begin(), items_run.end(), &on_remove);
                    for (std::uint64_t v : batch) {
                        model.erase(v);
                    }
                }
                // The final check needs seven distinct forms here, so each of them must be reached
                // at least once.
                seen.insert(list.getType());
                ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), items(list)) << "step " << step;
                ASSERT_EQ(model.size(), list.size());
                // The list opened again from its word holds the same items.
                ASSERT_EQ(items(list), items(PostingList(ms, list.getWord()))) << "step " << step;
            }
            for (const auto &[value, count] : refs) {
                // A count other than 1 or 0 means a callback fired for an item that did not
                // change, or failed to fire for one that did.
                ASSERT_EQ(model.count(value) ? 1 : 0, count) << value;
            }
            EXPECT_EQ(7u, seen.size());
            list.destroy();
            EXPECT_EQ(0u, live());
        }

        // The joinable iterators of the two large forms, side by side: the same
        // contract with the few deliberate differences kept.
        TEST_F(PostingListTest, JoinableIteratorsOfBothLargeForms)
        {
            const std::uint64_t A = 10, B = 20, C = 30;
            // Five items make a sorted vector and 200 items (10 to 2000) make a b-index. Both
            // begin with A, B and C, so the same expectations hold for both.
            PostingList vector = listOf(run({A, B, C, 40, 50}));
            ASSERT_EQ(type::sorted_vector, vector.getType());
            PostingList big = listOf(range(10, 200, 10));
            ASSERT_EQ(type::bindex, big.getType());
            for (PostingList *list : {&vector, &big}) {
                const bool is_bindex = list == &big;
                SCOPED_TRACE(is_bindex ? "bindex" : "sorted vector");
                const auto key = [](std::uint64_t v) { return PostingItem::fromValue(v); };
                // Joins forward and backward to a key between A and B.
                auto up = list->beginJoin(1);
                // A forward join to 15 lands on the next item above it, B; a backward join lands
                // on A, below it.
                EXPECT_TRUE(up.join(up.m_raw, key(15), 1));
                EXPECT_EQ(B, up.deref(up.m_raw)->m_value);
                auto down = list->beginJoin(-1);
                EXPECT_TRUE(down.join(down.m_raw, key(15), -1));
                EXPECT_EQ(A, down.deref(down.m_raw)->m_value);
                // A forward limit C ends the walk at B.
                auto limited = list->beginJoin(1);
                // The iterator starts on A. With limit C, one step reaches B and the next reaches
                // C, which counts as the end.
                EXPECT_TRUE(limited.limitBy(limited.m_raw, key(C)));
                limited.increment(limited.m_raw);
                EXPECT_EQ(B, limited.deref(limited.m_raw)->m_value);
                limited.increment(limited.m_raw);
                EXPECT_TRUE(limited.isEnd(limited.m_raw));
                // limitBy on an ended iterator: true for arrays, false for the b-index.
                EXPECT_EQ(!is_bindex, limited.limitBy(limited.m_raw, key(C)));
                // On B, limit C keeps B; limit B ends the walk.
                auto on_b = list->beginJoin(1);
                on_b.increment(on_b.m_raw);
                EXPECT_TRUE(on_b.limitBy(on_b.m_raw, key(C)));
                EXPECT_EQ(B, on_b.deref(on_b.m_raw)->m_value);
                EXPECT_FALSE(on_b.limitBy(on_b.m_raw, key(B)));
                EXPECT_TRUE(on_b.isEnd(on_b.m_raw));
                // Direction 0 lets nothing in once limited.
                auto zero = list->beginJoin(0);
                EXPECT_FALSE(zero.limitBy(zero.m_raw, key(5)));
                EXPECT_TRUE(zero.isEnd(zero.m_raw));
                // peek under a limit: the b-index refuses a key at or past the limit,
                // the array looks at the item found.
                auto peeking = list->beginJoin(1);
                peeking.increment(peeking.m_raw);
                peeking.increment(peeking.m_raw);
                ASSERT_EQ(C, peeking.deref(peeking.m_raw)->m_value);
                // 5 is below every item, so peek finds nothing; peek for A returns A even though
                // the iterator stands on C.
                EXPECT_FALSE(peeking.peek(peeking.m_raw, key(5)).second);
                EXPECT_EQ(A, peeking.peek(peeking.m_raw, key(A)).first.m_value);
                EXPECT_TRUE(peeking.limitBy(peeking.m_raw, key(35)));
                const auto beyond = peeking.peek(peeking.m_raw, key(40));
                EXPECT_EQ(!is_bindex, beyond.second);
                if (beyond.second) {
                    EXPECT_EQ(C, beyond.first.m_value);
                }
                // joinBound after limitBy: each form's own refusal.
                EXPECT_EQ(is_bindex ? "joinBound cannot be used with limited iterator, first call joinBound, set limits next"
                                    : "Operation not permitted over bounded iterator",
                          refusal([&] { peeking.joinBound(peeking.m_raw, key(A)); }));
                // joinBound past every item up to the current one ends the iterator.
                auto bound = list->beginJoin(1);
                bound.increment(bound.m_raw);
                bound.joinBound(bound.m_raw, key(25));
                EXPECT_TRUE(bound.isEnd(bound.m_raw));
                auto bound2 = list->beginJoin(1);
                bound2.increment(bound2.m_raw);
                bound2.joinBound(bound2.m_raw, key(15));
                EXPECT_EQ(B, bound2.deref(bound2.m_raw)->m_value);
                // All items are distinct, so the next key never equals the current one.
                EXPECT_FALSE(bound2.nextKeyEquals(bound2.m_raw));
            }
            // The empty list's iterator.
            PostingList empty(ms);
            // On an empty list every query answers false, and any step or dereference throws an
            // InternalException.
            auto it = empty.beginJoin(-1);
            EXPECT_TRUE(it.isEnd(it.m_raw));
            EXPECT_FALSE(it.join(it.m_raw, PostingItem::fromValue(1), -1));
            EXPECT_FALSE(it.peek(it.m_raw, PostingItem::fromValue(1)).second);
            EXPECT_FALSE(it.nextKeyEquals(it.m_raw));
            EXPECT_FALSE(it.limitBy(it.m_raw, PostingItem::fromValue(1)));
            EXPECT_EQ("increment out of bounds with empty const iterator", refusal([&] { it.increment(it.m_raw); }));
            EXPECT_EQ("increment out of bounds with empty const iterator", refusal([&] { it.decrement(it.m_raw); }));
            EXPECT_EQ("attempt to dereference end iterator", refusal([&] { it.deref(it.m_raw); }));
            // Both lists must be destroyed for the live count to reach zero.
            vector.destroy();
            big.destroy();
            EXPECT_EQ(0u, live());
        }

    }
}
