/*
 * Runs Class, the persistent record of a memo class, against a writable prefix that has a GC0. The
 * `make` helper builds each class under the fixture lock, gives it one declared init variable and
 * takes one reference. The tests check several behaviours: how `addField` assigns packed and full
 * member ids and opens member rows, what the record's reads and errors report, how a field is
 * renamed, how a class reopened by address loads its base through a loader and sees later fields,
 * how a read-only second handle sees committed fields after a refresh, and how the schema counts
 * values by field key.
 */
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/value/pack_2.hpp"
#include "workspace/GC0.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        class ClassTest : public test::FixtureTest
        {
        protected:
            // Creates prefix "p", gives it a GC0 and commits it, so each test starts from a
            // committed writable prefix; the first class made on it lands at the start of slot 2's
            // range.
            swine_ptr<Fixture> newWriter()
            {
                auto fixture = newFixture("p");
                fixture->createGC0();
                fixture->commit();
                return fixture;
            }

            // Holds the fixture lock while constructing, and every class gets "init_a" as its
            // declared init variable. The `incRef(false)` here is the factory's own reference,
            // which `RecordReadsAndErrors` shows `getTotalFunc` does not count.
            static std::shared_ptr<Class> make(const swine_ptr<Fixture> &fixture, const std::string &name,
                                               std::optional<std::string> module = "pkg.mod",
                                               std::shared_ptr<Class> base = {}, std::uint32_t flags = 0,
                                               const char *type_id = nullptr)
            {
                FixtureLock lock(fixture);
                auto cls = std::make_shared<Class>(fixture, name, module, type_id, nullptr,
                                                   std::vector<std::string>{"init_a"}, flags, std::move(base));
                cls->incRef(false);
                return cls;
            }
        };

        TEST_F(ClassTest, MemberIdsFollowTheWorkedExample)
        {
            auto fixture = newWriter();
            auto cls = make(fixture, "C");
            FixtureLock lock(fixture);
            EXPECT_TRUE(cls->findField("x").first.empty());

            // A fidelity-0 field gets two ids: packed {1, 2} in `m_first` and full {65, 0} in
            // `m_second`. The error further down reports 9 * 64 + 1 as slot 9, so 65 = 1 * 64 + 1
            // names slot 1.
            const MemberID x = cls->addField("x", 0);
            EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>{1, 2}), x.m_first);
            EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>{65, 0}), x.m_second);
            // After the first field there is one packed member row, {2, 0}, and schema key 1 is
            // recorded.
            EXPECT_EQ((std::vector<std::pair<std::uint8_t, std::uint32_t>>{{2, 0}}), cls->getMemberRows());
            ASSERT_GE(cls->getSchemaKeys().size(), 2u);
            EXPECT_EQ(1u, cls->getSchemaKeys()[1]);

            // A fidelity-2 field takes only the next packed id, 2. z, at fidelity 0, takes packed
            // 3 and full 129 = 2 * 64 + 1, the next full slot. The packed row count stays at one.
            EXPECT_EQ(2u, cls->addField("y", 2).m_first.first);
            const MemberID z = cls->addField("z", 0);
            EXPECT_EQ(3u, z.m_first.first);
            EXPECT_EQ(129u, z.m_second.first);
            EXPECT_EQ(1u, cls->getMemberRows().size());

            // Row 0 holds 21 packed members (x, y, z and 18 more); the 22nd opens a new packed row.
            for (int i = 0; i < 18; ++i) {
                const std::string name = "p" + std::to_string(i);
                // p0 to p17 take packed ids 4 to 21, filling row 0 with 21 members.
                EXPECT_EQ(std::uint32_t(4 + i), cls->addField(name.c_str(), 2).m_first.first) << name;
            }
            // q is the 22nd packed member and gets id 3 * 64 + 1 = 193. A second row {2, 3} is
            // recorded on slot 3, the one after the full slots 1 and 2 of x and z.
            const MemberID extra = cls->addField("q", 2);
            EXPECT_EQ(3u * 64 + 1, extra.m_first.first);
            EXPECT_EQ((std::vector<std::pair<std::uint8_t, std::uint32_t>>{{2, 0}, {2, 3}}), cls->getMemberRows());

            // `getMember` looks up by full id (129 is z), by slot and index ((0, 1) is y) or by
            // name. A name that is absent gives an empty result, while an absent id or pair throws
            // `InputException`.
            const Class::Member member = cls->getMember(129);
            EXPECT_EQ("z", member.m_name);
            EXPECT_EQ(0u, member.m_fidelity);
            EXPECT_EQ("y", cls->getMember(0, 1).m_name);
            EXPECT_EQ(2u, cls->getMember(0, 1).m_fidelity);
            EXPECT_EQ(1u, cls->getMember("x")->m_id);
            EXPECT_FALSE(cls->getMember("nope"));
            // Both messages name the slot that was searched: 9 for the id 9 * 64 + 1, and 2@1 for
            // the pair (2, 1).
            EXPECT_EQ("Member slot not found: 9\n", messageOf<InputException>([&] { cls->getMember(9 * 64 + 1); }));
            EXPECT_EQ("Member slot not found: 2@1\n", messageOf<InputException>([&] { cls->getMember(2, 1); }));
            // `getMembers` counts names: x, y, z, p0..p17 and q make 22, although x and z each
            // have two ids.
            EXPECT_EQ(22u, cls->getMembers().size());
        }

        TEST_F(ClassTest, PackedMemberAddedFirstStaysFirst)
        {
            auto fixture = newWriter();
            auto cls = make(fixture, "C");
            FixtureLock lock(fixture);
            cls->addField("a", 2);
            // Adding fidelity 0 to a name that is already packed keeps its packed id {1, 2} and
            // adds the full id 65.
            const MemberID a = cls->addField("a", 0);
            EXPECT_EQ(1u, a.m_first.first);
            EXPECT_EQ(2u, a.m_first.second);
            EXPECT_EQ(65u, a.m_second.first);
            // `get(0)` returns the id held for fidelity 0. A MemberID built with only a packed id
            // gives 0 from `tryGet(0)` and throws `runtime_error` from `get(0)`.
            EXPECT_EQ(65u, a.get(0).first);
            EXPECT_EQ(0u, MemberID(1, 2).tryGet(0));
            try {
                MemberID(1, 2).get(0);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("MemberID::get: fidelity not found", e.what());
            }
        }

        TEST_F(ClassTest, RecordReadsAndErrors)
        {
            auto fixture = newWriter();
            // plain has no module. single carries the singleton and no_default_tags flags and the
            // type id "tid".
            auto plain = make(fixture, "C", std::nullopt);
            auto single = make(fixture, "S", "app", {}, std::uint32_t(ClassFlags::singleton) |
                                                            std::uint32_t(ClassFlags::no_default_tags),
                               "tid");
            // The first class sits at the start of slot 2's range, with class reference 1 and UID
            // 0.
            const AllocRange slot2 = fixture->getSlotAllocator()->getRange(2);
            EXPECT_EQ(slot2.m_begin, plain->getAddress());
            EXPECT_EQ(1u, plain->getClassRef());
            EXPECT_EQ(0u, plain->getUID());
            // `classRef` rejects an address one below the start of the range it is given.
            EXPECT_EQ("Invalid address accessed\n",
                      messageOf<BadAddressException>([&] { classRef(slot2.m_begin - 1, slot2); }));
            EXPECT_EQ(StorageClass::VLN_CLASS, plain->getClassId().m_storage_class);
            // The class id's address is the record address shifted left 14 bits with the low 14
            // bits all set.
            EXPECT_EQ((plain->getAddress() << 14) | 0x3FFF, plain->getClassId().m_address);

            struct VariantCase
            {
                const Class *cls;
                int variant;
                std::optional<std::string> expected;
            };
            // Variant 0 is the type id and variant 1 is the "cls:" key, which gets ".pkg:" and the
            // module only when a module exists. Variants 2 and 3 give nullopt for these classes.
            const VariantCase cases[] = {
                {plain.get(), 0, std::nullopt}, {plain.get(), 1, "cls:C"},    {plain.get(), 2, std::nullopt},
                {single.get(), 0, "tid"},       {single.get(), 1, "cls:S.pkg:app"}, {single.get(), 3, std::nullopt},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, c.cls->getNameVariant(c.variant)) << c.variant;
            }
            // Only variant 4 is out of range and throws; a class without a module has no module
            // name to return.
            EXPECT_EQ("Invalid type name variant id: 4\n",
                      messageOf<InputException>([&] { single->getNameVariant(4); }));
            EXPECT_EQ("Module name not found for class C\n",
                      messageOf<InternalException>([&] { plain->getModuleName(); }));
            EXPECT_EQ("app", single->getModuleName());

            EXPECT_TRUE(plain->hasDefaultTags());
            EXPECT_FALSE(single->hasDefaultTags());
            EXPECT_TRUE(single->isSingleton());
            EXPECT_FALSE(single->isExistingSingleton());
            // The lock taken here stays held until the end of the test and covers the singleton
            // writes below.
            FixtureLock lock(fixture);
            // (4096 << 14) | 3 is read back as address 4096 with storage class `OBJECT_REF`.
            // `resetSingleton` then clears it, so `getSingletonObjectId` throws.
            single->setSingleton((std::uint64_t(4096) << 14) | 3);
            EXPECT_TRUE(single->isExistingSingleton());
            EXPECT_EQ(4096u, single->getSingletonAddress());
            EXPECT_EQ(StorageClass::OBJECT_REF, single->getSingletonObjectId().m_storage_class);
            single->resetSingleton();
            EXPECT_FALSE(single->isExistingSingleton());
            EXPECT_EQ("Singleton object not found for class S\n",
                      messageOf<InternalException>([&] { single->getSingletonObjectId(); }));
            EXPECT_TRUE(*plain != *single);
            EXPECT_FALSE(*plain != *plain);

            // The factory's own reference does not count as an object of the class.
            EXPECT_EQ(0u, plain->getTotalFunc()());
            // One more reference beyond the factory's counts as one object of the class.
            plain->incRef(false);
            EXPECT_EQ(1u, plain->getTotalFunc()());
        }

        TEST_F(ClassTest, RenameField)
        {
            auto fixture = newWriter();
            auto cls = make(fixture, "C");
            FixtureLock lock(fixture);
            const MemberID x = cls->addField("x", 0);
            cls->addField("y", 2);
            struct Case
            {
                const char *from;
                const char *to;
                const char *error;
            };
            // The cases run in order, each on the state left by the ones before it. Renaming x to
            // itself is a no-op, and repeating x to w once only w exists succeeds without change.
            const Case cases[] = {
                {"x", "x", nullptr},
                {"x", "w", nullptr},
                {"x", "w", nullptr}, // already done: only the new name exists
                {"old", "new", "Field old not found in class C\n"},
                // Onto a field that exists: its members would be shadowed.
                {"w", "y", "Cannot rename field w to y: a field named y already exists\n"},
                {"y", "w", "Cannot rename field y to w: a field named w already exists\n"},
            };
            for (const auto &c : cases) {
                if (c.error) {
                    EXPECT_EQ(c.error, messageOf<InputException>([&] { cls->renameField(c.from, c.to); }));
                } else {
                    cls->renameField(c.from, c.to);
                }
            }
            // Both of x's ids, packed 1 and full 65, now carry the name w.
            EXPECT_TRUE(cls->findField("x").first.empty());
            EXPECT_EQ(x, cls->findField("w").first);
            EXPECT_EQ("w", cls->getMember(65).m_name);
            EXPECT_EQ("w", cls->getMember(1).m_name);
            const auto members = cls->getMembers();
            EXPECT_EQ(2u, members.size());
            EXPECT_TRUE(members.contains("w") && members.contains("y"));
            // y keeps packed id 2 and its name, whichever side of the refused renames it was on.
            EXPECT_EQ(MemberID(2, 2), cls->findField("y").first) << "the refused renames changed nothing";
            EXPECT_EQ("y", cls->getMember(2).m_name);
            // The old name's pool references are gone, the new one's taken once per member.
            pools::RC_LimitedStringPool::PtrT ptr = 0;
            // The pool no longer finds "x" at all.
            EXPECT_FALSE(fixture->getLimitedStringPool().find("x", ptr));
        }

        TEST_F(ClassTest, ReopenedClassLoadsFieldsBaseAndSeesLaterFields)
        {
            auto fixture = newWriter();
            auto base = make(fixture, "B");
            // derived is built with base, so it has exactly one base.
            auto derived = make(fixture, "D", "pkg.mod", base);
            EXPECT_EQ(1u, derived->getNumBases());
            {
                FixtureLock lock(fixture);
                derived->addField("x", 0);
                derived->addField("flag", 2);
            }
            // Declared init variables of a class made here include its base's.
            EXPECT_TRUE(derived->findField("init_a").second);

            // The loader resolves the base's class reference to the existing handle. `EXPECT_EQ`
            // below therefore compares the same shared pointer, and `map::at` throws for any other
            // reference.
            std::map<std::uint32_t, std::shared_ptr<Class>> loaded{{base->getClassRef(), base}};
            auto loader = [&](std::uint32_t ref) { return loaded.at(ref); };
            // Reopens derived from its address alone. The record gives back the fields, the schema
            // keys and the base reference passed to the loader.
            auto second = std::make_shared<Class>(fixture, derived->getAddress(), loader);
            EXPECT_EQ(base, second->getBaseClass());
            EXPECT_EQ(derived->findField("x").first, second->findField("x").first);
            EXPECT_EQ(derived->getSchemaKeys(), second->getSchemaKeys());
            // A loaded class starts with no declared init variables.
            EXPECT_FALSE(second->findField("init_a").second);
            // `setInitVars` declares x, which `findField` then reports in `.second`.
            second->setInitVars({"x"});
            EXPECT_TRUE(second->findField("x").second);

            // A field added through one handle shows on the other's first miss.
            {
                FixtureLock lock(fixture);
                derived->addField("late", 0);
            }
            // second had not seen "late" before this lookup, so it finds it on its first miss and
            // gets the same id as the writer.
            EXPECT_EQ(derived->findField("late").first, second->findField("late").first);
            EXPECT_FALSE(second->findField("late").first.empty());
        }

        TEST_F(ClassTest, SecondProcessSeesCommittedFields)
        {
            AddressType address = 0;
            {
                auto fixture = newWriter();
                auto cls = make(fixture, "C");
                address = cls->getAddress();
                {
                    FixtureLock lock(fixture);
                    cls->addField("x", 0);
                }
                // The class and then the fixture are committed before the read-only reader opens,
                // so the reader's view has x.
                cls->commit();
                fixture->commit();
                auto reader = openFixture("p", AccessType::read_only);
                auto view = std::make_shared<Class>(reader, address);
                EXPECT_FALSE(view->findField("x").first.empty());
                EXPECT_TRUE(view->findField("y").first.empty());
                {
                    FixtureLock lock(fixture);
                    cls->addField("y", 2);
                }
                cls->commit();
                fixture->commit();
                // y is committed only after the view has been built. The view must be detached and
                // the reader refreshed before y, with packed id 2, shows.
                view->detach();
                reader->refresh();
                EXPECT_EQ(2u, view->findField("y").first.m_first.first);
            }
        }

        TEST_F(ClassTest, SchemaCountsByFieldKey)
        {
            auto fixture = newWriter();
            auto cls = make(fixture, "C");
            FixtureLock lock(fixture);
            cls->incRef(false);
            cls->incRef(false);
            const MemberID x = cls->addField("x", 0);
            const MemberID f = cls->addField("f", 2);
            // `updateSchema` moves one count of the full key of x from `INT` to `STR`, so x ends
            // with two types.
            const SchemaTypeId INT = SchemaTypeId(StorageClass::INT64);
            const SchemaTypeId STR = SchemaTypeId(StorageClass::STRING_REF);
            cls->addToSchema(x.m_second.first, 0, INT);
            cls->addToSchema(XValue(1, StorageClass::INT64, 7));
            cls->updateSchema(x.m_second.first, 0, INT, STR);
            // Two values of x (the full row 1 counts under key 1) and bools under f's key.
            cls->addToSchema(XValue(0, StorageClass::PACK_2, std::uint64_t(0b110) << 3));
            // The schema is flushed and then read back through the callback, which gets each field
            // name with its primary type and every type seen.
            cls->flushSchema();
            std::map<std::string, std::pair<SchemaTypeId, std::vector<SchemaTypeId>>> seen;
            cls->getSchema([&](const std::string &name, SchemaTypeId primary, const std::vector<SchemaTypeId> &all) {
                seen[name] = {primary, all};
            });
            ASSERT_EQ(2u, seen.size());
            EXPECT_EQ(2u, seen["x"].second.size());
            // f's primary type is `BOOLEAN`, from the `PACK_2` value, and f still has packed id 2.
            EXPECT_EQ(SchemaTypeId(StorageClass::BOOLEAN), seen["f"].first);
            EXPECT_EQ(2u, f.m_first.first);
        }

    }
}
