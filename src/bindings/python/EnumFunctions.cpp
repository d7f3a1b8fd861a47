// The module functions of enums (_make_enum, is_enum, is_enum_value) and the
// enum entries of the seam through which the core makes Python enum values.
#include "bindings/python/EnumObjects.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/python/ModuleServices.hpp"
#include "workspace/Snapshot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vln::python
{

    namespace
    {
        using object_model::EnumTypeDef;

        // The UTF-8 text of an optional str argument (absent or None: none).
        bool optionalText(PyObject *object, std::optional<std::string> &out)
        {
            // An absent argument or None leaves out unset and counts as success, so type_id and
            // prefix default to none.
            if (!object || object == Py_None) {
                return true;
            }
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(object, &size);
            if (!utf8) {
                // Returning false means PyUnicode_AsUTF8AndSize has already set a Python error
                // (for example for a non-str object), and the caller passes that on as a null
                // result.
                return false;
            }
            // The length comes from size, so text with embedded NUL characters is kept whole.
            out.emplace(utf8, std::size_t(size));
            return true;
        }

        // Same name, module and value texts in the same order.
        bool sameDefinition(const EnumTypeDef &a, const EnumTypeDef &b)
        {
            // Value order matters: a definition with ["red", "blue"] differs from one with
            // ["blue", "red"].
            return a.m_name == b.m_name && a.m_module_name == b.m_module_name && a.m_values == b.m_values;
        }

        // Returns a vorlen.Enum for the definition. A registered one is reused when it matches,
        // otherwise a new one is allocated, initialised and registered with the type manager.
        PyObject *defineOrGet(const std::string &name, std::vector<std::string> values,
                              std::optional<std::string> type_id, std::optional<std::string> prefix_name)
        {
            // The module name is passed as empty text, and the prefix name goes to the shared
            // EnumTypeDef as a separate argument.
            auto def = std::make_shared<EnumTypeDef>(EnumTypeDef(name, "", std::move(values), std::move(type_id)),
                                                     std::move(prefix_name));
            auto &manager = PyTypeManager::instance();
            // A found object is reused only when it is a live vorlen.Enum with the same name,
            // module and value texts. For example, if the found enum holds ["red", "blue"] and
            // this call passes ["red", "green"], a RuntimeError is raised instead.
            if (PyObject *found = manager.findEnum(*def)) {
                // Wrapping found in PyRef means the error return drops it, while the success path
                // hands it to the caller through release.
                PyRef owned(found);
                const auto *wrapper = reinterpret_cast<EnumObject *>(found);
                if (!EnumObject_Check(found) || !wrapper->isLive() ||
                    !sameDefinition(*wrapper->ext().getTypeDef(), *def)) {
                    const std::string message = "Enum type already defined with different values: " + def->m_name +
                                                " in module " + def->m_module_name;
                    PyErr_SetString(PyExc_RuntimeError, message.c_str());
                    return nullptr;
                }
                return owned.release();
            }
            // tp_alloc returns null with a Python error set on failure, so that null is returned
            // unchanged.
            PyRef made(EnumObjectType.tp_alloc(&EnumObjectType, 0));
            if (!made) {
                return nullptr;
            }
            // makeNew gives the wrapper its definition before addEnum runs, so the registry only
            // receives an initialised enum.
            reinterpret_cast<EnumObject *>(made.get())->makeNew(def);
            manager.addEnum(made.get(), *def);
            return made.release();
        }

        const object_model::EnumValue *serviceGetEnumValue(PyObject *object)
        {
            // Objects of another type, and wrappers that are not live, give null rather than a
            // reference, so the core can probe any PyObject.
            if (!EnumValueObject_Check(object) || !reinterpret_cast<EnumValueObject *>(object)->isLive()) {
                return nullptr;
            }
            return &reinterpret_cast<EnumValueObject *>(object)->ext();
        }

        const object_model::EnumValueRepr *serviceGetEnumValueRepr(PyObject *object)
        {
            // This uses the same rule as serviceGetEnumValue, applied to EnumValueRepr wrappers.
            if (!EnumValueReprObject_Check(object) || !reinterpret_cast<EnumValueReprObject *>(object)->isLive()) {
                return nullptr;
            }
            return &reinterpret_cast<EnumValueReprObject *>(object)->ext();
        }

        PyObject *serviceMakeEnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, const std::string &value)
        {
            return EnumValueReprObject_new(std::move(type_def), value);
        }

        std::shared_ptr<EnumTypeDef> serviceFindEnumTypeDef(const object_model::EnumDef &def)
        {
            return PyTypeManager::instance().findEnumTypeDef(def);
        }
    }

    void serializeEnumValue(PyObject *value, std::vector<std::byte> &out)
    {
        // EnumValueRepr objects are tested first. Everything else goes to extractEnumValue, which
        // raises for objects that are not enum values.
        if (EnumValueReprObject_Check(value)) {
            extractEnumValueRepr(value).serialize(out);
            return;
        }
        extractEnumValue(value).serialize(out);
    }

    PyObject *deserializeEnumValue(const swine_ptr<Fixture> &fixture, const std::byte *&at, const std::byte *end)
    {
        // Without a fixture the workspace's snapshot is used. A fixture that has no workspace
        // leaves snapshot null, which raises InternalException.
        Snapshot *snapshot = fixture ? fixture->getWorkspace() : &PyWorkspace::instance().getWorkspace();
        if (!snapshot) {
            THROWF(InternalException) << "Prefix without a workspace";
        }
        return object_model::EnumValue::deserialize(*snapshot, at, end);
    }

    PyObject *deserializeEnumValueRepr(const swine_ptr<Fixture> &fixture, const std::byte *&at,
                                       const std::byte *end)
    {
        return object_model::EnumValueRepr::deserialize(fixture, at, end);
    }

    PyObject *PyAPI_makeEnum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // The names follow the "O|OOO" format: input is required, while values, type_id and prefix
        // are optional to the parser.
        static const char *keywords[] = {"input", "values", "type_id", "prefix", nullptr};
        PyObject *input = nullptr;
        PyObject *values = nullptr;
        PyObject *type_id_arg = nullptr;
        PyObject *prefix_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &input, &values,
                                         &type_id_arg, &prefix_arg)) {
            // Any error set by the parser is replaced with this generic TypeError.
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        // Although the parser allows values to be absent, it is required here. Only a list is
        // accepted, so a tuple is rejected.
        if (!values || !PyList_Check(values)) {
            PyErr_SetString(PyExc_TypeError, "Invalid enum values");
            return nullptr;
        }
        std::string name;
        // The name is taken from a str or from a type's tp_name. For example, a class whose
        // tp_name is "pkg.Color" gives the enum name "pkg.Color".
        if (PyUnicode_Check(input)) {
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(input, &size);
            if (!utf8) {
                PyErr_SetString(PyExc_TypeError, "Unable to extract enum name");
                return nullptr;
            }
            name.assign(utf8, std::size_t(size));
        } else if (PyType_Check(input)) {
            name = reinterpret_cast<PyTypeObject *>(input)->tp_name;
        } else {
            PyErr_SetString(PyExc_TypeError, "Invalid first argument type");
            return nullptr;
        }
        std::vector<std::string> texts;
        // Every item must be a str. The first item that is not one aborts the call before
        // defineOrGet runs, so no partial enum is defined. Texts keep list order, which
        // sameDefinition compares.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
            PyObject *item = PyList_GET_ITEM(values, i);
            if (!PyUnicode_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "Only string type is allowed for enum values");
                return nullptr;
            }
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(item, &size);
            if (!utf8) {
                return nullptr;
            }
            texts.emplace_back(utf8, std::size_t(size));
        }
        std::optional<std::string> type_id;
        std::optional<std::string> prefix_name;
        // If either conversion fails, the Python error it set is returned.
        if (!optionalText(type_id_arg, type_id) || !optionalText(prefix_arg, prefix_name)) {
            return nullptr;
        }
        // The lambda moves the collected texts into defineOrGet, and entry runs it.
        return entry([&]() -> PyObject * {
            return defineOrGet(name, std::move(texts), std::move(type_id), std::move(prefix_name));
        });
    }

    PyObject *PyAPI_isEnum(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "isEnum requires exactly 1 argument");
            return nullptr;
        }
        // Only vorlen.Enum objects answer true; their values do not.
        return PyBool_FromLong(EnumObject_Check(args[0]));
    }

    PyObject *PyAPI_isEnumValue(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "isEnumValue requires exactly 1 argument");
            return nullptr;
        }
        auto api = PyToolkit::lockApi();
        // Both persisted values and EnumValueRepr objects count as enum values here.
        return PyBool_FromLong(EnumValueObject_Check(args[0]) || EnumValueReprObject_Check(args[0]));
    }

    void addEnumServices(ModuleServices &services)
    {
        // Fills the function slots the core uses to make and inspect enum values.
        // EnumValueObject_new is assigned directly, while the others go through the local adapters
        // above.
        services.makeEnumValue = EnumValueObject_new;
        services.makeEnumValueRepr = serviceMakeEnumValueRepr;
        services.findEnumTypeDef = serviceFindEnumTypeDef;
        services.getEnumValue = serviceGetEnumValue;
        services.getEnumValueRepr = serviceGetEnumValueRepr;
    }

}
