// Random query trees of every join over random fixed-key lists, checked against
// the same query computed with std::set / std::multiset arithmetic: walks with next,
// random joins, skips and peeks, and the ascending clone's fetchKeys.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include "support/QueryIterators.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace vln
{
    using test::key;
    using test::Keys;

    namespace
    {
        using Model = std::multiset<std::uint64_t>;

        // build casts pick(1, 5) to Kind, so the five joins must keep the values 1 to 5 after
        // LEAF.
        enum class Kind { LEAF, AND_UNIQUE, AND_REPEATING, OR, ORX, ANDNOT };

        // A query tree paired with the multiset of keys it must yield, repeats included.
        struct Built
        {
            std::unique_ptr<FT_Iterator> it;
            Model model;
        };

        std::set<std::uint64_t> distinct(const Model &model) { return {model.begin(), model.end()}; }

        // Builds random query trees from a fixed seed. It also records whether the last tree made
        // contains an ANDNOT, because the test skips its peek checks for such trees.
        class TreeMaker
        {
        public:
            explicit TreeMaker(std::uint64_t seed) : m_rng(seed) {}

            bool hasPeekless() const { return m_has_andnot; }

            // Resets the ANDNOT flag first, so the flag describes only this tree.
            Built make(int depth)
            {
                m_has_andnot = false;
                return build(depth);
            }

        private:
            std::mt19937_64 m_rng;
            bool m_has_andnot = false;

            // Inclusive on both ends: pick(0, 3) == 0 happens one time in four.
            std::uint64_t pick(std::uint64_t low, std::uint64_t high)
            {
                return std::uniform_int_distribution<std::uint64_t>(low, high)(m_rng);
            }

            Built leaf()
            {
                Keys keys;
                // One leaf in five has 0 to 2 keys, and the rest have 3 to 16 keys drawn from 1 to
                // 30.
                const std::uint64_t size = pick(0, 4) == 0 ? pick(0, 2) : pick(3, 16);
                const bool repeats = pick(0, 3) == 0;
                for (std::uint64_t i = 0; i < size; ++i) {
                    keys.push_back(pick(1, 30));
                }
                // Three leaves in four are sorted and deduplicated. The rest keep repeats in draw
                // order, and the multiset model holds every copy.
                if (!repeats) {
                    std::sort(keys.begin(), keys.end());
                    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
                }
                Model model(keys.begin(), keys.end());
                return {test::fixed(std::move(keys), -1), std::move(model)};
            }

            Built build(int depth)
            {
                // Depth 1 always makes a leaf, and deeper calls make a leaf one time in four.
                if (depth <= 1 || pick(0, 3) == 0) {
                    return leaf();
                }
                const auto kind = static_cast<Kind>(pick(1, 5));
                std::vector<Built> parts;
                // Unions may have no children at all. AND and ANDNOT get 1 to 3, so parts[0]
                // always exists for them.
                const std::uint64_t count = kind == Kind::ANDNOT ? pick(1, 3) : pick(kind == Kind::OR || kind == Kind::ORX ? 0 : 1, 3);
                for (std::uint64_t i = 0; i < count; ++i) {
                    parts.push_back(build(depth - 1));
                }
                test::Children kids;
                for (Built &part : parts) {
                    kids.push_back(std::move(part.it));
                }
                Built result;
                switch (kind) {
                case Kind::AND_UNIQUE:
                case Kind::AND_REPEATING: {
                    // A key survives only if every part has it. Its copy count is 1 plus each
                    // part's extra copies: a key held twice in one part and three times in another
                    // gives 1 + 1 + 2 = 4 copies.
                    for (std::uint64_t k : distinct(parts[0].model)) {
                        std::size_t copies = 1;
                        bool everywhere = true;
                        for (const Built &part : parts) {
                            const std::size_t c = part.model.count(k);
                            everywhere = everywhere && c > 0;
                            copies += c > 0 ? c - 1 : 0;
                        }
                        if (everywhere) {
                            for (std::size_t i = 0; i < (kind == Kind::AND_UNIQUE ? 1 : copies); ++i) {
                                result.model.insert(k);
                            }
                        }
                    }
                    if (kind == Kind::AND_UNIQUE) {
                        result.it = std::make_unique<FT_JoinANDIterator<true>>(std::move(kids), -1);
                    } else {
                        result.it = std::make_unique<FT_JoinANDIterator<false>>(std::move(kids), -1);
                    }
                    break;
                }
                case Kind::OR:
                case Kind::ORX: {
                    // A plain OR keeps every occurrence from every part. ORX then collapses the
                    // result to one copy per key.
                    for (const Built &part : parts) {
                        result.model.insert(part.model.begin(), part.model.end());
                    }
                    if (kind == Kind::ORX) {
                        const std::set<std::uint64_t> once = distinct(result.model);
                        result.model = Model(once.begin(), once.end());
                    }
                    result.it = std::make_unique<FT_JoinORXIterator>(kids, -1, kind == Kind::ORX);
                    break;
                }
                case Kind::ANDNOT: {
                    std::set<std::uint64_t> excluded;
                    for (std::size_t i = 1; i < parts.size(); ++i) {
                        excluded.insert(parts[i].model.begin(), parts[i].model.end());
                    }
                    // Keeps the first part's keys, repeats included, unless any later part holds
                    // that key.
                    for (std::uint64_t k : parts[0].model) {
                        if (!excluded.count(k)) {
                            result.model.insert(k);
                        }
                    }
                    result.it = std::make_unique<FT_ANDNOTIterator>(std::move(kids), -1);
                    m_has_andnot = true;
                    break;
                }
                case Kind::LEAF:
                    break;
                }
                return result;
            }
        };

        // Text dump of the tree, attached to every failure message in the test.
        std::string describe(const FT_Iterator &it)
        {
            std::ostringstream text;
            it.dump(text);
            return text.str();
        }
    }

    TEST(QueryModelTest, RandomTreesAgreeWithSetArithmetic)
    {
        std::mt19937_64 rng(2026);
        TreeMaker maker(17);
        int checked_keys = 0;
        // 20000 random trees of depth 1 to 4, each checked with up to 40 random operations.
        for (int round = 0; round < 20000; ++round) {
            Built tree = maker.make(static_cast<int>(rng() % 4) + 1);
            const bool can_peek = !maker.hasPeekless();
            FT_Iterator &it = *tree.it;
            // fetchAll yields ascending order, while the walk itself runs descending.
            const Keys ascending(tree.model.begin(), tree.model.end());
            const Keys descending(tree.model.rbegin(), tree.model.rend());
            SCOPED_TRACE(testing::Message() << "round " << round << ": " << describe(it));

            // The ascending clone, in random batches; the walked tree is not touched.
            EXPECT_EQ(ascending, test::fetchAll(it, rng() % 5 + 1));
            std::unique_ptr<FT_Iterator> same = it.beginTyped(-1);
            // The untouched clone is at distance 0 from the tree and signs the same.
            EXPECT_EQ(0.0, it.compareTo(*same));
            EXPECT_EQ(test::signatureOf(it), test::signatureOf(*same));
            // Joins keep their ids in clones; fixed-key leaves take fresh ones.
            EXPECT_EQ(it.typeInfo() != typeid(FT_FixedKeyIterator), it.getUID() == same->getUID());

            // Index into the descending model of the key the iterator should be on.
            std::size_t at = 0;
            for (int op = 0; op < 40; ++op) {
                ASSERT_EQ(at == descending.size(), it.isEnd()) << "op " << op;
                if (it.isEnd()) {
                    break;
                }
                const std::uint64_t current = descending[at];
                ASSERT_EQ(current, it.getKey().getValue()) << "op " << op;
                ++checked_keys;
                switch (rng() % 5) {
                case 0:
                case 1: {
                    UniqueAddress written;
                    it.next(&written);
                    EXPECT_EQ(current, written.getValue());
                    ++at;
                    break;
                }
                case 2: {
                    // Targets sit near the current key. For current 20 they run from 12 to 23, and
                    // below 9 they run from 0 to current + 3.
                    const std::uint64_t target = current + 3 >= 12 ? current + 3 - rng() % 12 : rng() % (current + 4);
                    const bool found = it.join(key(target), -1);
                    // Only a target below the current key moves the iterator. Otherwise it stays
                    // put, because a descending join never moves back up.
                    if (target < current) {
                        while (at < descending.size() && descending[at] > target) {
                            ++at;
                        }
                    }
                    EXPECT_EQ(at < descending.size(), found) << "join " << target;
                    break;
                }
                case 3: {
                    const std::uint64_t count = rng() % 4;
                    const std::size_t left = descending.size() - at;
                    // skip returns true when the count is at most the keys left, current one
                    // included, and it may then end the walk.
                    EXPECT_EQ(count <= left, it.skip(count)) << "skip " << count;
                    at = std::min(descending.size(), at + count);
                    break;
                }
                case 4: {
                    if (!can_peek) {
                        break;
                    }
                    // Targets up to 33 lie past every key, since keys are drawn from 1 to 30.
                    const std::uint64_t target = rng() % 34;
                    std::optional<std::uint64_t> expected;
                    for (std::size_t i = at; i < descending.size(); ++i) {
                        if (descending[i] <= target) {
                            expected = descending[i];
                            break;
                        }
                    }
                    // at is not changed afterwards, so the next getKey check also proves that peek
                    // leaves the iterator where it was.
                    const std::optional<UniqueAddress> peeked = it.peek(key(target));
                    ASSERT_EQ(expected.has_value(), peeked.has_value()) << "peek " << target;
                    if (expected) {
                        EXPECT_EQ(*expected, peeked->getValue()) << "peek " << target;
                    }
                    break;
                }
                }
            }
            // The clone taken at the start walks the whole query.
            EXPECT_EQ(descending, test::walk(*same));
        }
        // A floor on the keys checked, so the random operations must really have reached many
        // keys.
        EXPECT_GT(checked_keys, 50000);
    }

}
