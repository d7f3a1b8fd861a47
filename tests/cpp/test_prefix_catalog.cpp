/*
 * Checks the rules for prefix names and the files behind them. PrefixName strips leading
 * separators, turns '\\' into '/', and refuses bad spellings. PrefixCatalog maps a name to
 * "<root>/<name>.vln", and also drops and scans those files. FixtureCatalog builds a name-to-UUID
 * map on top of a shared PrefixCatalog. PrefixCatalogTest works in a "root" sub-directory with a
 * sibling "outside" directory, so listing() would reveal any file created or removed outside the
 * root. Error checks compare whole messages through messageOf.
 */
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/PrefixName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        namespace fs = std::filesystem;

        // The exception's message without the line end the builder adds.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            // The empty() check keeps back() from being called on an empty string, and only one
            // trailing '\n' is removed.
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        TEST(PrefixNameTest, LeadingSeparatorsAndInvalidNames)
        {
            // Each leading '/' or '\\' is dropped, so "///a" and "\\\\a" both become "a". The same
            // text comes back through the string cast, c_str(), get().raw() and raw().
            EXPECT_EQ("a", static_cast<const std::string &>(PrefixName("///a")));
            EXPECT_EQ(std::string("a"), PrefixName("\\\\a").c_str());
            EXPECT_EQ("a/b", PrefixName(std::string("/a/b")).get().raw());
            // One spelling per name: a '\\' inside it is a '/'.
            EXPECT_EQ("a/b/c", PrefixName("\\a\\b/c").raw());
            EXPECT_EQ("a/b", PrefixName(std::string("a\\b")).raw());
            // Equality is judged on the stored spelling, so two names that differ only in
            // separator kind are equal.
            EXPECT_FALSE(PrefixName("a\\b") != PrefixName("a/b"));
            // These texts leave nothing once leading separators are stripped. The constructor
            // itself throws InternalException, and the message quotes the text as it was given.
            for (const std::string text : {"", "//", "\\/"}) {
                EXPECT_EQ("Invalid prefix name: '" + text,
                          messageOf<InternalException>([&] { PrefixName name(text); }));
            }
            // A name built from a null pointer is an invalid object. It tests false and reports
            // empty(), and each accessor below throws InternalException instead of returning.
            PrefixName invalid(static_cast<const char *>(nullptr));
            EXPECT_FALSE(invalid);
            EXPECT_TRUE(invalid.empty());
            EXPECT_EQ("Invalid prefx name object accessed", messageOf<InternalException>([&] { invalid.c_str(); }));
            EXPECT_EQ("Invalid prefx name object accessed", messageOf<InternalException>([&] { invalid.get(); }));
            EXPECT_EQ("Invalid prefx name object accessed",
                      messageOf<InternalException>([&] { (void)static_cast<const char *>(invalid); }));
            EXPECT_EQ("Invalid prefx name object accessed",
                      messageOf<InternalException>([&] { (void)static_cast<const std::string &>(invalid); }));
            // Two invalid names still compare unequal, and an invalid name is unequal to any valid
            // one. By contrast, "/a" and "a" are equal once stripped.
            PrefixName other(static_cast<const char *>(nullptr));
            EXPECT_TRUE(invalid != other);
            EXPECT_TRUE(invalid != PrefixName("a"));
            EXPECT_FALSE(PrefixName("/a") != PrefixName("a"));
            EXPECT_TRUE(PrefixName("a") != PrefixName("b"));
        }

        TEST(PrefixNameTest, NulInAStringIsRefusedNotCut)
        {
            // The NUL appears in the message as the two characters "\0". Because the name is built
            // with an explicit length of 3, the text after the NUL is not lost.
            EXPECT_EQ("Invalid prefix name: 'a\\0b': it holds a NUL character",
                      messageOf<InputException>([] { PrefixName name(std::string("a\0b", 3)); }));
        }

        TEST(PrefixNameTest, PathComponentsAreChecked)
        {
            const std::string long_part(PrefixName::MAX_COMPONENT_SIZE + 1, 'x');
            std::string deep;
            // Builds "d/d/.../d" with 17 components, one over the limit of 16. Below,
            // deep.substr(2) drops the first "d/" and leaves exactly 16, which is accepted.
            for (int i = 0; i < 17; ++i) {
                deep += (i ? "/" : "") + std::string("d");
            }
            struct Case
            {
                std::string text;
                std::string reason;
            };
            const std::vector<Case> refused = {
                {".", "a path component is '.' or '..'"},
                {"..", "a path component is '.' or '..'"},
                {"../x", "a path component is '.' or '..'"},
                {"a/../../x", "a path component is '.' or '..'"},
                {"a\\..\\x", "a path component is '.' or '..'"},
                {"a//b", "a path component is empty"},
                {"a/", "a path component is empty"},
                {long_part, "a path component is longer than 246 bytes"},
                {"a/" + long_part, "a path component is longer than 246 bytes"},
                {deep, "it has more than 16 path components"},
            };
            // These names construct without error; only checkedComponents() refuses them, with
            // InputException and the reason after the quoted name.
            for (const Case &c : refused) {
                // Refusals name the prefix as it is spelt, '/' its one separator.
                std::string shown = c.text;
                // For example, the case "a\\..\\x" is expected in the message as "a/../x".
                std::replace(shown.begin(), shown.end(), '\\', '/');
                EXPECT_EQ("Invalid prefix name: '" + shown + "': " + c.reason,
                          messageOf<InputException>([&] { PrefixName(c.text).checkedComponents(); }))
                    << c.text;
            }
            // Components come back split on '/', after leading separators are stripped and '\\' is
            // turned into '/'.
            EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), PrefixName("/a\\b/c").checkedComponents());
            EXPECT_EQ(16u, PrefixName(deep.substr(2)).checkedComponents().size());
            EXPECT_EQ(1u, PrefixName(std::string(246, 'y')).checkedComponents().size());
        }

        // Fixture for catalog tests. m_dir is moved one level down to "root" for each test, and
        // put back before the base teardown runs.
        class PrefixCatalogTest : public test::FixtureTest
        {
        protected:
            // Everything under the test's directory and beside it, relative to its parent.
            std::vector<std::string> listing() const
            {
                std::vector<std::string> result;
                // Both trees lie under the same parent, so their full paths compare directly.
                // Sorting makes two listings equal regardless of iteration order.
                for (const auto &entry : fs::recursive_directory_iterator(fs::path(m_dir).parent_path() / "outside")) {
                    result.push_back(entry.path().string());
                }
                for (const auto &entry : fs::recursive_directory_iterator(m_dir)) {
                    result.push_back(entry.path().string());
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            // Writes a short non-empty text, so the file exists but is not a data file. The path
            // is relative to m_dir, and any sub-directory in it must already exist.
            void touch(const std::string &path) { std::ofstream(m_dir + "/" + path) << "not a data file"; }

            std::vector<std::string> scanAll(PrefixCatalog &catalog)
            {
                std::vector<std::string> names;
                // Scan order is not relied on: names are collected and then sorted.
                catalog.scan([&](const std::string &name) { names.push_back(name); });
                std::sort(names.begin(), names.end());
                return names;
            }

            void SetUp() override
            {
                test::FixtureTest::SetUp();
                // The root is a sub-directory, so that escaping it lands in a place the test sees.
                m_dir += "/root";
                // create_directories also makes the base directory if it is missing, and the next
                // line makes the sibling "outside".
                fs::create_directories(m_dir);
                fs::create_directories(fs::path(m_dir).parent_path() / "outside");
            }

            void TearDown() override
            {
                // Hands back the directory the base fixture created, which holds both "root" and
                // "outside".
                m_dir = fs::path(m_dir).parent_path().string();
                test::FixtureTest::TearDown();
            }
        };

        TEST_F(PrefixCatalogTest, FileNamesStayUnderTheRoot)
        {
            PrefixCatalog catalog(m_dir);
            // The name maps to its file by appending ".vln" under the root, e.g. "a/b" becomes
            // "<root>/a/b.vln". Leading separators are stripped first, as in "//p".
            EXPECT_EQ(m_dir + "/a/b.vln", catalog.getFileName(PrefixName("a/b")));
            EXPECT_EQ(m_dir + "/p.vln", catalog.getFileName(PrefixName("//p")));

            // A link inside the root that points outside it is refused wherever it stands.
            const fs::path outside = fs::path(m_dir).parent_path() / "outside";
            fs::create_directory_symlink(outside, fs::path(m_dir) / "link");
            fs::create_symlink(outside / "t.vln", fs::path(m_dir) / "t.vln");
            const auto before = listing();
            // "t" resolves through the file link t.vln, and "link/x" through the directory link,
            // both into "outside". "a//b" has an empty component and "../x" climbs out.
            // getFileName, drop and exists all give the identical message, and drop refuses even
            // with its second argument true.
            for (const std::string text : {"../x", "a/../../x", "link/x", "t", "a//b"}) {
                const std::string message = messageOf<InputException>([&] { catalog.getFileName(PrefixName(text)); });
                EXPECT_EQ(0u, message.find("Invalid prefix name: '" + text + "': ")) << message;
                EXPECT_EQ(message, messageOf<InputException>([&] { catalog.drop(PrefixName(text), true); }));
                EXPECT_EQ(message, messageOf<InputException>([&] { catalog.exists(PrefixName(text)); }));
            }
            // No refused call created or removed anything, inside the root or beside it.
            EXPECT_EQ(before, listing());
        }

        TEST_F(PrefixCatalogTest, BlankRootIsTheWorkingDirectory)
        {
            // An empty or whitespace-only root falls back to the current directory, for getRoot()
            // and getFileName() alike.
            for (const std::string root : {"", " \t\n"}) {
                PrefixCatalog catalog(root);
                EXPECT_EQ(fs::current_path(), catalog.getRoot());
                EXPECT_EQ((fs::current_path() / "p.vln").string(), catalog.getFileName(PrefixName("p")));
            }
        }

        TEST_F(PrefixCatalogTest, DropRemovesTheDataFileOnly)
        {
            PrefixCatalog catalog(m_dir);
            touch("p.vln");
            // A lock file next to the data file must survive the drop.
            touch("p.vln.lock");
            EXPECT_TRUE(catalog.exists(PrefixName("p")));
            // drop returns true when it removes the file. On a missing file it returns false when
            // the second argument is true, and throws PrefixNotFoundException when it is false.
            EXPECT_TRUE(catalog.drop(PrefixName("p"), false));
            EXPECT_FALSE(catalog.exists(PrefixName("p")));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln.lock"));
            EXPECT_FALSE(catalog.drop(PrefixName("p"), true));
            EXPECT_EQ("Prefix does not exist: p",
                      messageOf<PrefixNotFoundException>([&] { catalog.drop(PrefixName("p"), false); }));
        }

        TEST_F(PrefixCatalogTest, DropReportsAFailedRemoval)
        {
            // A non-empty directory in the data file's place cannot be removed, also by root.
            PrefixCatalog catalog(m_dir);
            // A directory stands where the data file should be; exists() still reports the prefix,
            // so drop attempts the removal.
            fs::create_directory(m_dir + "/p.vln");
            touch("p.vln/inner");
            ASSERT_TRUE(catalog.exists(PrefixName("p")));
            // The IOException names the full path and appends the system's error text.
            EXPECT_EQ("Unable to remove file: " + m_dir + "/p.vln: Directory not empty",
                      messageOf<IOException>([&] { catalog.drop(PrefixName("p"), false); }));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln/inner"));
        }

        TEST_F(PrefixCatalogTest, ScanOffersEachRegularFileOnceAndFollowsNoLink)
        {
            formatPrefix("p");
            touch("p.vln.lock");
            fs::create_directory(m_dir + "/sub");
            formatPrefix("sub/r");
            const fs::path outside = fs::path(m_dir).parent_path() / "outside";
            std::ofstream(outside / "o.vln") << "x";
            fs::create_directory_symlink(outside, fs::path(m_dir) / "link");
            fs::create_symlink(outside / "o.vln", fs::path(m_dir) / "l.vln");
            // Deeper than the scan goes.
            fs::path deep = m_dir;
            // Makes MAX_SCAN_DEPTH nested "d" directories. too_deep.vln goes in the innermost one
            // and deepest.vln one level up, the deepest file the scan is expected to reach.
            for (int i = 0; i < PrefixCatalog::MAX_SCAN_DEPTH; ++i) {
                deep /= "d";
            }
            fs::create_directories(deep);
            std::ofstream(deep / "too_deep.vln") << "x";
            std::ofstream(deep.parent_path() / "deepest.vln") << "x";

            PrefixCatalog catalog(m_dir);
            std::string deepest;
            for (int i = 0; i < PrefixCatalog::MAX_SCAN_DEPTH - 1; ++i) {
                deepest += "d/";
            }
            deepest += "deepest";
            // Data files are reported without ".vln", while other regular files such as p.vln.lock
            // keep their full name. sub/r.vln.lock is never touched here, so formatPrefix made it.
            // l.vln, link/o.vln and too_deep are absent.
            EXPECT_EQ((std::vector<std::string>{deepest, "p", "p.vln.lock", "sub/r", "sub/r.vln.lock"}), scanAll(catalog));
            // The same catalog offers nothing on a second scan, so each file is offered once per
            // PrefixCatalog object.
            EXPECT_TRUE(scanAll(catalog).empty());
        }

        TEST_F(PrefixCatalogTest, FixtureCatalogDiscoversCommittedPrefixes)
        {
            formatPrefix("p");
            touch("p.vln.lock");
            // q has a data file with no committed state, so the scan must skip it.
            BDevStorage::create(pathOf("q"), PAGE, 16128); // no committed state
            touch("x.vln");                                 // not a data file
            fs::create_directory(m_dir + "/sub");
            formatPrefix("sub/r");
            const fs::path outside = fs::path(m_dir).parent_path() / "outside";
            fs::create_directory_symlink(outside, fs::path(m_dir) / "link");
            formatPrefix("../outside/o"); // the test's own helper, not the catalog, writes there

            PrefixCatalog prefixes(m_dir);
            FixtureCatalog catalog(prefixes);
            // The new FixtureCatalog starts empty; it learns of prefixes only through refresh() or
            // add().
            EXPECT_TRUE(catalog.getPrefixes().empty());
            catalog.refresh();
            const auto found = catalog.getPrefixes();
            // Only p and sub/r qualify. q has no committed state, x.vln is not a data file, and o
            // is reachable only through the directory link.
            ASSERT_EQ(2u, found.size());
            ASSERT_TRUE(found.contains("p"));
            ASSERT_TRUE(found.contains("sub/r"));
            EXPECT_NE(found.at("p"), found.at("sub/r"));
            EXPECT_EQ("p", catalog.getPrefixName(found.at("p")));
            EXPECT_EQ("sub/r", catalog.getPrefixName(found.at("sub/r")));
            EXPECT_EQ(found.at("p"), catalog.getUUID(PrefixName("p")));
            // An unknown or skipped name gives a UUID that tests false.
            EXPECT_FALSE(catalog.getUUID(PrefixName("q")));
            EXPECT_EQ(m_dir + "/sub/r.vln", catalog.getPrefixFileName(PrefixName("sub/r")));
            EXPECT_EQ("Prefix does not exist: nope",
                      messageOf<PrefixNotFoundException>([&] { catalog.getPrefixFileName(PrefixName("nope")); }));

            // q got its committed state after the first scan: a scan no longer offers it.
            fs::remove(pathOf("q"));
            // q is rewritten with committed state, but this catalog's PrefixCatalog has already
            // offered q.vln, so refresh() does not pick it up.
            formatPrefix("q");
            catalog.refresh();
            EXPECT_FALSE(catalog.getUUID(PrefixName("q")));
            // Opening it records it.
            auto fixture = openFixture("q", AccessType::read_only);
            // add() records the name with the UUID the open fixture reports, whether or not a scan
            // offered it.
            catalog.add(PrefixName("q"), *fixture);
            EXPECT_EQ(fixture->getUUID(), catalog.getUUID(PrefixName("q")));
            EXPECT_EQ("q", catalog.getPrefixName(fixture->getUUID()));
            fixture->close(false);

            // A second catalog over the same prefix catalog reads every name seen so far,
            // q included.
            FixtureCatalog second(prefixes);
            // second is never refreshed, yet it sees 3 names (p, sub/r and q), so they come from
            // the shared PrefixCatalog.
            EXPECT_EQ(3u, second.getPrefixes().size());

            // drop removes the file and both directions of the mapping: name to UUID, and UUID to
            // name.
            EXPECT_TRUE(catalog.drop(PrefixName("p"), false));
            EXPECT_FALSE(catalog.getUUID(PrefixName("p")));
            EXPECT_FALSE(catalog.getPrefixName(found.at("p")));
            EXPECT_FALSE(fs::exists(pathOf("p")));
            EXPECT_FALSE(catalog.drop(PrefixName("p"), true));
            EXPECT_EQ("Prefix does not exist: p",
                      messageOf<PrefixNotFoundException>([&] { catalog.drop(PrefixName("p"), false); }));
        }

        TEST_F(PrefixCatalogTest, CopiesSharingAUUIDKeepBothNames)
        {
            formatPrefix("src");
            // A byte copy of the data file, so "copy" carries the same UUID as "src".
            fs::copy_file(pathOf("src"), pathOf("copy"));
            PrefixCatalog prefixes(m_dir);
            FixtureCatalog catalog(prefixes);
            auto source = openFixture("src", AccessType::read_only);
            // add() runs before refresh(), so "src" is the first name recorded for the UUID and
            // "copy" is found by the scan afterwards.
            catalog.add(PrefixName("src"), *source);
            catalog.refresh();
            const std::uint64_t uuid = source->getUUID();
            EXPECT_EQ(uuid, catalog.getUUID(PrefixName("copy")));
            EXPECT_EQ(uuid, catalog.getUUID(PrefixName("src")));
            // The UUID names the prefix that had it first, until that one is dropped.
            EXPECT_EQ("src", catalog.getPrefixName(uuid));
            EXPECT_TRUE(catalog.drop(PrefixName("src"), false));
            // Once "src" is dropped, the UUID maps to the remaining name "copy".
            EXPECT_EQ("copy", catalog.getPrefixName(uuid));
            EXPECT_EQ(uuid, catalog.getUUID(PrefixName("copy")));
            source->close(false);
        }

    }
}
