// ClassFields: the core side of a memo type's `__fields__`: the field
// definitions of the type's class, resolved lazily on the first request so that
// building a memo type needs no open prefix.
//
// Contract:
// - The class is resolved once (in the type's prefix, or the current one) and
//   kept; later requests never look it up again.
// - Needs the interpreter lock (it holds a Python reference).
#pragma once

#include "object_model/class/Class.hpp"

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vln::object_model
{

    struct FieldDef
    {
        std::uint32_t m_class_uid = 0;
        std::uint32_t m_member_id = 0;
        std::uint32_t m_fidelity = 0;
        std::string m_name;
    };

    class ClassFields
    {
    public:
        ClassFields() = default;
        ~ClassFields();
        ClassFields(const ClassFields &) = delete;
        ClassFields &operator=(const ClassFields &) = delete;

        // Keeps the memo type; InputException "Expected Memo type object" for anything else.
        void init(PyObject *memo_type);
        const std::shared_ptr<Class> &getClass();
        std::optional<FieldDef> getField(const char *name);

    private:
        PyTypeObject *m_type = nullptr;
        std::shared_ptr<Class> m_class;
    };

}
