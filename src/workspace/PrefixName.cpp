#include "workspace/PrefixName.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    PrefixName::PrefixName(const std::string &text)
    {
        // Read as a C string: the name ends at the first NUL.
        assign(text.c_str());
        if (!m_valid) {
            THROWF(InternalException) << "Invalid prefix name: '" << text;
        }
    }

    PrefixName::PrefixName(const char *text)
    {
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
        while (*text == '/' || *text == '\\') {
            ++text;
        }
        m_name = text;
        m_valid = !m_name.empty();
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
        return !m_valid || !other.m_valid || m_name != other.m_name;
    }

    std::ostream &operator<<(std::ostream &out, const PrefixName &name)
    {
        return out << name.raw();
    }

}
