/*
 * Tests the exception classes and the builder that throws them: a builder records a class, a
 * function, a source location and streamed message text, and throws once the statement that
 * streams into it ends. The tests catch the result to check the formatted what() text, the message
 * and details fields, the error code and the function name cut out of a compiler signature.
 * catchAs runs a callable and hands back a copy of the caught exception. Caught<E> raises one E
 * repeatedly to see which base classes catch it. The last tests cover an insertion that throws
 * mid-statement and a builder throwing while another exception is already unwinding.
 */
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vln
{
    namespace
    {
        // Fixes the file, function and line by hand, so the exact what() text can be compared
        // below; the path goes into the message.
        void throwOpenFailure(const std::string &path)
        {
            ExceptionBuilder<IOException>().setLocation("F", "vln::openFile", 49)
                << "Unable to open file: " << path;
        }

        // Returns a copy of the caught E; exceptions of other types pass straight out to the test.
        template <typename E> E catchAs(const std::function<void()> &fn)
        {
            try {
                fn();
            } catch (const E &e) {
                return e;
            }
            // A non-fatal failure is recorded, and the function still has to leave without an E to
            // return, so it throws instead.
            ADD_FAILURE() << "nothing was thrown";
            throw std::logic_error("unreachable");
        }
    }

    TEST(ExceptionsTest, TextCarriesClassLocationMessageAndDetails)
    {
        auto e = catchAs<IOException>([] { throwOpenFailure("P"); });
        // Layout: class, function, file and line, then ": " and the message, then ": " and the
        // details, each of the last two ending in a newline.
        EXPECT_STREQ("Exception class vln::IOException thrown in function vln::openFile at F, line 49: "
                     "Unable to open file: P\n: \n",
                     e.what());
        EXPECT_EQ("Unable to open file: P\n", e.getMessage());
        // Same code that HandlersByClass expects for IOException.
        EXPECT_EQ(2, e.getErrorCode());
        // Formatting is repeatable and survives a copy.
        std::string first = e.what();
        EXPECT_EQ(first, e.what());
        IOException copy(e);
        EXPECT_EQ(first, copy.what());
    }

    TEST(ExceptionsTest, EmptyBuilderStillEndsMessageAndDetails)
    {
        // Nothing is streamed at all, yet the builder still throws when the statement ends.
        auto e = catchAs<InternalException>([] { ExceptionBuilder<InternalException>().setLocation("f", "vln::g", 1); });
        EXPECT_EQ("\n", e.getMessage());
        EXPECT_EQ("\n", e.getDetails());
        EXPECT_STREQ("Exception class vln::InternalException thrown in function vln::g at f, line 1: \n: \n", e.what());
    }

    TEST(ExceptionsTest, ThrowMacroRecordsQualifiedFunctionAndSourceFile)
    {
        struct Local
        {
            // THROWF fills in the location itself; the std::uint16_t is written as the number 7,
            // not as a character.
            static void fail(int value) { THROWF(InputException) << "bad value " << value << " " << std::uint16_t(7); }
        };
        auto e = catchAs<InputException>([] { Local::fail(5); });
        EXPECT_EQ("bad value 5 7\n", e.getMessage());
        EXPECT_EQ(3, e.getErrorCode());
        // The name comes from a member of a local struct, so it carries the enclosing test body
        // between the namespace and Local::fail, without return type or parameters.
        EXPECT_TRUE(e.getFunction().starts_with("vln::")) << e.getFunction();
        EXPECT_TRUE(e.getFunction().ends_with("::Local::fail")) << e.getFunction();
        // Paths are recorded relative to the source tree, the same on every machine.
        EXPECT_EQ(std::string::npos, e.getFile().find("/src/")) << e.getFile();
        EXPECT_GT(e.getLine(), 0);
    }

    TEST(ExceptionsTest, QualifiedFunctionNames)
    {
        struct Case { const char *pretty; const char *expected; };
        // Each pair is a compiler signature and the name kept from it: return types, parameter
        // lists, qualifiers, "[with ...]" and requires clauses are cut, while template parameter
        // lists, operator names, conversion operators and lambda placeholders stay.
        const Case cases[] = {
            {"vln::openFile", "vln::openFile"},
            {"void vln::CFile::read(std::uint64_t, void*) const", "vln::CFile::read"},
            {"static void vln::o_packed_int<T, nullable>::write(std::byte*&, T, const std::byte*) [with T = unsigned int; bool nullable = false]",
             "vln::o_packed_int<T, nullable>::write"},
            {"vln::CFile::CFile(const std::string&)", "vln::CFile::CFile"},
            {"std::vector<std::pair<int, int> > vln::f(int)", "vln::f"},
            {"vln::Settings::<lambda()>", "vln::Settings::<lambda()>"},
            {"void vln::X::operator()(int)", "vln::X::operator()"},
            {"bool vln::X::operator<(const vln::X&) const", "vln::X::operator<"},
            {"static void vln::T_Test::TestBody()::Local::fail(int)", "vln::T_Test::TestBody()::Local::fail"},
            {"vln::X::operator bool() const", "vln::X::operator bool"},
            {"static std::uint32_t vln::o_packed_int<T, nullable>::decodeNullable(const std::byte*) requires  nullable [with T = unsigned int; bool nullable = true]",
             "vln::o_packed_int<T, nullable>::decodeNullable"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.expected, qualifiedFunctionName(c.pretty)) << c.pretty;
        }
    }

    // Which handlers catch which class: the Python boundary and recovery code rely on the grouping.
    template <typename E> struct Caught
    {
        bool critical = false, recoverable = false, abstract = false, standard = false;
        int code = 0;
        // Each of the four probes throws afresh, and catch (...) swallows the throw when the
        // probed base does not match, so one probe cannot affect the next; code is filled only by
        // the critical or recoverable handler.
        static Caught of()
        {
            Caught result;
            auto raise = [] { ExceptionBuilder<E>().setLocation("f", "vln::g", 1) << "x"; };
            try { raise(); } catch (const CriticalException &e) { result.critical = true; result.code = e.getErrorCode(); } catch (...) {}
            try { raise(); } catch (const RecoverableException &e) { result.recoverable = true; result.code = e.getErrorCode(); } catch (...) {}
            try { raise(); } catch (const AbstractException &) { result.abstract = true; } catch (...) {}
            try { raise(); } catch (const std::exception &) { result.standard = true; } catch (...) {}
            return result;
        }
    };

    TEST(ExceptionsTest, HandlersByClass)
    {
        struct Row { const char *name; bool critical, recoverable; int code; };
        auto check = [](const Row &row, auto caught) {
            EXPECT_EQ(row.critical, caught.critical) << row.name;
            EXPECT_EQ(row.recoverable, caught.recoverable) << row.name;
            // Every class, critical or recoverable, must also be caught as AbstractException and
            // as std::exception.
            EXPECT_TRUE(caught.abstract) << row.name;
            EXPECT_TRUE(caught.standard) << row.name;
            EXPECT_EQ(row.code, caught.code) << row.name;
        };
        // In each row exactly one of critical and recoverable is set.
        check({"InternalException", true, false, 1}, Caught<InternalException>::of());
        check({"IOException", false, true, 2}, Caught<IOException>::of());
        check({"InputException", false, true, 3}, Caught<InputException>::of());
        check({"ClassNotFoundException", true, false, 11}, Caught<ClassNotFoundException>::of());
        check({"AccessTypeException", true, false, 12}, Caught<AccessTypeException>::of());
        check({"BadAddressException", true, false, 13}, Caught<BadAddressException>::of());
        check({"IndexException", true, false, 14}, Caught<IndexException>::of());
        check({"PrefixNotFoundException", false, true, 16}, Caught<PrefixNotFoundException>::of());

        try {
            THROWF(PrefixNotFoundException) << "Prefix does not exist: " << "p";
        } catch (const AbstractException &e) {
            // The macro path puts the fully qualified class name into what() as well.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("class vln::PrefixNotFoundException thrown"));
        }
    }

    namespace
    {
        struct Boom {};
        struct Exploding {};
        // Throws in the middle of a streaming statement, while the builder is still alive.
        std::ostream &operator<<(std::ostream &, const Exploding &) { throw Boom{}; }
    }

    TEST(ExceptionsTest, FailedInsertionPropagatesInsteadOfBuilderThrow)
    {
        auto raise = [] { THROWF(IOException) << "before " << Exploding{}; };
        // Boom leaves the statement, not an IOException: the builder does not add its own throw
        // while Boom is unwinding.
        EXPECT_THROW(raise(), Boom);
    }

    namespace
    {
        struct ThrowsWhileUnwinding
        {
            // noexcept(false) lets the throw leave the destructor; otherwise terminate would run
            // before the builder could report anything.
            ~ThrowsWhileUnwinding() noexcept(false)
            {
                THROWF(InternalException) << "second";
            }
        };
    }

    TEST(ExceptionsTest, ThrowDuringUnwindingReportsPendingException)
    {
        // The runtime terminates on a second exception escaping a destructor during unwinding,
        // so the report is checked in a child process.
        EXPECT_DEATH(
            {
                ThrowsWhileUnwinding guard;
                THROWF(IOException) << "first pending";
            },
            "\n!!!!!!\n!!!!!!\nAbout to throw, when there is other uncaught exception:\n"
            "Exception class vln::IOException thrown in function .* at .*: first pending\n: \n\n"
            "\n!!!!!!\n!!!!!!\n");
    }
}
