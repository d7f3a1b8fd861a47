#include "core/utils/Exceptions.hpp"

#include <iostream>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace vln
{

    namespace
    {
        // Platform type names differ between compilers, so the names are written out.
        const char *nameOf(const std::type_info &type) noexcept
        {
            static const struct { const std::type_info *type; const char *name; } names[] = {
                {&typeid(InternalException), "vln::InternalException"},
                {&typeid(IOException), "vln::IOException"},
                {&typeid(InputException), "vln::InputException"},
                {&typeid(ClassNotFoundException), "vln::ClassNotFoundException"},
                {&typeid(AccessTypeException), "vln::AccessTypeException"},
                {&typeid(BadAddressException), "vln::BadAddressException"},
                {&typeid(IndexException), "vln::IndexException"},
                {&typeid(PrefixNotFoundException), "vln::PrefixNotFoundException"},
                {&typeid(CriticalException), "vln::CriticalException"},
                {&typeid(RecoverableException), "vln::RecoverableException"},
                {&typeid(AbstractException), "vln::AbstractException"},
            };
            for (const auto &entry : names) {
                if (*entry.type == type) {
                    return entry.name;
                }
            }
            return "vln::AbstractException";
        }

        // Exceptions of the tree that the runtime is throwing or handling on this thread,
        // innermost last. The runtime gives no portable way to read an exception while it
        // unwinds, so the thrown objects register themselves.
        thread_local std::vector<const AbstractException *> t_thrown;
        thread_local bool t_next_copy_is_thrown = false;

        const char *bangs = "\n!!!!!!\n!!!!!!\n";
    }

    AbstractException::AbstractException(std::int32_t code)
        : m_code(code)
    {
    }

    AbstractException::AbstractException(const AbstractException &other)
        : std::exception(other)
        , m_code(other.m_code)
        , m_message(other.m_message)
        , m_details(other.m_details)
        , m_file(other.m_file)
        , m_line(other.m_line)
        , m_function(other.m_function)
        , m_what(other.m_what)
    {
        if (t_next_copy_is_thrown) {
            t_next_copy_is_thrown = false;
            t_thrown.push_back(this);
        }
    }

    AbstractException::~AbstractException()
    {
        for (auto it = t_thrown.begin(); it != t_thrown.end(); ++it) {
            if (*it == this) {
                t_thrown.erase(it);
                break;
            }
        }
    }

    const char *AbstractException::className() const noexcept
    {
        return nameOf(typeid(*this));
    }

    const char *AbstractException::what() const noexcept
    {
        try {
            std::string text;
            text.reserve(64 + m_function.size() + m_file.size() + m_message.size() + m_details.size());
            text += "Exception class ";
            text += className();
            text += " thrown in function ";
            text += m_function;
            text += " at ";
            text += m_file;
            text += ", line ";
            text += std::to_string(m_line);
            text += ": ";
            text += m_message;
            if (!m_details.empty()) {
                text += ": ";
                text += m_details;
            }
            m_what = std::move(text);
        } catch (...) {
            // Out of memory while formatting: the previous text is the best left to give.
        }
        return m_what.c_str();
    }

    std::string qualifiedFunctionName(const char *pretty_function)
    {
        std::string text(pretty_function ? pretty_function : "");
        // GCC lists template arguments after the signature.
        if (auto with = text.find(" [with "); with != std::string::npos) {
            text.erase(with);
        }
        // A constrained member ends with its requires-clause.
        if (auto requires_clause = text.find(" requires "); requires_clause != std::string::npos) {
            text.erase(requires_clause);
        }
        // The parameter list is the last parenthesised group, after which only
        // qualifiers may follow ("const", "noexcept", "&").
        std::size_t close = text.find_last_of(')');
        if (close != std::string::npos && text.find_first_not_of(" constvlaiexp&", close + 1) == std::string::npos) {
            int depth = 0;
            for (std::size_t i = close + 1; i-- > 0;) {
                if (text[i] == ')') {
                    ++depth;
                } else if (text[i] == '(' && --depth == 0) {
                    // "operator()(int)": the first "()" belongs to the name.
                    text.erase(i);
                    break;
                }
            }
        }
        // An operator's symbols ("<", "()", " bool") belong to its name, not to the syntax.
        std::size_t opaque_from = std::string::npos;
        if (auto op = text.rfind("operator"); op != std::string::npos && (op == 0 || text[op - 1] == ':')) {
            opaque_from = op + 8;
        }
        // Drop the return type and storage class: the name is the last word outside brackets.
        int depth = 0;
        for (std::size_t i = text.size(); i-- > 0;) {
            if (opaque_from != std::string::npos && i >= opaque_from) {
                continue;
            }
            char c = text[i];
            if (c == '>' || c == ')') {
                ++depth;
            } else if (c == '<' || c == '(') {
                --depth;
            } else if (c == ' ' && depth == 0) {
                text.erase(0, i + 1);
                break;
            }
        }
        return text;
    }

    namespace detail
    {
        void reportPendingException()
        {
            std::cerr << bangs << "About to throw, when there is other uncaught exception:\n";
            if (!t_thrown.empty()) {
                std::cerr << t_thrown.back()->what() << "\n";
            } else {
                std::exception_ptr handled = std::current_exception();
                bool known = false;
                if (handled) {
                    try {
                        std::rethrow_exception(handled);
                    } catch (const std::exception &e) {
                        std::cerr << e.what() << "\n";
                        known = true;
                    } catch (...) {
                    }
                }
                if (!known) {
                    std::cerr << "Unknown other exception!\n";
                }
            }
            std::cerr << bangs << std::flush;
        }

        void markNextCopyAsThrown()
        {
            t_next_copy_is_thrown = true;
        }
    }

}
