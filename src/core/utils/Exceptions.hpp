// The store's exception tree and the builder through which every throw site raises it.
//
// Contract:
// - Every failure of the core is one of the classes below, thrown only by an
//   ExceptionBuilder at the end of the statement that created it (THROWF).
// - Each exception carries its code, the message (ending in a line end), a
//   details text, and the file, line and qualified function of the throw site;
//   what() formats all of it, getMessage() returns the bare message.
// - RecoverableException marks failures caused by input or the environment,
//   CriticalException broken invariants. The boundary to Python maps by class.
// - Exceptions and builders belong to the thread that made them; what() rewrites
//   a cached text without a lock.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <type_traits>

namespace vln
{

    class AbstractException : public std::exception
    {
    public:
        explicit AbstractException(std::int32_t code);
        AbstractException(const AbstractException &);
        AbstractException &operator=(const AbstractException &) = default;
        ~AbstractException() override;

        // "Exception class <name> thrown in function <f> at <file>, line <n>: <message>[: <details>]"
        const char *what() const noexcept override;

        const std::string &getMessage() const { return m_message; }
        const std::string &getDetails() const { return m_details; }
        const std::string &getFile() const { return m_file; }
        const std::string &getFunction() const { return m_function; }
        std::int32_t getLine() const { return m_line; }
        std::int32_t getErrorCode() const { return m_code; }

        void setFile(const std::string &file) { m_file = file; }
        void setFunction(const std::string &function) { m_function = function; }
        void setLine(std::int32_t line) { m_line = line; }
        void setMessage(const std::string &message) { m_message = message; }
        void setDetails(const std::string &details) { m_details = details; }

        // The qualified name of this object's dynamic class, e.g. "vln::IOException".
        const char *className() const noexcept;

    private:
        std::int32_t m_code;
        std::string m_message;
        std::string m_details;
        std::string m_file;
        std::int32_t m_line = 0;
        std::string m_function;
        mutable std::string m_what;
    };

    class CriticalException : public AbstractException
    {
    public:
        using AbstractException::AbstractException;
    };

    class RecoverableException : public AbstractException
    {
    public:
        using AbstractException::AbstractException;
    };

    class InternalException : public CriticalException
    {
    public:
        static constexpr std::int32_t exception_code = 1;
        explicit InternalException(std::int32_t code) : CriticalException(code) {}
    };

    class IOException : public RecoverableException
    {
    public:
        static constexpr std::int32_t exception_code = 2;
        explicit IOException(std::int32_t code) : RecoverableException(code) {}
    };

    class InputException : public RecoverableException
    {
    public:
        static constexpr std::int32_t exception_code = 3;
        explicit InputException(std::int32_t code) : RecoverableException(code) {}
    };

    class ClassNotFoundException : public CriticalException
    {
    public:
        static constexpr std::int32_t exception_code = 11;
        ClassNotFoundException() : CriticalException(exception_code) {}
    };

    class AccessTypeException : public CriticalException
    {
    public:
        static constexpr std::int32_t exception_code = 12;
        AccessTypeException() : CriticalException(exception_code) {}
    };

    class BadAddressException : public CriticalException
    {
    public:
        static constexpr std::int32_t exception_code = 13;
        BadAddressException() : CriticalException(exception_code) {}
    };

    class IndexException : public CriticalException
    {
    public:
        static constexpr std::int32_t exception_code = 14;
        IndexException() : CriticalException(exception_code) {}
    };

    class PrefixNotFoundException : public RecoverableException
    {
    public:
        static constexpr std::int32_t exception_code = 16;
        PrefixNotFoundException() : RecoverableException(exception_code) {}
    };

    // "static void vln::X<T>::f(int) const [with T = int]" -> "vln::X<T>::f".
    // A name that is already bare comes back unchanged.
    std::string qualifiedFunctionName(const char *pretty_function);

    namespace detail
    {
        // Writes the "About to throw" report when this thread has another exception in flight.
        void reportPendingException();
        // The next copy of an exception is the object the runtime throws; it is
        // remembered while alive so that a later report can show its text.
        void markNextCopyAsThrown();
    }

    // Builds one exception from streamed pieces and throws it when the statement ends.
    template <typename ExceptionT> class ExceptionBuilder
    {
    public:
        ExceptionBuilder() : m_exception(makeException()) {}
        ExceptionBuilder(const ExceptionBuilder &) = delete;
        ExceptionBuilder &operator=(const ExceptionBuilder &) = delete;

        ExceptionBuilder &setLocation(const char *file, const char *function, int line)
        {
            m_exception.setFile(file);
            m_exception.setFunction(qualifiedFunctionName(function));
            m_exception.setLine(line);
            return *this;
        }

        template <typename T> ExceptionBuilder &operator<<(const T &value)
        {
            try {
                if (m_target) {
                    writeValue(m_message, value);
                } else {
                    writeValue(m_details, value);
                }
            } catch (...) {
                // The insertion's own failure propagates; this builder must not add a second throw.
                m_failed = true;
                throw;
            }
            return *this;
        }

        ~ExceptionBuilder() noexcept(false)
        {
            if (m_failed) {
                return;
            }
            if (std::uncaught_exceptions() > 0) {
                detail::reportPendingException();
            }
            m_message << '\n' << std::flush;
            m_details << '\n' << std::flush;
            m_exception.setMessage(m_message.str());
            m_exception.setDetails(m_details.str());
            detail::markNextCopyAsThrown();
            throw m_exception;
        }

    private:
        ExceptionT m_exception;
        std::ostringstream m_message;
        std::ostringstream m_details;
        bool m_failed = false;
        bool m_target = true;

        static ExceptionT makeException()
        {
            if constexpr (std::is_constructible_v<ExceptionT, std::int32_t>) {
                return ExceptionT(ExceptionT::exception_code);
            } else {
                return ExceptionT();
            }
        }

        template <typename T> static void writeValue(std::ostringstream &out, const T &value)
        {
            // Bytes are numbers in messages, never characters.
            if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
                out << static_cast<int>(value);
            } else {
                out << value;
            }
        }
    };

}

// THROWF(vln::IOException) << "Unable to open file: " << path;
#define THROWF(ExceptionT)                                                                         \
    ::vln::ExceptionBuilder<ExceptionT>().setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
