// Config: the workspace's configuration, one Python dict (or none) read through
// three typed accessors.
//
// Contract:
// - Holds one strong reference to the dict; gives it back only while the
//   interpreter runs and is not finalizing (afterwards the pointer is dropped).
// - A read returns no value when there is no dict or the key is absent. A value of
//   the wrong type fails with InputException: "Invalid type of: <key>. Integer
//   expected but got: <type name>" for the two integer reads (also for an integer
//   out of the read's range), "Invalid type of: <key>. Boolean expected" unless the
//   value is exactly a Python bool.
// - Reads take the interpreter lock themselves; the caller holds the API lock.
#pragma once

#include <optional>
#include <string>

typedef struct _object PyObject;

namespace vln
{

    class Config
    {
    public:
        // dict may be null or None (no configuration); it must be a dict otherwise.
        explicit Config(PyObject *dict);
        Config(const Config &) = delete;
        Config &operator=(const Config &) = delete;
        ~Config();

        std::optional<long> getLong(const std::string &key) const;
        std::optional<unsigned long long> getUnsignedLongLong(const std::string &key) const;
        std::optional<bool> getBool(const std::string &key) const;

        // The dict (borrowed), or null when there is none.
        PyObject *getDict() const { return m_dict; }

    private:
        PyObject *m_dict = nullptr;
    };

}
