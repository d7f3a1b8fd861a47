/*
 * Tests a span iterator that wraps an inner iterator of listed keys and accepts every key in the
 * span of any listed key. A span is the set of addresses that share one value after a right shift
 * by SHIFT. Keys are unique-address values with the address above a 14-bit instance part; at()
 * builds them, and the random test reads the address back with key >> 14. The tests check span
 * edges, join and stepping inside and between spans, and AND joins with queries. They also check
 * the refused operations, cloning, dumping and distances.
 */
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"

#include "support/QueryIterators.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vln
{
    using test::fixed;
    using test::key;
    using test::Keys;
    using test::walk;

    namespace
    {
        // With SHIFT 2, addresses 8 to 11 form span 2 and address 12 starts span 3.
        constexpr int SHIFT = 2; // spans of four addresses

        // The instance is 1 by default; the tests use instance 0 as the lowest and 0x3FFF as the
        // highest key of an address.
        std::uint64_t at(std::uint64_t address, std::uint16_t instance = 1)
        {
            return UniqueAddress(AddressType(address), instance).getValue();
        }

        std::unique_ptr<FT_SpanIterator> spanOver(Keys keys)
        {
            // The inner iterator and the span both go down.
            return std::make_unique<FT_SpanIterator>(fixed(std::move(keys)), SHIFT, -1);
        }
    }

    TEST(SpanIteratorTest, SpanEdges)
    {
        auto span = spanOver({at(11)});
        // at(8) and at(11, 0x3FFF) lie in span 2 and at(12, 0) in span 3; the span's first key is
        // address 8 instance 0, and its last is address 11 instance 0x3FFF.
        EXPECT_EQ(2u, span->spanOf(at(8)));
        EXPECT_EQ(2u, span->spanOf(at(11, 0x3FFF)));
        EXPECT_EQ(3u, span->spanOf(at(12, 0)));
        EXPECT_EQ(at(8, 0), span->firstKeyOf(2));
        EXPECT_EQ(at(11, 0x3FFF), span->lastKeyOf(2));
    }

    TEST(SpanIteratorTest, AcceptsAnyKeyOfTheSpanAndReportsIt)
    {
        for (std::uint64_t address = 8; address <= 11; ++address) {
            for (std::uint16_t instance : {1, 77, 0x3FFF}) {
                auto span = spanOver({at(11), at(30)});
                // Going down from at(30), the first next moves onto at(11), the last listed key.
                span->next(); // now on 11
                const std::uint64_t wanted = at(address, instance);
                // Each wanted key lies in span 2, which holds the listed key 11, so the join
                // reports the wanted key itself rather than 11.
                EXPECT_TRUE(span->join(key(wanted), -1));
                EXPECT_EQ(wanted, span->getKey().getValue());
                UniqueAddress written;
                // next writes the joined key before moving.
                span->next(&written);
                EXPECT_EQ(wanted, written.getValue());
                // The joined key is gone after the move, and the inner one has moved.
                EXPECT_TRUE(span->isEnd());
            }
        }
    }

    TEST(SpanIteratorTest, OutsideTheSpanItStandsOnTheNextListedKey)
    {
        auto span = spanOver({at(3), at(11), at(30)});
        // Going down, the span starts on the highest listed key.
        ASSERT_EQ(at(30), span->getKey().getValue());
        // Address 20 (span 5): the next listed key going down is 11, in span 2.
        EXPECT_TRUE(span->join(key(at(20)), -1));
        EXPECT_EQ(at(11), span->getKey().getValue());
        // Address 2 (span 0) holds the listed key 3: the wanted key is reported.
        EXPECT_TRUE(span->join(key(at(2)), -1));
        EXPECT_EQ(at(2), span->getKey().getValue());
        // Nothing below span 0.
        auto low = spanOver({at(9)});
        // Address 5 is in span 1, while the only listed key, 9, is in span 2 above it.
        EXPECT_FALSE(low->join(key(at(5)), -1));
        EXPECT_TRUE(low->isEnd());
    }

    TEST(SpanIteratorTest, StepsWalkEveryKeyOfTheSpans)
    {
        auto span = spanOver({at(3), at(9), at(10)});
        // at(8, 2) lies in span 2, which holds the listed keys 9 and 10.
        ASSERT_TRUE(span->join(key(at(8, 2)), -1));
        Keys stepped;
        for (int i = 0; i < 4; ++i) {
            span->stepBackward();
            stepped.push_back(span->getKey().getValue());
        }
        // Down to the first key of span 2; then past the other listed key of span 2
        // (9) to the next span's key, and on inside that span.
        EXPECT_EQ((Keys{at(8, 1), at(8, 0), at(3), at(3, 0)}), stepped);
        // After stop the iterator stays at its end, even when stepped.
        span->stop();
        EXPECT_TRUE(span->isEnd());
        span->stepBackward();
        EXPECT_TRUE(span->isEnd());

        auto up = std::make_unique<FT_SpanIterator>(fixed({at(3), at(9)}, +1), SHIFT, +1);
        // Going up, the join lands inside span 0, one instance below its last key.
        ASSERT_TRUE(up->join(key(at(3, 0x3FFE)), +1));
        up->stepForward();
        EXPECT_EQ(at(3, 0x3FFF), up->getKey().getValue());
        up->stepForward();
        // Past the last key of span 0, the step lands on the listed key at(9), not on the first
        // key of span 2.
        EXPECT_EQ(at(9), up->getKey().getValue());
        up->stepForward();
        EXPECT_EQ(at(9, 2), up->getKey().getValue());
    }

    TEST(SpanIteratorTest, NextWalksTheInnerKeys)
    {
        auto span = spanOver({at(3), at(11)});
        ASSERT_TRUE(span->join(key(at(9)), -1));
        UniqueAddress written;
        // next writes the joined key at(9) and moves to the inner's next listed key, at(3),
        // without walking the rest of span 2.
        span->next(&written);
        EXPECT_EQ(at(9), written.getValue());
        EXPECT_EQ(at(3), span->getKey().getValue());
        span->next(&written);
        EXPECT_EQ(at(3), written.getValue());
        EXPECT_TRUE(span->isEnd());
    }

    TEST(SpanIteratorTest, AndWithAQueryYieldsTheQueryKeysInsideTheSpans)
    {
        // Random listed spans, each named by its last key, and random queries that may
        // hold those very keys.
        std::mt19937_64 rng(5);
        auto pick = [&](std::uint64_t low, std::uint64_t high) {
            return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
        };
        auto anyKeyOf = [&](std::uint64_t span) {
            // Picks a random address inside the given span. A quarter of the time the instance is
            // 0x3FFF, the instance the listed keys use; otherwise it is any instance.
            const std::uint64_t address = span * 4 + pick(0, 3);
            return at(address, static_cast<std::uint16_t>(pick(0, 3) == 0 ? 0x3FFF : pick(0, 0x3FFF)));
        };
        for (int round = 0; round < 300; ++round) {
            std::set<std::uint64_t> spans;
            Keys inner;
            // Each of spans 0 to 9 is listed with chance one third, named by its last key: address
            // s * 4 + 3, instance 0x3FFF.
            for (std::uint64_t s = 0; s < 10; ++s) {
                if (pick(0, 2) == 0) {
                    spans.insert(s);
                    inner.push_back(at(s * 4 + 3, 0x3FFF));
                }
            }
            std::set<std::uint64_t> distinct;
            for (int i = 0; i < 25; ++i) {
                // When there are listed keys, one query key in five is copied from them. The rest
                // fall in spans 0 to 10, and span 10 is never listed. The set removes repeats and
                // sorts ascending.
                distinct.insert(pick(0, 4) == 0 && !inner.empty() ? inner[pick(0, inner.size() - 1)] : anyKeyOf(pick(0, 10)));
            }
            Keys query(distinct.begin(), distinct.end());
            Keys expected;
            // Expected keys are taken descending, keeping those whose address (key >> 14) lies in
            // a listed span.
            for (auto k = query.rbegin(); k != query.rend(); ++k) {
                if (spans.count((*k >> 14) >> SHIFT)) {
                    expected.push_back(*k);
                }
            }
            // Either child may lead.
            FT_JoinANDIterator<true> span_first(spanOver(inner), fixed(query), -1);
            EXPECT_EQ(expected, walk(span_first)) << round;
            FT_JoinANDIterator<true> query_first(fixed(query), spanOver(inner), -1);
            EXPECT_EQ(expected, walk(query_first)) << round;
        }
    }

    TEST(SpanIteratorTest, AQueryKeyEqualToAListedKeyKeepsTheRestOfItsSpan)
    {
        const Keys query = {at(11, 0x3FFF), at(10, 5), at(9, 1), at(3, 1)};
        FT_JoinANDIterator<true> both(spanOver({at(11, 0x3FFF)}), fixed(query), -1);
        // at(11, 0x3FFF) equals the listed key, and at(10, 5) and at(9, 1) share its span 2, so
        // all three remain. at(3, 1) is in span 0, which is not listed.
        EXPECT_EQ((Keys{at(11, 0x3FFF), at(10, 5), at(9, 1)}), walk(both));
    }

    TEST(SpanIteratorTest, UnsupportedOperationsSayNotImplemented)
    {
        auto span = spanOver({at(11)});
        std::vector<std::byte> out;
        const std::vector<std::pair<const char *, std::function<void()>>> calls = {
            {"getSignature", [&] { span->getSignature(out); }},
            {"getSerialTypeId", [&] { (void)span->getSerialTypeId(); }},
            {"serializeFTIterator", [&] { span->serializeFTIterator(out); }},
            {"serialize", [&] { span->serialize(out); }},
            {"peek", [&] { (void)span->peek(key(1)); }},
            {"limitBy", [&] { (void)span->limitBy(key(1)); }},
            {"joinBound", [&] { span->joinBound(key(1)); }},
            {"isNextKeyDuplicated", [&] { (void)span->isNextKeyDuplicated(); }},
            {"isSimple", [&] { (void)span->isSimple(); }},
        };
        for (const auto &[name, call] : calls) {
            try {
                call();
                // Reaching this line means the call returned normally.
                ADD_FAILURE() << name << " did not throw";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("Not implemented", e.what()) << name;
            }
        }
        // Every refused call must throw before writing into out.
        EXPECT_TRUE(out.empty()) << "a span iterator wrote bytes";
    }

    TEST(SpanIteratorTest, ClonesAreDescendingWithFreshIds)
    {
        auto span = spanOver({at(3), at(11)});
        // Even when asked for +1, the clone goes down like the original, and it gets a new UID.
        std::unique_ptr<FT_Iterator> clone = span->beginTyped(+1);
        EXPECT_NE(span->getUID(), clone->getUID());
        EXPECT_EQ((Keys{at(11), at(3)}), walk(*clone));
        // find with the span's own UID returns the span itself.
        EXPECT_EQ(span.get(), span->find(span->getUID()));
        EXPECT_EQ(1u, span->getDepth());
        std::ostringstream text;
        span->dump(text);
        EXPECT_TRUE(text.str().starts_with("SPAN[FIXED@")) << text.str();
        // The dump nests the inner FIXED@ entry inside SPAN[ ].
        EXPECT_TRUE(text.str().ends_with("[1/2]]")) << text.str();
    }

    TEST(SpanIteratorTest, DistanceComparesShiftAndInnerIterators)
    {
        auto a = spanOver({at(3), at(11)});
        auto same = spanOver({at(11), at(3)});
        auto other_keys = spanOver({at(3)});
        FT_SpanIterator other_shift(fixed({at(3), at(11)}), SHIFT + 1, -1);
        // The same listed keys in another order give 0. Fewer keys, another shift or a non-span
        // iterator each give 1.
        EXPECT_EQ(0.0, a->compareToImpl(*same));
        EXPECT_EQ(1.0, a->compareToImpl(*other_keys));
        EXPECT_EQ(1.0, a->compareToImpl(other_shift));
        EXPECT_EQ(1.0, a->compareToImpl(*fixed({at(3), at(11)})));
        // compareTo first asks whether this side is simple, which a span cannot answer;
        // a fixed-key leaf is not simple and answers by its own rule.
        EXPECT_THROW(a->compareTo(*same), std::runtime_error);
        EXPECT_EQ(1.0, fixed({1})->compareTo(*a));
    }

}
