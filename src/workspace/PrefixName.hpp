// PrefixName: the validated name by which prefixes are opened, found, committed
// and closed.
//
// Contract:
// - Leading '/' and '\' are not part of the name; separators inside it are kept
//   (a/b names the data file b.vln in the subdirectory a). The name is read as a
//   C string: a string argument ends at its first NUL.
// - A name that comes out empty from a given text fails with InternalException
//   "Invalid prefix name: '" followed by the text as given. A null C string makes
//   an invalid name without error; reading an invalid name fails with
//   InternalException "Invalid prefx name object accessed".
// - Plain value, no shared state.
#pragma once

#include <ostream>
#include <string>

namespace vln
{

    class PrefixName
    {
    public:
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
