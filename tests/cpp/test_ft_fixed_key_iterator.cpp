/*
 * Tests the fixed-key leaf, an iterator over a list of keys held in memory that walks in either
 * direction. The cases cover sorting on construction, ends, dump text, join and peek measured
 * against a binary-search model, and repeated keys. They also check clones, which restart with
 * fresh ids, the refusal of limitBy, and the leaf's answers to tree operations. The serialized
 * body and signature are checked byte for byte, along with the rule that distance is zero only for
 * the same keys.
 */
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"

#include "core/utils/hash.hpp"

#include "support/QueryIterators.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>

namespace vln
{
    using test::fixed;
    using test::key;
    using test::Keys;
    using test::walk;

    TEST(FixedKeyIteratorTest, WalksSortedKeysInItsDirection)
    {
        // sorted says whether the given list is already in ascending order; when it is false, the
        // leaf sorts the keys itself.
        struct Case
        {
            Keys given;
            bool sorted;
            int direction;
            Keys expected;
        };
        const Case cases[] = {
            {{9, 3, 7}, false, -1, {9, 7, 3}},
            {{9, 3, 7}, false, +1, {3, 7, 9}},
            {{5, 1, 5, 2}, false, -1, {5, 5, 2, 1}},
            {{1, 2, 2, 8}, true, +1, {1, 2, 2, 8}},
            // Said to be sorted: taken as it is.
            {{9, 3, 7}, true, +1, {9, 3, 7}},
            {{4}, false, -1, {4}},
            {{}, false, -1, {}},
            {{}, false, +1, {}},
        };
        // walk gathers keys from the start to the end, so each expected list is the whole list in
        // walk order.
        for (const Case &c : cases) {
            FT_FixedKeyIterator it(c.given, c.direction, c.sorted);
            EXPECT_EQ(c.expected, walk(it));
            EXPECT_TRUE(it.isEnd());
            // Moving an ended iterator leaves it ended.
            it.next();
            it.stepBackward();
            it.stepForward();
            EXPECT_TRUE(it.isEnd());
        }
    }

    TEST(FixedKeyIteratorTest, EmptyListEndsAtOnceAndDumpsZeroOfZero)
    {
        // With no keys the leaf is ended from construction.
        FT_FixedKeyIterator it(Keys{}, -1);
        EXPECT_TRUE(it.isEnd());
        std::ostringstream text;
        it.dump(text);
        std::ostringstream address;
        address << static_cast<const void *>(&it);
        EXPECT_EQ("FIXED@" + address.str() + "[0/0]", text.str());
    }

    TEST(FixedKeyIteratorTest, DumpShowsTheCursorPosition)
    {
        // After one step on {3, 7, 9} descending, the cursor is at index 1 of 3, which the dump
        // shows as 1/3.
        FT_FixedKeyIterator it(Keys{3, 7, 9}, -1);
        it.next();
        std::ostringstream text;
        it.dump(text);
        EXPECT_TRUE(text.str().ends_with("[1/3]")) << text.str();
    }

    TEST(FixedKeyIteratorTest, JoinNeverMovesBackAndEndsWhenNothingIsLeft)
    {
        struct Case
        {
            int direction;
            std::uint64_t target;
            bool found;
            std::uint64_t lands_on;
        };
        // Keys {3, 7, 9}, standing on 7.
        const Case cases[] = {
            {-1, 8, true, 7}, {-1, 7, true, 7}, {-1, 5, true, 3}, {-1, 3, true, 3}, {-1, 2, false, 0},
            {-1, 100, true, 7}, {+1, 6, true, 7}, {+1, 8, true, 9}, {+1, 9, true, 9}, {+1, 10, false, 0},
        };
        for (const Case &c : cases) {
            FT_FixedKeyIterator it(Keys{9, 3, 7}, c.direction);
            it.next();
            ASSERT_EQ(7u, it.getKey().getValue());
            EXPECT_EQ(c.found, it.join(key(c.target), c.direction)) << c.direction << " " << c.target;
            if (c.found) {
                EXPECT_EQ(c.lands_on, it.getKey().getValue()) << c.direction << " " << c.target;
            } else {
                EXPECT_TRUE(it.isEnd());
            }
        }
    }

    TEST(FixedKeyIteratorTest, JoinAgreesWithASearchOfTheWholeArray)
    {
        // Long lists with repeats, joined from every position to every key: the search
        // from the cursor must land where a search of the whole array would.
        Keys keys;
        // Keys step by 3 from 10, offset by one except every seventh. Every eleventh key is pushed
        // twice, so repeats occur. The largest key is 608, so targets up to 695 overshoot the top
        // and targets below 10 undershoot the bottom.
        for (std::uint64_t i = 0; i < 200; ++i) {
            keys.push_back(10 + 3 * i + (i % 7 == 0 ? 0 : 1));
            if (i % 11 == 0) {
                keys.push_back(keys.back());
            }
        }
        std::sort(keys.begin(), keys.end());
        for (int direction : {-1, +1}) {
            // Starting every 13 positions via skip and trying every fifth target checks join from
            // many cursor positions, not only from the start.
            for (std::size_t start = 0; start < keys.size(); start += 13) {
                for (std::uint64_t target = 0; target < 700; target += 5) {
                    FT_FixedKeyIterator it(keys, direction, true);
                    it.skip(start);
                    const std::uint64_t current = it.getKey().getValue();
                    // Model: the nearest key at or past the target, never behind the cursor.
                    std::optional<std::uint64_t> expected;
                    // Descending, the model takes the largest key at or below both the target and
                    // the current key. Ascending, it takes the smallest key at or above both.
                    if (direction < 0) {
                        auto found = std::upper_bound(keys.begin(), keys.end(), std::min(target, current));
                        if (found != keys.begin()) {
                            expected = *(found - 1);
                        }
                    } else {
                        auto found = std::lower_bound(keys.begin(), keys.end(), std::max(target, current));
                        if (found != keys.end()) {
                            expected = *found;
                        }
                    }
                    // peek is checked before join, on the same state, so both must agree with the
                    // model.
                    const std::optional<UniqueAddress> peeked = it.peek(key(target));
                    EXPECT_EQ(expected.has_value(), peeked.has_value());
                    if (expected && peeked) {
                        EXPECT_EQ(*expected, peeked->getValue());
                    }
                    ASSERT_EQ(expected.has_value(), it.join(key(target), direction));
                    if (expected) {
                        ASSERT_EQ(*expected, it.getKey().getValue()) << direction << " " << start << " " << target;
                        // A repeated key comes out in full after the join when it was
                        // not reached before.
                        if (*expected != current) {
                            const auto count = std::count(keys.begin(), keys.end(), *expected);
                            Keys rest = walk(it);
                            EXPECT_EQ(count, std::count(rest.begin(), rest.end(), *expected));
                        }
                    }
                }
            }
        }
    }

    TEST(FixedKeyIteratorTest, PeekDoesNotMove)
    {
        FT_FixedKeyIterator it(Keys{3, 7, 9}, -1);
        it.next();
        // Standing on 7 descending, peek(8) answers 7 rather than going back to 9. peek(6) answers
        // 3, and peek(2) finds nothing.
        EXPECT_EQ(7u, it.peek(key(7))->getValue());
        EXPECT_EQ(7u, it.peek(key(8))->getValue());
        EXPECT_EQ(3u, it.peek(key(6))->getValue());
        EXPECT_FALSE(it.peek(key(2)).has_value());
        EXPECT_EQ(7u, it.getKey().getValue());
        // After stop the leaf is ended, so peek finds no key.
        it.stop();
        EXPECT_FALSE(it.peek(key(8)).has_value());
    }

    TEST(FixedKeyIteratorTest, NextKeyDuplicatedLooksInTheWalkDirection)
    {
        // Each answer says whether the key after the current one, in walk order, equals it. On {2,
        // 5, 5, 9} only the first 5 reached answers true, in both directions, and an ended leaf
        // answers false.
        FT_FixedKeyIterator down(Keys{2, 5, 5, 9}, -1);
        FT_FixedKeyIterator up(Keys{2, 5, 5, 9}, +1);
        std::vector<bool> down_answers;
        std::vector<bool> up_answers;
        while (!down.isEnd()) {
            down_answers.push_back(down.isNextKeyDuplicated());
            down.next();
        }
        while (!up.isEnd()) {
            up_answers.push_back(up.isNextKeyDuplicated());
            up.next();
        }
        EXPECT_EQ((std::vector<bool>{false, true, false, false}), down_answers);
        EXPECT_EQ((std::vector<bool>{false, true, false, false}), up_answers);
        EXPECT_FALSE(down.isNextKeyDuplicated());
    }

    TEST(FixedKeyIteratorTest, ClonesRestartWithFreshIdsOverACopy)
    {
        FT_FixedKeyIterator it(Keys{9, 3, 7}, -1);
        it.next();
        // beginTyped takes a new direction, while beginBase keeps the leaf's own. Both restart
        // from the first key with fresh ids, and the original stays on 7.
        std::unique_ptr<FT_Iterator> up = it.beginTyped(+1);
        std::unique_ptr<FT_IteratorBase> own = it.beginBase();
        EXPECT_NE(it.getUID(), up->getUID());
        EXPECT_NE(it.getUID(), own->getUID());
        EXPECT_NE(up->getUID(), own->getUID());
        EXPECT_EQ((Keys{3, 7, 9}), walk(*up));
        auto *own_fixed = dynamic_cast<FT_FixedKeyIterator *>(own.get());
        ASSERT_NE(nullptr, own_fixed);
        EXPECT_EQ((Keys{9, 7, 3}), walk(*own_fixed));
        EXPECT_EQ(7u, it.getKey().getValue());
    }

    TEST(FixedKeyIteratorTest, LimitIsRefusedAndJoinBoundEnds)
    {
        FT_FixedKeyIterator it(Keys{1, 2}, -1);
        // limitBy is refused with a runtime_error and leaves the leaf where it was; joinBound
        // instead ends it.
        try {
            it.limitBy(key(1));
            FAIL() << "limitBy was accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ("Not implemented", e.what());
        }
        EXPECT_FALSE(it.isEnd());
        it.joinBound(key(1));
        EXPECT_TRUE(it.isEnd());
    }

    TEST(FixedKeyIteratorTest, LeafOperations)
    {
        FT_FixedKeyIterator it(Keys{1, 2}, -1);
        // find matches only the leaf's own id, and a leaf counts as depth 1.
        EXPECT_EQ(&it, it.find(it.getUID()));
        EXPECT_EQ(nullptr, it.find(it.getUID() + 1000));
        EXPECT_EQ(1u, it.getDepth());
        EXPECT_FALSE(it.isSimple());
        // The serial type id equals the tag written first in the serialized body below.
        EXPECT_EQ(6u, it.getSerialTypeId());
        EXPECT_EQ(typeid(UniqueAddress), it.keyTypeInfo());
        int calls = 0;
        // scanQueryTree visits the leaf alone, at the starting depth given as its second argument.
        it.scanQueryTree([&](const FT_Iterator *node, int depth) {
            EXPECT_EQ(&it, node);
            EXPECT_EQ(4, depth);
            ++calls;
        }, 4);
        EXPECT_EQ(1, calls);
        // forAll gives the predicate's own answer for the leaf, and refresh passes on the
        // callback's pair as it is.
        EXPECT_FALSE(it.forAll([](const FT_Iterator &) { return false; }));
        EXPECT_EQ(std::make_pair(true, false), it.refresh([](const FT_Iterator &) { return std::make_pair(true, false); }));
    }

    TEST(FixedKeyIteratorTest, SerializedBodyAndSignature)
    {
        // 0x0102 shows the byte order: each key is written low byte first, and keys are written
        // ascending even though the leaf walks descending.
        FT_FixedKeyIterator it(Keys{0x0102, 7}, -1);
        std::vector<std::byte> bytes;
        it.serialize(bytes);
        const std::vector<std::byte> expected = test::bytes({
            6, 0,                                  // tag
            10, 0, 0, 0, 0, 0, 0, 0,               // key type id
            0xFF,                                  // direction -1
            2, 0, 0, 0,                            // count
            7, 0, 0, 0, 0, 0, 0, 0,                // keys ascending
            0x02, 0x01, 0, 0, 0, 0, 0, 0,
        });
        EXPECT_EQ(expected, bytes);

        std::vector<std::byte> digest;
        // A leaf's signature is the SHA-256 of its serialized body, so any field written there,
        // the direction included, changes it.
        sha256Append(bytes.data(), bytes.data() + bytes.size(), digest);
        EXPECT_EQ(digest, test::signatureOf(it));
        // The direction is part of a leaf's signature.
        FT_FixedKeyIterator up(Keys{0x0102, 7}, +1);
        EXPECT_NE(digest, test::signatureOf(up));
        // The ascending direction is stored as its low byte.
        std::vector<std::byte> up_bytes;
        up.serializeFTIterator(up_bytes);
        EXPECT_EQ(std::byte{1}, up_bytes[8]);
    }

    TEST(FixedKeyIteratorTest, DistanceIsZeroOnlyForTheSameKeys)
    {
        // Only the key set decides: same keys in another order and direction give 0. A missing key
        // or a differing key gives 1, with nothing in between.
        FT_FixedKeyIterator a(Keys{1, 2, 3}, -1);
        FT_FixedKeyIterator same(Keys{3, 2, 1}, +1);
        FT_FixedKeyIterator fewer(Keys{1, 2}, -1);
        FT_FixedKeyIterator other(Keys{1, 2, 4}, -1);
        EXPECT_EQ(0.0, a.compareTo(same));
        EXPECT_EQ(1.0, a.compareTo(fewer));
        EXPECT_EQ(1.0, a.compareTo(other));
    }

}
