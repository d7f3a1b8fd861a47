// The tag index: its record, string keys and their pool references, buffered
// changes that cancel and flush once with exact tag-reference counts, type tags,
// tag queries, the fixture hooks, and a model of random changes and queries
// against std containers across commits and a reopen.
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tags/Slice.hpp"

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        // Wraps a raw number as a UniqueAddress; tests use multiples of 16 or of 1 << 14 so that a
        // key divided by 16 gives back a small object number.
        UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

        // A tagged object whose counts the test reads.
        struct FakeObject : TagSubject
        {
            // Empty while the object has no record; a test sets it later to mark the moment the
            // object is stored.
            std::optional<UniqueAddress> address;
            bool dropped = false;
            bool defunct = false;
            // The value isHeldElsewhere reports; clearing it stands for nothing else holding the
            // object.
            bool held = true;
            // Raised and lowered by the index once for each key the object is under, so tests
            // compare it with the expected number of keys.
            int tag_refs = 0;
            // References that do not count for hasRefs: with default_tags at 2 and tag_refs at 3,
            // decTagRef brings tag_refs to 2 and returns true, meaning only those default
            // references remain.
            int default_tags = 0;
            // Net holds taken while tags wait for the record; each test expects it back at 0 once
            // the wait ends.
            int unsaved_holds = 0;
            std::vector<std::uint64_t> types;

            explicit FakeObject(std::optional<std::uint64_t> at = std::nullopt)
            {
                if (at) {
                    address = ua(*at);
                }
            }

            std::optional<UniqueAddress> tryGetUniqueAddress() const override { return address; }
            // Returns this, so each fake has its own identity even without an address.
            const void *identity() const override { return this; }
            bool isDropped() const override { return dropped; }
            bool isDefunct() const override { return defunct; }
            void incTagRef() override { ++tag_refs; }
            bool decTagRef() override
            {
                --tag_refs;
                return !hasRefs();
            }
            bool hasRefs() const override { return tag_refs > default_tags; }
            bool hasAnyRefs() const override { return tag_refs > 0; }
            bool isHeldElsewhere() const override { return held; }
            std::vector<std::uint64_t> getTypeTags() const override { return types; }
            void holdUnsaved() override { ++unsaved_holds; }
            void releaseUnsaved() override { --unsaved_holds; }
        };

        // Drains an index iterator into raw key values in the order it yields them; a null
        // iterator gives an empty list.
        std::vector<std::uint64_t> walk(std::unique_ptr<FT_Iterator> it)
        {
            std::vector<std::uint64_t> keys;
            while (it && !it->isEnd()) {
                UniqueAddress key;
                it->next(&key);
                keys.push_back(key.getValue());
            }
            return keys;
        }

        // Each test gets a fresh fixture p under a lock, with the class factory, the enum factory
        // and the tag index made as its dependencies and hooked to flush, commit, detach and
        // rollback.
        class TagIndexTest : public test::FixtureTest
        {
        protected:
            swine_ptr<Fixture> m_fixture;
            ClassFactory *m_classes = nullptr;
            EnumFactory *m_enums = nullptr;
            TagIndex *m_tags = nullptr;
            std::unique_ptr<FixtureLock> m_lock;

            void SetUp() override
            {
                FixtureTest::SetUp();
                m_fixture = newFixture("p");
                m_lock = std::make_unique<FixtureLock>(m_fixture);
                m_classes = m_fixture->makeDependency<ClassFactory>(m_fixture);
                m_enums = m_fixture->makeDependency<EnumFactory>(m_fixture);
                m_tags = m_fixture->makeDependency<TagIndex>(*m_fixture, *m_classes, *m_enums,
                                                             m_fixture->getLimitedStringPool(),
                                                             m_fixture->getVObjectCache(),
                                                             m_fixture->createMutationLog());
                // The handlers capture these two pointers by value rather than the test object.
                TagIndex *tags = m_tags;
                ClassFactory *classes = m_classes;
                // On every fixture flush, classes are flushed before tags.
                m_fixture->addFlushHandler([tags, classes] {
                    classes->flush();
                    tags->flush();
                });
                // A real commit commits the tag index; any other end of the transaction clears its
                // buffers.
                m_fixture->addCommitHandler([tags, classes](bool is_commit) {
                    classes->commit(is_commit);
                    if (is_commit) {
                        tags->commit();
                    } else {
                        tags->clear();
                    }
                });
                m_fixture->addDetachHandler([tags] { tags->detach(); });
                m_fixture->addRollbackHandler([tags] { tags->rollback(); });
            }

            void TearDown() override
            {
                // The lock is released before the fixture it was taken on.
                m_lock.reset();
                m_fixture.reset();
                FixtureTest::TearDown();
            }

            void commit()
            {
                // The lock is dropped around the commit and a new one is taken, so the steps after
                // the commit run locked again.
                m_lock.reset();
                m_fixture->commit();
                m_lock = std::make_unique<FixtureLock>(m_fixture);
            }

            std::shared_ptr<FakeObject> object(std::optional<std::uint64_t> at)
            {
                return std::make_shared<FakeObject>(at);
            }

            // no_result is passed through unchanged; the query test shows it giving an empty
            // result.
            std::vector<std::uint64_t> find(const std::vector<TagQuery> &components,
                                            std::optional<std::uint64_t> type = std::nullopt, bool no_result = false)
            {
                return walk(m_tags->find(components, type, no_result));
            }

            // Objects under one short key, in descending address order.
            std::vector<std::uint64_t> objectsOf(std::uint64_t key) { return find({TagQuery::shortTag(key)}); }
        };

        TEST_F(TagIndexTest, RecordHoldsBothIndexesAndReopensWithItsTags)
        {
            {
                // Checks the raw record: in a fresh index, bytes 0 and 1 and bytes 18 through 49
                // are zero, and the two stored index addresses match the live indexes and are set.
                const o_tag_index &record = *m_tags->getData();
                std::byte bytes[sizeof(o_tag_index)];
                std::memcpy(bytes, &record, sizeof(bytes));
                EXPECT_EQ(0, int(bytes[0]) | int(bytes[1]));
                for (std::size_t at = 18; at < 50; ++at) {
                    EXPECT_EQ(0, int(bytes[at])) << "offset " << at;
                }
                const std::uint64_t short_at = record.m_short_index;
                const std::uint64_t long_at = record.m_long_index;
                EXPECT_EQ(m_tags->getShortIndex().getAddress(), short_at);
                EXPECT_EQ(m_tags->getLongIndex().getAddress(), long_at);
                EXPECT_NE(0u, short_at);
                EXPECT_NE(0u, long_at);
            }
            // a and b are stored at 100 and 200; red is the key of a pool string.
            auto a = object(100);
            auto b = object(200);
            const std::uint64_t red = m_tags->addStringTag("red");
            m_tags->addTags(a, {red});
            m_tags->addTags(b, {red});
            // The long tag on a, made of a field tag and the string key, adds a second reference.
            m_tags->addLongTag(a, LongTagKey{{TagIndex::fieldTag(7, 1), red}});
            const AddressType address = m_tags->getAddress();
            const AddressType classes = m_classes->getAddress();
            const AddressType enums = m_enums->getAddress();
            // The commit applies the buffered changes: a ends under two keys and b under one.
            commit();
            EXPECT_EQ(2, a->tag_refs);
            EXPECT_EQ(1, b->tag_refs);

            // A second, read-only view of p rebuilds the factories and the index from their
            // addresses, with no mutation log, and sees the committed tags.
            auto reader = openFixture("p", AccessType::read_only);
            ClassFactory reader_classes(reader, classes);
            EnumFactory reader_enums(reader, enums);
            TagIndex reopened(*reader, address, reader_classes, reader_enums, reader->getLimitedStringPool(),
                              reader->getVObjectCache(), nullptr);
            ASSERT_EQ(std::optional<std::uint64_t>(red), reopened.findStringTag("red"));
            // Results come in descending address order, 200 before 100.
            EXPECT_EQ((std::vector<std::uint64_t>{200, 100}), walk(reopened.find({TagQuery::shortTag(red)})));
            EXPECT_EQ((std::vector<std::uint64_t>{100}),
                      walk(reopened.find({TagQuery::longTag(TagIndex::fieldTag(7, 1), red)})));
            // A string that was never added is not found in the reopened index either.
            EXPECT_FALSE(reopened.findStringTag("blue"));
        }

        TEST_F(TagIndexTest, StringKeysAndTheirPoolReferences)
        {
            // One string twice is one key; a lookup of an unknown string adds nothing.
            const std::uint64_t x = m_tags->addStringTag("x");
            EXPECT_EQ(x, m_tags->addStringTag("x"));
            EXPECT_FALSE(m_tags->findStringTag("unknown"));
            EXPECT_FALSE(m_tags->findStringTag("unknown"));
            EXPECT_EQ(std::optional<std::uint64_t>(x), m_tags->findStringTag("x"));

            // Two objects under one key and a long key holding the same string:
            // the string lives until the last key that names it is gone.
            auto a = object(100);
            auto b = object(200);
            m_tags->addTags(a, {x});
            // Asking again for x returns the same key, so b ends under the same key as a.
            m_tags->addTags(b, {m_tags->addStringTag("x")});
            m_tags->addLongTag(a, LongTagKey{{TagIndex::fieldTag(3, 0), x}});
            // a counts two keys, the short x and the long one; b counts one.
            m_tags->flush();
            EXPECT_EQ(2, a->tag_refs);
            EXPECT_EQ(1, b->tag_refs);

            m_tags->removeTags(a, {x});
            m_tags->removeTags(b, {x});
            m_tags->flush();
            EXPECT_TRUE(objectsOf(x).empty());
            EXPECT_TRUE(m_tags->findStringTag("x")) << "the long key still names the string";

            // A string created for a tag that is cancelled before the flush, and one
            // whose object is dropped, are given back.
            const std::uint64_t tmp = m_tags->addStringTag("tmp");
            m_tags->addTags(a, {tmp});
            m_tags->removeTags(a, {tmp});
            auto gone = object(300);
            // Dropped before its tag is applied: it gains no reference, and the string gone is
            // freed.
            gone->dropped = true;
            m_tags->addTags(gone, {m_tags->addStringTag("gone")});
            m_tags->addTags(b, {m_tags->addStringTag("kept")});
            // This one flush settles the cancelled tag, the dropped object and the kept tag
            // together.
            m_tags->flush();
            EXPECT_FALSE(m_tags->findStringTag("tmp"));
            EXPECT_FALSE(m_tags->findStringTag("gone"));
            ASSERT_TRUE(m_tags->findStringTag("kept"));
            EXPECT_EQ(0, gone->tag_refs);

            // Only a cancelled change pending: the string still goes back.
            const std::uint64_t toggled = m_tags->addStringTag("toggled");
            m_tags->addTags(b, {toggled});
            m_tags->removeTags(b, {toggled});
            m_tags->flush();
            EXPECT_FALSE(m_tags->findStringTag("toggled"));

            // An existing string gains one pool reference per key naming it: freeing
            // the last object's tag frees "kept".
            const std::uint64_t kept = *m_tags->findStringTag("kept");
            m_tags->removeTags(b, {kept});
            m_tags->flush();
            EXPECT_FALSE(m_tags->findStringTag("kept"));
        }

        TEST_F(TagIndexTest, BufferedChangesCancelAndFlushOnce)
        {
            struct Case
            {
                const char *name;
                // Applied to object 100 before one flush: +k adds key k, -k removes it.
                std::vector<int> ops;
                int tag_refs;
                std::set<std::uint64_t> keys;
            };
            const std::vector<Case> cases = {
                {"add then remove", {+1, -1}, 0, {}},
                {"remove then add of an absent tag", {-1, +1}, 1, {1}},
                {"same tag twice", {+1, +1}, 1, {1}},
                {"distinct tags", {+1, +2, +3}, 3, {1, 2, 3}},
                {"toggle twice", {+1, -1, +1}, 1, {1}},
                {"nothing", {}, 0, {}},
            };
            std::uint64_t next_object = 100;
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                auto target = object(next_object);
                // Each case has its own object and keys: object 100 uses keys 100001 to 100003,
                // object 200 uses 200001 to 200003, and so on.
                const std::uint64_t base = next_object * 1000;
                next_object += 100;
                const std::uint64_t before = m_tags->getChangeCount();
                for (int op : c.ops) {
                    const std::uint64_t key = base + std::uint64_t(std::abs(op));
                    if (op > 0) {
                        m_tags->addTags(target, {key});
                    } else {
                        m_tags->removeTags(target, {key});
                    }
                }
                // One flush applies only the net result of each object and key pair.
                m_tags->flush();
                EXPECT_EQ(c.tag_refs, target->tag_refs);
                for (std::uint64_t k = 1; k <= 3; ++k) {
                    const bool expected = c.keys.count(k) != 0;
                    EXPECT_EQ(expected, !objectsOf(base + k).empty()) << "key " << k;
                }
                // The change count stays put exactly when the case leaves no key, as for add then
                // remove or nothing; remove then add of an absent tag leaves key 1, so the count
                // moves.
                EXPECT_EQ(c.keys.empty(), before == m_tags->getChangeCount());
                // A second flush has nothing to do.
                const std::uint64_t after = m_tags->getChangeCount();
                m_tags->flush();
                EXPECT_EQ(after, m_tags->getChangeCount());
                EXPECT_EQ(c.tag_refs, target->tag_refs);

                // Removing every tag brings the count back to 0.
                for (std::uint64_t k : c.keys) {
                    m_tags->removeTags(target, {base + k});
                }
                m_tags->flush();
                EXPECT_EQ(0, target->tag_refs);
            }

            // Of the changes of one pair before a flush the last one wins, also on
            // an object that already carries the tag.
            auto carried = object(5000);
            m_tags->addTags(carried, {91});
            m_tags->flush();
            m_tags->removeTags(carried, {91});
            m_tags->addTags(carried, {91});
            m_tags->flush();
            EXPECT_EQ((std::vector<std::uint64_t>{5000}), objectsOf(91));
            EXPECT_EQ(1, carried->tag_refs);
            m_tags->addTags(carried, {91});
            m_tags->removeTags(carried, {91});
            m_tags->flush();
            EXPECT_TRUE(objectsOf(91).empty());
            EXPECT_EQ(0, carried->tag_refs);
        }

        TEST_F(TagIndexTest, ObjectsWithoutRecordDroppedOrDefunct)
        {
            // Tagged before it has an address: the tags land on its final address,
            // and it is held until that flush.
            auto fresh = object(std::nullopt);
            m_tags->addTags(fresh, {7});
            m_tags->addLongTag(fresh, LongTagKey{{1, 2}});
            m_tags->addTags(fresh, {8});
            // Three changes before the address take a single hold: 1, not 3.
            EXPECT_EQ(1, fresh->unsaved_holds);
            // Setting the address before the flush stands for the object being stored.
            fresh->address = ua(500);
            m_tags->flush();
            EXPECT_EQ(0, fresh->unsaved_holds);
            EXPECT_EQ(2 + 1, fresh->tag_refs);
            EXPECT_EQ((std::vector<std::uint64_t>{500}), objectsOf(7));
            EXPECT_EQ((std::vector<std::uint64_t>{500}), find({TagQuery::longTag(1, 2)}));

            // Not stored yet and still held: its tags wait for its record, and it
            // stays held. Nothing else holds it any more, defunct (its init
            // failed) or dropped: nothing reaches the index.
            auto waiting = object(std::nullopt);
            // never is unheld from the start, defunct gets an address but has failed, and dropped
            // has an address but is dropped; none of their tags reach the index.
            auto never = object(std::nullopt);
            never->held = false;
            auto defunct = object(std::nullopt);
            auto dropped = object(600);
            m_tags->addTags(waiting, {9});
            m_tags->addTags(never, {9});
            m_tags->addTags(defunct, {9});
            defunct->address = ua(700);
            defunct->defunct = true;
            m_tags->addTags(dropped, {9});
            dropped->dropped = true;
            m_tags->flush();
            EXPECT_TRUE(objectsOf(9).empty());
            EXPECT_EQ(0, never->tag_refs + defunct->tag_refs + dropped->tag_refs);
            EXPECT_EQ(0, never->unsaved_holds + defunct->unsaved_holds);
            // waiting is still held and has no address, so its tag stays buffered along with its
            // hold.
            EXPECT_EQ(1, waiting->unsaved_holds);
            waiting->address = ua(800);
            m_tags->flush();
            EXPECT_EQ((std::vector<std::uint64_t>{800}), objectsOf(9));
            EXPECT_EQ(0, waiting->unsaved_holds);
            EXPECT_EQ(1, waiting->tag_refs);
            // The flush discarded dropped's change, so nothing is pending at 600; a new change
            // makes it pending, which the fixture-level check also sees while telling 600 from
            // 601.
            EXPECT_FALSE(m_tags->hasPendingOps(ua(600)));
            m_tags->addTags(dropped, {10});
            EXPECT_TRUE(TagIndex::hasPendingOps(m_fixture, ua(600)));
            EXPECT_FALSE(TagIndex::hasPendingOps(m_fixture, ua(601)));
            m_tags->flush();
            EXPECT_FALSE(TagIndex::hasPendingOps(m_fixture, ua(600)));
        }

        // An object tagged before it has its record, with flushes and its record
        // arriving anywhere among the changes, for each kind of pair (user short
        // tag, long tag, type tag): the tags wait for the record, the last change
        // of a pair wins, and only an object that failed or that nothing holds
        // loses them.
        TEST_F(TagIndexTest, ChangesAcrossTheMomentAnObjectGetsItsRecord)
        {
            struct Case
            {
                const char *name;
                // "+" adds, "-" removes, "F" flushes, "R" gives the record,
                // "D" marks it defunct, "U" lets go of it (nothing holds it).
                const char *steps;
                // Whether the object ends under the key with exactly one reference.
                bool tagged;
            };
            const std::vector<Case> cases = {
                {"added, flushed, then stored", "+FRF", true},
                {"added, flushed twice, then stored", "+FFRF", true},
                {"added before and after a flush", "+F+RF", true},
                {"removed before, added after the record", "-R+F", true},
                {"removed, flushed, added after the record", "-FR+F", true},
                {"added before, removed after the record", "+R-F", false},
                {"added, flushed, removed after the record", "+FR-F", false},
                {"toggled across the record", "+R-+F", true},
                {"added, then its init failed", "+FDF", false},
                {"added, then let go before its record", "+FUF", false},
                {"added, given up, then stored", "+FUFRF", false},
            };
            enum Kind
            {
                SHORT,
                LONG,
                TYPE
            };
            std::uint64_t next = 1000;
            for (const Kind kind : {SHORT, LONG, TYPE}) {
                for (const Case &c : cases) {
                    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(int(kind)));
                    const std::string steps = c.steps;
                    // For "-R+F", '-' at 0 comes before 'R' at 1, so the type case is skipped;
                    // where there is no '-', find returns npos, which is never less, so nothing is
                    // skipped.
                    if (kind == TYPE && steps.find('-') < steps.find('R')) {
                        // Type tags are only removed from stored objects.
                        continue;
                    }
                    auto o = object(std::nullopt);
                    // Each case gets its own address and key: the first has at = 1000 << 14 and
                    // key = 1001 * 10 = 10010, since next is bumped in between.
                    const std::uint64_t at = (next++) << 14;
                    const std::uint64_t key = next * 10;
                    for (const char *step = c.steps; *step; ++step) {
                        switch (*step) {
                        case '+':
                        case '-':
                            if (kind == SHORT) {
                                *step == '+' ? m_tags->addTags(o, {key}) : m_tags->removeTags(o, {key});
                            } else if (kind == LONG) {
                                *step == '+' ? m_tags->addLongTag(o, LongTagKey{{key, 1}})
                                             : m_tags->removeLongTag(o, LongTagKey{{key, 1}});
                            } else if (*step == '+') {
                                // Type tags are added through addTag; their removal goes by
                                // address, which only exists after R.
                                m_tags->addTag(o, key, true);
                            } else {
                                m_tags->removeTag(*o->address, key);
                            }
                            break;
                        case 'F':
                            m_tags->flush();
                            break;
                        case 'R':
                            o->address = ua(at);
                            break;
                        case 'D':
                            o->defunct = true;
                            break;
                        case 'U':
                            o->held = false;
                            break;
                        }
                    }
                    // Long tags are found by their pair; the other kinds are found by the key as a
                    // short tag.
                    const auto found = kind == LONG ? find({TagQuery::longTag(key, 1)}) : objectsOf(key);
                    EXPECT_EQ(c.tagged ? std::vector<std::uint64_t>{at} : std::vector<std::uint64_t>{}, found);
                    EXPECT_EQ(c.tagged ? 1 : 0, o->tag_refs);
                    // Whatever the path, no hold is left once the object is stored or given up.
                    EXPECT_EQ(0, o->unsaved_holds);
                }
            }
        }

        // Strings named by tags that wait for their object's record: kept alive
        // while they wait (another object may drop the string's last key
        // meanwhile), given back when the wait ends without them.
        TEST_F(TagIndexTest, StringsOfWaitingTagsStayInThePool)
        {
            auto a = object(100);
            auto fresh = object(std::nullopt);
            m_tags->addTags(a, {m_tags->addStringTag("shared")});
            m_tags->flush();
            // fresh has no address, so both tags wait, and addStringTag("shared") returns the
            // existing key.
            m_tags->addTags(fresh, {m_tags->addStringTag("shared"), m_tags->addStringTag("own")});
            m_tags->flush();
            // a drops the last key of "shared" while fresh waits.
            m_tags->removeTags(a, {*m_tags->findStringTag("shared")});
            m_tags->flush();
            ASSERT_TRUE(m_tags->findStringTag("shared"));
            ASSERT_TRUE(m_tags->findStringTag("own"));
            // Storing fresh applies both waiting tags.
            fresh->address = ua(200);
            m_tags->flush();
            EXPECT_EQ((std::vector<std::uint64_t>{200}), objectsOf(*m_tags->findStringTag("shared")));
            EXPECT_EQ((std::vector<std::uint64_t>{200}), objectsOf(*m_tags->findStringTag("own")));
            // Exactly one reference each: removing the tags frees both strings.
            m_tags->removeTags(fresh, {*m_tags->findStringTag("shared"), *m_tags->findStringTag("own")});
            m_tags->flush();
            EXPECT_FALSE(m_tags->findStringTag("shared"));
            EXPECT_FALSE(m_tags->findStringTag("own"));

            // A waiting tag given up gives its string back.
            auto doomed = object(std::nullopt);
            m_tags->addTags(doomed, {m_tags->addStringTag("doomed")});
            m_tags->flush();
            ASSERT_TRUE(m_tags->findStringTag("doomed"));
            // Once nothing holds doomed, the next flush drops its waiting tag and frees the
            // string.
            doomed->held = false;
            m_tags->flush();
            EXPECT_FALSE(m_tags->findStringTag("doomed"));
            EXPECT_EQ(0, doomed->unsaved_holds);
        }

        TEST_F(TagIndexTest, TypeTagsFollowTheObjectsUse)
        {
            // Held objects get their type tags; an unheld new object with no
            // reference gets none.
            auto held = object(100);
            // The type tags are added first and only then counted as defaults, so after the flush
            // held has tag_refs 2 and hasRefs is false.
            held->types = {11, 12};
            auto loose = object(200);
            loose->types = {11, 12};
            // loose has the same types but is not held.
            loose->held = false;
            for (auto &o : {held, loose}) {
                for (std::uint64_t t : o->types) {
                    m_tags->addTag(o, t, true);
                }
                o->default_tags = 2;
            }
            m_tags->flush();
            EXPECT_EQ((std::vector<std::uint64_t>{100}), objectsOf(11));
            EXPECT_EQ((std::vector<std::uint64_t>{100}), walk(m_tags->findByType(12)));
            EXPECT_EQ(2, held->tag_refs);
            EXPECT_EQ(0, loose->tag_refs);

            // Its last user tag removed while nothing else holds it: the type tags go too.
            m_tags->addTags(held, {5});
            m_tags->flush();
            EXPECT_EQ(3, held->tag_refs);
            held->held = false;
            m_tags->removeTags(held, {5});
            m_tags->flush();
            EXPECT_TRUE(objectsOf(11).empty());
            EXPECT_TRUE(objectsOf(12).empty());

            // The deletion of a stored object removes its type tags through the
            // fixture's index (the default seam of the module services).
            auto other = object(300);
            m_tags->addTag(other, 11, true);
            m_tags->flush();
            ASSERT_EQ((std::vector<std::uint64_t>{300}), objectsOf(11));
            // The module services must offer removeTypeTag; calling it for key 11 on address 300
            // buffers a removal that the flush applies.
            ASSERT_TRUE(python::moduleServices().removeTypeTag);
            python::moduleServices().removeTypeTag(*m_fixture, 11, 300);
            m_tags->flush();
            EXPECT_TRUE(objectsOf(11).empty());
        }

        TEST_F(TagIndexTest, QueriesCombineTagsTypesAndNegations)
        {
            // Objects 1..6: tag a on 1-4, b on 3-6, c on 2 and 5, type 90 on odd ones.
            const std::uint64_t a = 1001, b = 1002, c = 1003, type = 90;
            std::map<std::uint64_t, std::shared_ptr<FakeObject>> objects;
            for (std::uint64_t n = 1; n <= 6; ++n) {
                // Object n is at n * 16, so results list 96 down to 16 for objects 6 to 1.
                auto o = object(n * 16);
                objects[n] = o;
                std::vector<std::uint64_t> tags;
                if (n <= 4) {
                    tags.push_back(a);
                }
                if (n >= 3) {
                    tags.push_back(b);
                }
                if (n == 2 || n == 5) {
                    tags.push_back(c);
                }
                m_tags->addTags(o, tags);
                if (n % 2 == 1) {
                    m_tags->addTag(o, type, true);
                }
            }
            const auto S = [](std::uint64_t k) { return TagQuery::shortTag(k); };
            using V = std::vector<std::uint64_t>;
            struct Case
            {
                const char *name;
                std::vector<TagQuery> query;
                std::optional<std::uint64_t> type;
                V expected;
            };
            // Worked cases: NOT is b (3 to 6) without c (5), giving 96, 64, 48; the type filter
            // keeps b's odd objects 5 and 3, giving 80, 48; nested is a and c, object 2 (32), plus
            // the type key 90 used as a short tag, which adds objects 1, 3 and 5.
            const std::vector<Case> cases = {
                {"one tag", {S(a)}, {}, {64, 48, 32, 16}},
                {"AND", {S(a), S(b)}, {}, {64, 48}},
                {"OR list", {TagQuery::anyOf({S(a), S(c)})}, {}, {80, 64, 48, 32, 16}},
                {"AND tuple", {TagQuery::allOf({S(b), S(c)})}, {}, {80}},
                {"type filter", {S(b)}, type, {80, 48}},
                {"type alone", {}, type, {80, 48, 16}},
                {"NOT", {S(b), TagQuery::noneOf({S(c)})}, {}, {96, 64, 48}},
                {"NOT of two", {S(b), TagQuery::noneOf({S(c), S(a)})}, {}, {96}},
                {"NOT before the positive part", {TagQuery::noneOf({S(a)}), S(b)}, {}, {96, 80}},
                {"NOT of nothing known", {S(a), TagQuery::noneOf({S(4242)})}, {}, {64, 48, 32, 16}},
                {"object itself", {S(a), TagQuery::object(ua(32))}, {}, {32}},
                {"object without the tag", {S(c), TagQuery::object(ua(16))}, {}, {}},
                {"unknown tag empties", {S(a), TagQuery::nothing()}, {}, {}},
                {"unknown in a list is skipped", {TagQuery::anyOf({TagQuery::nothing(), S(c)})}, {}, {80, 32}},
                {"unknown in a tuple empties", {TagQuery::allOf({TagQuery::nothing(), S(c)})}, {}, {}},
                {"empty list", {TagQuery::anyOf({})}, {}, {}},
                {"empty tuple", {TagQuery::allOf({})}, {}, {}},
                {"missing tag beside a negation", {TagQuery::noneOf({S(a)}), S(7777)}, {}, {}},
                {"nested", {TagQuery::anyOf({TagQuery::allOf({S(a), S(c)}), S(type)})}, {}, {80, 48, 32, 16}},
                {"query result", {S(b), TagQuery::iterator([] {
                                      // The fixed iterator yields 96, 16 and 48; intersected with
                                      // b (objects 3 to 6), this leaves 96 and 48.
                                      return std::make_unique<FT_FixedKeyIterator>(std::vector<std::uint64_t>{96, 16, 48},
                                                                                   -1);
                                  })},
                 {},
                 {96, 48}},
                {"no argument and no type", {}, {}, {}},
            };
            for (const Case &cs : cases) {
                SCOPED_TRACE(cs.name);
                EXPECT_EQ(cs.expected, find(cs.query, cs.type));
            }
            // With no_result set, the same query yields nothing.
            EXPECT_TRUE(find({S(a)}, type, true).empty());

            // A component after one that matches nothing is not looked at.
            bool begun = false;
            EXPECT_TRUE(find({S(5555), TagQuery::iterator([&begun] {
                                  begun = true;
                                  return std::unique_ptr<FT_Iterator>();
                              })})
                            .empty());
            EXPECT_FALSE(begun);

            // A negation needs at least one positive component beside it.
            EXPECT_EQ("Negated query components are not supported without positive components\n",
                      messageOf<InputException>([&] { find({TagQuery::noneOf({S(a)})}); }));
            // Negations nested inside an anyOf, an allOf or another negation are refused.
            for (const TagQuery &nested : {TagQuery::anyOf({S(a), TagQuery::noneOf({S(b)})}),
                                           TagQuery::allOf({S(a), TagQuery::noneOf({S(b)})}),
                                           TagQuery::noneOf({TagQuery::noneOf({S(b)})})}) {
                EXPECT_EQ("not implemented\n", messageOf<InputException>([&] { find({S(a), nested}); }));
            }
            // NegFactory refuses to release a negative index.
            std::vector<std::unique_ptr<FT_Iterator>> negations;
            NegFactory negated(negations);
            EXPECT_EQ("Invalid operation\n", messageOf<InternalException>([&] { negated.release(-1); }));

            // A tag added in this transaction is found: the query flushes first.
            m_tags->addTags(objects[6], {c});
            // Object 6 now joins 5 and 2 under c without an explicit flush.
            EXPECT_EQ((V{96, 80, 32}), find({S(c)}));
        }

        TEST_F(TagIndexTest, RollbackAndClearDiscardPendingChanges)
        {
            auto a = object(100);
            auto fresh = object(std::nullopt);
            m_tags->addTags(a, {m_tags->addStringTag("kept")});
            m_tags->flush();
            // The change count after the first flush is the value rollback must leave in place.
            const std::uint64_t before = m_tags->getChangeCount();

            // Pending after these lines: new-one and kept added to a, kept removed again, and
            // new-two on fresh, which takes a hold.
            m_tags->addTags(a, {m_tags->addStringTag("new-one"), *m_tags->findStringTag("kept")});
            m_tags->removeTags(a, {*m_tags->findStringTag("kept")});
            m_tags->addTags(fresh, {m_tags->addStringTag("new-two")});
            EXPECT_TRUE(m_tags->hasPendingOps(ua(100)));
            EXPECT_EQ(1, fresh->unsaved_holds);
            // rollback drops every pending change, gives back fresh's hold and frees the strings
            // made for the discarded tags.
            m_tags->rollback();
            EXPECT_FALSE(m_tags->hasPendingOps(ua(100)));
            EXPECT_EQ(0, fresh->unsaved_holds);
            EXPECT_FALSE(m_tags->findStringTag("new-one"));
            EXPECT_FALSE(m_tags->findStringTag("new-two"));
            // Storing fresh after the rollback brings nothing in: the count is unchanged, a still
            // has only kept, and fresh has no reference.
            fresh->address = ua(200);
            m_tags->flush();
            EXPECT_EQ(before, m_tags->getChangeCount());
            EXPECT_EQ(1, a->tag_refs);
            EXPECT_EQ(0, fresh->tag_refs);
            EXPECT_EQ((std::vector<std::uint64_t>{100}), objectsOf(*m_tags->findStringTag("kept")));

            // clear (closing) drops the buffers; nothing is applied afterwards.
            m_tags->addTags(a, {77});
            m_tags->clear();
            m_tags->flush();
            EXPECT_TRUE(objectsOf(77).empty());
            // a keeps the single reference from kept.
            EXPECT_EQ(1, a->tag_refs);
        }

        // Random tag changes on objects (some only getting their address later),
        // flushes, queries and commits against a std model, then a reopen.
        TEST_F(TagIndexTest, ModelOfRandomChangesAndQueries)
        {
            std::mt19937_64 rng(20261215);
            constexpr int OBJECTS = 40;
            constexpr int TAGS = 12;
            std::vector<std::shared_ptr<FakeObject>> objects;
            // The model keys strings by their text: a string freed with its last
            // key may come back at another pool address.
            const auto name = [](std::uint64_t i) { return "tag-" + std::to_string(i); };
            // Two field tags serve as type keys and are added as type tags to alternate objects.
            const std::vector<std::uint64_t> types = {TagIndex::fieldTag(1, 0), TagIndex::fieldTag(2, 0)};
            // Tag i < TAGS is the string name(i); the type keys stand for themselves.
            std::map<std::uint64_t, std::set<std::uint64_t>> model; // tag -> objects
            for (int i = 0; i < OBJECTS; ++i) {
                // Every object has its address from the start, at (i + 1) << 14.
                auto o = object(std::uint64_t(i + 1) << 14);
                objects.push_back(o);
                // Every object of an odd index is of type 1, the others of type 2.
                m_tags->addTag(o, types[i % 2], true);
                // The model puts each object under its type key from the start.
                model[types[i % 2]].insert(o->address->getValue());
            }
            // staged follows every change at once; model is copied from it only when the index is
            // known to have applied the changes.
            std::map<std::uint64_t, std::set<std::uint64_t>> staged = model;

            // Runs 30 random queries of the form (t1 or t2) and not t3, with a type filter one
            // time in three, and compares each with the same filter applied to the model.
            const auto check = [&](TagIndex &index) {
                for (int q = 0; q < 30; ++q) {
                    const std::uint64_t t1 = rng() % TAGS;
                    const std::uint64_t t2 = rng() % TAGS;
                    const std::uint64_t t3 = rng() % TAGS;
                    // Tags are looked up by their text on the index being checked, since a freed
                    // string may come back under a different key.
                    const auto S = [&](std::uint64_t t) { return TagQuery::shortTag(index.findStringTag(name(t))); };
                    const std::optional<std::uint64_t> type =
                        rng() % 3 == 0 ? std::optional<std::uint64_t>(types[rng() % 2]) : std::nullopt;
                    std::set<std::uint64_t> expected;
                    for (auto &o : objects) {
                        const std::uint64_t at = o->address->getValue();
                        const auto has = [&](std::uint64_t k) { return model[k].count(at) != 0; };
                        if ((has(t1) || has(t2)) && !has(t3) && (!type || has(*type))) {
                            expected.insert(at);
                        }
                    }
                    // The expected keys are reversed to match the descending order the index
                    // yields.
                    std::vector<std::uint64_t> want(expected.rbegin(), expected.rend());
                    auto got = walk(index.find({TagQuery::anyOf({S(t1), S(t2)}), TagQuery::noneOf({S(t3)})}, type));
                    ASSERT_EQ(want, got) << "query " << q;
                }
            };

            for (int round = 0; round < 40; ++round) {
                for (int step = 0; step < 50; ++step) {
                    // Each round makes 50 random adds or removes; removing a tag whose string is
                    // not in the pool does nothing to the index.
                    auto &o = objects[rng() % OBJECTS];
                    const std::uint64_t at = o->address->getValue();
                    const std::uint64_t tag = rng() % TAGS;
                    if (rng() % 2) {
                        m_tags->addTags(o, {m_tags->addStringTag(name(tag))});
                        staged[tag].insert(at);
                    } else {
                        if (const auto key = m_tags->findStringTag(name(tag))) {
                            m_tags->removeTags(o, {*key});
                        }
                        staged[tag].erase(at);
                    }
                }
                // Then comes a flush, a commit, or, half the time, a query, which flushes first;
                // each one brings model level with staged.
                const int what = int(rng() % 4);
                if (what == 0) {
                    m_tags->flush();
                    model = staged;
                } else if (what == 1) {
                    commit();
                    model = staged;
                } else {
                    // A query flushes first.
                    model = staged;
                    check(*m_tags);
                }
                // Every object's count is the number of keys it is under.
                for (auto &o : objects) {
                    // Objects with changes still pending are skipped, since their counts may not
                    // be settled yet.
                    if (m_tags->hasPendingOps(*o->address)) {
                        continue;
                    }
                    int count = 0;
                    for (auto &[key, members] : model) {
                        count += int(members.count(o->address->getValue()));
                    }
                    ASSERT_EQ(count, o->tag_refs) << "round " << round;
                }
            }
            commit();
            model = staged;
            check(*m_tags);
            // Strings that no key names any more went back to the pool.
            for (std::uint64_t i = 0; i < TAGS; ++i) {
                // A string is still in the pool exactly when some object carries its tag.
                EXPECT_EQ(!model[i].empty(), bool(m_tags->findStringTag(name(i)))) << name(i);
            }

            const AddressType address = m_tags->getAddress();
            // The reopened read-only index must answer the same random queries from the committed
            // data alone.
            auto reader = openFixture("p", AccessType::read_only);
            ClassFactory reader_classes(reader, m_classes->getAddress());
            EnumFactory reader_enums(reader, m_enums->getAddress());
            TagIndex reopened(*reader, address, reader_classes, reader_enums, reader->getLimitedStringPool(),
                              reader->getVObjectCache(), nullptr);
            check(reopened);
        }

        TEST_F(TagIndexTest, SlicesOfAQuery)
        {
            // Ten objects at n * 16 under key 5, left unflushed, yet the cursors see all ten.
            for (std::uint64_t n = 1; n <= 10; ++n) {
                m_tags->addTags(object(n * 16), {5});
            }
            const std::uint64_t END = SliceDef::NO_END;
            struct Case
            {
                SliceDef slice;
                std::vector<std::uint64_t> expected; // object numbers, descending
            };
            // Slices index the descending result, with object 10 at position 0: {2, 5, 1} takes
            // positions 2 to 4, objects 8, 7, 6; {0, END, 3} takes positions 0, 3, 6, 9, objects
            // 10, 7, 4, 1; a stop at or before the start, or a start past the end, gives nothing.
            const std::vector<Case> cases = {
                {{0, END, 1}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
                {{3, END, 1}, {7, 6, 5, 4, 3, 2, 1}},
                {{0, 4, 1}, {10, 9, 8, 7}},
                {{2, 5, 1}, {8, 7, 6}},
                {{0, END, 3}, {10, 7, 4, 1}},
                {{1, 8, 2}, {9, 7, 5, 3}},
                {{4, 4, 1}, {}},
                {{6, 2, 1}, {}},
                {{20, END, 1}, {}},
                {{9, END, 5}, {1}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.slice.m_start << ":" << c.slice.m_stop << ":" << c.slice.m_step);
                TagQueryCursor cursor(*m_tags, {TagQuery::shortTag(5)}, std::nullopt, c.slice);
                std::vector<std::uint64_t> got;
                UniqueAddress key;
                while (cursor.next(key)) {
                    // Keys are divided by 16 to get back object numbers.
                    got.push_back(key.getValue() / 16);
                }
                EXPECT_EQ(c.expected, got);
                // A cursor that has run out keeps returning false.
                EXPECT_FALSE(cursor.next(key));
            }
            // An empty query gives an empty walk.
            TagQueryCursor empty(*m_tags, {TagQuery::shortTag(6)});
            UniqueAddress key;
            EXPECT_FALSE(empty.next(key));
            // skip on an empty result reports 0 keys skipped.
            EXPECT_EQ(0u, empty.skip(3));

            TagQueryCursor skipping(*m_tags, {TagQuery::shortTag(5)});
            // skip returns how many keys it passed: skip(4) passes objects 10 to 7, so next gives
            // 6, and skip(100) then passes only the five that are left.
            EXPECT_EQ(4u, skipping.skip(4));
            ASSERT_TRUE(skipping.next(key));
            EXPECT_EQ(6u * 16, key.getValue());
            EXPECT_EQ(5u, skipping.skip(100));

            const SliceDef plain;
            const SliceDef sliced{1, 5, 1};
            // A default slice combines as neutral on either side; combining two real slices
            // throws.
            EXPECT_EQ(sliced, plain.combineWith(sliced));
            EXPECT_EQ(sliced, sliced.combineWith(plain));
            EXPECT_EQ("Cannot slice an already sliced iterable (Operation not supported)\n",
                      messageOf<InputException>([&] { sliced.combineWith(SliceDef{0, 2, 1}); }));
        }

        // A walk that a flush (another query, a commit) overtakes begins its query
        // again and goes on below the key it stood on: no key twice, none of the
        // keys it had not reached lost, its slice position kept.
        TEST_F(TagIndexTest, CursorOvertakenByAFlushGoesOnBelowItsKey)
        {
            std::map<std::uint64_t, std::shared_ptr<FakeObject>> objects;
            // Returns the single fake for object n, creating it at n * 16 on first use, so later
            // changes reach the same object.
            const auto tagged = [&](std::uint64_t n) {
                auto &o = objects[n];
                if (!o) {
                    o = object(n * 16);
                }
                return o;
            };
            // Enough objects that the posting list is a stored tree, not a small one.
            for (std::uint64_t n = 1; n <= 400; n += 2) {
                m_tags->addTags(tagged(n), {5});
            }
            TagQueryCursor cursor(*m_tags, {TagQuery::shortTag(5)}, std::nullopt, SliceDef{0, SliceDef::NO_END, 1});
            std::vector<std::uint64_t> got;
            UniqueAddress key;
            // The first 50 keys are objects 399 down to 301, so last is 301.
            for (int i = 0; i < 50 && cursor.next(key); ++i) {
                got.push_back(key.getValue() / 16);
            }
            ASSERT_EQ(50u, got.size());
            const std::uint64_t last = got.back();
            // Above the walk: not seen. Below it: seen when added, gone when removed.
            m_tags->addTags(tagged(last + 1), {5});
            m_tags->addTags(tagged(last - 1), {5});
            m_tags->removeTags(tagged(last - 2), {5});
            for (std::uint64_t n = 2; n <= 100; n += 2) {
                m_tags->addTags(tagged(n), {5});
            }
            const std::uint64_t before = m_tags->getChangeCount();
            // A separate query flushes the buffered changes, and the changed count proves the
            // index moved under the cursor.
            EXPECT_FALSE(walk(m_tags->find({TagQuery::shortTag(5)})).empty());
            ASSERT_NE(before, m_tags->getChangeCount());
            while (cursor.next(key)) {
                got.push_back(key.getValue() / 16);
            }
            std::vector<std::uint64_t> expected;
            // Expected: 399 to 301 in steps of two, then 300 down to 1 without 299 and without the
            // untagged evens above 100.
            for (std::uint64_t n = 399; n >= last; n -= 2) {
                expected.push_back(n);
            }
            for (std::uint64_t n = last - 1; n >= 1; --n) {
                if (n == last - 2 || (n % 2 == 0 && n > 100 && n != last - 1)) {
                    continue;
                }
                expected.push_back(n);
            }
            EXPECT_EQ(expected, got);
            // getPosition counts every key handed out, 50 before the flush and the rest after it.
            EXPECT_EQ(got.size(), cursor.getPosition());
        
            // With a step: the keys stepped over before the flush are not taken after it.
            TagQueryCursor stepped(*m_tags, {TagQuery::shortTag(7)}, std::nullopt, SliceDef{0, SliceDef::NO_END, 3});
            for (std::uint64_t n = 1; n <= 9; ++n) {
                m_tags->addTags(tagged(n), {7});
            }
            TagQueryCursor third(*m_tags, {TagQuery::shortTag(7)}, std::nullopt, SliceDef{0, SliceDef::NO_END, 3});
            std::vector<std::uint64_t> thirds;
            // Object 9 is position 0 of 9 down to 1; after the flush, the step of 3 goes on to
            // positions 3 and 6, objects 6 and 3.
            ASSERT_TRUE(third.next(key));
            thirds.push_back(key.getValue() / 16);
            // Tagging object 8 with another key gives the flush something to change.
            m_tags->addTags(tagged(8), {8});
            m_tags->flush();
            while (third.next(key)) {
                thirds.push_back(key.getValue() / 16);
            }
            EXPECT_EQ((std::vector<std::uint64_t>{9, 6, 3}), thirds);
            EXPECT_FALSE(stepped.next(key)) << "begun when nothing carried the tag";
        }

        // Walks overtaken by random flushes: keys come strictly descending, each
        // key carried for the whole walk comes once, and no key that was never
        // carried comes at all.
        TEST_F(TagIndexTest, CursorsUnderRandomFlushes)
        {
            std::mt19937_64 rng(4242);
            std::vector<std::shared_ptr<FakeObject>> objects;
            // 600 objects at n << 14, about half of them tagged with key 5 before the walks.
            for (std::uint64_t n = 1; n <= 600; ++n) {
                objects.push_back(object(n << 14));
            }
            std::set<std::uint64_t> carried;
            for (auto &o : objects) {
                if (rng() % 2) {
                    m_tags->addTags(o, {5});
                    carried.insert(o->address->getValue());
                }
            }
            m_tags->flush();
            for (int walk_no = 0; walk_no < 30; ++walk_no) {
                // The step is 1 to 3 for each walk; only a step of 1 is expected to yield every
                // key, so the completeness check runs only then.
                const std::uint32_t step = 1 + std::uint32_t(rng() % 3);
                TagQueryCursor cursor(*m_tags, {TagQuery::shortTag(5)}, std::nullopt,
                                      SliceDef{0, SliceDef::NO_END, std::int32_t(step)});
                // always loses any key removed during the walk and ever gains any key added,
                // bounding what may appear.
                std::set<std::uint64_t> always = carried;
                std::set<std::uint64_t> ever = carried;
                std::vector<std::uint64_t> got;
                UniqueAddress key;
                bool more = true;
                while (more) {
                    // Reads up to rng() % 20 + 1 keys; when next fails, more becomes false and the
                    // walk ends, but when i runs out first, next is not called and more stays
                    // true.
                    for (int i = int(rng() % 20); i >= 0 && (more = cursor.next(key)); --i) {
                        got.push_back(key.getValue());
                    }
                    // Then up to 29 random adds and removes, flushed half the time, so the cursor
                    // is overtaken at random points.
                    for (int i = int(rng() % 30); i > 0; --i) {
                        auto &o = objects[rng() % objects.size()];
                        const std::uint64_t at = o->address->getValue();
                        if (rng() % 2) {
                            m_tags->addTags(o, {5});
                            carried.insert(at);
                            ever.insert(at);
                        } else {
                            m_tags->removeTags(o, {5});
                            carried.erase(at);
                            always.erase(at);
                        }
                    }
                    if (rng() % 2) {
                        m_tags->flush();
                    }
                }
                for (std::size_t i = 1; i < got.size(); ++i) {
                    ASSERT_GT(got[i - 1], got[i]) << "walk " << walk_no;
                }
                for (std::uint64_t at : got) {
                    ASSERT_TRUE(ever.count(at)) << "walk " << walk_no;
                }
                if (step == 1) {
                    for (std::uint64_t at : always) {
                        // got is descending, so its reverse is ascending as binary_search needs.
                        ASSERT_TRUE(std::binary_search(got.rbegin(), got.rend(), at)) << "walk " << walk_no;
                    }
                }
                // A final flush applies any leftover changes before the next walk begins.
                m_tags->flush();
            }
        }

    }
}
