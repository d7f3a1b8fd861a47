#include "core/vspace/v_object.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/GC0TestTypes.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        namespace fs = std::filesystem;
        using test::o_test_record;

        // The exception's message without the line end the builder adds.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        std::uint64_t writeWord(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            v_object<o_test_record> record(new_instance, *fixture, {});
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
            return record.getAddress();
        }

        std::uint64_t readWord(Fixture &fixture, std::uint64_t address)
        {
            v_object<o_test_record> record(fixture, address);
            std::uint64_t value;
            std::memcpy(&value, static_cast<const void *>(&record.fetch()), sizeof(value));
            return value;
        }

        class WorkspaceTest : public test::TempDirTest
        {
        protected:
            std::shared_ptr<Workspace> m_ws;

            void SetUp() override
            {
                test::TempDirTest::SetUp();
                // The root is a sub-directory, so that a name escaping it lands where the test looks.
                m_dir += "/root";
                fs::create_directories(m_dir);
                m_ws = makeWorkspace();
            }

            void TearDown() override
            {
                if (m_ws) {
                    m_ws->close(false, nullptr);
                }
                m_ws.reset();
                m_dir = fs::path(m_dir).parent_path().string();
                test::TempDirTest::TearDown();
            }

            std::shared_ptr<Workspace> makeWorkspace(Workspace::OnOpenCallback on_open = {})
            {
                return std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                   std::move(on_open));
            }

            std::vector<std::string> listing() const
            {
                std::vector<std::string> result;
                for (const auto &entry : fs::recursive_directory_iterator(fs::path(m_dir).parent_path())) {
                    result.push_back(entry.path().string());
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            std::string currentName() { return m_ws->getCurrentFixture()->getPrefixName().raw(); }
        };

        TEST_F(WorkspaceTest, OpenCreatesFormatsAndCommits)
        {
            EXPECT_EQ("Prefix: p not found", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
                      }));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            EXPECT_GE(fixture->getPrefix().getStateNum(true), 1u);
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln.lock"));
            EXPECT_EQ(fixture.get(), m_ws->getFixtureEx(PrefixName("/p"), AccessType::read_write).get());
            // The open fixture is returned as it is, whatever the access asked.
            EXPECT_EQ(fixture.get(), m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only).get());
            EXPECT_EQ(1u, m_ws->getPrefixCount());
            EXPECT_TRUE(m_ws->exists(PrefixName("p")));
            EXPECT_FALSE(m_ws->exists(PrefixName("q")));
            EXPECT_EQ(fixture->getUUID(), m_ws->getCurrentFixtureUUID());
            EXPECT_EQ(fixture->getUUID(), m_ws->getFixtureCatalog().getUUID(PrefixName("p")));

            // A 246-byte name opens and reopens; a name with a separator leads into a sub-directory.
            const std::string long_name(246, 'n');
            auto long_fixture = m_ws->getFixtureEx(PrefixName(long_name), AccessType::read_write);
            EXPECT_TRUE(fs::exists(m_dir + "/" + long_name + ".vln.lock"));
            fs::create_directory(m_dir + "/a");
            m_ws->getFixtureEx(PrefixName("a/b"), AccessType::read_write);
            EXPECT_TRUE(fs::exists(m_dir + "/a/b.vln"));
            m_ws->close(false, nullptr);
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName(long_name), AccessType::read_only));
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName("a/b"), AccessType::read_only));
        }

        TEST_F(WorkspaceTest, InvalidNamesTouchNothing)
        {
            std::string deep;
            for (int i = 0; i < 17; ++i) {
                deep += "d/";
            }
            deep += "x";
            fs::create_directory_symlink(fs::path(m_dir).parent_path(), fs::path(m_dir) / "up");
            const auto before = listing();
            for (const std::string &text :
                 std::vector<std::string>{".", "..", "../x", "a/../../x", "a//b", "up/x", std::string(247, 'l'), deep}) {
                const std::string prefix = "Invalid prefix name: '" + text + "': ";
                EXPECT_EQ(0u, messageOf<InputException>([&] {
                                  m_ws->getFixtureEx(PrefixName(text), AccessType::read_write);
                              }).find(prefix))
                    << text;
                EXPECT_EQ(0u, messageOf<InputException>([&] { m_ws->drop(PrefixName(text)); }).find(prefix)) << text;
            }
            EXPECT_EQ("Invalid prefix name: 'a\\0b': it holds a NUL character", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName(std::string("a\0b", 3)), AccessType::read_write);
                      }));
            EXPECT_EQ(before, listing());
            EXPECT_EQ(0u, m_ws->getPrefixCount());
        }

        TEST_F(WorkspaceTest, CurrentPrefixFollowsTheStack)
        {
            struct Case
            {
                std::vector<std::string> opens;
                std::vector<std::string> closes;
                std::string current; // empty: none
            };
            const std::vector<Case> cases = {
                {{"A", "B", "C"}, {"C"}, "B"},
                {{"A", "B", "C"}, {"C", "B"}, "A"},
                {{"A", "B", "C"}, {"C", "B", "A"}, ""},
                {{"A", "B", "A"}, {"A"}, "B"},
                {{"A", "B", "C"}, {"B"}, "C"},
                {{"A", "B", "C"}, {"B", "C"}, "A"},
                {{"A", "A", "B"}, {"B"}, "A"},
            };
            for (const Case &c : cases) {
                for (const auto &name : c.opens) {
                    m_ws->getFixtureEx(PrefixName(name), AccessType::read_write);
                }
                for (const auto &name : c.closes) {
                    EXPECT_TRUE(m_ws->close(PrefixName(name)));
                }
                if (c.current.empty()) {
                    EXPECT_EQ("vorlen: no default prefix exists",
                              messageOf<InternalException>([&] { m_ws->getCurrentFixture(); }));
                    EXPECT_FALSE(m_ws->getCurrentFixtureUUID());
                } else {
                    EXPECT_EQ(c.current, currentName());
                }
                EXPECT_FALSE(m_ws->close(PrefixName("nope")));
                m_ws->close(false, nullptr);
            }
        }

        TEST_F(WorkspaceTest, CommitAndLookups)
        {
            auto rw = m_ws->getFixtureEx(PrefixName("rw"), AccessType::read_write);
            m_ws->close(false, nullptr);
            auto ro_source = m_ws->getFixtureEx(PrefixName("ro"), AccessType::read_write);
            m_ws->close(false, nullptr);
            auto ro = m_ws->getFixtureEx(PrefixName("ro"), AccessType::read_only);
            rw = m_ws->getFixtureEx(PrefixName("rw"), AccessType::read_write);

            EXPECT_EQ("Prefix: ro is not opened as read/write",
                      messageOf<InputException>([&] { m_ws->commit(PrefixName("ro")); }));
            EXPECT_EQ("Prefix with name zz not found",
                      messageOf<InputException>([&] { m_ws->commit(PrefixName("zz")); }));
            EXPECT_FALSE(m_ws->commit(PrefixName("rw")));
            const std::uint32_t state = rw->getPrefix().getStateNum(true);
            writeWord(rw, 7);
            EXPECT_TRUE(m_ws->commit(PrefixName("rw")));
            EXPECT_GT(rw->getPrefix().getStateNum(true), state);
            EXPECT_FALSE(m_ws->commitAll());

            EXPECT_EQ(rw.get(), m_ws->tryGetFixture(0, std::nullopt).get());
            EXPECT_EQ(ro.get(), m_ws->tryGetFixture(ro->getUUID(), AccessType::read_only).get());
            EXPECT_EQ("Unable to update the read-only prefix: ro",
                      messageOf<AccessTypeException>([&] { m_ws->tryGetFixture(ro->getUUID(), AccessType::read_write); }));
            EXPECT_EQ(ro.get(), m_ws->tryFindFixture(PrefixName("ro")).get());
            EXPECT_FALSE(m_ws->tryFindFixture(PrefixName("zz")));
            EXPECT_FALSE(m_ws->tryGetFixture(PrefixName("zz"), std::nullopt));

            // A prefix made by another workspace is found by UUID after a scan.
            std::uint64_t other_uuid = 0;
            {
                auto other = makeWorkspace();
                other_uuid = other->getFixtureEx(PrefixName("other"), AccessType::read_write)->getUUID();
                other->close(false, nullptr);
            }
            EXPECT_FALSE(m_ws->tryGetFixture(other_uuid, std::nullopt));
            auto found = m_ws->tryGetFixture(other_uuid, AccessType::read_only);
            ASSERT_TRUE(found);
            EXPECT_EQ("other", found->getPrefixName().raw());
            EXPECT_EQ(rw.get(), m_ws->getCurrentFixture().get()); // a lookup does not make current
            EXPECT_FALSE(m_ws->tryGetFixture(12345, AccessType::read_only));
        }

        TEST_F(WorkspaceTest, FailedOpenOfANewPrefixLeavesNoFile)
        {
            bool fail = true;
            auto ws = makeWorkspace([&](swine_ptr<Fixture>, bool is_new, bool, bool) {
                if (fail && is_new) {
                    THROWF(InputException) << "initializer failed";
                }
            });
            EXPECT_EQ("initializer failed", messageOf<InputException>([&] {
                          ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
                      }));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_EQ(0u, ws->getPrefixCount());
            fail = false;
            EXPECT_TRUE(ws->getFixtureEx(PrefixName("p"), AccessType::read_write));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            ws->close(false, nullptr);
            EXPECT_EQ(0u, ws->getPrefixCount());
            EXPECT_FALSE(ws->getCurrentFixtureUUID());
        }

        TEST_F(WorkspaceTest, DropClosesTheFixtureFirst)
        {
            EXPECT_FALSE(m_ws->drop(PrefixName("p")));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            writeWord(fixture, 1);
            EXPECT_TRUE(m_ws->drop(PrefixName("p")));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_FALSE(m_ws->tryFindFixture(PrefixName("p")));
            EXPECT_FALSE(m_ws->getCurrentFixtureUUID());
            EXPECT_EQ(0u, m_ws->getPrefixCount());
            EXPECT_FALSE(m_ws->getFixtureCatalog().getUUID(PrefixName("p")));
            // The closed fixture wrote nothing back into a new file of that name.
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
        }

        TEST_F(WorkspaceTest, CopiesSharingAUUIDEachWriteTheirOwnFile)
        {
            auto source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            m_ws->close(false, nullptr);
            fs::copy_file(m_dir + "/src.vln", m_dir + "/copy.vln");
            source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            auto copy = m_ws->getFixtureEx(PrefixName("copy"), AccessType::read_write);
            ASSERT_EQ(source->getUUID(), copy->getUUID());
            ASSERT_NE(source.get(), copy.get());
            EXPECT_EQ(copy.get(), m_ws->tryFindFixture(PrefixName("copy")).get());
            EXPECT_EQ(source.get(), m_ws->tryFindFixture(PrefixName("src")).get());
            EXPECT_EQ(source.get(), m_ws->tryGetFixture(source->getUUID(), std::nullopt).get());
            EXPECT_EQ("src", m_ws->getFixtureCatalog().getPrefixName(source->getUUID()));
            EXPECT_EQ(source->getUUID(), m_ws->getFixtureCatalog().getUUID(PrefixName("copy")));

            const std::uint64_t at_source = writeWord(source, 111);
            EXPECT_TRUE(m_ws->commit(PrefixName("src")));
            const std::uint64_t at_copy = writeWord(copy, 222);
            EXPECT_TRUE(m_ws->commit(PrefixName("copy")));
            // Closing the current one (copy) leaves src current, not the copy's UUID twin.
            EXPECT_TRUE(m_ws->close(PrefixName("copy")));
            EXPECT_EQ(source.get(), m_ws->getCurrentFixture().get());
            m_ws->close(false, nullptr);

            auto source_again = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_only);
            auto copy_again = m_ws->getFixtureEx(PrefixName("copy"), AccessType::read_only);
            EXPECT_EQ(111u, readWord(*source_again, at_source));
            EXPECT_EQ(222u, readWord(*copy_again, at_copy));
            const std::uint32_t source_state = source_again->getPrefix().getStateNum(true);
            const std::uint32_t copy_state = copy_again->getPrefix().getStateNum(true);
            // Each file got exactly its own commit on top of the shared first state.
            EXPECT_EQ(source_state, copy_state);
        }

    }
}
