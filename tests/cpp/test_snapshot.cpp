/*
 * Checks the lookup helpers of Snapshot and the normalising rules of PrefixName. EmptySnapshot
 * finds nothing and records each request and access type it receives. The tests can therefore
 * verify both what getFixture and findFixture pass down and the InputException text they raise.
 * The PrefixName tests cover the dropping of leading separators, the conversion of backslashes to
 * slashes, the refusal of empty or NUL-bearing text, and the state of a name built from a null
 * pointer.
 */
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // A snapshot that holds no fixture and records what it was asked.
        struct EmptySnapshot : Snapshot
        {
            // Mutable, because tryFindFixture is const yet still records its request.
            mutable std::vector<std::string> asked;
            // Holds the access type of each tryGetFixture call, in call order. Find calls add
            // nothing here, so in the lookup test it holds four entries against five in asked.
            std::vector<std::optional<AccessType>> access;

            bool exists(const PrefixName &) const override { return false; }
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> type) override
            {
                asked.push_back("uuid " + std::to_string(uuid));
                access.push_back(type);
                return {};
            }
            swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> type) override
            {
                asked.push_back("name " + name.raw());
                access.push_back(type);
                return {};
            }
            swine_ptr<Fixture> getCurrentFixture() override { return {}; }
            swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override
            {
                asked.push_back("find " + name.raw());
                return {};
            }
            void close(bool, ProcessTimer *) override {}
            bool close(const PrefixName &) override { return false; }
            std::shared_ptr<LangCache> getLangCache() const override { return nullptr; }
            bool isMutable() const override { return true; }
            // Returns this same object, which the lookup test checks by pointer equality.
            std::shared_ptr<Snapshot> getHeadWorkspace() override { return shared_from_this(); }
            std::optional<AccessType> getAccessType() const override { return std::nullopt; }
            std::uint64_t getPrefixCount() const override { return 0; }
        };

        // The getFixture overloads report "Prefix: X not found", and findFixture reports "Prefix
        // with name X not found". The largest uuid is printed in decimal.
        TEST(Snapshot, LookupsThatFindNothingFail)
        {
            auto snapshot = std::make_shared<EmptySnapshot>();
            EXPECT_EQ("Prefix: P not found\n", test::messageOf<InputException>([&] { snapshot->getFixture("P"); }));
            EXPECT_EQ("Prefix: 42 not found\n",
                      test::messageOf<InputException>([&] { snapshot->getFixture(std::uint64_t(42)); }));
            EXPECT_EQ("Prefix with name P not found\n",
                      test::messageOf<InputException>([&] { snapshot->findFixture("P"); }));
            EXPECT_EQ("Prefix: 18446744073709551615 not found\n",
                      test::messageOf<InputException>([&] { snapshot->getFixture(~std::uint64_t(0), AccessType::read_write); }));
            // The name is the validated one; the access type reaches the implementation.
            EXPECT_EQ("Prefix: a/b not found\n",
                      test::messageOf<InputException>([&] { snapshot->getFixture("//a/b", AccessType::read_only); }));
            // The hooks are reached in call order, and "//a/b" arrives already normalised to
            // "a/b".
            EXPECT_EQ((std::vector<std::string>{"name P", "uuid 42", "find P", "uuid 18446744073709551615", "name a/b"}),
                      snapshot->asked);
            // getFixture without an access type passes nullopt, and the finder records none.
            EXPECT_EQ((std::vector<std::optional<AccessType>>{std::nullopt, std::nullopt, AccessType::read_write,
                                                              AccessType::read_only}),
                      snapshot->access);
            EXPECT_EQ(snapshot, snapshot->getHeadWorkspace());
        }

        TEST(PrefixName, LeadingSeparatorsAreDropped)
        {
            // Inside the name every '\\' is spelt '/': one data file, one name.
            const struct
            {
                std::string text;
                std::string name;
            } cases[] = {{"a", "a"}, {"///a", "a"}, {"\\\\a", "a"}, {"/\\/a/b\\c", "a/b/c"}};
            // For example, "/\/a/b\c" loses its three leading separators and its inner backslash
            // becomes "/", giving "a/b/c".
            for (const auto &c : cases) {
                PrefixName from_string(c.text);
                EXPECT_TRUE(from_string);
                EXPECT_FALSE(from_string.empty());
                // The string conversion, c_str of a name built from const char *, and streaming
                // all yield the same normalised text.
                EXPECT_EQ(c.name, static_cast<const std::string &>(from_string)) << c.text;
                EXPECT_EQ(c.name, PrefixName(c.text.c_str()).c_str()) << c.text;
                std::ostringstream out;
                out << from_string;
                EXPECT_EQ(c.name, out.str());
            }
        }

        // Text holding a NUL raises an InputException. Text that is empty after leading separators
        // are dropped raises an InternalException whose message is the fixed prefix followed by
        // the given text.
        TEST(PrefixName, EmptyNamesAreRefused)
        {
            // A string holding a NUL is refused, not cut short.
            for (const std::string &text : {std::string("ab\0cd", 5), std::string("/\0a", 3)}) {
                EXPECT_NE(std::string::npos,
                          test::messageOf<InputException>([&] { PrefixName name(text); }).find("it holds a NUL character"));
            }
            for (const std::string &text : std::vector<std::string>{"", "/", "\\", "//\\/"}) {
                const std::string given = text;
                EXPECT_EQ("Invalid prefix name: '" + given + "\n",
                          test::messageOf<InternalException>([&] { PrefixName name(text); }))
                    << text;
                // Guards the const char * form, which would end at the first NUL.
                if (text.find('\0') == std::string::npos) {
                    EXPECT_EQ("Invalid prefix name: '" + given + "\n",
                              test::messageOf<InternalException>([&] { PrefixName name(text.c_str()); }));
                }
            }
        }

        // A name built from a null pointer tests false and empty. Every read of its text throws
        // InternalException with the message exactly as spelled here.
        TEST(PrefixName, NullNameIsInvalidUntilRead)
        {
            PrefixName null_name(static_cast<const char *>(nullptr));
            EXPECT_FALSE(null_name);
            EXPECT_TRUE(null_name.empty());
            const std::string message = "Invalid prefx name object accessed\n";
            EXPECT_EQ(message, test::messageOf<InternalException>([&] { (void)null_name.c_str(); }));
            EXPECT_EQ(message, test::messageOf<InternalException>([&] { (void)null_name.get(); }));
            EXPECT_EQ(message, test::messageOf<InternalException>([&] { (void)static_cast<const char *>(null_name); }));
            EXPECT_EQ(message,
                      test::messageOf<InternalException>([&] { (void)static_cast<const std::string &>(null_name); }));

            // Invalid names differ from everything, themselves included.
            PrefixName a("a");
            // An invalid name compares unequal to every name, itself included. Valid names compare
            // by their normalised text, so "a" equals "/a".
            EXPECT_TRUE(null_name != null_name);
            EXPECT_TRUE(null_name != a);
            EXPECT_TRUE(a != null_name);
            EXPECT_FALSE(a != PrefixName("/a"));
            EXPECT_TRUE(a != PrefixName("b"));
        }

    }
}
