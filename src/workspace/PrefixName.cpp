/*
 * Builds a prefix name from text by stripping leading separators and writing every '\' as '/',
 * with a flag marking names that came out empty. The accessors hand out the text only through the
 * validity check. checkedComponents applies the file-system rules on demand, and refuse is the
 * common thrower for rejected names.
 */
#include "workspace/PrefixName.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    PrefixName::PrefixName(const std::string &text)
    {
        // A NUL would cut the name short of what the caller meant: refuse it.
        if (text.find('\0') != std::string::npos) {
            // Each NUL is shown as a backslash followed by a zero, so the message points at where
            // it sat.
            std::string shown;
            for (char c : text) {
                shown += c == '\0' ? std::string("\\0") : std::string(1, c);
            }
            refuse(shown, "it holds a NUL character");
        }
        // The NUL check above makes the C string as long as the text.
        assign(text.c_str());
        // Text made only of separators, such as //, comes out empty.
        if (!m_valid) {
            THROWF(InternalException) << "Invalid prefix name: '" << text;
        }
    }

    PrefixName::PrefixName(const char *text)
    {
        // A null pointer leaves the default, invalid name and throws nothing.
        if (!text) {
            return;
        }
        assign(text);
        if (!m_valid) {
            THROWF(InternalException) << "Invalid prefix name: '" << text;
        }
    }

    void PrefixName::assign(const char *text)
    {
        // Example: \/a\b becomes a/b.
        while (*text == '/' || *text == '\\') {
            ++text;
        }
        m_name = text;
        // One spelling per name: "a\\b" and "a/b" are one data file, so they must be
        // one fixture too (fixtures are found by name).
        for (char &c : m_name) {
            if (c == '\\') {
                c = '/';
            }
        }
        m_valid = !m_name.empty();
    }

    void PrefixName::refuse(const std::string &text, const char *reason)
    {
        THROWF(InputException) << "Invalid prefix name: '" << text << "': " << reason;
    }

    std::vector<std::string> PrefixName::checkedComponents() const
    {
        const std::string &name = *this;
        std::vector<std::string> result;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = name.find_first_of("/\\", start);
            std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Both a//b and a trailing a/ yield an empty component.
            if (part.empty()) {
                refuse(name, "a path component is empty");
            }
            if (part == "." || part == "..") {
                refuse(name, "a path component is '.' or '..'");
            }
            if (part.size() > MAX_COMPONENT_SIZE) {
                refuse(name, "a path component is longer than 246 bytes");
            }
            result.push_back(std::move(part));
            // The count is checked after pushing, so 16 components pass and a 17th is refused.
            if (result.size() > MAX_COMPONENTS) {
                refuse(name, "it has more than 16 path components");
            }
            if (end == std::string::npos) {
                return result;
            }
            start = end + 1;
        }
    }

    void PrefixName::checkValid(const char *function) const
    {
        if (!m_valid) {
            ::vln::ExceptionBuilder<InternalException>().setLocation(__FILE__, function, __LINE__)
                << "Invalid prefx name object accessed";
        }
    }

    PrefixName::operator const std::string &() const
    {
        checkValid(__PRETTY_FUNCTION__);
        return m_name;
    }

    PrefixName::operator const char *() const
    {
        checkValid(__PRETTY_FUNCTION__);
        return m_name.c_str();
    }

    const char *PrefixName::c_str() const
    {
        checkValid(__PRETTY_FUNCTION__);
        return m_name.c_str();
    }

    const PrefixName &PrefixName::get() const
    {
        checkValid(__PRETTY_FUNCTION__);
        return *this;
    }

    bool PrefixName::operator!=(const PrefixName &other) const
    {
        // Two invalid names also compare as different.
        return !m_valid || !other.m_valid || m_name != other.m_name;
    }

    std::ostream &operator<<(std::ostream &out, const PrefixName &name)
    {
        // raw skips the validity check, so printing an invalid name writes empty text instead of
        // throwing.
        return out << name.raw();
    }

}
