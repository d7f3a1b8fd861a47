// PrefixName: the validated name by which prefixes are opened, found, committed
// and closed.
//
// Contract:
// - Leading '/' and '\' are not part of the name; separators inside it are kept
//   (a/b names the data file b.vln in the subdirectory a), each '\' written as
//   '/': a name has one spelling, so one data file is never two fixtures. A string argument
//   holding a NUL is refused with InputException (it is not cut there).
// - checkedComponents splits the name at '/' and '\' for the file system: every
//   component non-empty, not "." or "..", at most MAX_COMPONENT_SIZE bytes (the
//   lock file "<name>.vln.lock" must fit a 255-byte file name), at most
//   MAX_COMPONENTS of them. Anything else fails with InputException
//   "Invalid prefix name: '<name>': <reason>", so no name reaches outside the root.
// - A name that comes out empty from a given text fails with InternalException
//   "Invalid prefix name: '" followed by the text as given. A null C string makes
//   an invalid name without error; reading an invalid name fails with
//   InternalException "Invalid prefx name object accessed".
// - Plain value, no shared state.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace vln
{

    class PrefixName
    {
    public:
        static constexpr std::size_t MAX_COMPONENT_SIZE = 246;
        static constexpr std::size_t MAX_COMPONENTS = 16;

        PrefixName(const std::string &text);
        PrefixName(const char *text);

        operator const std::string &() const;
        operator const char *() const;
        const char *c_str() const;
        const PrefixName &get() const;

        explicit operator bool() const { return m_valid; }
        bool empty() const { return !m_valid; }
        // True when either name is invalid or the names differ.
        bool operator!=(const PrefixName &other) const;

        // The name's path components, checked; see the contract.
        std::vector<std::string> checkedComponents() const;

        // Throws InputException "Invalid prefix name: '<text>': <reason>".
        static void refuse(const std::string &text, const char *reason);

        // The name as stored, without the validity check (empty when invalid).
        const std::string &raw() const { return m_name; }

    private:
        std::string m_name;
        bool m_valid = false;

        void assign(const char *text);
        void checkValid(const char *function) const;
    };

    // Writes the name's text (messages are built by stream insertion).
    std::ostream &operator<<(std::ostream &out, const PrefixName &name);

}
