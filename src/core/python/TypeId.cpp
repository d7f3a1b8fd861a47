/*
 * Maps Python values and types to TypeId codes and codes back to type objects, and turns values
 * into the integers and 64-bit words that are stored. TypeCodeTable is a lazily built singleton:
 * its map gives exact types their codes, and its array and bitset, indexed by code, hold the type
 * object for each code and the "simple" flags. getTypeIdOpt checks memo types through the module
 * services first, then exact datetime and time values by their tzinfo, and only then the table.
 * The extractors turn any Python error into an InputException carrying the interpreter's text.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/python/TypeId.hpp"

#include "core/python/DateTimePacking.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"

#include <array>
#include <bitset>
#include <unordered_map>

namespace vln::python
{

    namespace
    {
        class TypeCodeTable
        {
        public:
            static TypeCodeTable &instance()
            {
                // A function-local static, built on the first call; the constructor calls into
                // Python, so that first call needs the interpreter lock.
                static TypeCodeTable table;
                return table;
            }

            ~TypeCodeTable()
            {
                // After finalisation the objects are gone with the interpreter.
                if (!Py_IsInitialized()) {
                    return;
                }
                // Slots may be null; Py_CLEAR skips those and nulls the rest.
                for (PyObject *&type : m_types) {
                    Py_CLEAR(type);
                }
                // Each key received exactly one reference when it was first inserted, so one
                // decrement per entry balances it.
                for (auto &[type, code] : m_codes) {
                    Py_DECREF(reinterpret_cast<PyObject *>(type));
                }
            }

            std::optional<TypeId> find(PyTypeObject *type) const
            {
                auto it = m_codes.find(type);
                if (it == m_codes.end()) {
                    return std::nullopt;
                }
                return it->second;
            }

            bool isSimple(TypeId type_id) const
            {
                const auto code = std::size_t(type_id);
                // Codes outside the table, such as 0xFFFF, are checked here because bitset::test
                // would throw std::out_of_range for them.
                return code < m_simple.size() && m_simple.test(code);
            }

            PyObject *typeObject(TypeId type_id) const
            {
                const auto code = std::size_t(type_id);
                // Out-of-range codes give null, which getTypeObject turns into None.
                return code < m_types.size() ? m_types[code] : nullptr;
            }

            void registerCode(PyTypeObject *type, TypeId type_id, bool simple = false)
            {
                // Registering the same type again only replaces its code and keeps the single
                // reference taken on first insertion.
                auto [it, inserted] = m_codes.emplace(type, type_id);
                if (inserted) {
                    Py_INCREF(reinterpret_cast<PyObject *>(type));
                } else {
                    it->second = type_id;
                }
                // Two types with the same code both keep their map entries, but the array slot
                // holds whichever was registered last.
                setObject(type_id, type);
                if (simple) {
                    m_simple.set(std::size_t(type_id));
                }
            }

            void setObject(TypeId type_id, PyTypeObject *type)
            {
                const auto code = std::size_t(type_id);
                if (code >= m_types.size()) {
                    // For example, 0xFFFF or any code from 120 up is rejected before the array is
                    // indexed.
                    THROWF(InputException) << "Invalid type code: " << code;
                }
                PyObject *object = reinterpret_cast<PyObject *>(type);
                Py_XINCREF(object);
                // The increment comes before Py_XSETREF drops the old value, so setting the same
                // object again never lets its count fall to zero in between.
                Py_XSETREF(m_types[code], object);
            }

        private:
            // Codes 0..119 are the table's range (0xFFFF has no type object).
            static constexpr std::size_t table_size = 120;
            std::unordered_map<PyTypeObject *, TypeId> m_codes;
            std::array<PyObject *, table_size> m_types{};
            std::bitset<table_size> m_simple;

            TypeCodeTable()
            {
                if (!Py_IsInitialized()) {
                    // Initialises an interpreter when none is running, for embedded use; the
                    // argument 0 leaves signal handlers uninstalled.
                    Py_InitializeEx(0);
                }
                registerCode(&PyLong_Type, TypeId::INTEGER, true);
                registerCode(&PyFloat_Type, TypeId::FLOAT, true);
                registerCode(&PyBool_Type, TypeId::BOOLEAN, true);
                registerCode(Py_TYPE(Py_None), TypeId::NONE, true);
                registerCode(&PyUnicode_Type, TypeId::STRING, true);
                registerCode(&PyFunction_Type, TypeId::FUNCTION, true);
                // Registered after functions so that code 19 maps back to `type`.
                registerCode(&PyType_Type, TypeId::FUNCTION, true);
                registerCode(&PyList_Type, TypeId::LIST);
                registerCode(&PySet_Type, TypeId::SET);
                registerCode(&PyDict_Type, TypeId::DICT);
                registerCode(&PyTuple_Type, TypeId::TUPLE);
                registerCode(&PyBytes_Type, TypeId::BYTES);
                registerCode(dateType(), TypeId::DATE, true);
                // These four codes get no map entry or type object because getTypeIdOpt recognises
                // them by exact class and tzinfo; they are only flagged simple.
                for (TypeId code : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::TIME, TypeId::TIME_TZ}) {
                    m_simple.set(std::size_t(code));
                }
                // Without the decimal module Decimal values are simply unsupported.
                if (PyObject *decimal = getDecimalType(); decimal && PyType_Check(decimal)) {
                    registerCode(reinterpret_cast<PyTypeObject *>(decimal), TypeId::DECIMAL, true);
                }
            }
        };

        bool isMemoTypeObject(PyTypeObject *type)
        {
            // If the extension module has not set the check, no type counts as a memo type.
            auto check = moduleServices().isMemoType;
            return check && check(type);
        }

        std::optional<TypeId> codeOfInstancesOf(PyTypeObject *type)
        {
            // The memo check comes before the table, so a memo type that subclasses a registered
            // type still gives its instances MEMO_OBJECT.
            if (isMemoTypeObject(type)) {
                return TypeId::MEMO_OBJECT;
            }
            return TypeCodeTable::instance().find(type);
        }

        [[noreturn]] void unsupported(PyTypeObject *type)
        {
            THROWF(InputException) << "Type unsupported by vorlen: " << getLangTypeName(type);
            __builtin_unreachable();
        }

        // The pending Python error as an InputException with the interpreter's text.
        [[noreturn]] void throwPendingError()
        {
            // Takes the raised exception and clears the indicator; PyObject_Str or the UTF-8 step
            // may raise again, and PyErr_Clear below drops that error, keeping the fallback text.
            PyObject *error = PyErr_GetRaisedException();
            std::string text = "Unknown Python error";
            if (error) {
                if (PyObject *str = PyObject_Str(error)) {
                    if (const char *utf8 = PyUnicode_AsUTF8(str)) {
                        text = utf8;
                    }
                    Py_DECREF(str);
                }
                PyErr_Clear();
                Py_DECREF(error);
            }
            THROWF(InputException) << text;
            __builtin_unreachable();
        }
    }

    std::optional<TypeId> getTypeIdOpt(PyObject *value)
    {
        if (!value) {
            return TypeId::UNKNOWN;
        }
        PyTypeObject *type = Py_TYPE(value);
        // A memo class passed as a value is checked before its own type, so the class gets
        // MEMO_TYPE while its instances fall through to MEMO_OBJECT.
        if (PyType_Check(value) && isMemoTypeObject(reinterpret_cast<PyTypeObject *>(value))) {
            return TypeId::MEMO_TYPE;
        }
        // Exact classes only: a subclass of datetime or time may carry state that
        // the packed word cannot keep.
        if (type == dateTimeType()) {
            return hasTzInfo(value) ? TypeId::DATETIME_TZ : TypeId::DATETIME;
        }
        if (type == timeType()) {
            return hasTzInfo(value) ? TypeId::TIME_TZ : TypeId::TIME;
        }
        return codeOfInstancesOf(type);
    }

    std::optional<TypeId> getTypeIdOpt(PyTypeObject *type)
    {
        if (!type) {
            return std::nullopt;
        }
        return codeOfInstancesOf(type);
    }

    TypeId getTypeId(PyObject *value)
    {
        if (auto code = getTypeIdOpt(value)) {
            return *code;
        }
        unsupported(Py_TYPE(value));
    }

    TypeId getTypeId(PyTypeObject *type)
    {
        if (auto code = getTypeIdOpt(type)) {
            return *code;
        }
        unsupported(type);
    }

    bool isSimpleTypeId(TypeId type_id)
    {
        return TypeCodeTable::instance().isSimple(type_id);
    }

    PyObject *getTypeObject(TypeId type_id)
    {
        PyObject *type = TypeCodeTable::instance().typeObject(type_id);
        // Always returns an owned reference, including for None.
        return Py_NewRef(type ? type : Py_None);
    }

    bool isNull(PyObject *value)
    {
        return !value || value == Py_None;
    }

    PyObject *getLangConstant(std::uint32_t code)
    {
        switch (code) {
            case 0:
                return Py_NewRef(Py_None);
            case 1:
                return Py_NewRef(Py_False);
            case 2:
                return Py_NewRef(Py_True);
            default:
                THROWF(InputException) << "Invalid value code: " << code;
                __builtin_unreachable();
        }
    }

    std::string getLangTypeName(PyTypeObject *type)
    {
        return type && type->tp_name ? std::string(type->tp_name) : std::string();
    }

    std::int64_t extractInt64(PyObject *value)
    {
        if (!value || !PyLong_Check(value)) {
            THROWF(InputException) << "Expected an integer object, got "
                                   << (value ? getLangTypeName(Py_TYPE(value)) : std::string("NULL"));
        }
        // -1 is also a valid result, so only a set error tells overflow apart: int -1 returns -1,
        // while 2**63 raises OverflowError and becomes an InputException.
        const long long result = PyLong_AsLongLong(value);
        if (result == -1 && PyErr_Occurred()) {
            throwPendingError();
        }
        return result;
    }

    std::uint64_t extractUInt64(TypeId type_id, PyObject *value)
    {
        switch (type_id) {
            case TypeId::INTEGER: {
                // 2**64-1 legitimately returns all ones; a negative int raises OverflowError, and
                // a value that is not an int raises TypeError, both reported through
                // throwPendingError.
                const unsigned long long result = PyLong_AsUnsignedLongLong(value);
                if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    throwPendingError();
                }
                return result;
            }
            case TypeId::DATETIME:
                return pyDateTimeToUint64(value);
            case TypeId::DATETIME_TZ:
                return pyDateTimeWithTzToUint64(value);
            case TypeId::DATE:
                return pyDateToUint64(value);
            case TypeId::TIME:
                return pyTimeToUint64(value);
            case TypeId::TIME_TZ:
                return pyTimeWithTzToUint64(value);
            case TypeId::DECIMAL:
                return pyDecimalToUint64(value);
            default:
                // Codes such as FLOAT or STRING land here: for example, a str gives "Unable to
                // convert object of type str to UInt64".
                THROWF(InputException) << "Unable to convert object of type "
                                       << (value ? getLangTypeName(Py_TYPE(value)) : std::string("NULL"))
                                       << " to UInt64";
                __builtin_unreachable();
        }
    }

    std::uint64_t extractUInt64(PyObject *value)
    {
        // Unsupported types get the conversion's own message, not the lookup's.
        return extractUInt64(getTypeIdOpt(value).value_or(TypeId::UNKNOWN), value);
    }

    void registerTypeCode(PyTypeObject *type, TypeId type_id, bool simple)
    {
        TypeCodeTable::instance().registerCode(type, type_id, simple);
    }

    void setTypeObject(TypeId type_id, PyTypeObject *type)
    {
        TypeCodeTable::instance().setObject(type_id, type);
    }

}
